// Command mails: the subject commands, the parameter mail and the update by
// attachment with the TAN, and the answers (or their absence) that a whole
// mailbox walk gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "notify/mail/mailclient.h"
#include "notify/mail/mailcommands.h"
#include "notify/mail/mailreader.h"
#include "notify/mail/mailstatus.h"
#include "notify/mail/mailsubject.h"
#include "notify/support/notify_fixture.h"
#include "notify/support/scripted_mail_channel.h"
#include "notify/support/scripted_mail_peer.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "params/types/paramflags.h"
#include "runtime/task/uptime.h"
#include "runtime/text/randomkey.h"

namespace {

// Copied with its terminator, 17 bytes, into tan_, so kTanLength + 1 must be at least that.
const char kTan[] = "Tan4567890abcdEF";

std::string paramValue(const char* key) {
  Param* p = paramStore.find(key);
  return p != nullptr ? p->savedText() : "<none>";
}

// A reader positioned at the body of one retrieved message, the way the
// handler finds it: headers taken with TOP, then the message with RETR.
struct RetrievedMail {
  ScriptedMailChannel channel;
  MailReader reader{channel};

  // Scripts the channel for the two steps the handler takes. The TOP answer carries the headers
  // and the terminator line; after fetchHeaders succeeds, the RETR answer carries the whole
  // message. chunkSize goes only to the RETR text. Returns false if either step fails.
  bool load(const std::string& headers, const std::string& body, size_t chunkSize = 0) {
    const std::string message = headers + "\r\n" + body;
    // Message number 1, with the size of the full message as the record size.
    const MailMessageRecord record{1, static_cast<int32_t>(message.size())};
    channel.add("+OK\r\n");
    channel.add(headers + "\r\n.\r\n");
    if (!reader.fetchHeaders(record)) return false;
    channel.add("+OK\r\n");
    channel.add(message + ".\r\n", chunkSize);
    return reader.retrieveMessage(record);
  }
};

class MailCommands : public NotifyFixture {
 protected:
  // Each test starts with sessKeys off, empty sys_ texts and pop3_limit 8192. ParameterMails
  // checks that the limit survives a mail that tries to set it.
  void SetUp() override {
    NotifyFixture::SetUp();
    std::memcpy(tan_, kTan, sizeof kTan);
    setParam("sessKeys", "off");
    setParam("sys_name", "");
    setParam("sys_contact", "");
    setParam("sys_descr", "");
    setParam("pop3_limit", "8192");
  }

  // The TAN that the mail handlers compare against and replace once a mail is accepted.
  char tan_[kTanLength + 1];
};

}  // namespace

