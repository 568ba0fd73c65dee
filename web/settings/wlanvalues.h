// What the WLAN page shows of the wireless status and of the last scan,
// read from the WLAN layer.
#ifndef WEB_SETTINGS_WLANVALUES_H
#define WEB_SETTINGS_WLANVALUES_H

#include <string>
#include <vector>

// The wireless status of the WLAN interface.
struct WlanStatus {
  bool known = false;  // false: nothing to show yet
  int mode = 0;        // 1 ad-hoc
  std::string modeName;
  std::string essid;
  std::string bitRate;
  int quality = 0;     // link quality 0..100
  std::string driver;
};
WlanStatus readWlanStatus();

// One result of the last WLAN scan, as the supplicant reports it.
struct WlanScanEntry {
  std::string bssid;
  int frequency = 0;  // MHz
  int level = 0;      // dBm
  std::string flags;  // e.g. "[WPA2-PSK-CCMP][ESS]"
  std::string ssid;
};
// A copy of the scan list, taken under its lock.
std::vector<WlanScanEntry> copyWlanScanList();

#endif
