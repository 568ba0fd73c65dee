// Hand-made tar blocks for the archive and update tests.
#ifndef TESTS_MAINT_SUPPORT_TARBLOCKS_H
#define TESTS_MAINT_SUPPORT_TARBLOCKS_H

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

// Defaults describe a regular file (typeflag '0') with mode "0000644"; mode is a pointer that is
// stored, not copied, so what it points to must outlive the entry.
struct TarEntry {
  TarEntry() {}
  TarEntry(std::string n, std::string d = "", const char* m = "0000644", char t = '0', std::string l = "")
      : name(std::move(n)), data(std::move(d)), mode(m), typeflag(t), linkName(std::move(l)) {}

  std::string name;
  std::string data;
  const char* mode = "0000644";
  char typeflag = '0';
  std::string linkName;
  long mtime = 1500000000;
};

// One ustar header block; the checksum is filled in although the
// extraction does not read it.
inline std::string tarHeaderBlock(const TarEntry& e) {
  std::string block(512, '\0');
  // Names over 100 bytes are cut to 100 with no terminator; shorter ones end in the zeros the
  // block starts with.
  std::memcpy(&block[0], e.name.data(), e.name.size() < 100 ? e.name.size() : 100);
  std::memcpy(&block[100], e.mode, std::strlen(e.mode) < 8 ? std::strlen(e.mode) : 8);
  std::memcpy(&block[108], "0000000", 7);
  std::memcpy(&block[116], "0000000", 7);
  char number[16];
  // Size and mtime go in as 11 octal digits, leaving the field's twelfth byte zero; a 1000-byte
  // size becomes "00000001750".
  std::snprintf(number, sizeof number, "%011lo", static_cast<unsigned long>(e.data.size()));
  std::memcpy(&block[124], number, 11);
  std::snprintf(number, sizeof number, "%011lo", static_cast<unsigned long>(e.mtime));
  std::memcpy(&block[136], number, 11);
  block[156] = e.typeflag;
  std::memcpy(&block[157], e.linkName.data(), e.linkName.size() < 100 ? e.linkName.size() : 100);
  std::memcpy(&block[257], "ustar\0" "00", 8);
  // The checksum field counts as eight spaces while summing; the six digits and their NUL then
  // fill bytes 148 to 154, leaving byte 155 a space.
  std::memset(&block[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  std::snprintf(number, sizeof number, "%06o", sum);
  std::memcpy(&block[148], number, 7);
  return block;
}

// Header, data padded to 512 bytes.
inline std::string tarMember(const TarEntry& e) {
  std::string member = tarHeaderBlock(e) + e.data;
  // Pads to the next 512-byte boundary: 1000 bytes get 24 zeros, while 512 bytes get none because
  // of the outer modulo.
  member.append((512 - e.data.size() % 512) % 512, '\0');
  return member;
}

inline std::string tarEnd() { return std::string(1024, '\0'); }

#endif
