// WlanTask::configureNetwork: the configured network, built from the WLAN
// and authentication parameters, as SET_NETWORK lines for the supplicant.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>

#include "net/hooks.h"
#include "net/wlan/wirelessstatus.h"
#include "net/wlan/wlantask.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "runtime/file/paths.h"

int wlanRetryDelayMs();

namespace {

// Atomic so setWlanTlsIdentitySource can swap the callback while configureNetwork reads it; null
// means no source.
std::atomic<bool (*)(char*, int)> tlsIdentitySource{nullptr};

// The value itself: secrets (passwords, keys) unmasked.
std::string text(const char* key) {
  // A string parameter gives its text directly, another type gives its saved text, and a missing
  // key gives an empty string.
  if (StringParam* s = paramStore.findString(key)) return s->getText();
  Param* p = paramStore.find(key);
  return p ? p->savedText() : std::string();
}

bool has(const char* key) {
  Param* p = paramStore.find(key);
  return p && p->hasValue();
}

// Returns the selected key of a list parameter, or an empty string when the list or its selection
// is missing.
std::string choice(const char* key) {
  P3List* p = paramStore.findList(key);
  const char* k = p ? p->currentKey() : nullptr;
  return k ? k : "";
}

// Case-insensitive, so "aes" matches AES.
bool is(const std::string& value, const char* key) { return strcasecmp(value.c_str(), key) == 0; }

bool isAny(const std::string& value, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (is(value, k)) return true;
  return false;
}

bool fileExists(const char* fixedPath) {
  struct stat st;
  return ::stat(mapPath(fixedPath).c_str(), &st) == 0;
}

const char* const kRootCert = "/flash/cert_root.pem";
const char* const kClientCert = "/flash/cert_fsrv.pem";
const char* const kClientKey = "/flash/cert_fpkey.pem";

// The SET_NETWORK steps of one configuration; the first refusal stops it.
class NetworkLines {
 public:
  NetworkLines(WpaCtrl& ctrl, const char* id) : ctrl_(ctrl), id_(id) {}
  bool ok() const { return ok_; }
  // After the first refusal, set does nothing more: later lines are skipped and ok() stays false.
  // configureNetwork checks ok() before enabling the network.
  void set(const std::string& line) {
    if (ok_ && wpaSetNetwork(ctrl_, id_, "%s", line.c_str()) != 0) {
      std::fprintf(stderr, "WpaCfg: \"%s\" refused\n", line.c_str());
      ok_ = false;
    }
  }
  void quoted(const char* name, const std::string& value) { set(std::string(name) + " \"" + value + "\""); }
  // A missing file is skipped rather than refused, so a certificate line is sent only when its
  // file exists.
  void quotedFile(const char* name, const char* fixedPath) {
    if (fileExists(fixedPath)) quoted(name, mapPath(fixedPath));
  }

 private:
  WpaCtrl& ctrl_;
  const char* id_;
  bool ok_ = true;
};

}  // namespace

void setWlanTlsIdentitySource(bool (*identity)(char* out, int size)) { tlsIdentitySource.store(identity); }

