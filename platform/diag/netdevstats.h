// Interface counters of /proc/net/dev for the network information page.
#ifndef PLATFORM_DIAG_NETDEVSTATS_H
#define PLATFORM_DIAG_NETDEVSTATS_H

#include <cstdint>
#include <string>
#include <vector>

constexpr int kNetDevCounters = 8;

// The counter names of the page, in the order of the file's columns.
extern const char* const kNetDevCounterNames[kNetDevCounters];

struct NetDevCounters {
  std::string name;
  uint64_t receive[kNetDevCounters];
  uint64_t transmit[kNetDevCounters];
};

// Every interface of /proc/net/dev whose name holds "eth" or "wlan" and
// is shorter than 32 characters, in the file's order. A line whose sixteen
// values do not parse is left out. -1 when the file cannot be read, else
// the count.
int readNetDevCounters(std::vector<NetDevCounters>* out);

#endif
