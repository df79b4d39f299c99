// The two attack patterns and the value check. Tested in tests/unit/screening/patterns_test.cpp.
#pragma once

#include <string_view>

namespace screenproxy::screening {

// Compiles the patterns; called once at start-up before anything else. Idempotent.
void compilePatterns();

// True when commandPattern or sqlPattern matches anywhere in value (any bytes allowed).
bool matchesAttack(std::string_view value);

}  // namespace screenproxy::screening
