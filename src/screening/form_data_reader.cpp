#include "screening/form_data_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "base/ascii.h"
#include "base/log.h"
#include "screening/content_disposition.h"
#include "screening/media_type.h"
#include "screening/quoted_printable.h"
#include "screening/temp_file.h"

namespace screenproxy::screening {
namespace {

// How far the decoder walks between two hints that the bytes behind it are done with, and the
// size of the windows in which it looks for a delimiter, so that a large body is never touched
// all at once.
constexpr size_t kReleaseStep = size_t{4} << 20;
constexpr size_t kSearchWindow = size_t{1} << 20;

constexpr std::string_view kTransferEncoding = "Content-Transfer-Encoding";
constexpr std::string_view kUnexpectedEof = "unexpected EOF";
constexpr std::string_view kDelimiterAfterHeaders =
    "multipart: delimiter directly after a part's header block";
constexpr std::string_view kBoundaryInContent =
    "multipart: boundary after a line end that makes no delimiter";
constexpr std::string_view kBoundaryInPreamble = "multipart: boundary in the preamble";
constexpr std::string_view kPartsAfterClose = "multipart: boundary after the closing delimiter";

// Fixed costs by which the form memory budget counts what a part keeps besides its bytes.
constexpr int64_t kHeaderBlockCost = 400;
constexpr int64_t kEntryCost = 200;
constexpr int64_t kFileRecordCost = 100;

bool isLwsp(char c) { return c == ' ' || c == '\t'; }

// RFC 7230 tchar: the bytes of a header name.
bool isHeaderNameChar(char c) {
  return base::isAlpha(c) || base::isDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Header values may hold tab, space, visible ASCII and any byte from 0x80 up; no other control
// character and no DEL.
bool isHeaderValueByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7F);
}

bool allValueBytes(std::string_view s) {
  for (char c : s) {
    if (!isHeaderValueByte(c)) return false;
  }
  return true;
}

std::string_view trimLeftLwsp(std::string_view s) {
  while (!s.empty() && isLwsp(s.front())) s.remove_prefix(1);
  return s;
}

base::Error tooLarge() { return base::Error(std::string(kMessageTooLarge)); }

std::string quoteStart(std::string_view s) {
  constexpr size_t kShown = 80;  // enough to recognise the line in a message
  return base::quote(s.substr(0, kShown));
}

struct PartHead {
  http::HeaderMap headers;
  // The header block as the form memory budget counts it (see readHeaderBlock).
  int64_t size = kHeaderBlockCost;
};

// Where a part's content lies: [start, end). When the body ended before the content's
// delimiter, complete is false and end is where the bytes that surely belong to the content
// stop.
struct Content {
  size_t start;
  size_t end;
  bool complete;
};

class Decoder {
 public:
  Decoder(const MultipartInput& in, const MultipartLimits& limits)
      : in_(in),
        limits_(limits),
        body_(in.body),
        dashBoundary_("--" + in.boundary),
        dashBoundaryDash_(dashBoundary_ + "--"),
        nlDashBoundary_("\r\n" + dashBoundary_),
        budget_(limits.fileMemory + kFormMemoryExtra),
        fileMemory_(limits.fileMemory),
        headerLines_(limits.maxHeaderLines) {}

  ~Decoder() {
    if (spill_ && !keepSpill_) unlinkQuietly(spill_->path());
  }

  base::Result<DecodedMultipart> run();

 private:
  base::Result<bool> nextPart(PartHead& head);
  base::Result<std::string_view> readDelimiterLine(bool& atEnd);
  bool isDelimiterLine(std::string_view line);
  bool isClosingLine(std::string_view line) const;
  std::optional<std::string_view> readHeaderLine();
  base::Result<void> readHeaderBlock(PartHead& head);
  template <class Visit>
  void walkContinuations(Visit&& visit);
  base::Result<Content> findContent();
  int matchAfter(size_t at) const;
  base::Result<void> readTextPart(const std::string& name, const Content& c, bool qp,
                                  DecodedMultipart& out);
  base::Result<void> readFilePart(const std::string& name, const std::vector<std::string>& names,
                                  PartHead head, const Content& c, bool qp, DecodedMultipart& out);
  base::Result<void> openSpill();
  base::Result<void> spillRaw(std::string_view data, size_t bodyOffset);
  void maybeRelease(size_t pos);

