// The body sources' own rules, apart from the decoders: source selection, the refused file
// names, and how each source turns the outcomes of its capture or form operations into lines
// and a verdict (size limits included, which a unit test cannot reach with real bodies).
#include "screening/body_sources.h"

#include <gtest/gtest.h>

#include "screening/patterns.h"
#include "screening/screening_support.h"

namespace screenproxy::screening {
namespace {

using testing::LogCapture;
using testing::run;

// Matching is by case-sensitive substring, so text around "application/json" does not matter. JSON
// is decided before forms: a multipart type whose boundary contains "application/json" selects the
// JSON source.
TEST(BodySourcesTest, Selection) {
  struct Row {
    const char* contentType;
    BodySource want;
  } rows[] = {
      {"application/json", BodySource::kJson},
      {"application/json; charset=utf-8", BodySource::kJson},
      {"xapplication/jsonx", BodySource::kJson},
      {"multipart/form-data; boundary=application/json", BodySource::kJson},
      {"application/x-www-form-urlencoded", BodySource::kForm},
      {"application/x-www-form-urlencoded; charset=utf-8", BodySource::kForm},
      {"multipart/form-data; boundary=x", BodySource::kForm},
      {"Application/JSON", BodySource::kNone},
      {"application/vnd.api+json", BodySource::kNone},
      {"Multipart/Form-Data; boundary=x", BodySource::kNone},
      {"text/plain", BodySource::kNone},
      {"", BodySource::kNone},
  };
  for (const Row& r : rows) EXPECT_EQ(selectBodySource(r.contentType), r.want) << r.contentType;
}

// The name must end in exactly ".php" or ".jsp", in lower case. The extension alone is enough, so
// ".php" is refused, while "php" without its dot is not.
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
  // The capture operation is passed as a plain function pointer with no object behind it, so its
  // script has to live in static members. When error is set it wins over bytes.
  static inline std::optional<base::Error> error;
  static inline std::string bytes;

  static boost::asio::awaitable<base::Result<std::shared_ptr<const CapturedBytes>>> capture(
      http::Request&) {
    if (error) co_return *error;
    co_return capturedBytesInMemory(bytes);
  }
};

// Compiles the patterns once, before the first test of this suite, so they are ready when the rows
// below are screened. The two tests above need no patterns and use plain TEST.
class SourcesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { compilePatterns(); }
};

// The error code, not the message, separates the two failures: the capture-limit code counts as an
// attack and is logged, while a connection reset admits the request without a line. In the last
// row the trailing comma makes the document invalid, so its "drop table" value is neither tested
// nor logged.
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
      {"a document that does not decode is done", std::nullopt, R"({"q":"drop table",})",
       SourceOutcome::kDone, ""},
  };
  for (const Row& r : rows) {
    // Both static members are set for every row, so no row inherits the script of the one before.
    FakeCapture::error = r.error;
    FakeCapture::bytes = r.bytes;
    http::Request request;
    // Created anew for each row and before the run, so the text compared below belongs to this row
    // alone.
    LogCapture log;
    EXPECT_EQ(run(screenJsonBody(request, &FakeCapture::capture)), r.want) << r.name;
    EXPECT_EQ(log.text(), r.log) << r.name;
  }
}

// --- Form source with scripted form operations -----------------------------------------------

struct FakeForms {
  // Script for the two form operations, static for the same reason as in FakeCapture. An unset
  // error means that the operation succeeds.
  static inline std::optional<base::Error> formError;
  static inline ValueList formValues;
  static inline std::optional<base::Error> multiError;
  // Not owned: it points at a form local to the test's loop body and is valid only during that
  // row.
  static inline MultipartForm* form = nullptr;
  // Shows whether the multipart step was reached, which the verdict and the log alone would not
  // always reveal.
  static inline int multiCalls = 0;

  static boost::asio::awaitable<base::Result<ValueList>> parseForm(http::Request&) {
    if (formError) co_return *formError;
    co_return formValues;
  }
  static boost::asio::awaitable<base::Result<const MultipartForm*>> parseMultiForm(http::Request&) {
    // Counted before the error check, so a failing call counts as well.
    ++multiCalls;
    if (multiError) co_return *multiError;
    // The cast adds const, giving the pointer type that the result is declared to hold.
    co_return static_cast<const MultipartForm*>(form);
  }
};

// Adds the pairs in the order given. A repeated name is allowed, and the first url-encoded row
// depends on it.
ValueList values(std::vector<std::pair<std::string, std::string>> pairs) {
  ValueList list;
  for (auto& [name, value] : pairs) list.add(name, value);
  return list;
}

// Sets the file name and leaves the other members at their defaults, since the rows below differ
// only by name.
UploadedFile file(std::string name) {
  UploadedFile f;
  f.fileName = std::move(name);
  return f;
}

