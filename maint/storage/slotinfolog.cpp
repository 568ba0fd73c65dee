/*
 * Builds the card's information banner and writes it as a file, throttled by the program clock.
 * formatSlot1InfoLog gathers product, software, firmware and parameter values and appends
 * fixed-width lines between rule and edge lines. writeSlot1InfoLog formats into a stack buffer and
 * then writes the file. The throttle state (whether a write has succeeded, and when) is shared by
 * the writer and the test reset under one mutex.
 */
#include "maint/storage/slotinfolog.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "maint/hooks.h"
#include "maint/storage/storageparams.h"
#include "params/identity/firmwareparams.h"
#include "params/identity/productparams.h"
#include "params/identity/softwareinfo.h"
#include "params/store/paramstore.h"
#include "params/types/intparam.h"
#include "params/types/p3list.h"
#include "runtime/file/paths.h"
#include "runtime/task/timeutil.h"
#include "runtime/task/uptime.h"

namespace {

constexpr int64_t kRewriteTicks = 6000;

const char kRule[] = "###################################################################\r\n";
const char kEdge[] = "##                                                               ##\r\n";

std::mutex logMutex;
bool written = false;
int64_t lastWrite = 0;

// Text of the third column of the list's current entry; empty when the list is missing or has no
// value.
std::string timeZoneText() {
  P3List* zone = paramStore.findList("ntp_tzone");
  if (!zone || !zone->hasValue()) return std::string();
  char text[64] = "";
  zone->formatColumn(COL_THIRD | zone->currentIndex(), text, sizeof text);
  return text;
}

}  // namespace

bool formatSlot1InfoLog(char* buffer, int size) {
  const ProductParams& product = productParams();
  const SoftwareInfo& software = softwareInfo();
  const StorageHooks* hooks = storageHooks();
  // Is -1 when no hooks are installed or they have no kickOffValue function.
  const int starts = hooks && hooks->kickOffValue ? hooks->kickOffValue() : -1;
  IntParam* life = paramStore.findInt("life");
  char alive[32];
  formatUptime(uptimeCs(), alive, sizeof alive);
  const std::string host = storageParamText("sys_name");
  const std::string address = storageParamText("ip_addr");

  std::string text;
  char line[160];
  // Appends the formatted line only when snprintf succeeded without truncation (0 < n < 160); a
  // failed or cut line is left out entirely rather than half written.
  auto add = [&](int n) { text.append(line, n > 0 && n < static_cast<int>(sizeof line) ? n : 0); };
  text += kRule;
  text += kEdge;
  add(std::snprintf(line, sizeof line, "##   Device: %-50s  ##\r\n", product.product_name));
  add(std::snprintf(line, sizeof line, "##   Name  : %-50s  ##\r\n", product.default_name));
  if (!host.empty()) add(std::snprintf(line, sizeof line, "##   Host  : %-50s  ##\r\n", host.c_str()));
  // The numbers run together: project 7, year 2019, month 3 and serial 42 give 00720190300042.
  add(std::snprintf(line, sizeof line, "##   Serial: %03d%04d%02d%05u                                      ##\r\n",
                    static_cast<int>(product.hw_project), static_cast<int>(product.year),
                    static_cast<int>(product.month), product.serial_no));
  add(std::snprintf(line, sizeof line, "##   IPv4  : %-50s  ##\r\n", address.c_str()));
  char mac[18];
  std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", product.ethaddr0[0], product.ethaddr0[1],
                product.ethaddr0[2], product.ethaddr0[3], product.ethaddr0[4], product.ethaddr0[5]);
  add(std::snprintf(line, sizeof line, "##   MAC   : %-50s  ##\r\n", mac));
  add(std::snprintf(line, sizeof line, "##   Starts: %-3d total:%-3d alive since %-26s##\r\n", starts,
                    life ? static_cast<int>(life->value()) : 0, alive));
  add(std::snprintf(line, sizeof line,
                    "##   Vers. : HW:%2d.%-2d FW:%-3d SW: %2d.%2d.%-4d                      ##\r\n",
                    static_cast<int>(product.hw_major), static_cast<int>(product.hw_minor),
                    static_cast<int>(firmwareParams().firmware_version), static_cast<int>(software.version),
                    static_cast<int>(software.release), static_cast<int>(software.subrelease)));
  text += "##   Time  : ";
  const time_t now = std::time(nullptr);
  tm local{};
  if (localtime_r(&now, &local)) {
    add(std::snprintf(line, sizeof line, "%02d.%02d.%04d %02d:%02d:%02d  %-30s ##\r\n", local.tm_mday,
                      local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                      timeZoneText().c_str()));
  } else {
    text += " not available \r\n";
  }
  text += kEdge;
  text += kRule;
  // The text and its terminator must fit: with size 2048 at most 2047 characters pass, and a
  // longer banner returns false with the buffer untouched.
  if (static_cast<int>(text.size()) >= size) return false;
  std::snprintf(buffer, static_cast<size_t>(size), "%s", text.c_str());
  return true;
}

bool writeSlot1InfoLog(const char* directory) {
  std::lock_guard<std::mutex> lock(logMutex);
  const int64_t now = uptimeCs();
  // Example: after a write at 1000, a call at 6999 is skipped and succeeds, and one at 7000 writes
  // again.
  if (written && now - lastWrite < kRewriteTicks) return true;
  char text[2048];
  if (!formatSlot1InfoLog(text, sizeof text)) return false;
  char name[512];
  std::snprintf(name, sizeof name, "%s/%s.log", directory, productParams().default_name);
  // The e in the mode asks glibc to open the file close-on-exec.
  FILE* f = std::fopen(mapPath(name).c_str(), "wbe");
  if (!f) return false;
  const bool ok = std::fputs(text, f) >= 0;
  if (std::fclose(f) != 0 || !ok) return false;
  // Only a complete write with a successful close starts the throttle, so a failed write is tried
  // again on the next call.
  written = true;
  lastWrite = now;
  return true;
}

void resetSlot1InfoLogForTesting() {
  std::lock_guard<std::mutex> lock(logMutex);
  written = false;
  lastWrite = 0;
}
