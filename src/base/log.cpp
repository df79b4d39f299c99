#include "base/log.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd_write.h"
#include "base/utf8.h"

namespace screenproxy::base {
namespace {

// Printable in the sense of the %q verb: graphic characters and the ASCII blank. Spaces other
// than U+0020, format characters, private-use code points and non-characters are escaped.
bool isPrintable(int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp >= 0x80 && cp <= 0xA0) return false;  // C1 controls and no-break space
  if (cp == 0xAD) return false;                // soft hyphen
  if (cp == 0x061C || cp == 0x1680 || cp == 0x180E) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFFF0 && cp <= 0xFFFB) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xF0000) return false;  // supplementary private use
  // Tag characters are escaped; the variation selectors U+E0100..U+E01EF are marks and print.
  if (cp >= 0xE0000 && cp <= 0xE0FFF && !(cp >= 0xE0100 && cp <= 0xE01EF)) return false;
  return true;
}

const char kHex[] = "0123456789abcdef";

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}
int gFd = 2;

// The size of the prefix "YYYY/MM/DD hh:mm:ss " for a four-digit year.
constexpr size_t kPrefixSize = 20;

// Formats the prefix of the current second once per thread and second: a localtime call per
// line would dominate the cost of a line.
std::string_view currentPrefix() {
  thread_local time_t cachedSecond = -1;
  thread_local char cached[32];
  thread_local size_t cachedLen = 0;
  time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    std::string p = log::timestampPrefix(now);
    cachedLen = p.copy(cached, sizeof cached);
    cachedSecond = now;
  }
  return {cached, cachedLen};
}

// Bytes handed to the descriptor, for the metrics.
std::atomic<uint64_t> gBytesWritten{0};

