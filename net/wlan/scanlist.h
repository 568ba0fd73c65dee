// The networks of the last WLAN scan, rebuilt from the supplicant's "BSS n"
// replies on every scan result event and read by the WLAN page.
#ifndef NET_WLAN_SCANLIST_H
#define NET_WLAN_SCANLIST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class WpaCtrl;

struct WlanScanResult {
  WlanScanResult* next = nullptr;
  std::string bssid;
  std::string frequency;  // as the supplicant wrote it
  int channel = 0;        // from the frequency, 0 when not a 2.4 GHz channel
  std::string capabilities;
  int level = 0;
  std::string flags;
  std::string ssid;
  std::vector<uint8_t> ie;  // information elements

  // Frees this entry and every one after it.
  static void destroy(WlanScanResult* first);
};

// A zeroed entry.
WlanScanResult* newScanResult();

// Applies one "key=value" line (without its line end) to the entry;
// unknown keys and lines without '=' change nothing.
void parseScanResultLine(WlanScanResult& entry, const char* line, size_t length);
// Applies every line of a "BSS" reply.
void parseBssReply(WlanScanResult& entry, const char* reply, size_t length);

// 2412 -> 1 ... 2472 -> 13 in steps of 5 MHz, 2484 -> 14, else 0.
int channelOfWlanFrequency(int mhz);

// 1 locks, 0 unlocks the list.
void lockScanResults(int lock);

// Rebuilds the list through ctrl: "BSS 0", "BSS 1", ... until an empty
// reply, a failed request or "EOF". The number of entries.
int rebuildScanList(WpaCtrl& ctrl);

// What the WLAN page shows of one entry.
struct WlanScanCopy {
  std::string bssid;
  int frequency = 0;
  int level = 0;
  std::string flags;
  std::string ssid;
};
// A copy of the list, taken under its lock.
std::vector<WlanScanCopy> copyScanList();

// Frees the list (tests, end of the process).
void clearScanList();

#endif
