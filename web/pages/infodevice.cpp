// "/info/dev": the load picture, the web statistics and the partitions.
#include <sys/statvfs.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <string>

#include "params/store/paramstore.h"
#include "params/types/intparam.h"
#include "platform/diag/bmpimage.h"
#include "platform/diag/flashpartitions.h"
#include "platform/diag/loadsample.h"
#include "runtime/file/fileutil.h"
#include "runtime/file/paths.h"
#include "runtime/task/uptime.h"
#include "web/http/webstats.h"
#include "web/pages/htmlstreamer.h"
#include "web/pages/infocontent.h"
#include "web/pages/pagetable.h"
#include "web/pages/pagewriter.h"

namespace {

// The picture is as wide as the load ring has samples.
constexpr int kGraphWidth = kLoadRingLength;
constexpr int kGraphHeight = 128;

// Returns "" when localtime_r fails. Longer results are limited by the 64-byte buffer.
std::string localTimeText(time_t when, const char* format) {
  struct tm local;
  char text[64] = "";
  if (localtime_r(&when, &local) != nullptr) std::strftime(text, sizeof text, format, &local);
  return text;
}

// Gives "illegal index?!" instead of a path when there is no table, the index is negative (nothing
// recorded yet) or chkPageNo rejects it.
std::string pagePath(int32_t page) {
  const PageTable* table = pageTable;
  if (table == nullptr || page < 0 || !table->chkPageNo(page)) return "illegal index?!";
  return htmlEscaped(table->row(page).path);
}

// Each counter is loaded on its own, so the numbers of one row are not read as a single snapshot.
void writeStatistics(PageWriter& page) {
  page.put("<H3> Device statistics </H3>\n<table class=\"info\" border=\"1\">\n"
           "<tr><th>Web pages</th><th>Size</th><th>Limit</th><th>Left</th><th>URL</th></tr>\n");
  const int64_t output = webStats.largestOutput.load();
  const int64_t outputBuffer = webStats.largestOutputBuffer.load();
  // Left is the buffer limit minus the largest output. For example, output 30000 with a buffer of
  // 32768 leaves 2768.
  page.printf("<tr><td>Max PageSize</td><td>%" PRId64 "</td><td>%" PRId64 "</td><td>%" PRId64 "</td><td>%s</td></tr>\n",
              output, outputBuffer, outputBuffer - output, pagePath(webStats.largestOutputPage.load()).c_str());
  const int32_t headroomPage = webStats.smallestHeadroomPage.load();
  // With no page recorded (index negative), the headroom is shown as 0 rather than the stored
  // value.
  const int64_t headroom = headroomPage >= 0 ? webStats.smallestHeadroom.load() : 0;
  page.printf("<tr><td>Min PageLeft</td><td>%" PRId64 "</td><td>%" PRId64 "</td><td>%" PRId64 "</td><td>%s</td></tr>\n",
              webStats.smallestHeadroomOutput.load(), webStats.smallestHeadroomBuffer.load(), headroom,
              pagePath(headroomPage).c_str());
  const int32_t list = webStats.largestVariableList.load();
  const int32_t use = webStats.largestVariableUse.load();
  // Columns in this row are use, list and list minus use, which is the reverse naming of the first
  // two stored counters.
  page.printf("<tr><td>Max VBuffer</td><td>%d</td><td>%d</td><td>%d</td><td>%s</td></tr>\n", use, list, list - use,
              pagePath(webStats.largestVariableUsePage.load()).c_str());
  page.put("</table>\n");
}

// A row with an empty mount gets zeros and no disk query. Otherwise the mount is mapped with
// mapPath before asking for its space.
void writeSpaceRow(PageWriter& page, const char* name, uint32_t sizeKb, const char* mount) {
  page.printf("<tr><td>%s</td><td>%u</td><td>%s</td>", htmlEscaped(name).c_str(), sizeKb, mount[0] ? mount : "&nbsp;");
  if (mount[0] == '\0') {
    page.put("<td>0</td><td>0</td><td>0</td></tr>\n");
    return;
  }
  uint64_t totalKb = 0, freeKb = 0;
  // errno is cleared so that a failure that sets no errno is reported as ENOENT rather than as an
  // unrelated older error.
  errno = 0;
  if (diskSpaceKb(mapPath(mount).c_str(), &totalKb, &freeKb) != 1) {
    const int error = errno != 0 ? errno : ENOENT;
    page.printf("<td colspan=\"3\"> %s </td></tr>\n", std::strerror(error));
    return;
  }
  // Used is computed as total minus free. For example, 8192 total and 3000 free gives 5192 used.
  page.printf("<td>%" PRIu64 "</td><td>%" PRIu64 "</td><td>%" PRIu64 "</td></tr>\n", totalKb, totalKb - freeKb, freeKb);
}

void writePartitions(PageWriter& page) {
  page.put("<H3> Partitions </H3>\n<table class=\"info\" border=\"1\">\n"
           "<tr><th>Partition</th><th>Size KB</th><th>Mounted on</th><th>Total KB</th><th>Used KB</th>"
           "<th>Free KB</th></tr>\n");
  // Four flash partitions are queried, and only the first two have a mount. Rows three and four
  // show zeros after their name and size.
  static const char* const kMounts[] = {"/flash", "/etc", "", ""};
  for (int i = 0; i < 4; ++i) {
    // Starts empty so a partition the reader leaves unnamed is shown as "-".
    char name[33] = "";
    uint32_t sizeKb = 0;
    readFlashPartitionInfo(i, &sizeKb, name, sizeof name);
    writeSpaceRow(page, name[0] ? name : "-", sizeKb, kMounts[i]);
  }
  // A fifth row for "/romfs", with size 0 since it is no flash partition.
  writeSpaceRow(page, "RamFS", 0, "/romfs");
  page.put("</table>\n");
}

}  // namespace

