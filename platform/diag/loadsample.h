// CPU and memory load history.
//
// The supervision loop takes one sample every `cpuLoadPoll` seconds; the
// device information page draws the history. Three rings of 768 samples
// share one write index; a value is a share of the whole in 1/128
// (128 = all of it).
#ifndef PLATFORM_DIAG_LOADSAMPLE_H
#define PLATFORM_DIAG_LOADSAMPLE_H

#include <cstdint>

constexpr int kLoadRingLength = 768;
constexpr int kLoadFull = 128;

struct LoadRings {
  uint8_t cpuLoadRing[kLoadRingLength];         // CPU busy share of each interval
  uint8_t memUsedRing[kLoadRingLength];         // memory not free
  uint8_t memUnavailableRing[kLoadRingLength];  // memory neither free nor cache
  int loadRingIndex;                            // next slot written: the oldest sample
};

// The first line of /proc/stat, read whole: busy = user + nice + system,
// total = those and idle, iowait, irq and softirq. False, with the outputs
// unchanged, when the file cannot be read or the seven values do not parse.
bool readCpuTimes(uint64_t* total, uint64_t* busy);

// MemTotal, MemFree and free + Cached of /proc/meminfo in KB, wherever the
// lines stand. The outputs are cleared first; true when MemTotal, MemFree,
// Buffers and Cached were all found.
bool readMemInfo(uint64_t* freeKb, uint64_t* availableKb, uint64_t* totalKb);

// One sample. The first after a start or a clear records the CPU counters,
// sets the index to 0 and clears the CPU ring; later ones write the busy
// share of the interval since the previous sample and the memory figures
// into the slot at the index and move it on (back to 0 after 767). A
// sample whose figures cannot be read, or whose interval has no CPU time,
// writes nothing. Main thread. Returns 1.
int sampleSystemLoad();

// Clears the three rings and the index; the next sample starts afresh.
void clearLoadRings();

// A consistent copy of the rings, for the pages.
void copyLoadRings(LoadRings* out);

#endif
