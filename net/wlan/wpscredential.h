// The network a WPS exchange delivers: the attributes of the credential,
// which the supplicant passes on in hexadecimal with its
// "WPS-CRED-RECEIVED" event, and how they become the WLAN parameters.
#ifndef NET_WLAN_WPSCREDENTIAL_H
#define NET_WLAN_WPSCREDENTIAL_H

#include <cstddef>
#include <cstdint>

// WPS attribute values of the authentication and encryption types.
constexpr uint16_t WPS_AUTH_OPEN = 0x01;
constexpr uint16_t WPS_AUTH_WPAPSK = 0x02;
constexpr uint16_t WPS_AUTH_SHARED = 0x04;
constexpr uint16_t WPS_AUTH_WPA = 0x08;
constexpr uint16_t WPS_AUTH_WPA2 = 0x10;
constexpr uint16_t WPS_AUTH_WPA2PSK = 0x20;
constexpr uint16_t WPS_ENCR_NONE = 0x01;
constexpr uint16_t WPS_ENCR_WEP = 0x02;
constexpr uint16_t WPS_ENCR_TKIP = 0x04;
constexpr uint16_t WPS_ENCR_AES = 0x08;

struct WpsCredential {
  uint8_t ssid[32];
  size_t ssidLength;
  uint16_t authType;
  uint16_t encrType;
  uint8_t keyIndex;  // 1 when the credential names none
  uint8_t key[64];
  size_t keyLength;
  uint8_t mac[6];
};

// Parses the attributes (binary), either a Credential attribute or the
// attributes inside one. Every length is checked against the data and the
// record; an SSID, types or key that do not fit make the whole credential
// invalid. True when SSID, authentication and encryption type were found.
bool parseWpsCredential(const uint8_t* data, size_t length, WpsCredential& out);
// The same for the event text: "<3>WPS-CRED-RECEIVED " and the hex digits.
bool parseWpsCredentialEvent(const char* event, size_t length, WpsCredential& out);

// The program-wide copy of the last credential received (zero at start).
void storeWpsCredential(const WpsCredential& credential);
void getStoredWpsCredential(WpsCredential& out);

// The `wifi_encrypt` key of the types ("---" for none; "" when no row of
// the mapping applies).
const char* wpsEncryptionKey(uint16_t authType, uint16_t encrType);

// Writes the credential into the WLAN parameters when its SSID is the one
// joined (joinedSsid): true when stored (the caller commits and restarts);
// false after "ERR: Connected not to desired AP".
bool applyWpsCredential(const WpsCredential& credential, const char* joinedSsid);

// The default PIN of the device: the last three MAC bytes modulo 10^7 and
// the WPS checksum digit.
unsigned computeDefaultWpsPin(const uint8_t mac[6]);
// The checksum digit of a seven-digit PIN.
unsigned wpsPinChecksum(unsigned pin7);

#endif