int WlanTask::configureNetwork() {
  showWlanLed(0);
  WpaCtrl ctrl;
  if (!ctrl.openAndConnect(interfaceName(), 10, wlanRetryDelayMs())) return 0;

  char reply[17];
  const int got = wpaCtrlRequest(ctrl, "ADD_NETWORK", reply, sizeof reply);
  const char* newline = got > 0 ? std::strchr(reply, '\n') : nullptr;
  // Nothing is taken when there is no reply, no newline or an empty id, or when the id plus its
  // terminator would not fit networkId_. For example, the reply "0\n" gives id "0".
  if (newline == nullptr || newline == reply || newline - reply >= static_cast<long>(sizeof networkId_)) return 0;
  std::memcpy(networkId_, reply, static_cast<size_t>(newline - reply));
  networkId_[newline - reply] = 0;
  // Cleared before any SET_NETWORK line, so a network that fails partway through is never left
  // marked as configured.
  configured_ = false;
  adHoc_ = false;

  NetworkLines net(ctrl, networkId_);
  net.set("priority 10");

  const std::string encrypt = choice("wifi_encrypt");
  const std::string auth = choice("auth_typ");
  // Any of these values selects WPA ciphers, and WepOpen or WepShared selects WEP. Any other value
  // leaves both flags false.
  const bool wpaSet = isAny(encrypt, {"TKIP", "AES", "TKIP2", "AES2", "AESTKIP", "AESTKIP2", "Auto"});
  const bool wep = isAny(encrypt, {"WepOpen", "WepShared"});

  if (wlan_) {
    // An auth setting of "---" means no 802.1X: WPA-PSK with WPA ciphers, and NONE otherwise (an
    // open network or static WEP).
    if (is(auth, "---")) {
      net.set(wpaSet ? "key_mgmt WPA-PSK" : "key_mgmt NONE");
    } else if (wpaSet) {
      net.set("key_mgmt WPA-EAP");
      net.set("eapol_flags 3");
    } else {
      net.set("key_mgmt IEEE8021X");
      net.set(wep ? "eapol_flags 3" : "eapol_flags 0");
    }

    ssid_ = text("wifi_name");
    net.quoted("ssid", ssid_);
    // scan_ssid 1 makes the supplicant probe for the SSID by name, which also finds hidden
    // networks.
    net.set("scan_ssid 1");
    adHoc_ = is(choice("wifi_mode"), "adhoc");
    net.set(adHoc_ ? "mode 1" : "mode 0");

    if (wep) {
      for (int n = 0; n < 4; ++n) {
        char key[16];
        std::snprintf(key, sizeof key, "wifi_wkey%d", n + 1);
        if (!has(key)) continue;
        const std::string value = text(key);
        char name[16];
        std::snprintf(name, sizeof name, "wep_key%d", n);
        // A value of 10 or 26 characters is sent unquoted, as a hex WEP key of 40 or 104 bits. Any
        // other length is sent quoted, as an ASCII key.
        if (value.size() == 10 || value.size() == 26)
          net.set(std::string(name) + " " + value);
        else
          net.quoted(name, value);
      }
      IntParam* keyId = paramStore.findInt("wifi_keyid");
      // wifi_keyid counts from 1 and the supplicant's index counts from 0, so keyid 2 gives
      // wep_tx_keyidx 1. Without the parameter, index 0 is used.
      net.set("wep_tx_keyidx " + std::to_string((keyId ? keyId->value() : 1) - 1));
      net.set("priority 5");
      if (is(encrypt, "WepShared")) net.set("auth_alg SHARED");
    }

    // The mixed settings (Auto, AESTKIP, AESTKIP2) allow both CCMP and TKIP. Names ending in 2
    // select RSN in the proto step below, the plain names select WPA, and Auto allows both.
    if (isAny(encrypt, {"Auto", "AESTKIP", "AESTKIP2"})) {
      net.set("group CCMP TKIP");
      net.set("pairwise CCMP TKIP");
    } else if (isAny(encrypt, {"TKIP", "TKIP2"})) {
      net.set("group TKIP");
      net.set("pairwise TKIP");
    } else if (isAny(encrypt, {"AES", "AES2"})) {
      net.set("group CCMP");
      net.set("pairwise CCMP");
    } else if (wep) {
      net.set("group WEP104 WEP40");
    }

    if (is(encrypt, "Auto"))
      net.set("proto WPA RSN");
    else if (isAny(encrypt, {"TKIP", "AES", "AESTKIP"}))
      net.set("proto WPA");
    else if (isAny(encrypt, {"TKIP2", "AES2", "AESTKIP2"}))
      net.set("proto RSN");

    if (wpaSet && has("wifi_psk")) {
      const std::string psk = text("wifi_psk");
      // A 64-character psk is sent unquoted as a raw hex key. Any other length is quoted as a
      // passphrase, from which the supplicant derives the key.
      if (psk.size() == 64)
        net.set("psk " + psk);
      else
        net.quoted("psk", psk);
    }
  } else {
    net.set("key_mgmt IEEE8021X");
    net.set("eapol_flags 0");
  }

  if (is(auth, "MD5")) {
    // On WLAN, LEAP is allowed as well as MD5; wired 802.1X offers MD5 only.
    net.set(wlan_ ? "eap MD5 LEAP" : "eap MD5");
    net.quoted("identity", text("auth_name"));
    net.quoted("password", text("auth_pwd"));
  } else if (isAny(auth, {"TLS", "TTLS", "PEAP", "FAST"})) {
    // The list key itself becomes the EAP method name, so it is sent in the case it is stored in.
    net.set("eap " + auth);
    if (is(auth, "FAST")) net.quoted("pac_file", mapPath("/var/cert_pac"));

    std::string identity = text("auth_name");
    if (is(auth, "TLS")) {
      char common[256] = {};
      // For TLS, a registered source can replace auth_name with what it writes into the 256-byte
      // buffer. When the source returns false, auth_name is kept.
      auto source = tlsIdentitySource.load();
      if (source && source(common, sizeof common)) identity = common;
    }
    net.quoted("identity", identity);
    if (has("auth_pwd")) net.quoted("password", text("auth_pwd"));
    // FAST relies on the PAC file set above and gets no certificate files here.
    if (!is(auth, "FAST")) {
      net.quotedFile("ca_cert", kRootCert);
      if (is(auth, "TLS")) {
        net.quotedFile("client_cert", kClientCert);
        net.quotedFile("private_key", kClientKey);
      }
    }
    // When the inner method is ETLS, the same three files are also given as phase 2 credentials.
    if (is(choice("auth_intern"), "ETLS")) {
      net.quotedFile("ca_cert2", kRootCert);
      net.quotedFile("client_cert2", kClientCert);
      net.quotedFile("private_key2", kClientKey);
    }
  }

  const std::string outer = choice("auth_extern");
  if (is(outer, "PLABEL0"))
    net.quoted("phase1", "peaplabel=0");
  else if (is(outer, "PLABEL1"))
    net.quoted("phase1", "peaplabel=1");
  else if (is(outer, "PVER0"))
    net.quoted("phase1", "peapver=0");
  else if (is(outer, "PVER1"))
    net.quoted("phase1", "peapver=1");
  else if (is(outer, "FPROV1"))
    net.quoted("phase1", "fast_provisioning=2");

  const std::string inner = choice("auth_intern");
  // An unknown or empty inner method still sends phase2 as a bare "auth=".
  const char* phase2 = "auth=";
  if (is(inner, "PAP")) phase2 = "auth=PAP";
  else if (is(inner, "CHAP")) phase2 = "auth=CHAP";
  else if (is(inner, "MSCHAP2")) phase2 = "autheap=MSCHAPV2";
  else if (is(inner, "EMD5")) phase2 = "autheap=MD5";
  else if (is(inner, "ETLS")) phase2 = "autheap=TLS";
  net.quoted("phase2", phase2);

  if (has("auth_ano_name")) net.quoted("anonymous_identity", text("auth_ano_name"));
  // auth_wpa_addon is sent as a raw SET_NETWORK line, so it has to be written as "name value" in
  // the supplicant's syntax.
  if (has("auth_wpa_addon")) net.set(text("auth_wpa_addon"));
  if (!net.ok()) return 0;

  // The replies to AP_SCAN and ENABLE_NETWORK are read into this buffer and never checked.
  char ignored[64];
  if (!wlan_) {
    // For wired 802.1X, AP_SCAN 0 is sent: the supplicant does not scan.
    wpaCtrlRequest(ctrl, "AP_SCAN 0", ignored, sizeof ignored);
  } else if (adHoc_) {
    wpaCtrlRequest(ctrl, "AP_SCAN 1", ignored, sizeof ignored);
    IntParam* channel = paramStore.findInt("wifi_channel");
    // Ad-hoc uses wifi_channel, or channel 3 when it is unset; channel 6, for example, gives
    // frequency 2437. A channel outside 1..14 gives frequency 0.
    const int ch = channel && channel->hasValue() ? channel->value() : 3;
    net.set("frequency " + std::to_string(wlanChannelFrequency(ch)));
    if (!net.ok()) return 0;
    wpaCtrlRequest(ctrl, "AP_SCAN 1", ignored, sizeof ignored);
  } else {
    if (IntParam* roaming = paramStore.findInt("wifi_roaming"); roaming && roaming->isOn())
      net.quoted("bgscan", "simple:30:-65:300");
    if (!net.ok()) return 0;
    wpaCtrlRequest(ctrl, "AP_SCAN 1", ignored, sizeof ignored);
  }
  const std::string enable = std::string("ENABLE_NETWORK ") + networkId_;
  std::printf("WpaCfg: %s on %s\n", enable.c_str(), interfaceName());
  std::fflush(stdout);
  wpaCtrlRequest(ctrl, enable.c_str(), ignored, sizeof ignored);
  // configured_ is set once ENABLE_NETWORK has been sent, whatever its reply.
  configured_ = true;
  return 1;
}
