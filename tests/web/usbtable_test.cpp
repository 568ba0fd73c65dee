// The USB table of the start, USB and device-access pages and the start
// page's port release and lamps, through the request engine, over a
// simulated device table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "params/identity/productparams.h"
#include "params/types/paramflags.h"
#include "usbserver/devices/usbdevicetable.h"
#include "web/hooks.h"
#include "web/http/httprequest.h"
#include "web/pages/pagehandlers.h"
#include "web/support/settings_fixture.h"

namespace {

using namespace webtest;

// One line of the table as the dump template writes it.
const char* const kLineTemplate =
    "{[UTAB+1]{$_}|{?UTAB_slot_}|{?UTAB_prod_}|{?UTAB_manu_}|{?UTAB_sern_}|{?UTAB_devs_}|{?UTAB_succs_}|"
    "{?UTAB_hot_}|{?UTAB_odd_}|{?UTAB_poff_}{?UTAB_sec_}{?UTAB_comp_}{?UTAB_key_}{?UTAB_chain_}{?UTAB_chainred_}|"
    "{?UTAB_tag_}|{?UTAB_VLan_}|{?UTAB_vendID_}:{?UTAB_prodID_}\n}"
    "plugged {USB_PLUGGED} of {USB_MAXDEVS}; {?SLOTHDR_1}; {?SLOTHDR_2}; {?SLOTHDR_3}; {?SLOTHDR_4}\n";

// The session level of a request comes from a cookie "level=N" while
// session keys are on; every caller passes.
class LevelTable : public PageTable {
 public:
  using PageTable::PageTable;
  // Renders the USB table pages through the request engine over the process-wide usbDeviceTable
  // and checks each line a template prints. The fixture installs LevelTable, whose checkAccess
  // lets every request through and reads the session level from one digit after level= in the
  // cookie, defaulting to 3. plug() fills a table row together with its owner, vendor and product
  // parameters, and setWebBoardWords makes the board readers return the fake atomics. The table,
  // USB_MAXDEVS, the product parameters and the board readers are globals, so TearDown puts each
  // one back.
  int checkAccess(int32_t, HttpRequest& request) override {
    const char* level = request.cookieHeader != nullptr ? std::strstr(request.cookieHeader, "level=") : nullptr;
    request.sessionLevel = level != nullptr ? level[6] - '0' : 3;
    return 1;
  }
};

// row is the zero-based index into usbDeviceTable and port the physical port the device sits on;
// the parameters written for the device use row + 1.
struct Device {
  int row;
  int port;
  UsbRowState state;
  int vendor, product;
  const char* manufacturer;
  const char* productName;
  const char* serial;
  const char* owner;  // usb_owner_
};

std::atomic<uint32_t> fakeInputs{0};
std::atomic<uint32_t> fakeLink{0};
// A negative value makes readMonitor report that there is no monitor; otherwise the value is the
// monitor word.
std::atomic<int> fakeMonitor{-1};  // -1: the board has no monitor

uint32_t readInputs() { return fakeInputs.load(); }
uint32_t readLink() { return fakeLink.load(); }
bool readMonitor(uint32_t* word) {
  if (fakeMonitor.load() < 0) return false;
  *word = static_cast<uint32_t>(fakeMonitor.load());
  return true;
}
const WebBoardWords kFakeWords{readInputs, readLink, readMonitor};

class UsbTablePages : public SettingsFixture {
 protected:
  // Keeps the base rows but puts handleStartPage on /start.html, so port release and the lamps run
  // on that page.
  std::vector<PageRow> rowsForTest() const override {
    std::vector<PageRow> rows = SettingsFixture::rowsForTest();
    for (PageRow& row : rows)
      if (std::strcmp(row.path, "/start.html") == 0) row.handler = handleStartPage;
    return rows;
  }

  void SetUp() override {
    SettingsFixture::SetUp();
    rows_ = rowsForTest();
    // The table is given a pointer into rows_, which the fixture keeps for the whole test, and it
    // becomes the engine's pageTable.
    table_.reset(new LevelTable(rows_.data(), static_cast<int32_t>(rows_.size()), nullptr));
    pageTable = table_.get();
    savedProduct_ = productParams();
    // Four physical ports and 16 devices produce the summary line plugged 4 of 16.
    productParams().usb_ports_phy = 4;
    savedMaxDevs_ = USB_MAXDEVS;
    USB_MAXDEVS = 16;
    // Every page used here prints the same line template.
    for (const char* page : {"start.html", "device/usb.html", "security/devacc.html", "security/encrypt.html"})
      writeTemplate(page, kLineTemplate);
    setWebBoardWords(&kFakeWords);
  }