  const MultipartInput& in_;
  MultipartLimits limits_;
  std::string_view body_;
  size_t pos_ = 0;
  std::string dashBoundary_;
  std::string dashBoundaryDash_;
  std::string nl_ = "\r\n";
  std::string nlDashBoundary_;
  int64_t partsRead_ = 0;
  int64_t partsFound_ = 0;
  int64_t budget_;       // remaining form memory budget
  int64_t fileMemory_;   // remaining file memory allowance
  int64_t headerLines_;  // remaining header-line allowance
  size_t released_ = 0;
  std::optional<TempFile> spill_;
  int64_t spillOffset_ = 0;
  bool keepSpill_ = false;
};

// A walk that starts again behind the last hint (copying a content whose end was searched for
// first) counts its steps from where it starts.
void Decoder::maybeRelease(size_t pos) {
  if (!in_.releaseBefore) return;
  if (pos < released_) {
    released_ = pos;
  } else if (pos >= released_ + kReleaseStep) {
    in_.releaseBefore(pos);
    released_ = pos;
  }
}

// One line up to and including its LF, at most kMaxDelimiterLine bytes; atEnd when the body
// ended first.
base::Result<std::string_view> Decoder::readDelimiterLine(bool& atEnd) {
  size_t left = body_.size() - pos_;
  const char* at = body_.data() + pos_;
  const void* lf = std::memchr(at, '\n', std::min(left, kMaxDelimiterLine));
  size_t len;
  if (lf != nullptr) {
    len = static_cast<const char*>(lf) - at + 1;
    atEnd = false;
  } else if (left > kMaxDelimiterLine) {
    return base::Error("multipart: NextPart: line longer than 4096 bytes");
  } else {
    len = left;
    atEnd = true;
  }
  pos_ += len;
  return std::string_view(at, len);
}

bool Decoder::isDelimiterLine(std::string_view line) {
  if (!line.starts_with(dashBoundary_)) return false;
  std::string_view rest = trimLeftLwsp(line.substr(dashBoundary_.size()));
  // A first delimiter line that ends in a bare LF sets bare LF line ends for the whole body.
  if (partsRead_ == 0 && rest == "\n") {
    nl_ = "\n";
    nlDashBoundary_ = "\n" + dashBoundary_;
  }
  return rest == nl_;
}

bool Decoder::isClosingLine(std::string_view line) const {
  if (!line.starts_with(dashBoundaryDash_)) return false;
  std::string_view rest = trimLeftLwsp(line.substr(dashBoundaryDash_.size()));
  return rest.empty() || rest == nl_;
}

// Finds the next part and reads its header block. False when the closing delimiter line came.
base::Result<bool> Decoder::nextPart(PartHead& head) {
  if (in_.boundary.empty()) return base::Error(std::string(kBoundaryEmpty));
  bool expectNewPart = false;
  for (;;) {
    maybeRelease(pos_);
    bool atEnd = false;
    base::Result<std::string_view> line = readDelimiterLine(atEnd);
    if (!line) return line.takeError();
    if (atEnd) {
      // The closing delimiter line may stop at the very end of the body without a line end.
      if (isClosingLine(*line)) return false;
      return base::Error("multipart: NextPart: unexpected end of body");
    }
    if (isDelimiterLine(*line)) {
      ++partsRead_;
      base::Result<void> read = readHeaderBlock(head);
      if (!read) return read.takeError();
      return true;
    }
    if (isClosingLine(*line)) {
      // Applications that take the boundary line by line, or anywhere, go on reading parts
      // after it.
      if (body_.substr(pos_).find(dashBoundary_) != std::string_view::npos) {
        return base::Error(std::string(kPartsAfterClose));
      }
      return false;
    }
    if (expectNewPart) {
      return base::Error("multipart: expecting a new Part; got line " + quoteStart(*line));
    }
    if (partsRead_ == 0) {
      // Some applications find the first delimiter anywhere in the preamble, even inside a line.
      if (line->find(dashBoundary_) != std::string_view::npos) {
        return base::Error(std::string(kBoundaryInPreamble));
      }
      continue;  // preamble
    }
    // The line end that separates a part's content from the delimiter line after it.
    if (*line == nl_) {
      expectNewPart = true;
      continue;
    }
    return base::Error("multipart: unexpected line in Next(): " + quoteStart(*line));
  }
}

// A header line without its line end (LF or CR LF, whatever the body's line ends); none at the
// end of the body.
std::optional<std::string_view> Decoder::readHeaderLine() {
  if (pos_ >= body_.size()) return std::nullopt;
  size_t lf = body_.find('\n', pos_);
  std::string_view line;
  if (lf == std::string_view::npos) {
    line = body_.substr(pos_);
    pos_ = body_.size();
  } else {
    line = body_.substr(pos_, lf - pos_);
    pos_ = lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return line;
}

// Continuation lines (those starting with a space or tab) after the current field line: visits
// " " and the line without surrounding spaces and tabs for each, as the value joins them.
template <class Visit>
void Decoder::walkContinuations(Visit&& visit) {
  while (pos_ < body_.size() && isLwsp(body_[pos_])) {
    while (pos_ < body_.size() && isLwsp(body_[pos_])) ++pos_;
    visit(std::string_view(" "));
    std::optional<std::string_view> line = readHeaderLine();
    if (!line) break;
    visit(base::trim(*line));
  }
}

// Reads header lines up to the empty line. The block may hold at most headerLines_ lines with a
// non-empty name, and its size, counted as kHeaderBlockCost plus, per distinct name, its length
// and kEntryCost, plus the length of every value, may not exceed budget_. Nothing is deducted.
base::Result<void> Decoder::readHeaderBlock(PartHead& head) {
  if (pos_ < body_.size() && isLwsp(body_[pos_])) {
    std::string_view line = readHeaderLine().value_or(std::string_view());
    return base::Error("malformed MIME header initial line: " + quoteStart(line));
  }
  int64_t left = budget_ - kHeaderBlockCost;
  int64_t lines = headerLines_;
  std::unordered_set<std::string> names;
  for (;;) {
    std::optional<std::string_view> first = readHeaderLine();
    if (!first) return base::Error("multipart: NextPart: unexpected end of body in part header");
    if (first->empty()) return {};
    size_t colon = first->find(':');
    if (colon == std::string_view::npos) {
      return base::Error("malformed MIME header: missing colon: " + quoteStart(*first));
    }
    std::string_view field = base::trim(*first);
    colon = field.find(':');
    std::string_view name = field.substr(0, colon);
    std::string_view firstValue = field.substr(colon + 1);

    // First walk: check the bytes and measure the value (leading spaces and tabs dropped, also
    // across joined lines) without copying, since a line can be as long as the body.
    size_t afterFirst = pos_;
    bool valid = allValueBytes(firstValue);
    size_t valueLength = 0;
    bool leading = true;
    auto measure = [&](std::string_view piece) {
      valid = valid && allValueBytes(piece);
      if (leading) {
        piece = trimLeftLwsp(piece);
        leading = piece.empty();
      }
      valueLength += piece.size();
    };
    measure(firstValue);
    walkContinuations(measure);
    for (char c : name) valid = valid && isHeaderNameChar(c);
    if (!valid) return base::Error("malformed MIME header line: " + quoteStart(field));
    if (name.empty()) continue;  // a line with an empty name is ignored

    if (--lines < 0) return tooLarge();
    std::string canonical = base::canonicalHeaderName(name);
    int64_t cost = static_cast<int64_t>(valueLength);
    if (!names.contains(canonical)) cost += static_cast<int64_t>(name.size()) + kEntryCost;
    left -= cost;
    if (left < 0) return tooLarge();
    head.size += cost;
    names.insert(canonical);

    // Second walk: build the value, now known to fit the budget.
    size_t end = pos_;
    pos_ = afterFirst;
    std::string value;
    value.reserve(valueLength);
    leading = true;
    auto append = [&](std::string_view piece) {
      if (leading) {
        piece = trimLeftLwsp(piece);
        leading = piece.empty();
      }
      value.append(piece);
    };
    append(firstValue);
    walkContinuations(append);
    pos_ = end;
    head.headers.addCanonical(std::move(canonical), std::move(value));
  }
}

// What follows the delimiter found at `at` decides whether it ends the content: a space, tab,
// CR, LF, "--" or the end of the body.
int Decoder::matchAfter(size_t at) const {
  if (at == body_.size()) return +1;
  char c = body_[at];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
  if (c == '-' && at + 1 < body_.size() && body_[at + 1] == '-') return +1;
  return -1;
}

// Finds the end of the content that starts at pos_ and moves pos_ there: the first line end
// followed by the delimiter (and a byte that ends it). The boundary after a line end that does
// not make a delimiter so (after a line end of the other kind, or followed by something else) is
// refused: applications that take bare LF or CR line ends, or the boundary whatever follows it,
// would end the content there and read parts the screening never saw. So is a delimiter right
// after the header block, which some applications take as an empty content and others as content.
base::Result<Content> Decoder::findContent() {
  size_t start = pos_;
  std::string_view rest = body_.substr(start);
  if (rest.starts_with(dashBoundary_)) return base::Error(std::string(kDelimiterAfterHeaders));
  if (std::string_view(dashBoundary_).starts_with(rest)) {
    pos_ = body_.size();
    return Content{start, start, false};
  }
  const size_t len = dashBoundary_.size();
  const size_t patLen = nlDashBoundary_.size();
  size_t from = start;
  for (;;) {
    size_t windowEnd = std::min(body_.size(), from + kSearchWindow + len);
    size_t at = body_.substr(0, windowEnd).find(dashBoundary_, from);
    if (at != std::string_view::npos) {
      char before = body_[at - 1];
      if (before == '\n' || before == '\r') {
        size_t nlStart = at - std::min(at, nl_.size());
        bool lineEnd = nlStart >= start && body_.compare(nlStart, nl_.size(), nl_) == 0;
        if (!lineEnd || matchAfter(at + len) < 0) {
          return base::Error(std::string(kBoundaryInContent));
        }
        pos_ = nlStart;
        return Content{start, nlStart, true};
      }
      from = at + 1;
      continue;
    }
    if (windowEnd == body_.size()) break;
    from = windowEnd - len + 1;
    maybeRelease(from);
  }
  // The body ended inside the content. Bytes at its very end that may still begin a delimiter do
  // not surely belong to the content.
  size_t end = body_.size();
  size_t tail = std::min(body_.size() - start, patLen - 1);
  size_t lastNl = body_.substr(body_.size() - tail).rfind(nlDashBoundary_[0]);
  if (lastNl != std::string_view::npos) {
    size_t at = body_.size() - tail + lastNl;
    if (std::string_view(nlDashBoundary_).starts_with(body_.substr(at))) end = at;
  }
  pos_ = body_.size();
  return Content{start, end, false};
}

base::Result<void> Decoder::readTextPart(const std::string& name, const Content& c, bool qp,
                                         DecodedMultipart& out) {
  std::string_view raw = body_.substr(c.start, c.end - c.start);
  std::string value;
  if (!qp) {
    // At most budget + 1 bytes are taken, so a content longer than the budget is refused as too
    // large even when the body then ends too early.
    if (static_cast<int64_t>(raw.size()) > budget_) return tooLarge();
    if (!c.complete) return base::Error(std::string(kUnexpectedEof));
    value.reserve(raw.size());
    for (size_t off = 0; off < raw.size(); off += kReleaseStep) {
      value.append(raw.substr(off, kReleaseStep));
      maybeRelease(c.start + off);
    }
  } else {
    QuotedPrintableReader reader(raw, c.complete);
    char buf[kSpillCopyBuffer];
    for (;;) {
      int64_t want = budget_ + 1 - static_cast<int64_t>(value.size());
      if (want <= 0) break;
      base::Result<size_t> n =
          reader.read(std::span<char>(buf, std::min<int64_t>(want, sizeof buf)));
      if (!n) return n.takeError();
      if (*n == 0) break;
      value.append(buf, *n);
      maybeRelease(c.start + reader.consumed());
    }
    if (static_cast<int64_t>(value.size()) > budget_) return tooLarge();
  }
  budget_ -= static_cast<int64_t>(value.size());
  out.values.add(name, std::move(value));
  return {};
}

base::Result<void> Decoder::openSpill() {
  if (spill_) return {};
  base::Result<TempFile> file = createTempFile(in_.spillDirectory, "multipart-");
  if (!file) return file.takeError();
  spill_ = std::move(*file);
  return {};
}

base::Result<void> Decoder::spillRaw(std::string_view data, size_t bodyOffset) {
  for (size_t off = 0; off < data.size(); off += kSpillCopyBuffer) {
    base::Result<void> w = spill_->writeAll(data.substr(off, kSpillCopyBuffer));
    if (!w) return w;
    maybeRelease(bodyOffset + off);
  }
  return {};
}

// A file part's content stays in memory while it fits the remaining file memory allowance;
// otherwise all of it goes to the body's one spill file, and neither allowance nor budget
// changes.
base::Result<void> Decoder::readFilePart(const std::string& name,
                                         const std::vector<std::string>& names, PartHead head,
                                         const Content& c, bool qp, DecodedMultipart& out) {
  budget_ -= head.size + kEntryCost + kFileRecordCost;
  if (budget_ < 0) return tooLarge();
  headerLines_ -= static_cast<int64_t>(head.headers.size());

  UploadedFile file;
  file.fileName = lastPathElement(names.front());
  for (size_t i = 1; i < names.size(); ++i) {
    std::string other = lastPathElement(names[i]);
    if (other != file.fileName && std::find(file.otherFileNames.begin(), file.otherFileNames.end(),
                                            other) == file.otherFileNames.end()) {
      file.otherFileNames.push_back(std::move(other));
    }
  }
  file.headers = std::move(head.headers);
  std::string_view raw = body_.substr(c.start, c.end - c.start);
  if (!qp) {
    if (!c.complete) return base::Error(std::string(kUnexpectedEof));
    auto size = static_cast<int64_t>(raw.size());
    if (size > fileMemory_) {
      if (auto r = openSpill(); !r) return r;
      if (auto r = spillRaw(raw, c.start); !r) return r;
      file.spillPath = spill_->path();
      file.offset = spillOffset_;
      spillOffset_ += size;
    } else {
      if (in_.bodyOwner) {
        file.contentView = raw;
        file.contentOwner = in_.bodyOwner;
      } else {
        file.content.assign(raw);
      }
      fileMemory_ -= size;
      budget_ -= size;
    }
    file.size = size;
  } else {
    QuotedPrintableReader reader(raw, c.complete);
    char buf[kSpillCopyBuffer];
    std::string memory;
    int64_t spilled = -1;  // bytes written to the spill file, -1 while the content is in memory
    for (;;) {
      base::Result<size_t> n = reader.read(buf);
      if (!n) return n.takeError();
      if (*n == 0) break;
      maybeRelease(c.start + reader.consumed());
      if (spilled >= 0) {
        if (auto r = spill_->writeAll(std::string_view(buf, *n)); !r) return r;
        spilled += static_cast<int64_t>(*n);
        continue;
      }
      memory.append(buf, *n);
      if (static_cast<int64_t>(memory.size()) > fileMemory_) {
        if (auto r = openSpill(); !r) return r;
        if (auto r = spill_->writeAll(memory); !r) return r;
        spilled = static_cast<int64_t>(memory.size());
        std::string().swap(memory);
      }
    }
    if (spilled >= 0) {
      file.spillPath = spill_->path();
      file.offset = spillOffset_;
      file.size = spilled;
      spillOffset_ += spilled;
    } else {
      file.size = static_cast<int64_t>(memory.size());
      fileMemory_ -= file.size;
      budget_ -= file.size;
      file.content = std::move(memory);
    }
  }
  out.files[name].push_back(std::move(file));
  return {};
}

// Base64 as Python's decoder takes it by default: characters outside the alphabet are dropped,
// and the rest must come in whole quadruples (with "=" padding); none when it does not.
std::optional<std::string> decodeBase64Leniently(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t quads = 0;
  for (char c : s) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) continue;
    ++quads;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (quads % 4 == 1) return std::nullopt;
  return out;
}

// A text field whose part names a charset in which the screened bytes would not be the value an
// application decodes (busboy decodes a text field by its part's charset, base64 and UTF-16
// included) is refused.
base::Result<void> checkTextCharset(const http::HeaderMap& headers) {
  std::string_view contentType = headers.value("Content-Type");
  if (base::toLowerCopy(contentType).find("charset") == std::string::npos) return {};
  MediaType mediaType = readMediaType(contentType);
  const std::string* charset = mediaType.ok() ? mediaType.param("charset") : nullptr;
  if (charset == nullptr || !isAsciiCompatibleCharset(*charset)) {
    return base::Error("multipart: text part in a charset not read by the screening");
  }
  return {};
}

base::Result<DecodedMultipart> Decoder::run() {
  DecodedMultipart out;
  for (;;) {
    PartHead head;
    base::Result<bool> more = nextPart(head);
    if (!more) return more.takeError();
    if (!*more) break;
    if (partsFound_ >= limits_.maxParts) return tooLarge();
    ++partsFound_;

    bool qp = false;
    if (const std::string* cte = head.headers.get(kTransferEncoding);
        cte && base::equalsIgnoreCase(*cte, "quoted-printable")) {
      // The decoded content is what the part carries; its encoding is no longer a header of it.
      int64_t removed = static_cast<int64_t>(kTransferEncoding.size()) + kEntryCost;
      for (std::string_view v : head.headers.values(kTransferEncoding)) {
        removed += static_cast<int64_t>(v.size());
      }
      head.headers.remove(kTransferEncoding);
      head.size -= removed;
      qp = true;
    }
    // Every part is read the way any application may read it (content_disposition.h): nameless
    // parts and other disposition types too, as a text field, a file, or both.
    const std::string* disposition = nullptr;
    for (const http::HeaderMap::Field& field : head.headers.fields()) {
      if (field.name != "Content-Disposition") continue;
      if (disposition != nullptr) {
        return base::Error("multipart: part with more than one Content-Disposition");
      }
      disposition = &field.value;
    }
    DispositionReading reading = readContentDisposition(
        disposition ? std::string_view(*disposition) : std::string_view(), disposition != nullptr);
    if (!reading.refusal.empty()) return base::Error("multipart: " + reading.refusal);
    if (reading.text) {
      if (auto r = checkTextCharset(head.headers); !r) return r.takeError();
    }

    bool base64 = false;
    if (const std::string* cte = head.headers.get(kTransferEncoding)) {
      base64 = base::equalsIgnoreCase(base::trim(*cte), "base64");
    }

    base::Result<Content> content = findContent();
    if (!content) return content.takeError();
    const std::string& name = reading.name;
    budget_ -= static_cast<int64_t>(name.size()) + kEntryCost;
    if (budget_ < 0) return tooLarge();
    if (reading.text) {
      if (auto r = readTextPart(name, *content, qp, out); !r) return r.takeError();
      // Applications take the content as sent, without the quoted-printable decoding.
      if (qp) {
        if (auto r = readTextPart(name, *content, false, out); !r) return r.takeError();
      }
      // Django decodes a base64 part (and takes it as sent when that fails).
      if (base64) {
        std::optional<std::string> decoded =
            decodeBase64Leniently(body_.substr(content->start, content->end - content->start));
        if (decoded) {
          if (static_cast<int64_t>(decoded->size()) > budget_) return tooLarge();
          budget_ -= static_cast<int64_t>(decoded->size());
          out.values.add(name, std::move(*decoded));
        }
      }
    }
    if (!reading.fileNames.empty()) {
      base::Result<void> read =
          readFilePart(name, reading.fileNames, std::move(head), *content, qp, out);
      if (!read) return read.takeError();
    } else if (!reading.text && !content->complete) {
      return base::Error(std::string(kUnexpectedEof));
    }
  }
  if (spill_) {
    spill_->close();
    keepSpill_ = true;
  }
  return out;
}

}  // namespace

std::string lastPathElement(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return "/";
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

base::Result<DecodedMultipart> readMultipart(const MultipartInput& input,
                                             const MultipartLimits& limits) {
  Decoder decoder(input, limits);
  return decoder.run();
}

}  // namespace screenproxy::screening
