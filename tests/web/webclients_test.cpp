// The web ports' client slots: the share of the task table, the share of
// one address, and idle kept-alive connections that make room.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "runtime/socket/ipaddress.h"
#include "web/http/webclients.h"

namespace {

// Checks the web client slot table, which bounds connections per address and in total. address(n)
// builds 10.9.(n/200).(n%200+1), so n = 10 gives 10.9.0.11. The fixture's take() records each slot
// it gets, and TearDown releases them all and expects none in use. A slot marked idle can be
// handed to a newcomer; its old holder then finds it no longer held, markWebClientIdle returns
// false, and its release frees nothing.
IpAddress address(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "10.9.%d.%d", n / 200, n % 200 + 1);
  IpAddress a;
  parseIpAddress(a, text);
  return a;
}

class WebClients : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const WebClientSlot& slot : taken_) releaseWebClientSlot(slot);
    EXPECT_EQ(webClientSlotsInUse(), 0);
  }
  WebClientSlot take(const IpAddress& client) {
    const WebClientSlot slot = takeWebClientSlot(client);
    if (slot.index >= 0) taken_.push_back(slot);
    return slot;
  }
  std::vector<WebClientSlot> taken_;
};

TEST_F(WebClients, OneAddressHoldsOnlyItsShareAndAnotherStillGetsIn) {
  const IpAddress flooder = address(1);
  for (int i = 0; i < kWebSlotsPerAddress; ++i) EXPECT_GE(take(flooder).index, 0) << i;
  // All 300 extra tries are refused while the count stays at the address's share.
  for (int i = 0; i < 300; ++i) EXPECT_LT(take(flooder).index, 0);
  EXPECT_EQ(webClientSlotsInUse(&flooder), kWebSlotsPerAddress);
  EXPECT_GE(take(address(2)).index, 0);
}

TEST_F(WebClients, TheShareIsBoundedAndAnIdleConnectionMakesRoom) {
  std::vector<WebClientSlot> slots;
  for (int i = 0; i < kWebClientSlots; ++i) {
    slots.push_back(take(address(10 + i)));
    ASSERT_GE(slots.back().index, 0) << i;
  }
  EXPECT_EQ(webClientSlotsInUse(), kWebClientSlots);
  EXPECT_LT(take(address(100)).index, 0) << "the share is full and nobody is idle";
  // A kept-alive connection waiting for its next request gives its slot up.
  ASSERT_TRUE(markWebClientIdle(slots[5], true));
  const WebClientSlot newcomer = take(address(100));
  ASSERT_GE(newcomer.index, 0);
  EXPECT_FALSE(webClientSlotHeld(slots[5]));
  EXPECT_FALSE(markWebClientIdle(slots[5], false)) << "the old holder must end";
  releaseWebClientSlot(slots[5]);  // the old holder's release frees nothing
  EXPECT_TRUE(webClientSlotHeld(newcomer));
  EXPECT_EQ(webClientSlotsInUse(), kWebClientSlots);
  // A busy connection is never taken over.
  EXPECT_LT(take(address(101)).index, 0);
}

TEST_F(WebClients, AnAddressAtItsShareMakesRoomOnlyWithItsOwnIdleConnection) {
  const IpAddress browser = address(1);
  std::vector<WebClientSlot> own;
  for (int i = 0; i < kWebSlotsPerAddress; ++i) own.push_back(take(browser));
  const WebClientSlot other = take(address(2));
  ASSERT_TRUE(markWebClientIdle(other, true));
  // Another address's idle slot is never taken; only the browser's own idle slot makes room.
  EXPECT_LT(take(browser).index, 0) << "another address's idle connection was taken";
  EXPECT_TRUE(webClientSlotHeld(other));
  ASSERT_TRUE(markWebClientIdle(own[0], true));
  EXPECT_GE(take(browser).index, 0);
  EXPECT_FALSE(webClientSlotHeld(own[0]));
  EXPECT_EQ(webClientSlotsInUse(&browser), kWebSlotsPerAddress);
}

}  // namespace