  void TearDown() override {
    setWebBoardWords(nullptr);
    // Each row is set free and its port, strings and pending reset are cleared, since the table
    // lives on after the test.
    for (int r = 0; r < USB_TABLE_ROWS; ++r) {
      UsbDeviceRow& row = usbDeviceTable[r];
      row.setRowState(UsbRowState::FREE);
      row.port = 0;
      row.manufacturer[0] = row.product[0] = row.serial[0] = '\0';
      row.resetPending = 0;
    }
    USB_MAXDEVS = savedMaxDevs_;
    productParams() = savedProduct_;
    SettingsFixture::TearDown();
  }

  void plug(const Device& d) {
    UsbDeviceRow& row = usbDeviceTable[d.row];
    row.port = d.port;
    row.idVendor = d.vendor;
    row.idProduct = d.product;
    // snprintf truncates each text to its field's buffer.
    std::snprintf(row.manufacturer, sizeof row.manufacturer, "%s", d.manufacturer);
    std::snprintf(row.product, sizeof row.product, "%s", d.productName);
    std::snprintf(row.serial, sizeof row.serial, "%s", d.serial);
    row.setRowState(d.state);
    char key[32], id[8];
    std::snprintf(key, sizeof key, "usb_owner_%d", d.row + 1);
    setParam(key, d.owner);
    std::snprintf(key, sizeof key, "usb_vendid_%d", d.row + 1);
    // Ids are written as four lowercase hex digits, so 0x0bda becomes 0bda, the form shown after
    // the colon on each line.
    std::snprintf(id, sizeof id, "%04x", d.vendor);
    setParam(key, id);
    std::snprintf(key, sizeof key, "usb_prodid_%d", d.row + 1);
    std::snprintf(id, sizeof id, "%04x", d.product);
    setParam(key, id);
  }

