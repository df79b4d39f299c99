#include "screening/content_disposition.h"

#include <algorithm>
#include <optional>

#include "base/ascii.h"
#include "screening/media_type.h"

namespace screenproxy::screening {
namespace {

constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?=";

bool isSeparator(char c) { return kSeparators.find(c) != std::string_view::npos && c != '\0'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
// C's isspace, which PHP's parser uses.
bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One parameter as written.
struct RawParam {
  std::string_view name;
  std::string_view value;  // quotes included when quoted
  bool quoted = false;
};

// Reads value in the plain syntax: a token type and parameters of token names and token or
// quoted values, with only spaces and tabs between them. False for anything else (white space of
// other kinds, bytes from 0x80 up outside a quoted string), which the readers split apart
// differently and no client sends.
bool readPlain(std::string_view v, std::string_view& type, std::vector<RawParam>& params) {
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < v.size() && isBlank(v[i])) ++i;
  };
  auto token = [&] {
    size_t start = i;
    while (i < v.size() && isTokenChar(v[i])) ++i;
    return v.substr(start, i - start);
  };
  skipBlanks();
  type = token();
  if (type.empty()) return false;
  for (;;) {
    skipBlanks();
    if (i == v.size()) return true;
    if (v[i] != ';') return false;
    ++i;
    skipBlanks();
    if (i == v.size()) return true;  // a lone ";" at the end
    RawParam p;
    p.name = token();
    if (p.name.empty()) return false;
    skipBlanks();
    if (i == v.size() || v[i] != '=') return false;
    ++i;
    skipBlanks();
    if (i < v.size() && v[i] == '"') {
      size_t start = i++;
      for (; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size() && isSeparator(v[i + 1])) ++i;
        if (v[i] == '\r' || v[i] == '\n') return false;
      }
      if (i == v.size()) return false;
      ++i;
      p.value = v.substr(start, i - start);
      p.quoted = true;
    } else {
      p.value = token();
      if (p.value.empty()) return false;
    }
    params.push_back(p);
  }
}

// The readings of a quoted string's inside: the media-type rules' (a backslash before a
// separator stands for it, any other stands for itself), busboy's (a backslash stands for the
// character after it, whatever it is) and Werkzeug's and PHP's (only \\ and \" are escapes; for
// a file name Werkzeug keeps a leading \\ of a Windows share and then unescapes nothing).
std::string unquoteRules(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && isSeparator(s[i + 1])) ++i;
    out.push_back(s[i]);
  }
  return out;
}

std::string unquoteAny(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out.push_back(s[i]);
  }
  return out;
}

std::string unquoteBackslashAndQuote(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) ++i;
    out.push_back(s[i]);
  }
  return out;
}

// PHP's reading of a Content-Disposition: the value split at ";" outside quotes of either kind,
// each piece with a "=" split at it, the keys "name" and "filename" matched in any case (the last
// one counts), and a value read up to its closing quote or, unquoted, up to white space.
struct PhpReading {
  bool hasFileName = false;
  std::string fileName;
};

// The piece of s up to stop outside quotes (both kinds; a backslash before the quote that opened
// one does not close it); s moves past the piece and every stop after it.
std::string_view phpWord(std::string_view& s, char stop) {
  size_t i = 0;
  while (i < s.size() && s[i] != stop) {
    char quote = s[i];
    if (quote == '"' || quote == '\'') {
      ++i;
      while (i < s.size() && s[i] != quote)
        i += s[i] == '\\' && i + 1 < s.size() && s[i + 1] == quote ? 2 : 1;
      if (i < s.size()) ++i;
    } else {
      ++i;
    }
  }
  std::string_view word = s.substr(0, std::min(i, s.size()));
  while (i < s.size() && s[i] == stop) ++i;
  s.remove_prefix(std::min(i, s.size()));
  return word;
}

std::string phpValue(std::string_view s) {
  while (!s.empty() && isCSpace(s.front())) s.remove_prefix(1);
  if (s.empty()) return {};
  char quote = 0;
  if (s.front() == '"' || s.front() == '\'') {
    quote = s.front();
    s.remove_prefix(1);
  } else {
    size_t end = 0;
    while (end < s.size() && !isCSpace(s[end])) ++end;
    s = s.substr(0, end);
  }
  std::string out;
  for (size_t i = 0; i < s.size() && (quote == 0 || s[i] != quote); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || (quote && s[i + 1] == quote))) {
      ++i;
    }
    out.push_back(s[i]);
  }
  return out;
}

PhpReading readPhp(std::string_view cd) {
  PhpReading out;
  while (!cd.empty() && isCSpace(cd.front())) cd.remove_prefix(1);
  while (!cd.empty()) {
    std::string_view pair = phpWord(cd, ';');
    while (!cd.empty() && isCSpace(cd.front())) cd.remove_prefix(1);
    if (pair.find('=') == std::string_view::npos) continue;
    std::string_view key = phpWord(pair, '=');
    if (base::equalsIgnoreCase(key, "filename")) {
      out.hasFileName = true;
      out.fileName = phpValue(pair);
    }
  }
  return out;
}

// Django's reading: the value split at each ";" before which an even number of double quotes
// stands (escaped ones counted too), keys trimmed and lower-cased with a trailing "*" dropped, a
// value trimmed and, when quoted, unescaped for \\ and \"; an extended value (two single quotes)
// percent-decoded in its charset.
struct DjangoReading {
  bool hasFileName = false;
  std::vector<std::string> fileNames;
  bool unreadCharset = false;
};

