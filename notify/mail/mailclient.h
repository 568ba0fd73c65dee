// The mail client of the notification task: sends mails through the SMTP
// server and walks the POP3 mailbox, handing each command mail to the
// command handler. One per process, used only by "Notify".
#ifndef NOTIFY_MAIL_MAILCLIENT_H
#define NOTIFY_MAIL_MAILCLIENT_H

#include <cstdint>

#include "notify/mail/mailcompose.h"
#include "notify/mail/mailreader.h"
#include "notify/mail/mailsession.h"

class MailClient;

// Handles the command mail whose headers the reader holds; true when its
// command succeeded. Installed by the mail commands; none: nothing is done
// and the mail counts as not handled.
using MailCommandHandler = bool (*)(MailClient& client);
void setMailCommandHandler(MailCommandHandler handler);

class MailClient {
 public:
  MailClient();
  MailClient(const MailClient&) = delete;
  MailClient& operator=(const MailClient&) = delete;

  // One mail to the null-terminated recipients: login, envelope, the MIME
  // body (attachmentName: the body as a Base64 attachment), end of data,
  // QUIT. True when the server took it.
  bool sendMail(const char* const* recipients, const char* subject, const char* body, int32_t length,
                const char* attachmentName);
  // The body to the From of the current command mail with "Re: <subject>".
  // A From that is no usable address gets no reply (false).
  bool replyToSender(const char* body, int32_t length, const char* attachmentName);

  // The steps of sendMail.
  bool smtpLogin(const MailSettings& settings);
  bool smtpEnvelope(const MailSettings& settings, const char* const* recipients, const char* subject);
  // Sends what the DATA text still holds (dot-stuffed).
  bool sendData(const char* text, int32_t length);
  bool smtpEndData();

  // One walk of the mailbox; true when every mail's command and deletion
  // succeeded.
  bool pollMailbox();
  // Closes both sessions (QUIT where connected); the progress codes become
  // "TCP connection closed" unless higher.
  void closeSessions();

  // Change classes of parameter mails, ORed; taken by the task's commit.
  void addPendingChangeClass(int changeClass) { pendingChangeClass_ |= changeClass; }
  int pendingChangeClass() const { return pendingChangeClass_; }
  int takePendingChangeClass();

  MailSession& pop3() { return pop3_; }
  MailSession& smtp() { return smtp_; }
  MailReader& reader() { return reader_; }
  // The message the command handler is called for.
  const MailMessageRecord& currentMessage() const { return currentMessage_; }
  void setCurrentMessageForTesting(const MailMessageRecord& record) { currentMessage_ = record; }
  int32_t statCount() const { return statCount_; }
  int32_t statSize() const { return statSize_; }

 private:
  bool pop3Login(const MailSettings& settings, const char* greeting);
  bool failPop3(int32_t code);

  MailSession pop3_;
  MailSession smtp_;
  MailReader reader_;
  DataStuffer stuffer_;
  int32_t statCount_ = 0;
  int32_t statSize_ = 0;
  int pendingChangeClass_ = 0;
  MailMessageRecord currentMessage_{0, 0};
  // The mail going out answers a command mail (RFC 3834 marking).
  bool replying_ = false;
  // Room for "MAIL FROM: <local@domain>" with both parts at their longest.
  char commandLine_[512] = {};
};

// The process's client.
MailClient& mailClient();

#endif
