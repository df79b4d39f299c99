// The body sources of detectAttack: the JSON source and the form source (url-encoded and
// multipart bodies). The media type of the Content-Type chooses at most one of them, as
// applications choose their body parser. Whatever an application may read from a body of a
// covered type is screened, and a body that cannot be read whole is refused, not forwarded.
// Tested in tests/unit/screening/body_sources_test.cpp and detect_attack_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "base/result.h"
#include "http/request.h"
#include "screening/body_capture.h"
#include "screening/multipart.h"
#include "screening/value_list.h"

namespace screenproxy::screening {

// How a body source ended.
enum class SourceOutcome {
  kAttack,           // verdict true at once; the gate writes the end line
  kAdmitUnscreened,  // the client went away mid-body: verdict false at once, without the end line
  kDone,             // nothing found: the frame writes the end line and admits
  kRefused,          // the body cannot be read whole: blocked like an attack (its line written)
  kUnavailable,      // the proxy's own resources failed (spill space, descriptors): 503
};

// The line of a refused body: the source's tag, "refused:" and the reason.
void logRefusal(std::string_view tag, std::string_view reason);
// The line of a body the proxy could not hold: the source's tag, "unavailable:" and the cause.
void logUnavailable(std::string_view tag, std::string_view cause);

// The line written when a capture stopped at its size limit. Such a body is blocked: it was not
// screened whole, and forwarding it would let padding carry an attack past the screening.
inline constexpr std::string_view kTooLargeLine = "request body too large";

enum class BodySource { kNone, kJson, kForm, kRefused };

struct BodySelection {
  BodySource source = BodySource::kNone;
  std::string refusal;  // kRefused: the line written for it
};

// The source for the request's Content-Type fields. The media type of the first decides, its
// type and subtype compared without regard to case: application/json and application/*+json
// choose the JSON source, application/x-www-form-urlencoded and multipart/form-data the form
// source, anything else none. A value that names one of these (its leading word, as
// applications cut it at ";", "," or white space) but does not read cleanly as it, and more than
// one Content-Type field, are refused: an application may read such a header as the covered type.
BodySelection selectBodySource(const http::HeaderMap& header);
// The same for the value of one field (empty: no field).
BodySelection selectBodySource(std::string_view contentType);

// Captures the body and tests the top-level text members of a JSON object. The capture is
// replaceable for tests, like the form operations below.
using CaptureOperation =
    boost::asio::awaitable<base::Result<std::shared_ptr<const CapturedBytes>>> (*)(http::Request&);
boost::asio::awaitable<SourceOutcome> screenJsonBody(http::Request& request,
                                                     CaptureOperation capture = &captureBody);

// The two form operations the form source runs; replaceable so that the source's own rules can
// be tested apart from the decoders.
struct FormOperations {
  boost::asio::awaitable<base::Result<ValueList>> (*parseForm)(http::Request&);
  boost::asio::awaitable<base::Result<const MultipartForm*>> (*parseMultiForm)(http::Request&);
};

// ParseFormCopy and ParseMultiFormCopy.
const FormOperations& defaultFormOperations();

// Tests the url-encoded values, then the uploaded file names, then the multipart text values.
boost::asio::awaitable<SourceOutcome> screenFormBody(
    http::Request& request, const FormOperations& ops = defaultFormOperations());

// True for an uploaded file name that ends in ".jsp" or ".php", byte for byte.
bool isRefusedFileName(std::string_view fileName);

}  // namespace screenproxy::screening
