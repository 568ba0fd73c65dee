// What the e-mail and SSL pages show of the mail client.
#ifndef WEB_SETTINGS_MAILVALUES_H
#define WEB_SETTINGS_MAILVALUES_H

#include <cstdint>
#include <string>

// Mail client status: counters and the status texts of the last sessions.
struct MailStatus {
  unsigned long pop3Messages = 0;
  unsigned long refusedCommands = 0;
  unsigned long smtpSent = 0;
  std::string pop3Progress, pop3Error, smtpProgress, smtpError;
  int64_t nextPollSecond = 0;  // program clock second of the next poll
};
MailStatus readMailStatus();

// The cipher description recorded for the last TLS session of the USB
// server (0), the POP3 client (1) and the SMTP client (2); "" none.
std::string recordedCipherDescription(int service);

#endif
