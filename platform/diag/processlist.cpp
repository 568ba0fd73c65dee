/*
 * Builds a snapshot of the processes under the procfs root, one ProcessInfo per numeric directory,
 * then adds the other threads of this program from self/task. Each record starts at its defaults,
 * and readCommandLine and readStatus fill only what their files give. A file that cannot be opened
 * leaves those fields at -1 or false. Every path comes from procPath, so a test root redirects
 * every read.
 */
#include "platform/diag/processlist.h"

#include "platform/diag/procfs.h"
#include "runtime/text/textutil.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Bytes of cmdline read at most; the buffer keeps one more for the terminator.
constexpr size_t kCommandLineMax = 127;

bool allDigits(const char* text) {
  if (!*text) return false;
  for (const char* p = text; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

int parseInt(const char* text) {
  int value = -1;
  // Text without a number gives -1, the same value an absent field keeps.
  if (std::sscanf(text, "%d", &value) != 1) return -1;
  return value;
}

void readCommandLine(const std::string& dir, ProcessInfo* info) {
  std::FILE* file = std::fopen((dir + "/cmdline").c_str(), "re");
  if (!file) return;
  char buffer[kCommandLineMax + 1];
  size_t n = std::fread(buffer, 1, kCommandLineMax, file);
  std::fclose(file);
  // n is at most 127, so the terminator stays inside the buffer; a short or failed read ends the
  // text at n.
  buffer[n] = 0;
  // Arguments are separated by NUL: the text ends with the first.
  if (buffer[0]) {
    info->hasCommandLine = true;
    info->commandLine = buffer;
  }
}

bool startsWith(const char* line, const char* key) { return std::strncmp(line, key, std::strlen(key)) == 0; }

void readStatus(const std::string& dir, ProcessInfo* info) {
  std::FILE* file = std::fopen((dir + "/status").c_str(), "re");
  if (!file) return;
  char* line = nullptr;
  size_t capacity = 0;
  // getline grows line as needed; the one buffer serves every line and is freed once after the
  // loop.
  while (getline(&line, &capacity, file) > 0) {
    if (startsWith(line, "Name:")) {
      info->hasName = true;
      info->name = statusLineValue(line);
    } else if (startsWith(line, "SleepAVG:")) {
      info->sleepAverage = parseInt(statusLineValue(line));
    } else if (startsWith(line, "PPid:")) {
      info->ppid = parseInt(statusLineValue(line));
    }
    if (startsWith(line, "Threads:")) info->threadCount = parseInt(statusLineValue(line));
  }
  std::free(line);
  std::fclose(file);
}

// The numeric entry names of a directory.
std::vector<int> numericEntries(const std::string& path) {
  std::vector<int> ids;
  DIR* dir = opendir(path.c_str());
  if (!dir) return ids;
  while (struct dirent* entry = readdir(dir))
    if (allDigits(entry->d_name)) ids.push_back(std::atoi(entry->d_name));
  closedir(dir);
  return ids;
}

}  // namespace

int procSelfPid() {
  char target[32];
  // /proc/self is a link whose target is this process's pid as text; readlink writes no
  // terminator, hence the byte kept free for target[n].
  ssize_t n = readlink(procPath("self").c_str(), target, sizeof target - 1);
  if (n <= 0) return -1;
  target[n] = 0;
  return allDigits(target) ? std::atoi(target) : -1;
}

int readProcessList(std::vector<ProcessInfo>* out) {
  out->clear();
  // procPath("") gives the root followed by '/', the directory listed here.
  for (int pid : numericEntries(procPath(""))) {
    ProcessInfo info;
    info.pid = pid;
    const std::string dir = procPath(std::to_string(pid).c_str());
    readCommandLine(dir, &info);
    readStatus(dir, &info);
    out->push_back(std::move(info));
  }
  const int self = procSelfPid();
  if (self > 0) {
    for (int tid : numericEntries(procPath("self/task"))) {
      // The main thread's id equals the pid, and it already has its process record.
      if (tid == self) continue;
      ProcessInfo info;
      info.pid = tid;
      info.ownThread = true;
      readStatus(procPath(("self/task/" + std::to_string(tid)).c_str()), &info);
      // Set after readStatus, so the PPid read from the task's status is replaced by this
      // program's pid and the thread count read there is dropped.
      info.ppid = self;
      info.threadCount = -1;
      out->push_back(std::move(info));
    }
  }
  return static_cast<int>(out->size());
}
