// Port power timers and the published side of a device's life: row
// parameters, port LEDs and use counters, notification and relay events,
// and the per-row accessor.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "params/identity/productparams.h"
#include "params/store/paramstore.h"
#include "params/types/intparam.h"
#include "params/types/stringparam.h"
#include "platform/simusb/usbhost_sim.h"
#include "runtime/task/uptime.h"
#include "usbserver/devices/portpower.h"
#include "usbserver/devices/publishedparams.h"
#include "usbserver/devices/usbdevicetable.h"
#include "usbserver/discovery/usbscan.h"
#include "usbserver/hooks.h"
#include "usbserver/support/usb_table_fixture.h"

namespace {

// What the board and the event hooks were asked to do.
struct Recorder {
  // Every call of the board's power hook in order: port index and whether it was switched on.
  std::vector<std::pair<int, bool>> power;  // port index, on
  // Every LED call in order; ledOf reads the latest state of one port.
  std::vector<std::pair<int, int>> leds;    // port, state
  int inUse = 0;
  int addressPattern = 0;
  int beeps = 0;
  std::vector<UsbDeviceEvent> events;
  std::vector<std::string> owners;  // owner texts of the events
  std::vector<int> relay;
  // What the card reader query hands back; -1 makes the hook report failure.
  int cardReader = -1;  // -1: the query fails

  // The last state recorded for port, 0 when the port was never set.
  int ledOf(int port) const {
    int state = 0;
    for (const auto& [p, s] : leds)
      if (p == port) state = s;
    return state;
  }
};

// The hook lambdas capture nothing and reach the current test's Recorder through this pointer,
// which HookScope sets and clears.
Recorder* recorder = nullptr;

// Each entry records into the Recorder field of its kind; the order of the entries follows the
// fields of UsbBoardHooks.
const UsbBoardHooks kBoard = {
    [](int index, bool on) {
      recorder->power.emplace_back(index, on);
      return true;
    },
    [](int* state) {
      if (recorder->cardReader < 0) return false;
      *state = recorder->cardReader;
      return true;
    },
    [](int port, int state) { recorder->leds.emplace_back(port, state); },
    [] { ++recorder->inUse; },
    [] { ++recorder->addressPattern; },
    [] { ++recorder->beeps; },
};

// The owner text is copied into a std::string, a null owner stored as "".
const UsbEventHooks kEvents = {
    [](const UsbDeviceEvent& e) {
      recorder->events.push_back(e);
      recorder->owners.push_back(e.owner ? e.owner : "");
    },
    [](int event) { recorder->relay.push_back(event); },
};

// Row parameters are numbered from 1: row 0 of stem "usb_manu_" is "usb_manu_1". A missing
// parameter gives "(missing)", so the failing assertion shows it.
std::string rowText(const char* stem, int row) {
  StringParam* p = paramStore.findString((stem + std::to_string(row + 1)).c_str());
  return p ? p->getText() : "(missing)";
}

int rowNumber(const char* stem, int row) {
  IntParam* p = paramStore.findInt((stem + std::to_string(row + 1)).c_str());
  return p ? p->value() : -1;
}

// The bytes go into memory in the order given, i.e. network byte order: ip4(192, 168, 1, 10) has
// 192 in its first byte.
uint32_t ip4(int a, int b, int c, int d) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
                            static_cast<uint8_t>(d)};
  uint32_t word;
  std::memcpy(&word, bytes, 4);
  return word;
}

// Installs both hook tables for one test and points recorder at data; the destructor removes them,
// so tests without a scope run with no board.
class HookScope {
 public:
  HookScope() {
    recorder = &data;
    setUsbBoardHooks(&kBoard);
    setUsbEventHooks(&kEvents);
  }
  ~HookScope() {
    setUsbBoardHooks(nullptr);
    setUsbEventHooks(nullptr);
    recorder = nullptr;
  }
  Recorder data;
};

}  // namespace