void writeDeviceLoadPage(HtmlStreamer& streamer) {
  PageWriter page(streamer);
  page.beginPage("CPU/Memory load");
  page.put("<H3> CPU/Memory load </H3>\n");
  LoadRings rings;
  // The rings are copied once, and the graph is drawn from that copy with its current index.
  copyLoadRings(&rings);
  BmpImage image(kGraphWidth, kGraphHeight);
  image.writeLoadGraph(rings.cpuLoadRing, rings.memUsedRing, rings.memUnavailableRing, kLoadRingLength,
                       rings.loadRingIndex);

  IntParam* poll = paramStore.findInt("cpuLoadPoll");
  // Taken as 0 when the parameter is missing.
  const int period = poll != nullptr ? poll->value() : 0;
  const time_t now = std::time(nullptr);
  // The time of the oldest sample: now minus period times ring length. For example, a 10 s period
  // with a 100-sample ring is 1000 s earlier.
  const time_t past = now - static_cast<time_t>(period) * kLoadRingLength;
  // The form posts back to "/info/dev", whose handler reads pollI before the page is written
  // again.
  page.printf("<form method=\"post\" action=\"/info/dev\">\n<table class=\"load\">\n<tr><td>past:%s; &nbsp; "
              "every peek shows the average over a period of "
              "<input name=\"pollI\" type=\"text\" size=\"3\" value=\"%d\" /> second(s) [off=0...3600=1h] </td>"
              "<td> now:%s</td></tr>\n",
              localTimeText(past, "%Y-%m-%d %H:%M:%S").c_str(), period,
              localTimeText(now, "%Y-%m-%d %H:%M:%S").c_str());
  // The program clock in the address keeps the browser from showing an old picture.
  page.printf("<tr><td colspan=\"2\"><table><tr><td>0%% <br> busy</td><td><img src=\"/bin/cpu.bmp?%lld\" "
              "width=\"%d\" height=\"%d\" alt=\"CPU/Memory load\"></td><td> idle <br> 100%% </td></tr></table>"
              "</td></tr>\n",
              static_cast<long long>(uptimeCs()), kGraphWidth, kGraphHeight);
  page.put("<tr><td colspan=\"2\">Peeks (columns): CPU busy share of each period; line: memory in use; "
           "dotted lines: 25 %, 50 % and 75 %; a second line: memory neither free nor cache.</td></tr>\n"
           "</table>\n</form>\n");
  writeStatistics(page);
  writePartitions(page);
  page.endPage();
}
