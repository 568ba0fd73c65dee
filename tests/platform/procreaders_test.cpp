// The procfs and identity readers of the information pages, on fixture
// trees: the process list, the flash partitions, the interface counters.
#include "platform/diag/flashpartitions.h"
#include "platform/diag/netdevstats.h"
#include "platform/diag/processlist.h"
#include "platform/diag/procfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/scratch_root.h"

namespace {

class ProcReaders : public ScratchRoot {
 protected:
  void SetUp() override {
    ScratchRoot::SetUp();
    std::filesystem::create_directories(path("proc"));
    setProcRootForTesting(path("proc").c_str());
  }
  void TearDown() override {
    setProcRootForTesting(nullptr);
    ScratchRoot::TearDown();
  }
  // Tgid and Pid are always 1 here, whatever the directory, so finding pids 42, 43 and 44 shows
  // the reader takes each pid from the directory name.
  void writeStatus(const std::string& dir, const std::string& name, int ppid, int threads) {
    writeFile(dir + "/status", "Name:\t" + name + "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t1\nPid:\t1\nPPid:\t" +
                                   std::to_string(ppid) + "\nTracerPid:\t0\nThreads:\t" + std::to_string(threads) +
                                   "\n");
  }
  // Linear search; the pointer points into the list and is valid only until the list changes, and
  // nullptr means the pid is absent.
  static const ProcessInfo* find(const std::vector<ProcessInfo>& list, int pid) {
    for (const ProcessInfo& p : list)
      if (p.pid == pid) return &p;
    return nullptr;
  }
};

TEST_F(ProcReaders, ProcessListFromAFixtureTree) {
  writeStatus("proc/1", "init", 0, 1);
  // The command line holds NUL-separated arguments, and only the first, "/sbin/init", is expected
  // back.
  writeFile("proc/1/cmdline", std::string("/sbin/init\0splash\0", 18));
  writeStatus("proc/42", "usbdevsrv", 1, 3);
  writeFile("proc/42/cmdline", std::string(300, 'a'));
  writeStatus("proc/42/task/42", "usbdevsrv", 1, 3);
  writeStatus("proc/42/task/43", "HTTPD", 1, 3);
  writeStatus("proc/42/task/44", "<b>Usb</b>", 1, 3);
  // Gone between the listing and the reads: its directory is empty.
  std::filesystem::create_directories(path("proc/77"));
  writeFile("proc/99/status", "Name:\tkworker\nSleepAVG:\t88%\nPPid:\t2\n");  // an old kernel's status
  writeFile("proc/net/dev", "");
  writeFile("proc/stat", "");
  std::filesystem::create_directory_symlink("42", path("proc/self"));
  ASSERT_EQ(procSelfPid(), 42);

  std::vector<ProcessInfo> list;
  // The net, stat and self entries are not numeric, so the six entries are pids 1, 42, 77 and 99
  // plus the threads 43 and 44.
  ASSERT_EQ(readProcessList(&list), 6);

  const ProcessInfo* init = find(list, 1);
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init->name, "init");
  EXPECT_EQ(init->commandLine, "/sbin/init");
  EXPECT_EQ(init->ppid, 0);
  EXPECT_EQ(init->threadCount, 1);
  // Without a SleepAVG line the sleep average stays -1, while "88%" in pid 99's old-kernel status
  // reads as 88.
  EXPECT_EQ(init->sleepAverage, -1);
  EXPECT_FALSE(init->ownThread);

  const ProcessInfo* self = find(list, 42);
  ASSERT_NE(self, nullptr);
  // The 300 bytes of command line come back cut to 127.
  EXPECT_EQ(self->commandLine, std::string(127, 'a'));
  EXPECT_EQ(self->threadCount, 3);

  const ProcessInfo* gone = find(list, 77);
  ASSERT_NE(gone, nullptr);
  EXPECT_FALSE(gone->hasName);
  EXPECT_FALSE(gone->hasCommandLine);
  // An entry whose files are gone is still listed, with -1 in every number and both has-flags
  // false.
  EXPECT_EQ(gone->ppid, -1);
  EXPECT_EQ(gone->sleepAverage, -1);
  EXPECT_EQ(gone->threadCount, -1);

  const ProcessInfo* old = find(list, 99);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->sleepAverage, 88);
  EXPECT_EQ(old->ppid, 2);

  // The program's further threads, each under the program.
  const ProcessInfo* httpd = find(list, 43);
  const ProcessInfo* usb = find(list, 44);
  ASSERT_NE(httpd, nullptr);
  ASSERT_NE(usb, nullptr);
  // Task 42 is the program itself and is listed only once. The other tasks are marked as own
  // threads with ppid 42, and their names are kept as written, markup included.
  EXPECT_TRUE(httpd->ownThread);
  EXPECT_EQ(httpd->name, "HTTPD");
  EXPECT_EQ(httpd->ppid, 42);
  EXPECT_EQ(usb->name, "<b>Usb</b>");
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const ProcessInfo& p) { return p.pid == 42; }), 1);
}

