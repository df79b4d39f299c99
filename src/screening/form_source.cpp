// The form source: the url-encoded values (ParseFormCopy), then the uploaded file names and the
// multipart text values (ParseMultiFormCopy). A body that does not decode is refused. Tested in
// tests/unit/screening/body_sources_test.cpp
// and detect_attack_test.cpp.
#include "base/log.h"
#include "screening/body_capture.h"
#include "screening/body_sources.h"
#include "screening/form_parse.h"
#include "screening/temp_file.h"
#include "screening/value_check.h"

namespace screenproxy::screening {
namespace {

constexpr std::string_view kPreserveBodyError = "preserveBody error";
constexpr std::string_view kMultipartFormError = "MultipartForm error";

bool isSizeLimit(const base::Error& error) { return error.code == captureTooLargeError(); }

// What a failed form operation makes of the request, its line written: a capture stopped at its
// size limit and a body that does not decode are blocked (neither was screened whole, and the
// application may read what the screening could not); a failure of the proxy's spill space is
// answered 503; a body whose client went away mid-read is left as it is (nothing can be
// forwarded of it either way).
SourceOutcome failed(std::string_view tag, const base::Error& error, bool captured,
                     std::string_view unreadLine) {
  if (isSizeLimit(error)) {
    base::log::line(kTooLargeLine);
    noteBlockSource(kTooLargeSource);
    return SourceOutcome::kAttack;
  }
  if (isTempFileFailure(error)) {
    logUnavailable(tag, error.message);
    return SourceOutcome::kUnavailable;
  }
  if (!captured) {
    base::log::line(unreadLine);
    return SourceOutcome::kAdmitUnscreened;
  }
  logRefusal(tag, error.message);
  return SourceOutcome::kRefused;
}

}  // namespace

const FormOperations& defaultFormOperations() {
  static const FormOperations ops{&ParseFormCopy, &ParseMultiFormCopy};
  return ops;
}

bool isRefusedFileName(std::string_view fileName) {
  return fileName.ends_with(".jsp") || fileName.ends_with(".php");
}

boost::asio::awaitable<SourceOutcome> screenFormBody(http::Request& request,
                                                     const FormOperations& ops) {
  auto values = co_await ops.parseForm(request);
  if (!values.ok()) {
    // The body stream is a captured one once the capture succeeded, whatever failed after it.
    bool captured = capturedBytesOf(*request.body) != nullptr;
    co_return failed(kFormTag, values.error(), captured, kPreserveBodyError);
  }
  if (checkValues(kFormTag, *values)) co_return SourceOutcome::kAttack;

  // Every url-encoded body ends here too: it is no multipart form.
  auto form = co_await ops.parseMultiForm(request);
  if (!form.ok()) {
    // An empty body holds no value, whatever its media type.
    std::shared_ptr<const CapturedBytes> bytes = capturedBytesOf(*request.body);
    if (form.error().message == kNotMultipartError || (bytes && bytes->size() == 0)) {
      base::log::line(kMultipartFormError);
      co_return SourceOutcome::kDone;
    }
    co_return failed(kMultiformTag, form.error(), bytes != nullptr, kMultipartFormError);
  }
  const MultipartForm& multipart = **form;
  // File names first: a refused upload blocks before any text value is tested. Names that pass
  // write no line; file contents are never inspected.
  for (const auto& [name, files] : multipart.files) {
    for (const UploadedFile& file : files) {
      if (isRefusedFileName(file.fileName)) {
        traceValue(kFileUploadTag, name, file.fileName, true);
        co_return SourceOutcome::kAttack;
      }
      // The names other readers of the part take from it.
      for (const std::string& other : file.otherFileNames) {
        if (isRefusedFileName(other)) {
          traceValue(kFileUploadTag, name, other, true);
          co_return SourceOutcome::kAttack;
        }
      }
    }
  }
  if (checkValues(kMultiformTag, multipart.values)) co_return SourceOutcome::kAttack;
  co_return SourceOutcome::kDone;
}

}  // namespace screenproxy::screening
