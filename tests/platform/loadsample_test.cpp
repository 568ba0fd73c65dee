// Load sampling from a fixture /proc: the share arithmetic, the ring
// index, and samples that cannot be taken.
#include "platform/diag/loadsample.h"
#include "platform/diag/procfs.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scratch_root.h"

namespace {

// The fixture points every /proc read at a scratch proc directory and clears the load rings at
// both ends. The rings are reached only through free functions, so without the clearing one test's
// samples would carry into the next. SetUp also writes a meminfo of 1000 kB total, 250 kB free and
// 250 kB cached, which the first sample tests rely on.
class LoadSampleTest : public ScratchRoot {
 protected:
  void SetUp() override {
    ScratchRoot::SetUp();
    std::filesystem::create_directories(path("proc"));
    setProcRootForTesting(path("proc").c_str());
    clearLoadRings();
    writeMem(1000, 250, 250);
  }
  void TearDown() override {
    clearLoadRings();
    // nullptr sends the reader back to the real /proc; the proc root outlives the fixture, and
    // other tests read the real tree.
    setProcRootForTesting(nullptr);
    ScratchRoot::TearDown();
  }

  // user, nice, system, idle, iowait, irq, softirq
  void writeStat(uint64_t user, uint64_t nice, uint64_t system, uint64_t idle, uint64_t iowait = 0,
                 uint64_t irq = 0, uint64_t softirq = 0) {
    // Only the aggregate "cpu  " line carries the seven counters under test. A "cpu0" line with
    // other numbers and an "intr" line follow it, so a reader that takes the wrong line gets
    // figures the tests reject.
    writeFile("proc/stat", "cpu  " + std::to_string(user) + " " + std::to_string(nice) + " " +
                               std::to_string(system) + " " + std::to_string(idle) + " " +
                               std::to_string(iowait) + " " + std::to_string(irq) + " " +
                               std::to_string(softirq) + " 0 0 0\ncpu0 1 2 3 4 5 6 7 0 0 0\nintr 5\n");
  }
  void writeMem(uint64_t total, uint64_t free, uint64_t cached) {
    writeFile("proc/meminfo", "MemTotal: " + std::to_string(total) + " kB\nMemFree: " + std::to_string(free) +
                                  " kB\nBuffers: 7 kB\nCached: " + std::to_string(cached) + " kB\n");
  }

