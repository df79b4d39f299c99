// The body sources' own rules, apart from the decoders: source selection, the refused file
// names, and how each source turns the outcomes of its capture or form operations into lines
// and a verdict (size limits included, which a unit test cannot reach with real bodies).
#include "screening/body_sources.h"

#include <gtest/gtest.h>

#include "screening/patterns.h"
#include "screening/screening_support.h"
#include "screening/temp_file.h"

namespace screenproxy::screening {
namespace {

using testing::LogCapture;
using testing::run;

// A covered type counts where the media type itself stands, so "text/plain; x=application/json"
// selects nothing. A header that starts as a covered type but does not parse is refused instead of
// being treated as uncovered. The refusal's tag tells url-encoded from multipart, although both
// select kForm.
TEST(BodySourcesTest, SelectionByMediaType) {
  const BodySource J = BodySource::kJson, F = BodySource::kForm, N = BodySource::kNone,
                   R = BodySource::kRefused;
  struct Row {
    const char* contentType;
    BodySource want;
    // Rows without a refusal text still check that it is empty, so an accepted type cannot carry a
    // leftover message.
    const char* refusal = "";
  } rows[] = {
      {"application/json", J},
      {"application/json; charset=utf-8", J},
      {"Application/JSON", J},
      {"APPLICATION/JSON ; Charset=UTF-8", J},
      {"application/vnd.api+json", J},
      {"Application/Merge-Patch+JSON", J},
      {"application/x-www-form-urlencoded", F},
      {"Application/X-WWW-Form-Urlencoded; charset=utf-8", F},
      {"multipart/form-data; boundary=x", F},
      {"MULTIPART/FORM-DATA; boundary=x", F},
      {"  multipart/form-data;boundary=x;", F},
      // The media-type rules lower-case the dotted capital I as well.
      {"mult\xC4\xB0part/form-data; boundary=x", F},
      {"text/plain", N},
      {"text/plain; x=application/json", N},
      {"xapplication/jsonx", N},
      {"application/jsonx", N},
      {"text/json", N},
      {"multipart/mixed; boundary=x", N},
      {"", N},
      // A multipart boundary that spells another type does not change the type.
      {"multipart/form-data; boundary=\"application/json\"", F},
      // Names a covered type, but does not read cleanly as it: refused.
      {"application/json x", R,
       "[json] refused: malformed Content-Type: "
       "mime: unexpected content after media subtype"},
      {"application/json, text/plain", R,
       "[json] refused: malformed Content-Type: "
       "mime: unexpected content after media subtype"},
      {"application/json;charset", R,
       "[json] refused: malformed Content-Type: "
       "mime: invalid media parameter"},
      {"APPLICATION/X-WWW-FORM-URLENCODED; a=1; a=2", R,
       "[form] refused: malformed Content-Type: mime: duplicate parameter name"},
      {"multipart/form-data; boundary=\"x", R,
       "[multiform] refused: malformed Content-Type: mime: invalid media parameter"},
      {"multipart/form-data,text/plain; boundary=x", R,
       "[multiform] refused: malformed Content-Type: "
       "mime: unexpected content after media subtype"},
  };
  for (const Row& r : rows) {
    BodySelection got = selectBodySource(r.contentType);
    EXPECT_EQ(got.source, r.want) << r.contentType;
    EXPECT_EQ(got.refusal, r.refusal) << r.contentType;
  }
}

// Field names match in any letter case, and the count decides, not the values: two identical JSON
// fields are refused like two different ones. In the first map the other field also holds a media
// type, but under another name, so it does not count.
TEST(BodySourcesTest, MoreThanOneContentTypeIsRefused) {
  http::HeaderMap one, two, same;
  one.add("Content-Type", "application/json");
  one.add("X-Other", "text/plain");
  two.add("content-type", "text/plain");
  two.add("Content-Type", "application/json");
  same.add("Content-Type", "application/json");
  same.add("CONTENT-TYPE", "application/json");
  EXPECT_EQ(selectBodySource(one).source, BodySource::kJson);
  for (const http::HeaderMap* h : {&two, &same}) {
    BodySelection got = selectBodySource(*h);
    EXPECT_EQ(got.source, BodySource::kRefused);
    EXPECT_EQ(got.refusal, "[body] refused: more than one Content-Type field");
  }
  EXPECT_EQ(selectBodySource(http::HeaderMap()).source, BodySource::kNone);
}

// Some body parsers inflate a compressed body; the screening reads the body as sent.
TEST(BodySourcesTest, ContentEncodingOfACoveredBodyIsRefused) {
  // The value is a list, trimmed and compared without regard to case: " Identity " passes, while
  // "identity, GZIP" is refused for its second entry. "chunked" passes too. With text/plain the
  // encoding does not matter, because no source is selected for that type.
  struct Row {
    const char* contentType;
    const char* encoding;
    BodySource want;
  } rows[] = {
      {"application/json", "gzip", BodySource::kRefused},
      {"application/x-www-form-urlencoded", "deflate", BodySource::kRefused},
      {"multipart/form-data; boundary=b", "br", BodySource::kRefused},
      {"application/json", "identity, GZIP", BodySource::kRefused},
      {"application/json", " Identity ", BodySource::kJson},
      {"application/json", "chunked", BodySource::kJson},
      {"text/plain", "gzip", BodySource::kNone},
  };
  for (const Row& r : rows) {
    http::HeaderMap h;
    h.add("Content-Encoding", r.encoding);
    h.add("Content-Type", r.contentType);
    EXPECT_EQ(selectBodySource(h).source, r.want) << r.contentType << " " << r.encoding;
  }
}

// The match is an exact, case-sensitive suffix including its dot. ".php" alone is therefore
// refused, while "php", "x.PHP", "x.php " with its trailing space and "shell.php.txt" are not.
TEST(BodySourcesTest, RefusedFileNames) {
  struct Row {
    const char* name;
    bool refused;
  } rows[] = {
      {"shell.php", true}, {"x.jsp", true},  {".php", true},    {".jsp", true},
      {"x.PHP", false},    {"x.Jsp", false}, {"x.php5", false}, {"x.phtml", false},
      {"x.php ", false},   {"php", false},   {"", false},       {"shell.php.txt", false},
  };
  for (const Row& r : rows) EXPECT_EQ(isRefusedFileName(r.name), r.refused) << r.name;
}

// --- JSON source with a scripted capture -----------------------------------------------------

struct FakeCapture {
  // The capture is handed over as a static function, which has no object to carry a row's outcome,
  // so the outcome sits in static members. They keep their values between rows, and an error set
  // here wins over the bytes.
  static inline std::optional<base::Error> error;
  static inline std::string bytes;

