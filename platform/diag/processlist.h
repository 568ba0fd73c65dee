// The process list of the thread information page, read from /proc.
//
// /proc lists processes, not threads; the threads of this program are
// read from /proc/self/task, so that each of its tasks can be shown with
// its own thread.
#ifndef PLATFORM_DIAG_PROCESSLIST_H
#define PLATFORM_DIAG_PROCESSLIST_H

#include <string>
#include <vector>

struct ProcessInfo {
  int pid = -1;
  int ppid = -1;          // parent; for a thread of this program, the program's pid
  int sleepAverage = -1;  // -1 while not reported (current kernels do not)
  int threadCount = -1;
  bool hasName = false;
  std::string name;
  bool hasCommandLine = false;
  std::string commandLine;  // up to the first argument's end, at most 127 bytes
  bool ownThread = false;   // a thread of this program other than its main thread
};

// Fills out with one record per process of /proc (numeric entries), then
// one per further thread of this program. A process that is gone before
// its files are read keeps a record with only its pid. Returns the count.
int readProcessList(std::vector<ProcessInfo>* out);

// The pid of this program as /proc names it ("self"), -1 when unknown.
int procSelfPid();

#endif
