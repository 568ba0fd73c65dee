// Giving freed heap back: when the policy releases it, and that a release
// returns what many threads freed.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/system/heapmemory.h"

namespace {

// Seconds, each with the number of tasks started so far, and the seconds
// at which the heap is released.
TEST(IdleHeapTrim, ReleasesOnceQuietAfterABurstAndOnceAMinute) {
  struct Case {
    const char* name;
    std::vector<int32_t> started;  // one entry per second
    std::vector<int> releases;     // seconds (from 0) that release
  } cases[] = {
      {"start-up, then quiet", {3, 3, 3, 3, 3, 3, 3, 3}, {5}},
      {"a burst, then quiet", {3, 3, 3, 3, 3, 3, 9, 20, 40, 40, 40, 40, 40, 40, 40}, {5, 13}},
      {"a task now and then restarts the quiet time", {1, 1, 1, 1, 2, 2, 2, 2, 2, 2}, {9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdleHeapTrim trim;
    std::vector<int> released;
    for (size_t s = 0; s < c.started.size(); ++s)
      if (trim.second(c.started[s])) released.push_back(static_cast<int>(s));
    EXPECT_EQ(released, c.releases);
  }
  // Under steady load there is no quiet second: once a minute all the same.
  IdleHeapTrim busy;
  std::vector<int> released;
  for (int s = 0; s < 3 * IdleHeapTrim::kPeriodSeconds; ++s)
    if (busy.second(s)) released.push_back(s);
  EXPECT_EQ(released, (std::vector<int>{IdleHeapTrim::kPeriodSeconds - 1, 2 * IdleHeapTrim::kPeriodSeconds - 1,
                                        3 * IdleHeapTrim::kPeriodSeconds - 1}));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;  // the sanitizer's allocator keeps its own pools
#else
constexpr bool kOwnAllocator = false;
#endif

long rssAnonKib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = -1;
  while (status >> key) {
    if (key == "RssAnon:") status >> value;
    std::getline(status, key);
  }
  return value;
}

// Threads that each allocate many small blocks and free all but the last
// (a request's leftovers: a cached text, a session row) leave the pages
// below it with the process; a release gives them back.
TEST(HeapRelease, ReturnsWhatThreadsFreed) {
  if (kOwnAllocator) GTEST_SKIP() << "not the C library's allocator";
  constexpr int kThreads = 8;
  constexpr int kBlocks = 8192;  // 1 KiB each: 8 MiB per thread, below the mmap threshold
  releaseFreeHeap();
  const long before = rssAnonKib();
  std::vector<char*> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&kept, t] {
      std::vector<char*> blocks;
      for (int i = 0; i < kBlocks; ++i) {
        blocks.push_back(new char[1024]);
        blocks.back()[0] = static_cast<char>(i);
        blocks.back()[1023] = static_cast<char>(i);
      }
      kept[t] = blocks.back();
      blocks.pop_back();
      for (char* b : blocks) delete[] b;
    });
  for (std::thread& t : threads) t.join();
  const long loaded = rssAnonKib();
  releaseFreeHeap();
  const long after = rssAnonKib();
  for (char* b : kept) delete[] b;
  // Nearly all the threads touched is back (an emulator keeps a little of
  // its own for the threads it ran).
  ASSERT_GT(loaded - before, 32 * 1024) << "the threads' blocks were not resident";
  EXPECT_GT(loaded - after, (loaded - before) * 9 / 10)
      << "before " << before << " KiB, loaded " << loaded << " KiB, after " << after << " KiB";
}

}  // namespace
