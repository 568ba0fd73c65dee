// The handlers of the information pages under "/info/". Apart from the
// index (a template), each starts a producer that writes its page.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "params/store/paramstore.h"
#include "params/types/intparam.h"
#include "platform/diag/loadsample.h"
#include "runtime/file/paths.h"
#include "runtime/task/timeutil.h"
#include "runtime/task/uptime.h"
#include "web/http/httprequest.h"
#include "web/http/httpserver.h"
#include "web/http/httptext.h"
#include "web/pages/htmlstreamer.h"
#include "web/pages/infocontent.h"
#include "web/pages/pagehandlers.h"
#include "web/pages/pagewriter.h"
#include "web/pages/streamcontent.h"

namespace {

// Periods above this many seconds are not stored.
constexpr int kLoadPollMax = 3600;

// Clears the attachment name so none from earlier carries over. The result is startProducer's: the
// producer answer, or -1 after it has deleted the streamer.
int startHtml(HttpRequest& request, HtmlStreamer* streamer, HtmlStreamer::Content content) {
  request.contentType = "text/html";
  request.attachmentName.clear();
  streamer->content = content;
  return startProducer(request, streamer);
}

// The query string decoded: a path.
std::string queryPath(const HttpRequest& request) {
  // decodeFormValue works in place. The resize cuts the string at the terminator that decoding
  // leaves, since the decoded text may be shorter.
  std::string text = request.queryString != nullptr ? request.queryString : "";
  if (text.empty()) return text;
  decodeFormValue(&text[0]);
  text.resize(std::strlen(text.c_str()));
  return text;
}

// The "pollI" field: a new sampling period in seconds.
void takeLoadPollForm(HttpRequest& request) {
  // A missing or empty field leaves the period unchanged.
  const char* value = request.getFormValue("pollI");
  if (value == nullptr || *value == '\0') return;
  char* end = nullptr;
  const long seconds = std::strtol(value, &end, 10);
  // Rejects text with no digits, trailing characters such as "5s", and negative values.
  if (end == value || *end != '\0' || seconds < 0) return;
  IntParam* poll = paramStore.findInt("cpuLoadPoll");
  // An unchanged value keeps both the parameter and the collected samples.
  if (poll == nullptr || seconds == poll->value()) return;
  // The new value is committed and saved only when it is within the maximum and setChecked returns
  // 1. After a value that differs, the rings are cleared.
  if (seconds <= kLoadPollMax && poll->setChecked(static_cast<int32_t>(seconds)) == 1) paramStore.commitAndSave();
  clearLoadRings();
}

}  // namespace

int handleInfoIndex(HttpRequest& request) {
  char uptime[32];
  request.setVariable("Alivetime", formatUptime(uptimeCs(), uptime, sizeof uptime));
  request.printfVariable("Kickoffs", "%d", webKickOffValue());
  struct stat st;
  // Links to the USB devices file when it exists under the mapped path. Otherwise it links to a
  // listing of the sysfs USB directory.
  request.setVariable("UsbDeviceInfoPath", stat(mapPath("/proc/bus/usb/devices").c_str(), &st) == 0
                                               ? "/info/file?/proc/bus/usb/devices"
                                               : "/info/dir?/sys/bus/usb/devices");
  return 1;
}

int handleInfoThreads(HttpRequest& request) {
  // Each handler creates its own streamer. startProducer deletes it again if the pipe or the task
  // cannot be made.
  return startHtml(request, new HtmlStreamer("Threads Info", 1), writeThreadTable);
}

int handleInfoFilter(HttpRequest& request) {
  return startHtml(request, new HtmlStreamer("Filter Info", 1), writeIpFilterTable);
}

int handleInfoUsb(HttpRequest& request) {
  HtmlStreamer* streamer = new HtmlStreamer("Usb Info", 1);
  // The head and the port table go into the pipe first.
  streamer->setLanguage(request.language());
  {
    // The page head and port table are written into the pipe from the request task before the
    // producer starts. writeUsbStatusPage then continues after them.
    PageWriter page(*streamer);
    page.beginPage("Usb Info");
    page.put(usbPortTableHtml());
  }
  return startHtml(request, streamer, writeUsbStatusPage);
}

int handleInfoDir(HttpRequest& request) {
  // The path comes from the query, for example "/info/dir?/etc".
  const std::string path = queryPath(request);
  return startHtml(request, new HtmlPathStreamer("DirStream", path.c_str()), streamDirectoryListing);
}

int handleInfoFile(HttpRequest& request) {
  const std::string path = queryPath(request);
  // The file's content goes out as plain text through streamFileContent, using the decoded path.
  HtmlPathStreamer* streamer = new HtmlPathStreamer("FileStream", path.c_str());
  request.contentType = "text/plain";
  request.attachmentName.clear();
  streamer->content = streamFileContent;
  return startProducer(request, streamer);
}

int handleInfoNet(HttpRequest& request) {
  return startHtml(request, new HtmlStreamer("NetInfo", 1), writeNetInterfaceStats);
}

int handleInfoDev(HttpRequest& request) {
  // The form is taken before the producer starts, so the page written shows the new period.
  takeLoadPollForm(request);
  return startHtml(request, new HtmlStreamer("DevInfo", 1), writeDeviceLoadPage);
}

int handleInfoWlan(HttpRequest& request) {
  return startHtml(request, new HtmlStreamer("Wifi Info", 1), writeWlanInfoPage);
}
