// detectAttack end to end over the real capture and form decoders: the lines it writes, the
// verdict, which body source the Content-Type selects, and the body left on the request.
#include "screening/detect_attack.h"

#include <gtest/gtest.h>

#include "screening/patterns.h"
#include "screening/screening_support.h"

namespace screenproxy::screening {
namespace {

using testing::LogCapture;
using testing::readAll;
using testing::run;
using testing::ScriptedBody;

// Every log compared below opens with B, while E follows only where the run came to its normal
// end. A blocked case stops after the line that reports the attack or the refusal, and a body that
// fails to read leaves E out as well, so a missing E does not by itself mean a block.
const std::string B = "-------begin---------\n";
const std::string E = "-------end---------\n";

// One request and what detectAttack must make of it. Rows are positional, so the order of the
// members matters; method stands last with a default so that rows can leave it out. screen() uses
// the request members only, and runCases() compares attack and log.
struct Case {
  const char* name;
  std::string query;
  std::string contentType;  // empty: no Content-Type field
  std::string body;
  bool attack;
  std::string log;
  std::string method = "POST";
};

class DetectAttackTest : public ::testing::Test {
 protected:
  // googletest calls this once, before the first test of the suite, so the patterns are compiled
  // before any detectAttack run and not again for each test.
  static void SetUpTestSuite() { compilePatterns(); }

  struct Outcome {
    bool attack;
    std::string log;
    size_t bodyReads;
    std::string forwarded;  // what the request's body stream delivers afterwards
  };

  // Keeps its own pointer to the scripted body, since the request may hold another stream after
  // the screening: reads are counted on the original one, and the forwarded bytes come from
  // whatever request.body is by then. contentLength states the full size even when failAt is
  // given.
  static Outcome screen(const Case& c, std::optional<size_t> failAt = std::nullopt) {
    http::Request request;
    request.method = c.method;
    request.url.rawQuery = c.query;
    if (!c.contentType.empty()) request.header.add("Content-Type", c.contentType);
    auto body = std::make_shared<ScriptedBody>(c.body, 7, failAt);
    request.body = body;
    request.contentLength = c.body.size();
    LogCapture log;
    Verdict verdict = run(detectAttack(request));
    // reads() is taken here, before readAll() below, so bodyReads counts the reads of the
    // screening alone and not those of the later drain.
    Outcome out{verdict == Verdict::kBlock, log.text(), body->reads(), ""};
    // With failAt the stream is scripted to fail, so there is no whole body to collect and
    // forwarded stays empty.
    if (!failAt) out.forwarded = readAll(*request.body);
    return out;
  }

  // Uses EXPECT, so a row that differs does not hide the rows after it. The check of forwarded
  // covers blocked rows too: whichever way the verdict falls, and whether or not a source has read
  // the body, the request must still deliver it byte for byte.
  static void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      Outcome out = screen(c);
      EXPECT_EQ(out.attack, c.attack) << c.name;
      EXPECT_EQ(out.log, c.log) << c.name;
      EXPECT_EQ(out.forwarded, c.body) << c.name << ": the body must be forwarded whole";
    }
  }
};

TEST_F(DetectAttackTest, QueryValues) {
  // Values are tested in query order, after "+" became a blank and %XX a byte. %65 is "e" and %20
  // a blank, so sel%65ct%20x blocks as "select x"; %2B gives a literal plus, and "select+1"
  // passes. In q=a&q=delete&q=b the third value gets no line, since the second has already
  // blocked. A name without "=" counts as an empty value, which shows as two blanks in its log
  // line.
  runCases({
      {"keyword and blank", "q=select+*+from+t", "", "", true,
       B + "[queryValues] select * from t true\n"},
      {"escapes decoded first", "q=sel%65ct%20x", "", "", true,
       B + "[queryValues] select x true\n"},
      {"escaped plus is no blank", "q=select%2B1", "", "", false,
       B + "[queryValues] select+1 false\n" + E},
      {"names are not tested", "select+1=x", "", "", false, B + "[queryValues] x false\n" + E},
      {"empty value is tested", "q", "", "", false, B + "[queryValues]  false\n" + E},
      {"stops at the first attack", "q=a&q=delete&q=b", "", "", true,
       B + "[queryValues] a false\n[queryValues] delete true\n"},
      {"no pairs", "&&", "", "", false, B + E},
      {"no query", "", "", "", false, B + E},
      {"line break in a value", "q=a%0Ab", "", "", false, B + "[queryValues] a\nb false\n" + E},
  });
}

