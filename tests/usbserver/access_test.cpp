// The per-port access rules on their own: access-key answers and payloads,
// the device filter, VLAN visibility, the card-reader port and the kept
// answers of each connection.
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/sha.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "params/identity/productparams.h"
#include "params/store/paramstore.h"
#include "params/types/parambase.h"
#include "params/types/stringparam.h"
#include "tools/usbclientlib.h"
#include "usbserver/access/accesscontrol.h"
#include "usbserver/access/accesskey.h"
#include "usbserver/devices/portpower.h"
#include "usbserver/devices/usbdevicetable.h"
#include "usbserver/hooks.h"

namespace {

// Sets parameters for one test and puts the old values back.
class ParamScope {
 public:
  // Restores every key this scope touched. Keys written through setStatus go back through
  // setStatusValue, because they are read-only row parameters. Other keys go back through set. A
  // key the store no longer finds is skipped.
  ~ParamScope() {
    for (const auto& [key, value] : saved_) {
      Param* p = paramStore.find(key.c_str());
      if (!p) continue;
      if (StringParam* s = paramStore.findString(key.c_str()); s && volatile_.count(key)) s->setStatusValue(value.c_str());
      else p->set(value.c_str());
    }
  }
  // Only the first write of a key saves its savedText, so several set calls in one test still
  // restore the value from before the test. The parameter must exist, and set must return nonzero,
  // or the test fails with the key and the value.
  void set(const std::string& key, const std::string& value) {
    Param* p = paramStore.find(key.c_str());
    ASSERT_NE(nullptr, p) << key;
    if (!saved_.count(key)) saved_[key] = p->savedText();
    ASSERT_NE(0, p->set(value.c_str())) << key << "=" << value;
  }
  // Read-only row parameters the program itself writes.
  void setStatus(const std::string& key, const std::string& value) {
    // Status parameters save their current getText instead of savedText. They are also marked in
    // volatile_, so the destructor writes them back the same way.
    StringParam* p = paramStore.findString(key.c_str());
    ASSERT_NE(nullptr, p) << key;
    if (!saved_.count(key)) saved_[key] = p->getText();
    volatile_[key] = true;
    p->setStatusValue(value.c_str());
  }

 private:
  // Text each key had before the scope first changed it; later writes never overwrite an entry.
  std::map<std::string, std::string> saved_;
  // Keys that must be restored through setStatusValue rather than Param::set.
  std::map<std::string, bool> volatile_;
};

// Builds the access-key payload the client library sends: the records for keys, answered for
// challenge in SHA-1 or DES form.
std::vector<uint8_t> payload(const std::vector<usbclient::PortKey>& keys, uint32_t challenge, bool sha1) {
  return usbclient::keyPayload(keys, challenge, sha1);
}

}  // namespace

// The accepted lengths follow from the cases: 4 header bytes plus 12 per DES record ("ORV", 2
// records = 28) or 22 per SHA-1 record ("ORv", 20 records = 444). One byte short (27), the other
// format's length (16 for "ORv"), a wrong magic, or 40 records at their matching length 484 are
// all refused.
TEST(AccessKeyPayload, FormatsAndLengths) {
  struct Case {
    std::vector<uint8_t> bytes;
    int wellFormed;
    int sha1;
  };
  // Allocates at least 4 bytes so the magic and count can always be written, then resizes to the
  // wanted length. For length 3 only "ORV" is left and the count byte is cut off.
  auto make = [](const char* magic, int count, size_t length) {
    std::vector<uint8_t> p(length > 4 ? length : 4, 0);
    std::memcpy(p.data(), magic, 3);
    p[3] = static_cast<uint8_t>(count);
    p.resize(length);
    return p;
  };
  const Case cases[] = {
      {make("ORV", 0, 4), 1, 0},     {make("ORV", 2, 28), 1, 0},   {make("ORv", 1, 26), 1, 1},
      {make("ORv", 20, 444), 1, 1},  {make("ORV", 2, 27), 0, 0},   {make("ORv", 1, 16), 0, 0},
      {make("ORW", 1, 16), 0, 0},    {make("XRV", 1, 16), 0, 0},   {make("ORV", 40, 484), 0, 0},
      {make("ORV", 1, 3), 0, 0},
  };
  for (const Case& c : cases) {
    // Starts at -1 so a parse that never sets the format stays visible; the format is only
    // compared for payloads that parse.
    int sha1 = -1;
    EXPECT_EQ(c.wellFormed, parseAccessKeyPayload(c.bytes.data(), static_cast<int>(c.bytes.size()), &sha1))
        << c.bytes.size();
    if (c.wellFormed) {
      EXPECT_EQ(c.sha1, sha1);
    }
  }
  // A null buffer of length 0 with no format out-parameter is refused rather than parsed.
  EXPECT_EQ(0, parseAccessKeyPayload(nullptr, 0, nullptr));
}

