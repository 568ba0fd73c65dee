/*
 * Keeps the program-wide list of WLAN scan results. rebuildScanList asks the supplicant for "BSS
 * 0", "BSS 1" and so on, parses each key=value reply into a new entry, and swaps in the finished
 * list under listMutex. The old list is freed outside the lock. copyScanList copies the fields
 * under the same mutex, and clearScanList empties the list the same way, so a holder of
 * lockScanResults(1) sees a list that does not change.
 */
#include "net/wlan/scanlist.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "net/wlan/wpactrl.h"

namespace {

std::mutex listMutex;
WlanScanResult* listHead = nullptr;

// The longest BSS list read: a scan of a crowded place stays bounded.
constexpr int kMaxScanEntries = 256;

// Returns -1 for a non-hex character, which makes the `ie` decoding give up.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// strtol gives 0 for text with no number, such as an empty field.
int decimal(const std::string& text) {
  return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

void WlanScanResult::destroy(WlanScanResult* first) {
  while (first != nullptr) {
    WlanScanResult* next = first->next;
    delete first;
    first = next;
  }
}

WlanScanResult* newScanResult() { return new WlanScanResult(); }

int channelOfWlanFrequency(int mhz) {
  // 2412 to 2472 in 5 MHz steps map to channels 1 to 13 (2437 gives (25)/5+1 = 6), 2484 is 14, and
  // anything else, 5 GHz included, gives 0.
  if (mhz == 2484) return 14;
  if (mhz >= 2412 && mhz <= 2472 && (mhz - 2412) % 5 == 0) return (mhz - 2412) / 5 + 1;
  return 0;
}

void parseScanResultLine(WlanScanResult& entry, const char* line, size_t length) {
  // A line without '=' is ignored; the value is everything after the first '=' and may itself
  // contain '='.
  const char* eq = static_cast<const char*>(std::memchr(line, '=', length));
  if (eq == nullptr) return;
  const std::string key(line, static_cast<size_t>(eq - line));
  const std::string value(eq + 1, length - static_cast<size_t>(eq - line) - 1);
  if (key == "bssid") {
    entry.bssid = value;
  } else if (key == "freq") {
    entry.frequency = value;
    entry.channel = channelOfWlanFrequency(decimal(value));
  } else if (key == "capabilities") {
    entry.capabilities = value;
  } else if (key == "level") {
    entry.level = decimal(value);
  } else if (key == "flags") {
    entry.flags = value;
  } else if (key == "ssid") {
    entry.ssid = value;
  } else if (key == "ie") {
    // An odd length or a bad digit leaves entry.ie unchanged; "0a1F" gives the bytes 0x0a and
    // 0x1f.
    if (value.size() % 2 != 0) return;
    std::vector<uint8_t> bytes(value.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
      const int hi = hexDigit(value[2 * i]), lo = hexDigit(value[2 * i + 1]);
      if (hi < 0 || lo < 0) return;
      bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    entry.ie = std::move(bytes);
  }
}

void parseBssReply(WlanScanResult& entry, const char* reply, size_t length) {
  size_t at = 0;
  while (at < length) {
    size_t end = at;
    while (end < length && reply[end] != '\n' && reply[end] != '\r') ++end;
    // Lines end at '\n' or '\r'; the empty piece between the two characters of "\r\n" is skipped.
    if (end > at) parseScanResultLine(entry, reply + at, end - at);
    at = end + 1;
  }
}

void lockScanResults(int lock) {
  if (lock)
    listMutex.lock();
  else
    listMutex.unlock();
}

int rebuildScanList(WpaCtrl& ctrl) {
  // One buffer per thread, kept off the task stack, with room for a terminator beyond
  // kWpaReplySize.
  static thread_local char reply[kWpaReplySize + 1];
  // The replies are read before the lock is taken: the page never waits
  // for the supplicant.
  WlanScanResult* first = nullptr;
  WlanScanResult** tail = &first;
  int count = 0;
  for (int n = 0; n < kMaxScanEntries; ++n) {
    char request[24];
    std::snprintf(request, sizeof request, "BSS %d", n);
    const int got = wpaCtrlRequest(ctrl, request, reply, sizeof reply);
    // Stops at a failed request, at "EOF" past the last BSS, or at "FAIL", which may leave the
    // list empty.
    if (got <= 0 || std::strncmp(reply, "EOF", 3) == 0 || std::strncmp(reply, "FAIL", 4) == 0) break;
    WlanScanResult* entry = newScanResult();
    parseBssReply(*entry, reply, static_cast<size_t>(got));
    *tail = entry;
    // The tail pointer keeps entries in the order of n.
    tail = &entry->next;
    ++count;
  }
  lockScanResults(1);
  WlanScanResult* old = listHead;
  listHead = first;
  lockScanResults(0);
  WlanScanResult::destroy(old);
  return count;
}

std::vector<WlanScanCopy> copyScanList() {
  std::vector<WlanScanCopy> out;
  std::lock_guard<std::mutex> g(listMutex);
  for (const WlanScanResult* e = listHead; e != nullptr; e = e->next)
    out.push_back({e->bssid, decimal(e->frequency), e->level, e->flags, e->ssid});
  return out;
}

void clearScanList() {
  lockScanResults(1);
  WlanScanResult* old = listHead;
  listHead = nullptr;
  lockScanResults(0);
  WlanScanResult::destroy(old);
}
