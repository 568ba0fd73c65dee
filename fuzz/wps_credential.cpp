// Fuzz target for the WPS credential attributes: they come from the air,
// through the supplicant's "WPS-CRED-RECEIVED" event.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/wlan/wpscredential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WpsCredential c;
  if (parseWpsCredential(data, size, c)) {
    if (c.ssidLength > sizeof c.ssid || c.keyLength > sizeof c.key) std::abort();
  }
  // The same bytes as the event's text.
  const std::string event = "<3>WPS-CRED-RECEIVED " + std::string(reinterpret_cast<const char*>(data), size);
  if (parseWpsCredentialEvent(event.data(), event.size(), c)) {
    if (c.ssidLength > sizeof c.ssid || c.keyLength > sizeof c.key) std::abort();
  }
  return 0;
}