TEST(AccessKeyAnswer, SaltAndTextComeFromTheChallenge) {
  // Challenge 0x12345678: the DES salt is B64[0x6a & 63] B64[0x62 & 63] =
  // "qi"; the SHA-1 text starts with B64[0x12] B64[0x34 & 63]
  // B64[0x56 & 63] B64[0x78 & 63] = "S0W4".
  uint8_t answer[11];
  cryptAnswerForKey("open-up", 0x12345678, answer);
  // 13 crypt characters (2 salt, 11 hash) plus the terminator.
  char full[14] = {};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  DES_fcrypt("open-up", "qi", full);
#pragma GCC diagnostic pop
  // The crypt result begins with its 2-character salt, so the 11-byte answer must equal the text
  // after it.
  EXPECT_EQ(0, std::memcmp(answer, full + 2, 11));

  uint8_t digest[20];
  sha1AnswerForKey("open-up", 0x12345678, digest);
  uint8_t expected[20];
  // sizeof includes the terminator; subtracting 1 hashes exactly the 4 challenge characters
  // followed by the key.
  const char text[] = "S0W4open-up";
  SHA1(reinterpret_cast<const unsigned char*>(text), sizeof text - 1, expected);
  EXPECT_EQ(0, std::memcmp(digest, expected, 20));
}

// A port counts as keyed only in mode "key" or "keyids" with a non-empty key. Modes "---" and
// "ids" give no answer, and both compute functions return 0 there.
TEST(AccessKeyAnswer, PortAnswersNeedAKeyedPort) {
  ParamScope params;
  uint8_t answer[20];
  params.set("zov_accctrl_4", "---");
  params.set("zov_keyval_4", "k4");
  EXPECT_EQ(0, computePortKeyCryptAnswer(4, 1, answer));
  EXPECT_EQ(0, isPortKeyed(4));
  params.set("zov_accctrl_4", "ids");
  EXPECT_EQ(0, computePortKeySha1Answer(4, 1, answer));
  for (const char* mode : {"key", "keyids"}) {
    params.set("zov_accctrl_4", mode);
    EXPECT_EQ(1, isPortKeyed(4)) << mode;
    // The port's answer equals sha1AnswerForKey of its configured key and the given challenge, in
    // both key modes.
    ASSERT_EQ(1, computePortKeySha1Answer(4, 99, answer));
    uint8_t expected[20];
    sha1AnswerForKey("k4", 99, expected);
    EXPECT_EQ(0, std::memcmp(answer, expected, 20));
  }
  params.set("zov_keyval_4", "");
  EXPECT_EQ(0, isPortKeyed(4));  // a key mode without a key leaves the port open
  EXPECT_EQ(0, computePortKeyCryptAnswer(4, 1, answer));
  // Ports 0 and 21 lie outside the range and report unkeyed.
  EXPECT_EQ(0, isPortKeyed(0));
  EXPECT_EQ(0, isPortKeyed(21));
}

