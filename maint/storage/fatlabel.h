// The volume label of a FAT12, FAT16 or FAT32 file system, read and written
// directly on its block device (or an image file).
//
// The boot sector is checked much like a file system checker does, with
// its findings on standard output. Every write of a label change is first
// queued in a change list; the list reaches the device only once the whole
// change has been prepared, and reads during the change see the queued
// bytes. One label operation runs at a time (a process-wide lock).
//
// Hostile or damaged volumes are written only where a label belongs: a
// FAT32 root cluster outside the data area is refused, and an FSINFO or
// backup boot sector outside the reserved sectors counts as absent.
#ifndef MAINT_STORAGE_FATLABEL_H
#define MAINT_STORAGE_FATLABEL_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Longest label.
constexpr size_t kFatLabelLength = 11;

// The geometry worked out from a boot sector (offsets in bytes).
struct FatGeometry {
  uint32_t sectorSize = 0;
  uint32_t clusterSize = 0;
  uint32_t fatCount = 0;
  uint64_t totalSectors = 0;
  uint64_t fatLength = 0;       // sectors per FAT
  uint32_t reservedSectors = 0;
  uint64_t fatStart = 0;
  uint64_t rootStart = 0;       // the fixed root directory (FAT12/16)
  uint32_t rootEntries = 0;
  uint64_t dataStart = 0;
  uint64_t clusterCount = 0;
  int fatBits = 0;              // 12, 16 or 32
  uint32_t rootCluster = 0;     // FAT32 only
  uint32_t fsInfoSector = 0;    // FAT32 only; 0 = none
  uint32_t backupSector = 0;    // FAT32 only; 0 = none
};

// Reads (label null or empty) or writes (1 to 11 characters) the label of
// the FAT file system on devicePath.
// Reading: on success label (12 bytes of room) holds the current label,
// "NO NAME    " when the volume has an empty or all-blank one; with no label
// in the boot sector or the root directory the text is left unchanged.
// Writing: the text is padded with blanks to 11 characters in place (12
// bytes of room), put into the boot sector (and its FAT32 backup) and into
// the root directory's label entry (a free entry at the end of the
// directory, else the boot sector only). True only when every queued change
// was written whole and the device closed without error.
bool fatVolumeLabel(const char* devicePath, char* label);

// The change list of the running operation. queueFatWrite appends a copy
// (false when out of memory); readFatWithPending reads exactly size bytes
// at offset from the open device and overlays the queued changes that
// overlap them, in queue order (false on a seek or read failure).
bool queueFatWrite(uint64_t offset, size_t size, const void* bytes);
bool readFatWithPending(uint64_t offset, size_t size, void* buffer);

// Scans the root directory for the label entry (or, when writing, the end
// of the directory where a new one goes): its offset, or 0 (none, no room,
// or a read failure, which sets the operation's error flag). When reading,
// a label entry's name becomes the operation's current label.
uint64_t findFatVolumeLabel(const FatGeometry& geometry, unsigned char* entry, bool writing);

// The calls through which the change list reaches the device; tests
// replace them to make seeks and writes fail (null restores the system's).
struct FatWriteCalls {
  off_t (*seek)(int fd, off_t offset, int whence);
  ssize_t (*write)(int fd, const void* buffer, size_t size);
};
void setFatWriteCallsForTesting(const FatWriteCalls* calls);

#endif
