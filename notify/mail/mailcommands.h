// The commands of command mails: the parameter mail, the update by
// attachment, and the handler that answers each fetched mail.
//
// Command mails come from anyone who can write to the mailbox: everything
// that changes the device needs the current TAN (mailTan) in the body and
// is refused while sessKeys restricts the management access.
#ifndef NOTIFY_MAIL_MAILCOMMANDS_H
#define NOTIFY_MAIL_MAILCOMMANDS_H

#include <cstdint>

class MailClient;
class MailReader;

// Results of saveMailAttachment besides a descriptor.
constexpr int MAIL_UPDATE_MESSAGE_ENDED = -4;  // "reading multipart message"
constexpr int MAIL_UPDATE_NO_TAN = -3;         // "no TAN detected"
constexpr int MAIL_UPDATE_WRONG_TAN = -2;      // "wrong TAN or restricted access"
constexpr int MAIL_UPDATE_NO_ATTACHMENT = -1;  // "corrupted/wrong mail attachment"
constexpr int MAIL_UPDATE_MISC = -5;           // "misc failure"

// The text of a negative saveMailAttachment result.
const char* mailUpdateErrorText(int result);

// The body of a retrieved message (the reader stands after its header):
// the lines "key = value" after the line "tan = <TAN>" set visible
// parameters whose key begins with one of the prefixes (null: any). A
// null tan accepts from the start; an accepted TAN is replaced by a new
// one at once. Nothing is applied while sessKeys is on. The change classes
// are ORed into *changeClasses. The rest of the message is read; true.
bool applyParameterMail(MailReader& reader, const char* const* prefixes, char* tan, int* changeClasses);

// The update image of a retrieved multipart message: a text part's line
// "TAN = <TAN>" first, then the first application part, Base64-decoded
// into an anonymous temporary file. The descriptor (positioned at its
// start), or a negative result above. A mail that is not multipart is
// decoded as a whole only with a null tan; with a TAN it is refused
// (MAIL_UPDATE_NO_TAN, or MAIL_UPDATE_WRONG_TAN while sessKeys is on).
// The rest of the message is read.
int saveMailAttachment(MailReader& reader, char* tan);

// What the update by mail calls in the update service, installed by the
// start-up. Without them every update mail fails with "misc failure".
struct MailUpdateHooks {
  // 0 when the file may be installed (precheckUpdateFile).
  int (*precheck)(int fd);
  // Claims the one update and starts it with the file, which it then owns;
  // false (descriptor still the caller's) when it could not.
  bool (*start)(int fd);
};
void setMailUpdateHooks(const MailUpdateHooks* hooks);

// The sender must not be answered: empty, a mailer daemon or postmaster,
// or the mail was sent automatically (Auto-Submitted other than "no").
bool isAutomaticMail(const char* from, const char* autoSubmitted);

// The handler of every fetched mail (installed with setMailCommandHandler).
bool handleCommand(MailClient& client);

#endif