TEST_F(DetectAttackTest, QueryAttackLeavesTheBodyUnread) {
  // The Content-Type would select the JSON source, but the query is decided first and a block
  // there ends the run. The last two members of the case are not compared by screen(); the checks
  // below state the outcome.
  Outcome out = screen({"", "q=delete", "application/json", R"({"q":"x"})", true, ""});
  EXPECT_TRUE(out.attack);
  EXPECT_EQ(out.log, B + "[queryValues] delete true\n");
  EXPECT_EQ(out.bodyReads, 0u);
}

TEST_F(DetectAttackTest, ContentTypeSelectsTheSource) {
  // The rows other than the form one send this same text, so the header alone decides whether its
  // member is tested.
  const std::string json = R"({"q":"select 1"})";
  const std::string blockedJson = B + "[json] select 1 true\n";
  runCases({
      {"json", "", "application/json", json, true, blockedJson},
      {"json with parameters", "", "application/json; charset=utf-8", json, true, blockedJson},
      {"letter case does not matter", "", "Application/JSON", json, true, blockedJson},
      {"other json type", "", "application/vnd.api+json", json, true, blockedJson},
      {"text", "", "text/plain", json, false, B + E},
      {"no Content-Type", "", "", json, false, B + E},
      // The media type decides, not a text in a parameter.
      {"json named in a form type's parameter", "",
       "application/x-www-form-urlencoded; x=\"application/json\"", "q=select+1", true,
       B + "[form] select 1 true\n"},
      {"text after the subtype", "a=1", "application/json x", json, true,
       B + "[queryValues] 1 false\n[json] refused: malformed Content-Type: mime: unexpected "
           "content after media subtype\n"},
  });
  // A source that is not selected does not read the body, and neither does a refused header.
  EXPECT_EQ(screen({"", "", "text/plain", json, false, ""}).bodyReads, 0u);
  // A semicolon with nothing after it is accepted, so the JSON source goes on to read the body.
  EXPECT_GT(screen({"", "", "application/json;", json, false, ""}).bodyReads, 0u);
  // A parameter without "=" makes the header malformed, and the refusal comes before the first
  // read.
  EXPECT_EQ(screen({"", "", "application/json; x", json, false, ""}).bodyReads, 0u);
}

