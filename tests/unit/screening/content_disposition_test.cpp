// The readings of a multipart part's Content-Disposition: text or file for each reader, every
// file name they take, and the values refused because readers would take them apart.
#include "screening/content_disposition.h"

#include <gtest/gtest.h>

namespace screenproxy::screening {
namespace {

TEST(ContentDisposition, Readings) {
  struct Row {
    const char* name;
    const char* value;
    bool text;
    std::vector<std::string> fileNames;
  } rows[] = {
      {"text field", R"(form-data; name="q")", true, {}},
      {"file", R"(form-data; name="f"; filename="a.txt")", false, {"a.txt"}},
      {"any disposition type", R"(attachment; name="f"; filename="a.txt")", false, {"a.txt"}},
      // busboy skips another type; the others see the file: no text reading is made up.
      {"no name", R"(form-data; filename="a.txt")", false, {"a.txt"}},
      {"empty file name is a text part by the media-type rules",
       R"(form-data; filename="")",
       true,
       {}},
      {"file name given twice alike",
       R"(form-data; filename=a.php; filename=a.php)",
       false,
       {"a.php"}},
      // Werkzeug matches "filename" in exact case: to it the part is a text field.
      {"key in capitals", R"(form-data; FILENAME="a.txt")", true, {"a.txt"}},
      // PHP keeps white space before "=" in the key, so it sees no file name.
      {"blank before the equals sign", R"(form-data; filename ="a.txt")", true, {"a.txt"}},
      // PHP takes single quotes as quotes, here over the ";" that separates the file name.
      {"single quote swallows a parameter",
       R"(form-data; name=a'; filename="b.txt"; x=y')",
       true,
       {"b.txt"}},
      {"single-quoted file name", R"(form-data; filename='x.php')", false, {"'x.php'", "x.php"}},
      {"backslash escapes for busboy",
       R"(form-data; filename="a.ph\p")",
       false,
       {R"(a.ph\p)", "a.php"}},
      {"escaped quote read alike", R"(form-data; filename="a\"b.php")", false, {"a\"b.php"}},
      // Werkzeug unescapes nothing in a file name that starts as a Windows share.
      {"Windows share",
       R"(form-data; filename="\\\\srv\\x.php")",
       false,
       {R"(\\srv\x.php)", R"(\\\\srv\\x.php)"}},
      {"extended file name",
       "form-data; filename*=utf-8''x%2Ephp",
       true,
       {"x.php", "utf-8''x%2Ephp"}},
      {"extended file name in Latin-1",
       "form-data; filename*=ISO-8859-1''x%2Ephp; filename=a",
       false,
       {"a", "ISO-8859-1''x%2Ephp", "x.php"}},
      {"extended file name without a charset", "form-data; filename*=x.php", true, {"x.php"}},
      // Django splits at a ";" after an even count of quotes, escaped ones included.
      {"escaped quotes that Django splits at",
       R"(form-data; name="x\";filename=shell.php;y=\"")",
       true,
       {"shell.php"}},
  };
  for (const Row& r : rows) {
    DispositionReading got = readContentDisposition(r.value, true);
    EXPECT_EQ(got.refusal, "") << r.name;
    EXPECT_EQ(got.text, r.text) << r.name;
    EXPECT_EQ(got.fileNames, r.fileNames) << r.name;
  }
  DispositionReading none = readContentDisposition("", false);
  EXPECT_TRUE(none.text);
  EXPECT_TRUE(none.fileNames.empty());
  EXPECT_EQ(readContentDisposition(R"(form-data; name="q"; filename="a")", true).name, "q");
}

TEST(ContentDisposition, Refusals) {
  struct Row {
    const char* name;
    const char* value;
    const char* refusal;
  } rows[] = {
      {"unterminated quote", R"(form-data; name="q)",
       "malformed Content-Disposition: mime: invalid media parameter"},
      {"bare parameter", "form-data; name=q; junk",
       "malformed Content-Disposition: mime: invalid media parameter"},
      {"comma list", "form-data; name=q, filename=a.php",
       "malformed Content-Disposition: mime: invalid media parameter"},
      {"two names", "form-data; name=a; name=b",
       "malformed Content-Disposition: mime: duplicate parameter name"},
      {"two file names", "form-data; filename=a.txt; filename=b.php",
       "malformed Content-Disposition: mime: duplicate parameter name"},
      {"comma after the type", "form-data, name=q",
       "malformed Content-Disposition: mime: expected slash after first token"},
      {"no-break space between parameters", "form-data;\xC2\xA0name=q",
       "Content-Disposition outside the plain parameter syntax"},
      {"form feed between parameters", "form-data;\fname=q",
       "Content-Disposition outside the plain parameter syntax"},
      {"continued file name", "form-data; filename*0=a.; filename*1=php",
       "continued file name parameter"},
      {"file name in UTF-16", "form-data; filename*=utf-16le''x%00",
       "file name in a charset not read by the screening"},
      {"file name in base64", "form-data; filename*=base64''eC5waHA",
       "file name in a charset not read by the screening"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(readContentDisposition(r.value, true).refusal, r.refusal) << r.name;
  }
}

TEST(ContentDisposition, AsciiCompatibleCharsets) {
  for (const char* c : {"utf-8", "UTF8", "us-ascii", "ISO-8859-1", "latin1", "windows-1252"}) {
    EXPECT_TRUE(isAsciiCompatibleCharset(c)) << c;
  }
  for (const char* c : {"utf-16", "utf-16le", "utf-7", "base64", "hex", "iso-2022-jp", ""}) {
    EXPECT_FALSE(isAsciiCompatibleCharset(c)) << c;
  }
}

}  // namespace
}  // namespace screenproxy::screening
