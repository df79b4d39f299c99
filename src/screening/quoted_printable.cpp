#include "screening/quoted_printable.h"

#include <cstdio>

#include "base/ascii.h"
#include "base/log.h"

namespace screenproxy::screening {
namespace {

bool isDiscardable(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string byteText(char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned char>(c));
  return buf;
}

}  // namespace

QuotedPrintableReader::QuotedPrintableReader(std::string_view in, bool complete)
    : in_(in), complete_(complete) {}

// Takes the next line off the input and prepares it: trailing white space dropped, a soft line
// break removed, the line end kept as it was sent. Returns false when there is none left.
bool QuotedPrintableReader::nextLine() {
  if (atEnd_) return false;
  size_t nl = in_.find('\n', pos_);
  std::string_view whole;
  if (nl == std::string_view::npos) {
    whole = in_.substr(pos_);
    pos_ = in_.size();
    atEnd_ = true;
  } else {
    whole = in_.substr(pos_, nl + 1 - pos_);
    pos_ = nl + 1;
  }
  std::string_view text = whole;
  while (!text.empty() && isDiscardable(text.back())) text.remove_suffix(1);
  lineEnd_ = {};
  if (!text.empty() && text.back() == '=') {
    std::string_view stripped = whole.substr(text.size());
    text.remove_suffix(1);
    bool lineBreak = stripped.starts_with("\n") || stripped.starts_with("\r\n");
    // A soft line break as the very last thing of the content is ignored; after it only a
    // line end may follow.
    bool finalSoftBreak = stripped.empty() && !text.empty() && atEnd_ && complete_;
    if (!lineBreak && !finalSoftBreak) {
      error_ = "quotedprintable: invalid bytes after =: " + base::quote(stripped);
    }
  } else if (whole.ends_with("\r\n")) {
    lineEnd_ = "\r\n";
  } else if (whole.ends_with("\n")) {
    lineEnd_ = "\n";
  }
  line_ = text;
  return true;
}

base::Result<size_t> QuotedPrintableReader::read(std::span<char> out) {
  size_t n = 0;
  while (n < out.size()) {
    if (line_.empty() && lineEnd_.empty()) {
      if (!error_.empty() || atEnd_) {
        if (n > 0) return n;
        if (!error_.empty()) return base::Error(error_);
        if (!complete_) return base::Error("unexpected EOF");
        return size_t{0};
      }
      nextLine();
      continue;
    }
    if (line_.empty()) {  // only the line end is left
      out[n++] = lineEnd_[0];
      lineEnd_.remove_prefix(1);
      continue;
    }
    char c = line_[0];
    if (c == '=') {
      // The escape's digits may be the line end kept after the text.
      char d1 = line_.size() > 1 ? line_[1] : (lineEnd_.empty() ? '\0' : lineEnd_[0]);
      char d2 = line_.size() > 2      ? line_[2]
                : line_.size() == 2   ? (lineEnd_.empty() ? '\0' : lineEnd_[0])
                : lineEnd_.size() > 1 ? lineEnd_[1]
                                      : '\0';
      bool haveTwo = line_.size() + lineEnd_.size() >= 3;
      if (haveTwo && base::isHexDigit(d1) && base::isHexDigit(d2)) {
        out[n++] = static_cast<char>(base::hexValue(d1) * 16 + base::hexValue(d2));
        // The digits are in the line's text: a line end never holds hexadecimal digits.
        line_.remove_prefix(3);
        continue;
      }
      if (line_.size() + lineEnd_.size() >= 2 && d1 != '\r' && d1 != '\n') {
        out[n++] = '=';  // not an escape: the "=" stands for itself
        line_.remove_prefix(1);
        continue;
      }
      if (n > 0) return n;
      char bad = !haveTwo ? '\0' : !base::isHexDigit(d1) ? d1 : d2;
      error_ = haveTwo ? "quotedprintable: invalid hex byte " + byteText(bad)
                       : std::string("quotedprintable: escape cut short");
      line_ = {};
      lineEnd_ = {};
      atEnd_ = true;
      return base::Error(error_);
    }
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && u != '\r' && u != '\n' && u < 0x80 && (u < ' ' || u > '~')) {
      if (n > 0) return n;
      error_ = "quotedprintable: invalid unescaped byte " + byteText(c) + " in body";
      line_ = {};
      lineEnd_ = {};
      atEnd_ = true;
      return base::Error(error_);
    }
    out[n++] = c;
    line_.remove_prefix(1);
  }
  return n;
}

base::Result<std::string> decodeQuotedPrintable(std::string_view in) {
  QuotedPrintableReader reader(in, true);
  std::string out;
  char buf[4096];
  for (;;) {
    base::Result<size_t> n = reader.read(buf);
    if (!n) return n.takeError();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace screenproxy::screening
