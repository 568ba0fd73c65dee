// The WLAN page: the supplicant's scan, the wireless status and the scan
// list, from which a click copies a network into the form.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "runtime/file/paths.h"
#include "runtime/text/gettext.h"
#include "web/http/httprequest.h"
#include "web/pages/pagehandlers.h"
#include "web/pages/pagetable.h"
#include "web/pages/waitpage.h"
#include "web/settings/wlanvalues.h"
#include "web/settings/settingsform.h"
#include "web/settings/settingspages.h"

namespace {

// Returns true when part occurs anywhere in text; the scan code uses it to test the supplicant's
// flag strings.
bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Asks the supplicant of wlan0 to scan; false when its socket is missing.
bool requestWlanScan() {
  // SOCK_CLOEXEC keeps the descriptor out of any program started later, and every path below
  // reaches the close before returning.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A local address of the kernel's choosing (autobind), so the
  // supplicant's reply has somewhere to go and requests never collide.
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  sockaddr_un remote{};
  remote.sun_family = AF_UNIX;
  const std::string path = mapPath("/var/wifi/wlan0");
  bool sent = false;
  // The path and the NUL that memcpy copies with it must both fit in sun_path, so a path of sizeof
  // sun_path bytes or more sends nothing.
  if (path.size() < sizeof remote.sun_path &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(sa_family_t)) == 0) {
    std::memcpy(remote.sun_path, path.c_str(), path.size() + 1);
    // Only a complete 4-byte "SCAN" counts as sent; MSG_DONTWAIT makes send fail at once instead
    // of waiting when it cannot go out.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0)
      sent = ::send(fd, "SCAN", 4, MSG_DONTWAIT) == 4;
  }
  ::close(fd);
  // No reply is read, so true means only that the request went out, not that a scan ran.
  return sent;
}

// Turns a centre frequency into its channel number: 2412 gives (2412 - 2407) / 5 = 1, 2484 is the
// separate case 14, 5180 gives 36, and a frequency outside both bands gives 0.
int channelOfFrequency(int mhz) {
  if (mhz == 2484) return 14;
  if (mhz >= 2412 && mhz < 2484) return (mhz - 2407) / 5;
  if (mhz >= 5000 && mhz < 6000) return (mhz - 5000) / 5;
  return 0;
}

// Builds the picture path for a step the caller has already rounded, padded to three digits (60
// gives wlan060.png); quoted wraps it in double quotes.
std::string levelPicture(int value, bool quoted) {
  char text[40];
  std::snprintf(text, sizeof text, quoted ? "\"/pics/wlan%03d.png\"" : "/pics/wlan%03d.png", value);
  return text;
}

void addWlanStatusVariables(HttpRequest& request) {
  const WlanStatus status = readWlanStatus();
  if (!status.known) return;
  Param* onAir = paramStore.find("wifi_onair");
  // Speed and level read "---" unless the wifi_onair parameter exists and is on; mode name,
  // network name and driver are shown either way.
  const bool connected = onAir != nullptr && onAir->isOn();
  request.setVariable("wifi_curstat", status.modeName.c_str());
  request.setVariable("wifi_curname", status.essid.c_str());
  request.setVariable("wifi_curspeed", connected ? status.bitRate.c_str() : "---");
  if (connected)
    request.printfVariable("wifi_curlevel", "%d", status.quality);
  else
    request.setVariable("wifi_curlevel", "---");
  // Rounds quality to the nearest multiple of 20, the steps the pictures come in: 49 gives (49 +
  // 10) / 20 * 20 = 40, 50 gives 60. Quality is used here even when not connected.
  const int rounded = (status.quality + 10) / 20 * 20;
  request.setMarkupVariable("wifi_levpic",
                            status.mode == 1 ? "/pics/wlan060.png" : levelPicture(rounded, true).c_str());
  request.setVariable("wifi_manu", status.driver.c_str());
}

}  // namespace

