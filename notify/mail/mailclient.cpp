/*
 * Implements the process's single mail client. Sending runs sendMail through smtpLogin,
 * smtpEnvelope, the MIME body, sendData and smtpEndData, then closes the session. Polling runs
 * pollMailbox through connect, greeting, login, STAT and LIST; then, for each message, it fetches
 * the headers, calls the installed command handler and sends DELE. The shared commandLine_ buffer
 * holds every outgoing command, and it is wiped after commands that carry credentials. Failures
 * are stored as codes in smtpError and pop3Error, and progress is raised step by step.
 */
#include "notify/mail/mailclient.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "notify/mail/apop.h"
#include "notify/mail/mailstatus.h"
#include "notify/mail/mailtext.h"
#include "runtime/task/uptime.h"
#include "runtime/text/base64.h"

namespace {

// Atomic, so the handler can be installed from another thread; pollMailbox loads it once per walk.
std::atomic<MailCommandHandler> commandHandler{nullptr};

// Errors of the first seconds after the start are not recorded: the
// network may not be up yet.
constexpr int64_t kDnsQuietCs = 3000;
// Connection errors are recorded after a much shorter uptime (400) than DNS errors (3000).
constexpr int64_t kConnectQuietCs = 400;
// The room of one dot-stuffed piece of DATA.
constexpr int32_t kStuffedPiece = 8192;

}  // namespace

void setMailCommandHandler(MailCommandHandler handler) { commandHandler.store(handler); }

// Built on first call and kept for the life of the process.
MailClient& mailClient() {
  static MailClient client;
  return client;
}

// reader_ is bound to pop3_, which is declared earlier and therefore already constructed.
MailClient::MailClient() : pop3_(false), smtp_(true), reader_(pop3_) {}

// Returns the ORed change classes and starts the next collection at 0.
int MailClient::takePendingChangeClass() {
  const int value = pendingChangeClass_;
  pendingChangeClass_ = 0;
  return value;
}

// ---- SMTP ----

bool MailClient::smtpLogin(const MailSettings& settings) {
  // With no SMTP server set, mail goes to the POP3 server; the user and password below fall back
  // the same way.
  const std::string& host = !settings.smtpServer.empty() ? settings.smtpServer : settings.pop3Server;
  if (!smtp_.resolve(host, settings.smtpPort)) {
    if (uptimeCs() > kDnsQuietCs) smtpError.store(MAIL_ERR_DNS);
    return false;
  }
  raiseMailProgress(smtpProgress, MAIL_PROGRESS_DNS);
  if (!smtp_.connect(settings, settings.smtpPort, commandLine_)) {
    if (uptimeCs() > kConnectQuietCs) smtpError.store(MAIL_ERR_CONNECT);
    smtp_.forgetServer();
    return false;
  }
  raiseMailProgress(smtpProgress, MAIL_PROGRESS_CONNECTED);
  // AUTH LOGIN is attempted only when both user and password are non-empty. A failed AUTH only
  // records MAIL_ERR_AUTH, and the session still goes on to the envelope.
  if (settings.smtpAuth) {
    const std::string& user = !settings.smtpUser.empty() ? settings.smtpUser : settings.pop3User;
    const std::string& password = !settings.smtpPassword.empty() ? settings.smtpPassword : settings.pop3Password;
    if (!user.empty() && !password.empty()) {
      // The password goes out only after both prompts came.
      bool ok = smtp_.command("auth login\r\n", "334 VXNlcm5hbWU6", nullptr) == 0;
      if (ok) {
        // The user name goes out Base64-encoded, followed by CR LF and a terminator.
        const int n = base64Encode(reinterpret_cast<const unsigned char*>(user.data()), static_cast<int>(user.size()),
                                   commandLine_, sizeof commandLine_ - 2, 0);
        std::memcpy(commandLine_ + n, "\r\n", 3);
        ok = smtp_.command(commandLine_, "334 UGFzc3dvcmQ6", nullptr) == 0;
      }
      if (ok) {
        const int n = base64Encode(reinterpret_cast<const unsigned char*>(password.data()),
                                   static_cast<int>(password.size()), commandLine_, sizeof commandLine_ - 2, 0);
        std::memcpy(commandLine_ + n, "\r\n", 3);
        // 235 is the SMTP reply for a successful authentication.
        ok = smtp_.command(commandLine_, nullptr, nullptr) == 235;
      }
      // Wipes the encoded credentials from the shared buffer.
      std::memset(commandLine_, 0, sizeof commandLine_);
      if (!ok) smtpError.store(MAIL_ERR_AUTH);
    }
  }
  setMailTlsInfo(true, smtp_.tlsDescription().c_str());
  return true;
}

