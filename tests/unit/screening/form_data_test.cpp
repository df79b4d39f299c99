// The multipart decoder over bytes: syntax, part headers, names, quoted-printable contents,
// limits and the spill file; MultipartForm's removal of the spill file.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "screening/form_data_reader.h"
#include "screening/multipart.h"
#include "temp_dir.h"
#include "value_pairs.h"

namespace screenproxy::screening {
namespace {

using testing_support::flatten;
using testing_support::TempDir;
using testing_support::Values;

// A text part named name, CRLF line ends, followed by its line end.
std::string field(std::string_view name, std::string_view value) {
  // The CRLF after the value belongs to the delimiter that follows and is not part of the decoded
  // value. The caller therefore has to append another part or kClose, or the body counts as cut
  // short. The name goes between the quotes unescaped.
  return "--b\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(value) + "\r\n";
}

// extraHeaders must end each of its lines with CRLF, because only the empty line that closes the
// header block is added here. The content is written as given: when extraHeaders names an
// encoding, the caller passes text that is already encoded.
std::string filePart(std::string_view name, std::string_view fileName, std::string_view content,
                     std::string_view extraHeaders = "") {
  return "--b\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
         std::string(fileName) + "\"\r\n" + std::string(extraHeaders) + "\r\n" +
         std::string(content) + "\r\n";
}

// Closes a body with the boundary b, which the two helpers above write out and decode() takes by
// default. It has to stand above kSyntax, whose rows use it: objects like these are initialised in
// their order of definition within a source file.
const std::string kClose = "--b--\r\n";

// googletest makes a new fixture object for each test, so dir_ is made anew and a test can take
// the names it finds there as left by its own decoding.
class Multipart : public testing::Test {
 protected:
  // Passes the body as a view and leaves bodyOwner unset. Tests that need an owner or another
  // spill directory fill a MultipartInput themselves.
  base::Result<DecodedMultipart> decode(std::string_view body, MultipartLimits limits = {},
                                        std::string boundary = "b") {
    MultipartInput in;
    in.body = body;
    in.boundary = std::move(boundary);
    in.spillDirectory = dir_.path();
    return readMultipart(in, limits);
  }

