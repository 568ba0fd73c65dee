// The library's log lines under a flood: a repeated text is printed at most
// once a second with the count of its repeats, other texts as they come.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/hooks.h"
#include "runtime/task/uptime.h"
#include "snmp/snmploglimit.h"
#include "snmp/support/snmp_test_agent.h"

namespace {

// The program clock moves only when the test moves it.
bool stillTicks(int64_t* cs) {
  *cs = 0;
  return true;
}
struct StillClock {
  StillClock() { setBoardTickSource(stillTicks); }
  ~StillClock() { setBoardTickSource(nullptr); }
};

TEST(RepeatedLineLimiter, RepeatsWithinASecondAreCountedAndShownWithTheNextLine) {
  RepeatedLineLimiter limiter;
  struct Step {
    int64_t atCs;
    const char* text;
    const char* printed;
  } steps[] = {
      {0, "Received bad msgMaxSize", "Received bad msgMaxSize"},
      {0, "Received bad msgMaxSize", ""},
      {50, "Received bad msgMaxSize", ""},
      {60, "Bad PDU type received", "Bad PDU type received"},  // another text: its own count
      {99, "Received bad msgMaxSize", ""},
      {100, "Received bad msgMaxSize", "Received bad msgMaxSize (4 times)"},
      {150, "Bad PDU type received", ""},
      {250, "Bad PDU type received", "Bad PDU type received (2 times)"},
      {400, "Received bad msgMaxSize", "Received bad msgMaxSize"},  // nothing held back
  };
  for (const Step& s : steps) EXPECT_EQ(limiter.take(s.text, s.atCs), s.printed) << s.text << " at " << s.atCs;
}

TEST(RepeatedLineLimiter, ManyDifferentTextsStillPrintEachOnce) {
  RepeatedLineLimiter limiter;
  for (int i = 0; i < 100; ++i) {
    const std::string text = "message " + std::to_string(i);
    EXPECT_EQ(limiter.take(text, 0), text);
  }
}

TEST(SnmpLogLimiter, AFloodOfLibraryMessagesGivesAFewLines) {
  StillClock still;
  installSnmpLogLimiter();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 10000; ++i) snmp_log(LOG_ERR, "Received bad msgMaxSize\n");
  // A message in two parts is one line.
  snmp_log(LOG_ERR, "Bad PDU ");
  snmp_log(LOG_ERR, "type received\n");
  shiftUptimeForTesting(RepeatedLineLimiter::kIntervalCs);
  snmp_log(LOG_ERR, "Received bad msgMaxSize\n");
  const std::string printed = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"Received bad msgMaxSize", "Bad PDU type received",
                                             "Received bad msgMaxSize (10000 times)"}))
      << printed;
}

TEST(SnmpLogLimiter, AStormOfMalformedPacketsLogsAFewLinesAndTheAgentStillAnswers) {
  std::string reason;
  if (!useModel("p353", &reason) || !startTestAgent(&reason)) GTEST_SKIP() << reason;
  // As the program's agent does once the library has started.
  installSnmpLogLimiter();
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  const CommandResult storm =
      runCommand("/usr/bin/python3 " TEST_SOURCE_DIR "/tests/snmp/tools/snmp_storm.py 127.0.0.1 400");
  // Answered after the storm's packets that reached it.
  const CommandResult get = snmpTool("snmpget", "-v2c", ".1.3.6.1.2.1.1.5.0");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(storm.status, 0) << storm.output;
  EXPECT_EQ(get.status, 0) << get.output;
  int lines = 0;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);) ++lines;
  // 1200 bad packets of three kinds: each kind's line at most once a second.
  EXPECT_GT(lines, 0) << "the storm logged nothing";
  EXPECT_LE(lines, 3 * (static_cast<int>(seconds.count()) + 2)) << printed.substr(0, 3000);
}

}  // namespace