bool MailClient::smtpEnvelope(const MailSettings& settings, const char* const* recipients, const char* subject) {
  std::string local;
  std::string domain;
  // The sender address is built from separate local and domain parts, which also go into the
  // header.
  mailSenderAddress(settings, &local, &domain);
  std::snprintf(commandLine_, sizeof commandLine_, "MAIL FROM: <%s@%s>\r\n", local.c_str(), domain.c_str());
  if (smtp_.command(commandLine_, nullptr, nullptr) != 250) {
    smtpError.store(MAIL_ERR_FROM);
    return false;
  }
  // A null recipient list sends no RCPT command at all.
  for (int i = 0; recipients != nullptr && recipients[i] != nullptr; ++i) {
    // A recipient that cannot stand in the command would split it.
    if (!isUsableReplyAddress(recipients[i])) {
      smtpError.store(MAIL_ERR_RCPT);
      return false;
    }
    std::snprintf(commandLine_, sizeof commandLine_, "RCPT TO:<%s>\r\n", recipients[i]);
    if (smtp_.command(commandLine_, nullptr, nullptr) != 250) {
      smtpError.store(MAIL_ERR_RCPT);
      return false;
    }
  }
  // 354 is the server's go-ahead for the message text.
  if (smtp_.command("DATA\r\n", nullptr, nullptr) != 354) {
    smtpError.store(MAIL_ERR_DATA);
    return false;
  }
  // Clears the stuffer so that no line state from an earlier mail affects this DATA.
  stuffer_.reset();
  ByteBuffer header;
  // 2048 bytes for the fixed header fields plus 80 for each possible recipient.
  if (!header.reserve(2048 + 80 * kMailRecipientsMax)) {
    smtpError.store(MAIL_ERR_MEMORY);
    return false;
  }
  // replying_ lets the header mark the mail as an answer to a command mail.
  if (!formatMailHeader(header, recipients, subject, local, domain, settings.ip4Address, time(nullptr),
                        replying_) ||
      !sendData(header.base, header.length)) {
    smtpError.store(MAIL_ERR_SEND);
    return false;
  }
  return true;
}

bool MailClient::sendData(const char* text, int32_t length) {
  char piece[kStuffedPiece];
  while (length > 0) {
    int32_t taken = 0;
    // convert reports in taken how much input it consumed and returns the stuffed bytes it wrote
    // to piece; the loop repeats until the whole input is consumed.
    const int32_t n = stuffer_.convert(text, length, &taken, piece, sizeof piece);
    if (!smtp_.send(piece, n)) return false;
    text += taken;
    length -= taken;
  }
  return true;
}

bool MailClient::smtpEndData() {
  char end[2];
  // Sends first whatever the stuffer still holds, at most 2 bytes.
  const int32_t n = stuffer_.finish(end);
  if (n > 0 && !smtp_.send(end, n)) {
    smtpError.store(MAIL_ERR_SEND);
    return false;
  }
  // The CR LF pairs end the last line and the lone "." line ends DATA; only reply 250 counts as
  // accepted.
  if (!smtp_.send("\r\n\r\n.\r\n", 7) || smtp_.readSmtpReplyCode(smtp_.timeouts().smtpReplyCs) != 250) {
    smtpError.store(MAIL_ERR_SEND);
    return false;
  }
  smtpSentCount.fetch_add(1);
  raiseMailProgress(smtpProgress, MAIL_PROGRESS_WORKING);
  return true;
}