  TempDir dir_;
};

// A row expects either values or an error, told apart by error being empty. A part that is read in
// two ways appears in values once for each reading, in the decoder's order, and a successful row
// must yield no files.
struct SyntaxCase {
  const char* name;
  std::string body;
  Values values;
  std::string error = {};  // beginning of the message; empty for success
};

// At the line limit, 4095 letters and a line feed make 4096 bytes and pass; one letter more is
// refused. In sel=65ct the escape =65 is "e", so the part gives "select" and then the text as
// sent. For base64 the text as sent comes first, then c2Vs and ZWN0 decoded to "sel" and "ect",
// with the line end between them dropped. c2VsZ has five characters, not a multiple of four, and
// gives the text as sent alone.
const SyntaxCase kSyntax[] = {
    {"crlf", field("a", "hello") + field("a", "again") + kClose, {{"a", "hello"}, {"a", "again"}}},
    {"bare LF throughout",
     "--b\nContent-Disposition: form-data; name=a\n\nx\ny\n--b\nContent-Disposition: form-data; "
     "name=c\n\nz\n--b--\n",
     {{"a", "x\ny"}, {"c", "z"}}},
    // Applications that take bare LF (or CR) line ends, or the boundary whatever follows it, end
    // a content at such a line: refused.
    {"bare LF delimiter inside a CRLF body",
     "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx\n--b\r\ny\r\n--b--\r\n",
     {},
     "multipart: boundary after a line end that makes no delimiter"},
    {"bare CR delimiter",
     field("a", "x\r--b\r\ny") + kClose,
     {},
     "multipart: boundary after a line end that makes no delimiter"},
    {"bare CR delimiter in a bare LF body",
     "--b\nContent-Disposition: form-data; name=a\n\nx\r--b\ny\n--b--\n",
     {},
     "multipart: boundary after a line end that makes no delimiter"},
    {"boundary after a line end followed by other text",
     field("a", "x\r\n--bb") + kClose,
     {},
     "multipart: boundary after a line end that makes no delimiter"},
    {"boundary inside a line is content",
     field("a", "x--b y--b--") + kClose,
     {{"a", "x--b y--b--"}}},
    {"preamble skipped", "preamble\r\n-- b\r\n" + field("a", "v") + kClose, {{"a", "v"}}},
    // Some applications find the first delimiter anywhere in the preamble.
    {"boundary in the preamble",
     "preamble\r\n--bx\r\n" + field("a", "v") + kClose,
     {},
     "multipart: boundary in the preamble"},
    {"boundary inside a preamble line",
     "pre--b\r\n" + field("a", "v") + kClose,
     {},
     "multipart: boundary in the preamble"},
    {"white space after delimiters",
     "--b \t\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--b-- \t\r\n",
     {{"a", "v"}}},
    {"closing delimiter at the very end", field("a", "v") + "--b--", {{"a", "v"}}},
    {"epilogue ignored", field("a", "v") + "--b--\r\ngarbage\r\n", {{"a", "v"}}},
    // Applications that take the boundary line by line read parts after the closing delimiter.
    {"parts after the closing delimiter",
     field("a", "v") + "--b--\r\ngarbage\r\n" + field("c", "w") + kClose,
     {},
     "multipart: boundary after the closing delimiter"},
    {"closing delimiter in the preamble", "pre\r\n--b--\r\n", {}},
    {"look-alike delimiter lines",
     field("a", "x\r\n--b-x") + kClose,
     {},
     "multipart: boundary after a line end that makes no delimiter"},
    {"empty content", field("a", "") + kClose, {{"a", ""}}},
    // Taken as an empty content by some applications and as content by others.
    {"delimiter right after the header block",
     "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n--b--\r\n",
     {},
     "multipart: delimiter directly after a part's header block"},
    {"line of 4096 bytes", std::string(4095, 'p') + "\n" + field("a", "v") + kClose, {{"a", "v"}}},
    {"line of 4097 bytes",
     std::string(4096, 'p') + "\n" + field("a", "v") + kClose,
     {},
     "multipart: NextPart: "},
    {"long line at the end", std::string(5000, 'p'), {}, "multipart: NextPart: "},
    {"empty body", "", {}, "multipart: NextPart: "},
    {"preamble only", "just text\r\n", {}, "multipart: NextPart: "},
    {"body ends inside content",
     "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nxyz",
     {},
     "unexpected EOF"},
    {"body ends before the closing delimiter", field("a", "v"), {}, "unexpected EOF"},
    {"body ends after a delimiter", field("a", "v") + "--b", {}, "multipart: NextPart: "},
    {"body ends in a header block",
     "--b\r\nContent-Disposition: form-data; name=a",
     {},
     "multipart: NextPart: "},
    {"delimiter line with trailing text",
     field("a", "v") + "--b junk\r\n" + kClose,
     {},
     "multipart: expecting a new Part; got line "},
    {"closing delimiter with bare LF in a CRLF body",
     field("a", "v") + "--b--\n",
     {},
     "multipart: expecting a new Part; got line "},
    {"empty content before a bad delimiter line",
     field("a", "") + "--b\tjunk\r\n" + kClose,
     {},
     "multipart: expecting a new Part; got line "},

    // Part headers.
    {"header name in any case",
     "--b\r\ncontent-DISPOSITION: form-data; name=a\r\n\r\nv\r\n" + kClose,
     {{"a", "v"}}},
    {"continued header line",
     "--b\r\nContent-Disposition: form-data;\r\n\t name=a\r\n\r\nv\r\n" + kClose,
     {{"a", "v"}}},
    {"bare LF header lines in a CRLF body",
     "--b\r\nContent-Disposition: form-data; name=a\n\nv\r\n" + kClose,
     {{"a", "v"}}},
    {"empty header name ignored",
     "--b\r\n: x\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n" + kClose,
     {{"a", "v"}}},
    {"missing colon", "--b\r\nfoo\r\n\r\nv\r\n" + kClose, {}, "malformed MIME header"},
    {"first header line starts with a space",
     "--b\r\n X: y\r\n\r\nv\r\n" + kClose,
     {},
     "malformed MIME header"},
    {"DEL in a value", "--b\r\nX: a\x7f\r\n\r\nv\r\n" + kClose, {}, "malformed MIME header"},
    {"control character in a value",
     "--b\r\nX: a\x01\r\n\r\nv\r\n" + kClose,
     {},
     "malformed MIME header"},
    {"CR inside a value", "--b\r\nX: a\rb\r\n\r\nv\r\n" + kClose, {}, "malformed MIME header"},
    {"space in a name", "--b\r\nX Y: a\r\n\r\nv\r\n" + kClose, {}, "malformed MIME header"},
    {"bad line after a good one",
     "--b\r\nContent-Disposition: form-data; name=a\r\nbad\r\n\r\nv\r\n" + kClose,
     {},
     "malformed MIME header"},

    // Form names: applications read parts of every disposition type, with or without a name.
    {"disposition other than form-data",
     "--b\r\nContent-Disposition: attachment; name=a\r\n\r\nv\r\n" + field("c", "w") + kClose,
     {{"a", "v"}, {"c", "w"}}},
    {"form-data without name",
     "--b\r\nContent-Disposition: form-data\r\n\r\nv\r\n" + kClose,
     {{"", "v"}}},
    {"empty name", field("", "v") + kClose, {{"", "v"}}},
    {"no disposition", "--b\r\nX: y\r\n\r\nv\r\n" + kClose, {{"", "v"}}},
    {"unreadable disposition",
     "--b\r\nContent-Disposition: form-data; name=a; junk\r\n\r\nv\r\n" + kClose,
     {},
     "multipart: malformed Content-Disposition: mime: invalid media parameter"},
    {"name given twice",
     "--b\r\nContent-Disposition: form-data; name=a; name=c\r\n\r\nv\r\n" + kClose,
     {},
     "multipart: malformed Content-Disposition: mime: duplicate parameter name"},
    {"comma-separated parameters",
     "--b\r\nContent-Disposition: form-data; name=a, filename=x.php\r\n\r\nv\r\n" + kClose,
     {},
     "multipart: malformed Content-Disposition: mime: invalid media parameter"},
    {"two dispositions",
     "--b\r\nContent-Disposition: form-data; name=a\r\nContent-Disposition: form-data; "
     "name=c\r\n\r\nv\r\n" +
         kClose,
     {},
     "multipart: part with more than one Content-Disposition"},
    {"text in a charset that is not ASCII's",
     "--b\r\nContent-Disposition: form-data; name=a\r\nContent-Type: text/plain; "
     "charset=utf-16le\r\n\r\nse\r\n" +
         kClose,
     {},
     "multipart: text part in a charset not read by the screening"},
    {"text in Latin-1",
     "--b\r\nContent-Disposition: form-data; name=a\r\nContent-Type: text/plain; "
     "charset=ISO-8859-1\r\n\r\nv\r\n" +
         kClose,
     {{"a", "v"}}},
    {"empty file name makes a text part",
     "--b\r\nContent-Disposition: form-data; name=a; filename=\"\"\r\n\r\nv\r\n" + kClose,
     {{"a", "v"}}},
    {"skipped part cut short", "--b\r\nX: y\r\n\r\nvv", {}, "unexpected EOF"},

    // Quoted-printable.
    {"quoted-printable in capitals",
     "--b\r\nContent-Disposition: form-data; name=a\r\nContent-Transfer-Encoding: "
     "QUOTED-PRINTABLE\r\n\r\nsel=65ct\r\n" +
         kClose,
     {{"a", "select"}, {"a", "sel=65ct"}}},
    // Taken as sent, and decoded as Django decodes it (characters outside the alphabet dropped).
    {"base64 read both ways",
     "--b\r\nContent-Disposition: form-data; name=a\r\nContent-Transfer-Encoding: "
     "base64\r\n\r\nc2Vs\r\nZWN0\r\n" +
         kClose,
     {{"a", "c2Vs\r\nZWN0"}, {"a", "select"}}},
    {"base64 that does not decode is taken as sent",
     "--b\r\nContent-Disposition: form-data; name=a\r\nContent-Transfer-Encoding: "
     "Base64\r\n\r\nc2VsZ\r\n" +
         kClose,
     {{"a", "c2VsZ"}}},
    {"quoted-printable fault",
     "--b\r\nContent-Disposition: form-data; name=a\r\nContent-Transfer-Encoding: "
     "quoted-printable\r\n\r\nab\x01\r\n" +
         kClose,
     {},
     "quotedprintable: "},
    {"quoted-printable of a part without a disposition",
     "--b\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nab\x01\r\n" + kClose,
     {},
     "quotedprintable: "},
};

TEST_F(Multipart, Syntax) {
  for (const SyntaxCase& c : kSyntax) {
    SCOPED_TRACE(c.name);
    base::Result<DecodedMultipart> r = decode(c.body);
    if (c.error.empty()) {
      // ASSERT leaves the whole test here, so the rows after this one do not run. It has to come
      // first because the values may be looked at only when the result holds them; the same goes
      // for the error in the other branch.
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(flatten(r->values), c.values);
      EXPECT_TRUE(r->files.empty());
    } else {
      ASSERT_FALSE(r.ok());
      // Compares the beginning only, since the table leaves out the part of a message that varies,
      // such as the line quoted after "got line".
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    }
  }
}

TEST_F(Multipart, EmptyBoundary) {
  // With an empty boundary this body would be a complete closing delimiter, so the refusal must
  // come from the boundary itself and not from the syntax of the body.
  base::Result<DecodedMultipart> r = decode("----\r\n", {}, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kBoundaryEmpty);
}

// The file name of a part is the last path element of every name a reader takes; a part that
// some reader takes as a text field is a text value too.
TEST_F(Multipart, FileNames) {
  // fileName is the name the decoder puts first and others holds the rest in order, without
  // repeats. An extended name in UTF-8 goes before a plain one, while one in ISO-8859-1 goes after
  // it. The cut to the last path element comes after decoding: x%2Fshell%2Ephp becomes x/shell.php
  // and then shell.php, whereas the reading that leaves the escapes alone contains no slash and
  // stays whole.
  struct Row {
    std::string param;
    std::string fileName;
    std::vector<std::string> others;
    bool text;
  } rows[] = {
      {"filename=\"../../x/shell.php\"", "shell.php", {}, false},
      {"filename=\"dir/\"", "dir", {}, false},
      {"filename=\"/\"", "/", {}, false},
      {"filename=\"///\"", "/", {}, false},
      {R"(filename="C:\up\a.php")", R"(C:\up\a.php)", {"C:upa.php"}, false},
      // PHP and Werkzeug do not read filename*: for them the part is a text field.
      {"filename*=UTF-8''shell%2Ephp", "shell.php", {"UTF-8''shell%2Ephp"}, true},
      {"filename=\"a.txt\"; filename*=UTF-8''x%2Fshell%2Ephp",
       "shell.php",
       {"a.txt", "UTF-8''x%2Fshell%2Ephp"},
       false},
      {"filename*=iso-8859-1''shell%2Ephp; filename=a.txt",
       "a.txt",
       {"iso-8859-1''shell%2Ephp", "shell.php"},
       false},
      // busboy takes a backslash as escaping any character.
      {R"(filename="shell.ph\p")", R"(shell.ph\p)", {"shell.php"}, false},
      // Werkzeug matches the key in exact case, PHP in any.
      {"FileName=\"a.txt\"", "a.txt", {}, true},
      // PHP takes a single-quoted value without its quotes.
      {"filename='shell.php'", "'shell.php'", {"shell.php"}, false},
  };
  for (const Row& r : rows) {
    std::string body =
        "--b\r\nContent-Disposition: form-data; name=f; " + r.param + "\r\n\r\ndata\r\n" + kClose;
    base::Result<DecodedMultipart> d = decode(body);
    ASSERT_TRUE(d.ok()) << r.param << ": " << d.error().message;
    // Guards the at("f") calls below, which throw on a missing key. Rows with text set must pass
    // it too: being a text value for one reader does not take the part out of files.
    ASSERT_EQ(d->files.count("f"), 1u) << r.param;
    EXPECT_EQ(d->files.at("f")[0].fileName, r.fileName) << r.param;
    EXPECT_EQ(d->files.at("f")[0].otherFileNames, r.others) << r.param;
    EXPECT_EQ(flatten(d->values), (r.text ? Values{{"f", "data"}} : Values{})) << r.param;
  }
}

// Quoted-printable is decoded and its header removed, since the stored content no longer has that
// encoding: tw=6F becomes "two". Base64 content of a file stays as sent and keeps its header, so
// whoever takes the file can still tell how it is encoded.
TEST_F(Multipart, FileParts) {
  std::string body =
      filePart("f", "a.txt", "one") +
      filePart("f", "b.txt", "tw=6F", "Content-Transfer-Encoding: quoted-printable\r\n") +
      filePart("g", "c.txt", "abc", "Content-Transfer-Encoding: base64\r\nX-A: 1\r\n") + kClose;
  base::Result<DecodedMultipart> r = decode(body);
  ASSERT_TRUE(r.ok()) << r.error().message;
  const std::vector<UploadedFile>& f = r->files.at("f");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].memoryContent(), "one");
  EXPECT_EQ(f[0].size, 3);
  EXPECT_EQ(f[1].memoryContent(), "two");
  EXPECT_FALSE(f[1].headers.has("Content-Transfer-Encoding"));
  const UploadedFile& g = r->files.at("g")[0];
  EXPECT_EQ(g.memoryContent(), "abc");
  EXPECT_EQ(g.headers.value("Content-Transfer-Encoding"), "base64");
  EXPECT_EQ(g.headers.value("X-A"), "1");
}

