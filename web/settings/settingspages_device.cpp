// Settings pages of the device: USB ports, time, notifications, relay and
// device access.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "notify/alarmrelay.h"
#include "notify/notifytask.h"
#include "params/identity/productparams.h"
#include "params/store/paramstore.h"
#include "params/types/intparam.h"
#include "params/types/p3list.h"
#include "params/types/param.h"
#include "params/types/paramflags.h"
#include "runtime/text/gettext.h"
#include "snmp/snmpdconf.h"
#include "usbserver/devices/usbdevicerow.h"
#include "usbserver/devices/usbdevicetable.h"
#include "web/http/httprequest.h"
#include "web/pages/pagehandlers.h"
#include "web/pages/usbtable.h"
#include "web/settings/settingsform.h"
#include "web/settings/settingspages.h"

int handleUsbPage(HttpRequest& request) {
  // The handlers run the form first; a result other than 1 (a restart answer) is returned
  // unchanged, and page variables are added only on a normal build.
  const int result = runSettingsForm(request);
  if (result != 1) return result;
  addUsbTable(request);
  return 1;
}

int handleTimePage(HttpRequest& request) {
  const int result = runSettingsForm(request);
  if (result != 1) return result;
  request.setCurrentTimeVariable();
  return 1;
}

int handleNotifyPage(HttpRequest& request) {
  // A model without the feature bit gets -1 before the form is even looked at.
  if (!(modelFeatureBits() & FEATURE_EMAIL)) return -1;
  const int result = runSettingsForm(request);
  if (result != 1) return result;
  // Variable indexes 1 and 2 read counters 0 and 1.
  for (int i = 1; i <= 2; ++i) {
    request.printfIndexedVariable("NotieSOk_", i, "%d", static_cast<int>(mailSuccessCount[i - 1].load()));
    request.printfIndexedVariable("NotieSKo_", i, "%d", static_cast<int>(mailFailureCount[i - 1].load()));
    const int traps = trapSinkCounters[i - 1].load();
    // A negative trap counter shows as "---".
    if (traps < 0)
      request.setIndexedVariable("TrapsOut_", i, "---");
    else
      request.printfIndexedVariable("TrapsOut_", i, "%d", traps);
  }
  return 1;
}

std::string formatRelayStamp(long stamp) {
  const time_t seconds = static_cast<time_t>(stamp);
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr) return std::string();
  int year = local.tm_year + 1900;
  int month = local.tm_mon + 1;
  int day = local.tm_mday;
  int hour = local.tm_hour;
  // Example: local 1970-01-03 05:10:00 becomes "0000-00-02 04:10:00".
  if (year <= 2015) {
    // The clock was never set: the stamp is the time since the start.
    year -= 1970;
    month -= 1;
    day -= 1;
    hour = hour == 0 ? 23 : hour - 1;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d\n", year, month, day, hour, local.tm_min,
                local.tm_sec);
  return text;
}

void addRelayVariables(HttpRequest& request) {
  IntParam* eves = paramStore.findInt("relay_eves");
  const uint32_t latched = eves != nullptr ? static_cast<uint32_t>(eves->value()) : 0;
  std::vector<RelayHistoryRow> rows;
  // Each latched bit of relay_eves takes at most one history row, the first whose code is exactly
  // that bit. The scan stops at the first empty row (code 0).
  for (int bit = 0; bit < 32; ++bit) {
    if (!(latched & (1u << bit))) continue;
    for (int i = 0; i < RELAY_HISTORY_ROWS; ++i) {
      const RelayHistoryRow row = relayHistoryRow(i);
      if (row.code == 0) break;
      if (row.code == (1u << bit)) {
        rows.push_back(row);
        break;
      }
    }
  }
  // Oldest first; rows with equal times keep their bit order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const RelayHistoryRow& a, const RelayHistoryRow& b) { return a.time < b.time; });
  // Indexes start at 0; "Eves#" is the count.
  for (size_t j = 0; j < rows.size(); ++j) {
    request.setIndexedVariable("Eves_", static_cast<int>(j), getmuText(rows[j].text));
    request.setIndexedVariable("EveT_", static_cast<int>(j), formatRelayStamp(static_cast<long>(rows[j].time)).c_str());
  }
  request.printfVariable("Eves#", "%zu", rows.size());

  P3List* control = paramStore.findList("relay_ctrl");
  const char* state;
  // In "fix" mode, relay_on gives the state; otherwise the relay counts as closed while any
  // latched event has a history row.
  if (control != nullptr && control->equals("fix")) {
    Param* on = paramStore.find("relay_on");
    state = on != nullptr && on->isOn() ? getmuText("Closed (fixed)") : getmuText("Open (fixed)");
  } else {
    state = rows.empty() ? getmuText("open") : getmuText("Closed");
  }
  request.setVariable("RelayState", state);
  request.setVariable("RelayStatOrEve",
                      control != nullptr && control->equals("stat") ? getmuText("Status") : getmuText("Event"));
}

int handleRelayPage(HttpRequest& request) {
  if (!(modelFeatureBits() & FEATURE_RELAY)) return -1;
  // "clear" skips the form: the events are cleared and the page is built again.
  if (request.getFormValue("clear") != nullptr) {
    clearRelayEvents();
  } else {
    const int result = runSettingsForm(request);
    if (result != 1) return result;
  }
  addRelayVariables(request);
  return 1;
}

int handleDevAccPage(HttpRequest& request) {
  if (!(modelFeatureBits() & FEATURE_ACCCTRL)) return -1;
  const int result = runSettingsForm(request);
  if (result != 1) return result;
  // Key parameters up to the highest index found are copied under their own keys; missing indexes
  // are skipped.
  const int keys = paramStore.highestIndex("zov_keyval_", 11);
  for (int i = 1; i <= keys; ++i) {
    Param* key = paramStore.find("zov_keyval_", -1, i);
    if (key != nullptr) request.setVariable(key->key(), key->displayText().c_str());
  }
  const int ports = static_cast<int>(productParams().usb_ports_phy);
  // Ports from the product parameters, at most 20, like the USB table.
  for (int port = 1; port <= ports && port <= 20; ++port) {
    std::string ids;
    // The device table is held only while its rows are read, and released before any request
    // variable is set.
    lockUsbDeviceTable(1);
    for (int row = 0; row < USB_TABLE_ROWS; ++row) {
      const UsbDeviceRow& device = usbDeviceTable[row];
      if (!device.isPresent() || device.port != port) continue;
      char text[16];
      // Four hex digits each with a trailing blank: vendor 0x1234, product 0xabcd gives "1234:abcd
      // ".
      std::snprintf(text, sizeof text, "%04x:%04x ", device.idVendor & 0xffff, device.idProduct & 0xffff);
      ids += text;
    }
    lockUsbDeviceTable(0);
    // A port without devices gets no "VendProds_" variable.
    if (!ids.empty()) request.setIndexedVariable("VendProds_", port, ids.c_str());
  }
  addUsbTable(request);
  return 1;
}
