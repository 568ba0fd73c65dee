/*
 * Copies the mail client's atomic counters and status codes into a MailStatus for the pages, each
 * loaded on its own. It also picks the recorded TLS cipher text: the mail client answers for POP3
 * (1) and SMTP (2), and the pending values answer for the USB server (0).
 */
#include "web/settings/mailvalues.h"

#include "notify/mail/mailstatus.h"
#include "notify/notifytask.h"
#include "web/settings/pendingvalues.h"

MailStatus readMailStatus() {
  MailStatus status;
  status.pop3Messages = pop3MessageCount.load();
  status.refusedCommands = mailRefusedCount.load();
  status.smtpSent = smtpSentCount.load();
  status.pop3Progress = mailStatusText(pop3Progress.load());
  status.pop3Error = mailStatusText(pop3Error.load());
  status.smtpProgress = mailStatusText(smtpProgress.load());
  status.smtpError = mailStatusText(smtpError.load());
  status.nextPollSecond = pop3NextPollSecond.load();
  return status;
}

std::string recordedCipherDescription(int service) {
  if (service == 1 || service == 2) return mailTlsInfo(service == 2);
  return service == 0 ? recordedUsbServerCipher() : std::string();
}
