/*
 * Builds the ls -l mode text character by character from the bits of a stat mode.
 */
#include "runtime/file/filemode.h"

#include <sys/stat.h>

namespace {

char typeLetter(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFLNK: return 'l';
    case S_IFDIR: return 'd';
    case S_IFCHR: return 'c';
    case S_IFBLK: return 'b';
    case S_IFIFO: return 'p';
    case S_IFSOCK: return 's';
    // Regular files and any type not listed get '-'.
    default: return '-';
  }
}

char executeLetter(bool execute, bool special, char lower, char upper) {
  // With the special bit set, the lower letter marks execute and the upper its absence: mode 04755
  // on a regular file gives "-rwsr-xr-x", 01777 on a directory "drwxrwxrwt".
  if (special) return execute ? lower : upper;
  return execute ? 'x' : '-';
}

}  // namespace

char* formatFileMode(mode_t mode, char* text) {
  text[0] = typeLetter(mode);
  text[1] = (mode & S_IRUSR) ? 'r' : '-';
  text[2] = (mode & S_IWUSR) ? 'w' : '-';
  text[3] = executeLetter(mode & S_IXUSR, mode & S_ISUID, 's', 'S');
  text[4] = (mode & S_IRGRP) ? 'r' : '-';
  text[5] = (mode & S_IWGRP) ? 'w' : '-';
  text[6] = executeLetter(mode & S_IXGRP, mode & S_ISGID, 's', 'S');
  text[7] = (mode & S_IROTH) ? 'r' : '-';
  text[8] = (mode & S_IWOTH) ? 'w' : '-';
  text[9] = executeLetter(mode & S_IXOTH, mode & S_ISVTX, 't', 'T');
  text[10] = 0;
  return text;
}