// Undecoded contents stay in the body when its owner is given; decoded ones are copied.
TEST_F(Multipart, InMemoryFilesReferToTheBody) {
  // The body lives in a shared string so that the decoded files can hold a share of it. A view
  // alone would not keep the bytes alive once the caller let go of them.
  auto owner = std::make_shared<std::string>(
      filePart("f", "a", "raw") +
      filePart("f", "b", "=41", "Content-Transfer-Encoding: quoted-printable\r\n") + kClose);
  MultipartInput in;
  in.body = *owner;
  in.boundary = "b";
  in.bodyOwner = owner;
  base::Result<DecodedMultipart> r = readMultipart(in);
  ASSERT_TRUE(r.ok());
  const UploadedFile& raw = r->files.at("f")[0];
  EXPECT_EQ(raw.contentOwner, owner);
  // The address is what shows that nothing was copied: a copy would hold the same three letters
  // outside the owner's buffer, and memoryContent() could not tell the two apart.
  EXPECT_GE(raw.contentView.data(), owner->data());
  EXPECT_LT(raw.contentView.data(), owner->data() + owner->size());
  EXPECT_EQ(raw.memoryContent(), "raw");
  // The three bytes =41 become the single letter A, so there is no stretch of the body to point
  // at; the file keeps its own copy and holds no share of the owner.
  EXPECT_EQ(r->files.at("f")[1].contentOwner, nullptr);
  EXPECT_EQ(r->files.at("f")[1].memoryContent(), "A");
}

