// tunnel_load: the peers of the tunnel workload of the whole-proxy benchmark (bench/run.sh).
// A backend that switches protocols on request and then moves raw bytes, and a client that
// upgrades a connection (straight to that backend, or through the proxy in front of it) and then
// times a bulk transfer through it, or holds many quiet tunnels open and reports what they cost
// the proxy in resident memory; and a plain relay, the reference for what a process that copies
// a tunnel's bytes can reach on this machine. Blocking sockets and threads; loopback only.
// Checked by bench/run.sh, which runs a verified transfer through every target before measuring
// (bench/README.md, "Tunnel workload").
//
//   tunnel_load backend --port P [--lifetime S] [--max-conns N]
//   tunnel_load relay --port P --to HOST:PORT [--lifetime S] [--max-conns N]
//   tunnel_load bulk --connect HOST:PORT --mode up|down|both --bytes N [--verify] [--timeout S]
//   tunnel_load idle --connect HOST:PORT [--pid PID] [--conns K] [--settle S] [--timeout S]
//
// The handshake: "GET <path> HTTP/1.1" with "Connection: Upgrade" and "Upgrade: <type>"
// (--upgrade, default websocket); the backend answers "101 Switching Protocols" naming the same
// type, then acts on the path:
//   /sink?bytes=N     reads N bytes
//   /source?bytes=N   sends N bytes
//   /both?bytes=N     sends N bytes while it reads N bytes
//   /idle             echoes whatever arrives, until the client closes
// A bulk path ends with a one-byte acknowledgement from the backend once it has read and sent
// everything ('A'; 'X' when "verify=1" was in the query and the bytes it read were not the ones
// the client sends), after which the backend waits for the client to close. The client's clock
// runs from the end of the 101 head to the arrival of that byte, so a transfer is over when
// the backend holds the client's last byte and the client holds the backend's, measured the same
// way with or without a proxy between them, and never ended early by a proxy that closes both
// sides of a tunnel when either side closes. The bytes are a pattern of period 251 (a prime),
// so a lost, repeated or reordered piece shows under --verify.
//
// Any other request gets "200 ok" (a readiness probe). bulk and idle print one line starting
// with "TUNNELRESULT" on standard output and exit 1 on any failure. Every wait has a timeout
// and every process ends by itself: the client after --timeout without progress (or 600 s in
// all), the backend and the relay after --lifetime seconds (default 7200).
//
// The relay reads nothing of HTTP: it connects each client to --to and copies bytes both ways,
// a thread per direction, through a buffer as large as the proxy's tunnel buffer, and like the
// proxy's tunnel it ends both sides once either side ends.
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 256 * 1024;
constexpr size_t kPeriod = 251;
constexpr size_t kHeadLimit = 16 * 1024;
constexpr int kClientDeadlineSeconds = 600;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "tunnel_load: %s\n", message.c_str());
  std::exit(1);
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// kChunk bytes of the pattern seen from any offset: the byte at stream offset i is i % kPeriod,
// so the piece at offset o starts at pattern().data() + o % kPeriod.
const std::vector<char>& pattern() {
  static const std::vector<char> bytes = [] {
    std::vector<char> v(kChunk + kPeriod);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>(i % kPeriod);
    return v;
  }();
  return bytes;
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "256K", "64M", "1G" (powers of 1024) or a plain count.
std::optional<uint64_t> parseSize(std::string_view s) {
  uint64_t unit = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 'K':
      case 'k':
        unit = 1ull << 10;
        break;
      case 'M':
      case 'm':
        unit = 1ull << 20;
        break;
      case 'G':
      case 'g':
        unit = 1ull << 30;
        break;
      default:
        break;
    }
    if (unit != 1) s.remove_suffix(1);
  }
  if (s.empty() || s.size() > 15) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n * unit;
}

