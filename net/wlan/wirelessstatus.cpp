/*
 * Reads the wireless-extension state of an interface into one file-wide StatusRecord and formats
 * it for the WLAN pages. readWlanStatus zeroes the record and fills it through the WirelessQueries
 * seam, setting a has flag for each query that succeeded; the accessors check those flags before
 * reading the matching fields. statusMutex is recursive, so takeWlanStatus can hold it across
 * readWlanStatus, which locks it again, and across the accessors that follow. RealQueries opens
 * one datagram socket on first use and keeps it. The info page combines a snapshot with the card
 * MAC kept in the wifi_serial parameter.
 */
#include "net/wlan/wirelessstatus.h"

#include <iwlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "net/interface/netinterface.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "runtime/file/paths.h"

namespace {

constexpr int kSerialRequest = SIOCIWFIRSTPRIV + 5;  // 0x8BE5
const char* const kModeNames[] = {"Auto", "Ad-Hoc", "Infrastructure", "Master", "Repeater", "Secondary", "Monitor"};

class RealQueries : public WirelessQueries {
 public:
  int request(int code, iwreq& req) override {
    const int fd = socketFd();
    if (fd < 0) return -1;
    // Any ioctl failure becomes -1, and errno is not passed on.
    return ::ioctl(fd, static_cast<unsigned long>(code), &req) < 0 ? -1 : 0;
  }
  bool interfaceExists(const char* name) override {
    const int fd = socketFd();
    if (fd < 0) return false;
    ifreq ifr{};
    // Copying at most IFNAMSIZ - 1 bytes into the zeroed ifreq leaves the last byte as the
    // terminator.
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    return ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  }
  bool rangeInfo(const char* name, iw_range& range) override {
    const int fd = socketFd();
    return fd >= 0 && iw_get_range_info(fd, name, &range) >= 0;
  }
  bool statistics(const char* name, iw_statistics& stats, const iw_range* range, bool hasRange) override {
    const int fd = socketFd();
    return fd >= 0 && iw_get_stats(fd, name, &stats, range, hasRange ? 1 : 0) >= 0;
  }