// Timeline: off at 0 with 50; at 30 switched off again with 50, so the deadline moves to 80; at 60
// the first deadline has passed but the port stays off; at 85 it comes on once and its deadline
// reads 0.
TEST(UsbPortPower, PortComesBackWhenItsTimeHasPassed) {
  HookScope hooks;
  Recorder& r = hooks.data;
  powerOffUsbPortFor(4, 50);
  ASSERT_EQ(1u, r.power.size());
  EXPECT_EQ(std::make_pair(4, false), r.power[0]);
  EXPECT_GT(usbPortPowerOffDeadline(4), 0);
  powerOnExpiredUsbPorts();
  EXPECT_EQ(1u, r.power.size());
  shiftUptimeForTesting(30);
  powerOffUsbPortFor(4, 50);  // switched off again: the later deadline holds
  shiftUptimeForTesting(30);
  powerOnExpiredUsbPorts();
  EXPECT_EQ(2u, r.power.size());
  shiftUptimeForTesting(25);
  powerOnExpiredUsbPorts();
  ASSERT_EQ(3u, r.power.size());
  EXPECT_EQ(std::make_pair(4, true), r.power[2]);
  EXPECT_EQ(0, usbPortPowerOffDeadline(4));
  powerOnExpiredUsbPorts();
  EXPECT_EQ(3u, r.power.size());  // once only

  // Port 20 and port -1 are out of range: no switching and no deadline.
  powerOffUsbPortFor(20, 10);
  powerOffUsbPortFor(-1, 10);
  EXPECT_EQ(3u, r.power.size());
  EXPECT_EQ(0, usbPortPowerOffDeadline(20));
}

// No HookScope here, so no board: the deadline still starts and clears, and the card reader query
// returns 0.
TEST(UsbPortPower, WithoutBoardNothingIsSwitchedButTheTimerRuns) {
  powerOffUsbPortFor(0, 10);
  EXPECT_GT(usbPortPowerOffDeadline(0), 0);
  shiftUptimeForTesting(10);
  powerOnExpiredUsbPorts();
  EXPECT_EQ(0, usbPortPowerOffDeadline(0));
  int state = 5;
  EXPECT_EQ(0, queryUsbCardReader(&state));
}

class PublishedParamsTest : public UsbTableFixture {
 protected:
  // The use counters are reset so each test starts from the same values; the hub on 1-1 gives the
  // devices below their port numbers.
  void SetUp() override {
    UsbTableFixture::SetUp();
    resetUsbPortUseCounters();
    plug("1-1", "hub 4");  // product 353: hub port n is USB port n
  }
  void TearDown() override {
    // DeviceLifeOnAPortLedModel sets this to 20; putting it back to 0 keeps later releases from
    // switching port 3 off.
    if (Param* p = paramStore.find("zov_poffdura_3")) p->set("0");
    UsbTableFixture::TearDown();
  }
  // Plugs and scans: the row of the device.
  int attach(const std::string& devpath, const std::string& kind) {
    plug(devpath, kind);
    rescanUsbDevices();
    return rowOf(devpath);
  }
  // What CONNECT does once its reply went out.
  void connect(int row, uint32_t owner, const char* name) {
    // The owner address is noted and the row put IN_USE before publishing, so the published owner
    // text sees both.
    noteUsbRowOwnerAddress(row, owner);
    usbDeviceTable[row].setRowState(UsbRowState::IN_USE);
    publishUsbDeviceConnected(row, name);
  }
  void release(int row) {
    // Published while the row is still IN_USE, then the row goes back to PRESENT.
    publishUsbDeviceReleased(row);
    usbDeviceTable[row].setRowState(UsbRowState::PRESENT);
  }
};

