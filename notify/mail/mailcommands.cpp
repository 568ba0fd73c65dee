// The handler of fetched command mails.
#include "notify/mail/mailcommands.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "notify/mail/mailclient.h"
#include "notify/mail/mailreport.h"
#include "notify/mail/mailstatus.h"
#include "notify/mail/mailsubject.h"
#include "notify/paramread.h"
#include "params/identity/productparams.h"
#include "runtime/text/randomkey.h"

namespace {

// The installed update hooks, null until setMailUpdateHooks stores them. The pointer is only read
// here, so the hooks object has to stay alive while mails can still be handled.
std::atomic<const MailUpdateHooks*> updateHooks{nullptr};

// The help page: "zov" fills "update %s", the product name both "the %s server".
const char kHelpText[] =
    "\r\n"
    "  The command in the subject line seems to contain a syntax error.\r\n"
    "  Please check the syntax\r\n"
    "\r\n"
    "  Syntax   : cmd: <command> <comment>\r\n"
    "\r\n"
    "  <command>:\r\n"
    "     help            : sends this help page\r\n"
    "     get status      : sends status information and parameters\r\n"
    "     get parameters  : sends a list of parameters\r\n"
    "     update %s      : updates attached software or firmware files\r\n"
    "     set parameters  : sets parameters on the device;\r\n"
    "                       the body contains \"<parameter> = <value>\"\r\n"
    "\r\n"
    "  Warning:\r\n"
    "     \"set\" and \"update\" are forbidden if the Steering Desk access\r\n"
    "     of the %s server is restricted.\r\n"
    "     The valid TAN has to be the first tuple in the mail body.\r\n"
    "     Put at least one space between every item.\r\n"
    "\r\n"
    "  Notes:\r\n"
    "     A personal mail account is not recommended: the %s server\r\n"
    "     deletes the mails without comment.\r\n"
    "     Base64 encoding is recommended for update files.\r\n"
    "     Send pure ASCII mails.\r\n";

// Only the all-lower and all-upper spellings count, so a subject with "Help" is answered as an
// unknown command and counted as refused.
bool subjectAsksForHelp(const char* subject) {
  return std::strstr(subject, "help") != nullptr || std::strstr(subject, "HELP") != nullptr;
}

bool reply(MailClient& client, const ReportText& report) {
  return client.replyToSender(report.data(), report.length(), nullptr);
}

// Adds one to the shared mailRefusedCount. The unknown-command case counts the mail and still
// replies with the help page.
void refuse() { mailRefusedCount.fetch_add(1); }

// Saves the attachment to a descriptor and hands it to the update service. It replies to the
// sender only when something failed; a started update sends no mail from here.
bool updateByAttachment(MailClient& client) {
  MailReader& reader = client.reader();
  // If the message cannot be retrieved, the result stays MAIL_UPDATE_MISC and the reply carries
  // that error's text.
  int result = MAIL_UPDATE_MISC;
  if (reader.retrieveMessage(client.currentMessage())) result = saveMailAttachment(reader, mailTan);
  ReportText report;
  if (result >= 0) {
    const int fd = result;
    const MailUpdateHooks* hooks = updateHooks.load();
    // The checks run left to right: precheck is called only when both hooks exist, and start only
    // after precheck returned 0. Once start succeeds the service owns the descriptor, so it is
    // closed here only on the failing path.
    if (hooks != nullptr && hooks->precheck != nullptr && hooks->start != nullptr && hooks->precheck(fd) == 0 &&
        hooks->start(fd))
      return true;
    ::close(fd);
    writeStatusReport(report, "Error : Update file validation failed!?");
    reply(client, report);
    return false;
  }
  char message[128];
  // The 128-byte buffer cuts a longer message.
  std::snprintf(message, sizeof message, "Error : Update failed on %s!?", mailUpdateErrorText(result));
  writeStatusReport(report, message);
  reply(client, report);
  return false;
}

}  // namespace

