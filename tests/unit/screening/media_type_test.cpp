#include "screening/media_type.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace screenproxy::screening {
namespace {

using Params = std::map<std::string, std::string>;

// One input with everything the reader must return for it, faulty input included. Rows with
// kInvalidParameter still expect the type but no parameters, not even the good ones read before
// the fault. Rows with kDuplicateParameter, or with a fault in the type itself, expect both to be
// empty.
struct Case {
  const char* name;
  std::string input;
  std::string type;
  // Compared as a whole map, so an unexpected extra parameter fails the row just as a missing one
  // does, while the order in the input does not matter.
  Params params;
  // Left out in rows that expect no fault; the result's fault must then equal an empty view.
  std::string_view fault = {};
};

const Case kCases[] = {
    // The type.
    {"plain", "text/html", "text/html", {}},
    {"lower-cased and trimmed", " \tText/HTML \r\n", "text/html", {}},
    {"unicode white space trimmed", "\xC2\xA0text/plain\xE3\x80\x80", "text/plain", {}},
    {"one token is a type", "form-data", "form-data", {}},
    {"dotted capital I and kelvin sign lower to ascii",
     "MULT\xC4\xB0PART/\xE2\x84\xAA",
     "multipart/k",
     {}},
    {"empty", "", "", {}, kNoMediaType},
    {"blank", "  ", "", {}, kNoMediaType},
    {"parameters only", "; charset=utf-8", "", {}, kNoMediaType},
    {"starts with slash", "/html", "", {}, kNoMediaType},
    {"separator after token", "te@xt/html", "", {}, kExpectedSlash},
    {"space inside", "text html", "", {}, kExpectedSlash},
    {"nothing after slash", "text/", "", {}, kExpectedToken},
    {"trailing text", "text/html x", "", {}, kUnexpectedContent},
    {"second slash", "text/html/x", "", {}, kUnexpectedContent},
    {"non-ascii in subtype", "text/h\xC3\xA9", "", {}, kUnexpectedContent},

    // Parameters.
    {"url-encoded in mixed case with a space before charset",
     "Application/X-WWW-Form-Urlencoded ; Charset=UTF-8",
     "application/x-www-form-urlencoded",
     {{"charset", "UTF-8"}}},
    {"white space around the equals sign", "text/plain ;  a =  b", "text/plain", {{"a", "b"}}},
    {"unicode white space before a parameter",
     "text/plain;\xC2\xA0"
     "a=b",
     "text/plain",
     {{"a", "b"}}},
    {"lone trailing semicolon", "text/plain;", "text/plain", {}},
    {"trailing semicolon after parameter", "text/plain; a=b ; ", "text/plain", {{"a", "b"}}},
    {"two trailing semicolons", "text/plain; ;", "text/plain", {}, kInvalidParameter},
    {"name without equals",
     "application/x-www-form-urlencoded; charset",
     "application/x-www-form-urlencoded",
     {},
     kInvalidParameter},
    {"no value", "text/plain; a=", "text/plain", {}, kInvalidParameter},
    {"no name", "text/plain; =b", "text/plain", {}, kInvalidParameter},
    {"missing semicolon", "text/plain; a=b c=d", "text/plain", {}, kInvalidParameter},
    {"text after quoted string", "text/plain; a=\"x\"y", "text/plain", {}, kInvalidParameter},
    {"empty quoted string", "text/plain; a=\"\"", "text/plain", {{"a", ""}}},
    {"escaped quote", R"(form-data; name="a\"b")", "form-data", {{"name", "a\"b"}}},
    {"backslash before letter stays",
     R"(form-data; filename="C:\up\a.php")",
     "form-data",
     {{"filename", R"(C:\up\a.php)"}}},
    {"escaped backslash", R"(form-data; name="a\\b")", "form-data", {{"name", R"(a\b)"}}},
    {"CR in quoted string", "form-data; name=\"a\rb\"", "form-data", {}, kInvalidParameter},
    {"LF in quoted string", "form-data; name=\"a\nb\"", "form-data", {}, kInvalidParameter},
    {"unterminated quoted string", "form-data; name=\"ab", "form-data", {}, kInvalidParameter},
    {"same parameter twice, same value",
     "multipart/form-data; boundary=x; boundary=x",
     "multipart/form-data",
     {{"boundary", "x"}}},
    {"same parameter twice, different values",
     "multipart/form-data; boundary=x; BOUNDARY=y",
     "",
     {},
     kDuplicateParameter},
    {"duplicate before malformed", "a/b; x=1; x=2; y", "", {}, kDuplicateParameter},
    {"malformed before duplicate", "a/b; y; x=1; x=2", "a/b", {}, kInvalidParameter},

    // Extended and continued parameters.
    {"extended file name",
     "form-data; filename*=UTF-8''shell%2Ephp",
     "form-data",
     {{"filename", "shell.php"}}},
    {"extended beats plain",
     "form-data; filename=\"a.txt\"; filename*=utf-8'en'shell%2Ephp",
     "form-data",
     {{"filename", "shell.php"}}},
    {"extended in another charset is ignored",
     "form-data; filename*=iso-8859-1''x%2Ephp; filename=a.txt",
     "form-data",
     {{"filename", "a.txt"}}},
    {"extended with bad escape is ignored",
     "form-data; filename*=UTF-8''x%zz; filename=a",
     "form-data",
     {{"filename", "a"}}},
    {"extended without charset is ignored", "form-data; filename*=''x", "form-data", {}},
    {"extended without quotes is ignored", "form-data; filename*=x", "form-data", {}},
    {"continuation",
     "message/external-body; title*0=\"a \"; title*1=b",
     "message/external-body",
     {{"title", "a b"}}},
    {"encoded continuation",
     "a/b; t*0*=us-ascii'en'x%20; t*1*=%41; t*2=%41",
     "a/b",
     {{"t", "x A%41"}}},
    {"continuation up to first gap", "a/b; t*0=a; t*2=c", "a/b", {{"t", "a"}}},
    {"continuation without piece 0", "a/b; t*1=b", "a/b", {}},
    {"undecodable piece contributes nothing", "a/b; t*0=a; t*1*=%zz; t*2=c", "a/b", {{"t", "ac"}}},
    {"extended single alone counts", "a/b; t*=bad; t*0=x", "a/b", {}},
    {"continuation replaces plain", "a/b; t=plain; t*0=x", "a/b", {{"t", "x"}}},
    {"duplicate extended piece", "a/b; t*0=x; t*0=y", "", {}, kDuplicateParameter},
};

