/*
 * Looks up the fixed answer for a refusal reason by using the enumeration's value as an index into
 * one constant table. The references handed out stay valid for the whole run.
 */
#include "server/refusal.h"

#include <array>

namespace screenproxy::server {
namespace {

constexpr std::string_view kBad = "400 Bad Request";

// In the order of the enumeration.
constexpr std::array<RefusalAnswer, 18> kAnswers = {{
    {0, "none", ""},
    {400, "malformed-head", kBad},
    {431, "head-too-large", "431 Request Header Fields Too Large"},
    {400, "missing-host", "400 Bad Request: missing required Host header"},
    {400, "many-hosts", "400 Bad Request: too many Host headers"},
    {400, "malformed-host", "400 Bad Request: malformed Host header"},
    {400, "coding-on-http10", "400 Bad Request: unsupported transfer encoding"},
    {501, "unsupported-coding", "Unsupported transfer encoding"},
    {400, "asterisk-not-options", kBad},
    {400, "target-form", kBad},
    {400, "target-fragment", kBad},
    {400, "target-unparsable", kBad},
    {400, "target-userinfo", kBad},
    {417, "unknown-expectation", ""},
    {400, "malformed-chunk", kBad},
    {400, "unterminated-chunk-extension", kBad},
    {400, "chunk-meta-too-large", kBad},
    {400, "truncated-body", kBad},
}};
// Checks the length, not the order: a new reason and its row must go in at the same position.
static_assert(kAnswers.size() == static_cast<size_t>(Refusal::kTruncatedBody) + 1);

}  // namespace

// The index is not checked, so r must be a declared enumerator; kNone gives status 0 and an empty
// body.
const RefusalAnswer& refusalAnswer(Refusal r) { return kAnswers[static_cast<size_t>(r)]; }

}  // namespace screenproxy::server
