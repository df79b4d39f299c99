// The strict JSON scanner of the JSON body source: checks that a body is exactly one JSON value
// (RFC 8259) and yields the decoded text members of a top-level object, the only values the
// screening tests. Nested values are validated but never built. Tested in
// tests/unit/screening/json_scan_test.cpp and fuzzed by tests/fuzz/json_scan_fuzz.cpp.
#pragma once

#include <cstddef>
#include <forward_list>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace screenproxy::screening {

// Lists and objects nested deeper than this are refused (the outermost value is level 1).
inline constexpr size_t kJsonMaxDepth = 10000;

// How often, in scanned bytes, the progress callback is offered a new offset.
inline constexpr size_t kJsonProgressInterval = size_t{1} << 20;

// The text members of a top-level object, keys and values decoded, one per distinct key: the
// last occurrence of a key decides, and a key whose last value is not text has no member. The
// order is that of the deciding occurrences. Empty when the document is not an object.
//
// Members view either the scanned document or decoded texts owned by this object: they stay
// valid while both live. Moving keeps them valid; copying is not offered.
class JsonTopLevelStrings {
 public:
  struct Member {
    std::string_view key;
    std::string_view value;
  };

  JsonTopLevelStrings() = default;
  JsonTopLevelStrings(JsonTopLevelStrings&&) = default;
  JsonTopLevelStrings& operator=(JsonTopLevelStrings&&) = default;
  JsonTopLevelStrings(const JsonTopLevelStrings&) = delete;
  JsonTopLevelStrings& operator=(const JsonTopLevelStrings&) = delete;

  const std::vector<Member>& members() const { return members_; }

 private:
  friend class JsonScanner;
  std::vector<Member> members_;
  // A list never moves its elements, so views into these strings survive later insertions (and
  // an empty one allocates nothing, unlike a deque).
  std::forward_list<std::string> decoded_;
};

// Called now and then with an offset before which the scanner will not read the document again
// and the result will hold no view; the offsets only grow.
using JsonScanProgress = std::function<void(size_t offset)>;

// Scans doc as one JSON value under the grammar of RFC 8259 with what Python's json module reads
// beyond it (the readers behind the proxy are the measure: whatever one of them reads is read):
// - white space is only space, tab, line feed and carriage return; nothing but white space may
//   surround the value (no byte-order mark, no second value: the caller takes a mark off);
// - NaN, Infinity and -Infinity are numbers;
// - strings: the escapes \" \\ \/ \b \f \n \r \t \uXXXX are decoded; a high surrogate escape
//   directly followed by a low one is one character, any other surrogate escape is U+FFFD; a raw
//   byte below 0x20 is an error; each byte that is not part of valid UTF-8 becomes U+FFFD;
// - a number of any magnitude is a number (1e400, 1e-400);
// - keys are compared after decoding, except that a key holding an unpaired surrogate escape or
//   a byte that is not part of UTF-8 equals only a key of the same raw bytes;
// - nesting deeper than kJsonMaxDepth is an error.
// Iterative: deep nesting costs a byte per level, not stack frames. On error the message names
// the fault and its offset; nothing is returned.
base::Result<JsonTopLevelStrings> scanJson(std::string_view doc,
                                           const JsonScanProgress& progress = {});

}  // namespace screenproxy::screening
