// File operations of the archive extraction.
#ifndef MAINT_ARCHIVE_FLASHFILES_H
#define MAINT_ARCHIVE_FLASHFILES_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Writes all length bytes in pieces of at most 512 bytes; the bytes
// written, or -1 at the first write error.
int64_t fullWrite(int fd, const void* data, size_t length);

// Writes all length bytes, each write as large as the kernel takes; the
// bytes written, or -1 at the first write error. Member data goes this way:
// 512-byte pieces made extraction four times slower than tar.
int64_t writeFully(int fd, const void* data, size_t length);

// Reads until want bytes arrived, the end of the file or an error (EINTR
// is retried); the bytes read.
ssize_t readFully(int fd, unsigned char* buffer, size_t want);

// Creates every directory of the path up to its last '/'; the part after it
// is not created. New directories before the last one get mode 0777, the
// last one the given mode, whatever the process file mode mask. An
// existing directory is fine. 1, or 0 after printing the failing partial
// path (also for paths of 4096 characters or more).
int makeDirectories(const char* path, int mode);

#endif
