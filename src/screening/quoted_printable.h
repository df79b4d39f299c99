// Quoted-printable decoding (RFC 2045 section 6.7) of multipart part contents, read in pieces.
// Pure: no I/O. Tested in tests/unit/screening/quoted_printable_test.cpp.
//
// Lenient where senders are known to be sloppy: "=\n" is a soft line break like "=\r\n", a CR or
// LF not preceded by "=" passes through, a soft line break at the very end of the content is
// ignored, "=" not followed by two hexadecimal digits (either case) stands for itself unless a
// line end follows it, and bytes from 0x80 up pass through. White space at the end of a line is
// dropped. Faults: a control character other than tab, CR and LF or DEL in the text, "=" before a
// CR or LF inside a line, and anything but a line end after a soft line break.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace screenproxy::screening {

class QuotedPrintableReader {
 public:
  // in is the whole encoded content; complete is false when the body ended before the content's
  // delimiter, so that its end is an unexpected one.
  QuotedPrintableReader(std::string_view in, bool complete);

  // Decodes up to out.size() bytes. Returns the number decoded, 0 at the end. A fault is
  // reported once the bytes decoded before it have been returned, and again on every later call.
  base::Result<size_t> read(std::span<char> out);
  // How many input bytes have been taken so far.
  size_t consumed() const { return pos_; }

 private:
  bool nextLine();

  std::string_view in_;
  bool complete_;
  size_t pos_ = 0;
  // The current line: its text, then the line end that it keeps ("\r\n", "\n" or none).
  std::string_view line_;
  std::string_view lineEnd_;
  bool atEnd_ = false;  // the line read last was the content's last
  std::string error_;   // a fault found while reading a line, reported after the line
};

// Decodes all of in; for tests and small inputs.
base::Result<std::string> decodeQuotedPrintable(std::string_view in);

}  // namespace screenproxy::screening
