// Notification mails: subjects, recipients and the event sections.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "notify/hooks.h"
#include "notify/mail/mailclient.h"
#include "notify/mail/mailreport.h"
#include "notify/notifytask.h"
#include "notify/paramread.h"
#include "params/identity/productparams.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"

namespace {

// Display text of a set parameter, or empty when it is missing or unset.
std::string paramText(const char* key) {
  Param* p = paramStore.find(key);
  return p != nullptr && p->hasValue() ? p->displayText() : std::string();
}

// Tag of a USB port, looked up under "zov_tag_" with the port number; empty when there is none.
std::string portTag(int port) {
  Param* p = paramStore.find("zov_tag_", -1, port);
  return p != nullptr && p->hasValue() ? p->displayText() : std::string();
}

// Index i belongs to bit i of the switches from eventMailCategories. The stem plus the recipient
// number names the switch, so bit 3 for recipient 2 is "noti_lnk_2".
const char* const kSwitchStems[8] = {"noti_dev_",    "noti_act_",        "noti_pwr_",  "noti_lnk_",
                                     "noti_sdinout_", "noti_sdunusable_", "noti_stat_", "noti_pup_"};

// Lists each event carrying a USB bit, using e.value as the port number. Use events name the host
// they were connected by or disconnected from; other events say attached or detached.
void writeUsbEventSection(ReportText& report, const NotifyEvent* events, int count) {
  report.append("\r\n=== USB Devices ===================================================\r\n");
  for (int i = 0; i < count; ++i) {
    const NotifyEvent& e = events[i];
    if (!(e.code & NOTIFY_USB_EVENTS)) continue;
    report.appendf("\r\n Port %2d", e.value);
    const std::string tag = portTag(e.value);
    if (!tag.empty()) report.appendf(" \"%s\"", tag.c_str());
    report.append(":\r\n ---------\r\n");
    report.appendf(" Manufacturer : %s\r\n", e.manufacturer);
    report.appendf(" Product      : %s\r\n", e.product);
    report.appendf(" Serial       : %s\r\n", e.serial);
    if (e.code & NOTIFY_USB_USE_EVENTS)
      report.appendf(" Device status: recently %s %s\r\n",
                     (e.code & NOTIFY_USB_CONNECTED) ? "connected by" : "disconnected from", e.host);
    else if (e.code & NOTIFY_USB_ATTACHED)
      report.append(" Device status: recently attached\r\n");
    else
      report.append(" Device status: recently detached\r\n");
  }
}

// Bit 0x2 of the value is the left supply and bit 0x1 the right, so a value of 2 reports left on
// and right off. Each power event gives one pair of lines.
void writePowerSupplySection(ReportText& report, const NotifyEvent* events, int count) {
  report.append("\r\n=== Power supplies ===================================================\r\n");
  for (int i = 0; i < count; ++i) {
    const NotifyEvent& e = events[i];
    if (!(e.code & NOTIFY_POWER_SUPPLY)) continue;
    report.appendf("\r\n Left  power supply is switched %s", (e.value & 0x2) ? "on" : "off");
    report.appendf("\r\n Right power supply is switched %s\r\n ", (e.value & 0x1) ? "on" : "off");
  }
}

const char* linkText(bool up) { return up ? "link established" : "no link"; }

void writeNetworkLinkSection(ReportText& report, const NotifyEvent* events, int count) {
  report.append("\r\n=== Network links ===================================================\r\n");
  // Product id 353 reports two connectors, the left in bit 0x10 and the right in bit 0x1. Every
  // other product reports bit 0x10 alone.
  const bool twoPorts = productParams().product_id == 353;
  for (int i = 0; i < count; ++i) {
    const NotifyEvent& e = events[i];
    if (!(e.code & NOTIFY_NETWORK_LINK)) continue;
    if (twoPorts) {
      report.appendf("\r\n Left  RJ-45 network connector: %s", linkText(e.value & 0x10));
      report.appendf("\r\n Right RJ-45 network connector: %s\r\n ", linkText(e.value & 0x1));
    } else {
      report.appendf("\r\n RJ-45 network connector: %s\r\n ", linkText(e.value & 0x10));
    }
  }
}

// Unlike the other sections it writes no heading. NOTIFY_CARD_IN is tested first, so it wins over
// the event's other card bits. The device lines follow every card event, even when none of the
// four texts applied.
void writeSdCardSection(ReportText& report, const NotifyEvent* events, int count) {
  const char* name = productParams().product_name;
  for (int i = 0; i < count; ++i) {
    const NotifyEvent& e = events[i];
    if (!(e.code & NOTIFY_CARD_EVENTS)) continue;
    if (e.code & NOTIFY_CARD_IN)
      report.appendf(
          "\r\n\tAn SD card has been connected to the %.*s server.\r\n\tThe SD card will be used to back up "
          "parameters.\r\n",
          productNameStemLength(name), name);
    else if (e.code & NOTIFY_CARD_READONLY)
      report.append(
          "\r\n\tThe SD card cannot be used because it is write protected.\r\n\tDeclare the SD card read/write by "
          "moving the write-protection notch.\r\n");
    else if (e.code & NOTIFY_CARD_OUT)
      report.append("\r\n\tAn SD card has been removed.");
    else if (e.code & NOTIFY_CARD_UNUSABLE)
      report.append(
          "\r\n\tThe SD card cannot be used because it has the wrong file format and/or is write protected.\r\n\t"
          "Format to FAT32 and/or declare the SD card read/write by moving the write-protection notch.\r\n");
    report.append("\r\n ---------\r\n");
    report.appendf(" Manufacturer : %s\r\n", e.manufacturer);
    report.appendf(" Product      : %s\r\n", e.product);
    report.appendf(" Device label : %s\r\n", e.serial);
  }
}

}  // namespace

