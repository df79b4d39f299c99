// A backend connection after its 101 answer: raw bytes both ways for the switched protocol,
// outside the pool. Reads deliver first the bytes the backend sent behind its 101 head that were
// read with it; waiting for input holds no buffer.
// Tested end to end with the forwarder's tunnel in tests/unit/forwarding/forwarder_test.cpp and
// tests/unit/forwarding/upgrade_test.cpp.
#pragma once

#include <string>

#include "forwarding/transport/reach/byte_stream.h"
#include "http/raw_stream.h"

namespace screenproxy::forwarding::transport {

class UpgradedConnection final : public http::RawStream {
 public:
  UpgradedConnection(ByteStream stream, std::string early)
      : stream_(std::move(stream)), early_(std::move(early)) {}
  ~UpgradedConnection() override { close(); }

  void asyncWaitReadable(WaitHandler done) override;
  std::optional<base::Result<size_t>> readNow(std::span<char> buf) override;
  base::Result<size_t> writeNow(std::string_view data) override;
  void asyncWaitWritable(WaitHandler done) override;
  void close() override { stream_.close(); }

 private:
  ByteStream stream_;
  std::string early_;
};

}  // namespace screenproxy::forwarding::transport
