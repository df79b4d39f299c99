/*
 * Checks how a server takes over a listening socket that was opened before it started. The
 * decision is tested in steps: first from the texts of LISTEN_PID and LISTEN_FDS alone, then on
 * real descriptors, and last through the process environment. Each step tells apart a socket that
 * was passed, none passed, which is no error, and a refusal with a reason. The last test changes
 * variables of the whole test process and relies on the call under test to remove them.
 */
#include "server/socket_activation.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace screenproxy::server {
namespace {

TEST(SocketActivationTest, TheVariablesDecideWhetherTheListenerIsPassed) {
  constexpr long kSelf = 4242;
  struct Case {
    const char* pid;
    const char* fds;
    // Descriptor 3 is the first after standard input, output and error.
    std::optional<int> fd;  // nothing: opened as usual
    std::string error;      // when not empty: refused with this text
  };
  const Case cases[] = {
      {nullptr, nullptr, std::nullopt, ""},
      {"4242", "1", 3, ""},
      // Meant for another process (a parent's variables left in the environment).
      {"4241", "1", std::nullopt, ""},
      {nullptr, "1", std::nullopt, ""},
      {"4242", nullptr, std::nullopt, ""},
      {"x", "1", std::nullopt, "socket activation: LISTEN_PID \"x\" is not a process id"},
      {"", "1", std::nullopt, "socket activation: LISTEN_PID \"\" is not a process id"},
      {"0", "1", std::nullopt, "socket activation: LISTEN_PID \"0\" is not a process id"},
      {"4242", "2", std::nullopt,
       "socket activation: LISTEN_FDS \"2\": want exactly one listening socket"},
      {"4242", "0", std::nullopt,
       "socket activation: LISTEN_FDS \"0\": want exactly one listening socket"},
      {"4242", "1x", std::nullopt,
       "socket activation: LISTEN_FDS \"1x\": want exactly one listening socket"},
  };
  // An unset variable or another process's id means nothing was passed, but a text that is no
  // process id is an error, and so is a count other than 1 when the id is ours.
  for (const Case& c : cases) {
    auto r = activatedDescriptor(c.pid, c.fds, kSelf);
    std::string label = std::string(c.pid ? c.pid : "(unset)") + " " + (c.fds ? c.fds : "(unset)");
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error().message, c.error) << label;
      // A refused result holds no value, so the comparison below must not be reached.
      continue;
    }
    ASSERT_TRUE(r.ok()) << label << ": " << r.error().message;
    EXPECT_EQ(*r, c.fd) << label;
  }
}

// A socket of the kind, listening or not; closed with the fixture.
struct Socket {
  // Owns the descriptor, so an object must not be copied: both would close it. The address is an
  // IPv4 one with port 0, which lets the kernel pick a free port; ask for listening only with
  // AF_INET.
  int fd;
  Socket(int family, int type, bool listening) : fd(::socket(family, type, 0)) {
    if (listening) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(fd, 4);
    }
  }
  ~Socket() { ::close(fd); }
};

TEST(SocketActivationTest, OnlyAListeningTcpSocketIsTaken) {
  Socket listening(AF_INET, SOCK_STREAM, true);
  Socket v6(AF_INET6, SOCK_STREAM, false);
  Socket unbound(AF_INET, SOCK_STREAM, false);
  Socket udp(AF_INET, SOCK_DGRAM, false);
  Socket local(AF_UNIX, SOCK_STREAM, false);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);

  auto ok = checkListeningSocket(listening.fd);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(*ok, AF_INET);

  auto prefix = [](int fd) { return "socket activation: descriptor " + std::to_string(fd) + ": "; };
  struct Case {
    int fd;
    std::string reason;
  };
  // The texts also fix the order of the checks: the UDP and the local socket are not listening
  // either, yet are refused for their type and family. The last entry needs descriptor 1000 not to
  // be open in the test process.
  const Case refused[] = {
      {unbound.fd, "not a listening socket"}, {v6.fd, "not a listening socket"},
      {udp.fd, "not a stream (TCP) socket"},  {local.fd, "not an IPv4 or IPv6 socket"},
      {pipeFds[0], "not a socket"},           {1000, "Bad file descriptor"},
  };
  for (const Case& c : refused) {
    auto r = checkListeningSocket(c.fd);
    ASSERT_FALSE(r.ok()) << c.reason;
    EXPECT_EQ(r.error().message, prefix(c.fd) + c.reason);
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST(SocketActivationTest, TheVariablesAreRemovedWhateverTheySay) {
  ::setenv("LISTEN_PID", "1", 1);  // another process's
  ::setenv("LISTEN_FDS", "1", 1);
  ::setenv("LISTEN_FDNAMES", "web", 1);
  // The id is not ours, so nothing is taken, yet all three variables must go, or child processes
  // would inherit them.
  auto r = takeActivatedListener();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
  EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
  EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);

  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::setenv("LISTEN_FDS", "3", 1);
  // Now the id is ours and the count of 3 is refused; the variables must be removed on this path
  // as well.
  EXPECT_FALSE(takeActivatedListener().ok());
  EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
  EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
}

}  // namespace
}  // namespace screenproxy::server
