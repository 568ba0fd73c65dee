// The WLAN control side against a stand-in supplicant: requests and their
// replies, the network configuration line by line, the scan list, the
// events of an association and a WPS exchange.
#include <atomic>
#include <string>
#include <vector>

#include "net/hooks.h"
#include "net/interface/netinterface.h"
#include "net/support/fakesupplicant.h"
#include "net/support/netfixture.h"
#include "net/wlan/scanlist.h"
#include "net/wlan/wlantask.h"
#include "net/wlan/wpactrl.h"
#include "net/wlan/wpscredential.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "support/scratch_root.h"

namespace {

// Every mode passed to the LED handler is kept in order, so tests compare the whole sequence, such
// as {0} or {2}.
std::vector<int> ledModes;
void recordLed(int mode) { ledModes.push_back(mode); }
int restarts = 0;
// Adds 1 for a delay of 1 and 100 for any other delay, so restarts == 1 proves a single restart
// with delay 1. One call with delay 5 would give 100.
bool recordRestart(int delay) {
  restarts += delay == 1 ? 1 : 100;
  return true;
}
std::string tlsCommonName;
// Reports no identity while tlsCommonName is empty; the configuration cases show that auth_name is
// then used as the identity. Otherwise it copies the name, cut to the given size.
bool tlsIdentity(char* out, int size) {
  if (tlsCommonName.empty()) return false;
  std::snprintf(out, static_cast<size_t>(size), "%s", tlsCommonName.c_str());
  return true;
}

// Every parameter a test may change is listed here; SetUp saves each one first.
const char* const kKeys[] = {"wifi_encrypt", "wifi_name", "wifi_psk", "wifi_mode", "wifi_keyid", "wifi_channel",
                             "wifi_roaming", "auth_typ", "auth_name", "auth_pwd", "auth_intern", "auth_extern",
                             "auth_ano_name", "auth_wpa_addon", "btn_wps_pbc", "wifi_wkey1", "wifi_wkey2",
                             "wifi_wkey3", "wifi_wkey4", "ip_addr"};

class WlanControlTest : public ScratchRoot {
 protected:
  // etc/ is created because the stored parameters are read back from etc/params.dat. The defaults
  // describe an open infrastructure network named HomeNet. The control and task waits are
  // shortened, and TearDown passes -1 to both setters. The LED, restart and TLS identity hooks are
  // installed here and their records cleared, along with wpsState.
  void SetUp() override {
    ScratchRoot::SetUp();
    writeFile("etc/.keep", "");
    for (const char* key : kKeys) params_.save(key);
    setParam("wifi_name", "HomeNet");
    setParam("wifi_mode", "infra");
    setParam("wifi_encrypt", "---");
    setParam("auth_typ", "---");
    setParam("auth_intern", "---");
    setParam("auth_extern", "---");
    for (const char* key : {"wifi_psk", "auth_name", "auth_pwd", "auth_ano_name", "auth_wpa_addon", "wifi_wkey1",
                            "wifi_wkey2", "wifi_wkey3", "wifi_wkey4"})
      setParam(key, "");
    setParam("wifi_roaming", "off");
    setParam("wifi_keyid", "1");
    setParam("ip_addr", "0.0.0.0");
    wlan0_.setName("wlan0");
    eth0_.setName("eth0");
    setWpaCtrlWaitsForTesting(20, 100);
    setWlanDelaysForTesting(0, 10);
    setWlanLedHandler(recordLed);
    setWlanRestartHook(recordRestart);
    setWlanTlsIdentitySource(tlsIdentity);
    ledModes.clear();
    restarts = 0;
    tlsCommonName.clear();
    wpsState.store(0);
  }
  void TearDown() override {
    setWpaCtrlWaitsForTesting(-1, -1);
    setWlanDelaysForTesting(-1, -1);
    setWlanLedHandler(nullptr);
    setWlanRestartHook(nullptr);
    setWlanTlsIdentitySource(nullptr);
    clearScanList();
    ScratchRoot::TearDown();
  }

  // Runs the configuration against a stand-in that answers "0\n" to
  // ADD_NETWORK, "FAIL\n" to the line refused, and "OK\n" otherwise.
  std::vector<std::string> configure(int wlan, int* result, const std::string& refused = "") {
    FakeSupplicant supplicant(wlan ? "wlan0" : "eth0");
    supplicant.setResponder([&](const std::string& request, std::string& reply) {
      if (request == "ADD_NETWORK") reply = "0\n";
      if (request == refused) reply = "FAIL\n";
      return true;
    });
    WlanTask task(wlan ? wlan0_ : eth0_, wlan);
    *result = task.configureNetwork();
    if (*result == 1) {
      EXPECT_TRUE(task.configured());
      EXPECT_STREQ(task.networkId(), "0");
    }
    return supplicant.requests();
  }

