/*
 * Tests the extractor that installs tar members into the flash tree of a scratch data root. Small
 * cases check octal field parsing, name resolution with its diversions to /tmp, header reading,
 * directory creation and full writes each on their own. Whole archives are built with the
 * tarblocks.h helpers, written to a file and fed by descriptor to extractTarToFlash, together with
 * a buffer, a claimed length, an optional manifest descriptor and the fixture's atomic progress
 * value; the tests expect 1 for success and 0 for failure. The last fixture builds a real tree,
 * archives it with GNU tar or bsdtar and compares the extracted tree by lstat.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "maint/archive/flashfiles.h"
#include "maint/archive/tarextract.h"
#include "maint/archive/tarheader.h"
#include "support/scratch_root.h"
#include "support/shell_command.h"
#include "maint/support/tarblocks.h"

namespace {

// Leading spaces and a space or NUL terminator are accepted: "0000644 " gives 6*64+4*8+4 = 420 and
// "   755" gives 493. A digit 9, a blank or all-zero field, a sign, or any byte other than a space
// or NUL after the digits within the width gives -1, while eight digits with no terminator are
// still read.
TEST(TarOctal, FieldRules) {
  struct Case {
    const char* field;
    int width;
    int64_t value;
  } cases[] = {
      {"0000644 \0", 8, 420},
      {"0000694\0", 8, -1},
      {"   755\0\0", 8, 493},
      {"        ", 8, -1},
      {"\0\0\0\0\0\0\0\0", 8, -1},
      {"0000644x", 8, -1},
      {"0000644 x", 9, -1},
      {"12345670", 8, 012345670},  // no terminator within the width
      {"00000001750 ", 12, 01750},
      {"77777777777\0", 12, 077777777777},
      {"-1\0\0\0\0\0\0", 8, -1},
  };
  // Only width bytes are read, so the 8-byte fields need no terminator of their own.
  for (const Case& c : cases) EXPECT_EQ(parseTarOctal(c.field, c.width), c.value) << c.field;
}

// The cases expect an optional leading slash, "./" dropped and doubled slashes collapsed, with a
// trailing slash kept. Exactly "/flash/pel.cramfs" is diverted to /tmp/tmp.cramfs, and
// "/flash/lib" with everything under it goes to /tmp/lib. Any ".." component, "/" and "./" are
// refused.
TEST(TarPath, ResolutionAndDiversions) {
  struct Case {
    const char* name;
    const char* path;  // null: refused
  } cases[] = {
      {"/flash/application", "/flash/application"},
      {"flash/application", "/flash/application"},
      {"./flash/web/", "/flash/web/"},
      {"//flash//x", "/flash/x"},
      {"/flash/pel.cramfs", "/tmp/tmp.cramfs"},
      {"flash/pel.cramfs", "/tmp/tmp.cramfs"},
      {"/flash/pel.cramfsx", "/flash/pel.cramfsx"},
      {"/flash/lib/libx.so", "/tmp/lib/libx.so"},
      {"/flash/lib/", "/tmp/lib/"},
      {"/flash/lib", "/tmp/lib"},
      {"/flash/lib/sub/liby.so", "/tmp/lib/sub/liby.so"},
      {"/flash/../etc/passwd", nullptr},
      {"../x", nullptr},
      {"/flash/a/..", nullptr},
      {"/", nullptr},
      {"./", nullptr},
  };
  for (const Case& c : cases) {
    // The sentinel shows that a refused name leaves the output string untouched.
    std::string path = "unchanged";
    const bool ok = resolveTarPath(c.name, &path);
    if (c.path) {
      EXPECT_TRUE(ok) << c.name;
      EXPECT_EQ(path, c.path) << c.name;
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_EQ(path, "unchanged") << c.name;
    }
  }
}

TEST(TarHeader, NameFieldsWithoutTerminatorAreBounded) {
  TarEntry e;
  // Name and link name fill their whole 100-byte fields, so the reader must bound them rather than
  // look for a NUL.
  e.name = std::string(100, 'n');
  e.typeflag = '2';
  e.linkName = std::string(100, 'l');
  std::string block = tarHeaderBlock(e);
  // With the magic cleared, the byte at 345, where ustar keeps the name prefix, must not be put in
  // front of the name.
  block[257] = 0;  // no ustar magic: no prefix
  block[345] = 'p';
  TarMember member;
  ASSERT_TRUE(readTarHeader(reinterpret_cast<const unsigned char*>(block.data()), &member));
  EXPECT_EQ(member.name, std::string(100, 'n'));
  EXPECT_EQ(member.linkName, std::string(100, 'l'));
  EXPECT_EQ(member.kind, TAR_MEMBER_SYMLINK);
}

class FlashFiles : public ScratchRoot {};

TEST_F(FlashFiles, MakeDirectories) {
  ::umask(077);
  // The part after the last slash is a file name and is not created; the intermediate directories
  // are expected at 0777, and only the last directory gets the mode passed in.
  EXPECT_EQ(makeDirectories(path("a/b/c/file").c_str(), 0750), 1);
  struct stat info;
  ASSERT_EQ(::stat(path("a/b").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0777u);
  ASSERT_EQ(::stat(path("a/b/c").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  EXPECT_FALSE(std::filesystem::exists(path("a/b/c/file")));
  // Existing directories are fine and keep their mode.
  EXPECT_EQ(makeDirectories(path("a/b/c/").c_str(), 0700), 1);
  ASSERT_EQ(::stat(path("a/b/c").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  // A file in the way.
  writeFile("f", "x");
  testing::internal::CaptureStderr();
  EXPECT_EQ(makeDirectories(path("f/g/h").c_str(), 0755), 0);
  // The error message is expected to name the first directory that could not be made, here f/g
  // under the file f.
  EXPECT_NE(testing::internal::GetCapturedStderr().find(path("f/g")), std::string::npos);
  // A name with no slash has no directory to make and counts as success; a 5000-character
  // component fails with 0.
  EXPECT_EQ(makeDirectories("name-without-slash", 0755), 1);
  EXPECT_EQ(makeDirectories((std::string("/") + std::string(5000, 'x') + "/y").c_str(), 0755), 0);
  ::umask(022);
}

TEST_F(FlashFiles, FullWriteInPieces) {
  const std::string data(1300, 'q');
  const int fd = ::open(path("out").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Both writers return the full byte count, so the file ends up holding the data twice; on a bad
  // descriptor both return -1.
  EXPECT_EQ(fullWrite(fd, data.data(), data.size()), 1300);
  EXPECT_EQ(writeFully(fd, data.data(), data.size()), 1300);
  ::close(fd);
  EXPECT_EQ(readFile("out"), data + data);
  EXPECT_EQ(fullWrite(-1, data.data(), 10), -1);
  EXPECT_EQ(writeFully(-1, data.data(), 10), -1);
}

// An archive in a file and its extraction into the data root.
class TarExtract : public ScratchRoot {
 protected:
  int extract(const std::string& archive, size_t bufferSize = 16384, uint64_t length = UINT64_MAX,
              int manifestFd = -1) {
    writeFile("archive.tar", archive);
    // The claimed length defaults to the archive's real size, so tests can pass a larger one to
    // describe a file cut short.
    return extractFile(path("archive.tar"), bufferSize, length == UINT64_MAX ? archive.size() : length, manifestFd);
  }
  int extractFile(const std::string& file, size_t bufferSize, uint64_t length, int manifestFd = -1) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    // An archive file that cannot be opened gives -1, which no extraction result in these tests
    // uses.
    if (fd < 0) return -1;
    std::vector<unsigned char> buffer(bufferSize);
    const int result = extractTarToFlash(fd, length, buffer.data(), buffer.size(), manifestFd, &progress);
    ::close(fd);
    return result;
  }
  // Starts at -1 so a test can tell whether the extractor ever stored a progress value; a finished
  // extraction leaves it at 100.
  std::atomic<int> progress{-1};
};

TEST_F(TarExtract, MemberOf1000BytesAndTheNextHeader) {
  // The 1000-byte member takes a 512-byte header and two data blocks ending in 24 zeros, so the
  // next header begins at 1536; a 512-byte buffer makes the data span several reads.
  for (size_t bufferSize : {512u, 1024u, 16384u}) {
    TarEntry big{"/flash/big", std::string(1000, 'b')};
    TarEntry next{"/flash/next", "after"};
    EXPECT_EQ(extract(tarMember(big) + tarMember(next) + tarEnd(), bufferSize), 1) << bufferSize;
    EXPECT_EQ(readFile("flash/big"), std::string(1000, 'b'));
    EXPECT_EQ(readFile("flash/next"), "after");
    EXPECT_EQ(progress.load(), 100);
  }
}

// With no end blocks the archive stops right after the 1024-byte member, and extraction still
// succeeds.
TEST_F(TarExtract, ArchiveEndingWithoutZeroBlocksInsideTheBuffer) {
  TarEntry a{"/flash/a", "abc"};
  EXPECT_EQ(extract(tarMember(a)), 1);
  EXPECT_EQ(readFile("flash/a"), "abc");
}

TEST_F(TarExtract, BadHeadersReportedOncePerRunAndManifestHoldsTheAccepted) {
  // The digit 9 in the mode makes the header unreadable; with size 0 no data blocks follow it.
  TarEntry bad{"/flash/bad", "", "0000694"};
  TarEntry good1{"/flash/one", "1"};
  TarEntry good2{"/flash/two", "2"};
  const std::string archive = tarMember(good1) + tarHeaderBlock(bad) + tarHeaderBlock(bad) + tarHeaderBlock(bad) +
                              tarMember(good2) + tarHeaderBlock(bad) + tarEnd();
  const int manifest = ::open(path("manifest").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(manifest, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(extract(archive, 16384, UINT64_MAX, manifest), 1);
  const std::string errors = testing::internal::GetCapturedStderr();
  ::close(manifest);
  // Three bad headers in a row give one message, and the bad one after the second good member
  // starts a new run, so two lines in all.
  EXPECT_EQ(errors, "Bad tar header, skipping\nBad tar header, skipping\n");
  EXPECT_EQ(readFile("flash/one"), "1");
  EXPECT_EQ(readFile("flash/two"), "2");
  // The manifest holds just the 512-byte header blocks of the accepted members, without their data
  // or the bad headers.
  EXPECT_EQ(readFile("manifest"), tarHeaderBlock(good1) + tarHeaderBlock(good2));
}

TEST_F(TarExtract, DiversionsOfContentImageAndLibraries) {
  TarEntry image{"/flash/pel.cramfs", "image"};
  TarEntry lib{"/flash/lib/libx.so", "library"};
  TarEntry app{"/flash/application", "app", "0000755"};
  EXPECT_EQ(extract(tarMember(image) + tarMember(lib) + tarMember(app) + tarEnd()), 1);
  EXPECT_EQ(readFile("tmp/tmp.cramfs"), "image");
  EXPECT_EQ(readFile("tmp/lib/libx.so"), "library");
  EXPECT_FALSE(std::filesystem::exists(path("flash/pel.cramfs")));
  // The whole lib directory is diverted, so not even an empty flash/lib is made.
  EXPECT_FALSE(std::filesystem::exists(path("flash/lib")));
  EXPECT_EQ(readFile("flash/application"), "app");
}

TEST_F(TarExtract, DotDotRefusedAndItsDataSkipped) {
  TarEntry escape{"/flash/../escaped", "evil"};
  TarEntry after{"/flash/after", "fine"};
  testing::internal::CaptureStderr();
  // The refused member's data is skipped so that the next header is still found; the later member
  // is installed, yet the result is 0.
  EXPECT_EQ(extract(tarMember(escape) + tarMember(after) + tarEnd()), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("refused"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path("escaped")));
  EXPECT_FALSE(std::filesystem::exists(path("../escaped")));
  EXPECT_EQ(readFile("flash/after"), "fine");
}

TEST_F(TarExtract, RelativeNamesCountFromTheRootNotTheWorkingDirectory) {
  const auto saved = std::filesystem::current_path();
  std::filesystem::create_directories(path("elsewhere"));
  // Changing the working directory proves relative names are resolved against the data root; it is
  // restored before the checks so later tests are unaffected.
  std::filesystem::current_path(path("elsewhere"));
  TarEntry rel{"flash/rel", "r"};
  EXPECT_EQ(extract(tarMember(rel) + tarEnd()), 1);
  std::filesystem::current_path(saved);
  EXPECT_EQ(readFile("flash/rel"), "r");
  EXPECT_FALSE(std::filesystem::exists(path("elsewhere/flash")));
}

TEST_F(TarExtract, DeviceMembersSkippedWithTheirLineNotAFailure) {
  // The modes carry the file-type bits for a character device and a socket on a regular-file
  // typeflag, while the second member uses typeflag '4'. Each is expected to be left uncreated,
  // the first and third reporting a "mkfifo/open(path)" line, and the run still returns 1.
  TarEntry chr{"/flash/dev/c", "", "0020644"};
  TarEntry blk{"/flash/dev/b", "", "0000644", '4'};
  TarEntry sock{"/flash/dev/s", "", "0140644"};
  TarEntry after{"/flash/after", "x"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(extract(tarMember(chr) + tarMember(blk) + tarMember(sock) + tarMember(after) + tarEnd()), 1);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("mkfifo/open(" + path("flash/dev/c") + ")"), std::string::npos);
  EXPECT_NE(errors.find("mkfifo/open(" + path("flash/dev/s") + ")"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path("flash/dev/c")));
  EXPECT_FALSE(std::filesystem::exists(path("flash/dev/b")));
  EXPECT_EQ(readFile("flash/after"), "x");
}

TEST_F(TarExtract, FailuresAreReported) {
  struct Case {
    const char* what;
    std::string archive;
  } cases[] = {
      {"open under a file", tarMember({"/flash/file", "f"}) + tarMember({"/flash/file/inner", "i"}) + tarEnd()},
      {"mkdir under a file", tarMember({"/flash/file", "f"}) + tarMember({"/flash/file/dir/", "", "0000755", '5'}) + tarEnd()},
      {"link to nothing", tarMember({"/flash/l", "", "0000644", '1', "/flash/missing"}) + tarEnd()},
      {"symlink under a file", tarMember({"/flash/file", "f"}) + tarMember({"/flash/file/s", "", "0000777", '2', "x"}) + tarEnd()},
      {"fifo over a file", tarMember({"/flash/file", "f"}) + tarMember({"/flash/file", "", "0000644", '6'}) + tarEnd()},
      {"GNU long name", tarMember({"././@LongLink", std::string(120, 'n'), "0000644", 'L'}) +
                            tarMember({std::string(99, 'n'), "data"}) + tarEnd()},
  };
  for (const Case& c : cases) {
    // The flash tree is removed before each case, so the file made by one case cannot affect the
    // next.
    std::filesystem::remove_all(path("flash"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(extract(c.archive), 0) << c.what;
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty()) << c.what;
  }
}

TEST_F(TarExtract, TruncatedArchivesFail) {
  // The first member is 512 bytes of header plus 3000 bytes padded to 3072, so the second header
  // starts at 3584 and the cut at 3684 falls inside it.
  const std::string whole = tarMember({"/flash/a", std::string(3000, 'a')}) + tarMember({"/flash/b", "b"}) + tarEnd();
  testing::internal::CaptureStderr();
  // Cut inside the data of the first member, and inside the second header.
  EXPECT_EQ(extract(whole.substr(0, 2048)), 0);
  EXPECT_EQ(extract(whole.substr(0, 3584 + 100)), 0);
  // The file is shorter than the length claimed.
  EXPECT_EQ(extract(whole.substr(0, 2048), 16384, whole.size()), 0);
  // Reading the captured output only ends the capture, so the messages are discarded.
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(path("flash/b")));
}

TEST_F(TarExtract, ProgressOfALargeArchiveRisesTo100) {
  // 30 MiB: past 21 MiB "bytes x 100" no longer fits 32 bits. The archive
  // comes through a pipe, so the progress can be read part-way: after 26
  // MiB have gone in, at most the pipe's and the buffer's bytes are not
  // counted yet.
  constexpr size_t kMiB = 1024 * 1024;
  const std::string archive = tarMember({"/flash/a", std::string(30 * kMiB, 'a')}) + tarEnd();
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::vector<int> seen;
  int atTwentySix = -1;
  // The writer sends the archive in 1 MiB pieces and records the progress after each one, so the
  // values come from part-way through the extraction.
  std::thread writer([&] {
    for (size_t at = 0; at < archive.size();) {
      const size_t n = std::min(kMiB, archive.size() - at);
      // A failed pipe write ends the loop, so the thread still reaches the close and the reader
      // sees the end.
      if (writeFully(pipeFds[1], archive.data() + at, n) != static_cast<int64_t>(n)) break;
      at += n;
      seen.push_back(progress.load());
      if (at == 26 * kMiB) {
        // Waits up to 2000 times 5 ms for the progress to reach 85; 26 of 30 MiB is about 86.7
        // percent, so the 85 is only reached if the count does not overflow.
        for (int i = 0; i < 2000 && progress.load() < 85; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        atTwentySix = progress.load();
      }
    }
    ::close(pipeFds[1]);
  });
  std::vector<unsigned char> buffer(16384);
  // The pipe's read end is passed directly, with the archive's size as the claimed length.
  EXPECT_EQ(extractTarToFlash(pipeFds[0], archive.size(), buffer.data(), buffer.size(), -1, &progress), 1);
  // The writer is joined before the read end is closed; the writer has already closed the write
  // end itself.
  writer.join();
  ::close(pipeFds[0]);
  EXPECT_GE(atTwentySix, 85);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_GE(seen[i], 0) << i;
    EXPECT_LE(seen[i], 100) << i;
    if (i > 0) {
      // The sampled progress must never fall, as an overflowing multiplication would make it do.
      EXPECT_GE(seen[i], seen[i - 1]) << i;
    }
  }
  EXPECT_EQ(progress.load(), 100);
  EXPECT_EQ(std::filesystem::file_size(path("flash/a")), 30 * kMiB);
}

// Archives made by GNU tar and bsdtar from a tree with every member type
// the flash holds; the extracted tree is compared with the source by stat.
class TarToolArchives : public TarExtract {
 protected:
  // Each test builds the source tree under "src" before archiving it.
  void SetUp() override {
    TarExtract::SetUp();
    src_ = path("src");
    writeTree();
  }

  void writeTree() {
    namespace fs = std::filesystem;
    fs::create_directories(src_ + "/flash/web/sub");
    std::ofstream(src_ + "/flash/application") << std::string(70000, 'A');
    std::ofstream(src_ + "/flash/web/index.html") << "<html></html>";
    std::ofstream(src_ + "/flash/web/sub/empty");
    // Past 100 characters: ustar keeps the leading part in its prefix field.
    fs::create_directories(src_ + "/flash/web/long_" + std::string(60, 'x'));
    std::ofstream(src_ + "/flash/web/long_" + std::string(60, 'x') + "/" + std::string(40, 'f')) << "deep";
    ::chmod((src_ + "/flash/application").c_str(), 0751);
    ::chmod((src_ + "/flash/web/index.html").c_str(), 0604);
    ::chmod((src_ + "/flash/web/sub").c_str(), 0705);
    ::chown((src_ + "/flash/web/index.html").c_str(), 1234, 567);
    ::link((src_ + "/flash/application").c_str(), (src_ + "/flash/app.hard").c_str());
    ::symlink("web/index.html", (src_ + "/flash/index.link").c_str());
    ::lchown((src_ + "/flash/index.link").c_str(), 1234, 567);
    ::mkfifo((src_ + "/flash/fifo").c_str(), 0620);
    // Times cycle through the three values by position: application, index.html and empty get
    // 1400000000, 1500000000 and 1600000000, then fifo, web/sub and web get them again in that
    // order.
    const long times[] = {1400000000, 1500000000, 1600000000};
    int i = 0;
    for (const char* f : {"application", "web/index.html", "web/sub/empty", "fifo", "web/sub", "web"}) {
      struct utimbuf t = {times[i % 3], times[i % 3]};
      ::utime((src_ + "/flash/" + f).c_str(), &t);
      ++i;
    }
  }

  // Walks the source tree and compares each entry with its extracted copy by lstat: mode and owner
  // always, the symlink target in place of mtime for symlinks, and size and link count for regular
  // files, so the hard link must come back as a link. Finally application and app.hard must share
  // an inode.
  void expectSameTree(bool withFifo) {
    namespace fs = std::filesystem;
    for (const auto& entry : fs::recursive_directory_iterator(src_ + "/flash")) {
      // Stripping src_ leaves a name starting "/flash/", which dir_ turns into the extracted
      // copy's path.
      const std::string rel = entry.path().string().substr(src_.size());
      if (!withFifo && rel == "/flash/fifo") continue;
      struct stat a, b;
      ASSERT_EQ(::lstat(entry.path().c_str(), &a), 0);
      ASSERT_EQ(::lstat((dir_ + rel).c_str(), &b), 0) << rel;
      EXPECT_EQ(a.st_mode, b.st_mode) << rel;
      EXPECT_EQ(a.st_uid, b.st_uid) << rel;
      EXPECT_EQ(a.st_gid, b.st_gid) << rel;
      if (S_ISLNK(a.st_mode)) {
        EXPECT_EQ(fs::read_symlink(entry.path()), fs::read_symlink(dir_ + rel)) << rel;
        continue;
      }
      EXPECT_EQ(a.st_mtime, b.st_mtime) << rel;
      if (S_ISREG(a.st_mode)) {
        EXPECT_EQ(a.st_size, b.st_size) << rel;
        EXPECT_EQ(a.st_nlink, b.st_nlink) << rel;
      }
    }
    struct stat app, hard;
    ASSERT_EQ(::stat(path("flash/application").c_str(), &app), 0);
    ASSERT_EQ(::stat(path("flash/app.hard").c_str(), &hard), 0);
    EXPECT_EQ(app.st_ino, hard.st_ino);
    EXPECT_EQ(readFile("flash/application"), std::string(70000, 'A'));
  }

  std::string src_;
};

TEST_F(TarToolArchives, GnuTarUstarAndBsdtar) {
  struct Tool {
    const char* name;
    std::string command;
  } tools[] = {
      {"GNU tar ustar", "tar -P --format=ustar -C " + dir_ + " --transform=s,^src,, -cf " + path("a.tar") + " src/flash"},
      {"bsdtar ustar", "bsdtar --format ustar -P -C " + dir_ + " -s ,^src,, -cf " + path("a.tar") + " src/flash"},
  };
  for (const Tool& tool : tools) {
    // A machine without bsdtar reports a failure instead of silently passing.
    if (tool.command.rfind("bsdtar", 0) == 0 && !runQuietly("command -v bsdtar")) {
      ADD_FAILURE() << "bsdtar (libarchive-tools) missing";
      continue;
    }
    // The previous tool's output is removed so that each extraction is compared on its own.
    std::filesystem::remove_all(path("flash"));
    ASSERT_TRUE(runQuietly(tool.command)) << tool.command;
    EXPECT_EQ(extractFile(path("a.tar"), 16384, std::filesystem::file_size(path("a.tar"))), 1) << tool.name;
    expectSameTree(true);
  }
}

TEST_F(TarToolArchives, GnuTarV7WithoutFifos) {
  ::unlink((src_ + "/flash/fifo").c_str());
  std::filesystem::remove_all(src_ + "/flash/web/long_" + std::string(60, 'x'));
  ASSERT_TRUE(runQuietly("tar -P --format=v7 -C " + dir_ + " --transform=s,^src,, -cf " + path("a.tar") + " src/flash"));
  EXPECT_EQ(extractFile(path("a.tar"), 16384, std::filesystem::file_size(path("a.tar"))), 1);
  expectSameTree(false);
}

TEST_F(TarToolArchives, GnuLongNamesAreNotInstalledUnderACutName) {
  const std::string longName = "/flash/" + std::string(120, 'z');
  // The 120-character name only fits a GNU LongLink member, which the extraction is expected to
  // refuse, installing neither the cut name nor a file named after the LongLink entry.
  std::ofstream(src_ + longName) << "long";
  ASSERT_TRUE(runQuietly("tar -P --format=gnu -C " + dir_ + " --transform=s,^src,, -cf " + path("a.tar") + " src/flash"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(extractFile(path("a.tar"), 16384, std::filesystem::file_size(path("a.tar"))), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(path("flash/" + std::string(99, 'z'))));
  EXPECT_FALSE(std::filesystem::exists(path("@LongLink")));
}

}  // namespace