DjangoReading readDjango(std::string_view cd) {
  DjangoReading out;
  size_t semi = cd.find(';');
  if (semi == std::string_view::npos) return out;
  std::string_view s = cd.substr(semi);
  while (!s.empty() && s.front() == ';') {
    s.remove_prefix(1);
    size_t end = s.find(';');
    while (end != std::string_view::npos && end > 0 &&
           std::count(s.begin(), s.begin() + static_cast<long>(end), '"') % 2 != 0) {
      end = s.find(';', end + 1);
    }
    if (end == std::string_view::npos) end = s.size();
    std::string_view piece = base::trim(s.substr(0, end), " \t\r\n\v\f");
    s.remove_prefix(end);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = base::toLowerCopy(base::trim(piece.substr(0, eq), " \t\r\n\v\f"));
    bool extended = false;
    if (key.ends_with('*')) {
      key.pop_back();
      extended = std::count(piece.begin(), piece.end(), '\'') == 2;
    }
    if (key != "filename") continue;
    std::string_view value = base::trim(piece.substr(eq + 1), " \t\r\n\v\f");
    std::string text(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      text = unquoteBackslashAndQuote(value.substr(1, value.size() - 2));
    }
    out.hasFileName = true;
    if (extended) {
      size_t q1 = text.find('\'');
      size_t q2 = text.find('\'', q1 + 1);
      if (!isAsciiCompatibleCharset(std::string_view(text).substr(0, q1))) {
        out.unreadCharset = true;
        continue;
      }
      if (std::optional<std::string> decoded =
              percentDecode(std::string_view(text).substr(q2 + 1))) {
        out.fileNames.push_back(std::move(*decoded));
      }
    } else {
      out.fileNames.push_back(std::move(text));
    }
  }
  return out;
}

void addName(std::vector<std::string>& names, std::string name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    names.push_back(std::move(name));
  }
}

}  // namespace

bool isAsciiCompatibleCharset(std::string_view charset) {
  static constexpr std::string_view kAllowed[] = {
      "utf-8",  "utf8",       "us-ascii",  "ascii",        "iso-8859-1",
      "latin1", "iso_8859-1", "iso8859-1", "windows-1252", "cp1252",
  };
  for (std::string_view a : kAllowed) {
    if (base::equalsIgnoreCase(charset, a)) return true;
  }
  return false;
}

DispositionReading readContentDisposition(std::string_view value, bool present) {
  DispositionReading out;
  if (!present) {
    // Werkzeug reads a part without a disposition as a field without a name.
    out.text = true;
    return out;
  }
  MediaType rules = readMediaType(value);
  if (!rules.ok()) {
    out.refusal = "malformed Content-Disposition: " + rules.fault;
    return out;
  }
  std::string_view type;
  std::vector<RawParam> params;
  params.reserve(4);
  if (!readPlain(value, type, params)) {
    out.refusal = "Content-Disposition outside the plain parameter syntax";
    return out;
  }
  if (const std::string* name = rules.param("name")) out.name = *name;

  // The media-type rules: a non-empty "filename" (an extended "filename*" in place of it) makes a
  // file part, and anything else a text part.
  const std::string* rulesFile = rules.param("filename");
  if (rulesFile != nullptr && !rulesFile->empty()) {
    out.fileNames.push_back(*rulesFile);
  } else {
    out.text = true;
  }

  bool werkzeugFile = false;  // keys in exact case; "filename*" is its "filename"
  bool busboyFile = false;    // keys in any case
  for (const RawParam& p : params) {
    std::string lower = base::toLowerCopy(p.name);
    if (lower == "filename") {
      werkzeugFile |= p.name == "filename";
      busboyFile = true;
      std::string_view inside = p.quoted ? p.value.substr(1, p.value.size() - 2) : p.value;
      if (p.quoted && inside.find('\\') != std::string_view::npos) {
        addName(out.fileNames, unquoteRules(inside));
        addName(out.fileNames, unquoteAny(inside));
        addName(out.fileNames, inside.starts_with("\\\\") ? std::string(inside)
                                                          : unquoteBackslashAndQuote(inside));
      } else {
        addName(out.fileNames, std::string(inside));
      }
    } else if (lower == "filename*") {
      werkzeugFile |= p.name == "filename*";
      busboyFile = true;
      std::string_view raw = p.quoted ? p.value.substr(1, p.value.size() - 2) : p.value;
      // A reader without the charset'language' form takes the value as written.
      addName(out.fileNames, std::string(raw));
      size_t q1 = raw.find('\'');
      size_t q2 = q1 == std::string_view::npos ? q1 : raw.find('\'', q1 + 1);
      if (q2 != std::string_view::npos) {
        if (!isAsciiCompatibleCharset(raw.substr(0, q1))) {
          out.refusal = "file name in a charset not read by the screening";
          return out;
        }
        if (std::optional<std::string> decoded = percentDecode(raw.substr(q2 + 1))) {
          addName(out.fileNames, std::move(*decoded));
        }
      }
    } else if (lower.starts_with("filename*")) {
      // Continued file names (RFC 2231) are joined by number by some readers and in the order
      // written by others.
      out.refusal = "continued file name parameter";
      return out;
    }
  }
  PhpReading php = readPhp(value);
  if (php.hasFileName) addName(out.fileNames, php.fileName);
  DjangoReading django = readDjango(value);
  if (django.unreadCharset) {
    out.refusal = "file name in a charset not read by the screening";
    return out;
  }
  for (std::string& name : django.fileNames) addName(out.fileNames, std::move(name));
  // busboy skips a part of another disposition type; the other readers take every part.
  bool busboyReads = base::equalsIgnoreCase(type, "form-data");
  if (!werkzeugFile || !php.hasFileName || !django.hasFileName || (busboyReads && !busboyFile)) {
    out.text = true;
  }
  std::erase_if(out.fileNames, [](const std::string& n) { return n.empty(); });
  return out;
}

}  // namespace screenproxy::screening
