// The JSON body source: captures the body, scans every reading of it (json_readings.h) and tests
// the top-level text members of each. A body that no reading can scan is refused. Tested in
// tests/unit/screening/body_sources_test.cpp and detect_attack_test.cpp.
#include <optional>

#include "base/log.h"
#include "screening/body_capture.h"
#include "screening/body_sources.h"
#include "screening/json_readings.h"
#include "screening/json_scan.h"
#include "screening/media_type.h"
#include "screening/temp_file.h"
#include "screening/value_check.h"

namespace screenproxy::screening {

boost::asio::awaitable<SourceOutcome> screenJsonBody(http::Request& request,
                                                     CaptureOperation capture) {
  auto captured = co_await capture(request);
  if (!captured.ok()) {
    if (captured.error().code == captureTooLargeError()) {
      base::log::line(kTooLargeLine);
      noteBlockSource(kTooLargeSource);
      co_return SourceOutcome::kAttack;
    }
    if (isTempFileFailure(captured.error())) {
      logUnavailable(kJsonTag, captured.error().message);
      co_return SourceOutcome::kUnavailable;
    }
    // A body that cannot be read (the client went away) is left as the failed read left it,
    // without a line.
    co_return SourceOutcome::kAdmitUnscreened;
  }
  // From here on the request carries a fresh stream over the captured bytes.
  const std::shared_ptr<const CapturedBytes>& bytes = *captured;
  std::string_view body = bytes->view();
  // An empty body holds no value (a DELETE with a JSON Content-Type and no body is common).
  if (body.empty()) co_return SourceOutcome::kDone;

  const std::string* charset = nullptr;
  if (std::string_view contentType = request.header.value("Content-Type"); !contentType.empty()) {
    charset = cachedMediaType(contentType).param("charset");
  }
  JsonReadings readings = jsonReadings(body, charset);
  if (!readings.refusal.empty()) {
    logRefusal(kJsonTag, readings.refusal);
    co_return SourceOutcome::kRefused;
  }
  std::optional<base::Error> firstError;
  bool scanned = false;
  std::string transcoded;
  for (size_t i = 0; i < readings.count; ++i) {
    JsonEncoding encoding = readings.encodings[i];
    if (encoding != JsonEncoding::kUtf8 && body.size() > kMaxTranscodedJson) {
      logRefusal(kJsonTag, "body too large to read in UTF-16 or UTF-32");
      co_return SourceOutcome::kRefused;
    }
    std::string_view text = jsonReadingText(body, encoding, transcoded);
    JsonScanProgress progress;
    if (text.data() == body.data()) progress = [&bytes](size_t offset) { bytes->release(offset); };
    auto document = scanJson(text, progress);
    // A reading that does not scan gives an application that reads the body so nothing at all.
    if (!document.ok()) {
      if (!firstError) firstError = document.takeError();
      continue;
    }
    scanned = true;
    for (const JsonTopLevelStrings::Member& member : document->members()) {
      if (checkValue(kJsonTag, member.key, member.value)) co_return SourceOutcome::kAttack;
    }
  }
  if (!scanned) {
    logRefusal(kJsonTag, firstError->message);
    co_return SourceOutcome::kRefused;
  }
  co_return SourceOutcome::kDone;
}

}  // namespace screenproxy::screening
