#include "screening/detect_attack.h"

#include "base/log.h"
#include "screening/url_encoded.h"
#include "screening/value_check.h"

namespace screenproxy::screening {
namespace {

constexpr std::string_view kBeginLine = "-------begin---------";
constexpr std::string_view kEndLine = "-------end---------";

// The query values of the request being screened: one list per thread, refilled for every
// request, so that decoding a query allocates nothing once the list has grown to fit.
bool queryHasAttack(std::string_view rawQuery) {
  thread_local ValueList list;
  struct Clear {
    ValueList& list;
    ~Clear() { list.clear(); }
  } clear{list};
  decodeUrlEncoded(rawQuery, list);
  return checkValues(kQueryTag, list);
}

}  // namespace

BodySource selectBodySource(std::string_view contentType) {
  if (contentType.find("application/json") != std::string_view::npos) return BodySource::kJson;
  if (contentType.find("application/x-www-form-urlencoded") != std::string_view::npos ||
      contentType.find("multipart/form-data") != std::string_view::npos) {
    return BodySource::kForm;
  }
  return BodySource::kNone;
}

std::optional<bool> screenHead(http::Request& request, BodySource& source) {
  base::log::line(kBeginLine);

  // Only values are tested; names, the path and the other headers never are.
  if (!request.url.rawQuery.empty() && queryHasAttack(request.url.rawQuery)) return true;

  source = selectBodySource(request.header.value("Content-Type"));
  if (source == BodySource::kNone) {
    base::log::line(kEndLine);
    return false;
  }
  // Reading a body waits: the lines logged so far must not stay in a batch meanwhile.
  base::log::endBatch();
  return std::nullopt;
}

boost::asio::awaitable<SourceOutcome> screenBody(http::Request& request, BodySource source) {
  if (source == BodySource::kJson) return screenJsonBody(request);
  return screenFormBody(request);
}

bool bodyVerdict(SourceOutcome outcome) {
  switch (outcome) {
    case SourceOutcome::kAttack:
      return true;
    case SourceOutcome::kAdmitUnscreened:
      return false;
    case SourceOutcome::kDone:
      break;
  }
  base::log::line(kEndLine);
  return false;
}

boost::asio::awaitable<bool> detectAttack(http::Request& request) {
  BodySource source = BodySource::kNone;
  std::optional<bool> verdict = screenHead(request, source);
  if (verdict) co_return *verdict;
  SourceOutcome outcome = co_await screenBody(request, source);
  co_return bodyVerdict(outcome);
}

}  // namespace screenproxy::screening