  static boost::asio::awaitable<base::Result<std::shared_ptr<const CapturedBytes>>> capture(
      http::Request&) {
    if (error) co_return *error;
    co_return capturedBytesInMemory(bytes);
  }
};

class SourcesTest : public ::testing::Test {
 protected:
  // Runs once before the first test of this suite. The JSON and form tests below match decoded
  // values against the patterns, so these must be compiled first; the selection and file-name
  // tests above do without them.
  static void SetUpTestSuite() { compilePatterns(); }
};

// Failures are told apart by the error code they carry: too large ends as kAttack, a lost
// connection as kAdmitUnscreened with no line, and a temporary file failure as kUnavailable. In
// the malformed row the closing brace after the comma is at offset 18, counted from 0. Its member
// was complete before the fault, yet no value line is logged and the verdict is kRefused.
TEST_F(SourcesTest, JsonCaptureOutcomes) {
  struct Row {
    const char* name;
    std::optional<base::Error> error;
    std::string bytes;
    SourceOutcome want;
    std::string log;
  } rows[] = {
      {"a body past the capture limit is refused", base::Error("too large", captureTooLargeError()),
       "", SourceOutcome::kAttack, "request body too large\n"},
      {"a failed read ends without a line",
       base::Error("connection reset", std::make_error_code(std::errc::connection_reset)), "",
       SourceOutcome::kAdmitUnscreened, ""},
      {"decoded members are tested", std::nullopt, R"({"q":"drop table"})", SourceOutcome::kAttack,
       "[json] drop table true\n"},
      {"a document that does not decode is refused", std::nullopt, R"({"q":"drop table",})",
       SourceOutcome::kRefused, "[json] refused: json: expected a member name at offset 18\n"},
      {"an empty body holds no value", std::nullopt, "", SourceOutcome::kDone, ""},
      {"a capture file that cannot be written is the proxy's failure",
       base::Error("write /t/capture-1: No space left on device", tempFileError(ENOSPC)), "",
       SourceOutcome::kUnavailable,
       "[json] unavailable: write /t/capture-1: No space left on device\n"},
  };
  for (const Row& r : rows) {
    // Both members are set for each row, since the previous row's values would otherwise still be
    // there.
    FakeCapture::error = r.error;
    FakeCapture::bytes = r.bytes;
    http::Request request;
    // Created inside the loop and before the run, so that its text holds this row's lines alone.
    LogCapture log;
    EXPECT_EQ(run(screenJsonBody(request, &FakeCapture::capture)), r.want) << r.name;
    EXPECT_EQ(log.text(), r.log) << r.name;
  }
}

// --- Form source with scripted form operations -----------------------------------------------

struct FakeForms {
  static inline std::optional<base::Error> formError;
  static inline ValueList formValues;
  static inline std::optional<base::Error> multiError;
  // Points at a form owned by the running test row, which must outlive the screening call that
  // reads it.
  static inline MultipartForm* form = nullptr;
  static inline int multiCalls = 0;