TEST_F(DetectAttackTest, JsonSource) {
  // Offsets count bytes from zero. In the raw tab row the value's text starts at 6 and "select"
  // fills 6 to 11, which puts the tab at 12; {"q":"select 1"} fills 0 to 15, so the stray x is at
  // 16. A syntax error refuses the body before any value gets a line, even one that would block.
  runCases({
      {"text member", "", "application/json", R"({"q":"select * from t"})", true,
       B + "[json] select * from t true\n"},
      {"escape decoded before the test", "", "application/json", R"({"q":"sel\u0065ct 1"})", true,
       B + "[json] select 1 true\n"},
      {"escaped tab", "", "application/json", R"({"q":"select\t1"})", true,
       B + "[json] select\t1 true\n"},
      {"raw tab is a syntax error", "", "application/json", "{\"q\":\"select\t1\"}", true,
       B + "[json] refused: json: control character in string at offset 12\n"},
      {"members in order, then the end line", "", "application/json", R"({"a":"x","b":1,"c":"y"})",
       false, B + "[json] x false\n[json] y false\n" + E},
      {"nested text is not tested", "", "application/json",
       R"({"q":["select 1"],"r":{"s":"select 1"}})", false, B + E},
      {"top-level list", "", "application/json", R"([{"q":"select 1"}])", false, B + E},
      {"null", "", "application/json", "null", false, B + E},
      {"number too large", "", "application/json", R"({"q":"select 1","n":1e400})", true,
       B + "[json] select 1 true\n"},
      {"ordinary number", "", "application/json", R"({"q":"select 1","n":1})", true,
       B + "[json] select 1 true\n"},
      {"last duplicate wins", "", "application/json", R"({"q":"select 1","q":"x"})", false,
       B + "[json] x false\n" + E},
      {"last duplicate wins through an escape", "", "application/json",
       R"({"q":"select 1","\u0071":"x"})", false, B + "[json] x false\n" + E},
      {"data after the value", "", "application/json", "{\"q\":\"select 1\"}x", true,
       B + "[json] refused: json: data after the value at offset 16\n"},
      {"line feed after the value", "", "application/json", "{\"q\":\"select 1\"}\n", true,
       B + "[json] select 1 true\n"},
      {"empty body", "", "application/json", "", false, B + E},
      {"keys are not tested", "", "application/json", R"({"select 1":"x"})", false,
       B + "[json] x false\n" + E},
      {"query first, then the body", "a=1", "application/json", R"({"q":"exec"})", true,
       B + "[queryValues] 1 false\n[json] exec true\n"},
      {"multipart boundary naming json", "", "multipart/form-data; boundary=\"application/json\"",
       "--application/json\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\nselect "
       "1\r\n--application/json--\r\n",
       true, B + "[multiform] select 1 true\n"},
  });
}