TEST_F(PublishedParamsTest, DeviceLifeOnAPortLedModel) {
  HookScope hooks;
  Recorder& r = hooks.data;
  // An empty serial is published as "?", and the underscore of the product shows as a space.
  const int row = attach("1-1.3", "loopback manufacturer=Acme product=Echo_Box serial=");
  ASSERT_GE(row, 0);
  ASSERT_EQ(3, usbDeviceTable[row].port);
  EXPECT_EQ("Acme", rowText("usb_manu_", row));
  EXPECT_EQ("Echo Box", rowText("usb_prod_", row));
  EXPECT_EQ("?", rowText("usb_sern_", row));
  char id[8];
  std::snprintf(id, sizeof id, "%04x", usbDeviceTable[row].idVendor & 0xffff);
  EXPECT_EQ(id, rowText("usb_vendid_", row));
  std::snprintf(id, sizeof id, "%04x", usbDeviceTable[row].idProduct & 0xffff);
  EXPECT_EQ(id, rowText("usb_prodid_", row));
  EXPECT_EQ(3, rowNumber("usb_slot_", row));
  EXPECT_EQ("Available", rowText("usb_owner_", row));
  // LED states seen here: 1 with a device present, 2 while in use, 0 with the port empty. Counters
  // are indexed from 0, so port 3 is usbPortUseCounters[2].
  EXPECT_EQ(1, r.ledOf(3));
  EXPECT_EQ(100, usbPortUseCounters[2].load());
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(USB_EVENT_ATTACHED, r.events.back().code);
  EXPECT_EQ(3, r.events.back().port);
  EXPECT_EQ(0x10000, r.relay.back());

  // With an off duration of 20 on port 3, the release switches port index 2 off; its deadline lies
  // 200 uptimeCs after the release.
  paramStore.find("zov_poffdura_3")->set("20");
  connect(row, ip4(192, 168, 1, 10), "desk-12");
  // The owner is the name followed by the IPv4 address with each octet padded to three digits.
  EXPECT_EQ("desk-12 (192.168.001.010)", rowText("usb_owner_", row));
  EXPECT_EQ(2, r.ledOf(3));
  EXPECT_EQ(USB_EVENT_CONNECTED, r.events.back().code);
  EXPECT_EQ("desk-12 (192.168.001.010)", r.owners.back());
  EXPECT_EQ(0x40000, r.relay.back());

  const int64_t before = uptimeCs();
  release(row);
  EXPECT_EQ("Available", rowText("usb_owner_", row));
  EXPECT_EQ(1, r.ledOf(3));
  EXPECT_EQ(USB_EVENT_DISCONNECTED, r.events.back().code);
  EXPECT_EQ("desk-12 (192.168.001.010)", r.owners.back());
  EXPECT_EQ(0x80000, r.relay.back());
  ASSERT_FALSE(r.power.empty());
  EXPECT_EQ(std::make_pair(2, false), r.power.back());
  EXPECT_GE(usbPortPowerOffDeadline(2), before + 200);
  EXPECT_LE(usbPortPowerOffDeadline(2), uptimeCs() + 200);
  shiftUptimeForTesting(200);
  powerOnExpiredUsbPorts();
  EXPECT_EQ(std::make_pair(2, true), r.power.back());

  unplug("1-1.3");
  // The row is only cleared by a rescan once the quarantine has passed.
  passQuarantine();
  rescanUsbDevices();
  EXPECT_EQ(USB_EVENT_DETACHED, r.events.back().code);
  EXPECT_EQ("-", rowText("usb_manu_", row));
  EXPECT_EQ("-", rowText("usb_owner_", row));
  EXPECT_EQ("", rowText("usb_vendid_", row));
  EXPECT_EQ(0, rowNumber("usb_slot_", row));
  EXPECT_EQ(0, r.ledOf(3));
  EXPECT_EQ(0, usbPortUseCounters[2].load());
  EXPECT_EQ(0x20000, r.relay.back());
}

