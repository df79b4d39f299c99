#include "screening/form_parse.h"

#include <optional>

#include "base/ascii.h"
#include "screening/body_capture.h"
#include "screening/form_data_reader.h"
#include "screening/media_type.h"
#include "screening/temp_file.h"
#include "screening/url_encoded.h"

namespace screenproxy::screening {
namespace {

constexpr uint64_t kMaxFormBody = uint64_t{10} << 20;  // 10 MiB
constexpr std::string_view kPostTooLarge = "http: POST too large";
constexpr std::string_view kUrlEncodedType = "application/x-www-form-urlencoded";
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

// The remembered error of the url-encoded decoding of a request with this Content-Type and body
// size (see decodeUrlEncodedCopy), and whether the body is url-encoded.
struct UrlEncodedCheck {
  std::optional<base::Error> error;
  bool urlEncoded = false;
};

UrlEncodedCheck checkUrlEncoded(const MediaType* mediaType, uint64_t bodySize) {
  UrlEncodedCheck out;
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
  // Every method: applications read a form body of a GET, DELETE or OPTIONS request too.
  UrlEncodedOutcome out;
  std::string_view contentType = copy.request.header.value("Content-Type");
  const MediaType* mediaType = contentType.empty() ? nullptr : &cachedMediaType(contentType);
  UrlEncodedCheck check = checkUrlEncoded(mediaType, copy.body.size());
  out.error = std::move(check.error);
  if (check.urlEncoded) {
    decodeUrlEncoded(copy.body.view(), out.values);
    copy.body.release(copy.body.size());
  }
  return out;
}

// Whether every application reads the same boundary from the Content-Type as the media-type
// rules did. PHP takes the text after the first "boundary" anywhere in the value (in any case when
// the exact spelling is absent) and its "=": up to the next quote when it starts with one, else
// up to "," or ";", white space included. Readers differ on what a backslash in a quoted string
// stands for. A body framed by one boundary may hold parts framed by another.
bool boundaryReadAlike(std::string_view contentType, std::string_view boundary) {
  if (contentType.find('\\') != std::string_view::npos) return false;
  size_t at = contentType.find("boundary");
  if (at == std::string_view::npos) at = base::toLowerCopy(contentType).find("boundary");
  if (at == std::string_view::npos) return false;
  size_t eq = contentType.find('=', at);
  if (eq == std::string_view::npos) return false;
  std::string_view rest = contentType.substr(eq + 1);
  std::string_view php;
  if (rest.starts_with('"')) {
    size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return false;
    php = rest.substr(1, close - 1);
  } else {
    php = rest.substr(0, rest.find_first_of(",;"));
  }
  return php == boundary;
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
  const MediaType* mediaType = contentType.empty() ? nullptr : &cachedMediaType(contentType);
  std::optional<base::Error> held = checkUrlEncoded(mediaType, bytes->size()).error;
  if (mediaType == nullptr) co_return base::Error(std::string(kNotMultipartError));
  if (!mediaType->ok() || mediaType->type != "multipart/form-data") {
    co_return base::Error(std::string(kNotMultipartError));
  }
  const std::string* boundary = mediaType->param("boundary");
  if (boundary == nullptr) co_return base::Error(std::string(kNoBoundary));
  if (!boundaryReadAlike(contentType, *boundary)) {
    co_return base::Error("multipart: boundary parameter that applications read differently");
  }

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
