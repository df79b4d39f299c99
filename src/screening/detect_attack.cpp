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

std::optional<bool> screenHead(http::Request& request, BodySource& source) {
  base::log::line(kBeginLine);

  // Only values are tested; names, the path and the other headers never are.
  if (!request.url.rawQuery.empty() && queryHasAttack(request.url.rawQuery)) return true;

  BodySelection selection = selectBodySource(request.header);
  source = selection.source;
  if (source == BodySource::kRefused) {
    base::log::line(selection.refusal);
    return true;
  }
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

Verdict bodyVerdict(SourceOutcome outcome) {
  switch (outcome) {
    case SourceOutcome::kAttack:
    case SourceOutcome::kRefused:
      return Verdict::kBlock;
    case SourceOutcome::kUnavailable:
      return Verdict::kUnavailable;
    case SourceOutcome::kAdmitUnscreened:
      return Verdict::kAdmit;
    case SourceOutcome::kDone:
      break;
  }
  base::log::line(kEndLine);
  return Verdict::kAdmit;
}

boost::asio::awaitable<Verdict> detectAttack(http::Request& request) {
  BodySource source = BodySource::kNone;
  std::optional<bool> attack = screenHead(request, source);
  if (attack) co_return *attack ? Verdict::kBlock : Verdict::kAdmit;
  SourceOutcome outcome = co_await screenBody(request, source);
  co_return bodyVerdict(outcome);
}

}  // namespace screenproxy::screening