  ParamRestorer params_;
  NetInterface wlan0_;
  NetInterface eth0_;
};

// Puts each line on its own row so that a failed comparison shows which line differs.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// wpaCtrlRequest returns the reply's length, 5 for "PONG\n", and copies the reply. wpaCtrlCommand
// returns 0 only for "OK\n", so "OK" without a newline and any other reply give -1. A request left
// unanswered gives WPA_CTRL_NO_REPLY, and a client that never connected gives WPA_CTRL_NOT_SENT.
TEST_F(WlanControlTest, RequestsTakeOnlyTheirReplyAndCommandsOnlyOk) {
  FakeSupplicant supplicant("wlan0");
  supplicant.setResponder([](const std::string& request, std::string& reply) {
    if (request == "PING") reply = "PONG\n";
    if (request == "ALMOST") reply = "OK";
    if (request == "SILENT") return false;
    return true;
  });
  WpaCtrl ctrl;
  ASSERT_TRUE(ctrl.openAndConnect("wlan0", 1, 0));
  char reply[64];
  EXPECT_EQ(wpaCtrlRequest(ctrl, "PING", reply, sizeof reply), 5);
  EXPECT_STREQ(reply, "PONG\n");
  EXPECT_EQ(wpaCtrlCommand(ctrl, "RECONFIGURE"), 0);
  EXPECT_EQ(wpaCtrlCommand(ctrl, "ALMOST"), -1);
  EXPECT_EQ(wpaCtrlCommand(ctrl, "PING"), -1);
  EXPECT_EQ(wpaCtrlRequest(ctrl, "SILENT", reply, sizeof reply), WPA_CTRL_NO_REPLY);
  // A client of its own: no file is left behind for it.
  WpaCtrl none;
  EXPECT_FALSE(none.openAndConnect("wlan9", 2, 0));
  EXPECT_EQ(wpaCtrlRequest(none, "PING", reply, sizeof reply), WPA_CTRL_NOT_SENT);
}

TEST_F(WlanControlTest, LongestAddOnIsSentWholeAndOverlongLineIsRefused) {
  FakeSupplicant supplicant("wlan0");
  WpaCtrl ctrl;
  ASSERT_TRUE(ctrl.openAndConnect("wlan0", 1, 0));
  // 10 + 245 + 1 = 256 characters: this line must go through whole.
  const std::string addOn = "password \"" + std::string(245, 'x') + "\"";
  ASSERT_EQ(addOn.size(), 256u);
  EXPECT_EQ(wpaSetNetwork(ctrl, "12", "%s", addOn.c_str()), 0);
  // A line of kWpaSetNetworkLine characters is refused before anything is sent, so the server
  // records only the first request.
  EXPECT_EQ(wpaSetNetwork(ctrl, "12", "%s", std::string(kWpaSetNetworkLine, 'y').c_str()), -1);
  const auto requests = supplicant.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "SET_NETWORK 12 " + addOn);
}

// In lines, an entry starting with "=" is sent as a whole command without the "=". Any other entry
// is expected as "SET_NETWORK 0 <entry>", and "@ROOT@" stands for the case's data root.
struct ConfigCase {
  const char* what;
  int wlan;
  std::vector<std::pair<const char*, const char*>> params;
  std::vector<std::string> files;  // under flash/
  const char* commonName;
  std::vector<std::string> lines;  // after ADD_NETWORK
};

// 64 hex digits are expected to go out unquoted, while the passphrase of the first case is quoted.
const std::string hexPsk(64, 'a');