  static boost::asio::awaitable<base::Result<ValueList>> parseForm(http::Request&) {
    if (formError) co_return *formError;
    co_return formValues;
  }
  static boost::asio::awaitable<base::Result<const MultipartForm*>> parseMultiForm(http::Request&) {
    // Counted before the error check, so a call that fails is counted as well.
    ++multiCalls;
    if (multiError) co_return *multiError;
    co_return static_cast<const MultipartForm*>(form);
  }
};

// Names may repeat. One row below adds q, r, q and expects the values logged as "hello", "b", "a":
// grouped by name, with the names in order of first appearance.
ValueList values(std::vector<std::pair<std::string, std::string>> pairs) {
  ValueList list;
  for (auto& [name, value] : pairs) list.add(name, value);
  return list;
}

UploadedFile file(std::string name) {
  UploadedFile f;
  f.fileName = std::move(name);
  return f;
}

// The source calls parseForm first and tests its values, and goes on to parseMultiForm if that
// gave no verdict. That second step also runs for url-encoded bodies, where its not-multipart
// error is the normal end: one log line and kDone. An empty value is still tested and logged,
// which gives "[form]  false" with two spaces.
TEST_F(SourcesTest, FormOutcomes) {
  const base::Error readError("connection reset",
                              std::make_error_code(std::errc::connection_reset));
  const base::Error notMultipart("request Content-Type isn't multipart/form-data");
  const base::Error noSpace("write /t/multipart-1: No space left on device", tempFileError(ENOSPC));
  UploadedFile twoReadings = file("a.txt");
  // The first name, "a.txt", passes, but the alternative readings of the same upload are checked
  // too. The log line names the reading that matched, "shell.php".
  twoReadings.otherFileNames = {"b.txt", "shell.php"};
  struct Row {
    const char* name;
    // Separates two kinds of uncoded trouble. An ordinary error before the capture means the body
    // could not be read, and the request goes on unscreened; after the capture it means the bytes
    // did not parse, and the request is refused. Too-large and temporary file errors give the same
    // verdict in either state.
    bool captured;  // whether the body was captured before the operation failed
    std::optional<base::Error> formError;
    ValueList formValues;
    std::optional<base::Error> multiError;
    // Uploads are checked before text values and stop at the first refused name: with "x.jsp"
    // under "a", neither "y.php" under "b" nor the text "select 1" is logged. Names that pass
    // write no line, and they are not matched against the patterns, as a file called "select 1"
    // shows.
    std::map<std::string, std::vector<UploadedFile>> files;
    ValueList multiValues;
    SourceOutcome want;
    std::string log;
    // Zero proves that the form step alone ended the screening. The verdict and log could look the
    // same if a needless multipart call followed.
    int multiCalls;
  } rows[] = {
      {"the client went away mid-body",
       false,
       readError,
       {},
       std::nullopt,
       {},
       {},
       SourceOutcome::kAdmitUnscreened,
       "preserveBody error\n",
       0},
      {"a capture file that cannot be made is the proxy's failure",
       false,
       base::Error("open /t/capture-1: Too many open files", tempFileError(EMFILE)),
       {},
       std::nullopt,
       {},
       {},
       SourceOutcome::kUnavailable,
       "[form] unavailable: open /t/capture-1: Too many open files\n",
       0},
      {"a bad media type is refused",
       true,
       base::Error("mime: invalid media parameter"),
       {},
       std::nullopt,
       {},
       {},
       SourceOutcome::kRefused,
       "[form] refused: mime: invalid media parameter\n",
       0},
      {"capture past its limit",
       false,
       base::Error("too large", captureTooLargeError()),
       {},
       std::nullopt,
       {},
       {},
       SourceOutcome::kAttack,
       "request body too large\n",
       0},
      {"url-encoded body past its limit is refused",
       true,
       base::Error("http: POST too large"),
       {},
       std::nullopt,
       {},
       {},
       SourceOutcome::kRefused,
       "[form] refused: http: POST too large\n",
       0},
      {"url-encoded values, then no multipart form",
       true,
       std::nullopt,
       values({{"q", "hello"}, {"r", "a"}, {"q", "b"}}),
       notMultipart,
       {},
       {},
       SourceOutcome::kDone,
       "[form] hello false\n[form] b false\n[form] a false\nMultipartForm error\n",
       1},
      {"url-encoded attack stops before the multipart step",
       true,
       std::nullopt,
       values({{"q", "select 1"}, {"r", "x"}}),
       std::nullopt,
       {},
       {},
       SourceOutcome::kAttack,
       "[form] select 1 true\n",
       0},
      {"multipart past its budget is refused",
       true,
       std::nullopt,
       {},
       base::Error("multipart: message too large"),
       {},
       {},
       SourceOutcome::kRefused,
       "[multiform] refused: multipart: message too large\n",
       1},
      {"multipart spill file that cannot be written",
       true,
       std::nullopt,
       {},
       noSpace,
       {},
       {},
       SourceOutcome::kUnavailable,
       "[multiform] unavailable: write /t/multipart-1: No space left on device\n",
       1},
      {"multipart capture past its limit",
       true,
       std::nullopt,
       {},
       base::Error("too large", captureTooLargeError()),
       {},
       {},
       SourceOutcome::kAttack,
       "request body too large\n",
       1},
      {"refused upload before any text value",
       true,
       std::nullopt,
       {},
       std::nullopt,
       {{"a", {file("ok.txt"), file("x.jsp")}}, {"b", {file("y.php")}}},
       values({{"t", "select 1"}}),
       SourceOutcome::kAttack,
       "[file upload] x.jsp true\n",
       1},
      {"another reader's file name is refused too",
       true,
       std::nullopt,
       {},
       std::nullopt,
       {{"a", {twoReadings}}},
       {},
       SourceOutcome::kAttack,
       "[file upload] shell.php true\n",
       1},
      {"passing uploads write nothing",
       true,
       std::nullopt,
       {},
       std::nullopt,
       {{"a", {file("shell.PHP"), file("x.php5"), file("select 1")}}},
       values({{"t", "hello"}, {"u", "select 1"}}),
       SourceOutcome::kAttack,
       "[multiform] hello false\n[multiform] select 1 true\n",
       1},
      {"nothing found",
       true,
       std::nullopt,
       values({{"q", ""}}),
       std::nullopt,
       {{"a", {file("a.txt")}}},
       values({{"t", "hello"}}),
       SourceOutcome::kDone,
       "[form]  false\n[multiform] hello false\n",
       1},
  };
  for (Row& r : rows) {
    // Lives for one pass of the loop. FakeForms::form is pointed at it again in each pass before
    // the screening runs, so the pointer left by the previous pass is not used.
    MultipartForm form;
    form.files = r.files;
    form.values = r.multiValues;
    FakeForms::formError = r.formError;
    FakeForms::formValues = r.formValues;
    FakeForms::multiError = r.multiError;
    FakeForms::form = &form;
    // The counter is static and would otherwise add up over the rows.
    FakeForms::multiCalls = 0;
    http::Request request;
    // Stands in for a parseForm that captured the body before it returned, since the fake does not
    // touch the request. The content "x" plays no part, because the fakes supply the values.
    if (r.captured) request.body = makeCapturedBody(capturedBytesInMemory("x"));
    LogCapture log;
    FormOperations ops{&FakeForms::parseForm, &FakeForms::parseMultiForm};
    EXPECT_EQ(run(screenFormBody(request, ops)), r.want) << r.name;
    EXPECT_EQ(log.text(), r.log) << r.name;
    EXPECT_EQ(FakeForms::multiCalls, r.multiCalls) << r.name;
  }
}

}  // namespace
}  // namespace screenproxy::screening
