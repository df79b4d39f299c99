// The body sources of detectAttack: the JSON source and the form source (url-encoded and
// multipart bodies). The Content-Type chooses at most one of them. Tested in
// tests/unit/screening/detect_attack_test.cpp.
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
  kAdmitUnscreened,  // a failure exit: verdict false at once, without the end line
  kDone,             // nothing found: the frame writes the end line and admits
};

// The line written when a capture stopped at its size limit. Such a body is blocked: it was not
// screened whole, and forwarding it would let padding carry an attack past the screening.
inline constexpr std::string_view kTooLargeLine = "request body too large";

enum class BodySource { kNone, kJson, kForm };

// The source for a Content-Type text (the first value, empty when there is none): a
// case-sensitive search for application/json, then application/x-www-form-urlencoded, then
// multipart/form-data, anywhere in the text.
BodySource selectBodySource(std::string_view contentType);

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
