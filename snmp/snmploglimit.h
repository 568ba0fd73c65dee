// The library's log lines on standard error, each repeated text at most
// once a second with the count of its repeats: a flood of malformed
// packets must not fill the appliance's log.
#ifndef SNMP_SNMPLOGLIMIT_H
#define SNMP_SNMPLOGLIMIT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Decides which lines are printed. Not locked itself.
class RepeatedLineLimiter {
 public:
  static constexpr int64_t kIntervalCs = 100;
  static constexpr size_t kTexts = 16;  // recent texts remembered

  // The line to print for text (without its line end) at nowCs, "" for
  // none: a text not printed within the interval is printed, followed by
  // " (N times)" when repeats were held back since it was last printed
  // (N counts them and this one).
  std::string take(const std::string& text, int64_t nowCs);

 private:
  struct Entry {
    std::string text;
    int64_t printedCs;
    long held;
  };
  std::vector<Entry> entries_;  // the least recently printed first
};

// Routes the library's log messages to standard error through one limiter
// on the program clock (instead of the library's own standard error log).
void installSnmpLogLimiter();

#endif
