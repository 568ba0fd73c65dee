#include "web/pages/streamcontent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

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
  FILE* file = std::fopen(mapPath(path).c_str(), "r");
  if (file == nullptr) {
    streamer.printf("sorry, can't open %s, reason: %s\n", path, std::strerror(errno));
    return false;
  }
  std::fclose(file);
  return true;
}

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
  std::string chunk;
  chunk.reserve(kStreamerTextSize + 512);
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
    chunk.push_back(' ');
    chunk.append(key, keyLength);
    if (keyLength < static_cast<size_t>(width)) chunk.append(static_cast<size_t>(width) - keyLength, ' ');
    chunk.append(" = ");
    chunk.append(value, static_cast<size_t>(n));
    chunk.append(marksVolatile && (f & PF_VOLATILE) != 0 ? " (temporarily)\n" : "\r\n");
    if (chunk.size() >= static_cast<size_t>(kStreamerTextSize)) {
      if (streamer.write(chunk.data(), static_cast<int>(chunk.size())) != 0) return;
      chunk.clear();
    }
  }
  if (!chunk.empty()) streamer.write(chunk.data(), static_cast<int>(chunk.size()));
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
