/*
 * Tests the content image. installPendingContentImage moves a waiting tmp/tmp.cramfs over
 * flash/pel.cramfs and removes flash/live.cramfs. With nothing waiting it changes nothing, and
 * when flash has no room it keeps both images. Images are built with mkfs.cramfs from a small tree
 * and checked by extracting them and diffing against that tree. The full-flash case mounts a
 * size-limited tmpfs in a private mount namespace, and TearDown unmounts it again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sched.h>
#include <string>
#include <sys/mount.h>

#include "maint/content/contentimage.h"
#include "support/scratch_root.h"
#include "support/shell_command.h"

namespace {

bool privateMounts() {
  // The static value means the unshare runs once per process. Making "/" recursively private keeps
  // the test's tmpfs mounts from propagating outside the namespace. This needs the privilege to
  // unshare and mount.
  static const bool ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return ok;
}

class ContentImageTest : public ScratchRoot {
 protected:
  void TearDown() override {
    // MNT_DETACH unmounts even while the mount is busy, before ScratchRoot removes the tree
    // beneath it.
    for (const std::string& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    ScratchRoot::TearDown();
  }

  // A cramfs image of a small content tree; noise adds bytes that do not
  // compress.
  std::string makeImage(const std::string& name, const std::string& page, size_t noise) {
    const std::string tree = path("trees/" + name);
    std::filesystem::create_directories(tree + "/templates/info");
    std::ofstream(tree + "/templates/info/index.html") << page;
    std::ofstream(tree + "/usb.ids") << "1234 Vendor\n";
    std::string bytes(noise, 0);
    // Seeding with the noise size makes each image reproducible. Random bytes do not compress, so
    // the image grows roughly by the noise size.
    std::mt19937 random(static_cast<unsigned>(noise));
    for (char& b : bytes) b = static_cast<char>(random());
    std::ofstream(tree + "/noise.bin", std::ios::binary) << bytes;
    const std::string image = path("images/" + name + ".cramfs");
    std::filesystem::create_directories(path("images"));
    EXPECT_TRUE(runQuietly("mkfs.cramfs " + tree + " " + image)) << "mkfs.cramfs (util-linux) missing?";
    return image;
  }

  std::string bytesOf(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // fsck.cramfs extracts the image (its -x of old, --extract now); the result must equal the tree.
  void expectImageHoldsTree(const std::string& image, const std::string& name) {
    const std::string out = path("check-" + name);
    std::filesystem::remove_all(out);
    ASSERT_TRUE(runQuietly("fsck.cramfs --extract=" + out + " " + image));
    EXPECT_TRUE(runQuietly("diff -r " + out + " " + path("trees/" + name)));
  }

  void smallTmpfs(const std::string& relative, size_t bytes) {
    ASSERT_TRUE(privateMounts()) << "no mount namespace";
    std::filesystem::create_directories(path(relative));
    // The size option caps the mount, so writes beyond it fail as on a full flash.
    ASSERT_EQ(::mount("tmpfs", path(relative).c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()), 0);
    mounts_.push_back(path(relative));
  }

  std::vector<std::string> mounts_;
};

TEST_F(ContentImageTest, PendingImageReplacesTheInstalledOne) {
  const std::string oldImage = makeImage("old", "old page", 1000);
  const std::string newImage = makeImage("new", "changed page", 2000);
  std::filesystem::create_directories(path("flash"));
  std::filesystem::create_directories(path("tmp"));
  std::filesystem::copy_file(oldImage, path("flash/pel.cramfs"));
  writeFile("flash/live.cramfs", "older name");
  // With nothing pending, the result is 0 and live.cramfs is left in place.
  EXPECT_EQ(installPendingContentImage(), 0);
  EXPECT_TRUE(std::filesystem::exists(path("flash/live.cramfs")));

  std::filesystem::copy_file(newImage, path("tmp/tmp.cramfs"));
  // A pending image gives 1. It replaces pel.cramfs, and the pending file, live.cramfs and the
  // staged pel.cramfs.~new are all gone afterwards.
  EXPECT_EQ(installPendingContentImage(), 1);
  EXPECT_EQ(bytesOf(path("flash/pel.cramfs")), bytesOf(newImage));
  EXPECT_FALSE(std::filesystem::exists(path("tmp/tmp.cramfs")));
  EXPECT_FALSE(std::filesystem::exists(path("flash/live.cramfs")));
  EXPECT_FALSE(std::filesystem::exists(path("flash/pel.cramfs.~new")));
  expectImageHoldsTree(path("flash/pel.cramfs"), "new");
}

TEST_F(ContentImageTest, FullFlashKeepsTheInstalledImageAndThePendingOne) {
  const std::string oldImage = makeImage("old", "old page", 20000);
  const std::string newImage = makeImage("new", "changed page", 60000);
  // 64 KiB holds the old image, but not the new one, which carries 60000 uncompressible bytes,
  // beside it.
  smallTmpfs("flash", 64 * 1024);
  std::filesystem::create_directories(path("tmp"));
  std::filesystem::copy_file(oldImage, path("flash/pel.cramfs"));
  writeFile("flash/live.cramfs", "older name");
  std::filesystem::copy_file(newImage, path("tmp/tmp.cramfs"));

  // The error message is captured so it stays out of the test output.
  testing::internal::CaptureStderr();
  // The failure returns -1. The old image stays intact, the pending image stays waiting, and no
  // staged copy remains.
  EXPECT_EQ(installPendingContentImage(), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(bytesOf(path("flash/pel.cramfs")), bytesOf(oldImage));
  expectImageHoldsTree(path("flash/pel.cramfs"), "old");
  EXPECT_EQ(bytesOf(path("tmp/tmp.cramfs")), bytesOf(newImage));
  EXPECT_TRUE(std::filesystem::exists(path("flash/live.cramfs")));
  EXPECT_FALSE(std::filesystem::exists(path("flash/pel.cramfs.~new")));
}

// Host mode: no loop devices under the data root, so the mount fails and
// "/romfs" stays as it is; the end of the program still installs a
// waiting image.
TEST_F(ContentImageTest, MountFailsWithoutLoopDevicesAndTheUnmountInstalls) {
  const std::string newImage = makeImage("new", "changed page", 100);
  std::filesystem::create_directories(path("flash"));
  std::filesystem::create_directories(path("romfs/templates"));
  writeFile("romfs/templates/keep.html", "launcher's tree");
  testing::internal::CaptureStderr();
  // Without loop devices the mount fails yet still returns 0, and the existing romfs tree stays
  // readable.
  EXPECT_EQ(mountRomfs(), 0);
  std::filesystem::create_directories(path("tmp"));
  std::filesystem::copy_file(newImage, path("tmp/tmp.cramfs"));
  // Unmounting installs the image that arrived after the mount.
  EXPECT_EQ(unmountRomfs(), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(readFile("romfs/templates/keep.html"), "launcher's tree");
  EXPECT_EQ(bytesOf(path("flash/pel.cramfs")), bytesOf(newImage));
  EXPECT_FALSE(std::filesystem::exists(path("tmp/tmp.cramfs")));
}

}  // namespace
