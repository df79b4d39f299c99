#include "forwarding/transport/pool/send_again.h"

#include <gtest/gtest.h>

namespace screenproxy::forwarding::transport {
namespace {

TEST(SendAgain, Table) {
  using S = FailureStage;
  struct Case {
    bool reused;
    bool hasBody;
    bool idempotent;
    S stage;
    bool want;
  } cases[] = {
      {true, false, true, S::nothingWritten, true},
      {true, false, false, S::nothingWritten, true},   // POST without body, nothing written
      {true, false, true, S::beforeResponse, true},    // GET on a connection the backend closed
      {true, false, false, S::beforeResponse, false},  // non-idempotent once written
      {true, false, true, S::afterResponseStarted, false},
      {true, true, true, S::nothingWritten, false},  // a body is never sent twice
      {true, true, true, S::beforeResponse, false},
      {false, false, true, S::nothingWritten, false},  // fresh connection: final
      {false, false, true, S::beforeResponse, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldSendAgain(c.reused, c.hasBody, c.idempotent, c.stage), c.want)
        << c.reused << c.hasBody << c.idempotent << int(c.stage);
  }
}

}  // namespace
}  // namespace screenproxy::forwarding::transport
