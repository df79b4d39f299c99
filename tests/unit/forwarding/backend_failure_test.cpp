/*
 * Feeds the transport's error texts and codes to backendFailureOf and checks whether each is
 * sorted as a failure to connect, a failure of the exchange or a cancellation.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "forwarding/forwarder.h"

namespace screenproxy::forwarding {
namespace {

TEST(BackendFailure, TheTransportsMessagesByKind) {
  using F = http::BackendFailure;
  struct Case {
    std::string message;
    std::error_code code;
    F want;
  };
  // Rows with the default code leave the sorting to the message text: a dial, TLS, SOCKS or
  // missing-host text means kConnect, while a read, a write or an early close means kExchange. The
  // last row also carries operation_canceled.
  const Case cases[] = {
      {"dial tcp 127.0.0.1:8000: connect: connection refused", {}, F::kConnect},
      {"dial tcp 10.0.0.1:443: i/o timeout", {}, F::kConnect},
      {"dial tcp: lookup backend.invalid: host not found", {}, F::kConnect},
      {"proxyconnect tcp: dial tcp 127.0.0.1:3128: connect: connection refused", {}, F::kConnect},
      {"tls: certificate of localhost:8443 not accepted: self-signed certificate", {}, F::kConnect},
      {"socks5: host name of 300 bytes is too long", {}, F::kConnect},
      {"http: no Host in request URL", {}, F::kConnect},
      {"backend closed the connection before answering", {}, F::kExchange},
      {"read from backend: Connection reset by peer", {}, F::kExchange},
      {"write request to backend: Broken pipe", {}, F::kExchange},
      {"net/http: request canceled", std::make_error_code(std::errc::operation_canceled),
       F::kCanceled},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backendFailureOf(base::Error(c.message, c.code)), c.want) << c.message;
  }
}

}  // namespace
}  // namespace screenproxy::forwarding