TEST_F(PublishedParamsTest, ReleaseSwitchesThePortOffOnlyWhenAsked) {
  HookScope hooks;
  Recorder& r = hooks.data;
  const int plain = attach("1-1.3", "loopback");
  connect(plain, 0, nullptr);
  release(plain);
  // zov_poffdura_ is 0 here (see TearDown), so a plain device's release switches nothing.
  EXPECT_TRUE(r.power.empty());  // zov_poffdura_ 0
  // 088e:5036 stays off 3 s after a release all the same.
  const int special = attach("1-1.4", "loopback vid=088e pid=5036");
  connect(special, 0, nullptr);
  const int64_t before = uptimeCs();
  release(special);
  ASSERT_EQ(1u, r.power.size());
  EXPECT_EQ(std::make_pair(3, false), r.power[0]);
  EXPECT_GE(usbPortPowerOffDeadline(3), before + 300);
  // A release without a counted connection leaves the count alone.
  release(special);
  EXPECT_EQ(100, usbPortUseCounters[3].load());
  EXPECT_EQ(1, r.ledOf(4));
}

TEST_F(PublishedParamsTest, OwnerWithoutNameOrIpv4Address) {
  HookScope hooks;
  const int row = attach("1-1.3", "loopback");
  connect(row, ip4(10, 0, 0, 7), nullptr);
  EXPECT_EQ("010.000.000.007", rowText("usb_owner_", row));
  release(row);
  // An owner address of 0 shows as "----" after the name.
  connect(row, 0, "v6-client");  // not an IPv4 peer
  EXPECT_EQ("v6-client (----)", rowText("usb_owner_", row));
  release(row);
}

// Both devices sit behind the hub on the same USB port: the LED stays on until the second one
// leaves.
TEST_F(PublishedParamsTest, LedStaysWhileADeviceIsLeftOnThePort) {
  HookScope hooks;
  Recorder& r = hooks.data;
  plug("1-1.2", "hub 4");
  const int a = attach("1-1.2.1", "loopback");
  const int b = attach("1-1.2.2", "hid");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const int port = usbDeviceTable[a].port;
  ASSERT_EQ(port, usbDeviceTable[b].port);
  EXPECT_EQ(1, r.ledOf(port));
  unplug("1-1.2.1");
  passQuarantine();
  rescanUsbDevices();
  EXPECT_EQ(1, r.ledOf(port));
  unplug("1-1.2.2");
  passQuarantine();
  rescanUsbDevices();
  EXPECT_EQ(0, r.ledOf(port));
}

// Removal while in use clears owner, LED and counter at once; the later release only resets the
// owner text to "Available" and does not count down again.
TEST_F(PublishedParamsTest, UnpluggedWhileInUseEndsAvailable) {
  HookScope hooks;
  Recorder& r = hooks.data;
  const int row = attach("1-1.3", "loopback");
  connect(row, ip4(192, 168, 1, 10), "x");
  publishUsbDeviceRemoved(row);
  EXPECT_EQ("-", rowText("usb_owner_", row));
  EXPECT_EQ(0, r.ledOf(3));
  EXPECT_EQ(0, usbPortUseCounters[2].load());  // the connection left without its device
  release(row);
  EXPECT_EQ("Available", rowText("usb_owner_", row));
  EXPECT_EQ(0, usbPortUseCounters[2].load());
}

TEST_F(PublishedParamsTest, CardReaderPortIsNotPublished) {
  HookScope hooks;
  Recorder& r = hooks.data;
  // A card reader query answering 0 makes port 1 unpublished: its event still goes out, but no
  // relay code, LED or row text.
  r.cardReader = 0;
  const int row = attach("1-1.1", "loopback");
  ASSERT_GE(row, 0);
  ASSERT_EQ(1, usbDeviceTable[row].port);
  ASSERT_EQ(1u, r.events.size());  // the event still goes out
  EXPECT_EQ(1, r.events[0].port);
  EXPECT_TRUE(r.relay.empty());
  EXPECT_TRUE(r.leds.empty());
  EXPECT_EQ("-", rowText("usb_manu_", row));
}

TEST_F(PublishedParamsTest, RelayCodesOfPortOne) {
  HookScope hooks;
  Recorder& r = hooks.data;
  const int row = attach("1-1.1", "loopback");
  connect(row, 0, nullptr);
  release(row);
  // Port 1 gets the codes 0x1000, 0x4000 and 0x8000, where port 3 got 0x10000, 0x40000 and 0x80000
  // in DeviceLifeOnAPortLedModel.
  EXPECT_EQ((std::vector<int>{0x1000, 0x4000, 0x8000}), r.relay);
}