// The writes themselves; the caller holds logMutex().
void writeRaw(std::string_view data) {
  gBytesWritten.fetch_add(data.size(), std::memory_order_relaxed);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(gFd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void writeRawv(struct iovec* iov, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  gBytesWritten.fetch_add(total, std::memory_order_relaxed);
  (void)writevAll(gFd, iov, count);  // nowhere left to report a failing log
}

// Lines are gathered in per-thread buffers that are reused from line to line. A value line can
// hold a whole decoded body value (megabytes); such a buffer is given back instead of staying
// with its thread for the life of the process.
constexpr size_t kKeptBufferCapacity = 64 * 1024;

// A growable byte buffer that hands out room at its end without clearing it first: a line is
// written into its place piece by piece, its length known in advance.
class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(LineBuffer&& other) noexcept { swap(other); }
  LineBuffer& operator=(LineBuffer&& other) noexcept {
    LineBuffer taken(std::move(other));
    swap(taken);
    return *this;
  }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }
  // Room for n more bytes, to be filled by the caller.
  char* extend(size_t n) {
    if (capacity_ - size_ < n) grow(n);
    char* room = data_.get() + size_;
    size_ += n;
    return room;
  }
  // Empties the buffer and gives back a large allocation.
  void reset() {
    size_ = 0;
    if (capacity_ > kKeptBufferCapacity) {
      data_.reset();
      capacity_ = 0;
    }
  }
  void swap(LineBuffer& other) noexcept {
    data_.swap(other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  void grow(size_t n) {
    size_t capacity = std::max<size_t>({capacity_ * 2, size_ + n, 256});
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The background writer (see log::writeInBackground): the event loops hand their lines over
// instead of writing them, and one thread of its own writes them. Lines stay in order: every
// write of the process, the writer's own and any other, takes the descriptor's lock only after
// taking everything handed over before it.
//
// A loop hands over its turn's buffer whole (at most 64 KiB of lines, see emitLine) and gets an
// emptied one back in exchange; written buffers are kept for that, up to a few. So under load
// the same few buffers go round without being allocated, grown or freed.
class BackgroundWriter {
 public:
  void start() {
    std::call_once(started_, [this] {
      std::thread([this] { run(); }).detach();
      on_.store(true, std::memory_order_release);
    });
  }
  bool on() const { return on_.load(std::memory_order_acquire); }
  // The bytes handed over and not yet written, read without the lock.
  size_t waitingBytes() const { return waitingMirror_.load(std::memory_order_relaxed); }

  // Takes the lines; `lines` is then an empty buffer. Waits while too much is waiting already.
  void handOver(LineBuffer& lines) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return waitingBytes_ < kWaitingLimit; });
    waitingBytes_ += lines.size();
    waitingMirror_.store(waitingBytes_, std::memory_order_relaxed);
    waiting_.emplace_back(std::move(lines));
    if (!spare_.empty()) {
      lines = std::move(spare_.back());
      spare_.pop_back();
    }
    // Wakes a writer that waits for lines, or one that gathers while a buffer's worth waits.
    const bool wake = idle_ || waitingBytes_ >= kKeptBufferCapacity;
    idle_ = false;
    lock.unlock();
    if (wake) work_.notify_one();
  }

  // Writes everything handed over so far, then runs write(), all under the descriptor's lock.
  template <typename Write>
  void writeAfterPending(const Write& write) {
    std::vector<LineBuffer> taken;
    std::unique_lock lock(mutex_);
    writeWaiting(lock, taken, write);
    lock.lock();
    recycle(taken);
  }

 private:
  // Takes everything handed over into `taken` and writes it, then runs then(), both under the
  // descriptor's lock; mutex_ (held by `lock` on entry) is released meanwhile and on return.
  template <typename Then>
  void writeWaiting(std::unique_lock<std::mutex>& lock, std::vector<LineBuffer>& taken,
                    const Then& then) {
    taken.swap(waiting_);
    waitingBytes_ = 0;
    waitingMirror_.store(0, std::memory_order_relaxed);
    std::lock_guard fd(logMutex());
    lock.unlock();
    room_.notify_all();
    writeBuffers(taken);
    then();
  }
  // Under load the writer gives the loops this long to add to a write before making it: about
  // a thousand writes a second at most, and a line reaches the file within about this much time.
  static constexpr std::chrono::microseconds kGather{1000};
  // A descriptor that does not keep up (a stalled disk or pipe) makes the loops wait here, as a
  // blocking write would, instead of letting the waiting lines grow without bound.
  static constexpr size_t kWaitingLimit = 4 * 1024 * 1024;
  // Emptied buffers kept for the loops' next turns.
  static constexpr size_t kSpares = 8;

  static void writeBuffers(std::vector<LineBuffer>& buffers) {
    constexpr size_t kMaxIov = 64;
    struct iovec iov[kMaxIov];
    for (size_t i = 0; i < buffers.size();) {
      int n = 0;
      for (; i < buffers.size() && n < static_cast<int>(kMaxIov); ++i) {
        std::string_view v = buffers[i].view();
        if (v.empty()) continue;
        iov[n].iov_base = const_cast<char*>(v.data());
        iov[n].iov_len = v.size();
        ++n;
      }
      if (n > 0) writeRawv(iov, n);
    }
  }

  // Keeps up to kSpares of the written buffers, emptied, for the next hand-overs. Under mutex_.
  void recycle(std::vector<LineBuffer>& written) {
    for (LineBuffer& b : written) {
      if (spare_.size() == kSpares) break;
      b.clear();
      spare_.push_back(std::move(b));
    }
    written.clear();
  }

  void run() {
    std::vector<LineBuffer> writing;
    std::unique_lock lock(mutex_);
    for (;;) {
      // Idle again after every wake-up that finds nothing: a direct write (writeAfterPending) may
      // have taken the lines of the hand-over that woke this thread, and the next hand-over
      // must wake it again.
      while (waiting_.empty()) {
        idle_ = true;
        work_.wait(lock);
      }
      // Lines of the next turns join the write; a buffer's worth is written at once.
      work_.wait_for(lock, kGather, [this] { return waitingBytes_ >= kKeptBufferCapacity; });
      writeWaiting(lock, writing, [] {});
      lock.lock();
      recycle(writing);
    }
  }

  std::once_flag started_;
  std::atomic<bool> on_{false};
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::vector<LineBuffer> waiting_;  // handed over, in order
  size_t waitingBytes_ = 0;
  std::atomic<size_t> waitingMirror_{0};
  std::vector<LineBuffer> spare_;
  bool idle_ = false;  // the writer waits for lines: the next hand-over wakes it
};

BackgroundWriter& backgroundWriter() {
  static BackgroundWriter* w = new BackgroundWriter;  // never destroyed: its thread outlives main
  return *w;
}

void writeAll(std::string_view data) {
  if (backgroundWriter().on()) {
    backgroundWriter().writeAfterPending([&] { writeRaw(data); });
    return;
  }
  std::lock_guard lock(logMutex());
  writeRaw(data);
}

void writeAllv(struct iovec* iov, int count) {
  if (backgroundWriter().on()) {
    backgroundWriter().writeAfterPending([&] { writeRawv(iov, count); });
    return;
  }
  std::lock_guard lock(logMutex());
  writeRawv(iov, count);
}

// The open batch of this thread (see log::Batch), and the lines it has gathered.
thread_local const log::Batch* tBatch = nullptr;
thread_local LineBuffer tBatchLines;

// Gathering per turn of an event loop (see log::gatherPerTurn): the lines waiting for the end of
// the turn, and whether the flush is scheduled.
thread_local std::function<void()>* tScheduleFlush = nullptr;
thread_local LineBuffer tTurnLines;
thread_local bool tFlushScheduled = false;

void writeTurn() {
  tFlushScheduled = false;
  if (tTurnLines.empty()) return;
  if (backgroundWriter().on()) {
    backgroundWriter().handOver(tTurnLines);
    return;
  }
  writeAll(tTurnLines.view());
  tTurnLines.reset();
}

void scheduleTurnFlush() {
  if (!tFlushScheduled) {
    tFlushScheduled = true;
    (*tScheduleFlush)();
  }
}

// Whole lines, in order: written at once, or gathered for the end of the loop's turn.
void output(std::string_view lines) {
  if (tScheduleFlush == nullptr) {
    writeAll(lines);
    return;
  }
  if (tTurnLines.size() + lines.size() > kKeptBufferCapacity) {
    writeTurn();
    writeAll(lines);
    return;
  }
  std::memcpy(tTurnLines.extend(lines.size()), lines.data(), lines.size());
  scheduleTurnFlush();
}

void writeBatch() {
  if (tBatchLines.empty()) return;
  if (tScheduleFlush != nullptr && tTurnLines.empty()) {
    // The first lines of the turn: the batch's buffer becomes the turn's, without a copy.
    tTurnLines.swap(tBatchLines);
    scheduleTurnFlush();
  } else {
    output(tBatchLines.view());
  }
  tBatchLines.reset();
}

// Writes one line of `length` bytes (line feed included), which `fill` writes into the room it
// is given: into the open batch when it fits there, else after the batch's lines into the lines
// of the loop's turn, else straight to the descriptor.
template <typename Fill>
void emitLine(size_t length, const Fill& fill) {
  if (tBatch != nullptr && tBatchLines.size() + length <= kKeptBufferCapacity) {
    fill(tBatchLines.extend(length));
    return;
  }
  writeBatch();
  if (tScheduleFlush != nullptr && tTurnLines.size() + length <= kKeptBufferCapacity) {
    fill(tTurnLines.extend(length));
    scheduleTurnFlush();
    return;
  }
  thread_local LineBuffer buf;
  buf.clear();
  fill(buf.extend(length));
  output(buf.view());
  buf.reset();
}

inline char* put(char* w, std::string_view s) {
  if (!s.empty()) std::memcpy(w, s.data(), s.size());  // an empty view may have no data at all
  return w + s.size();
}

// A piece of n bytes, sizeof(Word) <= n <= 2 * sizeof(Word), as two word copies that overlap as
// needed, without a call.
template <typename Word>
inline char* putOverlapping(char* w, std::string_view s) {
  const size_t n = s.size();
  Word head;
  Word tail;
  std::memcpy(&head, s.data(), sizeof(Word));
  std::memcpy(&tail, s.data() + n - sizeof(Word), sizeof(Word));
  std::memcpy(w, &head, sizeof(Word));
  std::memcpy(w + n - sizeof(Word), &tail, sizeof(Word));
  return w + n;
}

// The same as put for a piece that is mostly 4 to 16 bytes long (a tag).
inline char* putShort(char* w, std::string_view s) {
  const size_t n = s.size();
  if (n >= 8 && n <= 16) return putOverlapping<uint64_t>(w, s);
  if (n >= 4 && n < 8) return putOverlapping<uint32_t>(w, s);
  return put(w, s);
}

// A message of operands joined by single blanks, after the prefix, as one line.
void emitOperands(const std::string_view* ops, size_t count) {
  std::string_view prefix = currentPrefix();
  size_t length = prefix.size() + (count == 0 ? 0 : count - 1);
  // The last byte of prefix and message: the line feed is added unless it is one already.
  char last = prefix.empty() ? '\0' : prefix.back();
  for (size_t i = 0; i < count; ++i) {
    length += ops[i].size();
    if (!ops[i].empty()) {
      last = ops[i].back();
    } else if (i > 0) {
      last = ' ';
    }
  }
  const bool feed = length == 0 || last != '\n';
  emitLine(length + feed, [&](char* w) {
    w = put(w, prefix);
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) *w++ = ' ';
      w = put(w, ops[i]);
    }
    if (feed) *w = '\n';
  });
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    int32_t cp = decodeUtf8(s, i, len);
    if (cp < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      i += 1;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isPrintable(cp)) {
      out.append(s.substr(i, len));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            out.push_back(kHex[(cp >> 4) & 15]);
            out.push_back(kHex[cp & 15]);
          } else if (cp < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 15]);
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 15]);
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string formatMessage(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c != '%' || i + 1 == tmpl.size()) {
      out.push_back(c);
      continue;
    }
    char verb = tmpl[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (verb != 's' && verb != 'v' && verb != 'q') {
      out.push_back('%');
      out.push_back(verb);
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    if (verb == 'q') {
      out += quote(*next);
    } else {
      out.append(*next);
    }
    ++next;
  }
  return out;
}

