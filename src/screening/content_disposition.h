// How applications read the Content-Disposition of a multipart part: whether some reader takes
// the part as a text field, whether some takes it as a file, and every file name they take. The
// readers measured are the media-type rules of this system, PHP's form parser (quotes of both
// kinds, keys in any case), Werkzeug's (keys in exact case, its own unquoting) and busboy's
// (multer; a backslash escapes any character in a quoted string, "filename*" preferred). A value
// those readers may read apart in a way that matters and that is not worth reading each way is
// refused; Django's (quotes counted, escaped ones too, where it splits the parameters) is read
// as well. Pure: no I/O. Tested in tests/unit/screening/content_disposition_test.cpp and fuzzed by
// tests/fuzz/form_data_fuzz.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace screenproxy::screening {

struct DispositionReading {
  // Non-empty: why the part is refused.
  std::string refusal;
  // The form name of the media-type rules ("name" in any disposition type); empty without one.
  std::string name;
  // Some reader takes the part as a text field (its content is then screened as a value).
  bool text = false;
  // The file names readers take, the media-type rules' first (as written, before the last path
  // element is taken); empty when no reader takes the part as a file with a name.
  std::vector<std::string> fileNames;
};

// value: the part's first Content-Disposition; present: whether it has one at all.
DispositionReading readContentDisposition(std::string_view value, bool present);

// Whether a charset parameter names an encoding in which the ASCII letters of a value are the
// same bytes as in ASCII (UTF-8, US-ASCII, ISO-8859-1 and its Windows superset): text in any other
// (UTF-16, UTF-7, base64 as busboy takes it) could hide a value from the screening.
bool isAsciiCompatibleCharset(std::string_view charset);

}  // namespace screenproxy::screening