TEST_F(Multipart, PartLimit) {
  std::string named;
  std::string unnamed;
  for (int i = 0; i < 1000; ++i) {
    named += field("a", "v");
    // A part with an empty header block. It has no name, yet it must use up the part limit just as
    // a field does.
    unnamed += "--b\r\n\r\nv\r\n";
  }
  EXPECT_TRUE(decode(named + kClose).ok());
  EXPECT_TRUE(decode(unnamed + kClose).ok());
  // Four combinations: part 1001 is a field or a nameless part, after a thousand of either kind.
  // The limit thus counts parts as they come and not the values they yield under a name.
  for (const std::string& extra : {field("a", "v"), std::string("--b\r\n\r\nv\r\n")}) {
    for (const std::string* base : {&named, &unnamed}) {
      base::Result<DecodedMultipart> r = decode(*base + extra + kClose);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, kMessageTooLarge);
    }
  }
}

// With no file memory the form memory budget is exactly 10 MiB.
constexpr int64_t kBudget = int64_t{10} << 20;
// fileMemory is added to the form memory budget, as the sum in FileCostsMeetLaterParts shows, so
// zero leaves the plain 10 MiB and the tests can aim at a single byte. The other limits keep their
// defaults.
constexpr MultipartLimits kNoFileMemory{.fileMemory = 0};

