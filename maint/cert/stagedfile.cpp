/*
 * Writes a file next to its target under a unique temporary name, and renames it over the target
 * once it is complete and synced. The temporary sits in the target's own directory, so the rename
 * stays within one file system. The destructor removes it unless commit succeeded, so each early
 * return cleans up.
 */
#include "maint/cert/stagedfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "runtime/file/paths.h"

StagedFile::StagedFile(const char* fixedTarget, unsigned mode) : target_(mapPath(fixedTarget)) {
  std::vector<char> name(target_.begin(), target_.end());
  const char suffix[] = ".XXXXXX";
  // sizeof suffix counts the terminator, so the vector ends in the NUL that mkostemp needs; e.g.
  // ".../cert_req.pem" becomes ".../cert_req.pem.XXXXXX", with the X's then replaced.
  name.insert(name.end(), suffix, suffix + sizeof suffix);
  // mkstemp creates the file 0600: a key is never readable by others, not
  // even for a moment; fchmod then opens certificates to all.
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) return;
  temporary_ = name.data();
  if (::fchmod(fd_, mode) != 0) {
    ::close(fd_);
    fd_ = -1;
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

bool StagedFile::write(const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (fd_ >= 0 && length > 0) {
    const ssize_t n = ::write(fd_, p, length);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

bool StagedFile::finish() {
  // A second call after the close returns the first result without touching the descriptor.
  if (fd_ < 0) return finished_;
  const bool synced = ::fsync(fd_) == 0;
  const bool closed = ::close(fd_) == 0;
  // fd_ is cleared even when close fails, so the destructor never closes it a second time.
  fd_ = -1;
  finished_ = synced && closed;
  return finished_;
}

bool StagedFile::commit() {
  if (!finished_ && !finish()) return false;
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return false;
  committed_ = true;
  return true;
}

bool copyIntoPlace(const char* mappedSource, const char* fixedTarget, unsigned mode) {
  const int in = ::open(mappedSource, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  StagedFile staged(fixedTarget, mode);
  bool ok = staged.fd() >= 0;
  char block[4096];
  while (ok) {
    const ssize_t n = ::read(in, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = staged.write(block, static_cast<size_t>(n));
  }
  ::close(in);
  return ok && staged.commit();
}
