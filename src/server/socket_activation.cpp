/*
 * Decides whether a listening socket was inherited from the service manager and prepares it for
 * use. takeActivatedListener copies the variables' texts and clears them, activatedDescriptor
 * judges the texts alone, and checkListeningSocket then asks the kernel what the descriptor really
 * is. An empty optional means no socket was passed, while an Error means one was announced but
 * cannot be used. The environment is shared by the whole process, so a second call finds the
 * variables gone and yields the empty optional.
 */
#include "server/socket_activation.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/log.h"

namespace screenproxy::server {

using base::Error;
using base::Result;

namespace {

// The end check refuses trailing text: "12x" stops at the x and gives nothing, as do an empty text
// and a number too large for long.
std::optional<long> parseWhole(std::string_view text) {
  long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

Error descriptorError(int fd, std::string_view reason) {
  return Error("socket activation: descriptor " + std::to_string(fd) + ": " + std::string(reason));
}

}  // namespace

Result<std::optional<int>> activatedDescriptor(const char* listenPid, const char* listenFds,
                                               long selfPid) {
  // As systemd's own sd_listen_fds(): variables meant for another process (a parent's, left in
  // the environment) are not an error, only not ours.
  if (listenPid == nullptr) return std::optional<int>();
  std::optional<long> pid = parseWhole(listenPid);
  if (!pid || *pid <= 0) {
    return Error(
        base::formatMessage("socket activation: LISTEN_PID %q is not a process id", {listenPid}));
  }
  // Tested before the count is parsed, so a malformed LISTEN_FDS meant for another process is no
  // error here.
  if (*pid != selfPid || listenFds == nullptr) return std::optional<int>();
  std::optional<long> count = parseWhole(listenFds);
  if (!count || *count != 1) {
    return Error(base::formatMessage(
        "socket activation: LISTEN_FDS %q: want exactly one listening socket", {listenFds}));
  }
  return std::optional<int>(kFirstPassedDescriptor);
}

Result<int> checkListeningSocket(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return descriptorError(fd, std::strerror(errno));
  if (!S_ISSOCK(st.st_mode)) return descriptorError(fd, "not a socket");
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &len) != 0) {
    return descriptorError(fd, std::strerror(errno));
  }
  // Saved now because value is overwritten by the queries below.
  int family = value;
  if (family != AF_INET && family != AF_INET6) {
    return descriptorError(fd, "not an IPv4 or IPv6 socket");
  }
  len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len) != 0 || value != SOCK_STREAM) {
    return descriptorError(fd, "not a stream (TCP) socket");
  }
  len = sizeof value;
  // The kernel reports nonzero here only after listen(), so a socket that is merely bound is
  // refused.
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len) != 0 || value == 0) {
    return descriptorError(fd, "not a listening socket");
  }
  return family;
}

Result<std::optional<int>> takeActivatedListener() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  // Copied: unsetenv may free them.
  std::optional<std::string> pidText, fdsText;
  // An unset variable stays nullopt, distinct from an empty one: an empty LISTEN_PID is an error,
  // an unset one is not.
  if (pid != nullptr) pidText = pid;
  if (fds != nullptr) fdsText = fds;
  // Removed whatever they say, as the protocol asks: a process started from this one must not
  // take them for its own.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  Result<std::optional<int>> fd =
      activatedDescriptor(pidText ? pidText->c_str() : nullptr,
                          fdsText ? fdsText->c_str() : nullptr, static_cast<long>(::getpid()));
  // Passes on both the error and the empty optional, so the double dereference below has a value.
  if (!fd || !*fd) return fd;
  Result<int> family = checkListeningSocket(**fd);
  if (!family) return family.takeError();
  // The current flags are read first so that setting FD_CLOEXEC keeps the others.
  int flags = ::fcntl(**fd, F_GETFD);
  if (flags < 0 || ::fcntl(**fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return descriptorError(**fd, std::strerror(errno));
  }
  return fd;
}

}  // namespace screenproxy::server
