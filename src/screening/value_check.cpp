/*
 * Joins the pattern match to the trace log: checkValues hands values to checkValue one by one, and
 * a true result ends the walk.
 */
#include "screening/value_check.h"

#include "base/log.h"
#include "screening/patterns.h"

namespace screenproxy::screening {

bool checkValue(std::string_view tag, std::string_view value) {
  bool attack = matchesAttack(value);
  base::log::valueLine(tag, value, attack);
  return attack;
}

bool checkValues(std::string_view tag, const ValueList& values) {
  return values.anyValue([tag](std::string_view value) { return checkValue(tag, value); });
}

}  // namespace screenproxy::screening
