// Update images for the tests: a header filled in like the image tool's
// and the payload after it.
#ifndef TESTS_MAINT_SUPPORT_UPDATEIMAGE_H
#define TESTS_MAINT_SUPPORT_UPDATEIMAGE_H

#include <cstdint>
#include <string>

#include "maint/update/imagecrc.h"
#include "maint/update/imageheader.h"

// Defaults give a firmware image with every identity word zero, a correct CRC and the payload's
// true length.
struct UpdateImageSpec {
  uint32_t type = ImageHeader::kTypeFirmware;
  uint32_t compat = 0;
  uint32_t level = 0;
  uint32_t softwareId = 0;
  uint32_t version = 0, release = 0, subrelease = 0;
  std::string payload;
  bool wrongCrc = false;
  int64_t claimedLength = -1;  // length field; -1: the payload's
};

inline std::string makeUpdateImage(const UpdateImageSpec& spec) {
  ImageHeader header(ImageHeader::kMagic, spec.type);
  // The CRC covers the payload only, starting from 0; wrongCrc flips its lowest bit, so it differs
  // from the right value by exactly one bit.
  uint32_t crc = imageCrcUpdate(0, spec.payload.data(), spec.payload.size());
  if (spec.wrongCrc) crc ^= 1;
  header.setWord(ImageHeader::kCrcOffset, crc);
  // A claimedLength larger than the payload, such as 100 for a 7-byte payload, makes the header
  // promise bytes the image does not hold.
  header.setWord(ImageHeader::kLengthOffset,
                 spec.claimedLength < 0 ? static_cast<uint32_t>(spec.payload.size())
                                        : static_cast<uint32_t>(spec.claimedLength));
  header.setWord(ImageHeader::kCompatOffset, spec.compat);
  header.setWord(ImageHeader::kLevelOffset, spec.level);
  header.setWord(ImageHeader::kSoftwareIdOffset, spec.softwareId);
  header.setWord(ImageHeader::kVersionOffset, spec.version);
  header.setWord(ImageHeader::kReleaseOffset, spec.release);
  header.setWord(ImageHeader::kSubreleaseOffset, spec.subrelease);
  // The kSize header bytes are followed directly by the payload, with no padding between them.
  return std::string(reinterpret_cast<const char*>(header.bytes()), ImageHeader::kSize) + spec.payload;
}

#endif
