#include "screening/detect_attack.h"

#include "base/log.h"
#include "screening/body_sources.h"
#include "screening/url_encoded.h"
#include "screening/value_check.h"

namespace screenproxy::screening {
namespace {

constexpr std::string_view kBeginLine = "-------begin---------";
constexpr std::string_view kEndLine = "-------end---------";

}  // namespace

BodySource selectBodySource(std::string_view contentType) {
  if (contentType.find("application/json") != std::string_view::npos) return BodySource::kJson;
  if (contentType.find("application/x-www-form-urlencoded") != std::string_view::npos ||
      contentType.find("multipart/form-data") != std::string_view::npos) {
    return BodySource::kForm;
  }
  return BodySource::kNone;
}

boost::asio::awaitable<bool> detectAttack(http::Request& request) {
  base::log::line(kBeginLine);

  // Only values are tested; names, the path and the other headers never are.
  if (checkValues(kQueryTag, decodeUrlEncoded(request.url.rawQuery))) co_return true;

  SourceOutcome outcome = SourceOutcome::kDone;
  BodySource source = selectBodySource(request.header.value("Content-Type"));
  // Reading a body waits: the lines logged so far must not stay in a batch meanwhile.
  if (source != BodySource::kNone) base::log::endBatch();
  switch (source) {
    case BodySource::kJson:
      outcome = co_await screenJsonBody(request);
      break;
    case BodySource::kForm:
      outcome = co_await screenFormBody(request);
      break;
    case BodySource::kNone:
      break;
  }
  switch (outcome) {
    case SourceOutcome::kAttack:
      co_return true;
    case SourceOutcome::kAdmitUnscreened:
      co_return false;
    case SourceOutcome::kDone:
      break;
  }
  base::log::line(kEndLine);
  co_return false;
}

}  // namespace screenproxy::screening
