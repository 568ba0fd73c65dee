// CONNECT over the server: taking a device, the takeover from another
// client, every refusal (and that a refused client leaves the owner alone),
// the access key a CONNECT must carry, and what the row shows afterwards.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "params/store/paramstore.h"
#include "params/types/stringparam.h"
#include "platform/simusb/usbhost_sim.h"
#include "usbserver/devices/portpower.h"
#include "usbserver/devices/publishedparams.h"
#include "usbserver/devices/usbdevicetable.h"
#include "usbserver/discovery/usbscan.h"
#include "usbserver/hooks.h"
#include "usbserver/support/access_server_fixture.h"

using usbclient::Client;
using usbclient::Message;

namespace {

// Row states as plain ints, so they can be compared with rowState() and passed to waitForRowState.
constexpr int kInUse = static_cast<int>(UsbRowState::IN_USE);
constexpr int kPresent = static_cast<int>(UsbRowState::PRESENT);

// Rows count from 0 but parameter names from 1, so row 0 reads usb_owner_1. A missing parameter
// yields "(missing)", so a failed comparison stays readable.
std::string rowParam(const char* stem, int row) {
  StringParam* p = paramStore.findString((stem + std::to_string(row + 1)).c_str());
  return p ? p->getText() : "(missing)";
}

// The owner text once it has become want (the row changes hands just
// after the reply), else its last value.
std::string ownerText(int row, const std::string& want) {
  std::string text;
  // Polls up to 500 times at 10 ms, about 5 seconds, then returns whatever text was last seen.
  for (int i = 0; i < 500; ++i) {
    text = rowParam("usb_owner_", row);
    if (text == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

}  // namespace

// loopbackRow_ is the fixture's device on port 3, which echoes what it is sent; hidRow_ is on port
// 2.
class ConnectTest : public AccessServerFixture {
 protected:
  // CONNECT of the loopback device; the reply.
  Message connectLoopback(Client& c, const std::string& name = "client") {
    Message reply;
    // The EXPECT only covers the request-reply exchange; callers check the reply's status and
    // error.
    EXPECT_TRUE(c.connect(loopbackRow_, 3, name, reply)) << c.lastError();
    return reply;
  }
  // An echo through the loopback device: OUT then IN.
  bool echoes(Client& c, const std::vector<uint8_t>& data) {
    std::vector<Message> out, in;
    // Writes data to endpoint 0x01, then reads the same number of bytes from 0x81. It fails on the
    // first transfer that fails or whose last message is not OK.
    if (!c.transfer(loopbackRow_, 3, 0x01, 3, data, 0, out) || out.back().status != usbclient::STATUS_OK) return false;
    if (!c.transfer(loopbackRow_, 3, 0x81, 3, {}, static_cast<uint32_t>(data.size()), in)) return false;
    return in.back().status == usbclient::STATUS_OK && Client::joinData(in) == data;
  }
  // The client holds the loopback device and nothing else happened to it.
  void expectStillOwner(Client& owner) {
    // 300 ms without any message, no queued notices, a working echo and the row still IN_USE
    // together show the owner kept the device.
    EXPECT_TRUE(owner.quietFor(300)) << "the owner was told something";
    EXPECT_TRUE(owner.notices().empty());
    EXPECT_TRUE(echoes(owner, {1, 2, 3, 4}));
    EXPECT_EQ(kInUse, static_cast<int>(usbDeviceTable[loopbackRow_].rowState()));
  }
};

TEST_F(ConnectTest, ConnectTakesTheDeviceAndPublishesTheOwner) {
  auto c = client();
  // The owner text is the client name followed by the address with zero-padded octets. A CONNECT
  // without a name, below, publishes the address alone.
  const Message reply = connectLoopback(*c, "bench-7");
  // 0x1019 is the opcode of the CONNECT reply.
  EXPECT_EQ(0x1019u, reply.opcode);
  EXPECT_EQ(usbclient::STATUS_OK, reply.status);
  EXPECT_TRUE(waitForRowState(loopbackRow_, kInUse));
  EXPECT_EQ("bench-7 (127.000.000.001)", ownerText(loopbackRow_, "bench-7 (127.000.000.001)"));
  EXPECT_TRUE(echoes(*c, {'p', 'i', 'n', 'g'}));

  auto nameless = client();
  Message r;
  ASSERT_TRUE(nameless->connect(hidRow_, 2, "", r));
  EXPECT_EQ(usbclient::STATUS_OK, r.status);
  EXPECT_EQ("127.000.000.001", ownerText(hidRow_, "127.000.000.001"));

  // The end of the connection gives the devices back.
  c->close();
  nameless->close();
  EXPECT_TRUE(waitForRowState(loopbackRow_, kPresent));
  EXPECT_TRUE(waitForRowState(hidRow_, kPresent));
  EXPECT_EQ("Available", ownerText(loopbackRow_, "Available"));
}

TEST_F(ConnectTest, SecondClientThatPassesTakesTheDeviceOver) {
  auto first = client();
  ASSERT_EQ(usbclient::STATUS_OK, connectLoopback(*first, "first").status);
  // client(true) opens a TLS connection.
  auto second = client(true);
  const Message reply = connectLoopback(*second, "second");
  EXPECT_EQ(usbclient::STATUS_OK, reply.status);

  Message gone;
  // The replaced owner receives an OP_DEVICE_GONE notice with context 1 and tag 0. Its two data
  // bytes are the row and the port it lost.
  ASSERT_TRUE(first->readMessage(gone)) << first->lastError();
  EXPECT_TRUE(gone.notice);
  EXPECT_EQ(usbclient::OP_DEVICE_GONE, gone.opcode);
  EXPECT_EQ(1u, gone.context);
  EXPECT_EQ(0u, gone.tag);
  ASSERT_EQ(2u, gone.data.size());
  EXPECT_EQ(loopbackRow_, gone.data[0]);
  EXPECT_EQ(3, gone.data[1]);

  EXPECT_TRUE(waitForRowState(loopbackRow_, kInUse));
  EXPECT_EQ("second (127.000.000.001)", ownerText(loopbackRow_, "second (127.000.000.001)"));
  EXPECT_TRUE(echoes(*second, {9, 8, 7}));
  // The first client's transfers are refused now.
  std::vector<Message> refused;
  ASSERT_TRUE(first->transfer(loopbackRow_, 3, 0x01, 3, {1}, 0, refused));
  // Error 12 refuses a transfer on a device the client no longer holds.
  EXPECT_EQ(usbclient::STATUS_REFUSED, refused.back().status);
  EXPECT_EQ(12, refused.back().error);
}

TEST_F(ConnectTest, SecondConnectByTheOwnerKeepsTheDevice) {
  auto c = client();
  ASSERT_EQ(usbclient::STATUS_OK, connectLoopback(*c).status);
  EXPECT_TRUE(echoes(*c, {1}));
  // A repeated CONNECT by the holder sends no notice and keeps the device working.
  ASSERT_EQ(usbclient::STATUS_OK, connectLoopback(*c).status);
  EXPECT_TRUE(c->notices().empty());
  EXPECT_TRUE(echoes(*c, {2, 3}));
  // The first handle was given back, so only one stays open.
  EXPECT_EQ(1, host().openHandleCount());  // the first handle was given back
  // usbPortUseCounters is indexed from 0, so index 2 is port 3; taken modulo 100 it still shows
  // one connection.
  EXPECT_EQ(1, usbPortUseCounters[2].load() % 100);  // still one connection counted
}

// One refusal case: the parameters set after the owner connected, whether the second client uses
// TLS, and the status and error it must get.
struct Refusal {
  const char* name;
  std::vector<std::pair<std::string, std::string>> params;
  bool tls;
  uint32_t status;
  int32_t error;
};

class ConnectRefusalTest : public ConnectTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ConnectRefusalTest, RefusedClientLeavesTheOwnerAlone) {
  auto owner = client(true);
  ASSERT_EQ(usbclient::STATUS_OK, connectLoopback(*owner, "owner").status);
  // The settings change only after the owner holds the device, so they must refuse the newcomer
  // without taking the device from the owner.
  for (const auto& [key, value] : GetParam().params) setParam(key, value);
  auto other = client(GetParam().tls);
  const Message reply = connectLoopback(*other, "other");
  EXPECT_EQ(GetParam().status, reply.status);
  EXPECT_EQ(GetParam().error, reply.error);
  expectStillOwner(*owner);
  EXPECT_EQ("owner (127.000.000.001)", ownerText(loopbackRow_, "owner (127.000.000.001)"));
}

INSTANTIATE_TEST_SUITE_P(
    Checks, ConnectRefusalTest,
    ::testing::Values(
        Refusal{"PlainOnTlsPort", {{"zov_sec_3", "on"}}, false, usbclient::STATUS_REFUSED, 13},
        Refusal{"DeviceFilter", {{"zov_accctrl_3", "ids"}, {"zov_vendprodIDs_3", "0781:5567"}}, true,
                usbclient::STATUS_REFUSED, 14},
        Refusal{"KeyWithoutList", {{"zov_accctrl_3", "key"}, {"zov_keyval_3", "k3"}}, true,
                usbclient::STATUS_REFUSED, 14},
        Refusal{"OtherVlan", {{"zov_2vlan_3", "1"}, {"ip4vlan_id_1", "5"}}, true, usbclient::STATUS_REFUSED, 14}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(ConnectTest, TlsOnlyPortTakesTlsClients) {
  setParam("zov_sec_3", "on");
  auto plain = client(false);
  // The plain client gets error 13, while a TLS client connects and transfers.
  EXPECT_EQ(13, connectLoopback(*plain).error);
  auto secure = client(true);
  EXPECT_EQ(usbclient::STATUS_OK, connectLoopback(*secure).status);
  EXPECT_TRUE(echoes(*secure, {5, 5}));
}

TEST_F(ConnectTest, DeviceFilterAllowsListedDevices) {
  const UsbDeviceRow& r = usbDeviceTable[loopbackRow_];
  char id[16];
  // Writes the row's ids as lowercase four-digit hex, the only form the filter matches.
  std::snprintf(id, sizeof id, "%04x:%04x", r.idVendor & 0xffff, r.idProduct & 0xffff);
  setParam("zov_accctrl_3", "ids");
  setParam("zov_vendprodIDs_3", std::string("0781:5567,") + id);
  auto c = client();
  EXPECT_EQ(usbclient::STATUS_OK, connectLoopback(*c).status);
}

TEST_F(ConnectTest, KeyedPortNeedsTheRightAnswersOfAnEarlierList) {
  setParam("zov_accctrl_3", "key");
  setParam("zov_keyval_3", "let-me-in");
  // The second argument is the challenge the client announces in its hello, and the answers are
  // computed for it.
  auto c = client(false, 0x0badcafe);
  EXPECT_EQ(14, connectLoopback(*c).error);  // no list at all
  std::vector<usbclient::Device> devices;
  // The last list's answers are what a later CONNECT is checked against. After a list with the
  // wrong key, the CONNECT is still refused.
  ASSERT_TRUE(c->listDevices(devices, {{3, "let-me-out"}}, true));
  EXPECT_EQ(14, connectLoopback(*c).error);  // wrong answer
  ASSERT_TRUE(c->listDevices(devices, {{3, "let-me-in"}}, true));
  EXPECT_EQ(usbclient::STATUS_OK, connectLoopback(*c).status);
  EXPECT_TRUE(echoes(*c, {4, 2}));
  // An unkeyed port needs no list.
  auto other = client();
  Message r;
  // Port 2 has no key, so this new connection needs no list first.
  ASSERT_TRUE(other->connect(hidRow_, 2, "x", r));
  EXPECT_EQ(usbclient::STATUS_OK, r.status);
}

TEST_F(ConnectTest, KeyChangedAfterTheListRefusesTheConnect) {
  // Mode "keyids" needs both the right key and a listed vendor:product.
  setParam("zov_accctrl_3", "keyids");
  setParam("zov_keyval_3", "old-key");
  const UsbDeviceRow& r = usbDeviceTable[loopbackRow_];
  char id[16];
  std::snprintf(id, sizeof id, "%04x:%04x", r.idVendor & 0xffff, r.idProduct & 0xffff);
  setParam("zov_vendprodIDs_3", id);
  auto c = client();
  std::vector<usbclient::Device> devices;
  ASSERT_TRUE(c->listDevices(devices, {{3, "old-key"}}));
  // With the right key both devices are listed, the keyed one included.
  ASSERT_EQ(2u, devices.size());
  setParam("zov_keyval_3", "new-key");
  // The kept answers are checked against the key in force at CONNECT time, so changing it after
  // the list refuses with 14.
  EXPECT_EQ(14, connectLoopback(*c).error);
}

TEST_F(ConnectTest, AnswersOfOneConnectionDoNotOpenThePortForAnother) {
  setParam("zov_accctrl_3", "key");
  setParam("zov_keyval_3", "mine");
  // Both clients announce the same challenge 5, so a's answers would also be correct bytes for b.
  // b is refused anyway, because answers are kept per connection.
  auto a = client(false, 5);
  auto b = client(false, 5);
  std::vector<usbclient::Device> devices;
  ASSERT_TRUE(a->listDevices(devices, {{3, "mine"}}));
  EXPECT_EQ(14, connectLoopback(*b).error);
  EXPECT_EQ(usbclient::STATUS_OK, connectLoopback(*a).status);
}

namespace {

// State reported by this file's reader hook, which always succeeds.
int readerState = 0;
bool queryReader(int* state) {
  *state = readerState;
  return true;
}
const UsbBoardHooks kReaderBoard = {nullptr, queryReader, nullptr, nullptr, nullptr, nullptr};

}  // namespace

TEST_F(ConnectTest, CardReaderPortIsRefusedWhileUnavailable) {
  // A device plugged at 1-1.1 gets a row on port 1, the port tied to the card reader.
  plug("1-1.1", "loopback serial=P1");
  rescanUsbDevices();
  const int row = rowOf("1-1.1");
  ASSERT_GE(row, 0);
  setUsbBoardHooks(&kReaderBoard);
  readerState = 0;
  auto c = client();
  Message reply;
  // With the reader reported as state 0, port 1 refuses with 14. After state 1 the same connection
  // may take it.
  ASSERT_TRUE(c->connect(row, 1, "x", reply));
  EXPECT_EQ(usbclient::STATUS_REFUSED, reply.status);
  EXPECT_EQ(14, reply.error);
  readerState = 1;
  ASSERT_TRUE(c->connect(row, 1, "x", reply));
  EXPECT_EQ(usbclient::STATUS_OK, reply.status);
  setUsbBoardHooks(nullptr);
}

TEST_F(ConnectTest, WrongPortOrMissingRowFailsWithoutTouchingTheOwner) {
  auto owner = client();
  ASSERT_EQ(usbclient::STATUS_OK, connectLoopback(*owner).status);
  // An IN transfer waits in flight for data.
  const uint32_t tag = owner->nextTag();
  // The IN request reads endpoint 0x81 on the owner's row and port and asks for 4 bytes (0,0,0,4).
  // With nothing written yet it stays in flight.
  std::vector<uint8_t> body = {static_cast<uint8_t>(loopbackRow_), 3, 0x81, 3, 0, 0, 0, 4, 0, 0, 0, 0};
  ASSERT_TRUE(owner->sendRequest(usbclient::OP_SUBMIT_URB, tag, body));
  EXPECT_TRUE(owner->quietFor(200));

  auto other = client();
  Message reply;
  // Error 19 answers a port that does not match the row, a row without a device, and row 255, and
  // the owner's request is left as it was.
  ASSERT_TRUE(other->connect(loopbackRow_, 4, "x", reply));  // the row is on port 3
  EXPECT_EQ(usbclient::STATUS_FAILED, reply.status);
  EXPECT_EQ(19, reply.error);
  ASSERT_TRUE(other->connect(USB_MAXDEVS - 1, 3, "x", reply));
  EXPECT_EQ(19, reply.error);
  ASSERT_TRUE(other->connect(255, 3, "x", reply));
  EXPECT_EQ(19, reply.error);

  // The waiting transfer is still the owner's and completes with the data.
  std::vector<Message> out;
  ASSERT_TRUE(owner->transfer(loopbackRow_, 3, 0x01, 3, {6, 7, 8, 9}, 0, out));
  bool completed = false;
  // Replies to the OUT request and the waiting IN request may come in either order. Up to 4
  // replies are read until the one carrying the IN tag shows up.
  for (int i = 0; i < 4 && !completed; ++i) {
    Message m;
    ASSERT_TRUE(owner->readReply(m));
    if (m.tag != tag) continue;
    completed = true;
    EXPECT_EQ(usbclient::STATUS_OK, m.status);
    EXPECT_EQ((std::vector<uint8_t>{6, 7, 8, 9}), m.data);
  }
  EXPECT_TRUE(completed);
}

TEST_F(ConnectTest, ShortBodyFailsAndEndsTheConnection) {
  auto c = client();
  // The body holds only row, port and one byte, too short for a CONNECT.
  ASSERT_TRUE(c->sendRequest(usbclient::OP_CONNECT, 3, {static_cast<uint8_t>(loopbackRow_), 3, 'a'}));
  ::shutdown(c->fd(), SHUT_WR);
  Message reply;
  ASSERT_TRUE(c->readReply(reply));
  // The server answers FAILED with 19, then closes the connection, and the row stays PRESENT.
  EXPECT_EQ(usbclient::STATUS_FAILED, reply.status);
  EXPECT_EQ(19, reply.error);
  EXPECT_TRUE(c->closedByPeer(15000));
  EXPECT_EQ(kPresent, static_cast<int>(usbDeviceTable[loopbackRow_].rowState()));
}

TEST_F(ConnectTest, PreResetConnectsAfterTheDeviceCameBack) {
  // With pre-reset on, the device is reset and waited for before the CONNECT succeeds, so the
  // reply takes at least 900 ms.
  setParam("zov_prereset_3", "on");
  auto c = client();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(usbclient::STATUS_OK, connectLoopback(*c).status);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(echoes(*c, {1, 1, 2, 3, 5}));
}