namespace log {

std::string timestampPrefix(long long unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void line(std::string_view message) {
  std::string_view prefix = currentPrefix();
  const size_t length = prefix.size() + message.size();
  const char last = !message.empty() ? message.back() : length != 0 ? prefix.back() : '\0';
  const bool feed = length == 0 || last != '\n';
  emitLine(length + feed, [&](char* w) {
    w = put(w, prefix);
    w = put(w, message);
    if (feed) *w = '\n';
  });
}

void operands(std::initializer_list<std::string_view> ops) {
  // Short lines are built where they wait; a line with a large operand (a whole decoded body
  // value) is handed over in place with one writev, so logging it never copies the value.
  size_t total = 0;
  for (std::string_view op : ops) total += op.size() + 1;
  if (total <= kKeptBufferCapacity || ops.size() > 16) {
    emitOperands(ops.begin(), ops.size());
    return;
  }
  std::string_view prefix = currentPrefix();
  struct iovec iov[2 * 16 + 2];
  int n = 0;
  auto add = [&](std::string_view s) {
    if (s.empty()) return;
    iov[n].iov_base = const_cast<char*>(s.data());
    iov[n].iov_len = s.size();
    ++n;
  };
  add(prefix);
  bool first = true;
  char lastChar = 0;
  for (std::string_view op : ops) {
    if (!first) {
      add(" ");
      lastChar = ' ';
    }
    add(op);
    if (!op.empty()) lastChar = op.back();
    first = false;
  }
  if (lastChar != '\n') add("\n");
  writeBatch();  // the lines before it go first
  writeTurn();
  writeAllv(iov, n);
}

void valueLine(std::string_view tag, std::string_view value, bool verdict) {
  constexpr std::string_view kTrue = " true\n";
  constexpr std::string_view kFalse = " false\n";
  if (tag.size() + value.size() > kKeptBufferCapacity) {
    operands({tag, value, verdict ? "true" : "false"});
    return;
  }
  std::string_view prefix = currentPrefix();
  size_t length = prefix.size() + tag.size() + 1 + value.size() + (verdict ? kTrue : kFalse).size();
  emitLine(length, [&](char* w) {
    // The prefix has one size from year 1000 to 9999, and the tags are short: copied inline.
    if (prefix.size() == kPrefixSize) {
      std::memcpy(w, prefix.data(), kPrefixSize);
      w += kPrefixSize;
    } else {
      w = put(w, prefix);
    }
    w = putShort(w, tag);
    *w++ = ' ';
    w = put(w, value);
    // Constant sizes: copied inline.
    if (verdict) {
      std::memcpy(w, kTrue.data(), kTrue.size());
    } else {
      std::memcpy(w, kFalse.data(), kFalse.size());
    }
  });
}

void printf(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  line(formatMessage(tmpl, args));
}

void fatal(std::string_view message) {
  endBatch();
  tScheduleFlush = nullptr;  // the last line is written at once, after everything gathered
  writeTurn();
  line(message);
  ::_exit(1);
}

Batch::Batch() {
  if (tBatch == nullptr) tBatch = this;
}

Batch::~Batch() {
  if (tBatch == this) flush();
}

void Batch::flush() {
  if (tBatch != this) return;
  tBatch = nullptr;
  writeBatch();
}

void endBatch() {
  if (tBatch != nullptr) const_cast<Batch*>(tBatch)->flush();
}

void gatherPerTurn(std::function<void()> scheduleFlush) {
  writeTurn();
  static thread_local std::function<void()> holder;
  holder = std::move(scheduleFlush);
  tScheduleFlush = holder ? &holder : nullptr;
}

void flushTurn() { writeTurn(); }

void writeInBackground() { backgroundWriter().start(); }

uint64_t bytesWritten() { return gBytesWritten.load(std::memory_order_relaxed); }

size_t bytesWaiting() { return backgroundWriter().waitingBytes(); }

void flushAll() {
  endBatch();
  writeTurn();
  if (backgroundWriter().on()) backgroundWriter().writeAfterPending([] {});
}

void setFdForTesting(int fd) {
  if (backgroundWriter().on()) {
    backgroundWriter().writeAfterPending([fd] { gFd = fd < 0 ? 2 : fd; });
    return;
  }
  std::lock_guard lock(logMutex());
  gFd = fd < 0 ? 2 : fd;
}

}  // namespace log
}  // namespace screenproxy::base
