// One member header of a software archive: the 512-byte tar block, its
// octal fields and the path the member is extracted to.
#ifndef MAINT_ARCHIVE_TARHEADER_H
#define MAINT_ARCHIVE_TARHEADER_H

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kTarBlockSize = 512;

// Mode bits of the member types.
constexpr int64_t kTarTypeMask = 0xF000;
constexpr int64_t kTarDirectory = 0x4000;
constexpr int64_t kTarFifo = 0x1000;
constexpr int64_t kTarCharDevice = 0x2000;
constexpr int64_t kTarBlockDevice = 0x6000;
constexpr int64_t kTarSocket = 0xC000;

// The value of an octal field of width bytes: leading blanks skipped,
// octal digits while the width lasts, then only blanks up to a NUL or the
// end of the width. -1 for a field of blanks only or any other character.
int64_t parseTarOctal(const char* field, int width);

enum TarMemberKind {
  TAR_MEMBER_REGULAR,
  TAR_MEMBER_DIRECTORY,
  TAR_MEMBER_HARD_LINK,
  TAR_MEMBER_SYMLINK,
  TAR_MEMBER_FIFO,
  TAR_MEMBER_DEVICE,    // character or block device, socket: never made
  TAR_MEMBER_METADATA,  // long names and extended attributes of other tars
};

struct TarMember {
  std::string name;      // as stored (ustar prefix joined), at most 256 bytes
  std::string linkName;  // target of a hard or symbolic link
  int64_t mode = 0;      // permission and type bits
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  TarMemberKind kind = TAR_MEMBER_REGULAR;
};

// True when every byte of the block is 0 (the end of the archive).
bool isZeroTarBlock(const unsigned char* block);

// Reads the fields of a header block. Every text field is read within its
// bounds, whether or not it holds a NUL. False for a bad header (mode,
// uid, gid or size not octal).
bool readTarHeader(const unsigned char* block, TarMember* member);

// The appliance path of a member name: relative names count from "/",
// empty and "." components drop out, and the content image and the shared
// libraries are diverted ("/flash/pel.cramfs" to "/tmp/tmp.cramfs", names
// below "/flash/lib" to "/tmp/lib"). A trailing '/' is kept. False (and
// nothing stored) for a name with a ".." component or an empty one.
bool resolveTarPath(const std::string& name, std::string* path);

#endif
