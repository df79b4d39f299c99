/*
 * Checks the access log line that appendAccessLine writes for one request, as a single JSON
 * object. Each test starts from a record with a fixed wall time, sets the fields it is about and
 * appends the line to a string. One test pins the whole line for a request without a head; the
 * other searches for the members that depend on the head.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "admin/request_ledger.h"

namespace screenproxy::admin {
namespace {

http::RequestRecord recordAt(std::string_view client) {
  http::RequestRecord r;
  r.client = client;
  // 2027-01-05T04:32:16.007Z
  r.wallStart = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'799'123'536'007));
  return r;
}

TEST(AccessLine, AHeadThatCouldNotBeReadHasNoMethodOrTarget) {
  http::RequestRecord r = recordAt("[2001:db8::1]:40000");
  r.verdict = http::Verdict::kRefused;
  r.refusal = "head-too-large";
  r.status = 431;
  r.requestBytes = 1049000;
  r.responseBytes = 120;
  std::string out;
  // The null request is what turns method and target into null. The duration is in nanoseconds and
  // is printed in milliseconds, so 2'500'000 becomes 2.500.
  appendAccessLine(out, nullptr, r, 2'500'000);
  EXPECT_EQ(out,
            R"({"time":"2027-01-05T04:32:16.007Z","request_id":null,)"
            R"("client_address":"2001:db8::1","client_port":40000,"method":null,"target":null,)"
            R"("request_bytes":1049000,"status":431,"response_bytes":120,"duration_ms":2.500,)"
            R"("backend_head_ms":null,"backend_connection":null,"verdict":"refused",)"
            R"("refusal":"head-too-large"})"
            "\n");
}

TEST(AccessLine, TheClientsRequestIdWinsAndTheTargetIsMaskedAndEscaped) {
  http::RequestRecord r = recordAt("10.0.0.7:5555");
  // The id is copied without a terminating zero, so requestIdLength alone says where it ends.
  std::memcpy(r.requestId, "abc", 3);
  r.requestIdLength = 3;
  r.status = 502;
  r.failure = http::BackendFailure::kConnect;
  http::Request req;
  req.method = "POST";
  req.requestUri = "/a\"\xff?token=xyz";
  req.header.add("X-Request-Id", "client-7");
  std::string out;
  appendAccessLine(out, &req, r, 1'000);
  EXPECT_NE(out.find(R"("request_id":"client-7")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("target":"/a\"\u00ff?token=<3 bytes>")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("verdict":"passed","backend_failure":"connect"})"), std::string::npos)
      << out;
  // Without the client's header the line falls back to the record's own id, "abc". The output must
  // be emptied too, since the call appends.
  req.header.clear();
  out.clear();
  appendAccessLine(out, &req, r, 1'000);
  EXPECT_NE(out.find(R"("request_id":"abc")"), std::string::npos) << out;
}

}  // namespace
}  // namespace screenproxy::admin
