/*
 * Copies the WLAN layer's status snapshot and scan list into the page's own structures. A snapshot
 * with a nonzero result leaves the status unknown and every field at its default; each scan entry
 * is copied field by field.
 */
#include "web/settings/wlanvalues.h"

#include "net/wlan/scanlist.h"
#include "net/wlan/wirelessstatus.h"

WlanStatus readWlanStatus() {
  const WlanStatusSnapshot s = takeWlanStatus();
  WlanStatus status;
  if (s.result != 0) return status;
  status.known = true;
  status.mode = s.mode;
  status.modeName = s.modeName;
  status.essid = s.essid;
  status.bitRate = s.bitRate;
  status.quality = s.quality;
  status.driver = s.driver;
  return status;
}

std::vector<WlanScanEntry> copyWlanScanList() {
  std::vector<WlanScanEntry> out;
  for (const WlanScanCopy& e : copyScanList()) {
    WlanScanEntry entry;
    entry.bssid = e.bssid;
    entry.frequency = e.frequency;
    entry.level = e.level;
    entry.flags = e.flags;
    entry.ssid = e.ssid;
    out.push_back(entry);
  }
  return out;
}
