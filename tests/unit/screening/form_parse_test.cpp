// ParseFormCopy and ParseMultiFormCopy on whole requests: what they decode, what they report and
// the body stream they leave for forwarding.
#include "screening/form_parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "body_support.h"
#include "screening/body_capture.h"
#include "temp_dir.h"
#include "value_pairs.h"

namespace screenproxy::screening {
namespace {

using testing_support::drain;
using testing_support::flatten;
using testing_support::runAwaitable;
using testing_support::ScriptedBody;
using testing_support::TempDir;
using testing_support::Values;

// A nullopt content type leaves the header out, while an empty string adds the header with an
// empty value; the case table has a row for each. The query is stored raw, so a test can give it
// faults and show that they do not reach the body's result.
std::unique_ptr<http::Request> makeRequest(std::string method,
                                           std::optional<std::string> contentType, std::string body,
                                           std::string query = "") {
  auto r = std::make_unique<http::Request>();
  r->method = std::move(method);
  r->url.rawQuery = std::move(query);
  if (contentType) r->header.add("Content-Type", *contentType);
  // Two pieces, so that the capture has to join them.
  size_t half = body.size() / 2;
  // For the body a=1, half is 1 and the pieces are "a" and "=1", so a decoder that looked at the
  // first piece alone would see a key without its value.
  r->body = std::make_shared<ScriptedBody>(
      std::vector<std::string>{body.substr(0, half), body.substr(half)});
  r->contentLength = body.size();
  return r;
}

// The lambda holds the request by reference, so a test can inspect afterwards what the call did to
// the body and the attached form of that same object.
base::Result<ValueList> parseForm(http::Request& r) {
  return runAwaitable([&] { return ParseFormCopy(r); });
}

// On success the pointer is the one held in request->multipartForm, so it may be used only while
// the request lives.
base::Result<const MultipartForm*> parseMulti(http::Request& r) {
  return runAwaitable([&] { return ParseMultiFormCopy(r); });
}

constexpr const char* kUrlEncoded = "application/x-www-form-urlencoded";

// An empty error means that the parse must succeed and give exactly these values. With an error
// set, the values are not looked at.
struct FormCase {
  const char* name;
  std::string method;
  std::optional<std::string> contentType;
  std::string body;
  std::string query;
  Values values;
  std::string error = {};
};

// In q=select+1&x=%zz;y&&e the plus becomes a space, the bad escape %zz stays as written, the
// semicolon does not separate pairs, the empty piece between the two ampersands gives no pair, and
// e gets an empty value.
const FormCase kFormCases[] = {
    // Applications read a form body on every method.
    {"GET decoded", "GET", kUrlEncoded, "a=1", "", {{"a", "1"}}},
    {"any method decoded", "post", kUrlEncoded, "a=1", "", {{"a", "1"}}},
    {"POST decoded, semicolons and stray percent kept",
     "POST",
     kUrlEncoded,
     "q=select+1&x=%zz;y&&e",
     "",
     {{"q", "select 1"}, {"x", "%zz;y"}, {"e", ""}}},
    {"PUT decoded", "PUT", kUrlEncoded, "a=1", "", {{"a", "1"}}},
    {"PATCH decoded", "PATCH", kUrlEncoded, "a=1", "", {{"a", "1"}}},
    {"mixed case type, space before charset",
     "POST",
     "Application/X-WWW-Form-Urlencoded ; charset=UTF-8",
     "a=1",
     "",
     {{"a", "1"}}},
    {"lone trailing semicolon",
     "POST",
     "application/x-www-form-urlencoded;",
     "a=1",
     "",
     {{"a", "1"}}},
    {"query string with semicolon and bad escape",
     "POST",
     kUrlEncoded,
     "a=1",
     "q=1;&r=%z",
     {{"a", "1"}}},
    {"no Content-Type", "POST", std::nullopt, "a=1", "", {}},
    {"empty Content-Type", "POST", "", "a=1", "", {}},
    {"multipart is not decoded here", "POST", "multipart/form-data; boundary=b", "a=1", "", {}},
    {"other type", "POST", "text/plain", "a=1", "", {}},
    // A parameter fault after a well-formed type hides nothing: the type decides.
    {"parameter without value",
     "POST",
     "application/x-www-form-urlencoded; charset",
     "a=1",
     "",
     {{"a", "1"}}},
    {"duplicate parameter",
     "POST",
     "application/x-www-form-urlencoded; charset=a; charset=b",
     "a=1",
     "",
     {{"a", "1"}}},
    {"parameter fault after another type", "POST", "text/plain; charset", "a=1", "", {}},
    // A malformed type is still a failure.
    {"no media type", "POST", "; charset=utf-8", "a=1", "", {}, "mime: no media type"},
    {"no slash", "POST", "application x", "a=1", "", {}, "mime: expected slash after first token"},
    {"nothing after slash",
     "POST",
     "application/",
     "a=1",
     "",
     {},
     "mime: expected token after slash"},
    {"text after subtype",
     "POST",
     "application/x-www-form-urlencoded x",
     "a=1",
     "",
     {},
     "mime: unexpected content after media subtype"},
    {"malformed type on GET",
     "GET",
     "application x",
     "a=1",
     "",
     {},
     "mime: expected slash after first token"},
};

// Each row needs a request of its own, because parsing changes the request's body stream and
// draining then reads it to the end.
TEST(ParseFormCopy, Cases) {
  for (const FormCase& c : kFormCases) {
    SCOPED_TRACE(c.name);
    auto request = makeRequest(c.method, c.contentType, c.body, c.query);
    base::Result<ValueList> r = parseForm(*request);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(flatten(*r), c.values);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
    // Whatever the decoding did, the request's stream delivers the whole body again.
    EXPECT_NE(capturedBytesOf(*request->body), nullptr);
    EXPECT_EQ(drain(*request->body), c.body);
    // This covers the multipart row too: ParseFormCopy accepts that type with no values and leaves
    // attaching a form to ParseMultiFormCopy.
    EXPECT_EQ(request->multipartForm, nullptr);
  }
}

// The limit counts the raw body, not the decoded value. 10 << 20 is 10485760 bytes; "a=" takes two
// of them, so a value of 10485758 bytes just fits and one more x is refused.
TEST(ParseFormCopy, SizeLimit) {
  // Declared before the request so that it is destroyed after it.
  TempDir dir;
  const size_t limit = size_t{10} << 20;
  std::string atLimit = "a=" + std::string(limit - 2, 'x');
  auto request = makeRequest("POST", kUrlEncoded, atLimit);
  base::Result<ValueList> r = parseForm(*request);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->valuesOf("a").at(0).size(), limit - 2);
  EXPECT_EQ(drain(*request->body), atLimit);

