// Mailed reports and notification mails: the report header byte for byte
// on a fixed identity and clock, the thread table, the full status with
// its credentials masked, and the subjects and sections of event mails.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "notify/mail/mailreport.h"
#include "notify/notifyevent.h"
#include "notify/support/notify_fixture.h"
#include "params/identity/firmwareparams.h"
#include "params/identity/productparams.h"
#include "params/identity/softwareinfo.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "params/types/paramflags.h"
#include "runtime/file/paths.h"
#include "runtime/task/task.h"
#include "runtime/task/uptime.h"
#include "runtime/text/randomkey.h"
#include "support/identity_fixture.h"

namespace {

// The p353 identity, a fixed wall clock, TAN and counters.
class MailReport : public NotifyFixture {
 protected:
  // SetUp saves the identity structures, the data root and the TAN before overwriting them, so
  // that TearDown can put them back for later tests.
  void SetUp() override {
    NotifyFixture::SetUp();
    savedProduct_ = productParams();
    savedFirmware_ = firmwareParams();
    savedSoftware_ = softwareInfo();
    savedRoot_ = dataRoot();
    // mkdtemp rewrites the XXXXXX in place, so the pattern has to be a writable array rather than
    // a string literal.
    char pattern[] = "/tmp/mailreport.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setDataRoot(dir_.c_str());
    ASSERT_TRUE(layIdentityFixture("p353", dir_));
    // The read calls load the identity files just laid in the temporary root into the live
    // structures that the report reads.
    readProductParams(productParams());
    readFirmwareParams(firmwareParams());
    readSoftwareInfo(softwareInfo());
    // The TAN is saved with its terminator (kTanLength + 1 bytes), then replaced by the fixed
    // value the expected texts contain.
    std::memcpy(savedTan_, mailTan, sizeof savedTan_);
    std::strcpy(mailTan, "AbCdEfGh12345678");
    // A fixed clock and zone make the Date/Time line and the event subjects predictable.
    setWallClock(2026, 3, 10, 12, 34);
    setParam("ntp_tzone", "GMT");
    setParam("sys_name", "lab-hub");
    setParam("sys_descr", "");
    setParam("sys_contact", "ops");
    setParam("ip_addr", "192.168.5.9");
    // "life" shows up in the header as "Restarts         : 7".
    setParam("life", "7");
  }
  void TearDown() override {
    std::memcpy(mailTan, savedTan_, sizeof savedTan_);
    productParams() = savedProduct_;
    firmwareParams() = savedFirmware_;
    softwareInfo() = savedSoftware_;
    setDataRoot(savedRoot_.c_str());
    std::string command = "rm -rf " + dir_;
    // A failed removal is reported without stopping the rest of the teardown.
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
    NotifyFixture::TearDown();
  }

  ProductParams savedProduct_;
  FirmwareParams savedFirmware_;
  SoftwareInfo savedSoftware_;
  std::string savedRoot_;
  std::string dir_;
  char savedTan_[kTanLength + 1];
};

// Builds the expected uptime line from centiseconds: 9012345 cs is 90123 s, which gives
// P1DT01:02:03.
std::string uptimeLine(int64_t cs) {
  const int64_t s = cs / 100;
  char line[96];
  std::snprintf(line, sizeof line, "\r\n\tUptime           : P%dDT%02d:%02d:%02d (PnDaysTimeHH:MM:SS)\r\n",
                static_cast<int>(s / 86400), static_cast<int>(s / 3600 % 24), static_cast<int>(s / 60 % 60),
                static_cast<int>(s % 60));
  return line;
}

// Every text field defaults to "-?-"; snprintf cuts a value to its field size and always
// terminates it.
NotifyEvent event(uint32_t code, int32_t value, const char* m = "-?-", const char* p = "-?-", const char* s = "-?-",
                  const char* h = "-?-") {
  NotifyEvent e{};
  e.code = code;
  e.value = value;
  std::snprintf(e.manufacturer, sizeof e.manufacturer, "%s", m);
  std::snprintf(e.product, sizeof e.product, "%s", p);
  std::snprintf(e.serial, sizeof e.serial, "%s", s);
  std::snprintf(e.host, sizeof e.host, "%s", h);
  return e;
}

}  // namespace

