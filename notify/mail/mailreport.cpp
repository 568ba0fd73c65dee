/*
 * Builds the plain-text status mails. Each one has a boxed header with device identity, address,
 * local time, message and TAN, then the software version, uptime and restart counts, and then
 * sections for USB devices, memory, threads and parameters. All text goes through ReportText,
 * whose appendf formats printf-style into a growing string. writeStatusReport and
 * writeFullStatusReport clear the report and write the header first; the section writers only
 * append. The task table and USB port entries are read under their locks.
 */
#include "notify/mail/mailreport.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "notify/hooks.h"
#include "notify/notifytask.h"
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
#include "usbserver/devices/publishedparams.h"
#include "usbserver/devices/usbdevicetable.h"

void ReportText::appendf(const char* format, ...) {
  // Most lines fit the 512-byte stack buffer and are formatted once. Longer output is formatted a
  // second time straight into the string, which needs the copied va_list because the first one has
  // been used up.
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  // A formatting error appends nothing.
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    text_.append(small, static_cast<size_t>(n));
  } else {
    const size_t at = text_.size();
    // The string grows by n+1 to give vsnprintf room for its terminator, then is cut back. A
    // 600-character result grows it by 601 and leaves it 600 longer.
    text_.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(&text_[at], static_cast<size_t>(n) + 1, format, again);
    text_.resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

namespace {

const char kBoxBlankLine[] = "##                                                               ##\r\n";

// A missing parameter and one without a value both give an empty string, which callers use to
// leave a row out.
std::string paramText(const char* key) {
  Param* p = paramStore.find(key);
  return p != nullptr && p->hasValue() ? p->displayText() : std::string();
}

std::string paramTextOf(const char* stem, int index) {
  Param* p = paramStore.find(stem, -1, index);
  return p != nullptr && p->hasValue() ? p->displayText() : std::string();
}

int32_t paramInt(const char* key) {
  IntParam* p = paramStore.findInt(key);
  // A missing parameter reads as 0.
  if (p == nullptr) return 0;
  return p->value();
}

std::string timeZoneDisplayName() {
  P3List* zone = paramStore.findList("ntp_tzone");
  return zone != nullptr ? zone->currentDisplayText() : "";
}

}  // namespace

int productNameStemLength(const char* name) {
  if (name == nullptr) return 0;
  // Trailing digits and dashes are dropped: "ABC-120" gives 3. A null name gives 0.
  int n = static_cast<int>(std::strlen(name));
  while (n > 0 && ((name[n - 1] >= '0' && name[n - 1] <= '9') || name[n - 1] == '-')) --n;
  return n;
}

void writeReportHeader(ReportText& report, const char* message) {
  const ProductParams& product = productParams();
  char title[160];
  // %.* prints only the stem, so a name made only of digits and dashes yields just " Server".
  std::snprintf(title, sizeof title, "%.*s Server", productNameStemLength(product.product_name),
                product.product_name);
  report.appendf("#######################   %-17s########################\r\n", title);
  report.append(kBoxBlankLine);
  report.appendf("##   Device        : %-42s  ##\r\n", product.product_name);
  report.appendf("##   Default name  : %-42s  ##\r\n", product.default_name);
  const struct {
    const char* key;
    const char* label;
  } kOptional[] = {{"sys_name", "Host name     "}, {"sys_descr", "Description   "}, {"sys_contact", "Contact person"}};
  // The host name, description and contact rows appear only when their parameter has a non-empty
  // value.
  for (const auto& row : kOptional) {
    const std::string value = paramText(row.key);
    if (!value.empty()) report.appendf("##   %s: %-42s  ##\r\n", row.label, value.c_str());
  }
  // The serial number joins four fields zero-padded to 3, 4, 2 and 5 digits.
  report.appendf("##   Serial number : %03d%04d%02d%05u                              ##\r\n",
                 static_cast<int>(product.hw_project), static_cast<int>(product.year), static_cast<int>(product.month),
                 static_cast<unsigned>(product.serial_no));
  char mac[24];
  std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", product.ethaddr0[0], product.ethaddr0[1],
                product.ethaddr0[2], product.ethaddr0[3], product.ethaddr0[4], product.ethaddr0[5]);
  report.appendf("##   MAC address   : %-42s  ##\r\n", mac);
  report.appendf("##   IPv4 address  : %-42s  ##\r\n", paramText("ip_addr").c_str());
  // The wall clock is converted with the reentrant localtime_r. The zone name shown is the display
  // text of the ntp_tzone list.
  const time_t now = static_cast<time_t>(notifyWallClock());
  tm local{};
  localtime_r(&now, &local);
  report.append("##   Date/Time     : ");
  report.appendf("%04d-%02d-%02d %02d:%02d:%02d  %-22s ##\r\n", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                 local.tm_hour, local.tm_min, local.tm_sec, timeZoneDisplayName().c_str());
  report.append(kBoxBlankLine);
  report.appendf("##   %-58s  ##\r\n", message != nullptr ? message : "");
  report.append(kBoxBlankLine);
  // The closing rule is 67 '#' characters.
  report.append(std::string(67, '#').c_str());
  report.append("\r\n");

  const SoftwareInfo& software = softwareInfo();
  report.appendf("\r\n\tSoftware version : %d.%d.%d %s\r\n", static_cast<int>(software.version),
                 static_cast<int>(software.release), static_cast<int>(software.subrelease), "");
  report.appendf("\tFirmware version : %d.%d\r\n", static_cast<int>(product.product_id),
                 static_cast<int>(firmwareParams().firmware_version));
  // Uptime is kept in hundredths of a second: 9006100 gives 90061 seconds, printed as
  // P1DT01:01:01.
  const int64_t seconds = uptimeCs() / 100;
  report.appendf("\r\n\tUptime           : P%dDT%02d:%02d:%02d (PnDaysTimeHH:MM:SS)\r\n",
                 static_cast<int>(seconds / 86400), static_cast<int>(seconds / 3600 % 24),
                 static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  report.appendf("\tRestarts         : %d\r\n", paramInt("life"));
  NotifyTask* task = notifyTask.load();
  // Without a running notification task, the warm-start count shows as -1.
  report.appendf("\tWarm starts      : %d\r\n", task != nullptr ? task->kickOff() : -1);
  report.appendf("\r\n\tTAN              = %s\r\n\r\n", mailTan);
}

void writeStatusReport(ReportText& report, const char* message) {
  report.clear();
  writeReportHeader(report, message);
  writeUsbDeviceStatus(report);
}

void writeUsbDeviceStatus(ReportText& report) {
  report.append("\r\n=== USB Devices ===================================================\r\n");
  // Rows are bounded by both USB_MAXDEVS and USB_TABLE_ROWS.
  for (int row = 0; row < USB_MAXDEVS && row < USB_TABLE_ROWS; ++row) {
    char inUse[8];
    // A row whose inUse lookup fails is skipped entirely. Texts that cannot be read are left empty
    // and printed as "-".
    if (getUsbDeviceInfo(row, 5, inUse, sizeof inUse) < 0) continue;
    char texts[3][160];
    for (int item = 1; item <= 3; ++item)
      if (getUsbDeviceInfo(row, item, texts[item - 1], sizeof texts[0]) < 0) texts[item - 1][0] = '\0';
    int port = 0;
    // The port number is read under the table lock; if the lock is not obtained, it stays 0.
    if (lockUsbDeviceTable(1)) {
      port = usbDeviceTable[row].port;
      lockUsbDeviceTable(0);
    }
    report.appendf("\r\n Port %2d", port);
    // The tag is looked up by port, while the owner below is looked up by row+1.
    const std::string tag = paramTextOf("zov_tag_", port);
    if (!tag.empty()) report.appendf(" \"%s\"", tag.c_str());
    report.append(":\r\n ---------\r\n");
    const char* labels[] = {" Manufacturer :", " Product      :", " Serial       :"};
    for (int i = 0; i < 3; ++i) {
      report.append(labels[i]);
      if (texts[i][0] != '\0')
        report.appendf(" %s\r\n", texts[i]);
      else
        report.append(" -\r\n");
    }
    const std::string owner = paramTextOf("usb_owner_", row + 1);
    report.append(" Device status: ");
    // Only an inUse text of exactly "1" prints "Occupied by"; otherwise the owner text is printed
    // alone.
    if (std::strcmp(inUse, "1") == 0)
      report.appendf("Occupied by %s", owner.c_str());
    else
      report.appendf("%s", owner.c_str());
    report.append("\r\n");
    const char* prefix = " Port status  :";
    char accessKey[32];
    std::snprintf(accessKey, sizeof accessKey, "zov_accctrl_%d", port);
    P3List* access = paramStore.findList(accessKey);
    // "keyids" prints both the key-control line and the allocation line. After the first status
    // line the label becomes blanks of the same width, so later lines align under it.
    if (access != nullptr && (access->equals("key") || access->equals("keyids"))) {
      report.appendf("%s port key control set\r\n", prefix);
      prefix = "              :";
    }
    if (access != nullptr && (access->equals("ids") || access->equals("keyids"))) {
      report.appendf("%s device allocation set\r\n", prefix);
      prefix = "              :";
    }
    Param* secure = paramStore.find("zov_sec_", -1, port);
    if (secure != nullptr && secure->isOn()) report.appendf("%s data encryption set\r\n", prefix);
  }
}

bool isMaskedInMailReport(const char* key, uint32_t flags) {
  // Parameters flagged secret and the listed credential keys are both masked.
  if (flags & PF_SECRET) return true;
  static const char* const kCredentials[] = {"snmpv1_community", "auth_pwd",   "wifi_wkey1",
                                             "wifi_wkey2",       "wifi_wkey3", "wifi_wkey4"};
  for (const char* credential : kCredentials)
    if (std::strcmp(key, credential) == 0) return true;
  return false;
}

void appendThreadTableToReport(ReportText& report) {
  // If the task table lock cannot be taken, the whole thread table, headings included, is left
  // out.
  if (!TLOCK()) return;
  report.append(" No:   Id|Name                 |  used/free  | alive dd::hh:mm:ss\r\n");
  report.append(" --------+---------------------+-------------+-----------\r\n");
  const int64_t now = uptimeCs();
  for (int slot = 0; slot < TASK_TABLE_SIZE; ++slot) {
    const Task* task = taskTable[slot];
    if (task == nullptr) continue;
    int64_t age = (now - task->createdCs) / 100;
    // An age below zero, from a creation time later than now, is shown as 0.
    if (age < 0) age = 0;
    report.appendf(" %2d:%5d|%-20s | %5d/ -  | %3d::%02d:%02d:%02d\r\n", slot, static_cast<int>(task->pid),
                   task->name != nullptr ? task->name : "", static_cast<int>(task->stackSize),
                   static_cast<int>(age / 86400), static_cast<int>(age / 3600 % 24), static_cast<int>(age / 60 % 60),
                   static_cast<int>(age % 60));
  }
  // The lock is released only after the walk, so every slot is read while it is held.
  unlockTaskTable();
}

void writeFullStatusReport(ReportText& report, bool parameterListOnly, const char* text) {
  report.clear();
  writeReportHeader(report, parameterListOnly ? "Parmeter list" : "FullStatus");
  // A given text is framed on its own line between the header and the sections.
  if (text != nullptr) report.appendf("\r\n\t### %s ###\r\n", text);
  writeFullStatusSections(report, parameterListOnly);
}

void writeFullStatusSections(ReportText& report, bool parameterListOnly) {
  // Parameter-list mode leaves out the memory and thread sections.
  if (!parameterListOnly) {
    report.append("\r\n=== Memory info ===================================================\r\n\r\n");
    // Each line of /proc/meminfo is copied with its own line ending replaced by a tab indent and
    // CR LF; if the file cannot be opened, the section stays empty.
    if (FILE* in = std::fopen(mapPath("/proc/meminfo").c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, in) != nullptr) {
        int n = static_cast<int>(std::strlen(line));
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
        report.appendf("\t%.*s\r\n", n, line);
      }
      std::fclose(in);
    }
    report.append("\r\n=== Thread info ===================================================\r\n\r\n");
    appendThreadTableToReport(report);
  }
  report.append("\r\n=== Params info ===================================================\r\n\r\n");
  // Parameters for which hasFlags reports these flags are skipped in both passes, so the column
  // width comes only from listed keys.
  constexpr uint32_t kLeftOut = PF_NOREPORT | PF_NOSNMP | PF_VOLATILE | PF_HIDDEN;
  int count = 0;
  Param** items = paramStore.items(&count);
  int width = 0;
  // The first pass finds the longest listed key: with keys of 6 and 12 characters, every key is
  // padded to 12, so the '=' signs line up.
  for (int i = 0; i < count; ++i) {
    if (items[i]->hasFlags(kLeftOut)) continue;
    const int n = static_cast<int>(std::strlen(items[i]->key()));
    if (n > width) width = n;
  }
  for (int i = 0; i < count; ++i) {
    Param* p = items[i];
    if (p->hasFlags(kLeftOut)) continue;
    report.appendf("\t%-*s = ", width, p->key());
    std::string value = p->displayText();
    // Masking replaces only non-empty values, so an empty secret still shows as empty.
    if (!value.empty() && isMaskedInMailReport(p->key(), p->flags())) value = "****";
    report.append(value.c_str());
    report.appendf(" %s\r\n", "");
  }
}
