// Failed logins per address: the wait grows with the failures up to its
// cap, stays with the guessing address, and a correct login ends it.
#include <gtest/gtest.h>

#include <cstdio>

#include "runtime/socket/ipaddress.h"
#include "web/sessions/loginthrottle.h"

namespace {

IpAddress address(const char* text) {
  IpAddress a;
  parseIpAddress(a, text);
  return a;
}

TEST(LoginThrottle, WaitsGrowWithFailuresUpToTheCapForTheGuessingAddressOnly) {
  LoginThrottle throttle;
  const IpAddress guesser = address("10.1.0.7");
  const IpAddress other = address("10.1.0.8");
  const IpAddress guesser6 = address("fe80::7");
  int64_t now = 1000;
  for (int i = 0; i < kLoginFreeFailures; ++i) {
    EXPECT_EQ(throttle.delayCs(guesser, now), 0) << "failure " << i;
    throttle.noteFailure(guesser, now);
  }
  // Each further failure doubles the wait, up to the cap.
  int64_t expected = kLoginFirstDelayCs;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(throttle.delayCs(guesser, now), expected);
    EXPECT_EQ(throttle.delayCs(other, now), 0);
    EXPECT_EQ(throttle.delayCs(guesser6, now), 0);
    EXPECT_EQ(throttle.delayCs(guesser, now + expected - 1), 1);
    // Once the wait is over, one login goes ahead; a parallel one waits anew.
    now += expected;
    EXPECT_EQ(throttle.delayCs(guesser, now), 0);
    EXPECT_EQ(throttle.delayCs(guesser, now), expected);
    throttle.noteFailure(guesser, now);
    expected = expected * 2 > kLoginMaxDelayCs ? kLoginMaxDelayCs : expected * 2;
  }
  EXPECT_EQ(throttle.delayCs(guesser, now), kLoginMaxDelayCs);
  // A correct login clears the address.
  throttle.noteSuccess(guesser);
  EXPECT_EQ(throttle.delayCs(guesser, now), 0);
}

TEST(LoginThrottle, ManyAddressesNeverClearAThrottledOneThatGuessedLast) {
  LoginThrottle throttle;
  const IpAddress guesser = address("10.2.0.1");
  int64_t now = 500;
  for (int i = 0; i <= kLoginFreeFailures; ++i) throttle.noteFailure(guesser, now);
  // Older failures of many other addresses fill the table around it.
  for (int i = 0; i < 2 * kLoginThrottleRows; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "10.3.%d.%d", i / 200, i % 200 + 1);
    throttle.noteFailure(address(text), now - 100);
  }
  EXPECT_GT(throttle.delayCs(guesser, now), 0);
  // An address quiet for long starts afresh.
  EXPECT_EQ(throttle.delayCs(guesser, now + kLoginForgetCs + 1), 0);
}

}  // namespace