// Port 6 is unkeyed and passes with any payload, even none. Keyed port 5 passes only when its
// first record answers the checked challenge c with the right key, in the format given.
TEST(AccessKeyCheck, RecordsDecidePerPort) {
  ParamScope params;
  params.set("zov_accctrl_5", "key");
  params.set("zov_keyval_5", "five");
  params.set("zov_accctrl_6", "---");
  const uint32_t c = 0xCAFEF00D;
  struct Case {
    const char* name;
    std::vector<usbclient::PortKey> keys;
    bool sha1;
    uint32_t challenge;
    int port5;
  };
  const Case cases[] = {
      {"right DES", {{5, "five"}}, false, c, 1},
      {"right SHA-1", {{5, "five"}}, true, c, 1},
      {"other challenge", {{5, "five"}}, true, c + 1, 0},
      {"wrong key", {{5, "fivE"}}, true, c, 0},
      {"no record for the port", {{6, "five"}}, false, c, 0},
      {"first record decides", {{5, "x"}, {5, "five"}}, false, c, 0},
      {"no records", {}, false, c, 0},
  };
  for (const Case& k : cases) {
    // The payload is built for k.challenge but always checked against c, which is how the "other
    // challenge" case fails.
    const std::vector<uint8_t> p = payload(k.keys, k.challenge, k.sha1);
    EXPECT_EQ(k.port5, checkAccessKeyAnswers(5, c, k.sha1, p.data(), static_cast<int>(p.size()))) << k.name;
    EXPECT_EQ(1, checkAccessKeyAnswers(6, c, k.sha1, p.data(), static_cast<int>(p.size()))) << k.name;
  }
  // Without a payload the keyed port is refused and the unkeyed port allowed.
  EXPECT_EQ(0, checkAccessKeyAnswers(5, c, 0, nullptr, 0));
  EXPECT_EQ(1, checkAccessKeyAnswers(6, c, 0, nullptr, 0));

  // 21 records: every keyed port is refused, even with its right answer.
  std::vector<usbclient::PortKey> many(21, usbclient::PortKey{9, "x"});
  // The right record comes first, so the refusal below comes from the record count of 21 alone (4
  // + 21 × 12 = 256 bytes).
  many[0] = {5, "five"};
  const std::vector<uint8_t> p = payload(many, c, false);
  EXPECT_EQ(0, checkAccessKeyAnswers(5, c, 0, p.data(), static_cast<int>(p.size())));
  EXPECT_EQ(1, checkAccessKeyAnswers(6, c, 0, p.data(), static_cast<int>(p.size())));
}

TEST(AccessKeyCheck, KeptAnswersAreCheckedAgainstTheKeyInForce) {
  ParamScope params;
  params.set("zov_accctrl_5", "key");
  params.set("zov_keyval_5", "five");
  UsbKeyAnswers kept;
  const std::vector<uint8_t> p = payload({{5, "five"}}, 4242, true);
  // The kept answers copy the whole payload together with its length, format and challenge, as a
  // connection keeps them after a list.
  std::memcpy(kept.payload, p.data(), p.size());
  kept.length = static_cast<uint16_t>(p.size());
  kept.sha1 = 1;
  kept.challenge = 4242;
  // The check is against the key in force now. Changing zov_keyval_5 below turns the same kept
  // answers into a refusal.
  EXPECT_EQ(0, checkKeptAccessKeyAnswers(5, kept));  // not marked valid: no answers
  kept.valid = 1;
  EXPECT_EQ(1, checkKeptAccessKeyAnswers(5, kept));
  params.set("zov_keyval_5", "new-five");
  EXPECT_EQ(0, checkKeptAccessKeyAnswers(5, kept));
}

TEST(AccessKeyCheck, KeptAnswersBelongToLiveConnectionsOnly) {
  UsbKeyAnswers a;
  a.valid = 1;
  a.challenge = 7;
  // Ids of no registered task: kept until another connection keeps its own.
  keepUsbKeyAnswers(-100, a);
  // The store keeps answers per connection id; keeping them for -101 drops those of -100, and
  // forgetting -101 empties it.
  UsbKeyAnswers out;
  ASSERT_EQ(1, keptUsbKeyAnswers(-100, &out));
  EXPECT_EQ(7u, out.challenge);
  keepUsbKeyAnswers(-101, a);
  EXPECT_EQ(0, keptUsbKeyAnswers(-100, &out));
  EXPECT_EQ(1, keptUsbKeyAnswers(-101, &out));
  forgetUsbKeyAnswers(-101);
  EXPECT_EQ(0, keptUsbKeyAnswers(-101, &out));
}

