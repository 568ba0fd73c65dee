// The lists the settings pages build from files and other services: IPv6
// addresses, the relay history, the WLAN scan list and the EAP root
// certificates (made with the openssl command).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "notify/alarmrelay.h"
#include "notify/hooks.h"
#include "params/identity/productparams.h"
#include "params/types/paramflags.h"
#include "usbserver/devices/usbdevicerow.h"
#include "usbserver/devices/usbdevicetable.h"
#include "web/http/httprequest.h"
#include "web/settings/settingspages.h"
#include "web/support/settings_fixture.h"

namespace webtest {
namespace {

// Looks up the variable `name` at `index` in the request and returns "(none)" when findVariable
// gives null. The count variables ending in "#" are read without an index, so they use the default
// -1.
std::string variable(const HttpRequest& request, const char* name, int index = -1) {
  const char* value = request.findVariable(name, index);
  return value != nullptr ? value : "(none)";
}

class SettingsLists : public SettingsFixture {
 protected:
  // Creates the parent directories under dir_ first, so nested paths such as "flash/0badf00d.0" or
  // "etc/secret.0" can be written in one call.
  void writeFile(const std::string& relative, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + relative).parent_path());
    std::ofstream(dir_ + "/" + relative) << text;
  }
};

// The file has the if_inet6 layout: 32 hex digits, then index, prefix, scope, flags and interface
// name. Only the two eth0 lines with a full hex address count. The eth1, veth0 and lo lines are
// skipped, and so are the short line and the one with non-hex digits.
TEST_F(SettingsLists, Ipv6AddressesOfTheInterfaceOnly) {
  writeFile("if_inet6",
            "fe80000000000000021122fffe334455 02 40 20 80     eth0\n"
            "20010db8000000000000000000000001 02 40 00 80     eth0\n"
            "20010db8000000000000000000000002 03 40 00 80     eth1\n"
            "20010db8000000000000000000000003 04 40 00 80    veth0\n"
            "00000000000000000000000000000001 01 80 10 80       lo\n"
            "20010db8 02 40 00 80 eth0\n"                                // short line
            "2001zzb8000000000000000000000009 02 40 00 80     eth0\n");  // no hex
  // The request is built with a null argument and serves here only as a store for the variables
  // the function adds.
  HttpRequest request(nullptr);
  EXPECT_EQ(addIpv6AddressVariables(request, (dir_ + "/if_inet6").c_str(), "eth0"), 2);
  // The hex address fe80000000000000021122fffe334455 is expected in compressed form: leading zeros
  // are dropped and the zero run becomes "::".
  EXPECT_EQ(variable(request, "ipv6_addrlist_", 0), "fe80::211:22ff:fe33:4455");
  EXPECT_EQ(variable(request, "ipv6_addrlist_", 1), "2001:db8::1");
  EXPECT_EQ(variable(request, "ipv6_addrlist_#"), "2");

  HttpRequest missing(nullptr);
  // A file that cannot be opened gives -1 and leaves even the count variable unset.
  EXPECT_EQ(addIpv6AddressVariables(missing, (dir_ + "/none").c_str(), "eth0"), -1);
  EXPECT_EQ(missing.findVariable("ipv6_addrlist_#"), nullptr);
}