// Follows the fixed order of the form source: url-encoded values, then uploaded file names, then
// multipart text values, stopping at the first hit. Values are visited name by name, so q=hello,
// r=a, q=b logs hello, b, a. In the refused upload row, "ok.txt" passes, "x.jsp" ends the
// screening, and neither "y.php" nor the text "select 1" is looked at. A passing file name writes
// no line, even when it reads "select 1".
TEST_F(SourcesTest, FormOutcomes) {
  const base::Error readError("connection reset",
                              std::make_error_code(std::errc::connection_reset));
  // A plain error without the capture-limit code. From the multipart step it means there is no
  // form to test, so the source is done; an ordinary error from the first step admits the request
  // unscreened instead.
  const base::Error notMultipart("request Content-Type isn't multipart/form-data");
  struct Row {
    const char* name;
    std::optional<base::Error> formError;
    ValueList formValues;
    std::optional<base::Error> multiError;
    // Keyed by field name in a sorted map, so the files of "a" are checked before those of "b"
    // whatever order a row lists them in.
    std::map<std::string, std::vector<UploadedFile>> files;
    ValueList multiValues;
    SourceOutcome want;
    // The whole expected log, line breaks included. An empty value is still tested and logged,
    // which is why the last row has two spaces in "[form]  false".
    std::string log;
    // Expected number of multipart calls: 0 when the first step fails or finds an attack,
    // otherwise 1.
    int multiCalls;
  } rows[] = {
      {"ParseFormCopy fails",
       readError,
       {},
       std::nullopt,
       {},
       {},
       SourceOutcome::kAdmitUnscreened,
       "preserveBody error\n",
       0},
      {"ParseFormCopy fails on a bad media type",
       base::Error("mime: invalid media parameter"),
       {},
       std::nullopt,
       {},
       {},
       SourceOutcome::kAdmitUnscreened,
       "preserveBody error\n",
       0},
      {"capture past its limit",
       base::Error("too large", captureTooLargeError()),
       {},
       std::nullopt,
       {},
       {},
       SourceOutcome::kAttack,
       "request body too large\n",
       0},
      {"url-encoded body past its limit is forwarded untested",
       base::Error("http: POST too large"),
       {},
       std::nullopt,
       {},
       {},
       SourceOutcome::kAdmitUnscreened,
       "preserveBody error\n",
       0},
      {"url-encoded values, then no multipart form",
       std::nullopt,
       values({{"q", "hello"}, {"r", "a"}, {"q", "b"}}),
       notMultipart,
       {},
       {},
       SourceOutcome::kDone,
       "[form] hello false\n[form] b false\n[form] a false\nMultipartForm error\n",
       1},
      {"url-encoded attack stops before the multipart step",
       std::nullopt,
       values({{"q", "select 1"}, {"r", "x"}}),
       std::nullopt,
       {},
       {},
       SourceOutcome::kAttack,
       "[form] select 1 true\n",
       0},
      {"multipart past its budget is no form",
       std::nullopt,
       {},
       base::Error("multipart: message too large"),
       {},
       {},
       SourceOutcome::kDone,
       "MultipartForm error\n",
       1},
      {"multipart capture past its limit",
       std::nullopt,
       {},
       base::Error("too large", captureTooLargeError()),
       {},
       {},
       SourceOutcome::kAttack,
       "request body too large\n",
       1},
      {"refused upload before any text value",
       std::nullopt,
       {},
       std::nullopt,
       {{"a", {file("ok.txt"), file("x.jsp")}}, {"b", {file("y.php")}}},
       values({{"t", "select 1"}}),
       SourceOutcome::kAttack,
       "[file upload] x.jsp true\n",
       1},
      {"passing uploads write nothing",
       std::nullopt,
       {},
       std::nullopt,
       {{"a", {file("shell.PHP"), file("x.php5"), file("select 1")}}},
       values({{"t", "hello"}, {"u", "select 1"}}),
       SourceOutcome::kAttack,
       "[multiform] hello false\n[multiform] select 1 true\n",
       1},
      {"nothing found",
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
    // Must outlive the run below, because the fake hands out a pointer to it and not a copy.
    MultipartForm form;
    form.files = r.files;
    form.values = r.multiValues;
    FakeForms::formError = r.formError;
    FakeForms::formValues = r.formValues;
    FakeForms::multiError = r.multiError;
    FakeForms::form = &form;
    // Reset for each row, as the counter is static and would otherwise add up over the table.
    FakeForms::multiCalls = 0;
    http::Request request;
    LogCapture log;
    // Puts the scripted functions in place of the real operations, so limits and read failures can
    // be produced without large bodies.
    FormOperations ops{&FakeForms::parseForm, &FakeForms::parseMultiForm};
    EXPECT_EQ(run(screenFormBody(request, ops)), r.want) << r.name;
    EXPECT_EQ(log.text(), r.log) << r.name;
    // Catches a source that reaches the right verdict but calls the multipart step when it should
    // have stopped earlier.
    EXPECT_EQ(FakeForms::multiCalls, r.multiCalls) << r.name;
  }
}

}  // namespace
}  // namespace screenproxy::screening
