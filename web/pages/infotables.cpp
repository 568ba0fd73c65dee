// "/info/threads", "/info/filter" and "/info/net".
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "net/filter/ipfilterpattern.h"
#include "net/wlan/wirelessstatus.h"
#include "params/store/paramstore.h"
#include "params/types/p3list.h"
#include "params/types/parambase.h"
#include "platform/diag/netdevstats.h"
#include "platform/diag/processlist.h"
#include "runtime/task/task.h"
#include "runtime/text/gettext.h"
#include "web/pages/htmlstreamer.h"
#include "web/pages/infocontent.h"
#include "web/pages/pagewriter.h"

namespace {

// What the thread table shows of a task, copied under TLOCK.
struct TaskView {
  // Matched against each listed process's pid by taskOfThread.
  int32_t pid;
  // Printed in hex in the Thread Id column, cast to unsigned long.
  pthread_t thread;
  int32_t id;
  int32_t stackSize;
  std::string name;
};

// Copies every live task out of taskTable while TLOCK holds it, so no task pointer is used after
// the lock is released; if TLOCK does not return 1 the vector is empty and all task columns stay
// blank.
std::vector<TaskView> taskViews() {
  std::vector<TaskView> views;
  if (TLOCK() != 1) return views;
  for (Task* task : taskTable) {
    // Empty slots and tasks with id 0 or below are not shown.
    if (task == nullptr || task->id <= 0) continue;
    // A task without a name gets an empty string, printed as an empty cell.
    views.push_back(TaskView{task->pid, task->threadSelf, task->id, task->stackSize, task->name ? task->name : ""});
  }
  // Released before any HTML is written, so writing into the pipe never happens under the lock.
  unlockTaskTable();
  return views;
}

// Linear search; the first task with that pid wins, and the pointer stays valid only while views
// is unchanged.
const TaskView* taskOfThread(const std::vector<TaskView>& views, int pid) {
  for (const TaskView& v : views)
    if (v.pid == pid) return &v;
  return nullptr;
}

std::string paramText(Param* param) {
  if (param == nullptr) return std::string();
  char value[PARAM_MAX_TEXT + 1];
  // The count is clamped: a negative result gives an empty text, and one of sizeof value or more
  // is cut to PARAM_MAX_TEXT characters.
  int n = param->format(value, sizeof value);
  if (n < 0) n = 0;
  if (n >= static_cast<int>(sizeof value)) n = static_cast<int>(sizeof value) - 1;
  value[n] = '\0';
  return value;
}

bool httpAllowed() {
  Param* p = paramStore.find("http_allowed");
  // A missing http_allowed parameter counts as off, which the filter page reports as port 80
  // blocked.
  return p != nullptr && p->isOn();
}

}  // namespace

void writeThreadTable(HtmlStreamer& streamer) {
  std::vector<ProcessInfo> processes;
  readProcessList(&processes);
  // Orders by parent pid, then pid, so siblings sit together: (ppid 1, pid 5), (ppid 0, pid 1),
  // (ppid 1, pid 3) become (0, 1), (1, 3), (1, 5).
  std::stable_sort(processes.begin(), processes.end(), [](const ProcessInfo& a, const ProcessInfo& b) {
    return a.ppid != b.ppid ? a.ppid < b.ppid : a.pid < b.pid;
  });
  // Taken after the process list, so a task started in between has no row, and a task that ended
  // leaves its process row without task columns.
  const std::vector<TaskView> tasks = taskViews();

  PageWriter page(streamer);
  page.beginPage(getmuText("System Information Page"));
  page.put("<H2> Thread Information Table</H2>\n");
  page.put("<table class=\"info\" border=\"1\">\n"
           "<tr><th colspan=\"5\">Process Info</th><th colspan=\"2\">Thread</th><th colspan=\"2\">Task</th>"
           "<th colspan=\"2\">Stack</th></tr>\n"
           "<tr><th>Name</th><th>Pid</th><th>PPid</th><th>Sleep</th><th>CmdLine</th><th>Id</th><th>#</th>"
           "<th>Id</th><th>Name</th><th>Size</th><th>Free</th></tr>\n");
  for (const ProcessInfo& p : processes) {
    if (page.failed()) break;
    const TaskView* task = taskOfThread(tasks, p.pid);
    page.printf("<tr><td><a href=\"dir?/proc/%d\" target=\"_blank\">%s</a></td><td>%d</td><td>%d</td>", p.pid,
                p.hasName ? htmlEscaped(p.name.c_str()).c_str() : "?", p.pid, p.ppid);
    // A negative sleep average or thread count leaves its cell blank.
    if (p.sleepAverage >= 0)
      page.printf("<td>%d%%</td>", p.sleepAverage);
    else
      page.put("<td>&nbsp;</td>");
    page.printf("<td>%s</td>", p.hasCommandLine ? htmlEscaped(p.commandLine.c_str()).c_str() : "&nbsp;");
    if (task != nullptr)
      page.printf("<td>%lx</td>", static_cast<unsigned long>(task->thread));
    else
      page.put("<td>&nbsp;</td>");
    if (p.threadCount >= 0)
      page.printf("<td>%d</td>", p.threadCount);
    else
      page.put("<td>&nbsp;</td>");
    if (task != nullptr)
      page.printf("<td>%d</td><td>%s</td><td>%d</td><td> -- </td></tr>\n", task->id,
                  htmlEscaped(task->name.c_str()).c_str(), task->stackSize);
    else
      page.put("<td colspan=\"4\">&nbsp;</td></tr>\n");
  }
  page.put("</table>\n");
  page.endPage();
}

