/*
 * Reads the per-interface counters of /proc/net/dev and keeps one entry per line whose interface
 * name contains "eth" or "wlan", in file order, with eight receive and eight transmit counters.
 * The output is cleared first. The result is -1 when the file cannot be opened, otherwise the
 * number of entries kept.
 */
#include "platform/diag/netdevstats.h"

#include "platform/diag/procfs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* const kNetDevCounterNames[kNetDevCounters] = {"bytes", "packets",    "errors",   "drop",
                                                          "fifo",  "frames",     "compressed", "multicast"};

namespace {

constexpr size_t kNameLimit = 32;

bool parseValues(const char* p, uint64_t* values, int count) {
  for (int i = 0; i < count; ++i) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
    errno = 0;
    values[i] = std::strtoull(p, &end, 10);
    if (errno == ERANGE) return false;
    p = end;
  }
  return true;
}

}  // namespace

int readNetDevCounters(std::vector<NetDevCounters>* out) {
  out->clear();
  std::FILE* file = std::fopen(procPath("net/dev").c_str(), "re");
  if (!file) return -1;
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, file) > 0) {
    const char* colon = std::strchr(line, ':');
    // Header lines have no colon and are skipped; the name is the text before the colon, with
    // leading blanks dropped.
    if (!colon) continue;
    const char* start = line;
    while (*start == ' ' || *start == '\t') ++start;
    const std::string name(start, static_cast<size_t>(colon - start));
    // Empty names and names of kNameLimit characters or more are skipped.
    if (name.empty() || name.size() >= kNameLimit) continue;
    // A substring match, so names such as "veth1" or "wlan0mon" are kept too.
    if (name.find("eth") == std::string::npos && name.find("wlan") == std::string::npos) continue;
    uint64_t values[2 * kNetDevCounters];
    // A line without sixteen decimal values is skipped whole, never kept with partial counters.
    if (!parseValues(colon + 1, values, 2 * kNetDevCounters)) continue;
    NetDevCounters counters;
    counters.name = name;
    std::memcpy(counters.receive, values, sizeof counters.receive);
    std::memcpy(counters.transmit, values + kNetDevCounters, sizeof counters.transmit);
    out->push_back(std::move(counters));
  }
  std::free(line);
  std::fclose(file);
  return static_cast<int>(out->size());
}
