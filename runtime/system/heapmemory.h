// The process heap. Every web request runs on a thread of its own, and the
// C library gives new threads malloc arenas of their own (up to eight per
// core), each keeping what was freed in it; freed memory at the top of an
// arena also stays with the process until it is trimmed. After a burst of
// load that is memory the appliance does not get back by itself.
#ifndef RUNTIME_SYSTEM_HEAPMEMORY_H
#define RUNTIME_SYSTEM_HEAPMEMORY_H

#include <cstdint>

// Arenas the threads share (the main one and one more).
constexpr int kMallocArenas = 2;

// Bounds the malloc arenas to kMallocArenas unless the environment sets
// MALLOC_ARENA_MAX (which then stays in force). Called before the first
// thread starts. 1/0.
int boundMallocArenas();

// Returns the free pages of every arena to the system.
void releaseFreeHeap();

// When to release the heap: after a burst of tasks once the program has
// been quiet for a few seconds, and besides once a minute.
class IdleHeapTrim {
 public:
  static constexpr int kQuietSeconds = 5;
  static constexpr int kPeriodSeconds = 60;

  // Called once a second with the number of tasks started so far (any
  // counter that moves with new tasks); true when the heap is to be
  // released now.
  bool second(int32_t tasksStarted);

 private:
  int32_t lastStarted_ = 0;
  bool started_ = false;  // the first call seen
  bool busy_ = true;      // tasks started since the last release (start-up counts)
  int quiet_ = 0;         // seconds without a new task
  int sinceRelease_ = 0;  // seconds since the last release
};

#endif
