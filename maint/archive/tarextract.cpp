/*
 * Streams a tar archive from a descriptor into the file system as a block-by-block state machine.
 * run fills the caller's buffer and hands each 512-byte header to handleHeader and each data run
 * to handleData. startMember turns a header into a directory, link, fifo or regular file; a
 * regular file is written under a staged name. completeFile closes that file, applies owner, mode
 * and time, and renames it over the final name. expectHeader_, expected_ and skip_ carry the
 * position across buffer refills, and ok_ collects failures so extraction continues to the end.
 */
#include "maint/archive/tarextract.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <utility>
#include <vector>

#include "maint/archive/flashfiles.h"
#include "maint/archive/tarheader.h"
#include "runtime/file/paths.h"

namespace {

class TarExtractor {
 public:
  TarExtractor(int manifestFd) : manifestFd_(manifestFd) {}
  // Any open descriptor or staged ".~new" file left by an unfinished run is closed and removed
  // here; after run both calls do nothing.
  ~TarExtractor() {
    closeOutput();
    dropPartialFile();
  }

  int run(int inFd, uint64_t length, unsigned char* buffer, size_t bufferSize, std::atomic<int>* progress);

 private:
  void handleHeader(const unsigned char* block);
  void handleData(const unsigned char* data, size_t n);
  void startMember(const TarMember& member);
  void makeHardLink(const TarMember& member);
  void makeSymlink(const TarMember& member);
  void makeNode(const TarMember& member);
  void setAttributes();
  void completeFile();
  void dropPartialFile();
  bool closeOutput();
  void fail() { ok_ = false; }