TEST_F(Multipart, TextBudget) {
  // The name costs its one byte plus 200, which leaves 10485760 - 201 = 10485559 bytes for the
  // value. The header lines of a text part are not deducted, or a value of this length would no
  // longer fit.
  const int64_t afterName = kBudget - (1 + 200);
  EXPECT_TRUE(decode(field("a", std::string(afterName, 'x')) + kClose, kNoFileMemory).ok());
  base::Result<DecodedMultipart> over =
      decode(field("a", std::string(afterName + 1, 'x')) + kClose, kNoFileMemory);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, kMessageTooLarge);
  // Too large wins over a body cut short, since no more than the budget and one byte is taken.
  std::string cut = field("a", std::string(afterName + 1, 'x'));
  // Takes off the line end after the value, so no delimiter follows. A value within the budget
  // would be reported as an unexpected end here.
  cut.resize(cut.size() - 2);
  EXPECT_EQ(decode(cut, kNoFileMemory).error().message, kMessageTooLarge);

  // A second part meets what the first left; quoted-printable counts decoded bytes.
  const int64_t first = 1000;
  // 10485559 - 1000 - 201 = 10484358 bytes remain for the second value.
  const int64_t second = afterName - first - (1 + 200);
  std::string qp =
      "--b\r\nContent-Disposition: form-data; name=c\r\nContent-Transfer-Encoding: "
      "quoted-printable\r\n\r\n";
  // The content counts twice, decoded and as sent (applications read it undecoded).
  std::string encoded;
  // Each =41 costs four bytes, one decoded and three as sent. 10484358 / 4 gives 2621089 groups
  // with 2 bytes to spare, so this many pass and the extra group in the second check does not.
  // Charging the name again for the second reading would already go over, so it is charged once.
  for (int64_t i = 0; i < second / 4; ++i) encoded += "=41";
  EXPECT_TRUE(
      decode(field("a", std::string(first, 'x')) + qp + encoded + "\r\n" + kClose, kNoFileMemory)
          .ok());
  EXPECT_EQ(
      decode(field("a", std::string(first, 'x')) + qp + encoded + "=41\r\n" + kClose, kNoFileMemory)
          .error()
          .message,
      kMessageTooLarge);
}

