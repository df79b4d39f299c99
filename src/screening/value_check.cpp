#include "screening/value_check.h"

#include "base/log.h"
#include "screening/patterns.h"

namespace screenproxy::screening {

bool checkValue(std::string_view tag, std::string_view value) {
  bool attack = matchesAttack(value);
  base::log::operands({tag, value, attack ? "true" : "false"});
  return attack;
}

bool checkValues(std::string_view tag, const ValueList& values) {
  for (const ValueList::Entry& entry : values.entries()) {
    for (const std::string& value : entry.values) {
      if (checkValue(tag, value)) return true;
    }
  }
  return false;
}

}  // namespace screenproxy::screening