// Any subject starting with "Re:" in any case gives 17, whatever follows. Otherwise "cmd:" must
// lead, after optional blanks, and matching ignores case. An "ack" word may stand anywhere and is
// skipped. Trailing words are tolerated after some commands (pagecounter x) but not others (print
// status). A keyword must be separated ("getstatus" gives 0), while "/" ends one ("status/now"
// gives 6). Incomplete commands give 0.
TEST(MailSubject, CommandCodes) {
  const struct {
    const char* subject;
    int32_t code;
  } cases[] = {
      {"Re: cmd: get status", 17},
      {"RE: anything", 17},
      {"cmd: get status", 6},
      {"CMD: GET STATUS ack", 6},
      {"  cmd:\tack get ack status", 6},
      {"cmd: get servicepage", 7},
      {"cmd: get parameters", 11},
      {"cmd: set parameters", 15},
      {"cmd: update zov", 16},
      {"cmd: update", 0},
      {"cmd: get hidden", 10},
      {"cmd: get filelist", 12},
      {"cmd: get jobhistory", 13},
      {"cmd: get pagecounter", 14},
      {"cmd: get pagecounter x", 14},
      {"cmd: print", 8},
      {"cmd: printa", 9},
      {"cmd: print attachment", 9},
      {"cmd: print status", 0},
      {"cmd: erase", 18},
      {"cmd: clean mailqueue", 19},
      {"cmd: clean", 0},
      {"cmd:", 0},
      {"cmd: get", 0},
      {"cmd: getstatus", 0},
      {"cmd: get status/now", 6},
      {"cmd: set status", 0},
      {"cmd: help", 0},
      {"hello cmd: get status", 0},
      {"", 0},
      {"Undelivered Mail Returned to Sender", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseMailSubjectCommand(c.subject, static_cast<int32_t>(std::strlen(c.subject))), c.code)
        << '"' << c.subject << '"';
  // The length bounds the subject.
  EXPECT_EQ(parseMailSubjectCommand("cmd: get statusXYZ", 15), 6);
  // A null subject gives 0 even with a nonzero length.
  EXPECT_EQ(parseMailSubjectCommand(nullptr, 4), 0);
}

// Every one of the 25 table rows must give the true length of its text. nextMailKeyword skips
// blanks and tabs and ignores case when it matches. It moves the cursor and the remaining count
// past each keyword. On a word it doesn't know, it returns MAIL_KW_NONE with the cursor at the
// start of that word.
TEST(MailSubject, KeywordTableAndCursor) {
  EXPECT_EQ(kMailSubjectKeywordRows, 25);
  for (const MailKeyword& row : kMailSubjectKeywords)
    EXPECT_EQ(static_cast<size_t>(row.length), std::strlen(row.text)) << row.text;
  const char* text = "  Update\tZOV rest";
  const char* cursor = text;
  int32_t remaining = static_cast<int32_t>(std::strlen(text));
  EXPECT_EQ(nextMailKeyword(&cursor, &remaining), MAIL_KW_UPDATE);
  EXPECT_EQ(nextMailKeyword(&cursor, &remaining), MAIL_KW_ZOV);
  EXPECT_EQ(nextMailKeyword(&cursor, &remaining), MAIL_KW_NONE);
  EXPECT_STREQ(cursor, "rest");
}

// Settings apply only after an accepted TAN line, and values are trimmed. A wrong TAN, or a right
// one while sessKeys is on, changes nothing, including the TAN. Quoted-printable is decoded before
// parsing. Prefixes limit the keys that may change. Skipped lines don't stop later ones, "-- "
// ends the text, and in a multipart mail the text/plain part is read. applyParameterMail returns
// true in every case.
TEST_F(MailCommands, ParameterMails) {
  const std::string tanLine = std::string("tan = ") + kTan + "\r\n";
  const char* sysPrefixes[] = {"sys_", nullptr};
  const struct {
    const char* name;
    std::string headers;
    std::string body;
    const char* const* prefixes;
    bool restricted;
    const char* name_;  // expected sys_name
    const char* contact;
    bool tanChanges;
  } cases[] = {
      {"assignments before the TAN line are ignored", "Subject: cmd: set parameters\r\n",
       "sys_name = early\r\n" + tanLine + "sys_contact =  admin desk \r\n", nullptr, false, "", "admin desk", true},
      {"wrong TAN", "Subject: x\r\n", "tan = wrongwrongwrong1\r\nsys_contact = x1\r\n", nullptr, false, "", "", false},
      {"right TAN while sessKeys is on", "Subject: x\r\n", tanLine + "sys_contact = x2\r\n", nullptr, true, "", "",
       false},
      {"quoted-printable", "Content-Transfer-Encoding: quoted-printable\r\n",
       std::string("TAN =3D ") + kTan + "\r\nsys_contact =3D a=3Db\r\n", nullptr, false, "", "a=b", true},
      {"prefixes", "Subject: x\r\n", tanLine + "pop3_limit = 100\r\nsys_contact = p\r\n", sysPrefixes, false, "",
       "p", true},
      {"hidden, unknown and valueless keys", "Subject: x\r\n",
       tanLine + "syslog = on\r\nno_such_key = 1\r\nsys_name =   \r\nsys_name\r\nsys_contact = v\r\n", nullptr,
       false, "", "v", true},
      {"a tan-only mail", "Subject: x\r\n", tanLine, nullptr, false, "", "", true},
      {"the end of the text", "Subject: x\r\n", tanLine + "-- \r\nsys_contact = sig\r\n", nullptr, false, "", "",
       true},
      {"first text part of a multipart mail",
       "Content-Type: multipart/mixed; boundary=\"BB\"\r\n",
       "preamble\r\n--BB\r\nContent-Type: image/png; name=x.png\r\n\r\nAAAA\r\n--BB\r\nContent-Type: text/plain\r\n\r\n" +
           tanLine + "sys_name = multi\r\n--BB--\r\n",
       nullptr, false, "multi", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets the parameters and the TAN, since an earlier case may have changed them.
    setParam("sessKeys", c.restricted ? "on" : "off");
    setParam("sys_name", "");
    setParam("sys_contact", "");
    std::memcpy(tan_, kTan, sizeof kTan);
    RetrievedMail mail;
    ASSERT_TRUE(mail.load(c.headers, c.body, 7));
    int changes = 0;
    EXPECT_TRUE(applyParameterMail(mail.reader, c.prefixes, tan_, &changes));
    EXPECT_EQ(paramValue("sys_name"), c.name_);
    EXPECT_EQ(paramValue("sys_contact"), c.contact);
    EXPECT_EQ(paramValue("pop3_limit"), "8192");
    // An accepted TAN is replaced by a new one of the same 16-character length.
    EXPECT_EQ(std::strcmp(tan_, kTan) != 0, c.tanChanges);
    EXPECT_EQ(std::strlen(tan_), 16u);
    // changes is nonzero exactly when the case expects some parameter to hold a non-empty value.
    EXPECT_EQ(changes != 0, std::string(c.contact).size() + std::string(c.name_).size() > 0) << changes;
    // Even a refused mail is read to its end.
    EXPECT_TRUE(mail.reader.atMessageEnd()) << "the rest of the mail is read";
  }
}

// The first mail is accepted and its TAN replaced, so the second mail, carrying the same TAN, is
// refused and sys_contact keeps "first".
TEST_F(MailCommands, TheTanServesOnce) {
  std::memcpy(tan_, kTan, sizeof kTan);
  for (const char* contact : {"first", "second"}) {
    RetrievedMail mail;
    ASSERT_TRUE(mail.load("Subject: x\r\n", std::string("tan = ") + kTan + "\r\nsys_contact = " + contact + "\r\n"));
    int changes = 0;
    applyParameterMail(mail.reader, nullptr, tan_, &changes);
  }
  EXPECT_EQ(paramValue("sys_contact"), "first");
}

namespace {

// Reads until end of file or an error (n <= 0) and returns what came before.
std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

const char kMultipart[] = "Content-Type: multipart/mixed; boundary=\"XY\"\r\n";

std::string textPart(const std::string& text) { return "--XY\r\nContent-Type: text/plain\r\n\r\n" + text; }
std::string imagePart(const std::string& base64) {
  return "--XY\r\nContent-Type: application/octet-stream; name=\"img.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" + base64 + "\r\n";
}

}  // namespace

// 0 means a readable descriptor holding the decoded image; negative results map to the texts
// checked at the end. The TAN is replaced once accepted, even when the mail then fails: "no
// attachment" gives -1 and a cut-off multipart gives -4, yet both change it. Each case runs once
// with chunk 0 and once with chunk 5.
TEST_F(MailCommands, UpdateAttachments) {
  const std::string tanText = std::string("TAN = ") + kTan + "\r\n";
  // "Hello, image!" in Base64.
  const std::string image = imagePart("SGVsbG8s\r\nIGltYWdlIQ==");
  const struct {
    const char* name;
    std::string headers;
    std::string body;
    bool restricted;
    int result;  // 0: a descriptor
    bool tanChanges;
  } cases[] = {
      {"multipart with the TAN line", kMultipart, "intro\r\n" + textPart("hi\r\n" + tanText) + image + "--XY--\r\n",
       false, 0, true},
      {"wrong TAN", kMultipart, textPart("TAN = 0000000000000000\r\n") + image + "--XY--\r\n", false, -2, false},
      {"right TAN while sessKeys is on", kMultipart, textPart(tanText) + image + "--XY--\r\n", true, -2, false},
      {"no attachment", kMultipart, textPart(tanText) + "--XY--\r\n", false, -1, true},
      {"no TAN line", kMultipart, textPart("hello\r\n") + image + "--XY--\r\n", false, -3, false},
      {"end of the mail inside the parts", kMultipart, textPart(tanText + "more\r\n"), false, -4, true},
      {"not multipart", "Content-Transfer-Encoding: base64\r\n", "SGVsbG8sIGltYWdlIQ==\r\n", false, -3, false},
      {"not multipart while sessKeys is on", "Subject: x\r\n", "SGVsbG8sIGltYWdlIQ==\r\n", true, -2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setParam("sessKeys", c.restricted ? "on" : "off");
    std::memcpy(tan_, kTan, sizeof kTan);
    for (size_t chunk : {size_t(0), size_t(5)}) {
      // Reset for each pass, since an accepted TAN in the first pass would make the second fail.
      std::memcpy(tan_, kTan, sizeof kTan);
      RetrievedMail mail;
      ASSERT_TRUE(mail.load(c.headers, c.body, chunk));
      const int fd = saveMailAttachment(mail.reader, tan_);
      if (c.result == 0) {
        ASSERT_GE(fd, 0);
        EXPECT_EQ(readAll(fd), "Hello, image!");
        ::close(fd);
      } else {
        EXPECT_EQ(fd, c.result);
      }
      EXPECT_EQ(std::strcmp(tan_, kTan) != 0, c.tanChanges);
      EXPECT_TRUE(mail.reader.atMessageEnd()) << "the rest of the mail is read";
    }
  }
  EXPECT_STREQ(mailUpdateErrorText(-4), "reading multipart message");
  EXPECT_STREQ(mailUpdateErrorText(-3), "no TAN detected");
  EXPECT_STREQ(mailUpdateErrorText(-2), "wrong TAN or restricted access");
  EXPECT_STREQ(mailUpdateErrorText(-1), "corrupted/wrong mail attachment");
  EXPECT_STREQ(mailUpdateErrorText(-5), "misc failure");
}

// With a null TAN nothing is checked, and a body that isn't multipart is decoded whole as Base64
// across its line break.
TEST_F(MailCommands, WholeBodyImageWithoutTanRequirement) {
  RetrievedMail mail;
  ASSERT_TRUE(mail.load("Subject: x\r\n", "SGVsbG8s\r\nIGltYWdlIQ==\r\n", 3));
  const int fd = saveMailAttachment(mail.reader, nullptr);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readAll(fd), "Hello, image!");
  ::close(fd);
}

// A non-empty Auto-Submitted header marks a mail automatic unless it starts with "no" in any case.
// So does an empty From, or a local part of mailer-daemon (any case, with or without domain) or
// exactly postmaster; postmaster2 is not automatic.
TEST(MailLoopRules, AutomaticSenders) {
  const struct {
    const char* from;
    const char* autoSubmitted;
    bool automatic;
  } cases[] = {
      {"admin@example.org", "", false},
      {"admin@example.org", "no", false},
      {"admin@example.org", "No (manual)", false},
      {"admin@example.org", "auto-replied", true},
      {"admin@example.org", "auto-generated", true},
      {"", "", true},
      {"MAILER-DAEMON@mx.example.org", "", true},
      {"mailer-daemon", "", true},
      {"postmaster@example.org", "", true},
      {"postmaster2@example.org", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAutomaticMail(c.from, c.autoSubmitted), c.automatic) << c.from;
}

namespace {

const MailPeerStep kGreeting{"", "220 mx ESMTP\r\n"};
const MailPeerStep kEhlo{"EHLO", "250 mx\r\n"};

// A script for one outgoing mail with a single recipient, from greeting to QUIT.
std::vector<MailPeerStep> smtpOneMail() {
  return {kGreeting,
          kEhlo,
          {"MAIL FROM:", "250 ok\r\n"},
          {"RCPT TO:", "250 ok\r\n"},
          {"DATA", "354 go ahead\r\n", true},
          {"", "250 queued\r\n"},
          {"QUIT", "221 bye\r\n"}};
}

class MailCommandDialogue : public MailCommands {
 protected:
  // The handler is installed after the dialogue starts, and TearDown undoes both before the base
  // fixture's own teardown.
  void SetUp() override {
    MailCommands::SetUp();
    client_ = startMailDialogue();
    setMailCommandHandler(handleCommand);
  }
  void TearDown() override {
    delete client_;
    setMailCommandHandler(nullptr);
    MailCommands::TearDown();
  }
  MailClient* client_ = nullptr;
};

// Builds a TOP answer: "+OK", the headers, a blank line and the terminator; n is not used.
std::string top(int n, const std::string& headers) {
  (void)n;
  return "+OK\r\n" + headers + "\r\n.\r\n";
}

}  // namespace

// Five messages: a bounce, an auto-reply, a reply ("Re:", code 17), an unknown command, and one of
// 9000000 bytes, over pop3_limit 8192. Each gets TOP and DELE but never RETR, and only the unknown
// command is answered. The answer carries "Re: " with the subject and Auto-Submitted:
// auto-replied, which isAutomaticMail counts as automatic, and its help text lists update zov.
TEST_F(MailCommandDialogue, OnlyTheHumanSenderOfAnUnknownCommandIsAnswered) {
  ScriptedMailPeer smtp(smtpOneMail());
  setParam("smtp_port", std::to_string(smtp.port()));
  ScriptedMailPeer pop3({{"", "+OK ready\r\n"},
                         {"USER box\r\n", "+OK\r\n"},
                         {"PASS secret\r\n", "+OK\r\n"},
                         {"STAT\r\n", "+OK 5 500\r\n"},
                         {"LIST\r\n", "+OK\r\n1 100\r\n2 100\r\n3 100\r\n4 100\r\n5 9000000\r\n.\r\n"},
                         {"TOP 1 0\r\n", top(1, "From: MAILER-DAEMON@mx.example.org\r\nSubject: Undelivered\r\n")},
                         {"DELE 1\r\n", "+OK\r\n"},
                         {"TOP 2 0\r\n", top(2, "From: <robot@example.org>\r\nAuto-Submitted: auto-replied\r\n"
                                                "Subject: Out of office\r\n")},
                         {"DELE 2\r\n", "+OK\r\n"},
                         {"TOP 3 0\r\n", top(3, "From: <admin@example.org>\r\nSubject: Re: cmd: get status\r\n")},
                         {"DELE 3\r\n", "+OK\r\n"},
                         {"TOP 4 0\r\n", top(4, "From: Admin <admin@example.org>\r\nSubject: cmd: get stuff\r\n")},
                         {"DELE 4\r\n", "+OK\r\n"},
                         {"TOP 5 0\r\n", top(5, "From: <admin@example.org>\r\nSubject: cmd: get status\r\n")},
                         {"DELE 5\r\n", "+OK\r\n"},
                         {"QUIT\r\n", "+OK bye\r\n"}});
  setParam("pop3_port", std::to_string(pop3.port()));
  client_->pollMailbox();
  ASSERT_TRUE(pop3.finished());
  ASSERT_TRUE(smtp.finished());
  EXPECT_EQ(smtpSentCount.load(), 1u);
  // Third client line after EHLO and MAIL FROM; the address comes from inside the angle brackets
  // of "Admin <...>".
  EXPECT_EQ(smtp.lines().at(2), "RCPT TO:<admin@example.org>\r\n");
  const std::string data = smtp.data();
  EXPECT_NE(data.find("\r\nSubject: Re: cmd: get stuff\r\nAuto-Submitted: auto-replied\r\n"), std::string::npos)
      << data;
  EXPECT_NE(data.find("##   Received unknown command"), std::string::npos);
  EXPECT_NE(data.find("The command in the subject line seems to contain a syntax error."), std::string::npos);
  EXPECT_NE(data.find("update zov"), std::string::npos);
  // The bounce, the automatic answer, the reply, the unknown command and
  // the mail over the size limit.
  EXPECT_EQ(mailRefusedCount.load(), 5u);
}

// A Base64 body that isn't multipart gives -3 from saveMailAttachment, as in UpdateAttachments,
// and the answer quotes that error text.
TEST_F(MailCommandDialogue, AnUpdateMailWithoutPartsIsRefusedAndAnswered) {
  ScriptedMailPeer smtp(smtpOneMail());
  setParam("smtp_port", std::to_string(smtp.port()));
  const std::string headers = "From: <admin@example.org>\r\nSubject: cmd: update zov\r\n"
                              "Content-Transfer-Encoding: base64\r\n";
  const std::string message = headers + "\r\nSGVsbG8sIGltYWdlIQ==\r\n";
  ScriptedMailPeer pop3({{"", "+OK ready\r\n"},
                         {"USER box\r\n", "+OK\r\n"},
                         {"PASS secret\r\n", "+OK\r\n"},
                         {"STAT\r\n", "+OK 1 100\r\n"},
                         {"LIST\r\n", "+OK\r\n1 " + std::to_string(message.size()) + "\r\n.\r\n"},
                         {"TOP 1 0\r\n", top(1, headers)},
                         {"RETR 1\r\n", "+OK\r\n" + message + ".\r\n"},
                         {"DELE 1\r\n", "+OK\r\n"},
                         {"QUIT\r\n", "+OK bye\r\n"}});
  setParam("pop3_port", std::to_string(pop3.port()));
  client_->pollMailbox();
  ASSERT_TRUE(pop3.finished());
  ASSERT_TRUE(smtp.finished());
  const std::string data = smtp.data();
  EXPECT_NE(data.find("##   Error : Update failed on no TAN detected!?"), std::string::npos) << data;
}

namespace {

// Shared with the hooks below and reset before each use in the test.
std::string handedImage;
int prechecks = 0;
bool startAccepts = true;

// Rewinds first, since the descriptor's position is not known here. Returns 0 only for the
// expected image.
int recordPrecheck(int fd) {
  ++prechecks;
  ::lseek(fd, 0, SEEK_SET);
  handedImage = readAll(fd);
  return handedImage == "Hello, image!" ? 0 : -12;
}

// When it accepts, it closes the descriptor itself; when it refuses, it leaves it open.
bool recordStart(int fd) {
  if (!startAccepts) return false;
  ::close(fd);
  return true;
}

const MailUpdateHooks kRecordingUpdateHooks = {recordPrecheck, recordStart};

}  // namespace

// mailTan must hold the TAN the mail carries. In the first walk, precheck runs once, the start
// hook accepts, no answer is sent, and mailTan is replaced. The second walk needs the TAN set
// again and, with the start refused, sends an error answer.
TEST_F(MailCommandDialogue, AnUpdateMailWithTheTanIsPrecheckedAndStarted) {
  setMailUpdateHooks(&kRecordingUpdateHooks);
  std::strcpy(mailTan, kTan);
  const std::string headers = std::string("From: <admin@example.org>\r\nSubject: cmd: update zov\r\n") + kMultipart;
  const std::string body = textPart(std::string("TAN = ") + kTan + "\r\n") +
                           imagePart("SGVsbG8s\r\nIGltYWdlIQ==") + "--XY--\r\n";
  const std::string message = headers + "\r\n" + body;
  // n is used only in the LIST line; TOP, RETR and DELE carry only the command word, so one script
  // serves either message number.
  auto script = [&](int n) {
    const std::string size = std::to_string(message.size());
    return std::vector<MailPeerStep>{{"", "+OK ready\r\n"},
                                     {"USER box\r\n", "+OK\r\n"},
                                     {"PASS secret\r\n", "+OK\r\n"},
                                     {"STAT\r\n", "+OK 1 " + size + "\r\n"},
                                     {"LIST\r\n", "+OK\r\n" + std::to_string(n) + " " + size + "\r\n.\r\n"},
                                     {"TOP", "+OK\r\n" + headers + "\r\n.\r\n"},
                                     {"RETR", "+OK\r\n" + message + ".\r\n"},
                                     {"DELE", "+OK\r\n"},
                                     {"QUIT\r\n", "+OK bye\r\n"}};
  };
  prechecks = 0;
  startAccepts = true;
  {
    ScriptedMailPeer pop3(script(1));
    setParam("pop3_port", std::to_string(pop3.port()));
    EXPECT_TRUE(client_->pollMailbox());
    ASSERT_TRUE(pop3.finished());
  }
  EXPECT_EQ(prechecks, 1);
  EXPECT_EQ(handedImage, "Hello, image!");
  EXPECT_EQ(smtpSentCount.load(), 0u) << "a started update is not answered";
  EXPECT_STRNE(mailTan, kTan);

  // The update service refuses (another update runs): the sender is told.
  std::strcpy(mailTan, kTan);
  startAccepts = false;
  ScriptedMailPeer smtp(smtpOneMail());
  setParam("smtp_port", std::to_string(smtp.port()));
  ScriptedMailPeer pop3(script(2));
  setParam("pop3_port", std::to_string(pop3.port()));
  client_->pollMailbox();
  ASSERT_TRUE(pop3.finished());
  ASSERT_TRUE(smtp.finished());
  EXPECT_NE(smtp.data().find("##   Error : Update file validation failed!?"), std::string::npos) << smtp.data();
  // Removes the recording hooks so they don't outlive this test.
  setMailUpdateHooks(nullptr);
}