TEST_F(WlanControlTest, ConfigurationLinesFollowTheParameters) {
  const ConfigCase cases[] = {
      {"WPA2 personal, AES",
       1,
       {{"wifi_encrypt", "AES2"}, {"wifi_psk", "secretpass12"}},
       {},
       "",
       {"priority 10", "key_mgmt WPA-PSK", "ssid \"HomeNet\"", "scan_ssid 1", "mode 0", "group CCMP",
        "pairwise CCMP", "proto RSN", "psk \"secretpass12\"", "phase2 \"auth=\"", "=AP_SCAN 1",
        "=ENABLE_NETWORK 0"}},
      {"hexadecimal PSK of 64 characters, WPA and WPA2",
       1,
       {{"wifi_encrypt", "Auto"}, {"wifi_psk", hexPsk.c_str()}},
       {},
       "",
       {"priority 10", "key_mgmt WPA-PSK", "ssid \"HomeNet\"", "scan_ssid 1", "mode 0", "group CCMP TKIP",
        "pairwise CCMP TKIP", "proto WPA RSN", "psk " + std::string(64, 'a'), "phase2 \"auth=\"", "=AP_SCAN 1",
        "=ENABLE_NETWORK 0"}},
      {"WEP open, hexadecimal key 1",
       1,
       {{"wifi_encrypt", "WepOpen"}, {"wifi_wkey1", "0123456789"}, {"wifi_keyid", "1"}},
       {},
       "",
       {"priority 10", "key_mgmt NONE", "ssid \"HomeNet\"", "scan_ssid 1", "mode 0", "wep_key0 0123456789",
        "wep_tx_keyidx 0", "priority 5", "group WEP104 WEP40", "phase2 \"auth=\"", "=AP_SCAN 1",
        "=ENABLE_NETWORK 0"}},
      {"WEP shared, text key 3",
       1,
       {{"wifi_encrypt", "WepShared"}, {"wifi_wkey3", "abcde"}, {"wifi_keyid", "3"}},
       {},
       "",
       {"priority 10", "key_mgmt NONE", "ssid \"HomeNet\"", "scan_ssid 1", "mode 0", "wep_key2 \"abcde\"",
        "wep_tx_keyidx 2", "priority 5", "auth_alg SHARED", "group WEP104 WEP40", "phase2 \"auth=\"",
        "=AP_SCAN 1", "=ENABLE_NETWORK 0"}},
      {"wired MD5",
       0,
       {{"auth_typ", "MD5"}, {"auth_name", "user"}, {"auth_pwd", "pw"}},
       {},
       "",
       {"priority 10", "key_mgmt IEEE8021X", "eapol_flags 0", "eap MD5", "identity \"user\"", "password \"pw\"",
        "phase2 \"auth=\"", "=AP_SCAN 0", "=ENABLE_NETWORK 0"}},
      {"wired TLS without the device's certificate: the identity is auth_name",
       0,
       {{"auth_typ", "TLS"}, {"auth_name", "user"}},
       {},
       "",
       {"priority 10", "key_mgmt IEEE8021X", "eapol_flags 0", "eap TLS", "identity \"user\"", "phase2 \"auth=\"",
        "=AP_SCAN 0", "=ENABLE_NETWORK 0"}},
      {"wired TLS with the certificate files and the certificate's name",
       0,
       {{"auth_typ", "TLS"}, {"auth_name", "user"}, {"auth_pwd", "keypass"}},
       {"cert_root.pem", "cert_fsrv.pem", "cert_fpkey.pem"},
       "device-cn",
       {"priority 10", "key_mgmt IEEE8021X", "eapol_flags 0", "eap TLS", "identity \"device-cn\"",
        "password \"keypass\"", "ca_cert \"@ROOT@/flash/cert_root.pem\"",
        "client_cert \"@ROOT@/flash/cert_fsrv.pem\"", "private_key \"@ROOT@/flash/cert_fpkey.pem\"",
        "phase2 \"auth=\"", "=AP_SCAN 0", "=ENABLE_NETWORK 0"}},
      {"WLAN PEAP with inner TLS, WPA2 enterprise",
       1,
       {{"wifi_encrypt", "AES2"}, {"auth_typ", "PEAP"}, {"auth_name", "u"}, {"auth_intern", "ETLS"},
        {"auth_extern", "PVER0"}},
       {"cert_root.pem", "cert_fsrv.pem"},
       "",
       {"priority 10", "key_mgmt WPA-EAP", "eapol_flags 3", "ssid \"HomeNet\"", "scan_ssid 1", "mode 0",
        "group CCMP", "pairwise CCMP", "proto RSN", "eap PEAP", "identity \"u\"",
        "ca_cert \"@ROOT@/flash/cert_root.pem\"", "ca_cert2 \"@ROOT@/flash/cert_root.pem\"",
        "client_cert2 \"@ROOT@/flash/cert_fsrv.pem\"", "phase1 \"peapver=0\"", "phase2 \"autheap=TLS\"",
        "=AP_SCAN 1", "=ENABLE_NETWORK 0"}},
      {"wired FAST with provisioning",
       0,
       {{"auth_typ", "FAST"}, {"auth_name", "u"}, {"auth_extern", "FPROV1"}, {"auth_intern", "MSCHAP2"}},
       {"cert_root.pem"},
       "",
       {"priority 10", "key_mgmt IEEE8021X", "eapol_flags 0", "eap FAST", "pac_file \"@ROOT@/var/cert_pac\"",
        "identity \"u\"", "phase1 \"fast_provisioning=2\"", "phase2 \"autheap=MSCHAPV2\"", "=AP_SCAN 0",
        "=ENABLE_NETWORK 0"}},
      {"wired TTLS with CHAP asks for the CHAP method itself",
       0,
       {{"auth_typ", "TTLS"}, {"auth_name", "u"}, {"auth_pwd", "p"}, {"auth_intern", "CHAP"},
        {"auth_ano_name", "anon"}},
       {},
       "",
       {"priority 10", "key_mgmt IEEE8021X", "eapol_flags 0", "eap TTLS", "identity \"u\"", "password \"p\"",
        "phase2 \"auth=CHAP\"", "anonymous_identity \"anon\"", "=AP_SCAN 0", "=ENABLE_NETWORK 0"}},
      {"ad-hoc on channel 6",
       1,
       {{"wifi_mode", "adhoc"}, {"wifi_channel", "6"}},
       {},
       "",
       {"priority 10", "key_mgmt NONE", "ssid \"HomeNet\"", "scan_ssid 1", "mode 1", "phase2 \"auth=\"",
        "=AP_SCAN 1", "frequency 2437", "=AP_SCAN 1", "=ENABLE_NETWORK 0"}},
      {"roaming and the add-on",
       1,
       {{"wifi_roaming", "on"}, {"auth_wpa_addon", "bgscan=\"\""}},
       {},
       "",
       {"priority 10", "key_mgmt NONE", "ssid \"HomeNet\"", "scan_ssid 1", "mode 0", "phase2 \"auth=\"",
        "bgscan=\"\"", "bgscan \"simple:30:-65:300\"", "=AP_SCAN 1", "=ENABLE_NETWORK 0"}},
  };
  // Each case calls SetUp and TearDown itself, so parameters, hooks, files and the LED record
  // start fresh every time.
  for (const ConfigCase& c0 : cases) {
    SCOPED_TRACE(c0.what);
    SetUp();
    // The expected paths name this case's data root.
    ConfigCase c = c0;
    for (std::string& l : c.lines) {
      // Only the first "@ROOT@" in a line is replaced; no expected line holds more than one.
      const size_t at = l.find("@ROOT@");
      if (at != std::string::npos) l.replace(at, 6, dir_);
    }
    for (const auto& [key, value] : c.params) setParam(key, value);
    for (const std::string& f : c.files) writeFile("flash/" + f, "x");
    tlsCommonName = c.commonName;
    int result = -1;
    const auto requests = configure(c.wlan, &result);
    EXPECT_EQ(result, 1);
    std::vector<std::string> expected = {"ADD_NETWORK"};
    // ADD_NETWORK comes first, then each expected line in order, so a line sent late or missing
    // fails the comparison.
    for (const std::string& l : c.lines) expected.push_back(l[0] == '=' ? l.substr(1) : "SET_NETWORK 0 " + l);
    EXPECT_EQ(joined(requests), joined(expected));
    // A successful configuration sets the LED to mode 0, and does it once.
    EXPECT_EQ(ledModes, std::vector<int>{0});
    TearDown();
  }
}