TEST_F(Multipart, HeaderBlockBudget) {
  const std::string cd = "form-data; name=a";
  // 400 for the block, per name its length and 200, plus every value.
  const int64_t fixed = 400 + (19 + 200 + static_cast<int64_t>(cd.size())) + (1 + 200);
  // The last term of fixed stands for the header name X, not for the form name. cd has 17 bytes,
  // so fixed is 400 + 236 + 201 = 837 and the longest value that passes has 10485760 - 837 =
  // 10484923 bytes. The content stays empty so that the header block alone meets the limit.
  auto body = [&](int64_t valueLength) {
    return "--b\r\nContent-Disposition: " + cd + "\r\nX: " + std::string(valueLength, 'v') +
           "\r\n\r\n\r\n" + kClose;
  };
  EXPECT_TRUE(decode(body(kBudget - fixed), kNoFileMemory).ok());
  EXPECT_EQ(decode(body(kBudget - fixed + 1), kNoFileMemory).error().message, kMessageTooLarge);
  // A name given again costs only its value.
  auto twice = [&](int64_t valueLength) {
    // Header names are matched without regard to case, so x repeats X and adds just the one byte
    // of its value. The longest first value therefore shrinks by one.
    return "--b\r\nContent-Disposition: " + cd + "\r\nX: " + std::string(valueLength, 'v') +
           "\r\nx: v\r\n\r\n\r\n" + kClose;
  };
  EXPECT_TRUE(decode(twice(kBudget - fixed - 1), kNoFileMemory).ok());
  EXPECT_FALSE(decode(twice(kBudget - fixed), kNoFileMemory).ok());
}