// Only the flags from the first "WPA2" on are read (or from the first "WPA" when there is no
// WPA2), and they must name PSK. "[WPA-PSK-TKIP]" gives 3, "[WPA2-PSK-CCMP]" gives 6,
// "[WPA-PSK-CCMP][WPA2-PSK-CCMP]" gives 6, and "[WPA2-EAP-CCMP]" or open networks give 0.
int wlanEncryptionCode(const std::string& flags) {
  const size_t wpa = flags.find("WPA");
  if (wpa == std::string::npos) return 0;
  const size_t wpa2 = flags.find("WPA2");
  const bool second = wpa2 != std::string::npos;
  const std::string rest = flags.substr(second ? wpa2 : wpa);
  if (!contains(rest, "PSK")) return 0;
  const bool tkip = contains(rest, "TKIP");
  const bool ccmp = contains(rest, "CCMP");
  if (tkip && ccmp) return second ? 8 : 7;
  if (tkip) return second ? 5 : 3;
  if (ccmp) return second ? 6 : 4;
  return 0;
}

// Maps a level in dBm to a picture step: -50 lies below -44 but at or above -64, so it gives 80;
// anything below -89 gives 0.
int wlanLevelPicture(int level) {
  if (level >= -44) return 100;
  if (level >= -64) return 80;
  if (level >= -74) return 60;
  if (level >= -84) return 40;
  if (level >= -89) return 20;
  return 0;
}

// Writes each control byte, DEL, backslash, both quotes and <, > and & as \xNN, so an SSID can go
// between the single quotes of the wifilset_ arguments. All other bytes, UTF-8 included, pass
// unchanged.
std::string escapeJavaScriptText(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '\'' || c == '"' || c == '<' || c == '>' || c == '&') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Entries are numbered from 1 in list order. The count is written last under "wifilname#", so the
// page's loop runs once per entry.
void addWlanScanVariables(HttpRequest& request, const std::vector<WlanScanEntry>& entries) {
  int b = 0;
  for (const WlanScanEntry& entry : entries) {
    ++b;
    const bool adHoc = contains(entry.flags, "IBSS");
    const int channel = channelOfFrequency(entry.frequency);
    request.setMarkupVariable(("wifilpic_" + std::to_string(b)).c_str(),
                              levelPicture(wlanLevelPicture(entry.level), true).c_str());
    request.setIndexedVariable("wifilname_", b, entry.ssid.c_str());
    const std::string title = std::string(getmuText("Copy configuration data of:")) + " " + entry.bssid;
    request.setIndexedVariable("wifiltitle_", b, title.c_str());
    request.setIndexedVariable("wifilcrypt_", b, entry.flags.empty() ? "ERROR" : entry.flags.c_str());
    char type[96];
    std::snprintf(type, sizeof type, "%s [%d / %d MHz]", adHoc ? "AdHoc" : "Infrastructure", channel,
                  entry.frequency);
    request.setIndexedVariable("wifiltype_", b, type);
    // The click arguments are the escaped SSID, the encryption code, 1 for ad hoc, and the channel
    // minus one (channel 1 gives 0, an unknown frequency gives -1). Escaping can make an SSID up
    // to four times as long, and snprintf cuts the whole text at 399 bytes.
    char set[400];
    std::snprintf(set, sizeof set, "'%s',%d,%d,%d", escapeJavaScriptText(entry.ssid).c_str(),
                  wlanEncryptionCode(entry.flags), adHoc ? 1 : 0, channel - 1);
    request.setIndexedVariable("wifilset_", b, set);
  }
  request.printfVariable("wifilname#", "%d", b);
}

int handleWlanPage(HttpRequest& request) {
  const char* root = request.getFormValue("EAProot");
  // The EAP root choice is applied before the form runs, so the form and the certificate listing
  // see it.
  if (root != nullptr) chooseEapRoot(root);
  // Any result other than 1 from the form is passed back unchanged, and then neither the scan nor
  // the listing runs.
  const int result = runSettingsForm(request);
  if (result != 1) return result;
  // A scan that was sent is answered with a wait page that reloads the refresh target after 6
  // seconds. When the supplicant's socket is missing, the page is built at once from the current
  // list.
  if (request.getFormValue("scanNow") != nullptr && requestWlanScan()) {
    if (pageTable != nullptr) pageTable->setRefreshTarget(request);
    request.refreshDelay = 6;
    return answerWithWaitPage(request, getmuText("Please wait..."));
  }
  addWlanStatusVariables(request);
  addWlanScanVariables(request, copyWlanScanList());
  listEapRootCerts(request);
  return 1;
}