// Each matching category sets its bit, but the word is overwritten, so the last match in this
// order names the mail. Power supply plus network link give switches 0x0C and "Network link". No
// match gives null and switches 0.
const char* eventMailCategories(uint32_t codes, uint32_t* switches) {
  const char* word = nullptr;
  uint32_t bits = 0;
  if (codes & NOTIFY_USB_PLUG_EVENTS) {
    bits |= 1u << 0;
    word = "USB devices changed";
  }
  if (codes & NOTIFY_USB_USE_EVENTS) {
    bits |= 1u << 1;
    word = "USB devices status changed";
  }
  if (codes & NOTIFY_POWER_SUPPLY) {
    bits |= 1u << 2;
    word = "Power supply";
  }
  if (codes & NOTIFY_NETWORK_LINK) {
    bits |= 1u << 3;
    word = "Network link";
  }
  if (codes & NOTIFY_CARD_INOUT_EVENTS) {
    bits |= 1u << 4;
    word = (codes & NOTIFY_CARD_OUT) ? "SDCard is plugged out" : "SDCard is plugged in";
  }
  if (codes & NOTIFY_CARD_TROUBLE_EVENTS) {
    bits |= 1u << 5;
    word = (codes & NOTIFY_CARD_MISSING) ? "SDCard is missing" : "SDCard is unusable";
  }
  if (codes & (NOTIFY_STATUS_REPORT | NOTIFY_FULL_STATUS)) {
    bits |= 1u << 6;
    word = "status information";
  }
  if (codes & NOTIFY_SERVICE_START) {
    bits |= 1u << 7;
    word = "Restart";
  }
  *switches = bits;
  return word;
}

