// The "Bootp" task against a crafted server for what ordinary servers
// never send: broken replies, options that do not fit, disordered timers.
#include <sstream>
#include <string>

#include "net/support/clienttask.h"
#include "net/support/dhcpclientfixture.h"
#include "net/support/dhcpserver.h"
#include "net/support/netfixture.h"
#include "runtime/task/uptime.h"

namespace {

class DhcpCraftedTest : public DhcpClientTest {
 protected:
  bool startCrafted(const char* mode) {
    std::string why;
    if (server_.startCrafted(mode, &why)) return true;
    skipReason_ = why;
    return false;
  }

  // Requests of that message type the server saw; with renewals only
  // those naming their address in ciaddr.
  int requestsSeen(int type, bool renewalsOnly = false) const {
    std::istringstream in(server_.craftedLog());
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      int seen = 0;
      std::string ciaddr;
      if (!(fields >> seen >> ciaddr) || seen != type) continue;
      if (!renewalsOnly || ciaddr != "0.0.0.0") ++n;
    }
    return n;
  }

  std::string skipReason_;
};

TEST_F(DhcpCraftedTest, BrokenOffersAreDropped) {
  // Offers of 239 bytes, with a wrong cookie, op, chaddr or xid come
  // first, each for its own address; only the good one for .50 counts.
  if (!startCrafted("bad-replies")) GTEST_SKIP() << skipReason_;
  startClient();
  ASSERT_TRUE(waitUntil(boundByDhcp)) << server_.craftedLog();
  EXPECT_EQ(paramText("ip_addr"), "10.77.0.50");
  const std::string log = server_.craftedLog();
  for (const char* broken : {"10.77.0.61", "10.77.0.62", "10.77.0.63", "10.77.0.64", "10.77.0.65"})
    EXPECT_EQ(log.find(broken), std::string::npos) << broken << " was requested:\n" << log;
}

TEST_F(DhcpCraftedTest, RepliesOfferingNoUsableHostAddressAreIgnored) {
  // Multicast, broadcast, loopback, the subnet's broadcast and an address
  // whose mask leaves no host come with the right xid before each good
  // offer and ACK: each is ignored like a reply to another client.
  if (!startCrafted("unusable")) GTEST_SKIP() << skipReason_;
  startClient();
  ASSERT_TRUE(waitUntil(boundByDhcp)) << server_.craftedLog();
  // The renewal after the bind meets the same replies.
  ASSERT_TRUE(waitUntil([&] { return requestsSeen(3) >= 2; })) << server_.craftedLog();
  ASSERT_TRUE(waitUntil([] { return paramText("ip_addr") == "10.77.0.50"; })) << paramText("ip_addr");
  EXPECT_EQ(paramText("ip_mask"), "255.255.255.0");
  EXPECT_EQ(paramText("ip_bootp_addr"), "10.77.0.50");
  const std::string log = server_.craftedLog();
  for (const char* bad : {"224.0.0.5", "255.255.255.255", "127.0.0.5", "10.77.0.255", "10.77.0.66"}) {
    EXPECT_EQ(log.find(bad), std::string::npos) << bad << " was requested:\n" << log;
    EXPECT_EQ(addressLines("eth0").find(std::string("inet ") + bad + "/"), std::string::npos) << addressLines("eth0");
  }
}