TEST(RelayStamp, BeforeTheClockWasSetFieldsCountFromTheEpoch) {
  // TZ is saved and set to UTC0 so that local time equals UTC and the expected strings hold on any
  // host. The original is put back below.
  const char* savedTz = std::getenv("TZ");
  const std::string saved = savedTz != nullptr ? savedTz : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  struct Case {
    long stamp;
    const char* shown;
  } cases[] = {
      {1588748889, "2020-05-06 07:08:09\n"},  // a set clock: local time
      {61, "0000-00-00 23:01:01\n"},          // hour 0 shows 23
      {5 * 3600 + 62, "0000-00-00 04:01:02\n"},
      {40 * 86400 + 3600, "0000-01-09 00:00:00\n"},
  };
  // The expected strings trace how small stamps come out. 40 days and one hour give month 01, day
  // 09 and hour 00. 5 h 1 min 2 s gives 04:01:02, so the hour reads one less. Hour 0 wraps to 23
  // without changing the day.
  for (const Case& c : cases) EXPECT_EQ(formatRelayStamp(c.stamp), c.shown) << c.stamp;
  // If TZ was unset before, it is removed rather than set to an empty value. tzset then makes
  // later tests in this process see the original zone again.
  if (savedTz != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// These are fakes handed to the notify code. relayClock is the wall clock it reads, and
// recordRelay logs every switch request and reports success.
int64_t relayClock = 0;
int64_t readRelayClock() { return relayClock; }
std::vector<bool> relaySwitches;
bool recordRelay(bool on) {
  relaySwitches.push_back(on);
  return true;
}

TEST_F(SettingsLists, RelayHistoryOldestFirstAndClear) {
  setFeatures(FEATURE_RELAY);
  setParam("relay_ctrl", "eve");
  setParam("relay_eve_net", "netoff");
  setParam("relay_eve_1pwr", "pwroff");
  setParam("relay_eve_sd", "sdin");
  setParam("relay_eves", "0");
  // Events latched by earlier tests in the same process would otherwise show up in the history.
  clearRelayHistory();
  setNotifyWallClockForTesting(readRelayClock);
  setRelaySwitch(recordRelay);
  relaySwitches.clear();
  // Latched in another order than their bits.
  relayClock = 1700000300;
  signalRelayEvent(RELAY_EVENT_CARD_IN);
  relayClock = 1700000100;
  signalRelayEvent(RELAY_EVENT_PSU1_DOWN);
  relayClock = 1700000200;
  signalRelayEvent(RELAY_EVENT_LINK_DOWN);
  writeTemplate("device/relay.html", "{[Eves]{Eves_};}|{RelayState}|{RelayStatOrEve}");
  // The list is ordered by stamp, not by event bit. PSU1 came at ...100, the link at ...200 and
  // the card at ...300. The relay shows Closed while events are latched in "eve" mode.
  EXPECT_EQ(bodyOf(get("/device/relay.html")),
            "Power supply 1 interrupted;Network connection interrupted;SD card connected;|Closed|Event");

  // clear=1 empties the list, resets relay_eves to "0" and switches the relay off. The last
  // recorded switch request is checked for that.
  const std::string cleared = bodyOf(get("/device/relay.html?clear=1"));
  EXPECT_EQ(cleared, "|open|Event");
  EXPECT_EQ(param("relay_eves"), "0");
  ASSERT_FALSE(relaySwitches.empty());
  EXPECT_FALSE(relaySwitches.back());

  // In "fix" mode the state follows relay_on, and in "stat" mode the page names Status instead of
  // Event.
  setParam("relay_ctrl", "fix");
  setParam("relay_on", "on");
  EXPECT_EQ(bodyOf(get("/device/relay.html")), "|Closed (fixed)|Event");
  setParam("relay_ctrl", "stat");
  EXPECT_EQ(bodyOf(get("/device/relay.html")), "|open|Status");
  // The hooks and the history are reset so that later tests do not use the fake clock or switch.
  setRelaySwitch(nullptr);
  setNotifyWallClockForTesting(nullptr);
  clearRelayHistory();
}

// With WPA2 PSK, CCMP gives 6, TKIP gives 5 and both give 8. With WPA PSK they give 4, 3 and 7.
// EAP, PSK without a cipher, WEP, open and empty flags all give 0.
TEST(WlanScanList, FlagsGiveTheEncryptionAndLevelsThePicture) {
  struct Flags {
    const char* flags;
    int code;
  } flags[] = {
      {"[WPA2-PSK-CCMP][ESS]", 6},
      {"[WPA2-PSK-TKIP][ESS]", 5},
      {"[WPA2-PSK-CCMP+TKIP][ESS]", 8},
      {"[WPA-PSK-CCMP][ESS]", 4},
      {"[WPA-PSK-TKIP][ESS]", 3},
      {"[WPA-PSK-CCMP+TKIP][ESS]", 7},
      {"[WPA-PSK-CCMP][WPA2-PSK-TKIP][ESS]", 5},  // WPA2 decides when present
      {"[WPA2-EAP-CCMP][ESS]", 0},
      {"[WPA2-PSK][ESS]", 0},
      {"[WEP][ESS]", 0},
      {"[ESS]", 0},
      {"", 0},
  };
  for (const Flags& f : flags) EXPECT_EQ(wlanEncryptionCode(f.flags), f.code) << f.flags;
  struct Level {
    int dbm;
    int picture;
  } levels[] = {{-30, 100}, {-44, 100}, {-45, 80}, {-64, 80}, {-65, 60}, {-74, 60}, {-75, 40},
                {-84, 40},  {-85, 20},  {-89, 20}, {-90, 0},  {-120, 0}};
  for (const Level& l : levels) EXPECT_EQ(wlanLevelPicture(l.dbm), l.picture) << l.dbm;
}

// Rows are numbered from 1 in the order of the entries. wifilname keeps the SSID unchanged. Inside
// wifilset, the quote, double quote, angle brackets, backslash and newline become \xNN escapes.
TEST(WlanScanList, EntriesBecomeRowsWithAnEscapedSsid) {
  const std::vector<WlanScanEntry> entries = {
      {"00:11:22:33:44:55", 2437, -50, "[WPA2-PSK-CCMP][ESS]", "a'b\"<i>x"},
      {"66:77:88:99:aa:bb", 2412, -95, "[IBSS]", "back\\slash\n"},
      {"02:00:00:00:00:01", 2462, -70, "", "plain"},
  };
  HttpRequest request(nullptr);
  addWlanScanVariables(request, entries);
  EXPECT_EQ(variable(request, "wifilname#"), "3");
  EXPECT_EQ(variable(request, "wifilname_", 1), "a'b\"<i>x");
  EXPECT_EQ(variable(request, "wifilset_", 1), "'a\\x27b\\x22\\x3ci\\x3ex',6,0,5");
  EXPECT_EQ(variable(request, "wifilset_", 2), "'back\\x5cslash\\x0a',0,1,0");
  // 2437 MHz is shown as channel 6 with the ESS flag as Infrastructure. [IBSS] at 2412 MHz gives
  // AdHoc on channel 1.
  EXPECT_EQ(variable(request, "wifiltype_", 1), "Infrastructure [6 / 2437 MHz]");
  EXPECT_EQ(variable(request, "wifiltype_", 2), "AdHoc [1 / 2412 MHz]");
  // The third entry has empty flags, so its encryption text is ERROR even though its code is 0.
  EXPECT_EQ(variable(request, "wifilcrypt_", 3), "ERROR");
  // -50 dBm falls in the 80 band and -95 dBm in the 0 band, which picks the picture file names.
  EXPECT_EQ(variable(request, "wifilpic_", 1), "\"/pics/wlan080.png\"");
  EXPECT_EQ(variable(request, "wifilpic_", 2), "\"/pics/wlan000.png\"");
  EXPECT_EQ(variable(request, "wifiltitle_", 3), "Copy configuration data of: 02:00:00:00:00:01");
}

TEST_F(SettingsLists, ScanRequestGoesToTheSupplicantWhenItListens) {
  setFeatures(FEATURE_WLAN);
  writeTemplate("network/wlan.html", "wlan page {?wifilname#}");
  // Without the supplicant's socket the page is shown as it is.
  EXPECT_EQ(bodyOf(get("/network/wlan.html?scanNow=1")), "wlan page 0");

  std::filesystem::create_directories(dir_ + "/var/wifi");
  const int supplicant = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(supplicant, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir_ + "/var/wifi/wlan0";
  // The test requires the path to be shorter than sun_path, which leaves room for the terminating
  // NUL that memcpy copies along.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(supplicant, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string body = bodyOf(get("/network/wlan.html?scanNow=1"));
  // With the socket bound, the answer is a wait page. It refreshes after 6 seconds to the English
  // WLAN page.
  EXPECT_NE(body.find("WAIT[Please wait...]"), std::string::npos) << body;
  EXPECT_NE(body.find("content=\"6; url="), std::string::npos) << body;
  EXPECT_NE(body.find("/network/wlan_en.html"), std::string::npos) << body;
  // The buffer is zero-filled so that the 4-byte datagram reads as a C string. MSG_DONTWAIT makes
  // the check fail instead of blocking when nothing was sent.
  char request[16] = {0};
  EXPECT_EQ(::recv(supplicant, request, sizeof request, MSG_DONTWAIT), 4);
  EXPECT_STREQ(request, "SCAN");
  ::close(supplicant);
}

TEST_F(SettingsLists, MailboxCheckAnswersWithTheWaitPage) {
  setFeatures(FEATURE_EMAIL);
  writeTemplate("network/email.html", "email page");
  const std::string body = bodyOf(get("/network/email.html?checknow=1&action=set&smtp_srv=changed"));
  EXPECT_NE(body.find("WAIT[Check email now...]"), std::string::npos) << body;
  EXPECT_NE(body.find("content=\"5; url="), std::string::npos) << body;
  // The check answers with a 5-second wait page. The smtp_srv value sent with it is not stored.
  EXPECT_EQ(param("smtp_srv"), "") << "the form is not taken with the check";
}

TEST_F(SettingsLists, DeviceAccessListsThePresentDevicesPerPort) {
  setFeatures(FEATURE_ACCCTRL);
  setParam("zov_keyval_3", "open-sesame");
  const uint32_t savedPorts = productParams().usb_ports_phy;
  // The port count is set to 4 so that VendProds_1 to VendProds_4 are built. It is restored after
  // the page is rendered.
  productParams().usb_ports_phy = 4;
  struct Row {
    int port;
    int vendor;
    int product;
    UsbRowState state;
  } rows[] = {{2, 0x1234, 0x5678, UsbRowState::PRESENT},
              {3, 0x0bda, 0x8153, UsbRowState::IN_USE},
              {2, 0xabcd, 0x0001, UsbRowState::PRESENT},
              {4, 0x1111, 0x2222, UsbRowState::REMOVED}};  // gone: not listed
  for (int i = 0; i < 4; ++i) {
    usbDeviceTable[i].port = rows[i].port;
    usbDeviceTable[i].idVendor = rows[i].vendor;
    usbDeviceTable[i].idProduct = rows[i].product;
    // Devices are listed per port in table order as lowercase four-digit hex vendor:product, each
    // followed by a space. PRESENT and IN_USE rows appear, while the REMOVED row on port 4 does
    // not.
    usbDeviceTable[i].setRowState(rows[i].state);
  }
  writeTemplate("security/devacc.html",
                "1[{?VendProds_1}] 2[{?VendProds_2}] 3[{?VendProds_3}] 4[{?VendProds_4}] key3[{?zov_keyval_3}]");
  const std::string body = bodyOf(get("/security/devacc.html"));
  // The rows are freed and the product parameters restored before the checks. Later tests then see
  // the table and port count unchanged.
  for (int i = 0; i < 4; ++i) usbDeviceTable[i].setRowState(UsbRowState::FREE);
  productParams().usb_ports_phy = savedPorts;
  // The stored key is not shown and appears only as "****".
  EXPECT_EQ(body, "1[] 2[1234:5678 abcd:0001 ] 3[0bda:8153 ] 4[] key3[****]");
}

// Certificates made by the openssl command in the data root's /flash.
class EapRoots : public SettingsLists {
 protected:
  // Returns true when the shell command exits with 0. Its output is discarded.
  bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  // Takes the first 8 characters of the subject hash that openssl prints. The result is empty when
  // the command cannot be started.
  std::string hashOf(const std::string& cert) {
    std::string out;
    FILE* p = popen(("openssl x509 -noout -subject_hash -in " + cert).c_str(), "r");
    if (p == nullptr) return out;
    char line[64];
    if (std::fgets(line, sizeof line, p) != nullptr) out = std::string(line).substr(0, 8);
    pclose(p);
    return out;
  }
  void SetUp() override {
    SettingsLists::SetUp();
    const std::string work = dir_ + "/work";
    std::filesystem::create_directories(work);
    // The self-signed CA has the subject CN "<b>x" so that the list can be checked for escaping.
    // The leaf is signed by that CA, so it is not self-signed.
    ASSERT_TRUE(run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=<b>x' -keyout " + work +
                    "/ca.key -out " + work + "/ca.pem"));
    ASSERT_TRUE(run("openssl req -new -newkey rsa:2048 -nodes -subj '/CN=leaf' -keyout " + work + "/leaf.key -out " +
                    work + "/leaf.csr"));
    ASSERT_TRUE(run("openssl x509 -req -days 2 -in " + work + "/leaf.csr -CA " + work + "/ca.pem -CAkey " + work +
                    "/ca.key -CAcreateserial -out " + work + "/leaf.pem"));
    caName_ = hashOf(work + "/ca.pem") + ".0";
    leafName_ = hashOf(work + "/leaf.pem") + ".0";
    // A size of 10 means an 8-character hash plus ".0". This catches an empty hash from a failed
    // openssl call.
    ASSERT_EQ(caName_.size(), 10u);
    std::filesystem::copy_file(work + "/ca.pem", dir_ + "/flash/" + caName_);
    std::filesystem::copy_file(work + "/leaf.pem", dir_ + "/flash/" + leafName_);
    // This file has a hash-shaped name but does not hold a certificate.
    writeFile("flash/0badf00d.0", "not a certificate\n");
    // The template lists each Root entry with its number, name, chosen marker and hash.
    writeTemplate("security/authentication.html", "{[Root+1]{$_}:{Root_}|{?EAProot_}|{?OHash_};}");
  }
  std::string caName_;
  std::string leafName_;
};

TEST_F(EapRoots, ListShowsSelfSignedOnesAndNeverDeletes) {
  // No root chosen: "---" is the first, chosen entry.
  EXPECT_EQ(bodyOf(get("/security/authentication.html")),
            "1:---|1|;2:&lt;b&gt;x||" + caName_.substr(0, 8) + ";");
  // Choosing the CA links it and marks it.
  EXPECT_EQ(bodyOf(get("/security/authentication.html?EAProot=" + caName_)),
            "1:&lt;b&gt;x|1|" + caName_.substr(0, 8) + ";");
  // readlink does not terminate its result. The buffer starts zeroed and the size passed is one
  // less, so a NUL always follows the target.
  char target[64] = "";
  ASSERT_GT(readlink((dir_ + "/flash/cert_root.pem").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), caName_);
  // The unreadable file and the non-self-signed one stay where they are.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/flash/0badf00d.0"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/flash/" + leafName_));
}

TEST_F(EapRoots, OnlyAHashedFileOfFlashCanBecomeTheRoot) {
  writeFile("etc/secret.0", "x");
  struct Case {
    std::string choice;
    bool acts;
  } cases[] = {
      {"../etc/secret.0", false}, {"../etc/sec", false}, {"12345678.0", false},  // no such file
      {"0badf00d.0x", false},     {"0badf00g.0", false}, {caName_ + "/", false},
      {caName_, true},
  };
  // chooseEapRoot returns 1 only when it acts. It refuses path parts, truncated or unknown names,
  // a wrong suffix, a non-hex character and a trailing slash.
  for (const Case& c : cases) EXPECT_EQ(chooseEapRoot(c.choice.c_str()), c.acts ? 1 : 0) << c.choice;
  struct stat st;
  // lstat examines the link itself rather than the certificate it points to.
  ASSERT_EQ(lstat((dir_ + "/flash/cert_root.pem").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The "no root" choice removes the link only.
  EXPECT_EQ(chooseEapRoot("---"), 1);
  EXPECT_NE(lstat((dir_ + "/flash/cert_root.pem").c_str(), &st), 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/flash/" + caName_));
}

}  // namespace
}  // namespace webtest