TEST_F(MailReport, HeaderByteForByte) {
  const SoftwareInfo& software = softwareInfo();
  ReportText report;
  // The header reads the uptime itself, so the clock is sampled before and after; the text must
  // match one of the two, so a second that ticks over during the call does not fail the test.
  const int64_t before = uptimeCs();
  writeReportHeader(report, "get status");
  const int64_t after = uptimeCs();
  char versions[96];
  // The software version comes from the loaded info, with a blank after the subrelease; the
  // firmware version comes from the fixture.
  std::snprintf(versions, sizeof versions, "\r\n\tSoftware version : %u.%u.%u \r\n\tFirmware version : 353.12\r\n",
                software.version, software.release, software.subrelease);
  const std::string head =
      "#######################   myHub-20D Server ########################\r\n"
      "##                                                               ##\r\n"
      "##   Device        : myHub-20D                                   ##\r\n"
      "##   Default name  : HUB-35307                                   ##\r\n"
      "##   Host name     : lab-hub                                     ##\r\n"
      "##   Contact person: ops                                         ##\r\n"
      "##   Serial number : 35320230500106                              ##\r\n"
      "##   MAC address   : 02:00:5E:03:35:07                           ##\r\n"
      "##   IPv4 address  : 192.168.5.9                                 ##\r\n"
      "##   Date/Time     : 2026-03-10 12:34:00  GMT                    ##\r\n"
      "##                                                               ##\r\n"
      "##   get status                                                  ##\r\n"
      "##                                                               ##\r\n"
      "###################################################################\r\n" +
      std::string(versions);
  const std::string tail =
      "\tRestarts         : 7\r\n"
      "\tWarm starts      : -1\r\n"
      "\r\n\tTAN              = AbCdEfGh12345678\r\n\r\n";
  const std::string text = report.text();
  const bool matches = text == head + uptimeLine(before) + tail || text == head + uptimeLine(after) + tail;
  EXPECT_TRUE(matches) << text;
  // Every box line is 67 characters wide.
  for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos && text[at] == '#'; at = end + 2)
    EXPECT_EQ(end - at, 67u) << text.substr(at, end - at);
}

TEST_F(MailReport, ProductNameStems) {
  const struct {
    const char* name;
    int stem;
  } cases[] = {{"myHub-20D", 9}, {"myUTN-2500", 5}, {"myHub-", 5}, {"2-3", 0}, {"", 0}, {nullptr, 0}};
  // A dash followed only by digits is cut along with the digits ("myUTN-2500" gives 5), a dash at
  // the end is cut ("myHub-" gives 5), and a suffix with a letter keeps the whole name; empty and
  // null give 0.
  for (const auto& c : cases) EXPECT_EQ(productNameStemLength(c.name), c.stem) << (c.name ? c.name : "null");
}

TEST_F(MailReport, ThreadTableListsEveryTask) {
  ReportText report;
  appendThreadTableToReport(report);
  const std::string text = report.text();
  ASSERT_EQ(text.rfind(" No:   Id|Name                 |  used/free  | alive dd::hh:mm:ss\r\n"
                       " --------+---------------------+-------------+-----------\r\n",
                       0),
            0u);
  int used = 0;
  // Tasks are counted under the table lock; if the lock is not taken, the count stays 0.
  if (TLOCK()) {
    for (Task* task : taskTable) used += task != nullptr;
    unlockTaskTable();
  }
  // One row per task: a number and an id, a 20-character name, used stack, and the time alive.
  const std::regex row(R"( [ 0-9]\d:[ 0-9]{4}\d\|.{20} \| [ 0-9]{4}\d/ -  \| [ 0-9]{2}\d::\d\d:\d\d:\d\d)");
  int rows = 0;
  // The rows begin after the 11-dash end of the second heading line and its CR LF, 13 bytes in
  // all.
  size_t at = text.find("-----------\r\n") + 13;
  for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    EXPECT_TRUE(std::regex_match(text.substr(at, end - at), row)) << text.substr(at, end - at);
    ++rows;
  }
  // There must be exactly as many rows as non-null task slots.
  EXPECT_EQ(rows, used);
}