  std::string over = atLimit + "x";
  request = makeRequest("POST", kUrlEncoded, over);
  r = parseForm(*request);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "http: POST too large");
  // A refusal for size must not cost the body: all 10485761 bytes can still be read for
  // forwarding.
  EXPECT_EQ(drain(*request->body), over);
}

// When the read itself fails, the caller gets the stream's own error and no captured stream takes
// the place of the original.
TEST(ParseFormCopy, FailedReadLeavesTheStream) {
  http::Request request;
  request.method = "POST";
  request.header.add("Content-Type", kUrlEncoded);
  auto scripted = std::make_shared<ScriptedBody>(std::vector<std::string>{"a=1"}, true);
  request.body = scripted;
  base::Result<ValueList> r = parseForm(request);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "connection reset by client");
  // This compares shared pointers, so it demands the very same stream object and not one with
  // equal content. The local copy in scripted is kept for this check.
  EXPECT_EQ(request.body, scripted);
}

// One plain field and one file, with boundary b. The line break before each delimiter belongs to
// the delimiter, so q is "select 1" without it. The file name carries a directory, which the
// decoded form is expected to drop.
std::string multipartBody() {
  return "--b\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\nselect 1\r\n"
         "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"../x/shell.php\"\r\n\r\n"
         "<?php ?>\r\n--b--\r\n";
}

struct MultiCase {
  const char* name;
  std::optional<std::string> contentType;
  std::string error;
};

// Unlike ParseFormCopy, a parameter fault after a good type is an error here, reported with the
// same message as a wrong type. A boundary given twice with different values counts as such a
// fault.
const MultiCase kMultiFailures[] = {
    {"url-encoded", kUrlEncoded, "request Content-Type isn't multipart/form-data"},
    {"no Content-Type", std::nullopt, "request Content-Type isn't multipart/form-data"},
    {"malformed", "multipart/form-data x", "request Content-Type isn't multipart/form-data"},
    {"parameter fault", "multipart/form-data; boundary=b; junk",
     "request Content-Type isn't multipart/form-data"},
    {"two different boundaries", "multipart/form-data; boundary=b; boundary=c",
     "request Content-Type isn't multipart/form-data"},
    {"no boundary", "multipart/form-data", "no multipart boundary param in Content-Type"},
    {"empty boundary", "multipart/form-data; boundary=\"\"", "multipart: boundary is empty"},
    {"other boundary", "multipart/form-data; boundary=c", "multipart: NextPart: "},
};

TEST(ParseMultiFormCopy, Failures) {
  for (const MultiCase& c : kMultiFailures) {
    SCOPED_TRACE(c.name);
    auto request = makeRequest("POST", c.contentType, multipartBody());
    base::Result<const MultipartForm*> r = parseMulti(*request);
    ASSERT_FALSE(r.ok());
    // Only the start is compared, since the row with the other boundary fixes no more than the
    // prefix of its message.
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    EXPECT_EQ(request->multipartForm, nullptr);
    // The last row fails only once the parts are being read, and the body must be whole even then.
    EXPECT_EQ(drain(*request->body), multipartBody());
  }
}

