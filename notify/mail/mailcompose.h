// The texts of an outgoing mail: the sender address and its fall-backs,
// the header block, the MIME body (plain, multipart with the report as a
// Base64 attachment, or S/MIME), and the dot-stuffing of everything sent
// after DATA.
#ifndef NOTIFY_MAIL_MAILCOMPOSE_H
#define NOTIFY_MAIL_MAILCOMPOSE_H

#include <cstdint>
#include <ctime>
#include <string>

struct ByteBuffer;

// The parameter values the mail dialogues read, taken once per dialogue.
struct MailSettings {
  std::string smtpServer, smtpUser, smtpPassword, smtpSender;
  int smtpPort = 25;
  bool smtpTls = false, smtpAuth = false, smtpSign = false;
  bool pop3On = false;
  std::string pop3Server, pop3User, pop3Password;
  int pop3Port = 110;
  int pop3Security = 0;  // 0 USER/PASS, 1 APOP, 2 TLS
  std::string dnsDomain, ip4Address, systemName, productName;
  bool managementVlan = false;
  int managementVlanId = 1;
};

// Reads them from the parameter store and the product identity.
MailSettings readMailSettings();

// The envelope sender: smtp_sender, else pop3_usr, else smtp_usr, else
// sys_name, else "anonymous"; local part before '@' (all when none), domain
// after it, else smtp_srv, else pop3_srv, else the IPv4 address text.
void mailSenderAddress(const MailSettings& settings, std::string* local, std::string* domain);

// Recipients joined in the To header at most.
constexpr int kMailRecipientsMax = 16;

// The header lines after DATA: To, From, Subject and a Date in the C
// locale. Control characters of the subject become blanks. An autoReply
// (the answer to a command mail) is marked "Auto-Submitted: auto-replied".
// False when out has no room.
bool formatMailHeader(ByteBuffer& out, const char* const* recipients, const char* subject, const std::string& local,
                      const std::string& domain, const std::string& ip4Address, time_t now, bool autoReply = false);

// Writes an S/MIME message of the body into out: its whole output, or
// false. Installed by the certificate code; none: every S/MIME mail fails.
using SmimeWriter = bool (*)(const char* body, int32_t length, ByteBuffer& out);
void setSmimeWriter(SmimeWriter writer);
SmimeWriter smimeWriter();

// The boundary of the multipart mails.
extern const char kMailBoundary[];

// The MIME body into out (reserved here, sized from what it holds, so a
// body is never cut): plain text, a multipart mail with the body as a
// Base64 attachment named attachmentName, or with sign the S/MIME message
// (its failure text when the writer fails). False only when memory ran out.
bool buildMailBody(ByteBuffer& out, const char* body, int32_t length, const char* attachmentName, bool sign,
                   const std::string& productName);

// Turns text into what DATA may carry: CR LF line ends (a bare CR or LF
// becomes CR LF) and a second '.' before every line that starts with one.
class DataStuffer {
 public:
  // Each input character gives at most this many output characters.
  static constexpr int32_t kExpansion = 4;
  void reset() {
    atLineStart_ = true;
    afterCr_ = false;
  }
  // Converts from in while out has room for one more character's output;
  // *taken is the input used. Returns the output length.
  int32_t convert(const char* in, int32_t length, int32_t* taken, char* out, int32_t room);
  // Ends a CR left open at the end of the text. Returns the output length
  // (room needs 2).
  int32_t finish(char* out);
  bool atLineStart() const { return atLineStart_ && !afterCr_; }

 private:
  bool atLineStart_ = true;
  bool afterCr_ = false;
};

#endif
