/*
 * Tests the update task end to end on a scratch data root. Each image is built by makeUpdateImage,
 * written to upload.bin, the update is claimed and startUpdateTask runs it on that descriptor;
 * waitForTaskEnd then polls the shared atomic update state until it shows an end and no "Flash
 * Warden" task is listed. The test hooks record marks shown, the exit code and the shutdown delay
 * in atomic globals that SetUp resets. Product and firmware parameters are set to compat 0x88,
 * software id 11 and level 3 and restored afterwards. Some tests mount a small tmpfs in a private
 * mount namespace to make writes fail part-way.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "maint/hooks.h"
#include "maint/update/updatestatus.h"
#include "maint/update/updatetask.h"
#include "params/identity/firmwareparams.h"
#include "params/identity/productparams.h"
#include "runtime/task/task.h"
#include "support/scratch_root.h"
#include "maint/support/tarblocks.h"
#include "maint/support/updateimage.h"

namespace {

// Atomic because the hooks run on the update task's thread while the test thread reads them.
std::atomic<int> exitCodeSet{0};
std::atomic<int> shutDownDelay{-1};
std::atomic<int> marksShown{0};

// The hooks count marks, store the exit code and store the shutdown delay, the last one reporting
// success with true.
const UpdateHooks kTestHooks = {[] { ++marksShown; }, [](int code) { exitCodeSet = code; },
                                [](int delay) {
                                  shutDownDelay = delay;
                                  return true;
                                }};

bool flashWardenRunning() {
  bool found = false;
  TLOCK();
  // The whole scan runs under the task table lock, and empty slots are skipped.
  for (Task* t : taskTable)
    if (t && std::strcmp(t->name, "Flash Warden") == 0) found = true;
  unlockTaskTable();
  return found;
}

// Whole process in a mount namespace of its own, so the test may put
// small file systems into its data root.
bool privateMounts() {
  // Static, so the unshare and the recursive private remount happen once per process; private
  // propagation keeps the test's tmpfs mounts from appearing outside the namespace.
  static const bool ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return ok;
}

class UpdateTaskTest : public ScratchRoot {
 protected:
  void SetUp() override {
    ScratchRoot::SetUp();
    // The parameters are copied before being changed so that TearDown can put them back.
    savedProduct_ = productParams();
    savedFirmware_ = firmwareParams();
    productParams().compat_id = 0x88;
    productParams().software_id = 11;
    firmwareParams().compat_level = 3;
    resetUpdateStatus();
    exitCodeSet = 0;
    shutDownDelay = -1;
    marksShown = 0;
    setUpdateHooks(&kTestHooks);
    std::filesystem::create_directories(path("flash"));
    std::filesystem::create_directories(path("dev"));
    std::filesystem::create_directories(path("tmp"));
  }
  void TearDown() override {
    // Lazy unmounts run before the base TearDown removes the data root that holds the mount
    // points.
    for (const std::string& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    setUpdateHooks(nullptr);
    productParams() = savedProduct_;
    firmwareParams() = savedFirmware_;
    resetUpdateStatus();
    ScratchRoot::TearDown();
  }

  void smallTmpfs(const std::string& relative, const char* size) {
    ASSERT_TRUE(privateMounts()) << "no mount namespace";
    std::filesystem::create_directories(path(relative));
    ASSERT_EQ(::mount("tmpfs", path(relative).c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()), 0);
    mounts_.push_back(path(relative));
  }

  // Claims the update, starts the task on the image and waits until it is
  // gone; false when it could not be started.
  bool install(const std::string& image) {
    writeFile("upload.bin", image);
    const int fd = ::open(path("upload.bin").c_str(), O_RDONLY);
    // An EXPECT rather than an ASSERT, because a fatal assertion cannot return a value from this
    // function.
    EXPECT_GE(fd, 0);
    if (!claimUpdate()) {
      ::close(fd);
      return false;
    }
    // On success the task keeps the descriptor, so only the failure paths close it here.
    if (!startUpdateTask(fd, true)) {
      ::close(fd);
      return false;
    }
    waitForTaskEnd();
    return true;
  }

  void waitForTaskEnd() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
      const int state = updateState.load();
      // An ended task shows the error state, the restart state, or idle with result code 101.
      const bool ended = state == UPDATE_ERROR || state == UPDATE_RESTART || (state == UPDATE_IDLE && updateResultCode == 101);
      // Also waits for the task to leave the table, so the next test cannot see it still running.
      if (ended && !flashWardenRunning()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "update task did not end";
  }

  std::string stateText() {
    char text[64];
    return updateStateText(text, sizeof text);
  }

  UpdateImageSpec firmware(const std::string& payload) {
    UpdateImageSpec spec;
    // Matches the parameters set in SetUp, compat 0x88 and level 3, so the image is accepted.
    spec.type = ImageHeader::kTypeFirmware;
    spec.compat = 0x88;
    spec.level = 3;
    spec.payload = payload;
    return spec;
  }
  UpdateImageSpec software(const std::string& archive) {
    UpdateImageSpec spec;
    spec.type = ImageHeader::kTypeSoftware;
    spec.compat = 0x88;
    // Compat 0x88 and software id 11 match the product parameters; version is 2.
    spec.softwareId = 11;
    spec.version = 2;
    spec.payload = archive;
    return spec;
  }

  std::vector<std::string> mounts_;
  ProductParams savedProduct_;
  FirmwareParams savedFirmware_;
};

TEST(UpdateStateText, TextsAndBuffers) {
  struct Case {
    int state;
    const char* text;
  } cases[] = {{0, "Prenatal"}, {2, "Alive"}, {3, "Verifying"}, {4, "Working"},
               {5, "Waiting for Restart"}, {6, "Restart"}, {9, "Unexpected!?"}};
  char text[64];
  for (const Case& c : cases) {
    updateState = c.state;
    EXPECT_STREQ(updateStateText(text, sizeof text), c.text);
  }
  updateState = UPDATE_ERROR;
  updateResultCode = 7;
  updateProgress = 42;
  // The error text is built from the result code and the progress.
  EXPECT_STREQ(updateStateText(text, sizeof text), "Error:7 Done:42");
  // A 32-byte buffer already gives an empty string for the error text, and 7 bytes do for
  // "Restart"; a null buffer gives back null.
  EXPECT_STREQ(updateStateText(text, 32), "");
  updateState = UPDATE_RESTART;
  EXPECT_STREQ(updateStateText(text, 7), "");
  EXPECT_EQ(updateStateText(nullptr, 10), nullptr);
  resetUpdateStatus();
}

TEST_F(UpdateTaskTest, RefusedImagesWriteNothing) {
  struct Case {
    const char* what;
    UpdateImageSpec spec;
    int code;
    const char* statusText;
  } cases[] = {
      {"wrong CRC", [&] { auto s = firmware("payload"); s.wrongCrc = true; return s; }(), 7, ""},
      {"payload cut short", [&] { auto s = firmware("payload"); s.claimedLength = 100; return s; }(), 7, ""},
      {"another product", [&] { auto s = firmware("payload"); s.compat = 0x100; return s; }(), 255,
       "incompatible firmware id"},
      {"software id", [&] { auto s = software(tarEnd()); s.softwareId = 12; return s; }(), 255,
       "incompatible software id"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(install(makeUpdateImage(c.spec))) << c.what;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(updateState.load(), UPDATE_ERROR) << c.what;
    EXPECT_EQ(updateResultCode.load(), c.code) << c.what;
    EXPECT_EQ(updateStatusText(), c.statusText) << c.what;
    EXPECT_FALSE(std::filesystem::exists(path("dev/mtdblock2"))) << c.what;
    EXPECT_FALSE(std::filesystem::exists(path("flash/software.bin"))) << c.what;
    EXPECT_EQ(shutDownDelay.load(), -1) << c.what;
    EXPECT_EQ(exitCodeSet.load(), 0) << c.what;
  }
  resetUpdateStatus();
  auto bad = firmware("payload");
  // Overwriting the first four header bytes also ends in error 7, shown with Done:0.
  ASSERT_TRUE(install(makeUpdateImage(bad).replace(0, 4, "XXXX")));
  EXPECT_EQ(stateText(), "Error:7 Done:0");
}

TEST_F(UpdateTaskTest, FirmwareWrittenWholeThenRestart) {
  std::string payload(100000, 0);
  // Bytes i*7 make the payload vary, so a misplaced chunk would show in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  const std::string image = makeUpdateImage(firmware(payload));
  ASSERT_TRUE(install(image));
  EXPECT_EQ(updateState.load(), UPDATE_RESTART);
  EXPECT_EQ(updateResultCode.load(), 0);
  EXPECT_EQ(updateProgress.load(), 100);
  // Compat 0x88 appears as "88" and level 3 as "3".
  EXPECT_EQ(updateStatusText(), "firmware 88.3");
  // The whole image, header included, is written to the device file.
  EXPECT_EQ(readFile("dev/mtdblock2"), image);
  EXPECT_EQ(exitCodeSet.load(), 2);
  EXPECT_EQ(shutDownDelay.load(), 3);
  EXPECT_EQ(marksShown.load(), 1);
}

// The compat field is left at 0 and still accepted; the image restarts without writing the device
// and without setting an exit code.
TEST_F(UpdateTaskTest, SerialBoardImageInstallsNothingAndRestarts) {
  UpdateImageSpec spec;
  spec.type = ImageHeader::kTypeSerialBoard;
  spec.payload = "board";
  ASSERT_TRUE(install(makeUpdateImage(spec)));
  EXPECT_EQ(updateState.load(), UPDATE_RESTART);
  EXPECT_EQ(updateStatusText(), "serboard");
  EXPECT_EQ(shutDownDelay.load(), 3);
  EXPECT_EQ(exitCodeSet.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(path("dev/mtdblock2")));
}

TEST_F(UpdateTaskTest, FlashWriteFailingHalfWay) {
  // A 64k device file system makes the 300000-byte write fail part-way, which the progress between
  // 0 and 100 shows.
  smallTmpfs("dev", "64k");
  const std::string image = makeUpdateImage(firmware(std::string(300000, 'f')));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(install(image));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(updateState.load(), UPDATE_ERROR);
  EXPECT_EQ(updateResultCode.load(), 0);
  EXPECT_GT(updateProgress.load(), 0);
  EXPECT_LT(updateProgress.load(), 100);
  EXPECT_EQ(shutDownDelay.load(), -1);
  EXPECT_EQ(exitCodeSet.load(), 2);  // as for a write that worked: the flash was touched
}

TEST_F(UpdateTaskTest, SoftwareInstalledWithItsManifest) {
  writeFile("flash/application", "old program");
  const std::string archive = tarMember({"/flash/application", "new program", "0000755"}) +
                              tarMember({"/flash/pel.cramfs", "image"}) + tarEnd();
  const std::string image = makeUpdateImage(software(archive));
  ASSERT_TRUE(install(image));
  EXPECT_EQ(updateState.load(), UPDATE_RESTART);
  EXPECT_EQ(readFile("flash/application"), "new program");
  EXPECT_EQ(readFile("tmp/tmp.cramfs"), "image");
  // The new software.bin holds the image's first 128 bytes followed by the two members' header
  // blocks; the second header sits at 1024 because "new program" pads to one block.
  EXPECT_EQ(readFile("flash/software.bin"), image.substr(0, 128) + archive.substr(0, 512) + archive.substr(1024, 512));
  EXPECT_EQ(exitCodeSet.load(), 1);
  EXPECT_EQ(shutDownDelay.load(), 3);
  EXPECT_EQ(updateProgress.load(), 100);
}

TEST_F(UpdateTaskTest, SoftwareHeaderNotOpenableKeepsEverything) {
  writeFile("flash/application", "old program");
  writeFile("flash/software.bin", "old header");
  // A directory where the new header file would go makes the update fail before extraction, so the
  // application and the old header are kept.
  std::filesystem::create_directories(path("flash/software.bin.~new"));
  const std::string archive = tarMember({"/flash/application", "new program"}) + tarEnd();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(install(makeUpdateImage(software(archive))));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(updateState.load(), UPDATE_ERROR);
  EXPECT_EQ(updateResultCode.load(), 0);
  EXPECT_EQ(readFile("flash/application"), "old program");
  EXPECT_EQ(readFile("flash/software.bin"), "old header");
  EXPECT_EQ(shutDownDelay.load(), -1);
  EXPECT_EQ(exitCodeSet.load(), 0);
}

TEST_F(UpdateTaskTest, FlashFillingDuringExtractionKeepsTheApplication) {
  // A 128k flash fills while the two 100000-byte members are written, and the test expects the old
  // application and header to survive with no "application.~new" left behind.
  smallTmpfs("flash", "128k");
  writeFile("flash/application", "old program");
  writeFile("flash/software.bin", "old header");
  const std::string archive = tarMember({"/flash/web/big", std::string(100000, 'w')}) +
                              tarMember({"/flash/application", std::string(100000, 'a')}) + tarEnd();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(install(makeUpdateImage(software(archive))));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(updateState.load(), UPDATE_ERROR);
  EXPECT_EQ(updateResultCode.load(), 0);
  EXPECT_EQ(readFile("flash/application"), "old program");
  EXPECT_EQ(readFile("flash/software.bin"), "old header");
  EXPECT_FALSE(std::filesystem::exists(path("flash/application.~new")));
  EXPECT_EQ(shutDownDelay.load(), -1);
  EXPECT_NE(exitCodeSet.load(), 1);
}

TEST_F(UpdateTaskTest, TwoStartsAtOnceRunOneTask) {
  const std::string image = makeUpdateImage(firmware(std::string(1000, 'x')));
  writeFile("upload.bin", image);
  for (int round = 0; round < 10; ++round) {
    resetUpdateStatus();
    std::atomic<int> ready{0};
    std::atomic<int> started{0};
    int fds[2];
    // Both threads open their descriptors, wait until both are ready, and then race the claim and
    // the start.
    auto creator = [&](int i) {
      fds[i] = ::open(path("upload.bin").c_str(), O_RDONLY);
      ++ready;
      // A busy wait, so that the two claims overlap as closely as possible.
      while (ready.load() < 2) {
      }
      if (claimUpdate() && startUpdateTask(fds[i], false)) {
        ++started;
        // The task now owns this descriptor, so it is marked so that the test does not close it.
        fds[i] = -1;
      }
    };
    std::thread a(creator, 0), b(creator, 1);
    a.join();
    b.join();
    EXPECT_EQ(started.load(), 1);
    // The refused creator still owns its descriptor.
    for (int fd : fds) {
      if (fd >= 0) {
        EXPECT_EQ(::close(fd), 0);
      }
    }
    // Each round waits for its task to end before the next round resets the status.
    waitForTaskEnd();
    EXPECT_EQ(updateState.load(), UPDATE_RESTART);
  }
}

// A thread creator that fails with EAGAIN without starting a thread.
int failingThreadCreate(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST_F(UpdateTaskTest, StartFailureGivesTheClaimAndTheFileBack) {
  writeFile("upload.bin", makeUpdateImage(firmware("x")));
  const int fd = ::open(path("upload.bin").c_str(), O_RDONLY);
  ASSERT_TRUE(claimUpdate());
  setTaskThreadCreatorForTesting(failingThreadCreate);
  EXPECT_FALSE(startUpdateTask(fd, true));
  setTaskThreadCreatorForTesting(nullptr);
  // A failed start puts the state back to idle and leaves the descriptor with the caller, so the
  // close succeeds.
  EXPECT_EQ(updateState.load(), UPDATE_IDLE);
  EXPECT_EQ(::close(fd), 0);
  // The claim was released, so it can be taken once more; a second claim is refused while the
  // first is held.
  EXPECT_TRUE(claimUpdate());
  EXPECT_FALSE(claimUpdate());
  releaseUpdateClaim();
}

}  // namespace