TEST_F(PublishedParamsTest, DeviceInfoItems) {
  const int row = attach("1-1.3", "loopback vid=abcd pid=12ef manufacturer=M product=P serial=S");
  char out[32];
  struct Case {
    int item;
    const char* text;
  };
  // Item 4 is the owner address, "----" before a connection, and item 5 is empty until one is
  // made; item 9 gives "id err !!". Each call returns the text's length.
  const Case cases[] = {{1, "M"}, {2, "P"}, {3, "S"}, {4, "----"}, {5, ""}, {6, "0x12EF"}, {7, "0xABCD"}, {9, "id err !!"}};
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(std::strlen(c.text)), getUsbDeviceInfo(row, c.item, out, sizeof out)) << c.item;
    EXPECT_STREQ(c.text, out) << c.item;
  }
  connect(row, ip4(1, 2, 3, 4), nullptr);
  EXPECT_EQ(1, getUsbDeviceInfo(row, 5, out, sizeof out));
  EXPECT_EQ(15, getUsbDeviceInfo(row, 4, out, sizeof out));
  EXPECT_STREQ("001.002.003.004", out);
  release(row);
  // A text that does not fit is left out.
  EXPECT_EQ(0, getUsbDeviceInfo(row, 2, out, 1));
  // Only one device is attached, so the last row is free; a free row, a negative row and a null
  // buffer all give -1.
  EXPECT_EQ(-1, getUsbDeviceInfo(USB_MAXDEVS - 1, 1, out, sizeof out));  // a free row
  EXPECT_EQ(-1, getUsbDeviceInfo(-1, 1, out, sizeof out));
  EXPECT_EQ(-1, getUsbDeviceInfo(row, 1, nullptr, 0));
}


// A model with one USB LED: the ports of product 353, another product id.
class SingleLedParams : public UsbTableFixture {
 protected:
  // The test switches the product id to 326, so it is saved here and put back in TearDown.
  void SetUp() override {
    UsbTableFixture::SetUp();
    resetUsbPortUseCounters();
    savedProduct_ = productParams().product_id;
    plug("1-1", "hub 4");
  }
  void TearDown() override {
    productParams().product_id = savedProduct_;
    UsbTableFixture::TearDown();
  }
  uint32_t savedProduct_ = 0;
};

TEST_F(SingleLedParams, StatusLedShowsUseUntilTheLastRelease) {
  HookScope hooks;
  Recorder& r = hooks.data;
  plug("1-1.2", "loopback");
  plug("1-1.3", "hid");
  // Scanned while still on product 353 so the ports are assigned as there; the product change only
  // then takes effect.
  rescanUsbDevices();  // ports as on product 353
  productParams().product_id = 326;
  ASSERT_FALSE(hasUsbPortLeds());
  r.leds.clear();
  std::vector<int> rows;
  for (int i = 0; i < USB_MAXDEVS; ++i)
    if (usbDeviceTable[i].isPresent() && usbDeviceTable[i].port >= 1) rows.push_back(i);
  ASSERT_EQ(2u, rows.size());
  EXPECT_TRUE(r.leds.empty());
  for (int row : rows) {
    noteUsbRowOwnerAddress(row, 0);
    usbDeviceTable[row].setRowState(UsbRowState::IN_USE);
    publishUsbDeviceConnected(row, "x");
  }
  // With no port LEDs, every connection calls the in-use hook instead, and no LED call is made.
  EXPECT_EQ(2, r.inUse);
  EXPECT_EQ(2, usbConnectedCount.load());
  publishUsbDeviceReleased(rows[0]);
  EXPECT_EQ(0, r.addressPattern);
  publishUsbDeviceReleased(rows[1]);
  // The address pattern hook runs only on the last release, once no device is in use.
  EXPECT_EQ(1, r.addressPattern);
  EXPECT_TRUE(r.power.empty());
}
