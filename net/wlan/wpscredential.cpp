/*
 * Turns the credential of a WPS exchange into WLAN parameters. The event text gives hexadecimal
 * digits, which become bytes parsed as attributes, each a 16-bit big-endian type and length
 * followed by the value, into a WpsCredential. The received credential is kept in one
 * mutex-guarded copy until a connection confirms its SSID, when applyWpsCredential writes mode,
 * name, encryption and key. The PIN checksum and the default PIN from the MAC address are also
 * computed here.
 */
#include "net/wlan/wpscredential.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "params/store/paramstore.h"
#include "params/types/param.h"

namespace {

constexpr uint16_t kAttrAuthType = 0x1003;
constexpr uint16_t kAttrCredential = 0x100E;
constexpr uint16_t kAttrEncrType = 0x100F;
constexpr uint16_t kAttrMacAddress = 0x1020;
constexpr uint16_t kAttrNetworkKey = 0x1027;
constexpr uint16_t kAttrNetworkKeyIndex = 0x1028;
constexpr uint16_t kAttrSsid = 0x1045;
// 2048 bytes, i.e. at most 4096 hex digits in the event.
constexpr size_t kMaxCredentialBytes = 2048;

std::mutex storedMutex;
WpsCredential stored{};

// -1 for any other character, which ends the run of digits.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes 0x10 0x45 give 0x1045.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

bool setParamText(const char* key, const char* text, int length = -1) {
  Param* p = paramStore.find(key);
  // True only when the parameter exists and accepts the text.
  return p != nullptr && p->set(text, length) >= 0;
}

}  // namespace

bool parseWpsCredential(const uint8_t* data, size_t length, WpsCredential& out) {
  // The output is zeroed and its key index set to 1 first; on false it may hold fields parsed
  // before the failure.
  std::memset(&out, 0, sizeof out);
  out.keyIndex = 1;
  if (data == nullptr) return false;
  // A Credential attribute around the others is unwrapped once.
  if (length >= 4 && be16(data) == kAttrCredential) {
    // The Credential's length must fit in the data; only its contents are parsed and bytes after
    // it are ignored: length 100 with inner 90 parses bytes 4 to 93.
    const size_t inner = be16(data + 2);
    if (inner > length - 4) return false;
    data += 4;
    length = inner;
  }
  bool ssid = false, auth = false, encr = false;
  size_t at = 0;
  while (at < length) {
    // Leftover bytes too few for a type and length make the data invalid.
    if (length - at < 4) return false;
    const uint16_t type = be16(data + at);
    const size_t size = be16(data + at + 2);
    at += 4;
    if (size > length - at) return false;
    const uint8_t* value = data + at;
    at += size;
    switch (type) {
      case kAttrSsid:
        // More than 32 bytes fail; an empty SSID still counts as found.
        if (size > sizeof out.ssid) return false;
        std::memcpy(out.ssid, value, size);
        out.ssidLength = size;
        ssid = true;
        break;
      case kAttrAuthType:
        if (size != 2) return false;
        out.authType = be16(value);
        auth = true;
        break;
      case kAttrEncrType:
        if (size != 2) return false;
        out.encrType = be16(value);
        encr = true;
        break;
      // A repeated attribute overwrites the earlier value.
      case kAttrNetworkKeyIndex:
        if (size != 1) return false;
        out.keyIndex = value[0];
        break;
      case kAttrNetworkKey:
        if (size > sizeof out.key) return false;
        std::memcpy(out.key, value, size);
        out.keyLength = size;
        break;
      case kAttrMacAddress:
        if (size != 6) return false;
        std::memcpy(out.mac, value, 6);
        break;
      default:
        break;  // network index, vendor extensions, ...
    }
  }
  // Key, key index and MAC address are optional.
  return ssid && auth && encr;
}

bool parseWpsCredentialEvent(const char* event, size_t length, WpsCredential& out) {
  static const char kPrefix[] = "<3>WPS-CRED-RECEIVED";
  std::memset(&out, 0, sizeof out);
  if (event == nullptr || length < sizeof kPrefix - 1 || std::memcmp(event, kPrefix, sizeof kPrefix - 1) != 0)
    return false;
  size_t at = sizeof kPrefix - 1;
  while (at < length && event[at] == ' ') ++at;
  if (length - at >= 2 && event[at] == '0' && (event[at + 1] == 'x' || event[at + 1] == 'X')) at += 2;
  size_t end = at;
  while (end < length && hexDigit(event[end]) >= 0) ++end;
  const size_t digits = end - at;
  if (digits == 0 || digits % 2 != 0 || digits / 2 > kMaxCredentialBytes) return false;
  std::vector<uint8_t> bytes(digits / 2);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(hexDigit(event[at + 2 * i]) << 4 | hexDigit(event[at + 2 * i + 1]));
  return parseWpsCredential(bytes.data(), bytes.size(), out);
}