// ------------------------------------------------------------------ sockets

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// 0 seconds: no timeout.
void setTimeouts(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// False on an error or a send timeout (errno tells which).
bool sendAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool sendAll(int fd, std::string_view s) { return sendAll(fd, s.data(), s.size()); }

// A socket and the bytes already read from it past a head, which come first.
struct Stream {
  int fd = -1;
  std::string pending;

  // >0 bytes, 0 at the end of the stream, -1 on an error or a receive timeout.
  ssize_t read(char* buf, size_t len) {
    if (!pending.empty()) {
      size_t n = std::min(len, pending.size());
      std::memcpy(buf, pending.data(), n);
      pending.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      ssize_t n = ::recv(fd, buf, len, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
};

// Reads up to and including the empty line that ends a head; what came after it stays pending.
std::optional<std::string> readHead(Stream& s, std::string* error) {
  std::string data;
  char buf[4096];
  for (;;) {
    size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      s.pending = data.substr(end + 4);
      data.resize(end + 4);
      return data;
    }
    if (data.size() > kHeadLimit) {
      *error = "head longer than 16 KiB";
      return std::nullopt;
    }
    ssize_t n = s.read(buf, sizeof buf);
    if (n <= 0) {
      *error =
          n == 0 ? "connection closed before the end of the head" : errnoText("reading the head");
      return std::nullopt;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

struct Head {
  std::string firstLine;
  std::map<std::string, std::string> fields;  // lower-case names; repeated fields joined by ", "
};

Head parseHead(std::string_view text) {
  Head head;
  size_t eol = text.find("\r\n");
  head.firstLine = std::string(text.substr(0, eol));
  text.remove_prefix(eol + 2);
  while (!text.empty()) {
    eol = text.find("\r\n");
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    auto [it, fresh] = head.fields.emplace(name, value);
    if (!fresh) it->second += ", " + value;
  }
  return head;
}

std::string field(const Head& head, const std::string& name) {
  auto it = head.fields.find(name);
  return it == head.fields.end() ? std::string() : it->second;
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (lower(trim(list.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool isLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string hostPort;
};

// HOST:PORT with a numeric loopback address ([::1]:PORT for IPv6).
Endpoint resolveLoopback(const std::string& hostPort) {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) die("wants HOST:PORT, got " + hostPort);
  std::string host = hostPort.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string port = hostPort.substr(colon + 1);
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    die("not a numeric address and port: " + hostPort);
  }
  Endpoint ep;
  std::memcpy(&ep.addr, res->ai_addr, res->ai_addrlen);
  ep.len = res->ai_addrlen;
  ep.hostPort = hostPort;
  ::freeaddrinfo(res);
  if (!isLoopback(reinterpret_cast<const sockaddr*>(&ep.addr))) {
    die("refusing a non-loopback address: " + hostPort);
  }
  return ep;
}

// Connects, sends the upgrade request and reads the 101 head; the stream then carries the
// tunnel's bytes. Empty on success, else what went wrong.
std::string openTunnel(const Endpoint& ep, const std::string& path, const std::string& type,
                       int timeoutSeconds, Fd& fd, Stream& stream) {
  fd = Fd(::socket(ep.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return errnoText("socket");
  setTimeouts(fd.get(), timeoutSeconds);  // SO_SNDTIMEO bounds connect() too
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) != 0) {
    return errnoText("connect to " + ep.hostPort);
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + ep.hostPort +
                        "\r\nConnection: Upgrade\r\nUpgrade: " + type + "\r\n\r\n";
  if (!sendAll(fd.get(), request)) return errnoText("sending the upgrade request");
  stream.fd = fd.get();
  stream.pending.clear();
  std::string error;
  std::optional<std::string> text = readHead(stream, &error);
  if (!text) return "response head: " + error;
  Head head = parseHead(*text);
  if (head.firstLine.rfind("HTTP/1.1 101", 0) != 0) {
    return "expected a 101 response, got \"" + head.firstLine + "\"";
  }
  if (lower(field(head, "upgrade")) != lower(type)) {
    return "101 names protocol \"" + field(head, "upgrade") + "\", requested \"" + type + "\"";
  }
  if (!hasToken(field(head, "connection"), "upgrade")) {
    return "101 without \"Connection: Upgrade\"";
  }
  return {};
}

// ------------------------------------------------------------------ bulk transfer pieces

bool sendPattern(int fd, uint64_t n) {
  const char* p = pattern().data();
  for (uint64_t off = 0; off < n;) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(kChunk, n - off));
    if (!sendAll(fd, p + off % kPeriod, len)) return false;
    off += len;
  }
  return true;
}

struct Received {
  uint64_t bytes = 0;
  bool complete = false;  // all n bytes arrived
  bool intact = true;     // and, when verified, they were the pattern
  std::string error;
};

Received receivePattern(Stream& s, uint64_t n, bool verify) {
  Received r;
  std::vector<char> buf(kChunk);
  const char* p = pattern().data();
  while (r.bytes < n) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, n - r.bytes));
    ssize_t got = s.read(buf.data(), want);
    if (got <= 0) {
      r.error = got == 0 ? "the tunnel ended after " + std::to_string(r.bytes) + " of " +
                               std::to_string(n) + " bytes"
                         : errnoText("receiving after " + std::to_string(r.bytes) + " bytes");
      return r;
    }
    if (verify && r.intact &&
        std::memcmp(buf.data(), p + r.bytes % kPeriod, static_cast<size_t>(got)) != 0) {
      r.intact = false;
    }
    r.bytes += static_cast<uint64_t>(got);
  }
  r.complete = true;
  return r;
}

// ------------------------------------------------------------------ backend

std::atomic<int> activeConnections{0};
int maxConnections = 4096;
std::optional<Endpoint> relayTo;  // set: the process is a relay to there

struct Target {
  std::string path;
  std::map<std::string, std::string> query;
};

Target parseTarget(std::string_view target) {
  Target t;
  size_t q = target.find('?');
  t.path = std::string(target.substr(0, q));
  if (q == std::string_view::npos) return t;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    size_t eq = kv.find('=');
    t.query[std::string(kv.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : std::string(kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return t;
}

void answer(int fd, std::string_view status) {
  std::string body = std::string(status) + "\n";
  sendAll(fd, "HTTP/1.1 " + std::string(status) +
                  "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body);
}

// Reads and drops what still comes until the peer closes (bounded by the receive timeout).
void drainUntilClosed(Stream& s) {
  char buf[4096];
  while (s.read(buf, sizeof buf) > 0) {
  }
}

void backendBulk(Stream& s, bool sends, bool reads, uint64_t n, bool verify) {
  std::atomic<bool> sent{true};
  std::thread sender;
  if (sends && reads) {
    sender = std::thread([&] { sent = sendPattern(s.fd, n); });
  } else if (sends) {
    sent = sendPattern(s.fd, n);
  }
  Received r;
  if (reads) {
    r = receivePattern(s, n, verify);
    // A sender blocked on a tunnel whose reading side failed would otherwise wait out its timeout.
    if (!r.complete) ::shutdown(s.fd, SHUT_RDWR);
  } else {
    r.complete = true;
  }
  if (sender.joinable()) sender.join();
  // Without the acknowledgement the client reports the transfer as failed.
  if (!sent || !r.complete) return;
  char ack = r.intact ? 'A' : 'X';
  if (!sendAll(s.fd, &ack, 1)) return;
  drainUntilClosed(s);
}

void backendIdle(Stream& s) {
  char buf[4096];
  for (;;) {
    ssize_t n = s.read(buf, sizeof buf);
    if (n <= 0 || !sendAll(s.fd, buf, static_cast<size_t>(n))) return;
  }
}

void serveConnection(int rawFd) {
  Fd fd(rawFd);
  Stream s{fd.get(), {}};
  setTimeouts(fd.get(), 30);
  std::string error;
  std::optional<std::string> text = readHead(s, &error);
  if (!text) return;
  Head head = parseHead(*text);
  std::string_view line = head.firstLine;
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return answer(fd.get(), "400 Bad Request");
  Target target = parseTarget(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string type = field(head, "upgrade");
  if (!hasToken(field(head, "connection"), "upgrade") || type.empty()) {
    return answer(fd.get(), "200 OK");
  }
  bool idle = target.path == "/idle";
  bool sends = target.path == "/source" || target.path == "/both";
  bool reads = target.path == "/sink" || target.path == "/both";
  std::optional<uint64_t> bytes;
  if (target.query.count("bytes")) bytes = parseSize(target.query["bytes"]);
  if (!idle && !sends && !reads) return answer(fd.get(), "404 Not Found");
  if (!idle && !bytes) return answer(fd.get(), "400 Bad Request");
  if (!sendAll(fd.get(), "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " +
                             type + "\r\n\r\n")) {
    return;
  }
  if (idle) {
    // Quiet for as long as the client keeps it; the backend's lifetime bounds the wait.
    setTimeouts(fd.get(), 0);
    backendIdle(s);
  } else {
    backendBulk(s, sends, reads, *bytes, target.query["verify"] == "1");
  }
}

// ------------------------------------------------------------------ relay

constexpr size_t kRelayBuffer = 256 * 1024;  // as large as the proxy's tunnel buffer

void relayOneWay(int from, int to) {
  std::vector<char> buf(kRelayBuffer);
  for (;;) {
    ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !sendAll(to, buf.data(), static_cast<size_t>(n))) break;
  }
  // The first side to end ends both, which also stops the other direction's thread.
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

void relayConnection(int rawFd, const Endpoint& to) {
  Fd client(rawFd);
  Fd backend(::socket(to.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (backend.get() < 0 ||
      ::connect(backend.get(), reinterpret_cast<const sockaddr*>(&to.addr), to.len) != 0) {
    return;
  }
  std::thread back([&] { relayOneWay(backend.get(), client.get()); });
  relayOneWay(client.get(), backend.get());
  back.join();
}

void* connectionThread(void* arg) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  if (relayTo) {
    relayConnection(fd, *relayTo);
  } else {
    serveConnection(fd);
  }
  activeConnections.fetch_sub(1);
  return nullptr;
}

// The backend's and the relay's accept loop: a thread for each connection.
int runServer(int port, int lifetimeSeconds) {
  ::alarm(static_cast<unsigned>(lifetimeSeconds));  // SIGALRM ends the process
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) die(errnoText("socket"));
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    die(errnoText("bind 127.0.0.1:" + std::to_string(port)));
  }
  if (::listen(listener.get(), 4096) != 0) die(errnoText("listen"));
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  std::fprintf(stderr, "tunnel_load: %s listening on 127.0.0.1:%d for %d s\n",
               relayTo ? "relay" : "backend", ntohs(addr.sin_port), lifetimeSeconds);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 256 * 1024);  // buffers of bulk transfers live on the heap
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "tunnel_load: accept: %s\n", std::strerror(errno));
      ::usleep(100 * 1000);  // out of descriptors: give the open tunnels time to end
      continue;
    }
    if (activeConnections.load() >= maxConnections) {
      ::close(fd);
      continue;
    }
    activeConnections.fetch_add(1);
    pthread_t thread;
    if (pthread_create(&thread, &attr, connectionThread,
                       reinterpret_cast<void*>(static_cast<intptr_t>(fd))) != 0) {
      activeConnections.fetch_sub(1);
      ::close(fd);
    }
  }
}

// ------------------------------------------------------------------ client: bulk

int runBulk(const Endpoint& ep, const std::string& mode, uint64_t n, bool verify,
            const std::string& type, int timeoutSeconds) {
  const char* path = mode == "up" ? "/sink" : mode == "down" ? "/source" : "/both";
  bool sends = mode != "down";
  bool reads = mode != "up";
  std::string target =
      std::string(path) + "?bytes=" + std::to_string(n) + (verify ? "&verify=1" : "");
  Fd fd;
  Stream s;
  auto t0 = Clock::now();
  std::string error = openTunnel(ep, target, type, timeoutSeconds, fd, s);
  if (!error.empty()) die(error);
  double handshake = secondsSince(t0);

  auto start = Clock::now();
  std::atomic<bool> sent{true};
  std::thread sender;
  if (sends && reads) {
    sender = std::thread([&] { sent = sendPattern(fd.get(), n); });
  } else if (sends) {
    if (!sendPattern(fd.get(), n)) die(errnoText("sending"));
  }
  Received r;
  if (reads) {
    r = receivePattern(s, n, verify);
    if (!r.complete) {
      ::shutdown(fd.get(), SHUT_RDWR);
      if (sender.joinable()) sender.join();
      die(r.error);
    }
  }
  char ack = 0;
  ssize_t got = s.read(&ack, 1);
  double seconds = secondsSince(start);
  if (sender.joinable()) sender.join();
  if (!sent) die("sending failed");
  if (got != 1)
    die(got == 0 ? "the tunnel ended before the backend's acknowledgement"
                 : errnoText("waiting for the backend's acknowledgement"));
  if (ack == 'X') die("the backend received other bytes than the ones sent");
  if (ack != 'A') die("unexpected acknowledgement byte");
  if (!r.intact) die("received other bytes than the backend sends");
  if (!s.pending.empty()) die("bytes after the acknowledgement");
  fd.reset();

  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  std::printf(
      "TUNNELRESULT mode=%s bytes=%llu seconds=%.4f mbps=%.1f handshake_ms=%.2f verified=%d "
      "client_user_s=%.3f client_sys_s=%.3f\n",
      mode.c_str(), static_cast<unsigned long long>(n), seconds,
      static_cast<double>(n) / 1e6 / seconds, handshake * 1e3, verify ? 1 : 0, tv(ru.ru_utime),
      tv(ru.ru_stime));
  return 0;
}

// ------------------------------------------------------------------ client: idle tunnels

struct ProcSample {
  long rssKb = -1;
  long threads = -1;
  long fds = -1;
};

ProcSample sampleProc(pid_t pid) {
  ProcSample s;
  if (pid <= 0) return s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) die("process " + std::to_string(pid) + " is gone");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    s.fds = 0;
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') ++s.fds;
    }
    ::closedir(dir);
  }
  return s;
}