TEST_F(ProcReaders, ProcessListOfThisProcessHasItsThreads) {
  setProcRootForTesting(nullptr);
  std::vector<ProcessInfo> list;
  ASSERT_GT(readProcessList(&list), 0);
  const ProcessInfo* self = find(list, getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_GE(self->threadCount, 1);
}

TEST_F(ProcReaders, FlashPartitionsOfTheIdentityData) {
  // The 60-letter name is longer than the 33-byte buffer of most cases, which holds 32 letters and
  // the terminator.
  const std::string longName(60, 'n');
  writeFile("conf.d/product_params",
            "product_id=353\nmtd0_part0_name=flash\nmtd0_part0_size=00400000\n"
            "mtd0_part1_name=" + longName + "\nmtd0_part1_size=00100000\nmtd0_part10_name=ten\n");
  struct Case {
    int index;
    size_t nameSize;
    const char* name;
    uint32_t sizeKb;
  } cases[] = {
      {0, 33, "flash", 4096},
      {1, 33, "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", 1024},  // cut at its buffer
      {1, 64, nullptr, 1024},                             // the whole name
      {10, 33, "ten", 77},                                // no size line: the size stays
      {3, 33, "unset", 77},                               // not listed: both stay
  };
  for (const Case& c : cases) {
    char name[64];
    std::memset(name, '#', sizeof name);
    std::strcpy(name, "unset");
    uint32_t sizeKb = 77;
    // The call returns true whenever a parameter file is read. An index with no name or size line
    // leaves the caller's value as it was. Index 10 gets "ten" while index 1 gets the long name,
    // so the part1 and part10 keys are told apart. Sizes are hex byte counts returned in kB:
    // 00400000 is 4096 kB and 00100000 is 1024 kB.
    ASSERT_TRUE(readFlashPartitionInfo(c.index, &sizeKb, name, c.nameSize));
    EXPECT_EQ(std::string(name), c.name ? c.name : longName) << c.index;
    EXPECT_EQ(sizeKb, c.sizeKb) << c.index;
    // With a 64-byte size the 60 letters and their terminator fill 61 bytes, so the last byte
    // keeps its '#' fill.
    EXPECT_EQ(name[63], '#') << "written beyond the name buffer";
  }

  // The board's own file comes first.
  writeFile("proc/product_params", "mtd0_part0_name=board\nmtd0_part0_size=00000800\n");
  char name[33] = "";
  uint32_t sizeKb = 0;
  ASSERT_TRUE(readFlashPartitionInfo(0, &sizeKb, name, sizeof name));
  EXPECT_STREQ(name, "board");
  // The hex size 00000800 is 2048 bytes, which is 2 kB.
  EXPECT_EQ(sizeKb, 2u);

  std::filesystem::remove(path("proc/product_params"));
  std::filesystem::remove(path("conf.d/product_params"));
  // The call fails only when neither parameter file exists.
  EXPECT_FALSE(readFlashPartitionInfo(0, &sizeKb, name, sizeof name));
}

TEST_F(ProcReaders, InterfaceCountersOfEthernetAndWlan) {
  writeFile("proc/net/dev",
            "Inter-|   Receive                                                |  Transmit\n"
            " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
            "carrier compressed\n"
            "    lo: 500 5 0 0 0 0 0 0 500 5 0 0 0 0 0 0\n"
            "  eth0: 123456789012 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
            " wlan0:1 1 1 1 1 1 1 1 2 2 2 2 2 2 2 2\n"
            "  eth1: 1 2 3\n"
            "  ethernet-with-a-name-of-forty-chars: 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n");
  std::vector<NetDevCounters> list;
  // Only eth0 and wlan0 are returned. lo, eth1 with just three counters, the long-named interface
  // and the two header lines are left out. wlan0 has no space after its colon and is still read.
  ASSERT_EQ(readNetDevCounters(&list), 2);
  EXPECT_EQ(list[0].name, "eth0");
  // The receive byte count 123456789012 needs more than 32 bits.
  EXPECT_EQ(list[0].receive[0], 123456789012u);
  EXPECT_EQ(list[0].receive[7], 8u);
  EXPECT_EQ(list[0].transmit[0], 9u);
  EXPECT_EQ(list[0].transmit[7], 16u);
  EXPECT_EQ(list[1].name, "wlan0");
  EXPECT_EQ(list[1].transmit[3], 2u);
  std::filesystem::remove(path("proc/net/dev"));
  // A missing file gives -1, which is not the same as finding no interfaces.
  EXPECT_EQ(readNetDevCounters(&list), -1);
}

}  // namespace