void setMailUpdateHooks(const MailUpdateHooks* hooks) { updateHooks.store(hooks); }

bool isAutomaticMail(const char* from, const char* autoSubmitted) {
  if (autoSubmitted != nullptr && autoSubmitted[0] != '\0') {
    // "no" with optional comments after a ';' or blank.
    size_t n = std::strcspn(autoSubmitted, " \t;(");
    // The value is cut at the first blank, tab, ';' or '(' and must then be exactly "no" in any
    // case. "No (manual)" gives n = 2 and passes on to the sender checks, while "auto-replied"
    // gives n = 12 and returns true.
    if (!(n == 2 && strncasecmp(autoSubmitted, "no", 2) == 0)) return true;
  }
  if (from == nullptr || from[0] == '\0') return true;
  // Only the part before the first '@' is compared, over its whole length. "postmaster@x" matches,
  // but "postmasters@x" (length 11) does not; without '@' the whole text is compared.
  const size_t local = std::strcspn(from, "@");
  return (local == 13 && strncasecmp(from, "MAILER-DAEMON", 13) == 0) ||
         (local == 10 && strncasecmp(from, "postmaster", 10) == 0);
}

// The checks run in a fixed order: the size limit, then reply subjects, then automatic senders.
// Each rejection counts a refusal and sends nothing, and only then is the command carried out.
bool handleCommand(MailClient& client) {
  MailReader& reader = client.reader();
  const MailMessageRecord& record = client.currentMessage();
  // pop3_limit is in kilobytes, 8192 when unset. The division rounds down: 8 MiB plus 1023 bytes
  // gives 8192 and passes, while 8 MiB plus 1024 bytes gives 8193 and is refused.
  const int32_t limitKb = notifyParamInt("pop3_limit", 8192);
  if (record.size / 1024 > limitKb) {
    refuse();
    return false;
  }
  const char* subject = reader.subject();
  const int32_t code = parseMailSubjectCommand(subject, static_cast<int32_t>(std::strlen(subject)));
  // A subject parsed as MAIL_CMD_REPLY is refused before the sender checks and never answered.
  if (code == MAIL_CMD_REPLY) {
    refuse();
    return false;
  }
  // Bounces and other automatic mails get no answer, so that two
  // automatic responders never answer each other for ever.
  if (isAutomaticMail(reader.from(), reader.autoSubmitted())) {
    refuse();
    return false;
  }
  ReportText report;
  switch (code) {
    case MAIL_CMD_GET_STATUS:
      writeStatusReport(report, "get status");
      return reply(client, report);
    case MAIL_CMD_GET_SERVICEPAGE:
    case MAIL_CMD_GET_PARAMETERS:
      // One writer serves both commands, and its flag is true only for "get parameters".
      writeFullStatusReport(report, code == MAIL_CMD_GET_PARAMETERS, nullptr);
      return reply(client, report);
    case MAIL_CMD_SET_PARAMETERS: {
      // The parameters are in the body, so the whole message is fetched first. A failed fetch
      // returns false and sends no reply.
      if (!reader.retrieveMessage(record)) return false;
      int changes = 0;
      // Null prefixes accept keys with any prefix. The collected change classes reach the client
      // whatever ok is.
      const bool ok = applyParameterMail(reader, nullptr, mailTan, &changes);
      client.addPendingChangeClass(changes);
      return ok;
    }
    case MAIL_CMD_UPDATE:
      return updateByAttachment(client);
    // Every unrecognised code is answered with the help page. Only a subject holding "help" or
    // "HELP" gets the "Help info" title and is not counted as refused.
    default: {
      const bool help = subjectAsksForHelp(subject);
      if (!help) refuse();
      report.clear();
      writeReportHeader(report, help ? "Help info" : "Received unknown command");
      const char* product = productParams().product_name;
      // The three %s of kHelpText are filled in order: "zov" into the update line, then the
      // product name twice.
      report.appendf(kHelpText, "zov", product, product);
      return reply(client, report);
    }
  }
}