  int manifestFd_;
  bool ok_ = true;
  // True while the next block is a header; false while expected_ data bytes of the current member
  // remain.
  bool expectHeader_ = true;
  // Set for a member whose data is consumed but not written: refused, device, failed open or
  // failed write. It is cleared by the next good header.
  bool skip_ = false;
  // Keeps the "Bad tar header" message to the first of a run of consecutive bad headers.
  bool badHeaderReported_ = false;
  bool endSeen_ = false;
  int out_ = -1;
  // Data bytes of the current member not yet consumed; block padding is not counted.
  uint64_t expected_ = 0;
  std::string path_;   // mapped path of the current member, as written
  std::string final_;  // the name a file being written gets when complete
  int64_t mode_ = 0, uid_ = 0, gid_ = 0, mtime_ = 0;
  // Members written into a directory move its time: set again at the end.
  std::vector<std::pair<std::string, int64_t>> directoryTimes_;
};

void setTime(const std::string& path, int64_t mtime) {
  struct utimbuf times;
  times.actime = static_cast<time_t>(mtime);
  times.modtime = static_cast<time_t>(mtime);
  ::utime(path.c_str(), &times);
}

int TarExtractor::run(int inFd, uint64_t length, unsigned char* buffer, size_t bufferSize,
                      std::atomic<int>* progress) {
  if (progress) *progress = 0;
  // A buffer that is not a whole number of blocks is refused at once, since each header block must
  // lie wholly inside one fill.
  if (bufferSize < kTarBlockSize || bufferSize % kTarBlockSize) return 0;
  uint64_t notRead = length;
  size_t filled = 0;
  size_t pos = 0;
  while ((notRead > 0 || pos < filled) && !endSeen_) {
    if (pos >= filled) {
      const size_t want = notRead < bufferSize ? static_cast<size_t>(notRead) : bufferSize;
      // Every fill asks for exactly a full buffer or the bytes that remain. Getting fewer means
      // the input ended before length, and that ends extraction.
      if (readFully(inFd, buffer, want) != static_cast<ssize_t>(want)) {
        std::fprintf(stderr, "extractTarToFlash: short read of the archive\n");
        fail();
        break;
      }
      notRead -= want;
      filled = want;
      pos = 0;
      if (progress && length) {
        // Example: length 2048 with a 1024-byte buffer gives 50 after the first fill and 100 after
        // the second. The stored value only rises.
        const int percent = static_cast<int>((length - notRead) * 100 / length);
        if (percent > progress->load()) *progress = percent;
      }
    }
    if (expectHeader_) {
      if (filled - pos < kTarBlockSize) {
        std::fprintf(stderr, "extractTarToFlash: archive ends inside a header\n");
        fail();
        break;
      }
      handleHeader(buffer + pos);
      pos += kTarBlockSize;
      continue;
    }
    size_t n = filled - pos;
    if (n > expected_) n = static_cast<size_t>(expected_);
    handleData(buffer + pos, n);
    // Data is padded to whole blocks: 700 bytes consume 1024. When data continues into the next
    // fill, n is the whole rest of the fill, a block multiple, so padding adds nothing. Padding
    // past the fill can only happen at the last, shorter fill, where pos is clamped to its end.
    size_t padded = (n + kTarBlockSize - 1) / kTarBlockSize * kTarBlockSize;
    pos = padded < filled - pos ? pos + padded : filled;
  }
  // Data still expected at the end of input means a truncated member; its staged file is dropped
  // just below.
  if (!expectHeader_ && expected_ > 0) {
    std::fprintf(stderr, "extractTarToFlash: archive ends inside %s\n", path_.c_str());
    fail();
  }
  closeOutput();
  dropPartialFile();
  // Reverse order means a directory named by several headers keeps the time of its first header.
  for (auto it = directoryTimes_.rbegin(); it != directoryTimes_.rend(); ++it) setTime(it->first, it->second);
  // The end blocks may come before the last bytes were read.
  if (ok_ && progress) *progress = 100;
  return ok_ ? 1 : 0;
}

void TarExtractor::handleHeader(const unsigned char* block) {
  // A block starting with NUL holds no name. Only an all-zero one ends the archive; any other is
  // passed over without a message.
  if (block[0] == 0) {
    if (isZeroTarBlock(block)) endSeen_ = true;
    return;
  }
  TarMember member;
  if (!readTarHeader(block, &member)) {
    if (!badHeaderReported_) std::fprintf(stderr, "Bad tar header, skipping\n");
    badHeaderReported_ = true;
    return;
  }
  // The raw header is logged before the name is checked, so refused and unsupported members appear
  // in the manifest too. A manifest error fails the run, but the member is still extracted.
  if (manifestFd_ >= 0 && fullWrite(manifestFd_, block, kTarBlockSize) < 0) {
    std::perror("extractTarToFlash: manifest");
    fail();
  }
  skip_ = false;
  badHeaderReported_ = false;
  startMember(member);
}

void TarExtractor::startMember(const TarMember& member) {
  mode_ = member.mode;
  uid_ = member.uid;
  gid_ = member.gid;
  mtime_ = member.mtime;
  // For kinds that carry data, a positive size switches to data mode before any check. This way
  // the bytes of a refused or unsupported member are still stepped over.
  const bool hasData = member.kind != TAR_MEMBER_HARD_LINK && member.kind != TAR_MEMBER_SYMLINK &&
                       member.kind != TAR_MEMBER_DIRECTORY;
  if (hasData && member.size > 0) {
    expected_ = static_cast<uint64_t>(member.size);
    expectHeader_ = false;
  }

  std::string appliancePath;
  if (!resolveTarPath(member.name, &appliancePath)) {
    std::fprintf(stderr, "extractTarToFlash: refused name %s\n", member.name.c_str());
    skip_ = true;
    fail();
    return;
  }
  path_ = mapPath(appliancePath);
  // The trailing '/' makes makeDirectories create the directory itself, not only its parents. It
  // is removed again before the time is queued.
  if (member.kind == TAR_MEMBER_DIRECTORY && path_.back() != '/') path_ += '/';
  switch (member.kind) {
    case TAR_MEMBER_HARD_LINK: makeHardLink(member); break;
    case TAR_MEMBER_SYMLINK: makeSymlink(member); break;
    case TAR_MEMBER_METADATA:
      std::fprintf(stderr, "extractTarToFlash: unsupported member %s\n", member.name.c_str());
      skip_ = true;
      fail();
      break;
    case TAR_MEMBER_DIRECTORY:
      if (makeDirectories(path_.c_str(), static_cast<int>(mode_ & 07777))) {
        setAttributes();
        if (path_.back() == '/') path_.pop_back();
        directoryTimes_.emplace_back(path_, mtime_);
      } else
        fail();
      break;
    default: makeNode(member); break;
  }
}

void TarExtractor::makeHardLink(const TarMember& member) {
  std::string target;
  // The link target is resolved and mapped like a member name, so a ".." target is refused. link
  // fails when path_ already exists.
  if (!resolveTarPath(member.linkName, &target)) {
    std::fprintf(stderr, "extractTarToFlash: refused link target %s\n", member.linkName.c_str());
    fail();
    return;
  }
  target = mapPath(target);
  if (::link(target.c_str(), path_.c_str()) != 0) {
    std::fprintf(stderr, "link(%s,%s): %m\n", target.c_str(), path_.c_str());
    fail();
    return;
  }
  setAttributes();
}

void TarExtractor::makeSymlink(const TarMember& member) {
  ::unlink(path_.c_str());
  // The stored link text is used unresolved and unmapped. Any old entry at the path was unlinked
  // first because symlink does not replace one.
  if (::symlink(member.linkName.c_str(), path_.c_str()) != 0) {
    std::fprintf(stderr, "symlink(%s,%s): %m\n", member.linkName.c_str(), path_.c_str());
    fail();
    return;
  }
  // lchown changes the link itself. Its failure is only printed, and no mode or time is set on a
  // symlink.
  if (::lchown(path_.c_str(), static_cast<uid_t>(uid_), static_cast<gid_t>(gid_)) != 0) {
    std::fprintf(stderr, "lchown(%s): %m\n", path_.c_str());
  }
}

void TarExtractor::makeNode(const TarMember& member) {
  if (!makeDirectories(path_.c_str(), 0777)) {
    skip_ = true;
    fail();
    return;
  }
  const mode_t permissions = static_cast<mode_t>(mode_ & 07777);
  // Devices and sockets are skipped without failing the run; skip_ makes any data they carry be
  // consumed unwritten.
  if (member.kind == TAR_MEMBER_DEVICE) {
    std::fprintf(stderr, "mkfifo/open(%s): device or socket not made\n", path_.c_str());
    skip_ = true;
    return;
  }
  if (member.kind == TAR_MEMBER_FIFO) {
    if (::mkfifo(path_.c_str(), permissions) != 0) {
      std::fprintf(stderr, "mkfifo/open(%s): %m\n", path_.c_str());
      skip_ = true;
      fail();
      return;
    }
    setAttributes();
    return;
  }
  // Written beside the old file and renamed over it once complete: a
  // failed member leaves the installed file as it was, and a running
  // program's file is replaced, never written into.
  final_ = path_;
  path_ = final_ + ".~new";
  ::unlink(path_.c_str());
  // A leftover staged file was unlinked so O_EXCL can create a fresh one. O_NOFOLLOW refuses a
  // symlink at the staged name.
  out_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, permissions);
  if (out_ < 0) {
    std::fprintf(stderr, "mkfifo/open(%s): %m\n", final_.c_str());
    path_ = final_;
    final_.clear();
    skip_ = true;
    fail();
    return;
  }
  if (expectHeader_) completeFile();  // size 0: complete already
}