TEST_F(DhcpCraftedTest, OptionsAreUsedOnlyWhenTheyFit) {
  struct Case {
    const char* mode;
    const char* what;
  } cases[] = {
      {"options-4", "option 6 of length 4"},
      {"options-5", "option 6 of length 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    resetToZeroconf();
    setParam("dns_secondary", "10.77.0.54");
    setParam("sys_name", "before");
    setParam("dns_domain", "before.test");
    if (!startCrafted(c.mode)) GTEST_SKIP() << skipReason_;
    startClient();
    ASSERT_TRUE(waitUntil(boundByDhcp)) << server_.craftedLog();
    EXPECT_EQ(paramText("dns_primary"), "10.77.0.53");
    // One server: the second is cleared, and 5 bytes hold no second one.
    EXPECT_EQ(paramText("dns_secondary"), "0.0.0.0");
    // A name with CR LF is refused by the store.
    EXPECT_EQ(paramText("sys_name"), "before");
    // Option 15 runs past the datagram: not read.
    EXPECT_EQ(paramText("dns_domain"), "before.test");
    ASSERT_TRUE(quitTasksNamed("Bootp"));
    server_.stop();
  }
}

TEST_F(DhcpCraftedTest, RenewalTimeAboveRebindingTimeIsReplaced) {
  // Lease 3600 s with T1 3000 s and T2 2000 s: T1 and T2 become 1800 s and
  // 3150 s, so the renewal comes at half the lease.
  if (!startCrafted("t1-above-t2")) GTEST_SKIP() << skipReason_;
  startClient();
  ASSERT_TRUE(waitUntil(boundByDhcp)) << server_.craftedLog();
  // The exchange and the renewal that follows every bind.
  ASSERT_TRUE(waitUntil([&] { return requestsSeen(3) >= 2; })) << server_.craftedLog();
  // Two minutes at a time until the next renewal: it must come at 1800 s,
  // well before the 3000 s the server named (a step or a few late, as the
  // client looks at the clock once a second). The first wait lets the
  // client take the renewal's ACK, which starts the lease anew.
  const int renewals = requestsSeen(3, true);
  int shiftedSeconds = 0;
  for (int waitMs = 1000; shiftedSeconds < 4000; waitMs = 300) {
    if (waitUntil([&] { return requestsSeen(3, true) > renewals; }, waitMs)) break;
    shiftUptimeForTesting(120 * 100);
    shiftedSeconds += 120;
  }
  EXPECT_GT(requestsSeen(3, true), renewals) << server_.craftedLog();
  EXPECT_GE(shiftedSeconds, 1800);
  EXPECT_LT(shiftedSeconds, 2700);
  EXPECT_EQ(paramText("ip_setby"), "dhcp");
}

TEST_F(DhcpCraftedTest, RebindingTimeBeyondTheLeaseStillEndsTheLease) {
  // Lease 3600 s with T2 4000 s: the timers become 1800 s and 3150 s, and
  // an unanswered client falls back when the lease ends.
  if (!startCrafted("t2-above-lease")) GTEST_SKIP() << skipReason_;
  startClient();
  ASSERT_TRUE(waitUntil(boundByDhcp)) << server_.craftedLog();
  ASSERT_TRUE(waitUntil([&] { return requestsSeen(3) >= 2; })) << server_.craftedLog();
  ASSERT_TRUE(shiftUntil(300 * 100, [] { return paramText("ip_setby") == "zconf"; }, 20)) << server_.craftedLog();
  EXPECT_GE(requestsSeen(3, true), 2) << "renewal and rebinding were tried:\n" << server_.craftedLog();
}

}  // namespace

namespace {

TEST_F(DhcpCraftedTest, BootpRequestAfterDhcpCarriesNoOptions) {
  // A long name makes the DISCOVER's options reach far; the BOOTP request
  // that follows an unanswered DISCOVER must not carry their tail.
  setParam("ip_bootp", "on");
  setParam("sys_name", "a-rather-long-device-name-that-fills-the-options-area");
  if (!startCrafted("silent")) GTEST_SKIP() << skipReason_;
  startClient();
  ASSERT_TRUE(waitUntil([&] { return requestsSeen(1) >= 1; })) << server_.craftedLog();
  ASSERT_TRUE(shiftUntil(200, [&] { return requestsSeen(0) >= 1; })) << server_.craftedLog();
  std::istringstream in(server_.craftedLog());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("0 ", 0) == 0) {
      EXPECT_NE(line.find(" clean"), std::string::npos) << line;
    }
  }
}

}  // namespace