  // The page's lines, and its summary line last.
  std::vector<std::string> lines(const std::string& pathAndQuery, const std::string& cookie = "") {
    const std::string answer =
        exchange("GET " + pathAndQuery + " HTTP/1.0\r\n" + (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n");
    std::vector<std::string> out;
    std::istringstream in(bodyOf(answer));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The four ports of the edge cases: an empty port, two devices on one
  // port (one in use), a tagged device alone, a switched-off port whose
  // device is in use.
  void plugEdgeCases() {
    // Port 1 stays empty. Rows 0 and 2 share port 2, row 1 sits alone on port 3 tagged by
    // zov_tag_3, and row 3 is on port 4, which zov_poff_4 switches off.
    plug({0, 2, UsbRowState::PRESENT, 0x1234, 0x5678, "Acme", "Scanner", "S1", "Available"});
    plug({1, 3, UsbRowState::PRESENT, 0x0bda, 0x8153, "", "Net \"card\"", "", "Available"});
    plug({2, 2, UsbRowState::IN_USE, 0xabcd, 0x0001, "Acme", "<b>x</b>", "S2", "pc \"one\" (010.000.000.002)"});
    plug({3, 4, UsbRowState::IN_USE, 0x1111, 0x2222, "Off", "Dark", "S3", "pc2 (010.000.000.003)"});
    setParam("zov_tag_3", "Net <i>");
    setParam("zov_poff_4", "on");
  }

  std::vector<PageRow> rows_;

 private:
  ProductParams savedProduct_;
  int32_t savedMaxDevs_ = 5;
};

TEST_F(UsbTablePages, EdgeCasesOnTheStartPageAndTheUsbPage) {
  plugEdgeCases();
  const std::vector<std::string> start = {
      "1|1|No device connected|&ndash;|&ndash;|No device connected|||1||||:",
      "2|2|Scanner|Acme|S1|Available|1|1|||||1234:5678",
      "3||&lt;b&gt;x&lt;/b&gt;|Acme|S2|Occupied by pc &quot;one&quot; (010.000.000.002)|0||||||abcd:0001",
      "4|3|Net &quot;card&quot;|???|???|Available|1||1||Net &lt;i&gt;||0bda:8153",
      "5||Net &quot;card&quot;|||Available|0||||||:",
      "6|4|Dark|Off|S3|Port deactivated||||1|||:",
      "plugged 4 of 16; No device connected; Scanner; Net &lt;i&gt;; Port deactivated",
  };
  struct Case {
    const char* page;
    std::vector<std::string> expected;
  } cases[] = {
      {"/start.html", start},
      // A tagged device takes one line on the USB page.
      {"/device/usb.html", {start[0], start[1], start[2], "4|3|Net &quot;card&quot;|???|???|Available|||1||Net &lt;i&gt;||0bda:8153",
        "5|4|Dark|Off|S3|Port deactivated||||1|||:", start[6]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    std::vector<std::string> got = lines(c.page);
    // The VLAN mark is checked on its own: blank it here.
    for (std::string& line : got) {
      size_t bar = 0;
      // Finds the eleventh bar, which opens field 11, the VLAN field. Lines with fewer bars, such
      // as the summary, are left whole.
      for (int i = 0; i < 11 && bar != std::string::npos; ++i) bar = line.find('|', bar + 1);
      if (bar == std::string::npos) continue;
      const size_t next = line.find('|', bar + 1);
      // Erasing up to the next bar empties the field, so |2:7|0bda:8153 becomes ||0bda:8153.
      if (next != std::string::npos) line.erase(bar + 1, next - bar - 1);
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Field n of a line.
std::string fieldOf(const std::string& line, int n) {
  size_t at = 0;
  // Each step moves past the next bar, so n = 11 lands on the VLAN field, the one after the tag.
  for (int i = 0; i < n; ++i) at = line.find('|', at) + 1;
  return line.substr(at, line.find('|', at) - at);
}

TEST_F(UsbTablePages, VlanTexts) {
  struct Case {
    const char* vlan;  // zov_2vlan_1
    const char* expected;
  } cases[] = {
      {"0", "&lowast;"},   // every VLAN
      {"-1", "&lowast;"},
      {"5", "&mdash;"},    // above the port count: none
      {"2", "2:7"},        // the VLAN id of slot 2
  };
  // Slot 2's VLAN id is 7, which shows as 2:7 when port 1 is given VLAN 2.
  setParam("ip4vlan_id_2", "7");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vlan);
    setParam("zov_2vlan_1", c.vlan);
    EXPECT_EQ(fieldOf(lines("/start.html").at(0), 11), c.expected);
  }
}

TEST_F(UsbTablePages, AccessMarksAndCompression) {
  // Rows 0 and 1 are on port 1, one listed in zov_vendprodIDs_1 and one not. Row 2 is on port 2,
  // which has a key. Port 3 has security on, and only port 4 has compression.
  plug({0, 1, UsbRowState::PRESENT, 0x1234, 0x5678, "A", "Allowed", "1", "Available"});
  plug({1, 1, UsbRowState::PRESENT, 0x9999, 0x0001, "R", "Refused", "2", "Available"});
  plug({2, 2, UsbRowState::PRESENT, 0x1234, 0x5678, "A", "Keyed", "3", "Available"});
  setParam("zov_vendprodIDs_1", "1234:5678");
  setParam("zov_keyval_2", "secret");
  setParam("zov_sec_3", "on");
  for (const char* off : {"zov_comp_1", "zov_comp_2", "zov_comp_3"}) setParam(off, "off");
  setParam("zov_comp_4", "on");
  struct Case {
    const char* mode1;     // zov_accctrl_1
    const char* mode2;     // zov_accctrl_2
    uint32_t features;
    std::vector<std::string> marks;  // lines 1 .. 5: two devices, keyed port, empty 3, empty 4
  } cases[] = {
      {"ids", "key", 0, {"chain", "chainred", "key", "sec", ""}},
      {"keyids", "keyids", FEATURE_UCOMP, {"chain", "chainred", "keychainred", "sec", "comp"}},
      {"---", "ids", FEATURE_UCOMP, {"", "", "chainred", "sec", "comp"}},
  };
  // With ids on port 1, the listed device gets chain and the other chainred. key on port 2 gives
  // key, keyids there gives keychainred, and --- clears port 1's marks. comp shows only with
  // FEATURE_UCOMP.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode1) + " " + c.mode2);
    setParam("zov_accctrl_1", c.mode1);
    setParam("zov_accctrl_2", c.mode2);
    setFeatures(c.features);
    // Each mark prints its word when set, one line per table line, so the five lines are port 1's
    // two devices followed by ports 2 to 4.
    writeTemplate("start.html",
                  "{[UTAB+1]{UTAB_key_?key|}{UTAB_chain_?chain|}{UTAB_chainred_?chainred|}{UTAB_sec_?sec|}"
                  "{UTAB_comp_?comp|}\n}");
    EXPECT_EQ(lines("/start.html"), c.marks);
  }
}

TEST_F(UsbTablePages, DisconnectNeedsAnAdministrator) {
  // Session keys are on, so the cookie's level decides who may release a port.
  setParam("sessKeys", "on");
  writeTemplate("start.html", "{MetaAutoRefresh}|{?UTAB_hot_1}{?UTAB_hot_2}");
  struct Case {
    const char* query;
    const char* cookie;
    bool released;
  } cases[] = {
      {"?disconnect=1", "level=2", false},  // a user: ignored
      {"?disconnect=0", "level=3", false},
      {"?disconnect=5", "level=3", false},  // beyond the port count
      {"?disconnect=1x", "level=3", false},
      {"?disconnect=+1", "level=3", false},
      {"?disconnect=1", "level=3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " " + c.cookie);
    // The row is plugged afresh and its pending reset cleared on every pass, since a release
    // changes both.
    plug({0, 1, UsbRowState::IN_USE, 0x1234, 0x5678, "A", "B", "C", "pc (010.000.000.002)"});
    usbDeviceTable[0].resetPending = 0;
    const std::string body = bodyOf(exchange(std::string("GET /start.html") + c.query + " HTTP/1.0\r\n" +
                                             kOwnReferer + "Cookie: " + c.cookie + "\r\n\r\n"));
    // A release sets resetPending to 1 and hands the port back as Available.
    EXPECT_EQ(usbDeviceTable[0].resetPending.load(), c.released ? 1 : 0);
    EXPECT_EQ(param("usb_owner_1"), c.released ? "Available" : "pc (010.000.000.002)");
    if (c.released) {
      // After a release, the page refreshes to the start page after 3 seconds.
      EXPECT_NE(body.find("content=\"3;"), std::string::npos) << body;
      EXPECT_NE(body.find("/start"), std::string::npos) << body;
    } else {
      EXPECT_EQ(body.find("refresh"), std::string::npos) << body;
    }
    // Only an administrator sees the port as one to release.
    EXPECT_EQ(body.substr(body.find('|')), std::string("|") + (std::strcmp(c.cookie, "level=3") == 0 ? "1" : ""));
  }
}

TEST_F(UsbTablePages, DisconnectFromAForeignPageIsRefused) {
  writeTemplate("start.html", "{MetaAutoRefresh}|{?UTAB_hot_1}");
  plug({0, 1, UsbRowState::IN_USE, 0x1234, 0x5678, "A", "B", "C", "pc (010.000.000.002)"});
  usbDeviceTable[0].resetPending = 0;
  // A foreign Referer, a foreign Origin and neither header are each answered with 403 and leave
  // the port held.
  for (const char* source : {"Referer: http://attacker.example/page.html\r\n", "Origin: http://attacker.example\r\n", ""}) {
    SCOPED_TRACE(source);
    const std::string answer =
        exchange(std::string("GET /start.html?disconnect=1 HTTP/1.0\r\n") + source + "Cookie: level=3\r\n\r\n");
    EXPECT_NE(answer.find(" 403 "), std::string::npos) << answer;
    EXPECT_EQ(usbDeviceTable[0].resetPending.load(), 0);
    EXPECT_EQ(param("usb_owner_1"), "pc (010.000.000.002)");
  }
}

TEST_F(UsbTablePages, LampsFollowTheBoardWords) {
  // The template prints only the four lamps, separated by bars.
  writeTemplate("start.html", "{?LeftPow}|{?RightPow}|{?LeftLink}|{?RightLink}");
  struct Case {
    uint32_t features;
    uint32_t inputs, link;
    int monitor;  // -1 none
    const char* expected;
  } cases[] = {
      {FEATURE_RELAY, 0x0, 0x11, 0, "green|green||"},
      {FEATURE_RELAY, 0x1, 0x11, 0, "red|green||"},
      {FEATURE_RELAY, 0x2, 0x11, 0, "green|red||"},
      {0, 0x3, 0x11, -1, "||green|green"},   // both PHYs
      {0, 0x3, 0x10, -1, "||green|red"},
      {0, 0x3, 0x01, -1, "||red|green"},
      {0, 0x3, 0x00, -1, "||red|red"},       // none
      {0, 0x0, 0x11, 0x0, "green|green|green|green"},
      {0, 0x0, 0x11, 0x1, "green|red|green|green"},  // supply 1 failed
      {0, 0x0, 0x00, 0x2, "red|green|red|red"},
  };
  // With FEATURE_RELAY, input bits 0x1 and 0x2 turn the left and right power lamps red and the
  // link lamps stay empty. Without it and without a monitor, the power lamps stay empty and link
  // bits 0x10 and 0x01 light the left and right link lamps. A monitor word of 0 or more drives the
  // power lamps instead: bit 0x1 the right lamp and 0x2 the left.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.features << " " << c.inputs << " " << c.link << " " << c.monitor);
    setFeatures(c.features);
    fakeInputs = c.inputs;
    fakeLink = c.link;
    fakeMonitor = c.monitor;
    EXPECT_EQ(bodyOf(get("/start.html")), c.expected);
  }
  // Resets the monitor so later tests start with no monitor.
  fakeMonitor = -1;
}

}  // namespace
