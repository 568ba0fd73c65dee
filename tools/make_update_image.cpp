// Makes an update image for tests (never shipped): the 128-byte header
// with its payload CRC in front of a payload file.
//
//   make_update_image TYPE PAYLOAD OUTPUT [key=value ...]
//
// TYPE is fw, sw, fpga or serb. Keys (numbers in C notation: 0x88, 11):
// compat, level, swid, version, release, subrelease, time; crc=bad stores a
// CRC that does not match; length=N stores another payload length.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "maint/update/imagecrc.h"
#include "maint/update/imageheader.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: make_update_image fw|sw|fpga|serb PAYLOAD OUTPUT [key=value ...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  uint32_t type = 0;
  if (std::strcmp(argv[1], "fw") == 0) type = ImageHeader::kTypeFirmware;
  else if (std::strcmp(argv[1], "sw") == 0) type = ImageHeader::kTypeSoftware;
  else if (std::strcmp(argv[1], "fpga") == 0) type = ImageHeader::kTypeFpga;
  else if (std::strcmp(argv[1], "serb") == 0) type = ImageHeader::kTypeSerialBoard;
  else return usage();

  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::perror(argv[2]);
    return 1;
  }
  const std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  ImageHeader header(ImageHeader::kMagic, type);
  uint32_t crc = imageCrcUpdate(0, payload.data(), payload.size());
  header.setWord(ImageHeader::kLengthOffset, static_cast<uint32_t>(payload.size()));
  for (int i = 4; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (!eq) return usage();
    const std::string key(argv[i], eq - argv[i]);
    const char* value = eq + 1;
    const uint32_t number = static_cast<uint32_t>(std::strtoul(value, nullptr, 0));
    if (key == "crc" && std::strcmp(value, "bad") == 0) crc ^= 1;
    else if (key == "compat") header.setWord(ImageHeader::kCompatOffset, number);
    else if (key == "level") header.setWord(ImageHeader::kLevelOffset, number);
    else if (key == "swid") header.setWord(ImageHeader::kSoftwareIdOffset, number);
    else if (key == "version") header.setWord(ImageHeader::kVersionOffset, number);
    else if (key == "release") header.setWord(ImageHeader::kReleaseOffset, number);
    else if (key == "subrelease") header.setWord(ImageHeader::kSubreleaseOffset, number);
    else if (key == "time") header.setWord(ImageHeader::kCreationTimeOffset, number);
    else if (key == "length") header.setWord(ImageHeader::kLengthOffset, number);
    else return usage();
  }
  header.setWord(ImageHeader::kCrcOffset, crc);

  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(header.bytes()), ImageHeader::kSize);
  out.write(payload.data(), static_cast<std::streamsize>(payload.size()));
  if (!out) {
    std::perror(argv[3]);
    return 1;
  }
  return 0;
}
