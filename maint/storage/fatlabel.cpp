#include "maint/storage/fatlabel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include "runtime/bytes/byteorder.h"

namespace {

constexpr size_t kBootSectorSize = 512;
constexpr size_t kEntrySize = 32;
constexpr uint64_t kMostFat16Clusters = 65524;
constexpr uint64_t kMostFat12Clusters = 4084;
constexpr char kNoName[] = "NO NAME    ";

struct Change {
  uint64_t offset;
  std::vector<unsigned char> bytes;
};

// The state of the one running label operation.
struct Operation {
  int fd = -1;
  std::vector<Change> changes;
  bool readError = false;
  bool haveLabel = false;
  char label[kFatLabelLength + 1] = {};

  void reset() {
    fd = -1;
    changes.clear();
    readError = false;
    haveLabel = false;
    std::memset(label, 0, sizeof label);
  }
};

Operation op;
std::mutex operationMutex;

const FatWriteCalls kSystemCalls = {::lseek, ::write};
std::atomic<const FatWriteCalls*> writeCalls{&kSystemCalls};

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool isPrintable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

void setCurrentLabel(const unsigned char* name) {
  std::memcpy(op.label, name, kFatLabelLength);
  op.label[kFatLabelLength] = '\0';
  op.haveLabel = true;
}

bool closeDevice() {
  const int fd = op.fd;
  op.fd = -1;
  return fd < 0 || ::close(fd) == 0;
}

bool fail() {
  closeDevice();
  op.changes.clear();
  return false;
}

// Works out and checks the geometry of the boot sector. False on a value
// no FAT volume can have.
bool deriveGeometry(const unsigned char* boot, FatGeometry& g) {
  g.sectorSize = le16(boot + 11);
  if (g.sectorSize == 0 || g.sectorSize % 512 != 0) return false;
  g.clusterSize = g.sectorSize * boot[13];
  if (g.clusterSize == 0) return false;
  g.fatCount = boot[16];
  if (g.fatCount != 1 && g.fatCount != 2) return false;
  g.totalSectors = le16(boot + 19);
  if (g.totalSectors == 0) g.totalSectors = getLe32(boot + 32);
  const uint16_t fatLength16 = le16(boot + 22);
  const uint32_t fatLength32 = getLe32(boot + 36);
  g.fatLength = fatLength16 ? fatLength16 : fatLength32;
  g.reservedSectors = le16(boot + 14);
  g.fatStart = static_cast<uint64_t>(g.sectorSize) * g.reservedSectors;
  g.rootStart = (g.reservedSectors + g.fatCount * g.fatLength) * g.sectorSize;
  g.rootEntries = le16(boot + 17);
  const uint64_t rootBytes = static_cast<uint64_t>(g.rootEntries) * kEntrySize;
  g.dataStart = g.rootStart + (rootBytes + g.sectorSize - 1) / g.sectorSize * g.sectorSize;
  const uint64_t volumeBytes = g.totalSectors * g.sectorSize;
  if (g.dataStart > volumeBytes) return false;
  g.clusterCount = (volumeBytes - g.dataStart) / g.clusterSize;
  if (fatLength16 == 0 && fatLength32 != 0) {
    g.fatBits = 32;
    g.rootCluster = getLe32(boot + 44);
    g.fsInfoSector = le16(boot + 48);
    g.backupSector = le16(boot + 50);
  } else {
    g.fatBits = g.clusterCount <= kMostFat12Clusters ? 12 : 16;
  }
  return true;
}

void printBackupDifferences(const unsigned char* boot, const unsigned char* backup) {
  std::printf("There are differences between boot sector and its backup.\n");
  std::printf("Differences: (offset:original/backup)\n  ");
  size_t column = 2;
  bool first = true;
  for (size_t i = 0; i < kBootSectorSize; ++i) {
    if (boot[i] == backup[i]) continue;
    char item[32];
    std::snprintf(item, sizeof item, "%s%u:%02x/%02x", first ? "" : ", ", static_cast<unsigned>(i), boot[i],
                  backup[i]);
    if (column + std::strlen(item) > 78) {
      std::printf("\n  ");
      column = 2;
    }
    std::printf("%s", item);
    column += std::strlen(item);
    first = false;
  }
  std::printf("\n  Not automatically fixing this.\n");
}

// The FAT32 checks of the boot sector; queues a corrected FSINFO sector.
// False when the volume cannot be labelled.
bool checkFat32(const unsigned char* boot, FatGeometry& g) {
  if (g.rootCluster == 0) {
    if (g.rootEntries == 0) return false;
    std::printf("Warning: FAT32 root dir not in cluster chain! Compatibility mode...\n");
  } else if (g.rootEntries != 0) {
    std::printf("Warning: FAT32 root dir is in a cluster chain, but a separate root dir\n"
                "  area is defined. Cannot fix this easily.\n");
  }
  // A root cluster outside the data area would put the label entry into the
  // reserved sectors, a FAT or past the volume.
  if (g.rootCluster != 0 && (g.rootCluster < 2 || g.rootCluster > g.clusterCount + 1)) {
    std::printf("FAT32 root cluster %u lies outside the data area (clusters 2 to %llu).\n", g.rootCluster,
                static_cast<unsigned long long>(g.clusterCount + 1));
    return false;
  }
  if (g.clusterCount <= kMostFat16Clusters)
    std::printf("Warning: Filesystem is FAT32 according to fat_length and fat32_length fields,\n"
                "  but has only %lu clusters, less than the required minimum of %d.\n"
                "  This may lead to problems on some systems.\n",
                static_cast<unsigned long>(g.clusterCount), 65525);

  // Both sectors belong in the reserved area: one named elsewhere counts as
  // absent, so nothing of a FAT or of the files is ever overwritten.
  if (g.backupSector >= g.reservedSectors) g.backupSector = 0;
  if (g.fsInfoSector >= g.reservedSectors) g.fsInfoSector = 0;

  if (g.backupSector == 0) {
    std::printf("There is no backup boot sector.\n");
    if (g.reservedSectors <= 2)
      std::printf("And there is no space for creating one!\n");
    else
      std::printf("  Auto-creating backup boot block.\n");
  } else {
    unsigned char backup[kBootSectorSize];
    if (!readFatWithPending(static_cast<uint64_t>(g.backupSector) * g.sectorSize, sizeof backup, backup))
      return false;
    if (std::memcmp(boot, backup, sizeof backup) != 0) printBackupDifferences(boot, backup);
  }

  if (g.fsInfoSector == 0) {
    std::printf("No FSINFO sector\n  Not automatically creating it.\n");
    return true;
  }
  const uint64_t infoOffset = static_cast<uint64_t>(g.fsInfoSector) * g.sectorSize;
  unsigned char info[kBootSectorSize];
  if (!readFatWithPending(infoOffset, sizeof info, info)) return false;
  const uint32_t lead = getLe32(info), structure = getLe32(info + 484);
  const uint16_t trail = le16(info + 510);
  if (lead == 0x41615252 && structure == 0x61417272 && trail == 0xAA55) return true;
  std::printf("FSINFO sector has bad magic number(s):\n");
  if (lead != 0x41615252) std::printf("  Offset %lu: 0x%08x != expected 0x%08x\n", 0UL, lead, 0x41615252u);
  if (structure != 0x61417272)
    std::printf("  Offset %lu: 0x%08x != expected 0x%08x\n", 484UL, structure, 0x61417272u);
  if (trail != 0xAA55) std::printf("  Offset %lu: 0x%04x != expected 0x%04x\n", 510UL, trail, 0xAA55u);
  std::printf("  Auto-correcting it.\n");
  putLe32(info, 0x41615252);
  putLe32(info + 484, 0x61417272);
  info[510] = 0x55;
  info[511] = 0xAA;
  putLe32(info + 488, 0xFFFFFFFF);
  putLe32(info + 492, 2);
  return queueFatWrite(infoOffset, sizeof info, info);
}

bool fatDescribesAllClusters(const FatGeometry& g) {
  const uint64_t entries = g.fatLength * g.sectorSize * 8 / static_cast<uint64_t>(g.fatBits);
  if (entries < 2 || entries - 2 < g.clusterCount) return false;
  if (g.rootEntries % 16 != 0) return false;
  return g.rootEntries != 0 || g.rootCluster != 0;
}

bool flushChanges() {
  const FatWriteCalls* calls = writeCalls.load();
  bool whole = true;
  for (const Change& c : op.changes) {
    const int size = static_cast<int>(c.bytes.size());
    const long offset = static_cast<long>(c.offset);
    if (calls->seek(op.fd, static_cast<off_t>(c.offset), SEEK_SET) != static_cast<off_t>(c.offset)) {
      std::fprintf(stderr, "Seek to %ld failed: %m\n  Did not write %d bytes.\n", offset, size);
      whole = false;
      continue;
    }
    const ssize_t written = calls->write(op.fd, c.bytes.data(), c.bytes.size());
    if (written < 0) {
      std::fprintf(stderr, "Writing %d bytes at %ld ret:%d failed:%m\n", size, offset, static_cast<int>(written));
      whole = false;
    } else if (written != size) {
      std::fprintf(stderr, "Wrote %d bytes instead of %d bytes at %ld.\n", static_cast<int>(written), size, offset);
      whole = false;
    }
  }
  op.changes.clear();
  const bool closed = closeDevice();
  return whole && closed;
}

bool writeLabel(const FatGeometry& g, char* label) {
  const size_t length = std::strlen(label);
  std::memset(label + length, ' ', kFatLabelLength - length);
  label[kFatLabelLength] = '\0';

  unsigned char boot[kBootSectorSize];
  if (!readFatWithPending(0, sizeof boot, boot)) return fail();
  const bool fat32 = g.fatBits == 32;
  const size_t signature = fat32 ? 66 : 38;
  if (boot[signature] != 0x29) {
    boot[signature] = 0x29;
    std::memset(boot + signature + 1, 0, 4);
    std::memcpy(boot + signature + 16, fat32 ? "FAT32   " : (g.fatBits == 12 ? "FAT12   " : "FAT16   "), 8);
  }
  std::memcpy(boot + signature + 5, label, kFatLabelLength);
  if (!queueFatWrite(0, sizeof boot, boot)) return fail();
  if (fat32 && g.backupSector != 0 &&
      !queueFatWrite(static_cast<uint64_t>(g.backupSector) * g.sectorSize, sizeof boot, boot))
    return fail();

  unsigned char entry[kEntrySize];
  const uint64_t entryOffset = findFatVolumeLabel(g, entry, true);
  if (op.readError) return fail();
  if (entryOffset != 0) {
    std::memcpy(entry, label, kFatLabelLength);
    entry[11] = 0x08;
    const time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    const unsigned fatTime = local.tm_sec / 2 + local.tm_min * 32 + local.tm_hour * 2048;
    const unsigned fatDate = (local.tm_year + 1900 - 1980) * 512 + (local.tm_mon + 1) * 32 + local.tm_mday;
    entry[22] = static_cast<unsigned char>(fatTime);
    entry[23] = static_cast<unsigned char>(fatTime >> 8);
    entry[24] = static_cast<unsigned char>(fatDate);
    entry[25] = static_cast<unsigned char>(fatDate >> 8);
    if (!queueFatWrite(entryOffset, sizeof entry, entry)) return fail();
  }
  return flushChanges();
}

bool runOperation(const char* devicePath, char* label) {
  const bool writing = label && label[0];
  if (writing && std::strlen(label) > kFatLabelLength) {
    std::fprintf(stderr, "makelabel: labels can be no longer than 11 characters\n");
    return false;
  }
  op.fd = ::open(devicePath, (writing ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (op.fd < 0) return false;
  struct stat status {};
  if (::fstat(op.fd, &status) != 0) return fail();

  unsigned char boot[kBootSectorSize];
  if (!readFatWithPending(0, sizeof boot, boot)) return fail();
  FatGeometry g;
  if (!deriveGeometry(boot, g)) return fail();
  // The last sector of the volume must be reachable.
  const uint64_t evenSectors = g.totalSectors & ~static_cast<uint64_t>(1);
  if (evenSectors == 0) return fail();
  const off_t last = static_cast<off_t>((evenSectors - 1) * g.sectorSize);
  if (::lseek(op.fd, last, SEEK_SET) != last) return fail();
  std::vector<unsigned char> lastSector;
  try {
    lastSector.resize(g.sectorSize);
  } catch (const std::bad_alloc&) {
    return fail();
  }
  (void)!::read(op.fd, lastSector.data(), lastSector.size());

  if (g.fatBits != 32 && g.clusterCount > kMostFat16Clusters) return fail();
  if (g.fatBits == 32 && !checkFat32(boot, g)) return fail();

  const size_t signature = g.fatBits == 32 ? 66 : 38;
  if (boot[signature] == 0x29) setCurrentLabel(boot + signature + 5);

  if (!fatDescribesAllClusters(g)) return fail();

  if (writing) return writeLabel(g, label);

  unsigned char entry[kEntrySize];
  findFatVolumeLabel(g, entry, false);
  if (op.readError) return fail();
  if (op.haveLabel && label) {
    bool blank = true;
    for (const char* p = op.label; *p; ++p) blank = blank && *p == ' ';
    std::memcpy(label, blank ? kNoName : op.label, kFatLabelLength + 1);
  }
  op.changes.clear();
  return closeDevice();
}

}  // namespace

bool queueFatWrite(uint64_t offset, size_t size, const void* bytes) {
  try {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    op.changes.push_back(Change{offset, std::vector<unsigned char>(p, p + size)});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool readFatWithPending(uint64_t offset, size_t size, void* buffer) {
  if (::lseek(op.fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) return false;
  unsigned char* out = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(op.fd, out + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  for (const Change& c : op.changes) {
    const uint64_t end = offset + size, changeEnd = c.offset + c.bytes.size();
    if (c.offset >= end || changeEnd <= offset) continue;
    const uint64_t from = c.offset > offset ? c.offset : offset;
    const uint64_t to = changeEnd < end ? changeEnd : end;
    std::memcpy(out + (from - offset), c.bytes.data() + (from - c.offset), to - from);
  }
  return true;
}

uint64_t findFatVolumeLabel(const FatGeometry& g, unsigned char* entry, bool writing) {
  uint64_t offset = g.rootStart;
  uint64_t count = g.rootEntries;
  if (g.fatBits == 32 && g.rootCluster != 0) {
    offset = g.dataStart + static_cast<uint64_t>(g.rootCluster - 2) * g.clusterSize;
    count = g.clusterSize / kEntrySize;
  }
  for (uint64_t i = 0; i < count; ++i, offset += kEntrySize) {
    if (!readFatWithPending(offset, kEntrySize, entry)) {
      op.readError = true;
      return 0;
    }
    const unsigned char first = entry[0], attribute = entry[11];
    if (attribute == 0x0F) continue;
    bool labelEntry = false;
    if (first != 0) {
      if (attribute == 0 || !isPrintable(first)) continue;
      labelEntry = (attribute & 0x08) != 0;
    } else if (attribute == 0) {
      if (writing) return offset;
      if (op.haveLabel && std::strcmp(op.label, kNoName) == 0) op.label[0] = '\0';
      return 0;
    } else {
      labelEntry = (attribute & 0x08) != 0;
    }
    if (!labelEntry) continue;
    if (!writing) setCurrentLabel(entry);
    return offset;
  }
  return 0;
}

void setFatWriteCallsForTesting(const FatWriteCalls* calls) { writeCalls.store(calls ? calls : &kSystemCalls); }

bool fatVolumeLabel(const char* devicePath, char* label) {
  std::lock_guard<std::mutex> lock(operationMutex);
  op.reset();
  const bool result = runOperation(devicePath, label);
  op.reset();
  return result;
}
