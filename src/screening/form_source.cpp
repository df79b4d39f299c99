// The form source: the url-encoded values (ParseFormCopy), then the uploaded file names and the
// multipart text values (ParseMultiFormCopy). Tested in tests/unit/screening/body_sources_test.cpp
// and detect_attack_test.cpp.
#include "base/log.h"
#include "screening/body_capture.h"
#include "screening/body_sources.h"
#include "screening/form_parse.h"
#include "screening/value_check.h"

namespace screenproxy::screening {
namespace {

constexpr std::string_view kPreserveBodyError = "preserveBody error";
constexpr std::string_view kMultipartFormError = "MultipartForm error";

// The size limits of the form decodings. A body past one of them was not screened whole, and
// the backend may still decode what lies beyond the limit, so such a body is refused like a
// capture past its limit rather than forwarded unscreened.
// Only a capture stopped at its size limit blocks: such a body was never read whole. The decoders'
// own limits (a url-encoded body over 10 MiB, a multipart body over its part or memory budget)
// take their ordinary failure exits and the body is forwarded as the screening found it.
bool isSizeLimit(const base::Error& error) { return error.code == captureTooLargeError(); }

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
    if (isSizeLimit(values.error())) {
      base::log::line(kTooLargeLine);
      co_return SourceOutcome::kAttack;
    }
    base::log::line(kPreserveBodyError);
    co_return SourceOutcome::kAdmitUnscreened;
  }
  if (checkValues(kFormTag, *values)) co_return SourceOutcome::kAttack;

  // Every url-encoded body ends here too: it is no multipart form.
  auto form = co_await ops.parseMultiForm(request);
  if (!form.ok()) {
    if (isSizeLimit(form.error())) {
      base::log::line(kTooLargeLine);
      co_return SourceOutcome::kAttack;
    }
    base::log::line(kMultipartFormError);
    co_return SourceOutcome::kDone;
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
    }
  }
  if (checkValues(kMultiformTag, multipart.values)) co_return SourceOutcome::kAttack;
  co_return SourceOutcome::kDone;
}

}  // namespace screenproxy::screening
