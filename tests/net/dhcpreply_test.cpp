// Reading replies: which are taken, what each option gives, and the lease
// timers. Replies come from the LAN: short, overrunning and odd-length
// options must never be read past the datagram.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/dhcp/dhcpmessage.h"
#include "net/dhcp/dhcpreply.h"

#include <gtest/gtest.h>

namespace {

// Client hardware address that reply() writes into chaddr at offset 28 and that every acceptance
// check is asked to match.
const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// Transaction id that reply() writes at offset 4; isReplyFor compares it with the same four bytes.
const uint8_t kXid[4] = {0xde, 0xad, 0xbe, 0xef};

// A reply of the fixed part plus the given option bytes (no end mark
// added), with exactly that many bytes in the vector.
std::vector<uint8_t> reply(const std::vector<uint8_t>& options) {
  // 240 bytes are the fixed BOOTP fields (236) plus the four-byte magic cookie, so options begin
  // at offset 240 and a vector of exactly 240 is the shortest reply that can be accepted.
  std::vector<uint8_t> r(240);
  // Byte 0 is op (2, a reply), byte 1 the hardware type (1, Ethernet) and byte 2 the hardware
  // address length, 6 to match kMac.
  r[0] = 2;
  r[1] = 1;
  r[2] = 6;
  std::memcpy(r.data() + 4, kXid, 4);
  std::memcpy(r.data() + 28, kMac, 6);
  // The cookie fills offsets 236 to 239, which is why the wrong-cookie case alters byte 239.
  std::memcpy(r.data() + 236, kDhcpMagicCookie, 4);
  const uint8_t yiaddr[4] = {10, 0, 0, 5};
  std::memcpy(r.data() + 16, yiaddr, 4);
  // Bytes are appended as given, with no end mark or padding, so malformed tails reach the parser
  // exactly as written.
  for (uint8_t byte : options) r.push_back(byte);
  return r;
}

// Returns the address in network byte order as inet_pton stores it, the order the parsed fields
// are compared in; the result of inet_pton is not checked, so only valid literals may be passed.
uint32_t ip(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

TEST(DhcpReplyAcceptance, OnlyRepliesToOurRequestAreTaken) {
  struct Case {
    const char* what;
    size_t offset;   // byte to change, or 0 for none
    uint8_t value;
    size_t length;   // bytes handed over
    int taken;
  } cases[] = {
      {"a matching reply", 0, 2, 240, 1},
      {"239 bytes", 0, 2, 239, 0},
      {"op 1 (a request)", 0, 1, 240, 0},
      {"another xid", 7, 0xee, 240, 0},
      {"another chaddr", 33, 0x56, 240, 0},
      {"a wrong cookie", 239, 0x64, 240, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> r = reply({kOptEnd});
    // Each case starts from a fresh 241-byte reply; the no-change case writes 2 into offset 0,
    // which already holds 2. Offsets 7 and 33 are the last bytes of xid (4 to 7) and chaddr (28 to
    // 33).
    r[c.offset] = c.value;
    // The length handed over may be shorter than the vector: the 239-byte case drops the last
    // cookie byte although the buffer holds it.
    EXPECT_EQ(isReplyFor(r.data(), c.length, kMac, kXid), c.taken) << c.what;
  }
  // A short datagram in a larger buffer holding an old good reply is still
  // refused: only the received length counts.
  std::vector<uint8_t> stale = reply({kOptEnd});
  EXPECT_EQ(isReplyFor(stale.data(), 100, kMac, kXid), 0);
}

TEST(DhcpReplyAcceptance, OnlyUsableHostAddressesAreTaken) {
  // yiaddr, the netmask option ("" none), the message type (0: BOOTP) and
  // the address offered before.
  struct Case {
    const char* yiaddr;
    const char* mask;
    uint8_t type;
    const char* earlier;
    int taken;
  } cases[] = {
      {"10.0.0.5", "255.255.255.0", kDhcpAck, "0.0.0.0", 1},
      {"10.0.0.5", "", kDhcpOffer, "0.0.0.0", 1},
      {"10.0.0.5", "", 0, "0.0.0.0", 1},
      {"10.0.1.255", "255.255.0.0", kDhcpAck, "0.0.0.0", 1},
      {"224.0.0.5", "255.255.255.0", kDhcpAck, "0.0.0.0", 0},
      {"255.255.255.255", "255.255.255.0", kDhcpAck, "0.0.0.0", 0},
      {"127.0.0.5", "255.255.255.0", kDhcpAck, "0.0.0.0", 0},
      {"169.254.7.8", "255.255.0.0", kDhcpOffer, "0.0.0.0", 0},
      {"0.1.2.3", "255.255.255.0", 0, "0.0.0.0", 0},
      {"10.0.0.255", "255.255.255.0", kDhcpAck, "0.0.0.0", 0},   // the subnet's broadcast
      {"10.0.0.255", "", kDhcpAck, "0.0.0.0", 0},
      {"10.0.0.128", "255.255.255.128", kDhcpAck, "0.0.0.0", 0}, // the subnet itself
      {"10.0.0.5", "255.0.255.0", kDhcpAck, "0.0.0.0", 0},       // mask not contiguous
      {"10.0.0.5", "255.255.255.254", kDhcpAck, "0.0.0.0", 0},   // no room for a host
      {"0.0.0.0", "", kDhcpAck, "10.0.0.7", 1},                  // the earlier offer stays
      {"0.0.0.0", "", kDhcpAck, "0.0.0.0", 0},
      {"224.0.0.5", "", kDhcpNak, "0.0.0.0", 1},                 // a NAK offers nothing
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> options;
    // Type 0 leaves option 53 out altogether, which is how a BOOTP reply looks.
    if (c.type) options = {53, 1, c.type};
    if (c.mask[0]) {
      const uint32_t mask = ip(c.mask);
      // The bytes are taken in memory order; since ip() yields network order, option 1 carries the
      // mask most significant byte first.
      const auto* b = reinterpret_cast<const uint8_t*>(&mask);
      options.insert(options.end(), {1, 4, b[0], b[1], b[2], b[3]});
    }
    // 255 is the end mark; reply() adds none itself.
    options.push_back(255);
    std::vector<uint8_t> r = reply(options);
    const uint32_t yiaddr = ip(c.yiaddr);
    std::memcpy(r.data() + 16, &yiaddr, 4);
    EXPECT_EQ(offersUsableAddress(r.data(), r.size(), ip(c.earlier)), c.taken)
        << c.yiaddr << " mask " << c.mask << " type " << int(c.type);
  }
}

TEST(DhcpReplyOptions, EachOptionIsUsedOnlyWhenItsLengthFits) {
  struct Case {
    const char* what;
    std::vector<uint8_t> options;
    uint32_t dnsPrimary, dnsSecondary;
    bool hasNameServers;
    uint32_t netmask, router, serverId;
  } cases[] = {
      {"option 6 with two servers", {6, 8, 10, 0, 0, 53, 10, 0, 0, 54, 255}, ip("10.0.0.53"), ip("10.0.0.54"), true, 0, 0, 0},
      {"option 6 of length 4 clears the second", {6, 4, 10, 0, 0, 53, 255}, ip("10.0.0.53"), 0, true, 0, 0, 0},
      {"option 6 of length 5: no second server", {6, 5, 10, 0, 0, 53, 9, 255}, ip("10.0.0.53"), 0, true, 0, 0, 0},
      {"option 6 of length 3 is ignored", {6, 3, 10, 0, 0, 255}, 0, 0, false, 0, 0, 0},
      {"netmask, router, server id",
       {1, 4, 255, 255, 255, 0, 3, 8, 10, 0, 0, 1, 10, 0, 0, 2, 54, 4, 10, 0, 0, 9, 255},
       0, 0, false, ip("255.255.255.0"), ip("10.0.0.1"), ip("10.0.0.9")},
      {"short address options are ignored", {1, 2, 255, 255, 3, 0, 54, 3, 1, 2, 3, 255}, 0, 0, false, 0, 0, 0},
      {"pads are skipped", {0, 0, 0, 1, 4, 255, 0, 0, 0, 255}, 0, 0, false, ip("255.0.0.0"), 0, 0},
      {"an option running past the end ends the walk", {1, 4, 255, 255, 255, 0, 3, 9, 10, 0, 0, 1}, 0, 0, false, ip("255.255.255.0"), 0, 0},
      {"a code without its length byte", {1, 4, 255, 255, 255, 0, 3}, 0, 0, false, ip("255.255.255.0"), 0, 0},
      {"nothing after the end mark", {255, 1, 4, 255, 255, 255, 0}, 0, 0, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> r = reply(c.options);
    DhcpReplyInfo info;
    // parseDhcpReply returns 1 in every case here: skipped or truncated options end or shorten the
    // walk without failing the whole parse.
    ASSERT_EQ(parseDhcpReply(r.data(), r.size(), info), 1) << c.what;
    EXPECT_EQ(info.hasNameServers, c.hasNameServers) << c.what;
    EXPECT_EQ(info.dnsPrimary, c.dnsPrimary) << c.what;
    EXPECT_EQ(info.dnsSecondary, c.dnsSecondary) << c.what;
    EXPECT_EQ(info.netmask, c.netmask) << c.what;
    EXPECT_EQ(info.router, c.router) << c.what;
    EXPECT_EQ(info.serverId, c.serverId) << c.what;
    // yiaddr comes from the fixed part, so no option layout affects it.
    EXPECT_EQ(info.yiaddr, ip("10.0.0.5")) << c.what;
  }
}

TEST(DhcpReplyOptions, TimesAndTypeNeedTheirExactLength) {
  struct Case {
    const char* what;
    std::vector<uint8_t> options;
    bool hasLease;
    uint32_t lease, t1, t2;
    int type;
  } cases[] = {
      {"lease, T1, T2, ACK",
       {53, 1, 5, 51, 4, 0, 0, 0x0e, 0x10, 58, 4, 0, 0, 0, 100, 59, 4, 0, 0, 1, 0, 255}, true, 3600, 100, 256, 5},
      {"a 5-byte lease is ignored", {51, 5, 0, 0, 0x0e, 0x10, 0, 255}, false, 0, 0, 0, 0},
      {"a 3-byte T1 is ignored", {58, 3, 0, 0, 100, 255}, false, 0, 0, 0, 0},
      {"an empty message type is ignored", {53, 0, 255}, false, 0, 0, 0, 0},
      {"a longer message type uses its first byte", {53, 2, 6, 9, 255}, false, 0, 0, 0, 6},
  };
  // Option 51 bytes 0, 0, 0x0e, 0x10 give 3600, option 58 bytes 0, 0, 0, 100 give 100 and option
  // 59 bytes 0, 0, 1, 0 give 256, all big-endian; lease and timers count only at exactly four
  // bytes, while the message type needs at least one.
  for (const Case& c : cases) {
    const std::vector<uint8_t> r = reply(c.options);
    DhcpReplyInfo info;
    parseDhcpReply(r.data(), r.size(), info);
    EXPECT_EQ(info.hasLease, c.hasLease) << c.what;
    EXPECT_EQ(info.leaseRaw, c.lease) << c.what;
    EXPECT_EQ(info.t1Raw, c.t1) << c.what;
    EXPECT_EQ(info.t2Raw, c.t2) << c.what;
    EXPECT_EQ(info.messageType, c.type) << c.what;
    // getDhcpMessageType must agree with the full parse in every case, so both option walks keep
    // the same length rules.
    EXPECT_EQ(getDhcpMessageType(r.data(), r.size()), c.type) << c.what;
  }
  // The type walk stops at an overrun, too: the 53 behind it is not seen.
  const std::vector<uint8_t> overrun = reply({12, 200, 'a', 53, 1, 5});
  EXPECT_EQ(getDhcpMessageType(overrun.data(), overrun.size()), 0);
  // With 239 bytes the fixed part is incomplete, so the type is 0 before any option is read.
  EXPECT_EQ(getDhcpMessageType(overrun.data(), 239), 0);
}

TEST(DhcpReplyOptions, NamesAreCutAndTerminated) {
  // Option 12 with 70 bytes of 'h', then option 15 with 8 bytes, then the end mark.
  std::vector<uint8_t> options = {12, 70};
  options.insert(options.end(), 70, 'h');
  options.insert(options.end(), {15, 8, 'e', 'x', '.', 't', 'e', 's', 't', '!', 255});
  const std::vector<uint8_t> r = reply(options);
  DhcpReplyInfo info;
  parseDhcpReply(r.data(), r.size(), info);
  EXPECT_TRUE(info.hasHostName);
  // The 70-byte name is cut to its first 63 bytes and terminated.
  EXPECT_EQ(std::string(info.hostName), std::string(63, 'h'));
  // The domain is kept byte for byte, '!' included: no character is filtered.
  EXPECT_EQ(std::string(info.domain), "ex.test!");
  // A 239-byte buffer fails the parse, and hasHostName reads false afterwards although this same
  // info held a name from the call before.
  EXPECT_EQ(parseDhcpReply(r.data(), 239, info), 0);
  EXPECT_FALSE(info.hasHostName);
}

TEST(DhcpLeaseTimes, TimersAreClampedAndOrdered) {
  struct Case {
    const char* what;
    uint32_t lease, t1, t2;
    uint32_t wantLease, wantT1, wantT2;
  } cases[] = {
      {"defaults of a 3600 s lease", 3600, 0, 0, 3600, 1800, 3150},
      {"given timers", 3600, 600, 900, 3600, 600, 900},
      {"infinite lease", 0xffffffffu, 600, 900, 0, 0, 0},
      {"lease of 2^26 s becomes 2^25", 1u << 26, 0, 0, 1u << 25, 1u << 24, 29360128},
      {"T1 above T2", 3600, 3000, 2000, 3600, 1800, 3150},
      {"T1 equal to T2", 3600, 2000, 2000, 3600, 1800, 3150},
      {"T2 above the lease", 3600, 600, 4000, 3600, 1800, 3150},
      {"only T1 given", 3600, 600, 0, 3600, 1800, 3150},
      // About 284 days with a small renewal time: still within the clamps.
      {"long lease, small T1", 24537600, 60, 120, 24537600, 60, 120},
      {"huge T1 and T2 against a long lease", 1u << 25, 0xfffffff0u, 0xfffffff8u, 1u << 25, 1u << 24, 29360128},
  };
  // Defaults are half the lease for T1 and seven eighths for T2, so 3600 gives 1800 and 3150.
  // Leases are capped at 2^25 s: 2^26 becomes 33554432, with T1 16777216 and T2 29360128. Given
  // timers stay only when 0 < T1 < T2 < lease; otherwise both defaults return. 24537600 lies below
  // the cap, and 0xffffffff gives zeros.
  for (const Case& c : cases) {
    const DhcpLeaseTimes t = dhcpLeaseTimes(c.lease, c.t1, c.t2);
    EXPECT_EQ(t.lease, c.wantLease) << c.what;
    EXPECT_EQ(t.t1, c.wantT1) << c.what;
    EXPECT_EQ(t.t2, c.wantT2) << c.what;
    // The order is checked only for a finite lease, because an infinite one comes back as all
    // zeros.
    if (t.lease) {
      EXPECT_LT(t.t1, t.t2) << c.what;
      EXPECT_LT(t.t2, t.lease) << c.what;
    }
  }
}

}  // namespace