// Carries the row as the test parameter and holds no state, so rows cannot influence one another.
class MediaTypeTest : public testing::TestWithParam<Case> {};

TEST_P(MediaTypeTest, Reads) {
  const Case& c = GetParam();
  MediaType mt = readMediaType(c.input);
  // EXPECT rather than ASSERT lets one run show all three differences of a row.
  EXPECT_EQ(mt.type, c.type);
  EXPECT_EQ(mt.params, c.params);
  EXPECT_EQ(mt.fault, c.fault);
}

// The generator turns a row's name into a test name. GoogleTest accepts only letters, digits and
// underscores there and wants each name once per suite, so two row names must differ in more than
// punctuation: "a-b" and "a b" would both become a_b.
INSTANTIATE_TEST_SUITE_P(Cases, MediaTypeTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p) {
                             // The cast matters because std::isalnum is undefined for negative
                             // values other than EOF, which a plain char can hold.
                             n.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                           }
                           return n;
                         });

// The type as written stays known after a fault in the parameters, also when a duplicate
// empties `type`; after a fault of the type itself it is unknown.
TEST(MediaTypeDeclared, KnownAfterParameterFaultsOnly) {
  MediaType dup = readMediaType("application/x-www-form-urlencoded; charset=a; charset=b");
  EXPECT_TRUE(dup.parameterFault());
  EXPECT_EQ(dup.declaredType, "application/x-www-form-urlencoded");
  // A name without an equals sign is the other kind of parameter fault, here with no duplicate
  // involved.
  MediaType bad = readMediaType("text/plain; charset");
  EXPECT_TRUE(bad.parameterFault());
  EXPECT_EQ(bad.declaredType, "text/plain");
  // The stray x follows a complete type, so the fault belongs to the type, although a well-formed
  // parameter comes after it. The declared type must then be empty, not the text/plain that was
  // already read.
  MediaType type = readMediaType("text/plain x; a=b");
  EXPECT_FALSE(type.parameterFault());
  EXPECT_EQ(type.declaredType, "");
  // The counterpart without any fault: a well-formed parameter must leave the result ok.
  EXPECT_TRUE(readMediaType("text/plain; a=b").ok());
}

}  // namespace
}  // namespace screenproxy::screening