 private:
  int socketFd() {
    // call_once opens the socket on first use from any thread. If socket fails, fd_ stays -1 and
    // every later query fails without a retry.
    std::call_once(once_, [this] { fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    return fd_;
  }
  std::once_flag once_;
  int fd_ = -1;
};

RealQueries realQueries;
WirelessQueries* queries = &realQueries;
std::recursive_mutex statusMutex;

// The record of the last read. The encoding key is read into a scratch
// buffer and never kept.
struct StatusRecord {
  char name[IFNAMSIZ + 1];
  bool hasRange, hasNwid, hasSens, hasKey, hasEssid, hasAp, hasNick, hasRate, hasRts, hasFrag, hasMode, hasPower,
      hasTxPower, hasRetry, hasStats;
  iw_range range;
  iw_param nwid, sens, rate, rts, frag, power, txPower, retry;
  uint16_t keyFlags;
  char essid[IW_ESSID_MAX_SIZE + 2];
  bool essidOn;
  sockaddr ap;
  char nick[IW_ESSID_MAX_SIZE + 2];
  int mode;
  iw_statistics stats;
};
// The record is zeroed before each read, so a failed query leaves its has flag false and its field
// zero.
StatusRecord status;

bool query(const char* name, int code, iwreq& req) {
  std::strncpy(req.ifr_name, name, IFNAMSIZ);
  // Every query goes through the current queries pointer, so a seam set by
  // setWirelessQueriesForTesting answers each request.
  return queries->request(code, req) == 0;
}

bool queryParam(const char* name, int code, iw_param& out) {
  iwreq req{};
  if (!query(name, code, req)) return false;
  out = req.u.param;
  return true;
}

}  // namespace

void setWirelessQueriesForTesting(WirelessQueries* q) {
  std::lock_guard<std::recursive_mutex> g(statusMutex);
  queries = q ? q : &realQueries;
  // Switching the seam also zeroes the record, so nothing read through the previous queries
  // remains visible.
  std::memset(&status, 0, sizeof status);
}

int wlanChannelFrequency(int channel) {
  if (channel >= 1 && channel <= 13) return 2412 + 5 * (channel - 1);
  if (channel == 14) return 2484;
  return 0;
}

int readWlanStatus(const char* name) {
  std::lock_guard<std::recursive_mutex> g(statusMutex);
  std::memset(&status, 0, sizeof status);
  // A null or empty name falls back to wlan0.
  if (name == nullptr || *name == 0) name = "wlan0";
  iwreq req{};
  // If the name query fails, an interface whose flags can still be read is not wireless (-95), and
  // one whose flags cannot be read is missing (-19). In both cases the record stays zeroed.
  if (!query(name, SIOCGIWNAME, req)) return queries->interfaceExists(name) ? -95 : -19;
  std::memcpy(status.name, req.u.name, IFNAMSIZ);
  status.name[IFNAMSIZ] = 0;

  status.hasRange = queries->rangeInfo(name, status.range);
  status.hasNwid = queryParam(name, SIOCGIWNWID, status.nwid);
  status.hasSens = queryParam(name, SIOCGIWSENS, status.sens);

  // The key is fetched only so the encoding flags can be read. The local buffer is wiped right
  // afterwards, whether or not the query succeeded.
  uint8_t key[IW_ENCODING_TOKEN_MAX] = {};
  req = iwreq{};
  req.u.data.pointer = key;
  req.u.data.length = IW_ENCODING_TOKEN_MAX;
  if (query(name, SIOCGIWENCODE, req)) {
    status.hasKey = true;
    status.keyFlags = req.u.data.flags;
  }
  std::memset(key, 0, sizeof key);

  req = iwreq{};
  req.u.essid.pointer = status.essid;
  // The request allows IW_ESSID_MAX_SIZE + 1 bytes and the array has one byte more. The terminator
  // written at index IW_ESSID_MAX_SIZE therefore caps the text at the maximum ESSID length.
  // essidOn records whether the ESSID flags were nonzero.
  req.u.essid.length = IW_ESSID_MAX_SIZE + 1;
  if (query(name, SIOCGIWESSID, req)) {
    status.hasEssid = true;
    status.essidOn = req.u.essid.flags != 0;
  }
  status.essid[IW_ESSID_MAX_SIZE] = 0;

  req = iwreq{};
  if (query(name, SIOCGIWAP, req)) {
    status.hasAp = true;
    status.ap = req.u.ap_addr;
  }
  req = iwreq{};
  req.u.data.pointer = status.nick;
  req.u.data.length = IW_ESSID_MAX_SIZE + 1;
  status.hasNick = query(name, SIOCGIWNICKN, req);
  status.nick[IW_ESSID_MAX_SIZE] = 0;

  status.hasRate = queryParam(name, SIOCGIWRATE, status.rate);
  status.hasRts = queryParam(name, SIOCGIWRTS, status.rts);
  status.hasFrag = queryParam(name, SIOCGIWFRAG, status.frag);
  req = iwreq{};
  // Mode values of 7 or more count as unknown. This keeps every stored mode a valid index into
  // kModeNames.
  if (query(name, SIOCGIWMODE, req) && req.u.mode < 7) {
    status.hasMode = true;
    status.mode = static_cast<int>(req.u.mode);
  }
  status.hasPower = queryParam(name, SIOCGIWPOWER, status.power);
  status.hasTxPower = queryParam(name, SIOCGIWTXPOW, status.txPower);
  status.hasRetry = queryParam(name, SIOCGIWRETRY, status.retry);
  // The range is handed to the statistics query only when it was read; otherwise null and false
  // are passed.
  status.hasStats = queries->statistics(name, status.stats, status.hasRange ? &status.range : nullptr, status.hasRange);
  return 0;
}

int wlanMode() { return status.hasMode ? status.mode : -1; }

std::string wlanModeName() { return status.hasMode ? kModeNames[status.mode] : ""; }

std::string wlanEssid() {
  if (!status.hasEssid) return "";
  // strnlen bounds the copy, so an ESSID of exactly IW_ESSID_MAX_SIZE bytes is still returned
  // whole.
  return std::string(status.essid, strnlen(status.essid, IW_ESSID_MAX_SIZE));
}

int wlanLinkQuality() {
  if (!status.hasStats) return 0;
  const int q = status.stats.qual.qual;
  // The quality is clamped, so a driver reporting 120 gives 100.
  return q > 100 ? 100 : q;
}

std::string wlanBitrateText() {
  if (!status.hasRate) return "";
  char text[64] = {};
  iw_print_bitrate(text, sizeof text, status.rate.value);
  return text;
}

std::string wlanStatisticsText() {
  if (!status.hasStats) return "";
  char text[256] = {};
  // The range is passed even when it was never read; the flag tells libiw whether to use it.
  iw_print_stats(text, sizeof text, &status.stats.qual, &status.range, status.hasRange ? 1 : 0);
  return text;
}

std::string wlanDriverName(const char* name) {
  if (name == nullptr || *name == 0) name = "wlan0";
  char link[PATH_MAX];
  const std::string path = mapPath(std::string("/sys/class/net/") + name + "/device/driver");
  // readlink does not add a terminator, so one byte is kept free for the NUL written below. The
  // driver name is the link's last path component; for example, a link ending in drivers/foo gives
  // foo.
  const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
  if (n <= 0) return "";
  link[n] = 0;
  const char* slash = std::strrchr(link, '/');
  return slash ? slash + 1 : link;
}

std::string wlanBssidText() {
  if (!status.hasAp) return "";
  // The first six bytes of sa_data hold the access point's MAC address.
  const auto* m = reinterpret_cast<const unsigned char*>(status.ap.sa_data);
  char text[24];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return text;
}

WlanStatusSnapshot takeWlanStatus() {
  std::lock_guard<std::recursive_mutex> g(statusMutex);
  const char* name = wlanInterface.name();
  WlanStatusSnapshot s;
  // readWlanStatus takes statusMutex again on this thread, which the recursive mutex allows. If
  // the read fails, only result is set and the other fields keep their defaults.
  s.result = readWlanStatus(name);
  if (s.result != 0) return s;
  s.mode = wlanMode();
  s.modeName = wlanModeName();
  s.essid = wlanEssid();
  s.quality = wlanLinkQuality();
  s.bitRate = wlanBitrateText();
  s.bssid = wlanBssidText();
  s.driver = wlanDriverName(name);
  s.statisticsText = wlanStatisticsText();
  return s;
}

void readWlanSerial() {
  StringParam* serial = paramStore.findString("wifi_serial");
  // The serial is read at most once: when wifi_serial already has a value, or the parameter does
  // not exist, the query is skipped.
  if (serial == nullptr || serial->hasValue()) return;
  const char* name = wlanInterface.name();
  if (name == nullptr || *name == 0) name = "wlan0";
  iwreq req{};
  bool ok;
  {
    std::lock_guard<std::recursive_mutex> g(statusMutex);
    // Only the query runs under the lock; the parameter is written after the lock is released.
    ok = query(name, kSerialRequest, req);
  }
  if (!ok) {
    std::printf("error serial\n");
    return;
  }
  const auto* m = reinterpret_cast<const unsigned char*>(req.u.name);
  char text[24];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  serial->setStatusValue(text);
}

std::string wlanInfoPageText() {
  return "<head> <title> Wifi Info Page </title>\n</head>\n" + wlanInfoTableText();
}

std::string wlanInfoTableText() {
  std::string out;
  // The snapshot is taken first, then readWlanSerial fills wifi_serial on first use so the MAC row
  // can show it. If the read failed, the Link row is left out and the BSSID cell is empty.
  const WlanStatusSnapshot s = takeWlanStatus();
  out += "<table border=1 cellpadding=5><tbody valign=top align=left>\n";
  out += "<TR><TD>----- Connection State -----<TD>";
  out += "<TR><TD><table border=0 cellpadding=3>\n";
  if (!s.statisticsText.empty()) out += "<TR><TD>Link: <TD> " + s.statisticsText + " <TD><TR>";
  readWlanSerial();
  StringParam* serial = paramStore.findString("wifi_serial");
  out += "<TR><TD>CARDs MAC Addr: <TD> " + (serial ? serial->getText() : std::string()) + "  <TD>";
  out += "<TR><TD>AP BSSID:     <TD>  " + s.bssid + "  <TD>";
  out += "\n</TR></table>\n";
  return out;
}