TEST_F(MailReport, FullStatusIsCompleteAndMasksCredentials) {
  setParam("snmpv1_community", "writeSecret");
  ReportText report;
  // Asks for the full status and gives "service" as the title text.
  writeFullStatusReport(report, false, "service");
  const std::string text = report.text();
  EXPECT_NE(text.find("##   FullStatus "), std::string::npos);
  EXPECT_NE(text.find("\r\n\t### service ###\r\n"), std::string::npos);
  EXPECT_NE(text.find("=== Memory info ==="), std::string::npos);
  EXPECT_NE(text.find("=== Thread info ==="), std::string::npos);
  // The community value set above must not appear anywhere in the report.
  EXPECT_EQ(text.find("writeSecret"), std::string::npos);
  EXPECT_GT(text.size(), 16384u) << "long enough to have been cut by a fixed buffer";

  ReportText list;
  // With true and no title the report becomes the parameter list, without the memory section.
  writeFullStatusReport(list, true, nullptr);
  const std::string params = list.text();
  EXPECT_NE(params.find("##   Parmeter list "), std::string::npos);
  EXPECT_EQ(params.find("=== Memory info ==="), std::string::npos);
  // Keys padded to the longest reportable key; every reportable
  // parameter is there, the last one included.
  constexpr uint32_t kLeftOut = PF_NOREPORT | PF_NOSNMP | PF_VOLATILE | PF_HIDDEN;
  int count = 0;
  Param** items = paramStore.items(&count);
  size_t width = 0;
  Param* last = nullptr;
  for (int i = 0; i < count; ++i)
    if (!items[i]->hasFlags(kLeftOut)) {
      width = std::max(width, std::strlen(items[i]->key()));
      last = items[i];
    }
  ASSERT_NE(last, nullptr);
  std::string key = "snmpv1_community";
  key.resize(width, ' ');
  EXPECT_NE(params.find("\t" + key + " = **** \r\n"), std::string::npos) << params;
  std::string lastKey = last->key();
  lastKey.resize(width, ' ');
  // The last reportable parameter in store order must appear, so the list is not cut short before
  // its end.
  EXPECT_NE(params.find("\t" + lastKey + " = "), std::string::npos);
  EXPECT_EQ(params.find("usb_owner_1"), std::string::npos);
}

TEST(MailReportMask, CredentialsAndSecrets) {
  const struct {
    const char* key;
    uint32_t flags;
    bool masked;
  } cases[] = {{"snmpv1_community", 0, true}, {"auth_pwd", 0, true},      {"wifi_wkey1", 0, true},
               {"wifi_wkey4", 0, true},       {"smtp_pwd", PF_SECRET, true}, {"sys_name", 0, false},
               {"snmpv1_community_x", 0, false}};
  for (const auto& c : cases) EXPECT_EQ(isMaskedInMailReport(c.key, c.flags), c.masked) << c.key;
}

TEST_F(MailReport, EventMailCategoriesAndSubjects) {
  const struct {
    uint32_t codes;
    const char* word;
    uint32_t switches;
  } cases[] = {
      {NOTIFY_USB_ATTACHED, "USB devices changed", 0x1},
      {NOTIFY_USB_DETACHED, "USB devices changed", 0x1},
      {NOTIFY_USB_CONNECTED, "USB devices status changed", 0x2},
      {NOTIFY_POWER_SUPPLY, "Power supply", 0x4},
      {NOTIFY_NETWORK_LINK, "Network link", 0x8},
      {NOTIFY_CARD_IN, "SDCard is plugged in", 0x10},
      {NOTIFY_CARD_OUT, "SDCard is plugged out", 0x10},
      {NOTIFY_CARD_MISSING, "SDCard is missing", 0x20},
      {NOTIFY_CARD_UNUSABLE, "SDCard is unusable", 0x20},
      {NOTIFY_STATUS_REPORT, "status information", 0x40},
      {NOTIFY_SERVICE_START, "Restart", 0x80},
      {NOTIFY_USB_ATTACHED | NOTIFY_POWER_SUPPLY, "Power supply", 0x5},
      {NOTIFY_USB_ATTACHED | NOTIFY_POWER_SUPPLY | NOTIFY_NETWORK_LINK, "Network link", 0xd},
      {NOTIFY_GENERAL, nullptr, 0},
  };
  for (const auto& c : cases) {
    // The switches start at 0xffff to show that the call overwrites them rather than ORing into
    // them; NOTIFY_GENERAL brings them back to 0.
    uint32_t switches = 0xffff;
    const char* word = eventMailCategories(c.codes, &switches);
    EXPECT_STREQ(word, c.word) << std::hex << c.codes;
    EXPECT_EQ(switches, c.switches) << std::hex << c.codes;
  }
  EXPECT_EQ(eventMailSubject("Power supply"),
            "Power supply myHub-20D: \"lab-hub\" (192.168.5.9) at 10.03.2026 12:34:00 GMT                     ");
  setParam("sys_name", "");
  // With no sys_name, the quoted name falls back to the server's default name.
  EXPECT_EQ(eventMailSubject("Restart").substr(0, 51), "Restart myHub-20D: \"myHub-20D Server\" (192.168.5.9)");
}