void writeIpFilterTable(HtmlStreamer& streamer) {
  PageWriter page(streamer);
  page.beginPage("IP Filter");
  page.put("<H1> IP Filter </H1>\n<table class=\"info\" border=\"1\">\n"
           "<tr><th>No</th><th>On</th><th>String</th><th>Filter</th></tr>\n");
  // Filters are numbered from 1 up to the highest index present; a number whose on or pattern
  // parameter is missing gets no row.
  const int highest = paramStore.highestIndex("ip_filter_", 10);
  for (int n = 1; n <= highest && !page.failed(); ++n) {
    Param* on = paramStore.find("ip_filter_on_", -1, n);
    Param* filter = paramStore.find("ip_filter_", -1, n);
    if (on == nullptr || filter == nullptr) continue;
    const std::string text = paramText(filter);
    uint32_t address = 0, mask = 0;
    char description[kIpFilterDescriptionSize] = "";
    // Only a result of 1 counts as parsed; otherwise the Filter column says mismatch and the
    // description is not used.
    const bool parsed = parseIpFilterPattern(text.c_str(), &address, &mask, description) == 1;
    page.printf("<tr><td>%d</td><td>%s</td><td>%s</td><td>%s</td></tr>\n", n, on->isOn() ? "&radic;" : "&nbsp;",
                text.empty() ? "&nbsp;" : htmlEscaped(text.c_str()).c_str(),
                parsed ? htmlEscaped(description).c_str() : "mismatch");
  }
  page.put("</table>\n");
  // The port number is fixed text; the sentence says "not blocked" only when http_allowed is on.
  page.printf("HTTP Port:%d is %s blocked.<p>\n", 80, httpAllowed() ? "not" : "");
  P3List* level = paramStore.findList("protection_level");
  page.printf("Protection level is \"%s\"<p>\n", level != nullptr ? htmlEscaped(level->currentKey()).c_str() : "");
  page.endPage();
}

void writeNetInterfaceStats(HtmlStreamer& streamer) {
  std::vector<NetDevCounters> interfaces;
  // A negative count only adds the unreadable note; the table is still written from whatever
  // interfaces holds.
  const int count = readNetDevCounters(&interfaces);
  PageWriter page(streamer);
  page.beginPage("Net interface statistics");
  page.put("<H3> Net interface statistics </H3>\n");
  if (count < 0) page.put("<p>/proc/net/dev: unreadable</p>\n");
  page.put("<table class=\"info\" border=\"1\">\n"
           "<tr><th>Net interface</th><th>Counter</th><th>Receive</th><th>Transmit</th></tr>\n");
  for (const NetDevCounters& nif : interfaces) {
    // One row per counter, kNetDevCounters rows per interface, with the interface name only in its
    // first row.
    for (int i = 0; i < kNetDevCounters; ++i)
      page.printf("<tr><td>%s</td><td>%s</td><td>%" PRIu64 "</td><td>%" PRIu64 "</td></tr>\n",
                  i == 0 ? htmlEscaped(nif.name.c_str()).c_str() : "", kNetDevCounterNames[i], nif.receive[i],
                  nif.transmit[i]);
  }
  page.put("</table>\n");
  page.endPage();
}

void writeWlanInfoPage(HtmlStreamer& streamer) {
  // Every query of the wireless status is optional: a model without a radio
  // shows the table with empty fields.
  PageWriter page(streamer);
  page.beginPage("Wifi Info Page");
  // The whole table comes as one text from wlanInfoTableText and is written as it is.
  page.put(wlanInfoTableText());
  page.endPage();
}
