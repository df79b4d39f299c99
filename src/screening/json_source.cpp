// The JSON body source: captures the body, scans it strictly and tests the top-level text
// members. Tested in tests/unit/screening/detect_attack_test.cpp.
#include "base/log.h"
#include "screening/body_capture.h"
#include "screening/body_sources.h"
#include "screening/json_scan.h"
#include "screening/value_check.h"

namespace screenproxy::screening {

boost::asio::awaitable<SourceOutcome> screenJsonBody(http::Request& request,
                                                     CaptureOperation capture) {
  auto captured = co_await capture(request);
  if (!captured.ok()) {
    if (captured.error().code == captureTooLargeError()) {
      base::log::line(kTooLargeLine);
      co_return SourceOutcome::kAttack;
    }
    // A body that cannot be read is forwarded as the failed read left it, without a line.
    co_return SourceOutcome::kAdmitUnscreened;
  }
  // From here on the request carries a fresh stream over the captured bytes.
  const std::shared_ptr<const CapturedBytes>& bytes = *captured;
  auto document = scanJson(bytes->view(), [&bytes](size_t offset) { bytes->release(offset); });
  // A document that does not decode is not tested at all, not even the members before the fault.
  if (!document.ok()) co_return SourceOutcome::kDone;
  for (const JsonTopLevelStrings::Member& member : document->members()) {
    if (checkValue(kJsonTag, member.key, member.value)) co_return SourceOutcome::kAttack;
  }
  co_return SourceOutcome::kDone;
}

}  // namespace screenproxy::screening
