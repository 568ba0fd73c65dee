// Fuzz target for what the supplicant's control socket delivers: "BSS"
// replies of the scan list and of an association, and event texts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/wlan/scanlist.h"
#include "net/wlan/wlantask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  WlanScanResult entry;
  parseBssReply(entry, text, size);
  if (entry.channel < 0 || entry.channel > 14) std::abort();
  if (ssidOfBssReply(text, size).size() > 99) std::abort();
  const std::string bssid = bssidOfConnectedEvent(text, size);
  if (!bssid.empty() && bssid.size() != 17) std::abort();
  return 0;
}
