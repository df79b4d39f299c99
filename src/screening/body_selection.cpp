// The choice of the body source by the request's media type, and the lines of refused and
// unavailable bodies. Tested in tests/unit/screening/body_sources_test.cpp.
#include "base/ascii.h"
#include "base/log.h"
#include "screening/body_sources.h"
#include "screening/media_type.h"
#include "screening/value_check.h"

namespace screenproxy::screening {
namespace {

enum class Covered { kNone, kJson, kUrlEncoded, kMultipart };

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

bool endsWithIgnoreCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         base::equalsIgnoreCase(s.substr(s.size() - suffix.size()), suffix);
}

// The covered type a media type (type "/" subtype, any letter case) names.
Covered coveredType(std::string_view type) {
  if (base::equalsIgnoreCase(type, "application/json")) return Covered::kJson;
  if (startsWithIgnoreCase(type, "application/") && endsWithIgnoreCase(type, "+json")) {
    return Covered::kJson;
  }
  if (base::equalsIgnoreCase(type, "application/x-www-form-urlencoded")) {
    return Covered::kUrlEncoded;
  }
  if (base::equalsIgnoreCase(type, "multipart/form-data")) return Covered::kMultipart;
  return Covered::kNone;
}

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The media type as applications cut it: the first word of the value, up to ";", "," or white
// space. Set nonAscii when a byte from 0x80 up comes before the cut.
std::string_view leadingWord(std::string_view value, bool& nonAscii) {
  size_t i = 0;
  while (i < value.size() && isAsciiSpace(value[i])) ++i;
  size_t start = i;
  nonAscii = false;
  for (; i < value.size(); ++i) {
    char c = value[i];
    if (c == ';' || c == ',' || isAsciiSpace(c)) break;
    nonAscii |= static_cast<unsigned char>(c) >= 0x80;
  }
  return value.substr(start, i - start);
}

std::string_view tagOf(Covered covered) {
  switch (covered) {
    case Covered::kJson:
      return kJsonTag;
    case Covered::kUrlEncoded:
      return kFormTag;
    default:
      return kMultiformTag;
  }
}

// Whether a Content-Encoding names a compression that a body parser may undo before it reads the
// body (Express's inflates gzip, deflate and br). Other codings are no compression any reader
// undoes, and leave the body as the screening reads it.
bool isCompression(std::string_view value) {
  static constexpr std::string_view kCompressions[] = {"gzip",     "x-gzip",     "deflate", "br",
                                                       "compress", "x-compress", "zstd"};
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view coding = base::trim(value.substr(0, comma));
    for (std::string_view c : kCompressions) {
      if (base::equalsIgnoreCase(coding, c)) return true;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string sourceLine(std::string_view tag, std::string_view what, std::string_view reason) {
  std::string line;
  line.reserve(tag.size() + what.size() + reason.size() + 2);
  line.append(tag).append(" ").append(what).append(" ").append(reason);
  return line;
}

// The block source of a body refused under tag (static texts, as the metrics keep them).
std::string_view refusedSource(std::string_view tag) {
  if (tag == kJsonTag) return kJsonRefusedSource;
  if (tag == kFormTag) return kFormRefusedSource;
  if (tag == kMultiformTag) return kMultiformRefusedSource;
  return kBodyRefusedSource;
}

BodySelection refuse(std::string_view tag, std::string_view reason) {
  BodySelection out;
  out.source = BodySource::kRefused;
  out.refusal = sourceLine(tag, "refused:", reason);
  noteBlockSource(refusedSource(tag));
  return out;
}

}  // namespace

void logRefusal(std::string_view tag, std::string_view reason) {
  base::log::line(sourceLine(tag, "refused:", reason));
  noteBlockSource(refusedSource(tag));
}

void logUnavailable(std::string_view tag, std::string_view cause) {
  base::log::line(sourceLine(tag, "unavailable:", cause));
}

BodySelection selectBodySource(std::string_view contentType) {
  if (contentType.empty()) return {};
  bool nonAscii = false;
  std::string_view word = leadingWord(contentType, nonAscii);
  Covered covered = coveredType(word);
  if (covered == Covered::kNone && !nonAscii) return {};
  // The media-type rules lower-case a few letters beyond ASCII as well: what they read as a
  // covered type is screened as one.
  const MediaType& mediaType = cachedMediaType(contentType);
  if (covered == Covered::kNone) {
    covered = coveredType(mediaType.declaredType);
    if (covered == Covered::kNone) return {};
  }
  if (!mediaType.ok()) {
    return refuse(tagOf(covered), std::string("malformed Content-Type: ") + mediaType.fault);
  }
  if (coveredType(mediaType.type) != covered) {
    return refuse(tagOf(covered), "malformed Content-Type: " + mediaType.type);
  }
  BodySelection out;
  out.source = covered == Covered::kJson ? BodySource::kJson : BodySource::kForm;
  return out;
}

BodySelection selectBodySource(const http::HeaderMap& header) {
  const std::string* first = nullptr;
  const std::string* encoding = nullptr;
  for (const http::HeaderMap::Field& field : header.fields()) {
    if (field.name == "Content-Encoding" && isCompression(field.value)) encoding = &field.value;
    if (field.name != "Content-Type") continue;
    // Applications differ in which of several fields they read (the first, the last, all joined).
    if (first != nullptr) return refuse("[body]", "more than one Content-Type field");
    first = &field.value;
  }
  if (first == nullptr) return {};
  BodySelection selection = selectBodySource(*first);
  // Some body parsers inflate a compressed body before they read it (Express's); the screening
  // reads the body as sent.
  if (encoding != nullptr && selection.source != BodySource::kNone &&
      selection.source != BodySource::kRefused) {
    return refuse(selection.source == BodySource::kJson ? kJsonTag : kFormTag,
                  "Content-Encoding " + *encoding + " not read by the screening");
  }
  return selection;
}

}  // namespace screenproxy::screening
