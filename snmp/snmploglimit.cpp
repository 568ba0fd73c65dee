#include "snmp/snmploglimit.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdio>
#include <mutex>

#include "runtime/task/uptime.h"

std::string RepeatedLineLimiter::take(const std::string& text, int64_t nowCs) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (e.text != text) continue;
    if (nowCs - e.printedCs < kIntervalCs) {
      ++e.held;
      return "";
    }
    std::string line = text;
    if (e.held > 0) line += " (" + std::to_string(e.held + 1) + " times)";
    Entry printed{text, nowCs, 0};
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    entries_.push_back(printed);
    return line;
  }
  if (entries_.size() >= kTexts) entries_.erase(entries_.begin());
  entries_.push_back(Entry{text, nowCs, 0});
  return text;
}

namespace {

std::mutex logMutex;
RepeatedLineLimiter limiter;
std::string partialLine;  // a message not ended by a line end yet

int logMessage(int, int, void* serverArgument, void*) {
  const auto* message = static_cast<const snmp_log_message*>(serverArgument);
  if (!message || !message->msg) return 0;
  std::lock_guard<std::mutex> hold(logMutex);
  partialLine += message->msg;
  for (size_t end; (end = partialLine.find('\n')) != std::string::npos;) {
    const std::string line = limiter.take(partialLine.substr(0, end), uptimeCs());
    partialLine.erase(0, end + 1);
    if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
  }
  // A line without end that grows past any real message is cut.
  if (partialLine.size() > 4096) partialLine.clear();
  return 0;
}

}  // namespace

void installSnmpLogLimiter() {
  // The library's start drops the callback and its shutdown the handler:
  // each is made again when missing, never twice.
  // A standard error log the library made of its own (it does so for a
  // message logged before any handler exists) would print past the limit.
  bool handler = false;
  for (netsnmp_log_handler* h = get_logh_head(); h; h = h->next) {
    if (h->type == NETSNMP_LOGHANDLER_CALLBACK) handler = true;
    if ((h->type == NETSNMP_LOGHANDLER_STDERR || h->type == NETSNMP_LOGHANDLER_STDOUT) && h->enabled)
      netsnmp_disable_this_loghandler(h);
  }
  if (!handler) netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);
  if (snmp_count_callbacks(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING) == 0)
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, logMessage, nullptr);
}
