// The wireless status of the WLAN interface, from the Linux wireless
// extensions (with libiw for the range, the statistics and their texts):
// what the WLAN page and the wireless information page show.
#ifndef NET_WLAN_WIRELESSSTATUS_H
#define NET_WLAN_WIRELESSSTATUS_H

#include <string>

struct iwreq;
struct iw_range;
struct iw_statistics;

// The queries, behind a seam so tests answer them.
class WirelessQueries {
 public:
  virtual ~WirelessQueries() = default;
  // The wireless-extension request on the interface (the name is already
  // in req): 0, or -1 when it fails.
  virtual int request(int code, iwreq& req) = 0;
  // Whether the interface's flags can be read (it exists).
  virtual bool interfaceExists(const char* name) = 0;
  // libiw's range query and statistics: true when read.
  virtual bool rangeInfo(const char* name, iw_range& range) = 0;
  virtual bool statistics(const char* name, iw_statistics& stats, const iw_range* range, bool hasRange) = 0;
};
// Tests: the queries (null restores the real ones on a socket of its own).
void setWirelessQueriesForTesting(WirelessQueries* queries);

// What was read, copied out under the status lock.
struct WlanStatusSnapshot {
  int result = -19;     // readWlanStatus's result
  int mode = -1;        // -1 unknown
  std::string modeName;  // "" unknown
  std::string essid;
  int quality = 0;      // at most 100; 0 without statistics
  std::string bitRate;  // "" unknown
  std::string bssid;    // "" when the query failed
  std::string driver;   // "" without one
  std::string statisticsText;  // libiw's text of quality, signal and noise
};

// One lock is held around readWlanStatus and the accessors that follow it,
// so two pages asking at once never mix their reads.
WlanStatusSnapshot takeWlanStatus();

// readWlanStatus: 0; -19 when the interface does not exist, -95 when it is
// not wireless. The accessors read the record of the last read; callers
// hold the status lock (takeWlanStatus does).
int readWlanStatus(const char* interfaceName);
int wlanMode();
std::string wlanModeName();
std::string wlanEssid();
int wlanLinkQuality();
std::string wlanBitrateText();
std::string wlanStatisticsText();
// Empty when there is none.
std::string wlanDriverName(const char* interfaceName);
std::string wlanBssidText();

// When `wifi_serial` is empty, reads the card's MAC address with the
// driver's private request and keeps it there ("error serial" when the
// request fails).
void readWlanSerial();

// The "Wifi Info Page": link statistics, the card's MAC and the AP; the
// table alone is what a page of the program's own frame shows.
std::string wlanInfoPageText();
std::string wlanInfoTableText();

// Channel 1..13: 2412 + 5 (channel - 1) MHz; 14: 2484; else 0.
int wlanChannelFrequency(int channel);

#endif