// The server answers "FAIL\n" to the proto line. Configuration must stop there with result 0: that
// line is the last request, and no ENABLE_NETWORK is sent.
TEST_F(WlanControlTest, RefusedLineStopsTheConfigurationDisabled) {
  setParam("wifi_encrypt", "AES2");
  setParam("wifi_psk", "secretpass12");
  int result = -1;
  const auto requests = configure(1, &result, "SET_NETWORK 0 proto RSN");
  EXPECT_EQ(result, 0);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back(), "SET_NETWORK 0 proto RSN");
  for (const std::string& r : requests) EXPECT_NE(r.rfind("ENABLE_NETWORK", 0), 0u) << r;
}

// With no server bound at the path, configureNetwork returns 0 and the task stays unconfigured.
TEST_F(WlanControlTest, NoSupplicantNoConfiguration) {
  WlanTask task(wlan0_, 1);
  EXPECT_EQ(task.configureNetwork(), 0);
  EXPECT_FALSE(task.configured());
}

// Builds a BSS reply as key=value lines with ie placed before ssid. The BSSID ends in the single
// digit n and the level is -(40 + n), so n = 1 gives "…:01" and -41.
std::string bssReply(int n, const std::string& ie, const char* flags, const char* ssid, int freq) {
  char head[128];
  std::snprintf(head, sizeof head, "id=%d\nbssid=02:00:00:00:00:0%d\nfreq=%d\nbeacon_int=100\ncapabilities=0x0411\n",
                n, n, freq);
  return std::string(head) + "qual=0\nnoise=-92\nlevel=-" + std::to_string(40 + n) + "\ntsf=0\nage=1\nie=" + ie +
         "\nflags=" + flags + "\nssid=" + ssid + "\n";
}