void TarExtractor::handleData(const unsigned char* data, size_t n) {
  // expected_ drops before the skip test so the archive position stays right even when the bytes
  // are thrown away. Reaching 0 switches back to headers.
  expected_ -= n;
  if (expected_ == 0) expectHeader_ = true;
  if (skip_ || out_ < 0) return;
  if (writeFully(out_, data, n) < 0) {
    std::fprintf(stderr, "fullWrite(%d,%p,%d): %m)\n", out_, static_cast<const void*>(data), static_cast<int>(n));
    skip_ = true;
    fail();
    ::close(out_);
    out_ = -1;
    dropPartialFile();
    return;
  }
  if (expected_ == 0) completeFile();
}

void TarExtractor::completeFile() {
  if (!closeOutput()) {
    dropPartialFile();
    return;
  }
  // Owner, mode and time are set on the staged name, so they are already in place when rename
  // makes the file appear under its final name.
  setAttributes();
  if (final_.empty()) return;
  if (::rename(path_.c_str(), final_.c_str()) != 0) {
    std::fprintf(stderr, "rename(%s): %m\n", final_.c_str());
    fail();
    dropPartialFile();
    return;
  }
  path_ = final_;
  final_.clear();
}

void TarExtractor::dropPartialFile() {
  // A no-op when no staged file is pending, so run and the destructor may both call it.
  if (final_.empty()) return;
  ::unlink(path_.c_str());
  path_ = final_;
  final_.clear();
}

bool TarExtractor::closeOutput() {
  if (out_ < 0) return true;
  const int fd = out_;
  // out_ is cleared before close so a second call does nothing.
  out_ = -1;
  if (::close(fd) != 0) {
    std::fprintf(stderr, "close(%d): %m\n", fd);
    fail();
    return false;
  }
  return true;
}

void TarExtractor::setAttributes() {
  setTime(path_, mtime_);
  // chmod runs after chown because chown can clear the set-user-ID and set-group-ID bits. Only a
  // chown failure is reported.
  if (::chown(path_.c_str(), static_cast<uid_t>(uid_), static_cast<gid_t>(gid_)) != 0)
    std::fprintf(stderr, "chown(%s): %m\n", path_.c_str());
  ::chmod(path_.c_str(), static_cast<mode_t>(mode_ & 07777));
}

}  // namespace

int extractTarToFlash(int inFd, uint64_t length, unsigned char* buffer, size_t bufferSize, int manifestFd,
                      std::atomic<int>* progress) {
  TarExtractor extractor(manifestFd);
  return extractor.run(inFd, length, buffer, bufferSize, progress);
}
