#include "screening/json_scan.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "screening/json_readings.h"
#include "screening/last_occurrence.h"

namespace screenproxy::screening {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Text members up to this size are copied when progress is reported, so that a short member
// early in a large document does not keep the whole document resident; a longer one keeps its
// view (copying it would double its memory) and holds the progress offset back.
constexpr size_t kCopiedMemberLimit = kJsonProgressInterval;

// RFC 8259 §2: the only white space is space, tab, line feed and carriage return.
inline bool isJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline int hexDigit(char c) {
  if (isDigit(c)) return c - '0';
  unsigned char l = static_cast<unsigned char>(c | 0x20);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// The four hex digits at p (p + 4 <= end checked by the caller), or -1.
inline int32_t hex4(const char* p) {
  int a = hexDigit(p[0]), b = hexDigit(p[1]), c = hexDigit(p[2]), d = hexDigit(p[3]);
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

// The length of the valid UTF-8 sequence at p (a byte >= 0x80), or 0 when the byte does not
// start one: overlong forms, surrogates and code points past U+10FFFF are invalid.
inline size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  auto cont = [&](size_t i, unsigned char lo, unsigned char hi) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

bool isValidUtf8(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    size_t n = utf8SequenceLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// Decodes the body of a string that the scan already found well formed (every escape complete
// and valid, no raw control byte). Returns false when the text held something that is no
// character (an unpaired surrogate escape, a byte that is not part of UTF-8), which decodes to
// U+FFFD here but which readers keep apart from U+FFFD and from each other.
bool decodeString(std::string_view raw, std::string& out) {
  bool whole = true;
  out.reserve(raw.size());
  const char* p = raw.data();
  const char* end = p + raw.size();
  while (p < end) {
    const char* run = p;
    while (p < end && *p != '\\' && static_cast<unsigned char>(*p) < 0x80) ++p;
    out.append(run, p);
    if (p == end) break;
    if (*p != '\\') {
      auto* u = reinterpret_cast<const unsigned char*>(p);
      size_t n = utf8SequenceLength(u, reinterpret_cast<const unsigned char*>(end));
      if (n == 0) {
        out += kReplacement;
        whole = false;
        ++p;
      } else {
        out.append(p, n);
        p += n;
      }
      continue;
    }
    char e = p[1];
    p += 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        uint32_t cp = static_cast<uint32_t>(hex4(p));
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // Only a high surrogate directly followed by a low one makes a character; the
          // escape after an unpaired surrogate is decoded on its own.
          if (cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            int32_t lo = hex4(p + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              appendUtf8(out,
                         0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00));
              p += 6;
              break;
            }
          }
          out += kReplacement;
          whole = false;
          break;
        }
        appendUtf8(out, cp);
        break;
      }
      default:  // '"', '\\', '/'
        out.push_back(e);
        break;
    }
  }
  return whole;
}

}  // namespace

class JsonScanner {
 public:
  JsonScanner(std::string_view doc, const JsonScanProgress& progress)
      : begin_(doc.data()), p_(doc.data()), end_(doc.data() + doc.size()), progress_(progress) {
    nextProgress_ = progress_ ? kJsonProgressInterval : std::numeric_limits<size_t>::max();
    pauseAt_ = pausePoint();
  }

  base::Result<JsonTopLevelStrings> run();

 private:
  enum class State { kValue, kKey, kAfterValue };

  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  bool inDocument(std::string_view v) const { return v.data() >= begin_ && v.data() < end_; }

  bool fail(std::string_view what) {
    if (error_.empty()) {
      error_ = "json: ";
      error_ += what;
      error_ += " at offset ";
      error_ += std::to_string(offset());
    }
    return false;
  }

  // Most calls meet a structural byte at once, which the first comparison settles.
  void skipSpace() {
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' && isJsonSpace(*p_)) ++p_;
  }