// The scan results event makes the task ask "BSS 0", "BSS 1" and onward until a reply of "EOF\n",
// so BSS 4 is never taken and the list holds 3 entries. An ie of an odd number of hex digits still
// gives an entry.
TEST_F(WlanControlTest, ScanListIsRebuiltUntilEof) {
  FakeSupplicant supplicant("wlan0");
  supplicant.setResponder([](const std::string& request, std::string& reply) {
    if (request == "BSS 0") reply = bssReply(0, "000448656c6c6f", "[WPA2-PSK-CCMP][WPS][ESS]", "Hello", 2412);
    if (request == "BSS 1") reply = bssReply(1, "00044", "[ESS]", "Odd", 2484);
    if (request == "BSS 2") reply = bssReply(2, "", "[IBSS]", "Far", 5180);
    if (request == "BSS 3") reply = "EOF\n";
    if (request.rfind("BSS 4", 0) == 0) reply = bssReply(4, "", "", "Never", 2437);
    return true;
  });
  WlanTask task(wlan0_, 1);
  // 27 is the length of the event text, trailing space included.
  onScanResults(&task, "<3>CTRL-EVENT-SCAN-RESULTS ", 27, nullptr);
  const auto list = copyScanList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ssid, "Hello");
  EXPECT_EQ(list[0].bssid, "02:00:00:00:00:00");
  EXPECT_EQ(list[0].frequency, 2412);
  EXPECT_EQ(list[0].level, -40);
  EXPECT_EQ(list[0].flags, "[WPA2-PSK-CCMP][WPS][ESS]");
  EXPECT_EQ(list[1].ssid, "Odd");
  EXPECT_EQ(list[2].flags, "[IBSS]");

  WlanScanResult entry;
  const std::string one = bssReply(0, "000448656c6c6f", "[ESS]", "Hello", 2417);
  // The hex ie decodes byte by byte, and 2417 MHz maps to channel 2.
  parseBssReply(entry, one.data(), one.size());
  EXPECT_EQ(entry.channel, 2);
  EXPECT_EQ(entry.ie, (std::vector<uint8_t>{0, 4, 'H', 'e', 'l', 'l', 'o'}));
  WlanScanResult odd;
  const std::string oddReply = bssReply(1, "00044", "[ESS]", "Odd", 2484);
  parseBssReply(odd, oddReply.data(), oddReply.size());
  EXPECT_TRUE(odd.ie.empty());
  EXPECT_EQ(odd.channel, 14);
  // A line without "=" or with an unknown key leaves the entry as it was.
  parseScanResultLine(odd, "no equals sign", 14);
  parseScanResultLine(odd, "unknown=1", 9);
  EXPECT_EQ(odd.ssid, "Odd");

  const struct {
    int mhz, channel;
  } channels[] = {{2412, 1}, {2417, 2}, {2472, 13}, {2484, 14}, {2477, 0}, {2413, 0}, {5180, 0}, {0, 0}};
  for (const auto& c : channels) EXPECT_EQ(channelOfWlanFrequency(c.mhz), c.channel) << c.mhz;
}