  // Each call copies the rings as they stand at that moment, so a test calls it again after every
  // sample it wants to see.
  LoadRings rings() {
    LoadRings r;
    copyLoadRings(&r);
    return r;
  }
};

TEST_F(LoadSampleTest, FirstSampleOnlyRecordsTheSecondWritesSlotZero) {
  writeStat(100, 0, 100, 800);
  sampleSystemLoad();
  LoadRings r = rings();
  EXPECT_EQ(r.loadRingIndex, 0);
  EXPECT_EQ(r.cpuLoadRing[0], 0);
  EXPECT_EQ(r.memUsedRing[0], 0);

  writeStat(150, 0, 150, 900);  // 100 busy of 200
  sampleSystemLoad();
  r = rings();
  EXPECT_EQ(r.loadRingIndex, 1);
  // Busy rises by 100 (user 50 + system 50) of a total rise of 200 (idle adds 100), and 100 * 128
  // / 200 = 64. Of 1000 kB, 750 kB used gives 96 and 500 kB unavailable gives 64, all on a scale
  // of 128.
  EXPECT_EQ(r.cpuLoadRing[0], 64);
  EXPECT_EQ(r.memUsedRing[0], 96);
  EXPECT_EQ(r.memUnavailableRing[0], 64);
  EXPECT_EQ(r.cpuLoadRing[1], 0);
}

TEST_F(LoadSampleTest, CpuShareOfTheInterval) {
  struct Case {
    const char* what;
    uint64_t user, nice, system, idle, iowait, irq, softirq;
    int expected;
  } cases[] = {
      {"idle", 0, 0, 0, 100, 0, 0, 0, 0},
      {"fully busy", 60, 20, 20, 0, 0, 0, 0, 128},
      {"a quarter", 10, 5, 10, 75, 0, 0, 0, 32},
      {"wait and interrupts count as not busy", 50, 0, 0, 25, 10, 10, 5, 64},
  };
  uint64_t u = 1000, n = 1000, s = 1000, i = 1000, w = 1000, q = 1000, sq = 1000;
  writeStat(u, n, s, i, w, q, sq);
  sampleSystemLoad();
  int slot = 0;
  // Each case adds its rises to counters that start at 1000, so only the differences count. Busy
  // is user, nice and system alone. In the last case 50 busy of a total rise of 100 (25 idle, 10
  // iowait, 10 irq, 5 softirq) gives 64.
  for (const Case& c : cases) {
    u += c.user, n += c.nice, s += c.system, i += c.idle, w += c.iowait, q += c.irq, sq += c.softirq;
    writeStat(u, n, s, i, w, q, sq);
    sampleSystemLoad();
    EXPECT_EQ(rings().cpuLoadRing[slot], c.expected) << c.what;
    ++slot;
  }
}

TEST_F(LoadSampleTest, MemoryKeysAreReadWhereverTheyStand) {
  struct Case {
    const char* what;
    const char* meminfo;
    int used, unavailable;
  } cases[] = {
      {"classic order", "MemTotal: 1000 kB\nMemFree: 250 kB\nBuffers: 10 kB\nCached: 250 kB\n", 96, 64},
      {"MemAvailable third",
       "MemTotal: 1000 kB\nMemFree: 250 kB\nMemAvailable: 600 kB\nBuffers: 10 kB\nCached: 250 kB\nSwapCached: 0 kB\n",
       96, 64},
      {"Cached first", "Cached: 500 kB\nMemTotal: 2000 kB\nBuffers: 0 kB\nMemFree: 0 kB\n", 128, 96},
      {"all free", "MemTotal: 64 kB\nMemFree: 64 kB\nBuffers: 0 kB\nCached: 0 kB\n", 0, 0},
  };
  uint64_t busy = 10, idle = 10;
  writeStat(busy, 0, 0, idle);
  sampleSystemLoad();
  int slot = 0;
  for (const Case& c : cases) {
    writeFile("proc/meminfo", c.meminfo);
    writeStat(++busy, 0, 0, ++idle);
    sampleSystemLoad();
    LoadRings r = rings();
    // The expected values follow used = MemTotal − MemFree and unavailable = MemTotal − MemFree −
    // Cached, both scaled to 128. For example, 1000 − 250 − 250 = 500 gives 64. MemAvailable 600
    // would give 51 and Buffers 10 would give less than 64, so neither line moves the result.
    EXPECT_EQ(r.memUsedRing[slot], c.used) << c.what;
    EXPECT_EQ(r.memUnavailableRing[slot], c.unavailable) << c.what;
    ++slot;
  }
  uint64_t freeKb = 1, available = 1, total = 1;
  writeFile("proc/meminfo", "MemTotal: 1000 kB\nMemFree: 250 kB\nMemAvailable: 600 kB\n");
  // Buffers and Cached are required even when MemAvailable is present.
  EXPECT_FALSE(readMemInfo(&freeKb, &available, &total)) << "Buffers and Cached missing";
  std::filesystem::remove(path("proc/meminfo"));
  EXPECT_FALSE(readMemInfo(&freeKb, &available, &total));
  // On a missing file all three outputs are set to zero, whereas readCpuTimes leaves its outputs
  // untouched when it fails.
  EXPECT_EQ(freeKb + available + total, 0u);
}

TEST_F(LoadSampleTest, IndexWrapsAfter768Samples) {
  uint64_t busy = 0, idle = 1;
  writeStat(busy, 0, 0, idle);
  sampleSystemLoad();
  // After the record-only sample, the first kLoadRingLength samples fill every slot with 0 and
  // bring the index back to 0. The last two then overwrite slots 0 and 1 with 128, leaving the
  // index at 2.
  for (int k = 0; k < kLoadRingLength + 2; ++k) {
    // Busy for the last two samples only: they land in slots 0 and 1 again.
    if (k >= kLoadRingLength) busy += 100; else idle += 100;
    writeStat(busy, 0, 0, idle);
    sampleSystemLoad();
  }
  LoadRings r = rings();
  EXPECT_EQ(r.loadRingIndex, 2);
  EXPECT_EQ(r.cpuLoadRing[0], 128);
  EXPECT_EQ(r.cpuLoadRing[1], 128);
  EXPECT_EQ(r.cpuLoadRing[2], 0);
  EXPECT_EQ(r.cpuLoadRing[kLoadRingLength - 1], 0);
}

TEST_F(LoadSampleTest, UnusableFiguresSkipTheSample) {
  writeStat(100, 0, 0, 100);
  sampleSystemLoad();
  writeStat(200, 0, 0, 200);
  sampleSystemLoad();
  ASSERT_EQ(rings().loadRingIndex, 1);

  // Each would divide by zero or write nonsense: none writes a slot.
  writeStat(200, 0, 0, 200);  // no time passed since the previous sample
  sampleSystemLoad();
  writeFile("proc/stat", "cpu  12 x\n");
  sampleSystemLoad();
  std::filesystem::remove(path("proc/stat"));
  sampleSystemLoad();
  writeStat(300, 0, 0, 300);
  // A MemTotal of 0 leaves nothing to divide the memory shares by, so the sample is skipped.
  writeMem(0, 0, 0);
  sampleSystemLoad();
  std::filesystem::remove(path("proc/meminfo"));
  writeStat(400, 0, 0, 400);
  sampleSystemLoad();
  EXPECT_EQ(rings().loadRingIndex, 1);

  writeMem(1000, 500, 0);
  writeStat(500, 0, 0, 500);
  // Skipped samples do not bring back the record-only first sample, so this reading writes slot 1
  // at once. Half the CPU rise is busy (64), and 500 of 1000 kB is used (64).
  sampleSystemLoad();
  LoadRings r = rings();
  EXPECT_EQ(r.loadRingIndex, 2);
  EXPECT_EQ(r.cpuLoadRing[1], 64);
  EXPECT_EQ(r.memUsedRing[1], 64);
}

TEST_F(LoadSampleTest, ClearEmptiesTheRingsAndStartsAfresh) {
  writeStat(0, 0, 0, 100);
  sampleSystemLoad();
  writeStat(100, 0, 0, 100);
  sampleSystemLoad();
  clearLoadRings();
  LoadRings r = rings();
  EXPECT_EQ(r.loadRingIndex, 0);
  EXPECT_EQ(r.cpuLoadRing[0], 0);
  EXPECT_EQ(r.memUsedRing[0], 0);
  // The next sample only records again.
  writeStat(200, 0, 0, 100);
  // After clearLoadRings the next sample only records, as at start, so the index stays 0 even
  // though the counters moved.
  sampleSystemLoad();
  EXPECT_EQ(rings().loadRingIndex, 0);
}

TEST_F(LoadSampleTest, CpuLineIsReadWhole) {
  // Seven twelve-digit counters of a long-running many-core machine.
  writeFile("proc/stat",
            "cpu  100000000001 200000000002 300000000003 400000000004 500000000005 600000000006 700000000007 0 0 0\n");
  uint64_t total = 0, busy = 0;
  ASSERT_TRUE(readCpuTimes(&total, &busy));
  // Busy is the first three counters summed (600000000006) and total is all seven summed
  // (2800000000028), both beyond 32 bits.
  EXPECT_EQ(busy, 600000000006u);
  EXPECT_EQ(total, 2800000000028u);

  total = busy = 7;
  // The four inputs are a per-CPU line only, six counters, an empty file and a non-cpu line. Each
  // must fail and leave both outputs at 7.
  for (const char* bad : {"cpu0 1 2 3 4 5 6 7\n", "cpu  1 2 3 4 5 6\n", "", "intr 1 2 3 4 5 6 7\n"}) {
    writeFile("proc/stat", bad);
    EXPECT_FALSE(readCpuTimes(&total, &busy)) << bad;
  }
  EXPECT_EQ(total, 7u);
  EXPECT_EQ(busy, 7u);
}

}  // namespace
