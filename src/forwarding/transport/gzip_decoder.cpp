/*
 * Inflates a gzip body piece by piece through one zlib stream. decode() runs until the output is
 * full or zlib can make no progress, resetting the stream at each member's end. inMember_ carries
 * over between calls, so finish() can tell a complete body from a truncated one.
 */
#include "forwarding/transport/gzip_decoder.h"

#include <zlib.h>

namespace screenproxy::forwarding::transport {

struct GzipDecoder::State {
  z_stream z{};
  bool initialised = false;
};

GzipDecoder::GzipDecoder() : s_(std::make_unique<State>()) {
  // 16 + MAX_WBITS: gzip framing only; a zlib or raw stream is a header-check error.
  if (inflateInit2(&s_->z, 16 + MAX_WBITS) == Z_OK) s_->initialised = true;
}

GzipDecoder::~GzipDecoder() {
  if (s_->initialised) inflateEnd(&s_->z);
}

GzipDecoder::Status GzipDecoder::decode(std::string_view in, std::span<char> out, size_t& consumed,
                                        size_t& produced) {
  consumed = 0;
  produced = 0;
  if (!s_->initialised) {
    error_ = "gzip: cannot initialise decoder";
    return Status::failed;
  }
  if (!error_.empty()) return Status::failed;
  z_stream& z = s_->z;
  // With in empty, an open member still gets a turn: inflate() may hold output that did not fit in
  // the last call.
  while (!in.empty() || inMember_) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(out.size() - produced);
    if (z.avail_out == 0) break;
    // Set before inflate() runs, so a single header byte already counts as a begun member and
    // finish() reports the cut.
    if (!in.empty()) inMember_ = true;
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t usedIn = in.size() - z.avail_in;
    size_t madeOut = (out.size() - produced) - z.avail_out;
    consumed += usedIn;
    produced += madeOut;
    in.remove_prefix(usedIn);
    if (rc == Z_STREAM_END) {
      // The next bytes, if any, must begin another member.
      inMember_ = false;
      inflateReset(&z);
      continue;
    }
    // Z_BUF_ERROR only means no progress was possible; the stream stays usable for the next call.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && usedIn == 0 && madeOut == 0)) break;  // needs more
    if (rc != Z_OK) {
      error_ = std::string("gzip: ") + (z.msg ? z.msg : "invalid compressed data");
      return Status::failed;
    }
  }
  return Status::ok;
}

GzipDecoder::Status GzipDecoder::finish() {
  if (!error_.empty()) return Status::failed;
  if (inMember_) {
    error_ = "gzip: unexpected end of compressed body";
    return Status::failed;
  }
  return Status::ok;
}

}  // namespace screenproxy::forwarding::transport
