// The TLS client against a real TLS server (openssl s_server) with certificates made here: a CA
// given through SSL_CERT_FILE, a certificate for the right name, one for another name, a
// self-signed one; a peer that speaks no TLS, one that never answers, and session resumption.
#include "forwarding/transport/reach/tls_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "forwarding/scripted_backend.h"

namespace screenproxy::forwarding::transport {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The braces make the redirection cover the whole chain of commands, not just the last one. The
// result is 0 only when the chain succeeded.
int run(const std::string& command) {
  return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str());
}

class TlsClientTest : public ::testing::Test {
 protected:
  // Keys and certificates are made once for the suite, since generating RSA keys is slow. The
  // process id in the directory name keeps test processes running side by side out of each other's
  // files. SSL_CERT_FILE is set last, before any test creates a client.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("tls-client-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    std::ofstream(d + "/ext-right") << "subjectAltName=DNS:backend.test,IP:127.0.0.1\n";
    std::ofstream(d + "/ext-other") << "subjectAltName=DNS:other.test\n";
    ASSERT_EQ(run("cd " + d +
                  " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
                  "-days 2 -subj /CN=test-ca"),
              0);
    // The subject is only "right" or "other", so a match with backend.test can come only from the
    // subjectAltName in the ext- file of the same name.
    for (const char* name : {"right", "other"}) {
      std::string n = name;
      ASSERT_EQ(run("cd " + d + " && openssl req -newkey rsa:2048 -nodes -keyout " + n +
                    ".key -out " + n + ".csr -subj /CN=" + n + " && openssl x509 -req -in " + n +
                    ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext-" + n +
                    " -out " + n + ".pem"),
                0);
    }
    // Carries the right host name, so the missing trust in its issuer is the one reason left to
    // refuse it.
    ASSERT_EQ(run("cd " + d +
                  " && openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key "
                  "-out self.pem -days 2 -subj /CN=backend.test "
                  "-addext subjectAltName=DNS:backend.test"),
              0);
    ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Starts openssl s_server with the named certificate; returns its port.
  uint16_t startServer(const std::string& cert, const std::string& alpn = "h2,http/1.1") {
    port_ = testing::ScriptedBackend::closedPort();
    const std::string d = dir_.string();
    pid_ = ::fork();
    // The child either becomes openssl or leaves through _exit, so it never returns into the test
    // runner or runs its exit handlers.
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept",
               ("127.0.0.1:" + std::to_string(port_)).c_str(), "-cert",
               (d + "/" + cert + ".pem").c_str(), "-key", (d + "/" + cert + ".key").c_str(),
               "-alpn", alpn.c_str(), "-www", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it accepts connections.
    for (int i = 0; i < 200; ++i) {
      // A fresh socket for each try, closed at the end of the round. With 200 tries 20 ms apart
      // the wait is about four seconds; after that the port is returned anyway and the test fails
      // on its own connect.
      asio::io_context ctx;
      asio::ip::tcp::socket s(ctx);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return port_;
  }
  void TearDown() override {
    // Stays -1 in tests that start no server; kill() with -1 would signal every process it may
    // reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Connects to port and runs the handshake for host; "ok <protocol>" or the error text. With
  // request, one HTTP request is sent and its answer read (a TLS 1.3 session arrives then).
  std::string connect(TlsClient& client, uint16_t port, const std::string& host,
                      bool offerH2 = true, bool request = false, bool* resumed = nullptr) {
    // The loop and the socket live for one call only, so what carries over between two connects,
    // such as a session to resume, must be held by the client.
    asio::io_context ctx;
    // The coroutine's lambda captures everything by reference, which holds because this function
    // doesn't return before run() has finished the coroutine.
    auto fut = asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<std::string> {
          asio::ip::tcp::socket sock(ctx);
          co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                      asio::use_awaitable);
          auto r = co_await client.handshake(std::move(sock), host, std::to_string(port), offerH2);
          if (!r.ok()) co_return r.error().message;
          if (resumed) *resumed = r->resumed;
          if (request) {
            std::string get = "GET / HTTP/1.0\r\n\r\n";
            co_await r->stream.asyncWrite(asio::buffer(get), asio::use_awaitable);
            // What the read brings is not looked at. An error comes back as a value, because an
            // exception would pass through the future and fail the test.
            char buf[4096];
            (void)co_await r->stream.asyncReadSome(base::inputBuffer(buf, sizeof buf),
                                                   asio::as_tuple(asio::use_awaitable));
            r->stream.close();
          }
          co_return "ok " + r->protocol;
        },
        asio::use_future);
    ctx.run();
    return fut.get();
  }