  bool scanString(bool keep, std::string_view* text);
  bool scanStringOnward(bool keep, std::string_view* text, const char* at, bool high);
  std::string_view decoded(std::string_view raw);
  std::string_view distinctKey(std::string_view raw);
  bool scanNumber();
  bool scanLiteral(std::string_view word);
  void reportProgress();
  [[gnu::cold]] bool pauseString();
  const char* pausePoint() const;
  JsonTopLevelStrings finish();

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const JsonScanProgress& progress_;
  size_t nextProgress_;
  // Where the scan of a string that is not kept pauses to report progress (end_ for none), so
  // that one long nested text is not resident as a whole.
  const char* pauseAt_;
  size_t firstValueView_ = std::numeric_limits<size_t>::max();
  size_t keysOwned_ = 0;
  size_t valuesOwned_ = 0;
  std::string error_;
  bool lastWhole_ = true;  // whether the last decoded() text was made only of characters
  JsonTopLevelStrings result_;
  // The members of the top-level object as scanned, every occurrence of a key with its value
  // when that is text (a null view for any other value); finish() keeps the deciding ones.
  std::vector<JsonTopLevelStrings::Member>& scanned_ = result_.members_;
};

// The first byte in [p, stop) that is a quote, a backslash or a control byte, or stop when there
// is none. Sets high when a byte from 0x80 up comes before it.
inline const char* findStringSpecial(const char* p, const char* stop, bool& high) {
#if defined(__SSE2__)
  // Sixteen bytes at a time; the bytes passed are ORed together, so that one look at their top
  // bits at the end tells whether any was 0x80 or above.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i maxControl = _mm_set1_epi8(0x1F);
  __m128i passed = _mm_setzero_si128();
  while (stop - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, maxControl), v));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) {
      const unsigned before = (mask - 1) & ~mask;  // the bytes before the first special one
      high |= ((static_cast<unsigned>(_mm_movemask_epi8(v)) & before) |
               static_cast<unsigned>(_mm_movemask_epi8(passed))) != 0;
      return p + __builtin_ctz(mask);
    }
    passed = _mm_or_si128(passed, v);
    p += 16;
  }
  high |= _mm_movemask_epi8(passed) != 0;
#endif
  for (; p < stop; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
    high |= c >= 0x80;
  }
  return p;
}

// Scans a string whose opening quote is just behind p_ and leaves p_ after the closing quote.
// With keep, *text receives the decoded text: a view of the document when the raw bytes are
// already the decoded form (no escape, valid UTF-8), else a decoded copy in the result. The
// usual string, closed before any escape, control byte or pause point, is taken here; any
// other goes on in scanStringOnward.
[[gnu::always_inline]] inline bool JsonScanner::scanString(bool keep, std::string_view* text) {
  const char* stop = keep ? end_ : pauseAt_;
  bool high = false;
  const char* at = findStringSpecial(p_, stop, high);
  if (at >= stop || *at != '"') [[unlikely]] {
    return scanStringOnward(keep, text, at, high);
  }
  std::string_view raw(p_, static_cast<size_t>(at - p_));
  p_ = at + 1;  // behind the closing quote
  if (keep) {
    if (!high || isValidUtf8(raw)) {
      *text = raw;
    } else {
      *text = decoded(raw);
    }
  }
  return true;
}

