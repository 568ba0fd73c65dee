/*
 * Decodes a 512-byte ustar header block into a TarMember and maps member names to target paths.
 * readTarHeader parses the numeric fields with parseTarOctal and joins a ustar prefix to the name.
 * It takes the member kind from the typeflag and the mode's type bits, adding type bits the
 * archive left out. resolveTarPath normalizes a name, refuses "..", and diverts the content image
 * and the library tree.
 */
#include "maint/archive/tarheader.h"

#include <cstring>
#include <vector>

namespace {

constexpr size_t kNameOffset = 0;
constexpr size_t kNameSize = 100;
constexpr size_t kModeOffset = 100;
constexpr size_t kUidOffset = 108;
constexpr size_t kGidOffset = 116;
constexpr size_t kSizeOffset = 124;
constexpr size_t kMtimeOffset = 136;
constexpr size_t kTypeflagOffset = 156;
constexpr size_t kLinkNameOffset = 157;
constexpr size_t kMagicOffset = 257;
constexpr size_t kPrefixOffset = 345;
constexpr size_t kPrefixSize = 155;

std::string boundedText(const unsigned char* block, size_t offset, size_t size) {
  const char* text = reinterpret_cast<const char*>(block + offset);
  return std::string(text, strnlen(text, size));
}

int64_t octalField(const unsigned char* block, size_t offset, int width) {
  return parseTarOctal(reinterpret_cast<const char*>(block + offset), width);
}

// The typeflag settles links and metadata outright, accepting both the digit and the raw byte for
// links. Otherwise the mode's type bits win, and the typeflag is only a fallback.
TarMemberKind kindOf(char typeflag, int64_t mode) {
  switch (typeflag) {
    case '1': case 1: return TAR_MEMBER_HARD_LINK;
    case '2': case 2: return TAR_MEMBER_SYMLINK;
    case 'L': case 'K': case 'x': case 'g': return TAR_MEMBER_METADATA;
    default: break;
  }
  switch (mode & kTarTypeMask) {
    case kTarDirectory: return TAR_MEMBER_DIRECTORY;
    case kTarFifo: return TAR_MEMBER_FIFO;
    case kTarCharDevice: case kTarBlockDevice: case kTarSocket: return TAR_MEMBER_DEVICE;
    default: break;
  }
  // Archives that keep the type in the typeflag only.
  switch (typeflag) {
    case '3': case '4': return TAR_MEMBER_DEVICE;
    case '5': return TAR_MEMBER_DIRECTORY;
    case '6': return TAR_MEMBER_FIFO;
    default: return TAR_MEMBER_REGULAR;
  }
}

// Example: typeflag '5' with mode 0755 gives kind directory, and the mode becomes 040755.
int64_t typeBitsOf(TarMemberKind kind, char typeflag, int64_t mode) {
  if (mode & kTarTypeMask) return mode;
  if (kind == TAR_MEMBER_DIRECTORY) return mode | kTarDirectory;
  if (kind == TAR_MEMBER_FIFO) return mode | kTarFifo;
  if (typeflag == '3') return mode | kTarCharDevice;
  if (typeflag == '4') return mode | kTarBlockDevice;
  return mode;
}

}  // namespace

// Examples: "0000644 \0" in 8 bytes gives 420, and "644\0" stops at the NUL, ignoring what
// follows. A field that starts with NUL, or holds blanks only, gives -1, so an empty uid field
// makes the whole header bad.
int64_t parseTarOctal(const char* field, int width) {
  int i = 0;
  while (i < width && field[i] == ' ') ++i;
  if (i == width) return -1;
  if (field[i] < '0' || field[i] > '7') return -1;
  int64_t value = 0;
  while (i < width && field[i] >= '0' && field[i] <= '7') {
    // Twelve digits at most fit the widest field; more would overflow.
    if (value > (INT64_MAX >> 3)) return -1;
    value = value * 8 + (field[i] - '0');
    ++i;
  }
  while (i < width) {
    if (field[i] == 0) return value;
    if (field[i] != ' ') return -1;
    ++i;
  }
  return value;
}

bool isZeroTarBlock(const unsigned char* block) {
  for (size_t i = 0; i < kTarBlockSize; ++i)
    if (block[i]) return false;
  return true;
}

bool readTarHeader(const unsigned char* block, TarMember* member) {
  member->mode = octalField(block, kModeOffset, 8);
  member->uid = octalField(block, kUidOffset, 8);
  member->gid = octalField(block, kGidOffset, 8);
  member->size = octalField(block, kSizeOffset, 12);
  if (member->mode < 0 || member->uid < 0 || member->gid < 0 || member->size < 0) return false;
  member->mtime = octalField(block, kMtimeOffset, 12);
  // An unreadable mtime is not fatal and becomes 0.
  if (member->mtime < 0) member->mtime = 0;

  member->name = boundedText(block, kNameOffset, kNameSize);
  // POSIX archives keep the leading part of a long name in the prefix.
  if (std::memcmp(block + kMagicOffset, "ustar", 5) == 0 && block[kPrefixOffset]) {
    member->name = boundedText(block, kPrefixOffset, kPrefixSize) + "/" + member->name;
  }
  member->linkName = boundedText(block, kLinkNameOffset, kNameSize);
  const char typeflag = static_cast<char>(block[kTypeflagOffset]);
  member->kind = kindOf(typeflag, member->mode);
  member->mode = typeBitsOf(member->kind, typeflag, member->mode);
  // A trailing '/' marks a directory even when the typeflag said regular.
  if (!member->name.empty() && member->name.back() == '/') {
    member->mode |= kTarDirectory;
    if (member->kind == TAR_MEMBER_REGULAR) member->kind = TAR_MEMBER_DIRECTORY;
  }
  return true;
}

// Example: "./flash//lib/x/" splits into "flash", "lib", "x" and resolves to "/flash/lib/x". That
// is diverted to "/tmp/lib/x", and the trailing '/' is added back.
bool resolveTarPath(const std::string& name, std::string* path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Using start <= size also visits the empty piece after a final '/', so the last real piece is
  // never missed.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) return false;
  std::string resolved;
  for (const std::string& part : parts) resolved += "/" + part;
  const bool directory = name.back() == '/';

  static const char kLibraries[] = "/flash/lib";
  if (resolved == "/flash/pel.cramfs") {
    resolved = "/tmp/tmp.cramfs";
  } else if (resolved.compare(0, sizeof kLibraries - 1, kLibraries) == 0) {
    // The name from its twelfth character on: /flash/lib/x becomes /tmp/lib/x.
    const size_t rest = sizeof kLibraries;
    resolved = std::string("/tmp/lib/") + (resolved.size() > rest ? resolved.substr(rest) : std::string());
    // "/flash/lib" itself becomes "/tmp/lib/" here. The '/' is trimmed so that only a name that
    // ended in '/' gets one back below.
    if (resolved.back() == '/') resolved.pop_back();
  }
  if (directory) resolved += "/";
  *path = resolved;
  return true;
}
