/*
 * Tests values against the attack patterns, logs each with its verdict and remembers per thread
 * which source matched last. checkValues goes through checkValue to traceValue, where a true
 * verdict also records the tag.
 */
#include "screening/value_check.h"

#include "base/log.h"
#include "base/secret_fields.h"
#include "screening/patterns.h"

namespace screenproxy::screening {

namespace {
// A view, not a copy: the noted text must outlive its last reader. A false verdict leaves the
// earlier source in place.
thread_local std::string_view tBlockSource;
}  // namespace

void noteBlockSource(std::string_view source) { tBlockSource = source; }
std::string_view lastBlockSource() { return tBlockSource; }

void traceValue(std::string_view tag, std::string_view name, std::string_view value, bool verdict) {
  thread_local std::string scratch;
  base::log::valueLine(tag, base::tracedValue(name, value, scratch), verdict);
  if (verdict) noteBlockSource(tag);
  // A cut value's copy is not kept.
  if (scratch.capacity() > 256) std::string().swap(scratch);
}

bool checkValue(std::string_view tag, std::string_view name, std::string_view value) {
  bool attack = matchesAttack(value);
  traceValue(tag, name, value, attack);
  return attack;
}

bool checkValues(std::string_view tag, const ValueList& values) {
  return values.anyPair([tag](std::string_view name, std::string_view value) {
    return checkValue(tag, name, value);
  });
}

}  // namespace screenproxy::screening
