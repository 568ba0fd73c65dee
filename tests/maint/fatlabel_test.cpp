/*
 * Checks fatVolumeLabel against real FAT12, FAT16 and FAT32 images that mkfs.vfat builds in the
 * scratch root. Called with an empty buffer, it reads the volume label. Called with text, it
 * writes that text. Each test makes an image and often damages boot-sector, FSINFO or backup
 * fields with the little-endian patch helpers. It then calls the function and judges the raw bytes
 * and the verdicts of fatlabel, blkid, mlabel and fsck.fat. Byte comparisons before and after a
 * call, some limited to allowed ranges, show what a call wrote. The last test routes writes
 * through failing seek and write calls via a testing hook, which it resets afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "maint/storage/fatlabel.h"
#include "support/scratch_root.h"
#include "support/shell_command.h"
#include "support/whole_file.h"

namespace {

// Byte ranges [first, end) of an image.
using Ranges = std::vector<std::pair<size_t, size_t>>;

// Fixture whose helpers work on image files by path; images_ numbers the images so each makeImage
// call within one test gets a file of its own.
class FatLabelTest : public ScratchRoot {
 protected:
  // An image made by mkfs.vfat: FAT12 2 MiB, FAT16 16 MiB, FAT32 40 MiB
  // (sparse), with the label when one is given; extra goes to mkfs.vfat.
  std::string makeImage(int bits, const std::string& label = "", const std::string& extra = "") {
    // The counter gives names like fat32-0.img and fat32-1.img, so loops that make several images
    // never reuse one.
    const std::string image = path("fat" + std::to_string(bits) + "-" + std::to_string(images_++) + ".img");
    const char* size = bits == 12 ? "2M" : bits == 16 ? "16M" : "40M";
    // truncate makes a sparse file of the chosen size, then mkfs.vfat formats it with the
    // requested FAT width; the label is appended unquoted, so it can hold no spaces or shell
    // characters.
    std::string command = "truncate -s " + std::string(size) + " " + image + " && mkfs.vfat -F " +
                          std::to_string(bits) + " " + extra;
    if (!label.empty()) command += " -n " + label;
    // EXPECT rather than ASSERT: a failed mkfs.vfat is reported and the path is still returned, so
    // later checks on the image fail too.
    EXPECT_TRUE(runQuietly(command + " " + image)) << "mkfs.vfat (dosfstools) missing?";
    return image;
  }

  static void patch(const std::string& image, size_t offset, const std::string& bytes) {
    // Opening for both input and output keeps the file's length and content; only the bytes at the
    // offset are overwritten.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static void patch16(const std::string& image, size_t offset, unsigned value) {
    // Low byte first, as FAT stores it: 700 (0x02BC) becomes BC 02; bits above 16 are lost in the
    // char casts.
    patch(image, offset, std::string{static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)});
  }
  static void patch32(const std::string& image, size_t offset, uint32_t value) {
    std::string bytes(4, '\0');
    // Little-endian: 0x12345678 is written as 78 56 34 12.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    patch(image, offset, bytes);
  }

  static std::string readLabel(const std::string& image) {
    // An empty buffer asks for a read; 12 bytes hold an 11-character label and its terminator, and
    // "<failed>" differs from every label these tests expect.
    char label[12] = "";
    if (!fatVolumeLabel(image.c_str(), label)) return "<failed>";
    return label;
  }

  static bool writeLabel(const std::string& image, const std::string& text) {
    char label[12] = {};
    // Text longer than 11 characters is cut here, which is why the too-long case calls
    // fatVolumeLabel directly; the zeroed buffer keeps the copy terminated.
    std::strncpy(label, text.c_str(), sizeof label - 1);
    return fatVolumeLabel(image.c_str(), label);
  }

  static std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  // Bytes that differ between the two images and lie outside the ranges.
  static std::vector<size_t> changesOutside(const std::string& before, const std::string& after,
                                            const Ranges& allowed) {
    std::vector<size_t> outside;
    // Only the common length is compared; a differing offset is kept unless a half-open range
    // holds it, e.g. 511 lies inside {0, 512} and 512 does not.
    for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
      if (before[i] == after[i]) continue;
      bool inside = false;
      for (const auto& r : allowed) inside = inside || (i >= r.first && i < r.second);
      if (!inside) outside.push_back(i);
    }
    return outside;
  }

  // Four separate readers must agree on the label: fatlabel and blkid print it bare, mlabel
  // prefixes it, and fsck.fat -n must report success.
  void expectPeersRead(const std::string& image, const std::string& label) {
    EXPECT_EQ(trimmed(commandOutput("fatlabel " + image)), label);
    EXPECT_EQ(trimmed(commandOutput("blkid -p -s LABEL -o value " + image)), label);
    EXPECT_EQ(trimmed(commandOutput("mlabel -s -i " + image + " ::")), " Volume label is " + label);
    EXPECT_TRUE(runQuietly("fsck.fat -n " + image)) << commandOutput("fsck.fat -n " + image);
  }

  int images_ = 0;
};

// A format and label to start from, with the space-padded 11-character text a read gives before
// any write.
struct LabelCase {
  int bits;
  const char* made;       // label given to mkfs.vfat ("" for none)
  const char* readFirst;  // what a read gives before the write
};

TEST_F(FatLabelTest, WritesTheLabelThatEveryReaderSees) {
  const LabelCase cases[] = {
      {12, "", "NO NAME    "}, {12, "OLD", "OLD        "}, {16, "", "NO NAME    "},
      {16, "OLD", "OLD        "}, {32, "", "NO NAME    "}, {32, "OLDLABEL", "OLDLABEL   "},
  };
  for (const LabelCase& c : cases) {
    SCOPED_TRACE("FAT" + std::to_string(c.bits) + " made with label '" + c.made + "'");
    const std::string image = makeImage(c.bits, c.made);
    // The whole image is kept to prove that reading leaves every byte as it was.
    const std::string before = readWholeFile(image);
    EXPECT_EQ(readLabel(image), c.readFirst);
    EXPECT_EQ(readWholeFile(image), before) << "a read changed the image";

    // A buffer holding text asks for a write, and the function pads that buffer to 11 characters
    // in place, as the next check shows.
    char label[12] = "ABC";
    ASSERT_TRUE(fatVolumeLabel(image.c_str(), label));
    EXPECT_STREQ(label, "ABC        ") << "the caller's text is padded in place";
    expectPeersRead(image, "ABC");
    EXPECT_EQ(readLabel(image), "ABC        ");
    // The boot sector's label field sits at offset 43 for FAT12 and FAT16 and at 71 for FAT32,
    // whose parameter block is longer.
    const size_t inBoot = c.bits == 32 ? 71 : 43;
    EXPECT_EQ(readWholeFile(image).substr(inBoot, 11), "ABC        ");
    if (c.bits == 32) {
      // mkfs.vfat puts the FAT32 backup boot sector in sector 6, byte 3072, and the write updates
      // its label as well.
      EXPECT_EQ(readWholeFile(image).substr(6 * 512 + 71, 11), "ABC        ") << "backup";
    }

    // A second write replaces the entry in place: the peers still agree.
    ASSERT_TRUE(writeLabel(image, "HUB-3530_SD"));
    expectPeersRead(image, "HUB-3530_SD");
  }
}

TEST_F(FatLabelTest, RefusesLabelsItCannotWriteAndVolumesItCannotRead) {
  testing::internal::CaptureStderr();
  char tooLong[13] = "ABCDEFGHIJKL";
  // The label length is checked before the path is used: 12 characters fail with this message
  // although the file does not exist.
  EXPECT_FALSE(fatVolumeLabel(path("never-opened").c_str(), tooLong));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "makelabel: labels can be no longer than 11 characters\n");

  EXPECT_EQ(readLabel(path("missing.img")), "<failed>");
  // A 1 MiB file of zeros has no FAT boot sector, so the read and the write fail and the file
  // stays unchanged.
  writeFile("zeros.img", std::string(1 << 20, '\0'));
  EXPECT_EQ(readLabel(path("zeros.img")), "<failed>");
  EXPECT_FALSE(writeLabel(path("zeros.img"), "ABC"));
  EXPECT_EQ(readWholeFile(path("zeros.img")), std::string(1 << 20, '\0'));

  // Three FATs, a sector size that is no multiple of 512.
  const std::string image = makeImage(16);
  const std::string made = readWholeFile(image);
  // Offset 16 holds the number of FATs; 3 is refused.
  patch(image, 16, std::string(1, '\3'));
  EXPECT_FALSE(writeLabel(image, "ABC"));
  patch(image, 16, std::string(1, '\2'));
  // Offset 11 holds the bytes per sector; 700 is refused.
  patch16(image, 11, 700);
  EXPECT_FALSE(writeLabel(image, "ABC"));
  patch16(image, 11, 512);
  // With both fields restored the image must equal the freshly made one, so neither refused write
  // wrote anything.
  EXPECT_EQ(readWholeFile(image), made);
}

TEST_F(FatLabelTest, AVolumeWithoutExtendedSignatureGetsOne) {
  const std::string image = makeImage(16);
  // Offset 38 holds the extended boot signature and 39 to 42 the serial number; five 0x11 bytes
  // remove the signature and change the serial.
  patch(image, 38, std::string(5, '\x11'));  // no signature, a serial number
  // Offset 54 holds the file-system type text.
  patch(image, 54, "XXXXXXXX");
  EXPECT_EQ(readLabel(image), "") << "the boot sector's text is no label now";
  ASSERT_TRUE(writeLabel(image, "ABC"));
  const std::string bytes = readWholeFile(image);
  // The write adds signature 0x29, zeroes the serial number, stores the label and puts back the
  // type text "FAT16   ".
  EXPECT_EQ(static_cast<unsigned char>(bytes[38]), 0x29);
  EXPECT_EQ(bytes.substr(39, 4), std::string(4, '\0'));
  EXPECT_EQ(bytes.substr(43, 11), "ABC        ");
  EXPECT_EQ(bytes.substr(54, 8), "FAT16   ");
  expectPeersRead(image, "ABC");
}

TEST_F(FatLabelTest, ReadingANoNameVolume) {
  // mkfs.vfat writes "NO NAME    " into the boot sector and no entry.
  EXPECT_EQ(readLabel(makeImage(12)), "NO NAME    ");
  // A blank boot-sector label reads the same.
  const std::string blank = makeImage(16);
  // Eleven spaces in the boot sector read as the default NO NAME text.
  patch(blank, 43, std::string(11, ' '));
  EXPECT_EQ(readLabel(blank), "NO NAME    ");
  // Without the signature and without an entry there is nothing to report.
  const std::string none = makeImage(12);
  // Clearing byte 38 removes the extended signature, so the boot sector's label field is not read.
  patch(none, 38, std::string(1, '\0'));
  // The read still succeeds and leaves an empty string.
  char label[12] = "";
  ASSERT_TRUE(fatVolumeLabel(none.c_str(), label));
  EXPECT_STREQ(label, "");
  // The root directory's entry wins over the boot sector.
  const std::string both = makeImage(16, "ENTRY");
  // Only the boot-sector copy changes; the read still returns the root directory entry's label.
  patch(both, 43, "BOOTSECTOR ");
  EXPECT_EQ(readLabel(both), "ENTRY      ");
}

TEST_F(FatLabelTest, BrokenFsinfoIsMendedByAWriteOnly) {
  const std::string image = makeImage(32);
  const size_t info = 512;  // sector 1 (mkfs.vfat's choice)
  // Break the signature at offset 0 and the one at offset 484 of the FSINFO sector.
  patch32(image, info, 0x12345678);
  patch32(image, info + 484, 0);
  const std::string broken = readWholeFile(image);

  // The read prints diagnostics on stdout, including that it is auto-correcting, yet the byte
  // comparison below shows it wrote nothing.
  testing::internal::CaptureStdout();
  EXPECT_EQ(readLabel(image), "NO NAME    ");
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("FSINFO sector has bad magic number(s):\n"
                      "  Offset 0: 0x12345678 != expected 0x41615252\n"
                      "  Offset 484: 0x00000000 != expected 0x61417272\n"
                      "  Auto-correcting it.\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(readWholeFile(image), broken) << "a read corrects nothing";

  ASSERT_TRUE(writeLabel(image, "MENDED"));
  const std::string bytes = readWholeFile(image);
  // The write restores both signatures as the little-endian bytes of the expected values, and
  // stores 0xFFFFFFFF at 488 and 2 at 492.
  EXPECT_EQ(bytes.substr(info, 4), "RRaA");
  EXPECT_EQ(bytes.substr(info + 484, 4), "rrAa");
  EXPECT_EQ(bytes.substr(info + 488, 4), std::string(4, '\xFF'));
  EXPECT_EQ(bytes.substr(info + 492, 4), std::string("\x02\0\0\0", 4));
  expectPeersRead(image, "MENDED");
}

TEST_F(FatLabelTest, ADifferingBackupIsReportedAndBothCopiesWritten) {
  const std::string image = makeImage(32);
  const size_t backup = 6 * 512;
  // Offset 3 holds the OEM name; changing it in the backup makes it differ from the primary.
  patch(image, backup + 3, "OTHEROEM");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(writeLabel(image, "BOTH"));
  const std::string said = testing::internal::GetCapturedStdout();
  // Each difference is listed as offset:primary/backup in hex; only offsets 3 and 4 are matched,
  // where 4f and 54 are the 'O' and 'T' patched in.
  EXPECT_NE(said.find("There are differences between boot sector and its backup.\n"
                      "Differences: (offset:original/backup)\n  3:6d/4f, 4:6b/54"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("\n  Not automatically fixing this.\n"), std::string::npos);
  const std::string bytes = readWholeFile(image);
  // Despite the message, the whole backup sector equals the primary after the write, label
  // included.
  EXPECT_EQ(bytes.substr(0, 512), bytes.substr(backup, 512));
  EXPECT_EQ(bytes.substr(backup + 71, 11), "BOTH       ");
  expectPeersRead(image, "BOTH");
}

TEST_F(FatLabelTest, AFullRootDirectoryKeepsTheLabelInTheBootSector) {
  // mkfs.vfat gives at least 64 root entries (four sectors).
  const std::string image = makeImage(16, "", "-r 64");
  std::string files;
  // 64 one-byte files fill all 64 root entries, leaving no slot for a volume label entry.
  for (int i = 0; i < 64; ++i) {
    writeFile("files/F" + std::to_string(i) + ".TXT", "x");
    files += " " + path("files/F" + std::to_string(i) + ".TXT");
  }
  ASSERT_TRUE(runQuietly("mcopy -i " + image + files + " ::"));
  const std::string full = readWholeFile(image);
  ASSERT_TRUE(writeLabel(image, "BOOTONLY"));
  const std::string bytes = readWholeFile(image);
  EXPECT_EQ(bytes.substr(43, 11), "BOOTONLY   ");
  // The label cannot go into the full root directory and no file entry is replaced, so only the
  // boot sector may change.
  EXPECT_TRUE(changesOutside(full, bytes, {{0, 512}}).empty()) << "only the boot sector changes";
  // fsck.fat's only finding is the label that has no root entry (fatlabel
  // itself refuses such a volume).
  EXPECT_EQ(commandOutput("fsck.fat -n " + image + " | sed 1d"),
            "Label in boot sector is 'BOOTONLY', but there is no volume label in root directory.\n"
            "  Auto-removing label from boot sector.\n\nLeaving filesystem unchanged.\n" +
                image + ": 64 files, 64/8174 clusters\n");
  // mdir -b prints one bare name per file, so 64 lines show no file was lost.
  EXPECT_EQ(trimmed(commandOutput("mdir -b -i " + image + " :: | wc -l")), "64");
  // With no entry, the read gives the boot-sector label.
  EXPECT_EQ(readLabel(image), "BOOTONLY   ");
}

TEST_F(FatLabelTest, HostileFat32VolumesAreWrittenOnlyWhereALabelBelongs) {
  // Root clusters below 2 and past the last cluster: refused, nothing written.
  for (uint32_t rootCluster : {0u, 1u, 0x0FFFFFF0u}) {
    SCOPED_TRACE("root cluster " + std::to_string(rootCluster));
    const std::string image = makeImage(32);
    // Offset 44 holds the FAT32 root directory cluster; each refusal also makes the read fail and
    // leaves every byte unchanged.
    patch32(image, 44, rootCluster);
    const std::string before = readWholeFile(image);
    EXPECT_FALSE(writeLabel(image, "HOSTILE"));
    EXPECT_EQ(readLabel(image), "<failed>");
    EXPECT_EQ(readWholeFile(image), before);
  }

  // mkfs.vfat's layout: 32 reserved sectors, FSINFO 1, backup 6, the root
  // directory in cluster 2 at the start of the data area.
  const std::string reference = makeImage(32);
  const std::string made = readWholeFile(reference);
  const size_t fatStart = 32 * 512;
  // Only the low 16 bits of the FAT size at offset 36 are read, which is enough for a 40 MiB
  // volume.
  const uint32_t fatLength = static_cast<unsigned char>(made[36]) | static_cast<unsigned char>(made[37]) << 8;
  // Two FATs follow the 32 reserved sectors, so cluster 2 starts at 16384 + 1024 × fatLength
  // bytes; the label is expected in the root directory's first 32-byte entry there.
  const size_t rootEntry = fatStart + 2 * fatLength * 512;

  // A boot-sector field to overwrite with a sector number, the diagnostic expected on stdout, and
  // the byte ranges the write may change.
  struct Case {
    const char* what;
    size_t field;
    unsigned sector;
    const char* said;
    Ranges allowed;
  };
  // Offset 48 holds the FSINFO sector and 50 the backup boot sector; the allowed ranges leave out
  // the sectors written into those fields, so nothing may land there, and in the backup cases
  // sector 6 must stay untouched too.
  const Case cases[] = {
      {"FSINFO in the FAT", 48, 200, "No FSINFO sector\n  Not automatically creating it.\n",
       {{0, 512}, {6 * 512, 7 * 512}, {rootEntry, rootEntry + 32}}},
      {"backup past the volume", 50, 0xFFFF, "There is no backup boot sector.\n  Auto-creating backup boot block.\n",
       {{0, 512}, {rootEntry, rootEntry + 32}}},
      {"backup in the FAT", 50, 40, "There is no backup boot sector.\n",
       {{0, 512}, {rootEntry, rootEntry + 32}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = makeImage(32);
    patch16(image, c.field, c.sector);
    const std::string before = readWholeFile(image);
    testing::internal::CaptureStdout();
    // The damaged field is reported, yet the write succeeds and puts the label into the root
    // entry.
    EXPECT_TRUE(writeLabel(image, "SAFE"));
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    const std::string after = readWholeFile(image);
    EXPECT_EQ(changesOutside(before, after, c.allowed), std::vector<size_t>{});
    EXPECT_EQ(after.substr(rootEntry, 11), "SAFE       ");
    EXPECT_EQ(readLabel(image), "SAFE       ");
  }
}

// The seam: every change of the list fails in its own way.
int failingCall = 0;  // 1 seek, 2 write, 3 short write
// With call 1 selected this fails like lseek with EIO; otherwise it seeks for real.
off_t seekMaybeFailing(int fd, off_t offset, int whence) {
  if (failingCall == 1) {
    errno = EIO;
    return -1;
  }
  return ::lseek(fd, offset, whence);
}
// Call 2 fails outright with EIO; call 3 writes only half the bytes and returns that count, a
// short write.
ssize_t writeMaybeFailing(int fd, const void* buffer, size_t size) {
  if (failingCall == 2) {
    errno = EIO;
    return -1;
  }
  return ::write(fd, buffer, failingCall == 3 ? size / 2 : size);
}

TEST_F(FatLabelTest, AWriteThatFailsReportsFailure) {
  // The hook receives the address of this local table; it is installed just around the write and
  // reset to nullptr right after, so no later call goes through the seam.
  const FatWriteCalls failing = {seekMaybeFailing, writeMaybeFailing};
  // Indexed by the failing call, with entry 0 unused; each text names the first write, 512 bytes
  // at offset 0, and the short write gives 256.
  const char* expected[] = {"", "Seek to 0 failed: Input/output error\n  Did not write 512 bytes.\n",
                            "Writing 512 bytes at 0 ret:-1 failed:Input/output error\n",
                            "Wrote 256 bytes instead of 512 bytes at 0.\n"};
  for (int call = 1; call <= 3; ++call) {
    SCOPED_TRACE("failing call " + std::to_string(call));
    const std::string image = makeImage(16);
    failingCall = call;
    setFatWriteCallsForTesting(&failing);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(writeLabel(image, "NEVER"));
    const std::string said = testing::internal::GetCapturedStderr();
    setFatWriteCallsForTesting(nullptr);
    // Only a prefix is compared, so messages that follow the first failure do not matter.
    EXPECT_EQ(said.substr(0, std::strlen(expected[call])), expected[call]);
  }
  // Leaves the seam's selector at no failure.
  failingCall = 0;
}

}  // namespace