// Row 0 reads usb_vendid_1 and usb_prodid_1. In modes "ids" and "keyids" the row's
// "vendor:product" must occur in the list, separated by commas or spaces. The match is
// case-sensitive: "046D:C52B" is refused for "046d:c52b". An empty list refuses. Modes "---" and
// "key" ignore the list.
TEST(AccessDeviceFilter, VendorProductMustOccurInTheList) {
  ParamScope params;
  const int row = 0;
  params.setStatus("usb_vendid_1", "046d");
  params.setStatus("usb_prodid_1", "c52b");
  struct Case {
    const char* mode;
    const char* ids;
    int allowed;
  };
  const Case cases[] = {
      {"ids", "0781:5567,046d:c52b", 1}, {"keyids", "0781:5567 046d:c52b", 1}, {"ids", "046D:C52B", 0},
      {"ids", "0781:5567", 0},           {"ids", "", 0},                       {"---", "", 1},
      {"key", "0781:5567", 1},
  };
  for (const Case& c : cases) {
    params.set("zov_accctrl_7", c.mode);
    // An empty list is written around ParamScope::set, so its result is not asserted. It is still
    // restored, because the first case already saved the key.
    if (c.ids[0]) params.set("zov_vendprodIDs_7", c.ids);
    else paramStore.find("zov_vendprodIDs_7")->set("");
    EXPECT_EQ(c.allowed, isUsbPortAccessAllowed(row, 7)) << c.mode << " " << c.ids;
  }
  params.set("zov_accctrl_7", "---");
  // Port 0, port 21, row -1 and row USB_MAXDEVS are all outside the table and refused.
  EXPECT_EQ(0, isUsbPortAccessAllowed(row, 0));
  EXPECT_EQ(0, isUsbPortAccessAllowed(row, 21));
  EXPECT_EQ(0, isUsbPortAccessAllowed(-1, 7));
  EXPECT_EQ(0, isUsbPortAccessAllowed(USB_MAXDEVS, 7));
}

TEST(AccessVlan, PortAssignmentDecidesWhoSeesIt) {
  ParamScope params;
  params.set("ip4vlan_id_2", "42");
  // usb_ports_phy is a product setting, not a store parameter, so ParamScope cannot restore it; it
  // is saved and put back by hand.
  const uint32_t savedPorts = productParams().usb_ports_phy;
  productParams().usb_ports_phy = 4;
  struct Case {
    const char* assigned;
    int vlan;
    int visible;
  };
  // Above usb_ports_phy (4): only connections without VLAN.
  const Case cases[] = {
      {"0", -1, 1}, {"0", 42, 1}, {"2", 42, 1}, {"2", 43, 0}, {"2", -1, 0},
      {"4", -1, 0}, {"5", -1, 1}, {"5", 42, 0}, {"21", -1, 1}, {"21", 42, 0},
  };
  for (const Case& c : cases) {
    params.set("zov_2vlan_8", c.assigned);
    // Assignment 0 shows the port to every connection. Assignment 2 shows it only to VLAN 42, the
    // id set for interface 2. -1 stands for a connection without VLAN.
    EXPECT_EQ(c.visible, isPortVisibleOnVlan(8, c.vlan)) << c.assigned << " on " << c.vlan;
  }
  // Without a connection the port is never visible.
  EXPECT_EQ(0, isPortVisibleOnConnectionVlan(8, nullptr));
  productParams().usb_ports_phy = savedPorts;
}

namespace {

// Return value of the fake reader query: nonzero means the query succeeded.
int readerAnswer = 1;
// State the fake query reports for the reader.
int readerState = 0;
bool queryReader(int* state) {
  *state = readerState;
  return readerAnswer != 0;
}
// Only the reader-query hook is set; every other board hook is null.
const UsbBoardHooks kReaderBoard = {nullptr, queryReader, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// Port 1 is unavailable only when a board is installed, its query succeeds and it reports state 0.
// Other ports never are.
TEST(AccessCardReader, OnlyPortOneWhileTheReaderIsAbsent) {
  EXPECT_EQ(0, isUsbPortUnavailable(1));  // no board
  setUsbBoardHooks(&kReaderBoard);
  readerState = 0;
  EXPECT_EQ(1, isUsbPortUnavailable(1));
  EXPECT_EQ(0, isUsbPortUnavailable(2));
  readerState = 1;
  EXPECT_EQ(0, isUsbPortUnavailable(1));
  readerState = 0;
  readerAnswer = 0;  // the query fails: the port is a USB port
  EXPECT_EQ(0, isUsbPortUnavailable(1));
  readerAnswer = 1;
  // Removes the board again so later tests run without one.
  setUsbBoardHooks(nullptr);
}

// Each switch is read from its own parameter for port 9, independently of the other.
TEST(AccessSwitches, SecureAndPreResetFollowTheirParameters) {
  ParamScope params;
  params.set("zov_sec_9", "on");
  params.set("zov_prereset_9", "off");
  EXPECT_EQ(1, isPortSecureOnly(9));
  EXPECT_EQ(0, isPortPreResetEnabled(9));
  params.set("zov_sec_9", "off");
  params.set("zov_prereset_9", "on");
  EXPECT_EQ(0, isPortSecureOnly(9));
  EXPECT_EQ(1, isPortPreResetEnabled(9));
}
