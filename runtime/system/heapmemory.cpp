/*
 * Sets the malloc arena bound and decides, from one call a second, when the free heap is trimmed.
 */
#include "runtime/system/heapmemory.h"

#include <malloc.h>

#include <cstdlib>

int boundMallocArenas() {
  const char* set = std::getenv("MALLOC_ARENA_MAX");
  // A non-empty MALLOC_ARENA_MAX counts as success without calling mallopt, so its value stays.
  if (set != nullptr && *set != '\0') return 1;
  return mallopt(M_ARENA_MAX, kMallocArenas) == 1 ? 1 : 0;
}

void releaseFreeHeap() { malloc_trim(0); }

bool IdleHeapTrim::second(int32_t tasksStarted) {
  if (!started_ || tasksStarted != lastStarted_) {
    started_ = true;
    lastStarted_ = tasksStarted;
    busy_ = true;
    quiet_ = 0;
  } else if (quiet_ < kQuietSeconds) {
    ++quiet_;
  }
  if (sinceRelease_ < kPeriodSeconds) ++sinceRelease_;
  // The counter changes, then five unchanged calls raise quiet_ to 5 and the fifth returns true;
  // the sixtieth call since the last release returns true in any case.
  if ((busy_ && quiet_ >= kQuietSeconds) || sinceRelease_ >= kPeriodSeconds) {
    busy_ = false;
    sinceRelease_ = 0;
    return true;
  }
  return false;
}
