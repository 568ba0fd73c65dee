/*
 * Low-level file helpers for archive extraction. The write and read helpers loop until the whole
 * length is transferred, retrying EINTR. makeDirectories creates each missing directory of a path.
 * The two write entry points share one loop and differ only in how much each write call may ask
 * for.
 */
#include "maint/archive/flashfiles.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kWritePiece = 512;
constexpr size_t kPathMax = 4096;

// mkdir without the file mode mask's say: a new directory gets exactly mode.
bool makeOneDirectory(const char* path, int mode) {
  if (::mkdir(path, static_cast<mode_t>(mode)) == 0) {
    ::chmod(path, static_cast<mode_t>(mode));
    return true;
  }
  if (errno == EEXIST) return true;
  std::perror(path);
  return false;
}

}  // namespace

namespace {

// Loops until length bytes are out, each call asking for at most pieceLimit. A write of 0 bytes is
// reported as ENOSPC so the loop cannot spin. After an error, the bytes already written are not
// reported.
int64_t writeInPieces(int fd, const void* data, size_t length, size_t pieceLimit) {
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < length) {
    size_t piece = length - done;
    if (piece > pieceLimit) piece = pieceLimit;
    const ssize_t n = ::write(fd, bytes + done, piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

}  // namespace

int64_t fullWrite(int fd, const void* data, size_t length) { return writeInPieces(fd, data, length, kWritePiece); }

int64_t writeFully(int fd, const void* data, size_t length) { return writeInPieces(fd, data, length, SIZE_MAX); }

ssize_t readFully(int fd, unsigned char* buffer, size_t want) {
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, buffer + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Example: "a//b/c" makes "a" with 0777, steps over the doubled '/', then makes "a//b" with mode;
// "c" is never made. Leading slashes are skipped, so the root is never made. A path with no '/',
// or whose only '/' is the first character, makes nothing and returns 1.
int makeDirectories(const char* path, int mode) {
  const size_t length = strnlen(path, kPathMax);
  if (length >= kPathMax) {
    std::fprintf(stderr, "makeDirectories: path too long\n");
    return 0;
  }
  char partial[kPathMax];
  std::memcpy(partial, path, length + 1);
  char* last = std::strrchr(partial, '/');
  if (!last) return 1;
  size_t i = 0;
  while (partial[i] == '/') ++i;
  for (; partial + i < last; ++i) {
    if (partial[i] != '/') continue;
    partial[i] = 0;
    const bool made = makeOneDirectory(partial, 0777);
    partial[i] = '/';
    if (!made) return 0;
    while (partial[i + 1] == '/') ++i;
  }
  if (last == partial) return 1;
  *last = 0;
  return makeOneDirectory(partial, mode) ? 1 : 0;
}
