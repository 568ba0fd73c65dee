/*
 * Holds the shared mail status: atomic progress, error and counter values, the text for each code,
 * and the two TLS descriptions under one mutex. raiseMailProgress only moves a progress value
 * upward, so a late step cannot lower it. The TLS texts are copied in and out under the lock, so a
 * reader never sees a half-written description.
 */
#include "notify/mail/mailstatus.h"

#include <cstring>
#include <mutex>

std::atomic<int32_t> smtpProgress{MAIL_PROGRESS_INITIALIZED};
std::atomic<int32_t> pop3Progress{MAIL_PROGRESS_INITIALIZED};
std::atomic<int32_t> smtpError{0};
std::atomic<int32_t> pop3Error{0};
std::atomic<uint32_t> smtpSentCount{0};
std::atomic<uint32_t> pop3MessageCount{0};
std::atomic<uint32_t> mailRefusedCount{0};

namespace {

// The index is the code: 0 is "No error", 1 to 7 are the progress steps and 8 to 27 the errors, so
// a new code needs its text at the same position.
const char* const kTexts[] = {"No error",
                              "Initialized",
                              "DNS done",
                              "TCP connect done",
                              "Server contacted",
                              "Login done",
                              "Working",
                              "TCP connection closed",
                              "APOP login failed",
                              "APOP build MD5 xsum failed",
                              "TCP connect failed",
                              "Send email DATA command failed",
                              "DEL command failed",
                              "DNS request failed",
                              "LIST command failed",
                              "Login failed",
                              "Memory fault",
                              "Send FROM failed",
                              "SMTP Authentication failed",
                              "Pop emails failed",
                              "Password failed",
                              "RCPT command failed",
                              "RETR command failed",
                              "Scan email failed",
                              "Send email failed",
                              "Get STAT failed",
                              "Scan STAT failed",
                              "USER command failed"};

std::mutex tlsInfoMutex;
char smtpTlsInfo[kMailTlsInfoSize];
char pop3TlsInfo[kMailTlsInfoSize];

}  // namespace

const char* mailStatusText(int32_t code) {
  // For example, -1 or 28 gives "unknown".
  if (code < 0 || code >= static_cast<int32_t>(sizeof kTexts / sizeof kTexts[0])) return "unknown";
  return kTexts[code];
}

void raiseMailProgress(std::atomic<int32_t>& progress, int32_t code) {
  int32_t now = progress.load();
  // A failed compare-exchange reloads now, and the loop ends once now is at least code. With
  // progress 5 and code 3, nothing changes.
  while (now < code && !progress.compare_exchange_weak(now, code)) {
  }
}

void setMailTlsInfo(bool smtp, const char* text) {
  std::lock_guard<std::mutex> lock(tlsInfoMutex);
  char* field = smtp ? smtpTlsInfo : pop3TlsInfo;
  // A null text stores "". Longer texts are cut to kMailTlsInfoSize - 1 characters and always
  // terminated.
  std::strncpy(field, text != nullptr ? text : "", kMailTlsInfoSize - 1);
  field[kMailTlsInfoSize - 1] = '\0';
}

std::string mailTlsInfo(bool smtp) {
  std::lock_guard<std::mutex> lock(tlsInfoMutex);
  // The copy is made under the lock, so it is whole even while a writer is waiting.
  return smtp ? smtpTlsInfo : pop3TlsInfo;
}

void resetMailStatusForTesting() {
  smtpProgress.store(MAIL_PROGRESS_INITIALIZED);
  pop3Progress.store(MAIL_PROGRESS_INITIALIZED);
  smtpError.store(0);
  pop3Error.store(0);
  smtpSentCount.store(0);
  pop3MessageCount.store(0);
  mailRefusedCount.store(0);
  // The TLS texts go through the setter so that they are cleared under the lock.
  setMailTlsInfo(true, "");
  setMailTlsInfo(false, "");
}
