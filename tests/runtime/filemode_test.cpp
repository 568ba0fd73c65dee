/*
 * Checks formatFileMode against ls-style mode strings: every file type letter, and the set-id and
 * sticky bits both with the execute bit (s, t) and without it (S, T).
 */
#include "runtime/file/filemode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

TEST(FileMode, LsLetters) {
  struct Case {
    mode_t mode;
    const char* text;
  } cases[] = {
      {S_IFREG | 04755, "-rwsr-xr-x"}, {S_IFDIR | 01777, "drwxrwxrwt"}, {S_IFREG | 02754, "-rwxr-sr--"},
      {S_IFREG | 04644, "-rwSr--r--"}, {S_IFREG | 02604, "-rw---Sr--"}, {S_IFDIR | 01770, "drwxrwx--T"},
      {S_IFLNK | 0777, "lrwxrwxrwx"},  {S_IFCHR | 0620, "crw--w----"},  {S_IFBLK | 0660, "brw-rw----"},
      {S_IFIFO | 0600, "prw-------"},  {S_IFSOCK | 0755, "srwxr-xr-x"}, {S_IFREG | 0, "----------"},
  };
  for (const Case& c : cases) {
    // The returned pointer is compared, so the function hands back the text it wrote into the
    // buffer.
    char text[kFileModeTextSize];
    EXPECT_STREQ(formatFileMode(c.mode, text), c.text) << std::oct << c.mode;
  }
}

}  // namespace