// A WPS exchange's credential as the supplicant's event shows it: a
// Credential attribute around network index, SSID, types, key and MAC.
std::string credentialHex(const std::string& ssid, uint16_t auth, uint16_t encr, const std::string& key,
                          int keyIndex = -1) {
  // Each attribute is a big-endian type and length followed by its value. All of them are wrapped
  // in one outer 0x100E attribute, and the whole is written as lowercase hex. The key index
  // attribute is added only when keyIndex is 0 or more. Example: SSID "Net" becomes 10 45 00 03 4e
  // 65 74.
  std::vector<uint8_t> inner;
  auto attr = [&](uint16_t type, const std::string& value) {
    inner.push_back(static_cast<uint8_t>(type >> 8));
    inner.push_back(static_cast<uint8_t>(type));
    inner.push_back(static_cast<uint8_t>(value.size() >> 8));
    inner.push_back(static_cast<uint8_t>(value.size()));
    inner.insert(inner.end(), value.begin(), value.end());
  };
  attr(0x1026, std::string(1, '\1'));
  attr(0x1045, ssid);
  attr(0x1003, std::string{static_cast<char>(auth >> 8), static_cast<char>(auth)});
  attr(0x100F, std::string{static_cast<char>(encr >> 8), static_cast<char>(encr)});
  if (keyIndex >= 0) attr(0x1028, std::string(1, static_cast<char>(keyIndex)));
  attr(0x1027, key);
  attr(0x1020, std::string("\x02\x11\x22\x33\x44\x55", 6));
  std::vector<uint8_t> all = {0x10, 0x0E, static_cast<uint8_t>(inner.size() >> 8), static_cast<uint8_t>(inner.size())};
  all.insert(all.end(), inner.begin(), inner.end());
  std::string hex;
  char two[3];
  for (uint8_t b : all) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// The BSS reply is more than 2600 characters long, with the SSID at its end. A connection to the
// configured SSID sets LED mode 2 and turns btn_wps_pbc off. A different wifi_name, or an event
// whose BSSID is cut short, gives mode 0. A disconnect is handled (1) and sets mode 0.
TEST_F(WlanControlTest, AssociationFindsTheSsidBehindLongInformationElements) {
  FakeSupplicant supplicant("wlan0");
  // A WPS-enabled access point: its elements in hex come before "ssid=",
  // far beyond the first kilobyte of the reply.
  const std::string bss = bssReply(0, std::string(2600, 'a'), "[WPA2-PSK-CCMP][WPS][ESS]", "HomeNet", 2437);
  ASSERT_GT(bss.size(), 2600u);
  supplicant.setResponder([&](const std::string& request, std::string& reply) {
    if (request == "BSS 02:11:22:33:44:55") reply = bss;
    return true;
  });
  WlanTask task(wlan0_, 1);
  ASSERT_TRUE(task.control().openAndConnect("wlan0", 1, 0));
  task.attach();
  // The requests sent by attach reach the server's thread on their own schedule, so the test waits
  // until both arrive.
  ASSERT_TRUE(supplicant.waitForRequests(2));
  EXPECT_EQ(supplicant.requests()[0], "ATTACH");
  EXPECT_EQ(supplicant.requests()[1], "SET wps_cred_processing 2");

  const std::string connected = "<3>CTRL-EVENT-CONNECTED - Connection to 02:11:22:33:44:55 completed [id=0 id_str=]";
  EXPECT_EQ(task.dispatchEvent(connected.data(), connected.size()), 1);
  EXPECT_EQ(ledModes, std::vector<int>{2});
  EXPECT_EQ(paramText("btn_wps_pbc"), "off");

  // Another network than the configured one: the LED goes off.
  setParam("wifi_name", "Other");
  ledModes.clear();
  task.dispatchEvent(connected.data(), connected.size());
  EXPECT_EQ(ledModes, std::vector<int>{0});
  // An event without a BSSID: the joined SSID is empty.
  setParam("wifi_name", "HomeNet");
  ledModes.clear();
  const char bare[] = "<3>CTRL-EVENT-CONNECTED - Connection to 02:11";
  task.dispatchEvent(bare, sizeof bare - 1);
  EXPECT_EQ(ledModes, std::vector<int>{0});
  EXPECT_EQ(restarts, 0);

  const char lost[] = "<3>CTRL-EVENT-DISCONNECTED bssid=02:11:22:33:44:55 reason=3";
  ledModes.clear();
  EXPECT_EQ(task.dispatchEvent(lost, sizeof lost - 1), 1);
  EXPECT_EQ(ledModes, std::vector<int>{0});
}

// With wpsState 1, a credential event moves it to 2. The connected event that follows moves it to
// 0, stores the credential and writes params.dat. It also restarts once with delay 1 and sets LED
// mode 2. Each serveEvents loop tries for up to 200 × 5 ms until an event is handled.
TEST_F(WlanControlTest, WpsCredentialIsStoredAfterTheAssociationAndRestarts) {
  FakeSupplicant supplicant("wlan0");
  const std::string bss = bssReply(0, std::string(1200, 'b'), "[WPA2-PSK-CCMP][WPS][ESS]", "WpsNet", 2412);
  supplicant.setResponder([&](const std::string& request, std::string& reply) {
    if (request.rfind("BSS ", 0) == 0) reply = bss;
    return true;
  });
  WlanTask task(wlan0_, 1);
  ASSERT_TRUE(task.control().openAndConnect("wlan0", 1, 0));
  task.attach();
  ASSERT_TRUE(supplicant.waitForRequests(2));

  // The events come from the supplicant through the socket, as in the loop.
  wpsState.store(1);
  ASSERT_TRUE(supplicant.sendEvent("<3>WPS-CRED-RECEIVED " +
                                   credentialHex("WpsNet", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, "wps-passphrase")));
  for (int i = 0; i < 200 && task.serveEvents() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(wpsState.load(), 2);
  ASSERT_TRUE(supplicant.sendEvent("<3>CTRL-EVENT-CONNECTED - Connection to 02:11:22:33:44:55 completed [id=1]"));
  for (int i = 0; i < 200 && task.serveEvents() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  EXPECT_EQ(wpsState.load(), 0);
  EXPECT_EQ(paramText("wifi_name"), "WpsNet");
  // The credential's WPA2-PSK with AES is stored as "AESTKIP2", as the mapping table shows.
  EXPECT_EQ(paramText("wifi_encrypt"), "AESTKIP2");
  EXPECT_EQ(paramText("wifi_psk"), "wps-passphrase");
  EXPECT_EQ(paramText("wifi_mode"), "infra");
  EXPECT_EQ(restarts, 1);
  const std::string saved = readFile("etc/params.dat");
  EXPECT_NE(saved.find(" wifi_name = WpsNet\n"), std::string::npos);
  EXPECT_NE(saved.find(" wifi_encrypt = AESTKIP2\n"), std::string::npos);
  EXPECT_EQ(ledModes, std::vector<int>{2});
}

// The credential parses, but its SSID "Elsewhere" is not the configured HomeNet, so
// applyWpsCredential refuses it and leaves every parameter as it was.
TEST_F(WlanControlTest, WpsCredentialOfAnotherNetworkIsNotStored) {
  WpsCredential c;
  const std::string hex = credentialHex("Elsewhere", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, "pw123456");
  const std::string event = "<3>WPS-CRED-RECEIVED " + hex;
  ASSERT_TRUE(parseWpsCredentialEvent(event.data(), event.size(), c));
  EXPECT_FALSE(applyWpsCredential(c, "HomeNet"));
  EXPECT_EQ(paramText("wifi_name"), "HomeNet");
  EXPECT_EQ(paramText("wifi_psk"), "");
}

// WEP key indexes count from 1, so index 4 fills wifi_wkey4. Index 9 is outside 1..4 and falls
// back to slot 1 with keyid 1. An open network with no encryption gives "---" and stores no key.
// PSK credentials fill wifi_psk and leave every WEP slot empty.
TEST_F(WlanControlTest, WpsTypesAndKeysMapToTheParameters) {
  const struct {
    uint16_t auth, encr;
    int keyIndex;
    const char* key;
    const char* encrypt;
    const char* keyid;
    const char* slot;  // the slot that holds the key, or "" for the PSK / none
    bool psk;
  } cases[] = {
      {WPS_AUTH_WPA2PSK, WPS_ENCR_AES, -1, "passphrase1", "AESTKIP2", "1", "", true},
      {WPS_AUTH_WPAPSK, WPS_ENCR_TKIP, -1, "passphrase2", "AESTKIP", "1", "", true},
      {WPS_AUTH_WPAPSK | WPS_AUTH_WPA2PSK, WPS_ENCR_TKIP | WPS_ENCR_AES, -1, "passphrase3", "AESTKIP2", "1", "", true},
      {WPS_AUTH_OPEN, WPS_ENCR_NONE, -1, "", "---", "1", "", false},
      {WPS_AUTH_OPEN, WPS_ENCR_WEP, 1, "0123456789", "WepOpen", "1", "wifi_wkey1", false},
      {WPS_AUTH_SHARED, WPS_ENCR_WEP, 4, "abcde", "WepShared", "4", "wifi_wkey4", false},
      {WPS_AUTH_OPEN, WPS_ENCR_WEP, 9, "fghij", "WepOpen", "1", "wifi_wkey1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    SetUp();
    const std::string hex = credentialHex("HomeNet", c.auth, c.encr, c.key, c.keyIndex);
    const std::string event = "<3>WPS-CRED-RECEIVED " + hex;
    WpsCredential credential;
    ASSERT_TRUE(parseWpsCredentialEvent(event.data(), event.size(), credential));
    // The last byte of the MAC attribute that credentialHex adds.
    EXPECT_EQ(credential.mac[5], 0x55);
    ASSERT_TRUE(applyWpsCredential(credential, "HomeNet"));
    EXPECT_EQ(paramText("wifi_encrypt"), c.encrypt);
    EXPECT_EQ(paramText("wifi_keyid"), c.keyid);
    EXPECT_EQ(paramText("wifi_psk"), c.psk ? c.key : "");
    for (int n = 1; n <= 4; ++n) {
      const std::string slot = "wifi_wkey" + std::to_string(n);
      EXPECT_EQ(paramText(slot.c_str()), slot == c.slot ? c.key : "") << slot;
    }
    TearDown();
  }
}

// "attribute longer than the data": the outer length of 4 covers only an SSID header that claims
// 0xff bytes. "auth type of one byte": the outer length of 16 holds an auth type attribute of
// length 1, which must be rejected.
TEST_F(WlanControlTest, WpsAttributesFromTheAirAreLengthChecked) {
  WpsCredential parsed;
  const struct {
    const char* what;
    std::string hex;
    bool ok;
  } cases[] = {
      {"well formed", credentialHex("Net", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, "k"), true},
      {"SSID of 32 bytes", credentialHex(std::string(32, 's'), WPS_AUTH_OPEN, WPS_ENCR_NONE, ""), true},
      {"SSID of 33 bytes", credentialHex(std::string(33, 's'), WPS_AUTH_OPEN, WPS_ENCR_NONE, ""), false},
      {"key of 65 bytes", credentialHex("Net", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, std::string(65, 'k')), false},
      {"cut short", credentialHex("Net", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, "key").substr(0, 40), false},
      {"odd number of digits", credentialHex("Net", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, "key") + "0", false},
      {"attribute longer than the data", "100e0004104500ff", false},
      {"auth type of one byte", "100e0010104500014e1003000120100f00020008", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    const std::string event = "<3>WPS-CRED-RECEIVED " + c.hex;
    EXPECT_EQ(parseWpsCredentialEvent(event.data(), event.size(), parsed), c.ok) << c.what;
  }
}

// The last three MAC bytes form a 24-bit number, taken modulo 10^7, followed by the WPS checksum
// digit. 0x12d687 = 1234567 gives 12345670, and 16777215 gives 6777215 and then 5.
TEST_F(WlanControlTest, DefaultWpsPin) {
  const struct {
    uint8_t mac[6];
    unsigned pin;
  } cases[] = {
      {{0, 0, 0, 0x12, 0xd6, 0x87}, 12345670u},  // 1234567
      {{9, 9, 9, 0xff, 0xff, 0xff}, 67772155u},  // 16777215 mod 10^7
      {{1, 2, 3, 0, 0, 0}, 0u},
  };
  for (const auto& c : cases) EXPECT_EQ(computeDefaultWpsPin(c.mac), c.pin);
}

TEST_F(WlanControlTest, WpsStartsOnlyWhenTheSupplicantTakesIt) {
  FakeSupplicant supplicant("wlan0");
  // An atomic, because the responder reads it on the server's thread.
  std::atomic<bool> accept{false};
  supplicant.setResponder([&](const std::string& request, std::string& reply) {
    if (request == "WPS_PBC" && !accept) reply = "FAIL\n";
    return true;
  });
  WpaWpsTask refused(true, 0);
  // A refused WPS_PBC makes startWps return false, leaves wpsState at 0 and sets no LED mode. Once
  // accepted, it sets state 1 and LED mode 3. Every start sends "AP_SCAN 1" before its WPS
  // request.
  EXPECT_FALSE(refused.startWps());
  EXPECT_EQ(wpsState.load(), 0);
  EXPECT_TRUE(ledModes.empty());
  accept = true;
  WpaWpsTask pushButton(true, 0);
  EXPECT_TRUE(pushButton.startWps());
  EXPECT_EQ(wpsState.load(), 1);
  EXPECT_EQ(ledModes, std::vector<int>{3});
  WpaWpsTask pin(false, 12345670u);
  EXPECT_TRUE(pin.startWps());
  const auto requests = supplicant.requests();
  EXPECT_EQ(joined(requests), "AP_SCAN 1\nWPS_PBC\nAP_SCAN 1\nWPS_PBC\nAP_SCAN 1\nWPS_PIN any 12345670\n");

  const char timeout[] = "<3>WPS-TIMEOUT";
  WlanTask task(wlan0_, 1);
  task.attach();
  // A WPS timeout event is handled (1), resets wpsState to 0 and sets LED mode 0 last.
  EXPECT_EQ(task.dispatchEvent(timeout, sizeof timeout - 1), 1);
  EXPECT_EQ(wpsState.load(), 0);
  EXPECT_EQ(ledModes.back(), 0);
}

}  // namespace
