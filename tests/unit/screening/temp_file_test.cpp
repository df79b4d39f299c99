/*
 * Checks which directory tempDirectory picks as TMPDIR changes, and how createTempFile names and
 * protects its files or fails. Where a test changes TMPDIR, its TempDir puts the old value back at
 * the end.
 */
#include "screening/temp_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "temp_dir.h"

namespace screenproxy::screening {
namespace {

using testing_support::TempDir;

TEST(TempDirectory, TmpdirOrTmp) {
  TempDir dir;
  EXPECT_EQ(tempDirectory(), dir.path());
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(tempDirectory(), "/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(tempDirectory(), "/tmp");
}

TEST(CreateTempFile, ExclusiveNamesWithMode0600) {
  TempDir dir;
  base::Result<TempFile> a = createTempFile(dir.path(), "multipart-");
  base::Result<TempFile> b = createTempFile(dir.path() + "/", "multipart-");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->path(), b->path());
  // The extra 1 skips the slash between directory and name.
  std::string name = a->path().substr(dir.path().size() + 1);
  ASSERT_TRUE(name.starts_with("multipart-"));
  EXPECT_GT(name.size(), 10u);
  // Past the ten characters of the prefix the name is digits only; npos means no other character
  // was found.
  EXPECT_EQ(name.find_first_not_of("0123456789", 10), std::string::npos);
  EXPECT_EQ(TempDir::modeOf(a->path()), 0600u);
  ASSERT_TRUE(a->writeAll("hello").ok());
  EXPECT_EQ(TempDir::sizeOf(a->path()), 5);
  unlinkQuietly(a->path());
  unlinkQuietly(a->path());  // already gone: no error
  // The file of a is gone, so the one name left is b's.
  EXPECT_EQ(dir.names().size(), 1u);
}

TEST(CreateTempFile, MissingDirectoryFailsAtOnce) {
  base::Result<TempFile> f = createTempFile("/nonexistent-screenproxy-dir", "multipart-");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().code, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace screenproxy::screening
