// The ten-character mode text of ls -l.
#ifndef RUNTIME_FILE_FILEMODE_H
#define RUNTIME_FILE_FILEMODE_H

#include <sys/types.h>

constexpr int kFileModeTextSize = 11;

// Type letter (l, d, c, b, p, s or -) and three read, write and execute
// triples; set-user-id shows s (with x) or S (without) in the owner's
// execute place, set-group-id likewise in the group's, the sticky bit t or
// T in the others'. Writes 10 characters and a terminator; returns text.
char* formatFileMode(mode_t mode, char* text);

#endif
