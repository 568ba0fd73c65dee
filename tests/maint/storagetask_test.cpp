/*
 * Tests the storage task and the removable-medium state machine against a card double: a scratch
 * directory bind-mounted at the slot through replaced mount calls, inside a private mount
 * namespace. Hooks and the display record events, relay codes and display codes into one
 * mutex-guarded list, in order. Each test drives `task.pass()` and drains that list with
 * `takeSeen` to compare it with the expected effects. The fixture remembers each parameter's text
 * on its first change and restores them all in TearDown, where it also uninstalls hooks, mount
 * calls and commit effects. Further tests cover mirroring to a writable card, first-start restore,
 * busy unmounts, concurrent readers, FAT labels, SCSI detection and the information file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "maint/cert/slotmirror.h"
#include "maint/hooks.h"
#include "maint/storage/fatlabel.h"
#include "platform/mount/mountcalls.h"
#include "maint/storage/removablemedium.h"
#include "maint/storage/slotinfolog.h"
#include "maint/storage/storagetask.h"
#include "params/hooks.h"
#include "params/identity/productparams.h"
#include "params/store/commiteffects.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "params/types/paramflags.h"
#include "runtime/file/paths.h"
#include "runtime/hooks.h"
#include "runtime/task/uptime.h"
#include "support/scratch_root.h"
#include "support/whole_file.h"

namespace {

// The namespace is entered once per process and the result is cached in a static, so later calls
// only return it. MS_REC | MS_PRIVATE stops the test's bind mounts from propagating back to the
// host's mount tree.
bool privateMounts() {
  static const bool ok =
      ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return ok;
}

// What the hooks and the display saw, in order.
std::mutex seenMutex;
// Hooks append here and `takeSeen` empties it, both under `seenMutex`.
std::vector<std::string> seen;

void noteSeen(const std::string& line) {
  std::lock_guard<std::mutex> lock(seenMutex);
  seen.push_back(line);
}

// Formats one line per medium event. For example, code 0x400000 with "mvsdio", "SD SD01G" and an
// empty label gives "event 0x400000 mvsdio|SD SD01G|". `snprintf` cuts longer lines at 159
// characters.
void mediumEvent(uint32_t code, const char* vendor, const char* product, const char* label) {
  char line[160];
  std::snprintf(line, sizeof line, "event 0x%x %s|%s|%s", code, vendor, product, label);
  noteSeen(line);
}
// Records relay codes, such as 256 for the writable card, as "relay 256".
void relayEvent(int code) { noteSeen("relay " + std::to_string(code)); }
// The third hook always reports 0.
int kickOff() { return 0; }

// A held tick counter: the program clock moves only when a test moves it.
std::atomic<int64_t> heldTicks{100000};
// Never fails. Used as the board tick source only in TheInformationFile, where the test advances
// `heldTicks` by hand.
bool readHeldTicks(int64_t* cs) {
  *cs = heldTicks.load();
  return true;
}
const StorageHooks kHooks = {mediumEvent, relayEvent, kickOff};

// The card double: the "card" is a scratch directory bind-mounted at the
// slot, read-only for a write-protected card; an unusable card refuses
// both mounts.
enum CardKind { CARD_WRITABLE, CARD_PROTECTED, CARD_UNUSABLE };
// Read by the mount double at mount time, so `insertCard` must set it before the pass that mounts.
std::atomic<int> cardKind{CARD_WRITABLE};
std::string cardDirectory;
std::atomic<int> mountCallCount{0};
std::function<void()> duringMount;  // runs inside a successful mount

// Every call is counted, refused ones too, which is what the 1 + 2 + 4 total in the first test
// counts. Anything but vfat with "utf8=1" data fails without setting errno.
int doubleMount(const char*, const char* target, const char* type, unsigned long flags, const void* data) {
  ++mountCallCount;
  if (std::strcmp(type, "vfat") != 0 || std::strcmp(static_cast<const char*>(data), "utf8=1") != 0) return -1;
  // An unusable card refuses every mount with EINVAL. A protected card refuses only writable
  // mounts with EROFS, so a later read-only attempt succeeds.
  if (cardKind == CARD_UNUSABLE || (cardKind == CARD_PROTECTED && !(flags & MS_RDONLY))) {
    errno = cardKind == CARD_UNUSABLE ? EINVAL : EROFS;
    return -1;
  }
  if (::mount(cardDirectory.c_str(), target, nullptr, MS_BIND, nullptr) != 0) return -1;
  // A bind mount ignores MS_RDONLY on the first call, so read-only needs this second remount.
  if ((flags & MS_RDONLY) && ::mount(nullptr, target, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    return -1;
  // Runs only after both mounts succeeded. This lets a test act while the card is already mounted
  // but the pass has not finished.
  if (duringMount) duringMount();
  return 0;
}
std::atomic<int> refusedUnmounts{0};
// Passes straight to the real `umount2` and counts failures. The busy-card test expects exactly
// one.
int doubleUmount2(const char* target, int flags) {
  const int result = ::umount2(target, flags);
  if (result != 0) ++refusedUnmounts;
  return result;
}
const MountCalls kDouble = {doubleMount, doubleUmount2};

// Calls through to the recording effects, with the real medium state and
// information file.
class CardCommitEffects : public RecordingCommitEffects {
 public:
  // Reports the medium's real state, so commit effects such as a parameter save see whether a card
  // is mounted.
  int storageMediumState() override { return removableMedium.state(); }
  void writeSlot1InfoLog(const char* directory) override { ::writeSlot1InfoLog(directory); }
  // Display codes land in the same list as events and relay codes, so tests check their relative
  // order.
  void showDisplay(const char* code, int flags) override {
    noteSeen("display " + std::string(code) + " " + std::to_string(flags));
  }
};

class StorageTaskTest : public ScratchRoot {
 protected:
  // The skip happens after the scratch root is set up, so tests that need root and a private mount
  // namespace are skipped rather than failed.
  void SetUp() override {
    ScratchRoot::SetUp();
    if (::geteuid() != 0 || !privateMounts()) GTEST_SKIP() << "needs root and a private mount namespace";
    // The default name from which the expectations build the information file name and the "_SD"
    // volume label.
    std::snprintf(productParams().default_name, sizeof productParams().default_name, "HUB-3530");
    cardDirectory = path("card");
    std::filesystem::create_directories(cardDirectory);
    std::filesystem::create_directories(path("var/slot1"));
    std::filesystem::create_directories(path("etc"));
    std::filesystem::create_directories(path("flash"));
    // A SCSI list with only its header, so no USB disk is found unless a test writes entries.
    writeFile("proc/scsi/scsi", "Attached devices:\n");
    cardKind = CARD_WRITABLE;
    mountCallCount = 0;
    duringMount = nullptr;
    // Each `setParam` here records the value the parameter had before the test, so TearDown puts
    // back the pre-test state and not these defaults.
    setParam("sw_features", std::to_string(FEATURE_SDBACKUP).c_str());
    setParam("autoSync", "on");
    setParam("disp_sdc", "on");
    setParam("sys_name", "");
    setStorageHooks(&kHooks);
    setMountCalls(&kDouble);
    setCommitEffects(&effects_);
    // Clears the information-log throttle and the medium state left by an earlier test, before the
    // first pass.
    resetSlot1InfoLogForTesting();
    removableMedium.resetForTesting();
    // Discards anything the hooks recorded while they were being installed.
    takeSeen();
  }

  void TearDown() override {
    // A mount still attached at the slot is detached lazily, so a busy one cannot make TearDown
    // fail.
    if (removableMedium.mounted()) ::umount2(path("var/slot1").c_str(), MNT_DETACH);
    removableMedium.resetForTesting();
    setCommitEffects(nullptr);
    setMountCalls(nullptr);
    setStorageHooks(nullptr);
    // Each parameter appears once in `saved_`, with its text from before its first change. Its
    // hidden flag is put back, and the modified mark is cleared so the restore does not count as a
    // pending change.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      it->param->set(it->text.c_str());
      if (it->hidden) it->param->addFlags(PF_HIDDEN);
      it->param->clearModified();
    }
    saved_.clear();
    ScratchRoot::TearDown();
  }

  // Linear search of the store. An unknown key is a non-fatal failure and returns null, which
  // `setParam` then ignores.
  Param* param(const char* key) {
    int n = 0;
    Param** items = paramStore.items(&n);
    for (int i = 0; i < n; ++i)
      if (std::strcmp(items[i]->key(), key) == 0) return items[i];
    ADD_FAILURE() << "no parameter " << key;
    return nullptr;
  }
  // Saves a parameter only on its first change. For example, "autoSync" set on in SetUp and off in
  // a test is restored to its value from before SetUp.
  void setParam(const char* key, const char* value) {
    Param* p = param(key);
    if (!p) return;
    bool known = false;
    for (const Saved& s : saved_) known = known || s.param == p;
    if (!known) saved_.push_back({p, p->savedText(), p->hasFlags(PF_HIDDEN)});
    // Hidden parameters are unhidden while the test runs; TearDown re-adds PF_HIDDEN.
    p->removeFlags(PF_HIDDEN);
    p->set(value);
  }

  // A card in the slot: the sysfs files of the card reader.
  void insertCard(const std::string& name, CardKind kind = CARD_WRITABLE) {
    // The tests expect the detected product text to be "SD " followed by this name, for example
    // "SD SD01G".
    cardKind = kind;
    writeFile("sys/block/mmcblk0/device/cid", "035344534430314780ffffffff00a3a1\n");
    writeFile("sys/block/mmcblk0/device/name", name + "\n");
  }
  // Removing the whole device directory is how a pulled card looks to the next pass.
  void removeCard() { std::filesystem::remove_all(path("sys/block/mmcblk0")); }

  // Swapping under the lock returns everything seen so far and leaves the list empty in one step.
  static std::vector<std::string> takeSeen() {
    std::lock_guard<std::mutex> lock(seenMutex);
    std::vector<std::string> out;
    out.swap(seen);
    return out;
  }

  struct Saved {
    Param* param;
    std::string text;
    bool hidden;
  };
  std::vector<Saved> saved_;
  CardCommitEffects effects_;
};

// The effects of each state, in the order the passes produce them.
TEST_F(StorageTaskTest, EachStateHasItsEventDisplayCodesAndRelayEvent) {
  // `false` marks a start that is not a first start, so no pass restores from the card.
  StorageTask task(false);
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> effects;
    int state;
  };
  const std::string in = "event 0x400000 mvsdio|SD SD01G|";
  // Each step runs its action, one pass, then compares the drained effects and the state. In the
  // swap step, the protected card's removal and the unusable card's arrival both happen in a
  // single pass, so both effect sets appear in that order.
  const Step steps[] = {
      {"writable card", [&] { insertCard("SD01G"); },
       {in, "display E2 8", "display E3 8", "display E4 8", "relay 256"}, MEDIUM_READ_WRITE},
      {"nothing changes", [] {}, {}, MEDIUM_READ_WRITE},
      {"card removed", [&] { removeCard(); },
       {"event 0x800000 mvsdio|SD SD01G|", "display E2 8", "display E3 8", "display E4 36", "relay 512"},
       MEDIUM_ABSENT},
      {"still none", [] {}, {}, MEDIUM_ABSENT},
      {"write-protected card", [&] { insertCard("SD02G", CARD_PROTECTED); },
       {"event 0x4000000 mvsdio|SD SD02G|", "display E2 8", "display E3 36", "display E4 8", "relay 1024"},
       MEDIUM_READ_ONLY},
      {"swapped for an unusable card within one pass", [&] { insertCard("SD03G", CARD_UNUSABLE); },
       {"event 0x800000 mvsdio|SD SD02G|", "display E2 8", "display E3 8", "display E4 36", "relay 512",
        // the partition, then the whole disk
        "event 0x2000000 mvsdio|SD SD03G|", "display E2 36", "display E3 8", "display E4 8", "relay 1024"},
       MEDIUM_UNUSABLE},
      {"an unusable card stays adopted", [] {}, {}, MEDIUM_UNUSABLE},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    task.pass();
    EXPECT_EQ(takeSeen(), s.effects);
    EXPECT_EQ(removableMedium.state(), s.state);
  }
  // Seven calls: one for the writable card, two for the protected card (writable refused, then
  // read-only), and four attempts for the unusable card, with none on the later pass.
  EXPECT_EQ(mountCallCount.load(), 1 + 2 + 4) << "the unusable card is not mounted again";

  // The notification task's start announces the present state again.
  removableMedium.setState(removableMedium.state());
  // Setting the state it already has emits nothing.
  EXPECT_EQ(takeSeen(), std::vector<std::string>{}) << "a repeated state 1 does nothing";
  removeCard();
  task.pass();
  takeSeen();
  // Re-announcing the absent state after a real removal reports an event with empty vendor,
  // product and label.
  removableMedium.setState(MEDIUM_ABSENT);
  EXPECT_EQ(takeSeen()[0], "event 0x1000000 ||");
  EXPECT_EQ(removableMedium.setState(4), 0);

  // autoSync off: no "E4" for a missing card.
  setParam("autoSync", "off");
  // Compared with the card-removed step, where E4 got 36, autoSync off leaves E4 at 8.
  removableMedium.setState(MEDIUM_ABSENT);
  EXPECT_EQ(takeSeen(), (std::vector<std::string>{"event 0x1000000 ||", "display E2 8", "display E3 8",
                                                   "display E4 8", "relay 512"}));
}

TEST_F(StorageTaskTest, AWritableCardGetsTheParametersAndCertificates) {
  // Program paths such as "/etc/params.dat" are files under the scratch root; the card's contents
  // are the files in `cardDirectory`.
  writeFile("etc/params.dat", " sys_name = Flash\n");
  writeFile("flash/cert_fsrv.pem", "imported certificate");
  writeFile("flash/0a1b2c3d.0", "a CA");
  writeFile("flash/cert_pkey.pem", "own key: never mirrored");
  StorageTask task(false);
  insertCard("SD01G");
  task.pass();
  ASSERT_EQ(removableMedium.state(), MEDIUM_READ_WRITE);
  EXPECT_EQ(readWholeFile(cardDirectory + "/params.dat"), " sys_name = Flash\n");
  EXPECT_EQ(readWholeFile(cardDirectory + "/cert_fsrv.pem"), "imported certificate");
  EXPECT_EQ(readWholeFile(cardDirectory + "/0a1b2c3d.0"), "a CA");
  // Present in flash but expected never to reach the card.
  EXPECT_FALSE(std::filesystem::exists(cardDirectory + "/cert_pkey.pem"));
  // The information file named after the default name is written on mount.
  EXPECT_TRUE(std::filesystem::exists(cardDirectory + "/HUB-3530.log"));

  // Later writers mirror single files while the card is mounted.
  EXPECT_TRUE(slot1MirrorActive());
  // `mirrorFileToSlot1` takes the path as the program sees it and copies that file to the card.
  writeFile("flash/cert_mime.pem", "mail certificate");
  EXPECT_TRUE(mirrorFileToSlot1("/flash/cert_mime.pem"));
  EXPECT_EQ(readWholeFile(cardDirectory + "/cert_mime.pem"), "mail certificate");
  // So does the parameter store's save.
  setParam("sys_name", "Saved");
  // With the card mounted and the card commit effects installed, the save also updates the card's
  // copy.
  ASSERT_EQ(paramStore.save("/etc/params.dat"), 0);
  EXPECT_EQ(readWholeFile(cardDirectory + "/params.dat"), readWholeFile(path("etc/params.dat")));
}

TEST_F(StorageTaskTest, AFailedCopyIsRetriedOnTheNextPass) {
  StorageTask task(false);
  insertCard("SD01G");
  // Without a source, the card gets no parameter file on this pass.
  task.pass();  // no /etc/params.dat yet: the copy fails
  EXPECT_FALSE(std::filesystem::exists(cardDirectory + "/params.dat"));
  writeFile("etc/params.dat", " sys_name = Later\n");
  // The next pass tries again and copies the file written in between.
  task.pass();
  EXPECT_EQ(readWholeFile(cardDirectory + "/params.dat"), " sys_name = Later\n");
  // After one successful copy the task does not copy again, so a file deleted from the card stays
  // missing.
  std::filesystem::remove(cardDirectory + "/params.dat");
  task.pass();
  EXPECT_FALSE(std::filesystem::exists(cardDirectory + "/params.dat")) << "copied once it worked";
}

TEST_F(StorageTaskTest, AWriteProtectedCardGetsNothing) {
  writeFile("etc/params.dat", " sys_name = Flash\n");
  writeFile("flash/cert_fsrv.pem", "imported certificate");
  StorageTask task(false);
  insertCard("SD01G", CARD_PROTECTED);
  // Two passes show that a later pass does not retry writing to a read-only mount either.
  task.pass();
  task.pass();
  EXPECT_EQ(removableMedium.state(), MEDIUM_READ_ONLY);
  EXPECT_TRUE(std::filesystem::is_empty(cardDirectory));
  EXPECT_FALSE(slot1MirrorActive());
  // Mirroring reports false and the save does not touch the card while it is read-only.
  EXPECT_FALSE(mirrorFileToSlot1("/flash/cert_fsrv.pem"));
  ASSERT_EQ(paramStore.save("/etc/params.dat"), 0);
  EXPECT_TRUE(std::filesystem::is_empty(cardDirectory));
}

// A first start restores the card's parameters. main's save of the start
// counter may come before the restore (a slow mount): the card's copy must
// survive it, and flash and card end with the restored values.
TEST_F(StorageTaskTest, AFirstStartRestoreIsSavedAndNeverOverwritten) {
  // As at start-up: the program's commit effects are not installed yet, so
  // a save knows of no card.
  setCommitEffects(nullptr);
  // Flash starts with a stale value, which the card's restore must replace.
  setParam("sys_name", "Stale");
  ASSERT_EQ(paramStore.save("/etc/params.dat"), 0);
  writeFile("card/params.dat", " sys_name = FromCard\n");
  writeFile("card/cert_fsrv.pem", "card certificate");
  // Simulates main's save landing after the mount but before the restore. The test then checks
  // that the card's copy was not replaced by the stale flash values.
  duringMount = [] { paramStore.save("/etc/params.dat"); };  // main's save meanwhile
  // `true` marks a first start: the first pass restores parameters and certificates from the card.
  StorageTask task(true);
  insertCard("SD01G");
  task.pass();
  duringMount = nullptr;
  ASSERT_EQ(removableMedium.state(), MEDIUM_READ_WRITE);
  char value[64] = "";
  param("sys_name")->format(value, sizeof value);
  EXPECT_STREQ(value, "FromCard");
  // Flash holds the restored value, and the card copy matches flash byte for byte.
  EXPECT_NE(readWholeFile(path("etc/params.dat")).find("sys_name = FromCard"), std::string::npos);
  EXPECT_EQ(readWholeFile(cardDirectory + "/params.dat"), readWholeFile(path("etc/params.dat")));
  // The restore copies certificates from the card to flash too.
  EXPECT_EQ(readWholeFile(path("flash/cert_fsrv.pem")), "card certificate");
  EXPECT_TRUE(std::filesystem::exists(cardDirectory + "/HUB-3530.log"));
  // Later passes keep it so.
  task.pass();
  EXPECT_NE(readWholeFile(cardDirectory + "/params.dat").find("sys_name = FromCard"), std::string::npos);

  // Only the first pass of a first start restores.
  removeCard();
  // A pass with no card, then a card carrying different values. The parameter keeps "FromCard", so
  // only the first pass of this task restored.
  task.pass();
  writeFile("card/params.dat", " sys_name = Other\n");
  insertCard("SD01G");
  task.pass();
  param("sys_name")->format(value, sizeof value);
  EXPECT_STREQ(value, "FromCard");
}

// A removal is announced once, even while a file on the card is in use
// (vfat then refuses the forced unmount): the mount is detached.
TEST_F(StorageTaskTest, ABusyCardIsAnnouncedRemovedOnceAndDetached) {
  StorageTask task(false);
  insertCard("SD01G");
  task.pass();
  ASSERT_TRUE(removableMedium.mounted());
  // The directory is created on the mounted card. An open handle on it keeps the mount busy, so
  // the forced unmount fails.
  std::filesystem::create_directories(path("var/slot1/info"));
  const int busy = ::open(path("var/slot1/info").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(busy, 0);
  takeSeen();
  refusedUnmounts = 0;
  removeCard();
  // Three passes with the card gone: one refused forced unmount and a single removal event across
  // all of them.
  for (int i = 0; i < 3; ++i) task.pass();
  EXPECT_EQ(refusedUnmounts.load(), 1) << "the forced unmount of a busy mount fails";
  std::vector<std::string> events;
  // Display and relay lines are filtered out; only event lines are compared.
  for (const std::string& s : takeSeen())
    if (s.rfind("event", 0) == 0) events.push_back(s);
  EXPECT_EQ(events, std::vector<std::string>{"event 0x800000 mvsdio|SD SD01G|"});
  EXPECT_EQ(removableMedium.type(), MEDIUM_NONE);
  EXPECT_FALSE(removableMedium.mounted());
  ::close(busy);
  // The directory lives on the card. Once the lazy detach completes, the slot's own directory no
  // longer shows it.
  EXPECT_FALSE(std::filesystem::exists(path("var/slot1/info"))) << "the slot no longer shows the card";
}

// Readers on other threads copy the texts while the task changes them.
TEST_F(StorageTaskTest, ReadersSeeWholeTexts) {
  StorageTask task(false);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // Copies the record and reads state and label while the task keeps replacing them on the main
  // thread.
  std::thread reader([&] {
    while (!stop) {
      const MediumRecord r = removableMedium.record();
      const std::string product = r.product;
      // The two names differ in length, so a copy mixing old and new text would match neither and
      // count as torn. An empty product is allowed before the first card is seen.
      if (!product.empty() && product != "SD SD01G" && product != "SD SD02GB") ++torn;
      (void)removableMedium.state();
      (void)removableMedium.label();
    }
  });
  for (int i = 0; i < 20; ++i) {
    // Alternates the card name without a removal, for 20 passes.
    insertCard(i % 2 ? "SD01G" : "SD02GB");
    task.pass();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

// The first disk name of the host's /proc/partitions (the program reads
// the real file); "" when it has none.
std::string hostDiskName() {
  // Skips the header line. A line without four fields, such as the blank line after the header,
  // fails the extraction and is skipped.
  std::ifstream partitions("/proc/partitions");
  std::string line;
  std::getline(partitions, line);
  while (std::getline(partitions, line)) {
    std::istringstream fields(line);
    std::string major, minor, blocks, name;
    if (fields >> major >> minor >> blocks >> name) return name;
  }
  return "";
}

int failingWrites = 0;
// Fails every write with EIO, so any label write through these calls fails.
ssize_t failingWrite(int, const void*, size_t) {
  ++failingWrites;
  errno = EIO;
  return -1;
}

// A USB disk's FAT volume is labelled with the default name and "_SD"; a
// label that cannot be written leaves the medium's label field empty.
TEST_F(StorageTaskTest, TheMediumIsLabelledAndAFailedLabelStaysEmpty) {
  const std::string disk = hostDiskName();
  if (disk.empty() || disk.size() > 12) GTEST_SKIP() << "no disk name in /proc/partitions";
  // The device is an image below the data root, never the host's disk.
  ASSERT_EQ(mapPath("/dev/" + disk), path("dev/" + disk));
  std::filesystem::create_directories(path("dev"));
  // Builds two 16 MB FAT16 images, one for the disk and one for its partition "1". This needs
  // `truncate` and `mkfs.vfat` on the host.
  for (const std::string& name : {disk, disk + "1"})
    ASSERT_EQ(std::system(("truncate -s 16M " + path("dev/" + name) + " && mkfs.vfat -F 16 " + path("dev/" + name) +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);
  MediumRecord usbDisk;
  usbDisk.type = MEDIUM_USB_DISK;
  std::snprintf(usbDisk.disk, sizeof usbDisk.disk, "%s", disk.c_str());
  std::snprintf(usbDisk.partition, sizeof usbDisk.partition, "1");
  std::snprintf(usbDisk.vendor, sizeof usbDisk.vendor, "SanDisk");
  std::snprintf(usbDisk.product, sizeof usbDisk.product, "Cruzer Blade");
  ASSERT_TRUE(removableMedium.mountDetected(usbDisk));
  // The label is the default name followed by "_SD", and it shows up in the event's label field.
  EXPECT_EQ(removableMedium.label(), "HUB-3530_SD");
  EXPECT_EQ(takeSeen()[0], "event 0x400000 SanDisk|Cruzer Blade|HUB-3530_SD");

  // The real `lseek` is kept; only writes fail.
  const FatWriteCalls failing = {::lseek, failingWrite};
  setFatWriteCallsForTesting(&failing);
  // Captured only to keep the failure output out of the test log.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(removableMedium.applyVolumeLabel("OTHER"));
  testing::internal::GetCapturedStderr();
  setFatWriteCallsForTesting(nullptr);
  EXPECT_GT(failingWrites, 0);
  // A failed write leaves the label field empty rather than keeping the earlier label.
  EXPECT_EQ(removableMedium.label(), "");
  // With the real write calls restored, a new label is written and shown.
  EXPECT_TRUE(removableMedium.applyVolumeLabel("AGAIN"));
  EXPECT_EQ(removableMedium.label(), "AGAIN");
}

TEST_F(StorageTaskTest, DetectsTheCardAndUsbDisksOfTheScsiList) {
  // Three USB disks are listed, with fields separated by several spaces. The third is expected to
  // stay out of the two-record array.
  const char* scsi =
      "Attached devices:\n"
      "Host: scsi0 Channel: 00 Id: 00 Lun: 00 UsbId: 1 Disk: sda\n"
      "  Vendor: SanDisk  Model: Cruzer Blade     Rev: 1.00\n"
      "  Type:   Direct-Access                    ANSI  SCSI revision: 06\n"
      "Host: scsi1 Channel: 00 Id: 00 Lun: 00 UsbId: 2 Disk: sdb\n"
      "  Vendor: Kingston Model: DataTraveler 3.0 Rev: PMAP\n"
      "  Type:   Direct-Access                    ANSI  SCSI revision: 06\n"
      "Host: scsi2 Channel: 00 Id: 00 Lun: 00 UsbId: 3 Disk: sdc\n"
      "  Vendor: Third    Model: Never Stored     Rev: 0001\n";
  writeFile("proc/scsi/scsi", scsi);
  MediumRecord two[2];
  // Without a card, the USB disks fill the array from record 0, each with partition "1".
  ASSERT_TRUE(detectRemovableMedium(two, 1));
  EXPECT_EQ(two[0].type, MEDIUM_USB_DISK);
  EXPECT_STREQ(two[0].disk, "sda");
  EXPECT_STREQ(two[0].partition, "1");
  EXPECT_STREQ(two[0].vendor, "SanDisk");
  EXPECT_STREQ(two[0].product, "Cruzer Blade");
  EXPECT_STREQ(two[1].disk, "sdb");
  EXPECT_STREQ(two[1].vendor, "Kingston");
  EXPECT_STREQ(two[1].product, "DataTraveler 3.0");

  // With a card the disks follow it, and never past the last record.
  insertCard("SD01G");
  MediumRecord withCard[3];
  // A sentinel value: the call must leave this record alone even though a card now takes record 0.
  withCard[2].type = 42;  // a record the call must not touch
  ASSERT_TRUE(detectRemovableMedium(withCard, 1));
  EXPECT_EQ(withCard[0].type, MEDIUM_CARD);
  EXPECT_STREQ(withCard[0].product, "SD SD01G");
  EXPECT_STREQ(withCard[0].serial, "035344534430314780ffffffff00a3a1");
  EXPECT_STREQ(withCard[1].disk, "sda");
  EXPECT_EQ(withCard[2].type, 42);

  // Without the SCSI list the call returns false, but the card from sysfs is still stored in
  // record 0.
  std::filesystem::remove(path("proc/scsi/scsi"));
  MediumRecord none[2];
  EXPECT_FALSE(detectRemovableMedium(none, 1));
  EXPECT_EQ(none[0].type, MEDIUM_CARD) << "the card is still found";
}

TEST_F(StorageTaskTest, TheInformationFile) {
  ProductParams& product = productParams();
  // Product data is global; the copy is put back at the end.
  const ProductParams saved = product;
  std::snprintf(product.product_name, sizeof product.product_name, "USB Device Server");
  product.hw_project = 353;
  product.year = 2024;
  product.month = 7;
  product.serial_no = 42;
  const uint8_t mac[6] = {0x00, 0xc0, 0xeb, 0x0a, 0xbc, 0xde};
  std::memcpy(product.ethaddr0, mac, 6);
  product.hw_major = 2;
  product.hw_minor = 1;
  setParam("sys_name", "Lab");
  setParam("ip_addr", "192.168.7.9");
  setParam("life", "12");
  setParam("ntp_tzone", "CET/CEST (EU)");
  // The held clock makes the 6000-tick throttle below exact.
  setBoardTickSource(readHeldTicks);

  ASSERT_TRUE(writeSlot1InfoLog("/var/slot1"));
  const std::string text = readWholeFile(path("var/slot1/HUB-3530.log"));
  const std::string rule = "###################################################################\r\n";
  const std::string edge = "##                                                               ##\r\n";
  // Each line is 69 bytes including CRLF. The serial is the project 353, year 2024, the month as
  // 07 and the serial number padded to 00042, concatenated. Variable fields are matched by
  // character class and width only.
  const std::regex expected(
      rule + edge +
      "##   Device: USB Device Server                                   ##\r\n"
      "##   Name  : HUB-3530                                            ##\r\n"
      "##   Host  : Lab                                                 ##\r\n"
      "##   Serial: 35320240700042                                      ##\r\n"
      "##   IPv4  : 192\\.168\\.7\\.9                                         ##\r\n"
      "##   MAC   : 00:C0:EB:0A:BC:DE                                   ##\r\n"
      "##   Starts: 0   total:12  alive since [ 0-9]{3}/[0-9]{2}/[0-9]{2}                 ##\r\n"
      "##   Vers\\. : HW: 2\\.1  FW:[0-9 ]{3} SW: [ 0-9]{2}\\.[ 0-9]{2}\\.[0-9 ]{4}                      ##\r\n"
      "##   Time  : [0-9]{2}\\.[0-9]{2}\\.[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}  [^#\r\n]{30} ##\r\n" +
      edge + rule);
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
  // Thirteen lines of 69 bytes is 897 bytes.
  EXPECT_EQ(text.size(), 13u * 69);

  // At most once per 6000 ticks; without sys_name the host line goes.
  setParam("sys_name", "");
  // Only 5999 ticks after the first write, the file is unchanged even though sys_name was cleared.
  heldTicks += 5999;
  ASSERT_TRUE(writeSlot1InfoLog("/var/slot1"));
  EXPECT_EQ(readWholeFile(path("var/slot1/HUB-3530.log")), text);
  // At 6000 ticks the file is rewritten without the Host line: 12 lines, 828 bytes.
  heldTicks += 1;
  ASSERT_TRUE(writeSlot1InfoLog("/var/slot1"));
  const std::string later = readWholeFile(path("var/slot1/HUB-3530.log"));
  EXPECT_EQ(later.find("Host"), std::string::npos);
  EXPECT_EQ(later.size(), 12u * 69);

  // The throttle is reset so the write is attempted. It fails because the directory is gone.
  resetSlot1InfoLogForTesting();
  std::filesystem::remove_all(path("var/slot1"));
  EXPECT_FALSE(writeSlot1InfoLog("/var/slot1"));
  setBoardTickSource(nullptr);
  product = saved;
}

}  // namespace