bool MailClient::sendMail(const char* const* recipients, const char* subject, const char* body, int32_t length,
                          const char* attachmentName) {
  // Takes a copy of the settings, so one mail uses one consistent set throughout.
  const MailSettings settings = readMailSettings();
  if (!smtpLogin(settings)) return false;
  if (!smtpEnvelope(settings, recipients, subject)) {
    smtp_.close();
    return false;
  }
  ByteBuffer mail;
  if (!buildMailBody(mail, body, length, attachmentName, settings.smtpSign, settings.productName)) {
    smtpError.store(MAIL_ERR_MEMORY);
    smtp_.close();
    return false;
  }
  bool ok = sendData(mail.base, mail.length);
  // The body buffer is released before the end of data is sent.
  mail.release();
  if (!ok) smtpError.store(MAIL_ERR_SEND);
  // The end of data is sent only when all of the body went out.
  ok = ok && smtpEndData();
  smtp_.close();
  return ok;
}

bool MailClient::replyToSender(const char* body, int32_t length, const char* attachmentName) {
  const char* from = reader_.from();
  if (!isUsableReplyAddress(from)) return false;
  // Room for "Re: " plus a full header line.
  char subject[kMailHeaderSize + 8];
  std::snprintf(subject, sizeof subject, "Re: %s", reader_.subject());
  const char* recipients[] = {from, nullptr};
  // Set only for this send, so ordinary mails are not marked as replies.
  replying_ = true;
  const bool ok = sendMail(recipients, subject, body, length, attachmentName);
  replying_ = false;
  return ok;
}

// ---- POP3 ----

bool MailClient::failPop3(int32_t code) {
  // Records the code, closes the session and returns false, so that callers can return its result
  // directly.
  pop3Error.store(code);
  pop3_.close();
  return false;
}

bool MailClient::pop3Login(const MailSettings& settings, const char* greeting) {
  // Security setting 1 selects APOP; every other value uses USER and PASS.
  if (settings.pop3Security == 1) {
    char digest[40];
    if (!apopDigest(digest, greeting, settings.pop3Password.c_str())) return failPop3(MAIL_ERR_APOP_DIGEST);
    // No CR LF appears in the format because the digest already ends with CR LF; digest[40] holds
    // its 35 bytes.
    std::snprintf(commandLine_, sizeof commandLine_, "APOP %s %s", settings.pop3User.c_str(), digest);
    if (pop3_.command(commandLine_, "+OK", nullptr) != 0) return failPop3(MAIL_ERR_APOP_LOGIN);
    return true;
  }
  std::snprintf(commandLine_, sizeof commandLine_, "USER %s\r\n", settings.pop3User.c_str());
  if (pop3_.command(commandLine_, "+OK", nullptr) != 0) return failPop3(MAIL_ERR_USER);
  std::snprintf(commandLine_, sizeof commandLine_, "PASS %s\r\n", settings.pop3Password.c_str());
  const int result = pop3_.command(commandLine_, "+OK", nullptr);
  // Wipes the password from the shared buffer before the result is checked.
  std::memset(commandLine_, 0, sizeof commandLine_);
  if (result != 0) return failPop3(MAIL_ERR_PASS);
  return true;
}