TEST_F(MailReport, EventMailSections) {
  // Port 2's tag shows up in quotes in the attach section.
  setParam("zov_tag_2", "scanner");
  const NotifyEvent attach = event(NOTIFY_USB_ATTACHED, 2, "Sim", "Loop", "L7");
  const NotifyEvent connect = event(NOTIFY_USB_CONNECTED, 3, "Sim", "Disk", "D1", "pc1 (10.0.0.7)");
  const NotifyEvent power = event(NOTIFY_POWER_SUPPLY, 0x2);
  const NotifyEvent link = event(NOTIFY_NETWORK_LINK, 0x10);
  const NotifyEvent card = event(NOTIFY_CARD_IN, 0, "Card Co", "SD8", "BACKUP");
  const std::string usbHead = "\r\n=== USB Devices ===================================================\r\n";
  const std::string attachText =
      "\r\n Port  2 \"scanner\":\r\n ---------\r\n Manufacturer : Sim\r\n Product      : Loop\r\n"
      " Serial       : L7\r\n Device status: recently attached\r\n";
  const std::string connectText =
      "\r\n Port  3:\r\n ---------\r\n Manufacturer : Sim\r\n Product      : Disk\r\n Serial       : D1\r\n"
      " Device status: recently connected by pc1 (10.0.0.7)\r\n";
  const std::string powerText =
      "\r\n=== Power supplies ===================================================\r\n"
      "\r\n Left  power supply is switched on\r\n Right power supply is switched off\r\n ";
  const std::string linkText =
      "\r\n=== Network links ===================================================\r\n"
      "\r\n Left  RJ-45 network connector: link established\r\n Right RJ-45 network connector: no link\r\n ";
  const std::string cardText =
      "\r\n\tAn SD card has been connected to the myHub-20D server.\r\n\tThe SD card will be used to back up "
      "parameters.\r\n\r\n ---------\r\n Manufacturer : Card Co\r\n Product      : SD8\r\n Device label : BACKUP\r\n";
  const struct {
    const char* name;
    std::vector<NotifyEvent> events;
    std::string sections;
  } cases[] = {
      {"attach", {attach}, usbHead + attachText},
      {"connect", {connect}, usbHead + connectText},
      {"power", {power}, powerText},
      {"link", {link}, linkText},
      {"card", {card}, cardText},
      {"attach and power in one pass", {attach, power}, usbHead + attachText + powerText},
      {"three categories", {link, connect, attach, power},
       usbHead + connectText + attachText + powerText + linkText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t codes = 0;
    for (const NotifyEvent& e : c.events) codes |= e.code;
    uint32_t switches = 0;
    const char* word = eventMailCategories(codes, &switches);
    ReportText body;
    writeEventMailBody(body, codes, word, c.events.data(), static_cast<int>(c.events.size()));
    const std::string text = body.text();
    const std::string tanLine = "\r\n\tTAN              = AbCdEfGh12345678\r\n\r\n";
    const size_t headerEnd = text.find(tanLine);
    ASSERT_NE(headerEnd, std::string::npos);
    // Two box lines of 67 characters plus CR LF each take 69 bytes, so "##   Device" starts at
    // byte 138.
    EXPECT_EQ(text.find("##   Device"), 138u);
    // One header in total, even when several events share a mail.
    EXPECT_EQ(text.find("##   Device", 139), std::string::npos) << "one header";
    // After the TAN line come only the sections, grouped by category in a fixed order (USB, power,
    // network link) whatever order the events came in, while USB entries keep the order of their
    // events.
    EXPECT_EQ(text.substr(headerEnd + tanLine.size()), c.sections);
    EXPECT_NE(text.find(std::string("##   ") + word), std::string::npos);
  }
}

TEST_F(MailReport, StartAndStatusMailsCarryTheUsbStatus) {
  ReportText body;
  // A start mail carries the USB section even when no events are given.
  writeEventMailBody(body, NOTIFY_SERVICE_START, "Restart", nullptr, 0);
  EXPECT_NE(body.text().find("\r\n=== USB Devices ==="), std::string::npos);
  writeEventMailBody(body, NOTIFY_FULL_STATUS, "status information", nullptr, 0);
  EXPECT_NE(body.text().find("=== Params info ==="), std::string::npos);
}
