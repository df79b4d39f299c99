// The sending-again rule (send_again.h).
// Tested in tests/unit/forwarding/transport/pool/send_again_test.cpp.
#include "forwarding/transport/pool/send_again.h"

namespace screenproxy::forwarding::transport {

// Decides from its arguments alone: either veto ends it, then the stage counts, and idempotence
// matters only once bytes were written.
bool shouldSendAgain(bool connectionReused, bool hasBody, bool idempotent, FailureStage stage) {
  if (!connectionReused || hasBody) return false;
  if (stage == FailureStage::nothingWritten) return true;
  // At afterResponseStarted even an idempotent request gets false.
  return idempotent && stage == FailureStage::beforeResponse;
}

}  // namespace screenproxy::forwarding::transport