// The rest of scanString from at, the first byte that did not close the string there; high
// tells whether a byte from 0x80 up came before it.
bool JsonScanner::scanStringOnward(bool keep, std::string_view* text, const char* at, bool high) {
  const char* start = p_;
  p_ = at;
  bool escaped = false;
  for (;;) {
    const char* stop = keep ? end_ : pauseAt_;
    // At the pause point, or behind it when progress fell due outside a string.
    if (p_ >= stop) {
      if (!pauseString()) return false;
      p_ = findStringSpecial(p_, keep ? end_ : pauseAt_, high);
      continue;
    }
    char c = *p_;
    if (c == '"') break;
    if (c != '\\') return fail("control character in string");
    // RFC 8259 §7: the escapes are \" \\ \/ \b \f \n \r \t and \u with four hex digits.
    escaped = true;
    if (end_ - p_ < 2) return fail("unterminated string");
    switch (p_[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p_ += 2;
        break;
      case 'u':
        if (end_ - p_ < 6 || hex4(p_ + 2) < 0) return fail("invalid \\u escape");
        p_ += 6;
        break;
      default:
        return fail("invalid escape");
    }
    p_ = findStringSpecial(p_, stop, high);
  }
  std::string_view raw(start, static_cast<size_t>(p_ - start));
  ++p_;  // the closing quote
  if (keep) {
    if (!escaped && (!high || isValidUtf8(raw))) {
      *text = raw;
    } else {
      *text = decoded(raw);
    }
  }
  return true;
}

// The decoded form of a string's raw bytes, owned by the result.
std::string_view JsonScanner::decoded(std::string_view raw) {
  std::string& out = result_.decoded_.emplace_front();
  lastWhole_ = decodeString(raw, out);
  return out;
}

// A key that holds something that is no character stands for itself alone: its raw bytes behind
// a byte that no decoded key holds (0xFF is never part of UTF-8). So it never takes the place of
// another key, as "q\ud800" and "q\udbff" (or "q" with a raw invalid byte and "q\ufffd") are
// different keys to the readers that keep unpaired surrogates or tell the bytes apart.
std::string_view JsonScanner::distinctKey(std::string_view raw) {
  std::string& out = result_.decoded_.emplace_front();
  out.reserve(raw.size() + 1);
  out.push_back('\xFF');
  out.append(raw);
  return out;
}

// RFC 8259 §6: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?. A number of any magnitude
// is read: past a double's range readers take it as an infinity, not as an error.
bool JsonScanner::scanNumber() {
  if (*p_ == '-') ++p_;
  if (p_ == end_ || !isDigit(*p_)) return fail("invalid number");
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    const char* fracStart = p_;
    while (p_ < end_ && isDigit(*p_)) ++p_;
    if (p_ == fracStart) return fail("invalid number");
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    const char* expStart = p_;
    while (p_ < end_ && isDigit(*p_)) ++p_;
    if (p_ == expStart) return fail("invalid number");
  }
  return true;
}

bool JsonScanner::scanLiteral(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    return fail("invalid literal");
  }
  p_ += word.size();
  return true;
}

// Offers the caller the offset before which nothing is read again. Keys and short text values
// seen so far are copied so that they hold no view behind that offset; longer text values of the
// top-level object keep their views and so hold the offset back.
void JsonScanner::reportProgress() {
  for (; keysOwned_ < scanned_.size(); ++keysOwned_) {
    std::string_view& key = scanned_[keysOwned_].key;
    if (inDocument(key)) key = result_.decoded_.emplace_front(key);
  }
  for (; valuesOwned_ < scanned_.size(); ++valuesOwned_) {
    std::string_view& value = scanned_[valuesOwned_].value;
    if (!inDocument(value)) continue;
    if (value.size() <= kCopiedMemberLimit) {
      value = result_.decoded_.emplace_front(value);
    } else {
      firstValueView_ = std::min(firstValueView_, static_cast<size_t>(value.data() - begin_));
    }
  }
  size_t safe = std::min(offset(), firstValueView_);
  progress_(safe);
  nextProgress_ = offset() + kJsonProgressInterval;
  pauseAt_ = pausePoint();
}

// A string scan stopped at its limit: the end of the document, or a pause point.
bool JsonScanner::pauseString() {
  if (p_ == end_) return fail("unterminated string");
  reportProgress();
  return true;
}

const char* JsonScanner::pausePoint() const {
  return nextProgress_ < static_cast<size_t>(end_ - begin_) ? begin_ + nextProgress_ : end_;
}

// Keeps the last occurrence of every key, and of those only the text values, in document order:
// the members scanned are thinned out in place. The keys of a typical object are gathered on
// the stack.
JsonTopLevelStrings JsonScanner::finish() {
  constexpr size_t kOnStack = 16;
  const size_t n = scanned_.size();
  std::array<std::string_view, kOnStack> keysHere;
  std::array<uint8_t, kOnStack> lastHere;
  std::vector<std::string_view> keysElsewhere;
  std::vector<uint8_t> lastElsewhere;
  if (n > kOnStack) {
    keysElsewhere.resize(n);
    lastElsewhere.resize(n);
  }
  const std::span<std::string_view> keys =
      n > kOnStack ? std::span<std::string_view>(keysElsewhere) : std::span(keysHere).first(n);
  const std::span<uint8_t> last =
      n > kOnStack ? std::span<uint8_t>(lastElsewhere) : std::span(lastHere).first(n);
  for (size_t i = 0; i < n; ++i) keys[i] = scanned_[i].key;
  lastOccurrences(keys, last);
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (last[i] && scanned_[i].value.data() != nullptr) scanned_[kept++] = scanned_[i];
  }
  scanned_.resize(kept);
  return std::move(result_);
}

