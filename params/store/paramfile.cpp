// The parameter file "/etc/params.dat" and its card mirror: one line per
// saved parameter, " %*s = value", keys right-aligned to the longest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "params/store/commiteffects.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "params/types/paramflags.h"
#include "runtime/file/paths.h"

namespace {

const char kParamFile[] = "/etc/params.dat";
const char kCardDirectory[] = "/var/slot1";
const char kCardMirror[] = "/var/slot1/params.dat";
const char kCardBackup[] = "/var/slot1/params.bup";

// The loader reads lines of at most this many bytes (longer ones in pieces).
constexpr int kLineBuffer = 320;

// Medium state "mounted read-write".
constexpr int kMediumReadWrite = 3;

bool isSaved(const Param& p) { return !(p.flags() & (PF_HIDDEN | PF_VOLATILE)); }

// write may take only part of the data; the loop goes on from where it stopped and retries after
// EINTR.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Examples: "/etc/params.dat" gives "/etc", "/x" gives "/", and "params.dat" gives ".".
std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Replaces the file at path by data: written to one fixed temporary name
// beside it (mode 0600), synced, renamed over the old file, and the
// directory synced. 0, or -1 with the old file untouched.
int replaceFile(const std::string& path, const char* data, size_t size) {
  const std::string temporary = path + ".tmp";
  // The temporary name is fixed, so concurrent replacements of one path must not overlap; save and
  // deleteParamFiles run under fileMutex_.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // fchmod sets 0600 even when an earlier temporary file already existed, since open applies its
  // mode only when it creates the file.
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, data, size) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  // Any failure before the rename removes the temporary file, so the old file stays as it was.
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return -1;
  }
  int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Past the rename the new file is in place; -1 from here on only means the directory could not
  // be synced.
  if (dir < 0) return -1;
  ok = ::fsync(dir) == 0;
  ::close(dir);
  return ok ? 0 : -1;
}

}  // namespace

int ParamStore::save(const char* path) {
  ensureFilled();
  std::lock_guard<std::mutex> lock(fileMutex_);
  saves_.fetch_add(1, std::memory_order_acq_rel);  // before any value is read

  // The width is the longest saved key: with keys "ip" and "hostname" it is 8, and the "ip" line
  // starts with seven blanks.
  int width = 0;
  for (int i = 0; i < count_; ++i) {
    if (isSaved(*items_[i])) width = std::max(width, static_cast<int>(std::strlen(items_[i]->key())));
  }
  char* data = nullptr;
  size_t size = 0;
  // The whole text is built in memory first, so a failing print leaves both files unchanged.
  FILE* text = open_memstream(&data, &size);
  if (text == nullptr) return -1;
  bool ok = true;
  for (int i = 0; i < count_ && ok; ++i) {
    Param* p = items_[i];
    if (!isSaved(*p)) continue;
    ok = std::fprintf(text, " %*s = ", width, p->key()) >= 0 && p->print(text) >= 0 && std::fputc('\n', text) != EOF;
  }
  if (std::fclose(text) != 0) ok = false;
  int result = ok ? replaceFile(mapPath(path), data, size) : -1;

  if (result == 0) {
    IntParam* features = findInt("sw_features");
    // The card copy is written only with FEATURE_SDBACKUP, autoSync on and the card mounted
    // read-write.
    bool mirror = features != nullptr && (static_cast<uint32_t>(features->value()) & FEATURE_SDBACKUP) &&
                  onOff("autoSync") && commitEffects().storageMediumState() == kMediumReadWrite;
    if (mirror) {
      // A failed mirror makes the result -1 although the main file was already replaced.
      if (replaceFile(mapPath(kCardMirror), data, size) != 0) {
        result = -1;
      } else {
        commitEffects().writeSlot1InfoLog(kCardDirectory);
        ::sync();
      }
    }
  }
  std::free(data);
  return result;
}

int ParamStore::load(FILE* in) {
  char line[kLineBuffer];
  int changes = 0;
  // A line longer than 319 bytes arrives in pieces, and each later piece is parsed as a line of
  // its own.
  while (std::fgets(line, sizeof line, in) != nullptr) {
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = '\0';
    // Lines under four characters after trimming, such as "a=b", are skipped.
    if (n < 4) continue;
    char* key = line;
    while (*key == ' ' || *key == '\t') ++key;
    char* keyEnd = key;
    while (*keyEnd != '\0' && *keyEnd != '=' && *keyEnd != ' ' && *keyEnd != '\t') ++keyEnd;
    // The key ends at '=', a blank or a tab; lines whose key is unknown or that have no '=' are
    // ignored.
    Param* p = find(key, static_cast<int>(keyEnd - key), NO_INDEX);
    if (p == nullptr) continue;
    char* equals = std::strchr(keyEnd, '=');
    if (equals == nullptr) continue;
    char* value = equals + 1;
    while (*value == ' ' || *value == '\t') ++value;
    char* end = value + std::strlen(value);
    while (end > value && (end[-1] == ' ' || end[-1] == '\t')) --end;
    // The value has its surrounding blanks and tabs trimmed; each parameter's change result is
    // ORed in.
    changes |= p->set(value, static_cast<int>(end - value));
  }
  return changes != 0 ? 1 : 0;
}

int ParamStore::loadFile(const char* path) {
  int result = 0;
  // A missing or unreadable file loads nothing and gives 0, but the migration below still runs.
  if (FILE* in = std::fopen(mapPath(path).c_str(), "re")) {
    result = load(in);
    std::fclose(in);
  }
  // Older software kept restricted access as the user name "switchon".
  OnOffParam* sessionKeys = findOnOff("sessKeys");
  StringParam* anyName = findString("any_name");
  if (sessionKeys != nullptr && anyName != nullptr && sessionKeys->isOff() && anyName->textEquals("switchon")) {
    sessionKeys->setChecked(1);
    anyName->set("User");
  }
  return result;
}

int ParamStore::loadFromFd(int* fd) {
  if (fd == nullptr || *fd < 0) return -1;
  // Ownership of the descriptor moves here: it is closed on every path, and *fd becomes -1 so the
  // caller does not close it again.
  FILE* in = ::fdopen(*fd, "r");
  if (in == nullptr) {
    ::close(*fd);
    *fd = -1;
    return -1;
  }
  *fd = -1;
  int result = load(in);
  std::fclose(in);
  return result;
}

int ParamStore::deleteParamFiles() {
  ensureFilled();
  std::lock_guard<std::mutex> lock(fileMutex_);
  const std::string file = mapPath(kParamFile);
  // The result counts only the main file; a left-over temporary file is removed as well.
  int removed = ::unlink(file.c_str()) == 0 ? 1 : 0;
  ::unlink((file + ".tmp").c_str());
  // With autoSync on, the card mirror is renamed to the backup name rather than deleted.
  if (onOff("autoSync")) {
    ::rename(mapPath(kCardMirror).c_str(), mapPath(kCardBackup).c_str());
    ::sync();
  }
  return removed;
}
