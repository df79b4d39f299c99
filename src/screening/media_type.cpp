#include "screening/media_type.h"

#include <array>
#include <optional>

#include "base/ascii.h"

namespace screenproxy::screening {
namespace {

constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?=";

// Byte classes from one table: a lookup per byte instead of a search of the separator list.
enum : unsigned char { kSeparatorByte = 1, kTokenByte = 2 };
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (char c : kSeparators) t[static_cast<unsigned char>(c)] |= kSeparatorByte;
  for (int c = 0x21; c < 0x7f; ++c) {
    if (!(t[static_cast<size_t>(c)] & kSeparatorByte)) t[static_cast<size_t>(c)] |= kTokenByte;
  }
  return t;
}();

bool isSeparator(char c) { return kByteClass[static_cast<unsigned char>(c)] & kSeparatorByte; }

// Length of the Unicode white-space character that s starts with, 0 when it starts with none.
// The multi-byte ones are matched on their UTF-8 encodings: NEL, NO-BREAK SPACE, OGHAM SPACE
// MARK, U+2000..U+200A, LINE and PARAGRAPH SEPARATOR, NARROW NO-BREAK SPACE, MEDIUM
// MATHEMATICAL SPACE and IDEOGRAPHIC SPACE.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (b(0)) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return 1;
    case 0xC2:
      return s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:
      return s.size() >= 3 && b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (s.size() < 3) return 0;
      if (b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
        return b(2) >= 0x80 ? 3 : 0;
      }
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3:
      return s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Length of the Unicode white-space character that s ends with, 0 when it ends with none.
size_t trailingSpace(std::string_view s) {
  for (size_t len : {1, 2, 3}) {
    if (s.size() >= len && leadingSpace(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

std::string_view trimLeftSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  return s;
}

std::string_view trimSpace(std::string_view s) {
  s = trimLeftSpace(s);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

// Lower-cases by Unicode rules as far as they can make a token: besides ASCII, LATIN CAPITAL
// LETTER I WITH DOT ABOVE becomes "i" and KELVIN SIGN becomes "k". A backend that lower-cases
// by Unicode rules reads "multİpart/form-data" as the multipart type, so the screening must too.
std::string lowerType(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i, 2) == "\xC4\xB0") {
      out.push_back('i');
      i += 1;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(base::toLower(s[i]));
    }
  }
  return out;
}

// Splits a leading token off s; the token is empty when s does not start with one.
std::pair<std::string_view, std::string_view> consumeToken(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  return {s.substr(0, n), s.substr(n)};
}

std::string_view checkType(std::string_view type) {
  auto [first, rest] = consumeToken(type);
  if (first.empty()) return kNoMediaType;
  if (rest.empty()) return {};
  if (rest[0] != '/') return kExpectedSlash;
  auto [second, tail] = consumeToken(rest.substr(1));
  if (second.empty()) return kExpectedToken;
  if (!tail.empty()) return kUnexpectedContent;
  return {};
}

struct Value {
  std::string text;
  std::string_view rest;
};

// A token or a quoted string. In a quoted string a backslash before a separator stands for that
// separator and any other backslash for itself (senders that do not escape backslashes in
// Windows paths depend on it); CR, LF or a missing closing quote make it malformed.
std::optional<Value> consumeValue(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s[0] != '"') {
    auto [token, rest] = consumeToken(s);
    if (token.empty()) return std::nullopt;
    return Value{std::string(token), rest};
  }
  std::string text;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return Value{std::move(text), s.substr(i + 1)};
    if (c == '\\' && i + 1 < s.size() && isSeparator(s[i + 1])) {
      text.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    text.push_back(c);
  }
  return std::nullopt;
}

struct Param {
  std::string name;
  std::string value;
  std::string_view rest;
};

std::optional<Param> consumeParam(std::string_view s) {
  s = trimLeftSpace(s);
  if (s.empty() || s[0] != ';') return std::nullopt;
  s = trimLeftSpace(s.substr(1));
  auto [name, afterName] = consumeToken(s);
  if (name.empty()) return std::nullopt;
  s = trimLeftSpace(afterName);
  if (s.empty() || s[0] != '=') return std::nullopt;
  s = trimLeftSpace(s.substr(1));
  std::optional<Value> value = consumeValue(s);
  if (!value) return std::nullopt;
  return Param{base::toLowerCopy(name), std::move(value->text), value->rest};
}

// charset'language'percent-encoded text; only us-ascii and utf-8 are understood.
std::optional<std::string> decodeExtended(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = base::toLowerCopy(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return percentDecode(v.substr(q2 + 1));
}

using ParamMap = std::map<std::string, std::string>;

// RFC 2231: an extended single parameter ("name*") alone counts; otherwise the pieces "name*0",
// "name*1", ... (each possibly percent-encoded as "name*N*") are joined up to the first gap.
void stitchExtended(const std::map<std::string, ParamMap>& extended, ParamMap& params) {
  for (const auto& [name, pieces] : extended) {
    if (auto single = pieces.find(name + "*"); single != pieces.end()) {
      if (std::optional<std::string> decoded = decodeExtended(single->second)) {
        params[name] = std::move(*decoded);
      }
      continue;
    }
    std::string joined;
    bool any = false;
    for (size_t n = 0;; ++n) {
      std::string plain = name + "*" + std::to_string(n);
      if (auto it = pieces.find(plain); it != pieces.end()) {
        any = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(plain + "*");
      if (it == pieces.end()) break;
      any = true;
      std::optional<std::string> decoded =
          n == 0 ? decodeExtended(it->second) : percentDecode(it->second);
      if (decoded) joined += *decoded;
    }
    if (any) params[name] = std::move(joined);
  }
}

}  // namespace

bool isTokenChar(char c) { return kByteClass[static_cast<unsigned char>(c)] & kTokenByte; }

// "%XX" escapes only; any other "%" makes the whole text undecodable.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !base::isHexDigit(s[i + 1]) || !base::isHexDigit(s[i + 2])) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(base::hexValue(s[i + 1]) * 16 + base::hexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

const std::string* MediaType::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? nullptr : &it->second;
}

MediaType readMediaType(std::string_view value) {
  MediaType mt;
  size_t semi = value.find(';');
  std::string type = lowerType(trimSpace(value.substr(0, semi)));
  if (std::string_view fault = checkType(type); !fault.empty()) {
    mt.fault = fault;
    return mt;
  }
  mt.type = type;
  mt.declaredType = std::move(type);

  ParamMap params;
  std::map<std::string, ParamMap> extended;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  while (!rest.empty()) {
    rest = trimLeftSpace(rest);
    if (rest.empty()) break;
    std::optional<Param> p = consumeParam(rest);
    if (!p) {
      if (trimSpace(rest) == ";") break;  // a lone trailing ";" is no parameter
      mt.fault = kInvalidParameter;
      return mt;
    }
    ParamMap* target = &params;
    if (size_t star = p->name.find('*'); star != std::string::npos) {
      target = &extended[p->name.substr(0, star)];
    }
    auto [it, inserted] = target->emplace(p->name, p->value);
    if (!inserted && it->second != p->value) {
      mt.type.clear();
      mt.fault = kDuplicateParameter;
      return mt;
    }
    rest = p->rest;
  }
  stitchExtended(extended, params);
  mt.params = std::move(params);
  return mt;
}

const MediaType& cachedMediaType(std::string_view contentType) {
  // Longer values are read every time, and not kept.
  constexpr size_t kKeptValue = 512;
  thread_local std::string lastValue;
  thread_local MediaType last;
  thread_local bool kept = false;
  if (kept && lastValue == contentType) return last;
  last = readMediaType(contentType);
  kept = contentType.size() <= kKeptValue;
  if (kept) {
    lastValue.assign(contentType);
  } else {
    std::string().swap(lastValue);
  }
  return last;
}

}  // namespace screenproxy::screening
