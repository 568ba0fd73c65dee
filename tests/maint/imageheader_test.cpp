/*
 * Tests the image CRC against a bit-by-bit reference, along with ImageHeader's byte layout and
 * compatibility verdicts, the checks precheckUpdateFile makes on an update file, and the global
 * update status. The fixture gives the device a known identity: compat id 0x88, software id 11 and
 * firmware compat level 3. Header fields are judged against it, and the saved identity and status
 * are put back afterwards. Update files are written into a private temporary directory and handed
 * over as open descriptors, which the fixture closes. Since the status is shared, every test that
 * touches it resets it first and last.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "maint/update/imagecrc.h"
#include "maint/update/imageheader.h"
#include "maint/update/updateprecheck.h"
#include "maint/update/updatestatus.h"
#include "params/identity/firmwareparams.h"
#include "params/identity/productparams.h"

namespace {

// Reference CRC-32 in reflected form with polynomial 0xEDB88320, one bit at a time, starting from
// 0 and with no final inversion, matching the raw running value imageCrcUpdate returns.
uint32_t bitwiseCrc(const std::string& data) {
  uint32_t crc = 0;
  for (unsigned char b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

TEST(ImageCrc, KnownValuesAndRunningUse) {
  // With no inversions, an empty input leaves the start value 0, and a null pointer with a length
  // of 10 reads nothing.
  EXPECT_EQ(imageCrcUpdate(0, "abc", 3), 0xCA6598D0u);
  EXPECT_EQ(imageCrcUpdate(0, "", 0), 0u);
  EXPECT_EQ(imageCrcUpdate(0, nullptr, 10), 0u);
  // The same table with the usual inversions gives the common CRC-32.
  EXPECT_EQ(imageCrcUpdate(0xFFFFFFFFu, "abc", 3) ^ 0xFFFFFFFFu, 0x352441C2u);
  // 0xCBF43926 is the standard CRC-32 check value for "123456789".
  EXPECT_EQ(imageCrcUpdate(0xFFFFFFFFu, "123456789", 9) ^ 0xFFFFFFFFu, 0xCBF43926u);

  std::string data;
  for (int i = 0; i < 70000; ++i) data.push_back(static_cast<char>((i * 131 + (i >> 7)) & 0xFF));
  uint32_t whole = imageCrcUpdate(0, data.data(), data.size());
  EXPECT_EQ(whole, bitwiseCrc(data));
  uint32_t pieces = 0;
  // Feeding each result back in, four 16384-byte pieces and a last one of 4464 bytes give the same
  // value as one call over all 70000.
  for (size_t at = 0; at < data.size(); at += 16384)
    pieces = imageCrcUpdate(pieces, data.data() + at, std::min<size_t>(16384, data.size() - at));
  EXPECT_EQ(pieces, whole);
}

TEST(ImageHeaderLayout, ConstructionAndFields) {
  ImageHeader empty;
  // A default header is kSize zero bytes, and so has no valid magic.
  for (size_t i = 0; i < ImageHeader::kSize; ++i) ASSERT_EQ(empty.bytes()[i], 0) << i;
  EXPECT_FALSE(empty.hasValidMagic());

  ImageHeader fw(ImageHeader::kMagic, ImageHeader::kTypeFirmware);
  // The constructor writes the magic NVRW and then the type as four bytes, here "fw" and two
  // zeros.
  EXPECT_EQ(std::memcmp(fw.bytes(), "NVRWfw\0\0", 8), 0);
  EXPECT_TRUE(fw.hasValidMagic());

  ImageHeader h;
  const size_t offsets[] = {ImageHeader::kCrcOffset,          ImageHeader::kLengthOffset,
                            ImageHeader::kCompatOffset,       ImageHeader::kLevelOffset,
                            ImageHeader::kSoftwareIdOffset,   ImageHeader::kCreationTimeOffset,
                            ImageHeader::kVersionOffset,      ImageHeader::kReleaseOffset,
                            ImageHeader::kSubreleaseOffset};
  // Each field gets its own value, 0x01020300 plus its index, so an accessor reading the wrong
  // offset shows up.
  for (size_t i = 0; i < sizeof offsets / sizeof offsets[0]; ++i) h.setWord(offsets[i], 0x01020300u + i);
  EXPECT_EQ(h.bytes()[8], 0x01);  // most significant byte first
  EXPECT_EQ(h.bytes()[11], 0x00);
  // The CRC word starts at byte 8, as the two byte checks above show.
  EXPECT_EQ(h.crc(), 0x01020300u);
  EXPECT_EQ(h.length(), 0x01020301u);
  EXPECT_EQ(h.compat(), 0x01020302u);
  EXPECT_EQ(h.level(), 0x01020303u);
  EXPECT_EQ(h.softwareId(), 0x01020304u);
  EXPECT_EQ(h.creationTime(), 0x01020305u);
  EXPECT_EQ(h.version(), 0x01020306u);
  EXPECT_EQ(h.release(), 0x01020307u);
  EXPECT_EQ(h.subrelease(), 0x01020308u);
  // Words that would run past the header are neither read nor written.
  h.setWord(125, 0xFFFFFFFFu);
  // A word at 125 would cover bytes 125 to 128; the whole set is dropped, so the word at 124, the
  // header's last four bytes, stays 0.
  EXPECT_EQ(h.word(125), 0u);
  EXPECT_EQ(h.word(124), 0u);
  EXPECT_EQ(h.bytes()[127], 0);
}

// Private data root per test plus saved identity records and update status.
class UpdateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The identity records are saved before being changed, so TearDown puts back whatever was
    // there.
    savedProduct_ = productParams();
    savedFirmware_ = firmwareParams();
    productParams().compat_id = 0x88;
    productParams().software_id = 11;
    firmwareParams().compat_level = 3;
    // mkdtemp replaces the Xs with a unique name and creates the directory.
    char pattern[] = "/tmp/imageheader-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    resetUpdateStatus();
  }
  void TearDown() override {
    productParams() = savedProduct_;
    firmwareParams() = savedFirmware_;
    resetUpdateStatus();
    // Descriptors from fileWith stay open until here, since the code under test reads them during
    // the test body.
    for (int fd : fds_) ::close(fd);
    std::error_code ec;
    // The error_code overload keeps a cleanup failure from throwing.
    std::filesystem::remove_all(dir_, ec);
  }
  // An open descriptor of a new file holding the bytes.
  int fileWith(const std::string& bytes, int flags = O_RDONLY) {
    // Numbered by the count of descriptors so far, so each call gets a new file.
    std::string path = dir_ + "/image" + std::to_string(fds_.size());
    // Written through its own descriptor and then reopened with the caller's flags; O_WRONLY thus
    // yields a descriptor that cannot be read.
    int w = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(w, 0);
    EXPECT_EQ(::write(w, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(w);
    int fd = ::open(path.c_str(), flags);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  static std::string imageBytes(const ImageHeader& h, size_t payload) {
    return std::string(reinterpret_cast<const char*>(h.bytes()), ImageHeader::kSize) + std::string(payload, 'p');
  }

  std::string dir_;
  std::vector<int> fds_;
  ProductParams savedProduct_;
  FirmwareParams savedFirmware_;
};

// A header's first 8 bytes and identity fields, with the expected return (0 accepted, 255
// refused), status text and stderr message.
struct CompatCase {
  const char* what;
  const char magicAndType[8];
  uint32_t compat;
  uint32_t level;
  uint32_t softwareId;
  int result;
  const char* text;
  const char* diagnostic;
};

TEST_F(UpdateFileTest, CompatibilityTable) {
  // Device: compat id 0x88, software id 11, firmware compat level 3.
  const CompatCase cases[] = {
      {"foreign magic", {'N', 'V', 'R', 'X', 'f', 'w', 0, 0}, 0x88, 3, 0, 255, "incompatible", ""},
      {"fw, more bits, equal level", {'N', 'V', 'R', 'W', 'f', 'w', 0, 0}, 0x188, 3, 0, 0, "firmware 188.3", ""},
      {"fw, higher level", {'N', 'V', 'R', 'W', 'f', 'w', 0, 0}, 0x88, 4, 0, 0, "firmware 88.4", ""},
      {"fw, level compared unsigned", {'N', 'V', 'R', 'W', 'f', 'w', 0, 0}, 0x88, 0xFFFFFFFFu, 0, 0,
       "firmware 88.-1", ""},
      {"fw, a product bit missing", {'N', 'V', 'R', 'W', 'f', 'w', 0, 0}, 0x108, 3, 0, 255,
       "incompatible firmware id", "invalid compat_id:00000108 (product:00000088)\n"},
      {"fw, lower level", {'N', 'V', 'R', 'W', 'f', 'w', 0, 0}, 0x88, 2, 0, 255, "incompatible firmware level",
       "invalid compat_level:2 (firmware:3)\n"},
      {"sw, accepted", {'N', 'V', 'R', 'W', 's', 'w', 0, 0}, 0xff, 0, 11, 0, "Software: ff.11 Version: 5.2.7", ""},
      {"sw, a product bit missing", {'N', 'V', 'R', 'W', 's', 'w', 0, 0}, 0x80, 0, 11, 255,
       "incompatible software/product id", ""},
      {"sw, other software id", {'N', 'V', 'R', 'W', 's', 'w', 0, 0}, 0x88, 0, 12, 255, "incompatible software id", ""},
      {"serb", {'N', 'V', 'R', 'W', 's', 'e', 'r', 'b'}, 0, 0, 0, 0, "serboard", ""},
      {"fpga", {'N', 'V', 'R', 'W', 'f', 'p', 'g', 'a'}, 0, 0, 0, 0, "fpga image info not supported", ""},
      {"abcd", {'N', 'V', 'R', 'W', 'a', 'b', 'c', 'd'}, 0x88, 3, 11, 255, "incompatible type:1633837924", ""},
      {"fw with a fourth byte", {'N', 'V', 'R', 'W', 'f', 'w', 0, 'x'}, 0x88, 3, 11, 255,
       "incompatible type:1719074936", ""},
      {"negative type", {'N', 'V', 'R', 'W', '\xff', '\xff', '\xff', '\xfe'}, 0x88, 3, 11, 255,
       "incompatible type:-2", ""},
  };
  // Image compat ids must hold every bit of the device's 0x88: 0x188 passes, 0x108 (missing 0x80)
  // fails. Firmware levels pass from 3 up, compared unsigned, so 0xFFFFFFFF passes yet prints -1.
  // Software ids must equal 11. Types are one big-endian word: 'abcd' is 0x61626364, printed
  // 1633837924, and 'f','w',0,'x' is no firmware type.
  for (const CompatCase& c : cases) {
    ImageHeader h;
    std::memcpy(h.bytes(), c.magicAndType, 8);
    h.setWord(ImageHeader::kCompatOffset, c.compat);
    h.setWord(ImageHeader::kLevelOffset, c.level);
    h.setWord(ImageHeader::kSoftwareIdOffset, c.softwareId);
    h.setWord(ImageHeader::kVersionOffset, 5);
    h.setWord(ImageHeader::kReleaseOffset, 2);
    // Version 5.2.7 appears only in the software text.
    h.setWord(ImageHeader::kSubreleaseOffset, 7);
    char text[kUpdateStatusTextSize];
    // Filling with 'x' shows that each result text is terminated, not merely matching old bytes.
    std::memset(text, 'x', sizeof text);
    testing::internal::CaptureStderr();
    int result = h.checkCompatibility(text, sizeof text);
    std::string diagnostic = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_STREQ(text, c.text) << c.what;
    EXPECT_EQ(diagnostic, c.diagnostic) << c.what;
  }
}

TEST_F(UpdateFileTest, CompatibilityTextIsCutToItsBuffer) {
  ImageHeader h(ImageHeader::kMagic, ImageHeader::kTypeFpga);
  char text[8];
  // An 8-byte buffer receives the first 7 characters and a terminator.
  EXPECT_EQ(h.checkCompatibility(text, sizeof text), 0);
  EXPECT_STREQ(text, "fpga im");
  // A null buffer of size 0 is accepted; with an unknown type, a null buffer with size 64 is not
  // written through and 255 is returned.
  EXPECT_EQ(h.checkCompatibility(nullptr, 0), 0);
  ImageHeader other(ImageHeader::kMagic, 0x61626364);
  EXPECT_EQ(other.checkCompatibility(nullptr, 64), 255);

  // A device without compat bits accepts every compat field.
  productParams().compat_id = 0;
  ImageHeader fw(ImageHeader::kMagic, ImageHeader::kTypeFirmware);
  fw.setWord(ImageHeader::kLevelOffset, 3);
  char full[64];
  EXPECT_EQ(fw.checkCompatibility(full, sizeof full), 0);
  EXPECT_STREQ(full, "firmware 0.3");
}

TEST_F(UpdateFileTest, HeaderReadFromShortAndUnreadableFiles) {
  ImageHeader h;
  // readFrom returns the bytes read: all 100 of a short file, at most the 128 header bytes of a
  // longer one, and -1 for an unreadable descriptor.
  EXPECT_EQ(h.readFrom(fileWith(std::string(100, 'a'))), 100);
  EXPECT_EQ(h.readFrom(fileWith(std::string(300, 'b'))), 128);
  // The last header byte comes from the second file, so that read replaced the first file's
  // partial header.
  EXPECT_EQ(h.bytes()[127], 'b');
  EXPECT_EQ(h.readFrom(fileWith("", O_WRONLY)), -1);
}

// Magic and length field, payload written after the header, bytes of the file kept (1 empties it,
// since 0 keeps all), and the return expected: 0 accepted, -10 short header, -11 payload shorter
// than the length, -12 foreign magic.
struct PrecheckCase {
  const char* what;
  const char* magic;
  uint32_t length;
  size_t payload;  // bytes after the header
  size_t cut;      // bytes of the file kept (0: all)
  int result;
};

TEST_F(UpdateFileTest, PrecheckResults) {
  const PrecheckCase cases[] = {
      {"exact size", "NVRW", 100, 100, 0, 0},
      {"more than the payload", "NVRW", 100, 150, 0, 0},
      {"empty payload", "NVRW", 0, 0, 0, 0},
      {"payload one byte short", "NVRW", 100, 99, 0, -11},
      {"largest length", "NVRW", 0xFFFFFFFFu, 10, 0, -11},
      {"header cut", "NVRW", 0, 0, 127, -10},
      {"empty file", "NVRW", 0, 0, 1, -10},
      {"foreign magic", "NVRX", 10, 10, 0, -12},
      {"size checked before magic", "NVRX", 10, 9, 0, -11},
  };
  for (const PrecheckCase& c : cases) {
    ImageHeader h(0, ImageHeader::kTypeSoftware);
    // Only the four magic bytes are replaced; the type stays software.
    std::memcpy(h.bytes(), c.magic, 4);
    h.setWord(ImageHeader::kLengthOffset, c.length);
    std::string bytes = imageBytes(h, c.payload);
    // cut 127 leaves the header one byte short; cut 1 empties the file.
    if (c.cut) bytes.resize(c.cut == 1 ? 0 : c.cut);
    int fd = fileWith(bytes);
    ::lseek(fd, 7, SEEK_SET);  // the check reads from the start whatever the position
    // A stale error status is set so its reset can be seen.
    updateState = UPDATE_ERROR;
    updateResultCode = 7;
    updateProgress = 40;
    setUpdateStatusText("CRC error");
    // Length 0xFFFFFFFF with 10 payload bytes gives -11, and NVRX with 9 bytes against a length of
    // 10 also gives -11, so size is judged before magic.
    EXPECT_EQ(precheckUpdateFile(fd), c.result) << c.what;
    // The status is reset before the file is looked at.
    EXPECT_EQ(updateState.load(), UPDATE_IDLE) << c.what;
    EXPECT_EQ(updateResultCode.load(), 0) << c.what;
    EXPECT_EQ(updateProgress.load(), 0) << c.what;
    EXPECT_EQ(updateStatusText(), "") << c.what;
    if (c.result == 0) {
      // On success the descriptor is left just past the 128-byte header, at the payload.
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 128) << c.what;
    }
  }
}

TEST_F(UpdateFileTest, PrecheckRefusalsLeaveTheStatusAlone) {
  ImageHeader h(ImageHeader::kMagic, ImageHeader::kTypeFirmware);
  int fd = fileWith(imageBytes(h, 0));
  // States up to UPDATE_ERROR are accepted; those after it, and even the value one past
  // UPDATE_RESTART, are refused with -7 and leave all four status values as they were.
  for (int state = UPDATE_IDLE; state <= UPDATE_RESTART + 1; ++state) {
    updateState = state;
    updateResultCode = 255;
    updateProgress = 55;
    setUpdateStatusText("firmware 88.3");
    int expected = state > UPDATE_ERROR ? -7 : 0;
    EXPECT_EQ(precheckUpdateFile(fd), expected) << state;
    if (expected == -7) {
      EXPECT_EQ(updateState.load(), state);
      EXPECT_EQ(updateResultCode.load(), 255);
      EXPECT_EQ(updateProgress.load(), 55);
      EXPECT_EQ(updateStatusText(), "firmware 88.3");
    }
  }
  // No descriptor: refused before the status is looked at.
  for (int bad : {0, -1, -100}) {
    updateState = UPDATE_ERROR;
    setUpdateStatusText("kept");
    // Descriptor 0 counts as no descriptor, just like negative values.
    EXPECT_EQ(precheckUpdateFile(bad), -9);
    EXPECT_EQ(updateState.load(), UPDATE_ERROR);
    EXPECT_EQ(updateStatusText(), "kept");
  }
  // A descriptor that cannot be read reads as a short header.
  updateState = UPDATE_IDLE;
  // The unreadable descriptor gives -10, starting from an idle state.
  EXPECT_EQ(precheckUpdateFile(fileWith(imageBytes(h, 0), O_WRONLY)), -10);
}

TEST(UpdateStatus, TextIsBoundedAndReadWhole) {
  resetUpdateStatus();
  setUpdateStatusText(std::string(300, 'z').c_str());
  // 300 characters are cut to the buffer size less one for the terminator.
  EXPECT_EQ(updateStatusText(), std::string(kUpdateStatusTextSize - 1, 'z'));
  // A null text clears it.
  setUpdateStatusText(nullptr);
  EXPECT_EQ(updateStatusText(), "");

  // Readers on other threads see one whole text or the other, never a mix.
  const std::string a(100, 'a');
  const std::string b = "incompatible firmware id";
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // The writer alternates a 100-character text with a 24-character one, so a read mixing the two
  // would match neither.
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) setUpdateStatusText((i & 1) ? a.c_str() : b.c_str());
    stop = true;
  });
  std::thread reader([&] {
    while (!stop) {
      std::string t = updateStatusText();
      // An empty text can be seen before the first write, so it is not counted.
      if (!t.empty() && t != a && t != b) ++torn;
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  resetUpdateStatus();
  EXPECT_EQ(updateState.load(), UPDATE_IDLE);
}

}  // namespace