// A file part costs its name, its headers as stored plus 300, and its content while in memory.
TEST_F(Multipart, FileCostsMeetLaterParts) {
  MultipartLimits limits{.fileMemory = 100};
  const int64_t budget = 100 + kBudget;
  // Must be the exact text that filePart() writes for these arguments, because its length enters
  // the sum below.
  const std::string cd = "form-data; name=\"f\"; filename=\"x\"";
  const int64_t headers = 400 + (19 + 200 + static_cast<int64_t>(cd.size()));
  // In order: the form name f, the stored headers with their 300, the 60 bytes of content, and the
  // name of the text part that follows. With cd at 33 bytes, headers is 652 and left is 10485860 -
  // 201 - 952 - 60 - 201 = 10484446. The content counts because 60 bytes fit the file allowance of
  // 100 and stay in memory.
  const int64_t left = budget - (1 + 200) - (headers + 300) - 60 - (1 + 200);
  std::string first = filePart("f", "x", std::string(60, 'c'));
  EXPECT_TRUE(decode(first + field("a", std::string(left, 'x')) + kClose, limits).ok());
  EXPECT_EQ(decode(first + field("a", std::string(left + 1, 'x')) + kClose, limits).error().message,
            kMessageTooLarge);
}

TEST_F(Multipart, HeaderLineAllowance) {
  MultipartLimits limits{.maxHeaderLines = 3};
  // Makes a text part with 1 + extra header lines. Three parts of text(2) thus carry nine lines in
  // all and still pass, since the allowance of three applies to each of them separately.
  auto text = [](int extra) {
    std::string h = "--b\r\nContent-Disposition: form-data; name=a\r\n";
    for (int i = 0; i < extra; ++i) h += "X: 1\r\n";
    return h + "\r\nv\r\n";
  };
  // Text parts deduct nothing: each may hold the whole allowance.
  EXPECT_TRUE(decode(text(2) + text(2) + text(2) + kClose, limits).ok());
  // Four lines in a single part are one more than the allowance.
  EXPECT_EQ(decode(text(3) + kClose, limits).error().message, kMessageTooLarge);
  // A file part deducts the values it keeps: 2 here, leaving 1.
  std::string file = filePart("f", "x", "c", "X: 1\r\n");
  // The file part keeps its Content-Disposition and X, so one line is left: text(0) needs just
  // that one, while text(1) below needs two.
  EXPECT_TRUE(decode(file + text(0) + kClose, limits).ok());
  EXPECT_EQ(decode(file + text(1) + kClose, limits).error().message, kMessageTooLarge);
}

TEST_F(Multipart, SmallFileAllowanceSpills) {
  // The first file has exactly ten bytes, so it still fits in memory and leaves nothing, and even
  // the single byte of the second has to go to disk.
  MultipartLimits limits{.fileMemory = 10};
  base::Result<DecodedMultipart> r =
      decode(filePart("f", "a", std::string(10, '1')) + filePart("f", "b", "2") +
                 filePart("f", "c", std::string(5, '3'),
                          "Content-Transfer-Encoding: quoted-printable\r\n") +
                 kClose,
             limits);
  ASSERT_TRUE(r.ok()) << r.error().message;
  const std::vector<UploadedFile>& f = r->files.at("f");
  EXPECT_TRUE(f[0].inMemory());
  ASSERT_FALSE(f[1].inMemory());
  ASSERT_FALSE(f[2].inMemory());
  // Files that do not fit share one spill file and are written one behind the other: b is the byte
  // at offset 0 and c the five bytes from offset 1, six in all. A content is therefore found by
  // path, offset and size together.
  EXPECT_EQ(f[1].spillPath, f[2].spillPath);
  EXPECT_EQ(f[1].offset, 0);
  EXPECT_EQ(f[2].offset, 1);
  EXPECT_EQ(f[2].size, 5);
  EXPECT_EQ(TempDir::sizeOf(f[1].spillPath), 6);
}

