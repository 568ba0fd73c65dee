#include "web/pages/streamcontent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "params/store/paramstore.h"
#include "params/types/parambase.h"
#include "params/types/paramflags.h"
#include "runtime/file/paths.h"
#include "runtime/text/gettext.h"
#include "web/pages/htmlstreamer.h"

void streamFileContent(HtmlStreamer& streamer) {
  const char* path = streamer.path();
  int fd = -1;
  if (path != nullptr && *path != '\0') {
    // Never blocks on a pipe or device node: those are refused below.
    fd = ::open(mapPath(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IROTH) == 0) {
    if (fd >= 0) ::close(fd);
    const char* text = getmuText("Access denied");
    streamer.write(text, static_cast<int>(std::strlen(text)));
    return;
  }
  // Read in 512-byte pieces; up to eight of them go into the pipe at once,
  // so the request sends full segments rather than one per piece.
  char block[8 * 512];
  int held = 0;
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, block + held, 512);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    held += static_cast<int>(n);
    if (held + 512 > static_cast<int>(sizeof block)) {
      if (streamer.write(block, held) != 0) {
        failed = true;
        break;
      }
      held = 0;
    }
  }
  if (!failed && held > 0) streamer.write(block, held);
  ::close(fd);
}

namespace {

// The parameter file must be readable for a listing.
bool parameterFileOpens(HtmlStreamer& streamer) {
  const char* path = streamer.path() != nullptr ? streamer.path() : "";
  const int fd = ::open(mapPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    streamer.printf("sorry, can't open %s, reason: %s\n", path, std::strerror(errno));
    return false;
  }
  ::close(fd);
  return true;
}

// The lines of a listing gathered in a fixed buffer: a write once a line
// ends past the work buffer's size; a line longer than the room left is
// written in pieces. After a failed write nothing more is written.
class ListingChunk {
 public:
  explicit ListingChunk(HtmlStreamer& streamer) : streamer_(streamer) {}

  void put(const char* data, size_t length) {
    if (length <= sizeof buffer_ - held_) {
      std::memcpy(buffer_ + held_, data, length);
      held_ += length;
      return;
    }
    while (length > 0 && !failed_) {
      if (held_ == sizeof buffer_) flush();
      const size_t part = length < sizeof buffer_ - held_ ? length : sizeof buffer_ - held_;
      std::memcpy(buffer_ + held_, data, part);
      held_ += part;
      data += part;
      length -= part;
    }
  }

  void pad(size_t count) {
    while (count > 0 && !failed_) {
      if (held_ == sizeof buffer_) flush();
      const size_t part = count < sizeof buffer_ - held_ ? count : sizeof buffer_ - held_;
      std::memset(buffer_ + held_, ' ', part);
      held_ += part;
      count -= part;
    }
  }

  // Writes once the work buffer's size is reached; false after a failed write.
  bool lineDone() {
    if (held_ >= static_cast<size_t>(kStreamerTextSize)) flush();
    return !failed_;
  }

  void flush() {
    if (held_ > 0 && !failed_ && streamer_.write(buffer_, static_cast<int>(held_)) != 0) failed_ = true;
    held_ = 0;
  }

 private:
  HtmlStreamer& streamer_;
  char buffer_[kStreamerTextSize + 512];
  size_t held_ = 0;
  bool failed_ = false;
};

void writeListing(HtmlStreamer& streamer, bool (*listed)(uint32_t flags), bool marksVolatile) {
  if (!parameterFileOpens(streamer)) return;
  int count = 0;
  Param** items = paramStore.items(&count);
  int width = 0;
  for (int i = 0; i < count; ++i) {
    const uint32_t f = items[i]->flags();
    if ((f & PF_HIDDEN) == 0 && listed(f)) {
      const int length = static_cast<int>(std::strlen(items[i]->key()));
      if (length > width) width = length;
    }
  }
  // Lines are gathered into pipe writes of about the work buffer's size:
  // one write per line would make the request send one segment per line.
  ListingChunk chunk(streamer);
  char value[256];
  for (int i = 0; i < count; ++i) {
    const uint32_t f = items[i]->flags();
    if ((f & PF_HIDDEN) != 0 || !listed(f)) continue;
    int n = items[i]->format(value, sizeof value);
    if (n < 0) n = 0;
    if (n > static_cast<int>(sizeof value) - 1) n = static_cast<int>(sizeof value) - 1;
    value[n] = '\0';
    n = static_cast<int>(std::strlen(value));
    // " %-*s = %s" and the line end.
    const char* key = items[i]->key();
    const size_t keyLength = std::strlen(key);
    chunk.put(" ", 1);
    chunk.put(key, keyLength);
    if (keyLength < static_cast<size_t>(width)) chunk.pad(static_cast<size_t>(width) - keyLength);
    chunk.put(" = ", 3);
    chunk.put(value, static_cast<size_t>(n));
    if (marksVolatile && (f & PF_VOLATILE) != 0)
      chunk.put(" (temporarily)\n", 15);
    else
      chunk.put("\r\n", 2);
    if (!chunk.lineDone()) return;
  }
  chunk.flush();
}

}  // namespace

void writeParameterListing(HtmlStreamer& streamer) {
  writeListing(
      streamer, [](uint32_t f) { return (f & (PF_NOREPORT | PF_NOSNMP | PF_VOLATILE)) == 0; }, false);
}

void writeHiddenParameterListing(HtmlStreamer& streamer) {
  writeListing(
      streamer, [](uint32_t f) { return (f & (PF_NOSNMP | PF_VOLATILE)) != 0; }, true);
}