bool MailClient::pollMailbox() {
  const MailSettings settings = readMailSettings();
  // With POP3 switched off, nothing is contacted and the poll counts as failed.
  if (!settings.pop3On) return false;
  if (!pop3_.resolve(settings.pop3Server, settings.pop3Port)) {
    pop3Error.store(MAIL_ERR_DNS);
    return false;
  }
  raiseMailProgress(pop3Progress, MAIL_PROGRESS_DNS);
  if (!pop3_.connect(settings, settings.pop3Port, nullptr)) {
    pop3Error.store(MAIL_ERR_CONNECT);
    pop3_.forgetServer();
    return false;
  }
  raiseMailProgress(pop3Progress, MAIL_PROGRESS_CONNECTED);

  ByteBuffer& chunk = reader_.chunk();
  // A null line sends nothing and only reads the server's greeting into the chunk.
  if (pop3_.command(nullptr, "+OK", &chunk) != 0) return failPop3(MAIL_ERR_CONNECT);
  char greeting[512];
  {
    // Keeps the greeting up to its first '\n' or 511 bytes and terminates it, then empties the
    // chunk for the next reply.
    int32_t n = chunk.length < static_cast<int32_t>(sizeof greeting) - 1 ? chunk.length : sizeof greeting - 1;
    const char* end = static_cast<const char*>(std::memchr(chunk.base, '\n', static_cast<size_t>(n)));
    if (end != nullptr) n = static_cast<int32_t>(end - chunk.base);
    std::memcpy(greeting, chunk.base, static_cast<size_t>(n));
    greeting[n] = '\0';
    chunk.length = 0;
  }
  raiseMailProgress(pop3Progress, MAIL_PROGRESS_CONTACTED);
  if (!pop3Login(settings, greeting)) return false;
  raiseMailProgress(pop3Progress, MAIL_PROGRESS_LOGIN);

  if (pop3_.command("STAT\r\n", "+OK", &chunk) != 0) return failPop3(MAIL_ERR_STAT);
  setMailTlsInfo(false, pop3_.tlsDescription().c_str());
  {
    char reply[128];
    int32_t n = chunk.length < static_cast<int32_t>(sizeof reply) - 1 ? chunk.length : sizeof reply - 1;
    std::memcpy(reply, chunk.base, static_cast<size_t>(n));
    reply[n] = '\0';
    chunk.length = 0;
    int count = 0;
    int size = 0;
    // reply + 3 skips "+OK"; "+OK 2 3200" gives count 2 and size 3200.
    if (std::sscanf(reply + 3, " %d %d", &count, &size) != 2) return failPop3(MAIL_ERR_STAT_SCAN);
    statCount_ = count;
    statSize_ = size;
  }
  if (!reader_.listMessages()) return failPop3(MAIL_ERR_LIST);

  bool ok = true;
  MailCommandHandler handler = commandHandler.load();
  // Stops early once the pending change class equals exactly 4, meaning that 4 is the only bit
  // ORed in.
  while (!reader_.messages().empty() && pendingChangeClass_ != 4) {
    // The record is copied before it is popped from the queue.
    const MailMessageRecord record = reader_.messages().front();
    reader_.messages().pop_front();
    // After a failed header fetch no further command is sent; the remaining queue is dropped and
    // the whole poll fails.
    if (!reader_.fetchHeaders(record)) {
      // The reply stream is no longer in step with the commands.
      reader_.messages().clear();
      return failPop3(reader_.error() != 0 ? reader_.error() : MAIL_ERR_RETR);
    }
    currentMessage_ = record;
    // With no handler installed, the mail counts as not handled but is still deleted.
    if (handler == nullptr || !handler(*this)) ok = false;
    pop3MessageCount.fetch_add(1);
    // Each mail is deleted after handling, whether or not its command succeeded.
    std::snprintf(commandLine_, sizeof commandLine_, "DELE %d\r\n", record.number);
    if (pop3_.command(commandLine_, "+OK", nullptr) != 0) {
      pop3Error.store(MAIL_ERR_DELE);
      ok = false;
    }
  }
  // Drops the messages left over when the loop stopped early.
  reader_.messages().clear();
  raiseMailProgress(pop3Progress, MAIL_PROGRESS_WORKING);
  pop3_.close();
  return ok;
}

void MailClient::closeSessions() {
  pop3_.close();
  smtp_.close();
  raiseMailProgress(pop3Progress, MAIL_PROGRESS_CLOSED);
  raiseMailProgress(smtpProgress, MAIL_PROGRESS_CLOSED);
}