// 20 MiB, 20 MiB, 10 MiB: the first stays in memory, the second is more than the 12 MiB of
// allowance left and goes to the spill file, the third fits again.
TEST_F(Multipart, SpillExample) {
  const size_t mib = size_t{1} << 20;
  std::string body = filePart("f", "one", std::string(20 * mib, 'a')) +
                     filePart("f", "two", std::string(20 * mib, 'b')) +
                     filePart("f", "three", std::string(10 * mib, 'c')) + kClose;
  // Held by pointer so that the test can end the form's life at a chosen point, after it has
  // looked at the spill file.
  auto form = std::make_unique<MultipartForm>();
  {
    // The result is destroyed at the end of this block. The checks after it show that moving the
    // files out hands over the spill file too: it must still be there when the result is gone.
    base::Result<DecodedMultipart> r = decode(body);
    ASSERT_TRUE(r.ok()) << r.error().message;
    form->files = std::move(r->files);
  }
  const std::vector<UploadedFile>& f = form->files.at("f");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_TRUE(f[0].inMemory());
  EXPECT_TRUE(f[2].inMemory());
  ASSERT_FALSE(f[1].inMemory());
  EXPECT_EQ(f[1].size, static_cast<int64_t>(20 * mib));
  EXPECT_EQ(f[1].offset, 0);
  std::vector<std::string> names = dir_.names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("multipart-"));
  // "multipart-" has ten characters, so the search starts right behind it, and npos means that
  // nothing but digits follows.
  EXPECT_EQ(names[0].find_first_not_of("0123456789", 10), std::string::npos);
  EXPECT_EQ(f[1].spillPath, dir_.path() + "/" + names[0]);
  // Only the owner may read or write the file, as it holds what a client uploaded.
  EXPECT_EQ(TempDir::modeOf(f[1].spillPath), 0600u);
  EXPECT_EQ(TempDir::sizeOf(f[1].spillPath), static_cast<long long>(20 * mib));
  // Destroying the form is what removes the spill file. f refers into the form, so it must not be
  // used from here on.
  form.reset();
  EXPECT_TRUE(dir_.names().empty());
}

TEST_F(Multipart, FailureRemovesTheSpillFile) {
  // "spilled" has seven bytes against an allowance of one, so the spill file exists by the time
  // the second part's header line, which has no colon, ends the decoding. No MultipartForm has
  // taken over the files at that point, so the decoder has to remove the spill file itself.
  MultipartLimits limits{.fileMemory = 1};
  base::Result<DecodedMultipart> r =
      decode(filePart("f", "a", "spilled") + "--b\r\nbad header\r\n\r\n\r\n" + kClose, limits);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(dir_.names().empty());
}

TEST_F(Multipart, SpillFileErrorFails) {
  MultipartLimits limits{.fileMemory = 1};
  MultipartInput in;
  // A named variable, because the input merely views the body and the string has to last until
  // readMultipart returns.
  std::string body = filePart("f", "a", "spilled") + kClose;
  in.body = body;
  in.boundary = "b";
  // This directory is not created, so the spill file cannot be opened. The failure must reach the
  // caller with the system's reason in the message, instead of a result whose file has no content
  // behind it.
  in.spillDirectory = dir_.path() + "/missing";
  base::Result<DecodedMultipart> r = readMultipart(in, limits);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos);
}

TEST(LastPathElement, OnlySlashSeparates) {
  EXPECT_EQ(lastPathElement("a/b/c.php"), "c.php");
  EXPECT_EQ(lastPathElement("a\\b"), "a\\b");
  EXPECT_EQ(lastPathElement("dir//"), "dir");
  EXPECT_EQ(lastPathElement("//"), "/");
}

}  // namespace
}  // namespace screenproxy::screening