base::Result<JsonTopLevelStrings> JsonScanner::run() {
  // One byte per open container: 1 for an object, 0 for a list. A string holds the first levels
  // without an allocation.
  std::string stack;
  skipSpace();
  const bool topObject = p_ < end_ && *p_ == '{';
  if (topObject) {
    // Room for the members of a typical object at once, not a move at 1, 2, 4 and 8.
    scanned_.reserve(16);
  }
  std::string_view key;
  State state = State::kValue;
  bool ok = true;

  while (ok) {
    switch (state) {
      case State::kValue: {
        if (p_ == end_) {
          ok = fail("unexpected end of input");
          break;
        }
        const bool member = topObject && stack.size() == 1;
        char c = *p_;
        if (c == '"') {
          ++p_;
          std::string_view text;
          ok = scanString(member, &text);
          if (ok && member) scanned_.push_back({key, text});
          state = State::kAfterValue;
          break;
        }
        if (member) scanned_.push_back({key, {}});
        if (c == '{' || c == '[') {
          if (stack.size() == kJsonMaxDepth) {
            ok = fail("nesting too deep");
            break;
          }
          stack.push_back(c == '{' ? 1 : 0);
          ++p_;
          skipSpace();
          if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
            ++p_;
            stack.pop_back();
            state = State::kAfterValue;
          } else {
            state = c == '{' ? State::kKey : State::kValue;
          }
          break;
        }
        switch (c) {
          case 't':
            ok = scanLiteral("true");
            break;
          case 'f':
            ok = scanLiteral("false");
            break;
          case 'n':
            ok = scanLiteral("null");
            break;
          // Python's json module reads these as numbers, so a document holding them is screened.
          case 'N':
            ok = scanLiteral("NaN");
            break;
          case 'I':
            ok = scanLiteral("Infinity");
            break;
          default:
            if (c == '-' && end_ - p_ > 1 && p_[1] == 'I') {
              ++p_;
              ok = scanLiteral("Infinity");
            } else if (c == '-' || isDigit(c)) {
              ok = scanNumber();
            } else {
              ok = fail("unexpected character");
            }
        }
        state = State::kAfterValue;
        break;
      }

      case State::kKey: {
        if (p_ == end_ || *p_ != '"') {
          ok = fail(p_ == end_ ? "unexpected end of input" : "expected a member name");
          break;
        }
        ++p_;
        const bool keep = topObject && stack.size() == 1;
        const char* keyStart = p_;
        lastWhole_ = true;
        ok = scanString(keep, &key);
        if (!ok) break;
        if (keep && !lastWhole_) {
          key = distinctKey(std::string_view(keyStart, static_cast<size_t>(p_ - 1 - keyStart)));
        }
        skipSpace();
        if (p_ == end_ || *p_ != ':') {
          ok = fail(p_ == end_ ? "unexpected end of input" : "expected ':'");
          break;
        }
        ++p_;
        skipSpace();
        state = State::kValue;
        break;
      }

      case State::kAfterValue: {
        if (offset() >= nextProgress_) reportProgress();
        skipSpace();
        if (stack.empty()) {
          if (p_ != end_) {
            fail("data after the value");
            return base::Error(error_);
          }
          if (!topObject) return JsonTopLevelStrings();
          return finish();
        }
        if (p_ == end_) {
          ok = fail("unexpected end of input");
          break;
        }
        const bool inObject = stack.back() != 0;
        char c = *p_;
        if (c == ',') {
          ++p_;
          skipSpace();
          state = inObject ? State::kKey : State::kValue;
        } else if (c == (inObject ? '}' : ']')) {
          ++p_;
          stack.pop_back();
        } else {
          ok = fail(inObject ? "expected ',' or '}'" : "expected ',' or ']'");
        }
        break;
      }
    }
  }
  return base::Error(error_);
}

base::Result<JsonTopLevelStrings> scanJson(std::string_view doc, const JsonScanProgress& progress) {
  return JsonScanner(doc, progress).run();
}

}  // namespace screenproxy::screening