// Strict: the process cannot do its work without them; otherwise up to the hard limit.
void raiseDescriptorLimit(rlim_t needed, bool strict) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur >= needed) return;
  if (lim.rlim_max < needed) {
    if (strict) {
      die("needs " + std::to_string(needed) + " descriptors; the hard limit is " +
          std::to_string(lim.rlim_max));
    }
    needed = lim.rlim_max;
  }
  lim.rlim_cur = needed;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) die(errnoText("setrlimit"));
}

int runIdle(const Endpoint& ep, int conns, pid_t pid, double settle, const std::string& type,
            int timeoutSeconds) {
  raiseDescriptorLimit(static_cast<rlim_t>(conns) + 64, true);
  auto pause = [&] { std::this_thread::sleep_for(std::chrono::duration<double>(settle)); };
  pause();
  ProcSample before = sampleProc(pid);

  std::vector<Fd> fds(static_cast<size_t>(conns));
  auto t0 = Clock::now();
  for (int i = 0; i < conns; ++i) {
    Stream s;
    std::string error =
        openTunnel(ep, "/idle", type, timeoutSeconds, fds[static_cast<size_t>(i)], s);
    if (error.empty() && !s.pending.empty()) error = "bytes behind the 101 head of an idle tunnel";
    if (!error.empty())
      die("tunnel " + std::to_string(i + 1) + " of " + std::to_string(conns) + ": " + error);
  }
  double openSeconds = secondsSince(t0);
  pause();
  ProcSample open = sampleProc(pid);

  // Every tunnel still works: one byte out on each, then its echo back, all within the timeout.
  std::vector<pollfd> polls;
  for (auto& fd : fds) {
    char probe = 'p';
    if (sendAll(fd.get(), &probe, 1)) polls.push_back({fd.get(), POLLIN, 0});
  }
  int alive = 0;
  size_t waiting = polls.size();
  auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  while (waiting > 0 && Clock::now() < deadline) {
    int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    int ready = ::poll(polls.data(), polls.size(), std::max(ms, 1));
    if (ready < 0 && errno != EINTR) die(errnoText("poll"));
    for (auto& p : polls) {
      if (p.fd < 0 || p.revents == 0) continue;
      char echo = 0;
      ssize_t n = ::recv(p.fd, &echo, 1, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n == 1 && echo == 'p') ++alive;
      p.fd = -1;  // poll skips it from now on
      --waiting;
    }
  }

  fds.clear();
  pause();
  ProcSample closed = sampleProc(pid);
  std::printf(
      "TUNNELRESULT mode=idle conns=%d alive=%d open_seconds=%.2f rss_before_kb=%ld "
      "rss_open_kb=%ld rss_closed_kb=%ld kib_per_tunnel=%.2f fds_before=%ld fds_open=%ld "
      "fds_closed=%ld threads_before=%ld threads_open=%ld\n",
      conns, alive, openSeconds, before.rssKb, open.rssKb, closed.rssKb,
      pid > 0 ? static_cast<double>(open.rssKb - before.rssKb) / conns : -1.0, before.fds, open.fds,
      closed.fds, before.threads, open.threads);
  if (alive != conns) {
    std::fprintf(stderr, "tunnel_load: %d of %d idle tunnels did not echo\n", conns - alive, conns);
    return 1;
  }
  return 0;
}