TEST(ParseMultiFormCopy, DecodesAttachesAndReusesAfterParseFormCopy) {
  // The second value mixes case and repeats the boundary, once quoted and once bare. Both mean b,
  // so the repetition is no conflict.
  for (std::string contentType :
       {"multipart/form-data; boundary=b", "Multipart/Form-Data; boundary=\"b\"; boundary=b"}) {
    auto request = makeRequest("POST", contentType, multipartBody());
    base::Result<ValueList> values = parseForm(*request);
    ASSERT_TRUE(values.ok());
    EXPECT_TRUE(values->empty());
    // Holding this pointer keeps the first capture alive, so a second capture could not reuse its
    // address and pass the comparison below by chance.
    std::shared_ptr<const CapturedBytes> bytes = capturedBytesOf(*request->body);

    base::Result<const MultipartForm*> form = parseMulti(*request);
    ASSERT_TRUE(form.ok()) << form.error().message;
    EXPECT_EQ(capturedBytesOf(*request->body), bytes);  // the first capture, not a second one
    EXPECT_EQ(request->multipartForm.get(), *form);
    EXPECT_EQ(flatten((*form)->values), (Values{{"q", "select 1"}}));
    EXPECT_EQ((*form)->files.at("f").at(0).fileName, "shell.php");

    base::Result<const MultipartForm*> again = parseMulti(*request);
    ASSERT_TRUE(again.ok());
    // Equal pointers show that the second call hands out the attached form instead of decoding
    // again.
    EXPECT_EQ(*again, *form);
    EXPECT_EQ(drain(*request->body), multipartBody());
  }
}

// The media type read for one Content-Type value is kept for the next request with the same
// value: requests that alternate between values, and a value too long to keep, are each decoded
// by their own.
TEST(ParseMultiFormCopy, EachRequestGoesByItsOwnContentType) {
  const std::string longTail = "; pad=" + std::string(600, 'p');
  // Within a request, parseForm and parseMulti read the same value in succession. From one request
  // to the next the value changes, because a url-encoded request follows every multipart one.
  for (std::string boundary : {"b", "c", "c", "b", "b"}) {
    for (const std::string& tail : {std::string(), longTail}) {
      SCOPED_TRACE(boundary + tail.substr(0, 8));
      // The boundary doubles as the field's value. A media type left over from another request
      // would look for the wrong delimiter, for example --b in a body that is split by --c.
      std::string body = "--" + boundary +
                         "\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\n" + boundary +
                         "\r\n--" + boundary + "--\r\n";
      auto request = makeRequest("POST", "multipart/form-data; boundary=" + boundary + tail, body);
      ASSERT_TRUE(parseForm(*request).ok());
      base::Result<const MultipartForm*> form = parseMulti(*request);
      ASSERT_TRUE(form.ok()) << form.error().message;
      EXPECT_EQ(flatten((*form)->values), (Values{{"q", boundary}}));

      auto encoded = makeRequest("POST", kUrlEncoded, "q=" + boundary);
      base::Result<ValueList> values = parseForm(*encoded);
      ASSERT_TRUE(values.ok());
      EXPECT_EQ(flatten(*values), (Values{{"q", boundary}}));
    }
  }
}

// A large upload: the capture file and the spill file exist while the request is handled and
// are gone once it ends; file contents that fit in memory stay in the capture.
TEST(ParseMultiFormCopy, LargeUploadLeavesNothingBehind) {
  TempDir dir;
  const size_t mib = size_t{1} << 20;
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"small\"; filename=\"s\"\r\n\r\n" +
      std::string(2 * mib, 's') +
      "\r\n--b\r\nContent-Disposition: form-data; name=\"big\"; filename=\"b\"\r\n\r\n" +
      std::string(40 * mib, 'b') + "\r\n--b--\r\n";
  auto request = makeRequest("POST", "multipart/form-data; boundary=b", body);
  base::Result<const MultipartForm*> form = parseMulti(*request);
  ASSERT_TRUE(form.ok()) << form.error().message;
  // This reference points into the form that the request owns, so neither it nor big may be used
  // after the reset below.
  const UploadedFile& small = (*form)->files.at("small").at(0);
  EXPECT_NE(small.contentOwner, nullptr);
  EXPECT_EQ(small.memoryContent(), std::string(2 * mib, 's'));
  const UploadedFile& big = (*form)->files.at("big").at(0);
  EXPECT_FALSE(big.inMemory());
  EXPECT_EQ(TempDir::sizeOf(big.spillPath), static_cast<long long>(40 * mib));
  // The count has to be taken between the parse and the reset, the only time when both files
  // exist.
  EXPECT_EQ(dir.names().size(), 2u);  // capture file and spill file
  EXPECT_EQ(drain(*request->body, 32768), body);
  request.reset();
  EXPECT_TRUE(dir.names().empty());
}

}  // namespace
}  // namespace screenproxy::screening