void storeWpsCredential(const WpsCredential& credential) {
  std::lock_guard<std::mutex> g(storedMutex);
  // The whole structure is copied under the lock, so a reader never sees half of one.
  stored = credential;
}

void getStoredWpsCredential(WpsCredential& out) {
  std::lock_guard<std::mutex> g(storedMutex);
  out = stored;
}

// Later rows override earlier ones: a = 0x22 (WPA-PSK and WPA2-PSK) with e = 0x0C gives
// "AESTKIP2"; "---" needs e exactly WPS_ENCR_NONE.
const char* wpsEncryptionKey(uint16_t a, uint16_t e) {
  const char* key = "";
  if (e == WPS_ENCR_NONE) key = "---";
  if ((a & WPS_AUTH_OPEN) && (e & WPS_ENCR_WEP)) key = "WepOpen";
  if ((a & WPS_AUTH_SHARED) && (e & WPS_ENCR_WEP)) key = "WepShared";
  if ((a & (WPS_AUTH_WPAPSK | WPS_AUTH_WPA)) && (e & (WPS_ENCR_TKIP | WPS_ENCR_AES))) key = "AESTKIP";
  if ((a & (WPS_AUTH_WPA2 | WPS_AUTH_WPA2PSK)) && (e & (WPS_ENCR_TKIP | WPS_ENCR_AES))) key = "AESTKIP2";
  return key;
}

bool applyWpsCredential(const WpsCredential& c, const char* joinedSsid) {
  const size_t joinedLength = joinedSsid ? std::strlen(joinedSsid) : 0;
  // The SSID must be nonempty and equal in length and bytes; a null joinedSsid counts as empty and
  // is rejected.
  if (c.ssidLength == 0 || c.ssidLength != joinedLength || std::memcmp(c.ssid, joinedSsid, joinedLength) != 0) {
    std::printf("ERR: Connected not to desired AP\n");
    return false;
  }
  setParamText("wifi_mode", "infra");
  setParamText("wifi_name", reinterpret_cast<const char*>(c.ssid), static_cast<int>(c.ssidLength));
  const char* encrypt = wpsEncryptionKey(c.authType, c.encrType);
  // With "" the wifi_encrypt parameter keeps its value.
  if (*encrypt) setParamText("wifi_encrypt", encrypt);
  const char* key = reinterpret_cast<const char*>(c.key);
  const int keyLength = static_cast<int>(c.keyLength);
  if (c.encrType & WPS_ENCR_WEP) {
    // Key index n is the key of slot n (wifi_wkeyn); an index outside 1..4
    // puts the key into the first slot.
    const int index = c.keyIndex >= 1 && c.keyIndex <= 4 ? c.keyIndex : 1;
    char value[4];
    std::snprintf(value, sizeof value, "%d", index);
    setParamText("wifi_keyid", value);
    char slot[16];
    std::snprintf(slot, sizeof slot, "wifi_wkey%d", index);
    setParamText(slot, key, keyLength);
  }
  // A PSK key goes to wifi_psk as well, also when it was just written to a WEP slot.
  if (c.authType & (WPS_AUTH_WPAPSK | WPS_AUTH_WPA2PSK)) setParamText("wifi_psk", key, keyLength);
  return true;
}

unsigned wpsPinChecksum(unsigned pin) {
  // Weights 3 and 1 alternate from the last digit.
  unsigned sum = 0;
  while (pin) {
    sum += 3 * (pin % 10);
    pin /= 10;
    sum += pin % 10;
    pin /= 10;
  }
  // The final % 10 turns a sum that is already a multiple of 10 into 0: 1234567 sums
  // 21+6+15+4+9+2+3 = 60, giving 0, so the PIN is 12345670.
  return (10 - sum % 10) % 10;
}

unsigned computeDefaultWpsPin(const uint8_t m[6]) {
  // Three bytes reach 16777215, so the modulo keeps seven digits: 0x12 0x34 0x56 give 1193046,
  // checksum 4, PIN 11930464.
  const unsigned pin7 = (static_cast<unsigned>(m[3]) << 16 | static_cast<unsigned>(m[4]) << 8 | m[5]) % 10000000u;
  return pin7 * 10 + wpsPinChecksum(pin7);
}