  static fs::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

fs::path TlsClientTest::dir_;

TEST_F(TlsClientTest, VerifiesTheChainAndTheName) {
  TlsClient client;
  uint16_t port = startServer("right");
  std::string where = ":" + std::to_string(port);
  EXPECT_EQ(connect(client, port, "backend.test"), "ok h2");
  EXPECT_EQ(connect(client, port, "BACKEND.test"), "ok h2");
  // The server would take h2, so http/1.1 here shows that the client did not offer it.
  EXPECT_EQ(connect(client, port, "backend.test", false), "ok http/1.1");
  EXPECT_EQ(connect(client, port, "127.0.0.1"), "ok h2");  // the IP address in the certificate
  EXPECT_EQ(connect(client, port, "wrong.test"),
            "tls: certificate of wrong.test" + where + " not accepted: hostname mismatch");
  // A host that is an address is checked against the certificate's IP entries, hence the different
  // reason in the text.
  EXPECT_EQ(connect(client, port, "127.0.0.2"),
            "tls: certificate of 127.0.0.2" + where + " not accepted: IP address mismatch");
}

TEST_F(TlsClientTest, RefusedCertificates) {
  TlsClient client;
  uint16_t port = startServer("other");
  std::string other = connect(client, port, "backend.test");
  EXPECT_NE(other.find("not accepted: hostname mismatch"), std::string::npos) << other;
  // Ends the first server before startServer() replaces its process id.
  TearDown();
  port = startServer("self");
  std::string self = connect(client, port, "backend.test");
  EXPECT_NE(self.find("not accepted: self-signed certificate"), std::string::npos) << self;
}

TEST_F(TlsClientTest, ServerWithoutH2SpeaksHttp11) {
  TlsClient client;
  uint16_t port = startServer("right", "http/1.1");
  EXPECT_EQ(connect(client, port, "backend.test"), "ok http/1.1");
}

TEST_F(TlsClientTest, SessionResumedOnReconnect) {
  TlsClient client;
  uint16_t port = startServer("right");
  // Starts as true so that the check for false below proves that the handshake reported it.
  bool resumed = true;
  // The request matters: without reading the answer, the client might not have the session yet
  // when it reconnects.
  EXPECT_EQ(connect(client, port, "backend.test", true, true, &resumed), "ok h2");
  EXPECT_FALSE(resumed);
  EXPECT_EQ(connect(client, port, "backend.test", true, true, &resumed), "ok h2");
  EXPECT_TRUE(resumed);
  EXPECT_EQ(client.full(), 1u);
  EXPECT_EQ(client.resumed(), 1u);
}

TEST_F(TlsClientTest, PeersThatSpeakNoTls) {
  using testing::BackendConn;
  {
    testing::ScriptedBackend plain([](BackendConn& c) {
      std::string in;
      // Five bytes are the length of a TLS record header, so the client has begun its handshake
      // when the plain HTTP answer arrives.
      c.readExactly(5, &in);
      c.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    TlsClient client;
    std::string text = connect(client, plain.port(), "backend.test");
    EXPECT_TRUE(
        text.starts_with("tls: handshake with backend.test:" + std::to_string(plain.port()) + ": "))
        << text;
  }
  {
    testing::ScriptedBackend silent([](BackendConn& c) {
      std::string in;
      // Far more than a client sends in a handshake, so the read ends with the connection and not
      // with a full count.
      c.readExactly(1 << 20, &in);  // until the client gives up
    });
    // A short limit of 200 ms keeps the wait for the silent peer brief.
    TlsClient client(std::chrono::milliseconds(200));
    EXPECT_EQ(connect(client, silent.port(), "backend.test"),
              "tls: handshake with backend.test:" + std::to_string(silent.port()) + " timed out");
  }
}

}  // namespace
}  // namespace screenproxy::forwarding::transport