// Produces "<word> <product>: \"<name>\" (<ip>) at dd.mm.yyyy hh:mm:ss <zone>". Without sys_name,
// the name is the product name stem followed by " Server". The zone text is left-aligned and
// padded to 24 characters.
std::string eventMailSubject(const char* word) {
  const char* product = productParams().product_name;
  ReportText subject;
  subject.appendf("%s %s: ", word, product);
  const std::string name = paramText("sys_name");
  if (!name.empty())
    subject.appendf("\"%s\"", name.c_str());
  else
    subject.appendf("\"%.*s Server\"", productNameStemLength(product), product);
  subject.appendf(" (%s)", paramText("ip_addr").c_str());
  // The time comes from notifyWallClock, and local starts zeroed before localtime_r fills it.
  const time_t now = static_cast<time_t>(notifyWallClock());
  tm local{};
  localtime_r(&now, &local);
  P3List* zone = paramStore.findList("ntp_tzone");
  subject.appendf(" at %02d.%02d.%04d %02d:%02d:%02d %-24s", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
                  local.tm_hour, local.tm_min, local.tm_sec, zone != nullptr ? zone->currentDisplayText() : "");
  return subject.text();
}

// Sections follow a fixed order, each one chosen by its codes. A null event list counts as empty,
// so the chosen event sections hold only their headings.
void writeEventMailBody(ReportText& report, uint32_t codes, const char* word, const NotifyEvent* events, int count) {
  report.clear();
  writeReportHeader(report, word);
  if (events == nullptr) count = 0;
  if (codes & NOTIFY_USB_EVENTS) writeUsbEventSection(report, events, count);
  if (codes & NOTIFY_POWER_SUPPLY) writePowerSupplySection(report, events, count);
  if (codes & NOTIFY_NETWORK_LINK) writeNetworkLinkSection(report, events, count);
  if (codes & NOTIFY_CARD_EVENTS) writeSdCardSection(report, events, count);
  if (codes & NOTIFY_FULL_STATUS) writeFullStatusSections(report, false);
  if (codes & (NOTIFY_STATUS_REPORT | NOTIFY_SERVICE_START)) writeUsbDeviceStatus(report);
}

// Sends one mail to each of the two configured addresses that wants any of its categories, and
// counts the result per recipient. Returns false when there is no category, no such recipient, or
// sending failed.
bool sendNotifyEventMail(uint32_t codes, const NotifyEvent* events, int count) {
  uint32_t switches = 0;
  const char* word = eventMailCategories(codes, &switches);
  if (word == nullptr) return false;
  std::string recipients[2];
  // Holds at most two addresses, so the third entry stays null to end the list for sendMail.
  const char* list[3] = {nullptr, nullptr, nullptr};
  int chosen[2];
  int n = 0;
  for (int r = 1; r <= 2; ++r) {
    char key[32];
    std::snprintf(key, sizeof key, "mailto_%d", r);
    const std::string address = paramText(key);
    if (address.empty()) continue;
    bool wanted = false;
    // A recipient is wanted as soon as one switch of a present category is on. With switches 0x0C,
    // noti_pwr_1 off and noti_lnk_1 on, recipient 1 gets the mail.
    for (int bit = 0; bit < 8 && !wanted; ++bit) {
      if (!(switches & (1u << bit))) continue;
      std::snprintf(key, sizeof key, "%s%d", kSwitchStems[bit], r);
      wanted = notifyParamOn(key);
    }
    if (!wanted) continue;
    recipients[n] = address;
    // The zero-based recipient index selects that recipient's success and failure counters.
    chosen[n] = r - 1;
    ++n;
  }
  if (n == 0) return false;
  for (int i = 0; i < n; ++i) list[i] = recipients[i].c_str();
  ReportText body;
  writeEventMailBody(body, codes, word, events, count);
  const std::string subject = eventMailSubject(word);
  const bool ok = mailClient().sendMail(list, subject.c_str(), body.data(), body.length(), nullptr);
  // One send serves every chosen recipient, so each one gets the same success or failure count.
  for (int i = 0; i < n; ++i) (ok ? mailSuccessCount : mailFailureCount)[chosen[i]].fetch_add(1);
  return ok;
}