// ------------------------------------------------------------------ command line

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: tunnel_load backend --port P [--lifetime S] [--max-conns N]\n"
               "       tunnel_load relay --port P --to HOST:PORT [--lifetime S] [--max-conns N]\n"
               "       tunnel_load bulk --connect HOST:PORT --mode up|down|both --bytes N[K|M|G]\n"
               "                        [--verify] [--timeout S] [--upgrade TYPE]\n"
               "       tunnel_load idle --connect HOST:PORT [--pid PID] [--conns K] [--settle S]\n"
               "                        [--timeout S] [--upgrade TYPE]\n");
  std::exit(2);
}

int toInt(const std::string& s, const char* name) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 0 || v > 1000000000)
    die(std::string(name) + ": not a count: " + s);
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  std::string command = argv[1];
  std::map<std::string, std::string> opt;
  bool verify = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--verify") {
      verify = true;
    } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      opt[a.substr(2)] = argv[++i];
    } else {
      usage();
    }
  }
  auto get = [&](const std::string& name, const std::string& fallback) {
    auto it = opt.find(name);
    return it == opt.end() ? fallback : it->second;
  };
  std::signal(SIGPIPE, SIG_IGN);
  std::string type = get("upgrade", "websocket");
  int timeout = toInt(get("timeout", "60"), "--timeout");

  if (command == "backend" || command == "relay") {
    if (!opt.count("port")) usage();
    if (command == "relay") {
      if (!opt.count("to")) usage();
      relayTo = resolveLoopback(opt["to"]);
    }
    maxConnections = toInt(get("max-conns", "4096"), "--max-conns");
    // A relayed connection holds two descriptors.
    raiseDescriptorLimit(static_cast<rlim_t>(maxConnections) * (relayTo ? 2 : 1) + 64, false);
    return runServer(toInt(opt["port"], "--port"), toInt(get("lifetime", "7200"), "--lifetime"));
  }
  if (command != "bulk" && command != "idle") usage();
  if (!opt.count("connect")) usage();
  Endpoint ep = resolveLoopback(opt["connect"]);
  ::alarm(kClientDeadlineSeconds);  // a stuck run ends by itself (SIGALRM)
  if (command == "bulk") {
    std::string mode = get("mode", "");
    std::optional<uint64_t> bytes = parseSize(get("bytes", ""));
    if ((mode != "up" && mode != "down" && mode != "both") || !bytes || *bytes == 0) usage();
    return runBulk(ep, mode, *bytes, verify, type, timeout);
  }
  int conns = toInt(get("conns", "1000"), "--conns");
  if (conns == 0) usage();
  double settle = std::strtod(get("settle", "2").c_str(), nullptr);
  if (!(settle >= 0 && settle <= 60)) die("--settle: 0 to 60 seconds");
  return runIdle(ep, conns, static_cast<pid_t>(toInt(get("pid", "0"), "--pid")), settle, type,
                 std::min(timeout, 30));
}