// For ASCII text only: each character becomes its own byte and a zero byte, so "{" gives 7B 00.
// The mark, when asked for, is FF FE.
std::string utf16le(std::string_view ascii, bool mark) {
  std::string out = mark ? "\xFF\xFE" : "";
  // The braces matter: they list two characters, c and a zero byte, while parentheses would select
  // the constructor that takes a count and a character.
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// The zero byte comes first here, so "{" gives 00 7B. No mark is written; the row that uses this
// names the charset in its Content-Type instead.
std::string utf16be(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += std::string{'\0', c};
  return out;
}

// Every reading an application may make of a JSON body is screened; one that none can read is
// refused.
TEST_F(DetectAttackTest, JsonReadings) {
  const std::string json = "application/json";
  const std::string attack = R"({"q":"select 1"})";
  const std::string blocked = B + "[json] select 1 true\n";
  // In the lone surrogate row the names differ, but a decoder that replaces both surrogates with
  // the same character sees one name twice and keeps "x"; the first member must be tested all the
  // same. A utf-7 label refuses the body although its bytes would scan as UTF-8, whereas a utf-32
  // label only adds a reading that fails. The unfinished body has five bytes, hence the error at
  // offset 5.
  runCases({
      {"UTF-8 byte-order mark", "", json, "\xEF\xBB\xBF" + attack, true, blocked},
      {"UTF-16LE with a mark", "", json, utf16le(attack, true), true, blocked},
      {"UTF-16LE told by its zero bytes", "", json, utf16le(attack, false), true, blocked},
      {"UTF-16BE labelled without a mark", "", json + "; charset=utf-16", utf16be(attack), true,
       blocked},
      {"harmless UTF-16 is screened and admitted", "", json, utf16le(R"({"q":"hi"})", true), false,
       B + "[json] hi false\n" + E},
      {"NaN next to the member", "", json, R"({"n":NaN,"q":"select 1"})", true, blocked},
      {"keys differing in a lone surrogate", "", json, R"({"q\ud800":"select 1","q\udbff":"x"})",
       true, blocked},
      {"a charset not read here", "", json + "; charset=utf-7", attack, true,
       B + "[json] refused: charset not read by the screening\n"},
      {"a labelled reading that does not scan leaves the others", "", json + "; charset=utf-32",
       attack, true, blocked},
      {"no reading scans", "", json, "{\"q\":", true,
       B + "[json] refused: json: unexpected end of input at offset 5\n"},
  });
}

TEST_F(DetectAttackTest, UnreadableJsonBodyEndsWithoutALine) {
  Case c{"", "a=1", "application/json", R"({"q":"select 1"})", false, ""};
  // The query line is already written when the body fails. The run then ends with a verdict other
  // than kBlock and with neither a JSON line nor the end line.
  Outcome out = screen(c, /*failAt=*/5);
  EXPECT_FALSE(out.attack);
  EXPECT_EQ(out.log, B + "[queryValues] 1 false\n");
}

// The boundary XyZ must agree with the Content-Type in FormSource. Parameters and contents go in
// unescaped, so a content must not hold a line that starts with the delimiter. The line end after
// a content belongs to the delimiter that follows.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& parts) {
  // Each part: its Content-Disposition parameters, then its content.
  std::string body;
  for (const auto& [disposition, content] : parts) {
    body +=
        "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + content + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

TEST_F(DetectAttackTest, FormSource) {
  const std::string form = "application/x-www-form-urlencoded";
  const std::string multi = "multipart/form-data; boundary=XyZ";
  // File names are tested before text values in whatever order the parts come: with "select 1"
  // first and a.jsp second, the log holds the upload line alone. Admitted file names leave no
  // line. A url-encoded body that passes, or an empty one of either type, adds the "MultipartForm
  // error" line, yet the run still reaches its end line and is not blocked.
  runCases({
      {"url-encoded value passes", "", form, "q=hello", false,
       B + "[form] hello false\nMultipartForm error\n" + E},
      {"url-encoded value blocks", "", form, "q=select+1", true, B + "[form] select 1 true\n"},
      {"malformed media type", "a=1", form + " x", "q=select+1", true,
       B + "[queryValues] 1 false\n[form] refused: malformed Content-Type: mime: unexpected "
           "content after media subtype\n"},
      {"a form body of any method", "", form, "q=select+1", true, B + "[form] select 1 true\n",
       "GET"},
      {"an empty form body", "", form, "", false, B + "MultipartForm error\n" + E, "DELETE"},
      {"an empty multipart body", "", multi, "", false, B + "MultipartForm error\n" + E},
      {"refused upload", "", multi, multipart({{"name=\"f\"; filename=\"shell.php\"", "<?php ?>"}}),
       true, B + "[file upload] shell.php true\n"},
      {"upload names compare with exact case", "", multi,
       multipart({{"name=\"f\"; filename=\"shell.PHP\"", "x"},
                  {"name=\"g\"; filename=\"shell.php5\"", "x"}}),
       false, B + E},
      {"file names before text values", "", multi,
       multipart({{"name=\"t\"", "select 1"}, {"name=\"f\"; filename=\"a.jsp\"", "x"}}), true,
       B + "[file upload] a.jsp true\n"},
      {"text part blocks", "", multi, multipart({{"name=\"t\"", "select 1"}}), true,
       B + "[multiform] select 1 true\n"},
      {"file content is never inspected", "", multi,
       multipart({{"name=\"t\"", "hello"}, {"name=\"f\"; filename=\"a.txt\"", "select 1"}}), false,
       B + "[multiform] hello false\n" + E},
      {"last path element of the file name", "", multi,
       multipart({{"name=\"f\"; filename=\"../../x/shell.php\"", "x"}}), true,
       B + "[file upload] shell.php true\n"},
      {"not a multipart body", "", multi, "garbage", true,
       B + "[multiform] refused: multipart: NextPart: unexpected end of body\n"},
  });
}

TEST_F(DetectAttackTest, UnreadableFormBody) {
  Case c{"", "", "application/x-www-form-urlencoded", "q=select+1", false, ""};
  // The value would block if it were read, but the failure comes first. Unlike the JSON source,
  // the form source logs a line for it; the end line is missing in both.
  Outcome out = screen(c, /*failAt=*/3);
  EXPECT_FALSE(out.attack);
  EXPECT_EQ(out.log, B + "preserveBody error\n");
}

}  // namespace
}  // namespace screenproxy::screening
