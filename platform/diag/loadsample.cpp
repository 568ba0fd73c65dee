/*
 * Samples CPU and memory load into three rings kept in one process-wide state behind a mutex.
 * sampleSystemLoad reads /proc/stat and /proc/meminfo outside the lock. Under the lock it compares
 * the CPU counters with those of the previous sample and writes one slot of each ring.
 * clearLoadRings resets rings and counters so the next sample starts afresh, and copyLoadRings
 * hands out a snapshot taken under the same lock.
 */
#include "platform/diag/loadsample.h"

#include "platform/diag/procfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr size_t kChunk = 4096;
// /proc/meminfo is about 1.5 KB; anything past this is not read.
constexpr size_t kMemInfoMax = 64 * 1024;

struct SamplerState {
  std::mutex mutex;
  LoadRings rings{};
  uint64_t previousTotal = 0;  // 0: no sample yet
  uint64_t previousBusy = 0;
};

// A function-local static: it is built on first use and shared by every caller.
SamplerState& sampler() {
  static SamplerState state;
  return state;
}

int openForReading(const std::string& path) {
  int fd;
  do fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t readSome(int fd, char* buffer, size_t size) {
  ssize_t n;
  do n = read(fd, buffer, size);
  while (n < 0 && errno == EINTR);
  return n;
}

// The first line of the file (without its line feed), however long.
bool readFirstLine(const std::string& path, std::string* line) {
  int fd = openForReading(path);
  if (fd < 0) return false;
  line->clear();
  char buffer[kChunk];
  bool ok = true;
  for (;;) {
    ssize_t n = readSome(fd, buffer, sizeof buffer);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // Reads chunk by chunk until a line feed, so a line longer than kChunk still comes back
    // complete; the rest of the file is never read.
    const void* end = std::memchr(buffer, '\n', static_cast<size_t>(n));
    if (end) {
      line->append(buffer, static_cast<const char*>(end) - buffer);
      break;
    }
    line->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

bool readWhole(const std::string& path, std::string* text, size_t limit) {
  int fd = openForReading(path);
  if (fd < 0) return false;
  text->clear();
  char buffer[kChunk];
  bool ok = true;
  // The limit is checked before each read, so the text can exceed it by up to one chunk less one
  // byte.
  while (text->size() < limit) {
    ssize_t n = readSome(fd, buffer, sizeof buffer);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    text->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

// A decimal number after blanks; false when there is none.
bool parseNumber(const char** cursor, uint64_t* value) {
  const char* p = *cursor;
  while (*p == ' ' || *p == '\t') ++p;
  // A digit is required here because strtoull would accept a sign, turning "-1" into a huge value.
  if (*p < '0' || *p > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(p, &end, 10);
  if (errno == ERANGE) return false;
  *value = v;
  *cursor = end;
  return true;
}

uint8_t share(uint64_t part, uint64_t whole) {
  // Caps at kLoadFull, otherwise rounds down in 1/128: part 30 of whole 120 gives 30 * 128 / 120 =
  // 32.
  if (part >= whole) return kLoadFull;
  return static_cast<uint8_t>(part * kLoadFull / whole);
}

}  // namespace

bool readCpuTimes(uint64_t* total, uint64_t* busy) {
  std::string line;
  if (!readFirstLine(procPath("stat"), &line)) return false;
  const char* p = line.c_str();
  // Requires "cpu" followed by a blank, which rejects a per-CPU line such as "cpu0".
  if (std::strncmp(p, "cpu", 3) != 0 || (p[3] != ' ' && p[3] != '\t')) return false;
  p += 3;
  uint64_t v[7];
  // Only the first seven fields are parsed; any later fields on the line are ignored.
  for (uint64_t& value : v)
    if (!parseNumber(&p, &value)) return false;
  *busy = v[0] + v[1] + v[2];
  *total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6];
  return true;
}

bool readMemInfo(uint64_t* freeKb, uint64_t* availableKb, uint64_t* totalKb) {
  *freeKb = *availableKb = *totalKb = 0;
  std::string text;
  if (!readWhole(procPath("meminfo"), &text, kMemInfoMax)) return false;
  static const char* const kKeys[] = {"MemTotal:", "MemFree:", "Buffers:", "Cached:"};
  uint64_t values[4] = {0, 0, 0, 0};
  bool found[4] = {false, false, false, false};
  int missing = 4;
  const char* line = text.c_str();
  // Stops once all four keys are found. Each key takes only its first matching line, and a line
  // matches at most one key.
  while (*line && missing > 0) {
    const char* next = std::strchr(line, '\n');
    for (int k = 0; k < 4; ++k) {
      size_t n = std::strlen(kKeys[k]);
      if (!found[k] && std::strncmp(line, kKeys[k], n) == 0) {
        const char* p = line + n;
        if (parseNumber(&p, &values[k])) {
          found[k] = true;
          --missing;
        }
        break;
      }
    }
    if (!next) break;
    line = next + 1;
  }
  *totalKb = values[0];
  *freeKb = values[1];
  *availableKb = values[1] + values[3];
  // The outputs are filled even when a key is missing; the result only tells whether all four
  // parsed.
  return missing == 0;
}

int sampleSystemLoad() {
  uint64_t total = 0, busy = 0;
  const bool cpuRead = readCpuTimes(&total, &busy);
  uint64_t freeKb = 0, availableKb = 0, memTotalKb = 0;
  // A zero MemTotal would make share divide by zero, so it counts as unreadable.
  const bool memRead = readMemInfo(&freeKb, &availableKb, &memTotalKb) && memTotalKb != 0;

  SamplerState& s = sampler();
  // The files are read before the lock is taken, so a slow read does not hold up copyLoadRings.
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!cpuRead || total == 0) return 1;
  const uint64_t previousTotal = s.previousTotal;
  const uint64_t previousBusy = s.previousBusy;
  // The counters are stored before the checks below, so a sample skipped for unreadable memory
  // still becomes the baseline of the next interval.
  s.previousTotal = total;
  s.previousBusy = busy;
  // The first sample only sets the baseline: without previous counters there is no interval to
  // measure.
  if (previousTotal == 0) {
    s.rings.loadRingIndex = 0;
    std::memset(s.rings.cpuLoadRing, 0, sizeof s.rings.cpuLoadRing);
    return 1;
  }
  // No CPU time passed, or counters that went back: nothing to divide by.
  if (total <= previousTotal || busy < previousBusy || !memRead) return 1;

  int index = s.rings.loadRingIndex;
  // An index out of range is taken as 0 instead of being written past the ring.
  if (index < 0 || index >= kLoadRingLength) index = 0;
  s.rings.cpuLoadRing[index] = share(busy - previousBusy, total - previousTotal);
  // Memory used is the complement of the free share: 32000 KB free of 128000 KB gives 128 - 32 =
  // 96.
  s.rings.memUsedRing[index] = static_cast<uint8_t>(kLoadFull - share(freeKb, memTotalKb));
  s.rings.memUnavailableRing[index] = static_cast<uint8_t>(kLoadFull - share(availableKb, memTotalKb));
  s.rings.loadRingIndex = index + 1 < kLoadRingLength ? index + 1 : 0;
  return 1;
}

void clearLoadRings() {
  SamplerState& s = sampler();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.rings = LoadRings{};
  s.previousTotal = 0;
  s.previousBusy = 0;
}

void copyLoadRings(LoadRings* out) {
  SamplerState& s = sampler();
  std::lock_guard<std::mutex> lock(s.mutex);
  *out = s.rings;
}
