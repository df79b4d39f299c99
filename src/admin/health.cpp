/*
 * Keeps the process's one drain flag, false at first, for every caller.
 */
#include "admin/health.h"

namespace screenproxy::admin {

std::atomic<bool>& draining() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace screenproxy::admin
