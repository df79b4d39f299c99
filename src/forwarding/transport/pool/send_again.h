// The sending-again rule: when a request that failed on a backend connection goes out again on
// another one. Only a request without a body, only after a failure on a connection that had
// carried an earlier exchange (a backend may close an idle connection just as a request is
// written to it), and then when nothing of the request had been written, or when an idempotent
// request failed before the first byte of a response. A failure on a fresh connection is final.
// Whether a request is idempotent is one of its traits (request_head.h).
// Tested in tests/unit/forwarding/transport/pool/send_again_test.cpp.
#pragma once

namespace screenproxy::forwarding::transport {

// How an exchange on a connection failed, as far as sending it again is concerned.
enum class FailureStage {
  nothingWritten,        // no byte of the request reached the connection
  beforeResponse,        // written (in part or whole); the read failed or the backend closed the
                         // connection before the first byte of a response
  afterResponseStarted,  // the response had begun, or some other failure
};

bool shouldSendAgain(bool connectionReused, bool hasBody, bool idempotent, FailureStage stage);

}  // namespace screenproxy::forwarding::transport
