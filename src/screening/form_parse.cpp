#include "screening/form_parse.h"

#include <optional>

#include "screening/body_capture.h"
#include "screening/media_type.h"
#include "screening/form_data_reader.h"
#include "screening/temp_file.h"
#include "screening/url_encoded.h"

namespace screenproxy::screening {
namespace {

constexpr uint64_t kMaxFormBody = uint64_t{10} << 20;  // 10 MiB
constexpr std::string_view kPostTooLarge = "http: POST too large";
constexpr std::string_view kUrlEncodedType = "application/x-www-form-urlencoded";
constexpr std::string_view kNotMultipart = "request Content-Type isn't multipart/form-data";
constexpr std::string_view kNoBoundary = "no multipart boundary param in Content-Type";

// The decoding copy: the request as it stands once its body stream was replaced, with its own
// stream over the captured bytes. The decoding reads only its method, URL and header map and
// never changes them, so the copy refers to them instead of duplicating them, and it reads the
// captured bytes as one view where a stream would deliver the same bytes.
struct DecodingCopy {
  const http::Request& request;
  const CapturedBytes& body;
};

struct UrlEncodedOutcome {
  ValueList values;
  std::optional<base::Error> error;  // the remembered error
};

// The media type of a Content-Type value. Both form operations read it, and a client sends the
// same value again and again: the last value read on this thread is kept with its result, so that
// reading it again costs one comparison. The reference is valid until the next call on this
// thread.
const MediaType& mediaTypeOf(std::string_view contentType) {
  // Longer values are read every time, and not kept.
  constexpr size_t kKeptValue = 512;
  thread_local std::string lastValue;
  thread_local MediaType last;
  thread_local bool kept = false;
  if (kept && lastValue == contentType) return last;
  last = readMediaType(contentType);
  kept = contentType.size() <= kKeptValue;
  if (kept) {
    lastValue.assign(contentType);
  } else {
    std::string().swap(lastValue);
  }
  return last;
}

// Only POST, PUT and PATCH bodies are decoded as url-encoded forms.
bool decodesBody(const http::Request& request) {
  const std::string& method = request.method;
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// The remembered error of the url-encoded decoding of a request with this Content-Type and body
// size (see decodeUrlEncodedCopy), and whether the body is url-encoded.
struct UrlEncodedCheck {
  std::optional<base::Error> error;
  bool urlEncoded = false;
};

UrlEncodedCheck checkUrlEncoded(const http::Request& request, const MediaType* mediaType,
                                uint64_t bodySize) {
  UrlEncodedCheck out;
  if (!decodesBody(request)) return out;
  // No Content-Type reads as application/octet-stream: no fault, and no url-encoded body.
  if (mediaType == nullptr) return out;
  std::string_view type = mediaType->type;
  if (mediaType->parameterFault()) {
    // A malformed or duplicate parameter after a well-formed type is not held against the
    // body: backends ignore the bad parameter and decode the form, so dropping the values here
    // would let them through unscreened. A fault in one part of the input never hides the
    // rest from the screening; the type as written decides as if there were no parameters.
    type = mediaType->declaredType;
  } else if (!mediaType->ok()) {
    out.error = base::Error(mediaType->fault);
  }
  if (type == kUrlEncodedType) {
    if (bodySize > kMaxFormBody) {
      out.error = base::Error(std::string(kPostTooLarge));
      return out;
    }
    out.urlEncoded = true;
  }
  return out;
}

// The url-encoded decoding of the decoding copy, shared by both form operations. The decoding
// itself raises no error (see url_encoded.h). The query string would be decoded here only for
// the error flag of the url-encoded decoding, and that decoding drops no pair and raises no flag:
// nothing to add.
UrlEncodedOutcome decodeUrlEncodedCopy(const DecodingCopy& copy) {
  UrlEncodedOutcome out;
  // Other methods are not decoded: their Content-Type is not even read.
  if (!decodesBody(copy.request)) return out;
  std::string_view contentType = copy.request.header.value("Content-Type");
  const MediaType* mediaType = contentType.empty() ? nullptr : &mediaTypeOf(contentType);
  UrlEncodedCheck check = checkUrlEncoded(copy.request, mediaType, copy.body.size());
  out.error = std::move(check.error);
  if (check.urlEncoded) {
    decodeUrlEncoded(copy.body.view(), out.values);
    copy.body.release(copy.body.size());
  }
  return out;
}

}  // namespace

boost::asio::awaitable<base::Result<ValueList>> ParseFormCopy(http::Request& request) {
  base::Result<std::shared_ptr<const CapturedBytes>> captured = co_await captureBody(request);
  if (!captured) co_return captured.takeError();
  UrlEncodedOutcome outcome = decodeUrlEncodedCopy({request, **captured});
  if (outcome.error) co_return std::move(*outcome.error);
  co_return std::move(outcome.values);
}

boost::asio::awaitable<base::Result<const MultipartForm*>> ParseMultiFormCopy(
    http::Request& request) {
  // After ParseFormCopy the body is a fresh stream over the captured bytes: no suspended call.
  std::shared_ptr<const CapturedBytes> bytes = recaptureNow(request);
  if (bytes == nullptr) {
    base::Result<std::shared_ptr<const CapturedBytes>> captured = co_await captureBody(request);
    if (!captured) co_return captured.takeError();
    bytes = std::move(*captured);
  }
  if (const auto* attached = dynamic_cast<const MultipartForm*>(request.multipartForm.get())) {
    co_return attached;
  }
  // One read of the media type serves both the url-encoded decoding's error and the form.
  std::string_view contentType = request.header.value("Content-Type");
  const MediaType* mediaType = contentType.empty() ? nullptr : &mediaTypeOf(contentType);
  std::optional<base::Error> held = checkUrlEncoded(request, mediaType, bytes->size()).error;
  if (mediaType == nullptr) co_return base::Error(std::string(kNotMultipart));
  if (!mediaType->ok() || mediaType->type != "multipart/form-data") {
    co_return base::Error(std::string(kNotMultipart));
  }
  const std::string* boundary = mediaType->param("boundary");
  if (boundary == nullptr) co_return base::Error(std::string(kNoBoundary));

  MultipartInput input;
  input.body = bytes->view();
  input.boundary = *boundary;
  input.bodyOwner = bytes;
  input.releaseBefore = [raw = bytes.get()](uint64_t offset) { raw->release(offset); };
  input.spillDirectory = tempDirectory();
  base::Result<DecodedMultipart> decoded = readMultipart(input);
  if (!decoded) co_return decoded.takeError();

  auto form = std::make_shared<MultipartForm>();
  form->values = std::move(decoded->values);
  form->files = std::move(decoded->files);
  // The form goes with its spill file when it is dropped here.
  if (held) co_return std::move(*held);
  request.multipartForm = form;
  co_return form.get();
}

}  // namespace screenproxy::screening
