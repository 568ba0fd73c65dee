// The SMTP and POP3 dialogues of the mail client against a scripted server:
// exact commands, continuation lines, split replies, refusals and silence.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "notify/mail/mailclient.h"
#include "notify/mail/mailstatus.h"
#include "runtime/task/uptime.h"
#include "notify/support/notify_fixture.h"
#include "notify/support/scripted_mail_peer.h"
#include "runtime/file/paths.h"
#include "runtime/support/tls_support.h"
#include "runtime/tls/tlscontext.h"
#include "runtime/tls/tlscontextcache.h"

namespace {

// An empty command means the peer sends this reply as soon as the client connects.
const MailPeerStep kGreeting{"", "220 mail.test ESMTP\r\n"};
// The '|' marks sit inside reply lines, as in the later "+O|K", to cut a reply into pieces. The
// client must still read the pieces as one multi-line EHLO reply that ends at "250 SIZE".
const MailPeerStep kEhlo{"EHLO ", "250-mail.test hello\r\n250-PIPELINING|\r\n250-AUTH LOGIN PLAIN\r\n250-8BITMIME\r\n|250 SIZE 100000\r\n"};

// Each test gets a freshly started dialogue client. TearDown deletes it and clears the global
// command handler, so a handler set by one test does not reach the next.
class MailDialogue : public NotifyFixture {
 protected:
  void SetUp() override {
    NotifyFixture::SetUp();
    client_ = startMailDialogue();
  }
  void TearDown() override {
    delete client_;
    setMailCommandHandler(nullptr);
    NotifyFixture::TearDown();
  }
  // Points the client's port parameter at the peer's listening port. The port is read when the
  // next mail goes out, as ChangedServerIsUsedAtTheNextMail shows.
  void useSmtp(const ScriptedMailPeer& peer) { setParam("smtp_port", std::to_string(peer.port())); }
  void usePop3(const ScriptedMailPeer& peer) { setParam("pop3_port", std::to_string(peer.port())); }
  // Sends to one recipient in a null-terminated list, with subject "Status" and no attachment.
  bool send(const std::string& body) {
    const char* to[] = {"admin@example.org", nullptr};
    return client_->sendMail(to, "Status", body.data(), static_cast<int32_t>(body.size()), nullptr);
  }

  MailClient* client_ = nullptr;
};

// A full session in order. The step after DATA has no command; its reply answers the end of the
// mail data, and QUIT closes the session.
std::vector<MailPeerStep> smtpUpToData() {
  return {kGreeting,
          kEhlo,
          {"MAIL FROM:", "250 ok\r\n"},
          {"RCPT TO:", "250 ok\r\n"},
          {"DATA", "354 go ahead\r\n", true},
          {"", "250 queued\r\n"},
          {"QUIT", "221 bye\r\n"}};
}

}  // namespace

TEST_F(MailDialogue, PlainMailWithContinuationLinesAndDotStuffing) {
  ScriptedMailPeer peer(smtpUpToData());
  useSmtp(peer);
  // The body holds a lone ".", a "QUIT" line, a line starting with '.', a bare LF and no final
  // line end.
  ASSERT_TRUE(send("first\r\n.\r\nQUIT\r\n.hidden\nlast"));
  ASSERT_TRUE(peer.finished());
  // lines() holds the command lines only, so the mail data sits between DATA and QUIT in data()
  // rather than in this list.
  const std::vector<std::string> lines = peer.lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "EHLO 10.1.2.3\r\n");
  // MAIL FROM has a space before '<' and RCPT TO has none, exactly as the client writes them.
  EXPECT_EQ(lines[1], "MAIL FROM: <device@example.org>\r\n");
  EXPECT_EQ(lines[2], "RCPT TO:<admin@example.org>\r\n");
  EXPECT_EQ(lines[3], "DATA\r\n");
  EXPECT_EQ(lines[4], "QUIT\r\n");
  const std::string data = peer.data();
  EXPECT_NE(data.find("To:admin@example.org\r\nFrom: device <device@example.org>\r\nSubject: Status\r\n"),
            std::string::npos);
  // Leading dots are doubled, the bare LF is now CR LF, and the last line gets its CR LF before
  // the end of data.
  EXPECT_NE(data.find("\r\n\r\nfirst\r\n..\r\nQUIT\r\n..hidden\r\nlast\r\n"), std::string::npos) << data;
  // These counters and states are globals shared with the client and read atomically.
  EXPECT_EQ(smtpSentCount.load(), 1u);
  EXPECT_EQ(smtpProgress.load(), MAIL_PROGRESS_WORKING);
  EXPECT_EQ(smtpError.load(), 0);
}

// With smtp_auth on and the SMTP user and password empty, the client logs in with the POP3
// credentials. The three AUTH LOGIN steps go in after the greeting and EHLO.
TEST_F(MailDialogue, AuthLoginRightAndWrong) {
  setParam("smtp_auth", "on");
  setParam("smtp_usr", "");
  setParam("smtp_pwd", "");
  {
    std::vector<MailPeerStep> steps = smtpUpToData();
    steps.insert(steps.begin() + 2, {{"auth login", "334 VXNlcm5hbWU6\r\n"},
                                     {"Ym94", "334 UGFzc3dvcmQ6\r\n"},
                                     {"c2VjcmV0", "235 ok\r\n"}});
    ScriptedMailPeer peer(steps);
    useSmtp(peer);
    EXPECT_TRUE(send("x"));
    ASSERT_TRUE(peer.finished());
    EXPECT_EQ(smtpError.load(), 0);
  }
  {
    std::vector<MailPeerStep> steps = smtpUpToData();
    steps.insert(steps.begin() + 2, {{"auth login", "334 VXNlcm5hbWU6\r\n"},
                                     {"Ym94", "334 UGFzc3dvcmQ6\r\n"},
                                     {"c2VjcmV0", "535 bad credentials\r\n"}});
    ScriptedMailPeer peer(steps);
    useSmtp(peer);
    // A 535 on the password records MAIL_ERR_AUTH. The dialogue still goes on to MAIL FROM as the
    // fifth command, and the mail is sent.
    EXPECT_TRUE(send("x"));  // the server may still take the mail
    ASSERT_TRUE(peer.finished());
    EXPECT_EQ(smtpError.load(), MAIL_ERR_AUTH);
    EXPECT_EQ(peer.lines().at(4), "MAIL FROM: <device@example.org>\r\n");
  }
}

// The user-name line draws 535 instead of a second 334 prompt, so the password line must never go
// out. The client moves on to MAIL FROM. The 451 reply there sets MAIL_ERR_FROM in place of the
// authentication error, and send fails, though QUIT is still sent.
TEST_F(MailDialogue, PasswordWaitsForBothPrompts) {
  setParam("smtp_auth", "on");
  ScriptedMailPeer peer({kGreeting, kEhlo, {"auth login", "334 VXNlcm5hbWU6\r\n"}, {"Ym94", "535 no\r\n"},
                         {"MAIL FROM:", "451 later\r\n"},
                         {"QUIT", "221 bye\r\n"}});
  useSmtp(peer);
  EXPECT_FALSE(send("x"));
  ASSERT_TRUE(peer.finished());
  for (const std::string& line : peer.lines()) EXPECT_EQ(line.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(smtpError.load(), MAIL_ERR_FROM);
}

// STARTTLS, the greeting again over TLS, AUTH LOGIN with the POP3
// credentials, and the mail, dot-stuffed, through the encrypted session.
TEST_F(MailDialogue, StartTlsThenAuthLoginAndTheMail) {
  // The TLS client works in a data root holding the device's own pair.
  const std::string savedRoot = dataRoot();
  // mkdtemp creates a fresh directory to serve as the temporary data root.
  char pattern[] = "/tmp/mailtls.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  setDataRoot(root.c_str());
  std::filesystem::create_directories(root + "/flash");
  // The test certificate and key are copied to the paths the TLS context reads under the new root.
  std::filesystem::copy_file(tlstest::pairFile("own", false), mapPath(tlsCertificateFile(TLS_PAIR_OWN)));
  std::filesystem::copy_file(tlstest::pairFile("own", true), mapPath(tlsPrivateKeyFile(TLS_PAIR_OWN)));
  // Dropping cached contexts makes the client load the pair from this root.
  dropTlsContextCache();
  setParam("smtp_ssl", "on");
  setParam("smtp_auth", "on");
  setParam("smtp_usr", "");
  setParam("smtp_pwd", "");
  std::vector<MailPeerStep> steps = smtpUpToData();
  // After its 220 reply, this step switches the peer to TLS, which shows in lines() as "<TLS>".
  // The client must then send EHLO again before authenticating.
  steps.insert(steps.begin() + 2, {{"STARTTLS", "220 go ahead\r\n", false, true},
                                   kEhlo,
                                   {"auth login", "334 VXNlcm5hbWU6\r\n"},
                                   {"Ym94", "334 UGFzc3dvcmQ6\r\n"},
                                   {"c2VjcmV0", "235 ok\r\n"}});
  {
    ScriptedMailPeer peer(steps);
    useSmtp(peer);
    EXPECT_TRUE(send("over TLS\r\n.dot\r\nend"));
    ASSERT_TRUE(peer.finished());
    const std::vector<std::string> expected = {"EHLO 10.1.2.3\r\n", "STARTTLS\r\n", "<TLS>", "EHLO 10.1.2.3\r\n",
                                               "auth login\r\n", "Ym94\r\n", "c2VjcmV0\r\n",
                                               "MAIL FROM: <device@example.org>\r\n",
                                               "RCPT TO:<admin@example.org>\r\n", "DATA\r\n", "QUIT\r\n"};
    EXPECT_EQ(peer.lines(), expected);
    EXPECT_NE(peer.data().find("\r\n\r\nover TLS\r\n..dot\r\nend\r\n"), std::string::npos) << peer.data();
    EXPECT_EQ(smtpError.load(), 0);
    EXPECT_EQ(smtpSentCount.load(), 1u);
    // The client reports TLS for the session it just used.
    EXPECT_NE(mailTlsInfo(true).find("TLS"), std::string::npos) << mailTlsInfo(true);
  }
  // The client is deleted before the root is restored and the cache dropped, so nothing tied to
  // the temporary root outlives its removal. TearDown then deletes a null pointer.
  delete client_;
  client_ = nullptr;
  dropTlsContextCache();
  setDataRoot(savedRoot.c_str());
  std::filesystem::remove_all(root);
}

// A 454 reply to STARTTLS ends the attempt before any mail or QUIT. It is recorded as
// MAIL_ERR_CONNECT, and the sent count stays at zero.
TEST_F(MailDialogue, StartTlsRefused) {
  setParam("smtp_ssl", "on");
  ScriptedMailPeer peer({kGreeting, kEhlo, {"STARTTLS", "454 TLS not available\r\n"}});
  useSmtp(peer);
  EXPECT_FALSE(send("x"));
  ASSERT_TRUE(peer.finished());
  EXPECT_EQ(smtpError.load(), MAIL_ERR_CONNECT);
  EXPECT_EQ(smtpSentCount.load(), 0u);
}

TEST_F(MailDialogue, SilentServers) {
  // The limits shrunk: each wait (the greeting, then QUIT) runs out once.
  client_->smtp().timeouts() = MailTimeouts{100, 100, 300};
  client_->pop3().timeouts() = MailTimeouts{100, 100, 300};
  {
    // A peer with no steps accepts the connection but never greets, so only the shortened limits
    // end the wait.
    ScriptedMailPeer peer(std::vector<MailPeerStep>{});
    useSmtp(peer);
    EXPECT_FALSE(send("x"));
    EXPECT_EQ(smtpError.load(), MAIL_ERR_CONNECT);
  }
  {
    ScriptedMailPeer peer(std::vector<MailPeerStep>{});
    usePop3(peer);
    EXPECT_FALSE(client_->pollMailbox());
    EXPECT_EQ(pop3Error.load(), MAIL_ERR_CONNECT);
  }
}

// pop3_sec "1" selects APOP. The greeting's stamp "<a>" is refused by the digest, so no APOP line
// goes out. The client still sends QUIT and fails with MAIL_ERR_APOP_DIGEST.
TEST_F(MailDialogue, ShortApopStampSendsNoApopLine) {
  setParam("pop3_sec", "1");
  ScriptedMailPeer peer(std::vector<MailPeerStep>{{"", "+OK ready <a>\r\n"}, {"QUIT", "+OK bye\r\n"}});
  usePop3(peer);
  EXPECT_FALSE(client_->pollMailbox());
  ASSERT_TRUE(peer.finished());
  EXPECT_EQ(pop3Error.load(), MAIL_ERR_APOP_DIGEST);
  for (const std::string& line : peer.lines()) EXPECT_NE(line.compare(0, 4, "APOP"), 0) << line;
}

namespace {

int handled = 0;
// Records change class 4 while the second mail is handled. It returns true every time, so the stop
// comes from the pending class and not from the return value.
bool rebootOnSecond(MailClient& client) {
  if (++handled == 2) client.addPendingChangeClass(4);
  return true;
}

}  // namespace

// STAT reports three messages, but once class 4 is pending after the second, the walk deletes that
// message and sends QUIT without fetching the third. The class stays pending until
// takePendingChangeClass reads it.
TEST_F(MailDialogue, MailboxWalkStopsAtARebootChange) {
  handled = 0;
  setMailCommandHandler(rebootOnSecond);
  ScriptedMailPeer peer({{"", "+O|K ready\r\n"},
                         {"USER box\r\n", "+OK\r\n"},
                         {"PASS secret\r\n", "+|OK logged in\r\n"},
                         {"STAT\r\n", "+OK 3 300\r\n"},
                         {"LIST\r\n", "+OK\r\n1 100\r\n|2 100\r\n3 100\r\n.|\r\n"},
                         {"TOP 1 0\r\n", "+OK\r\nFrom: <a@b.c>\r\nSubject: one\r\n\r\n.\r\n"},
                         {"DELE 1\r\n", "+OK\r\n"},
                         {"TOP 2 0\r\n", "+OK\r\nFrom: <a@b.c>\r\nSubject: two\r\n\r\n.\r\n"},
                         {"DELE 2\r\n", "+OK\r\n"},
                         {"QUIT\r\n", "+OK bye\r\n"}});
  usePop3(peer);
  EXPECT_TRUE(client_->pollMailbox());
  ASSERT_TRUE(peer.finished());
  EXPECT_EQ(handled, 2);
  EXPECT_EQ(pop3MessageCount.load(), 2u);
  EXPECT_EQ(pop3Error.load(), 0);
  EXPECT_EQ(pop3Progress.load(), MAIL_PROGRESS_WORKING);
  EXPECT_EQ(peer.lines().back(), "QUIT\r\n");
  EXPECT_EQ(client_->takePendingChangeClass(), 4);
}

// Each peer listens on its own port. Because the second mail reaches the second peer, the port
// setting is read again for every mail.
TEST_F(MailDialogue, ChangedServerIsUsedAtTheNextMail) {
  {
    ScriptedMailPeer first(smtpUpToData());
    useSmtp(first);
    ASSERT_TRUE(send("one"));
    ASSERT_TRUE(first.finished());
  }
  ScriptedMailPeer second(smtpUpToData());
  useSmtp(second);
  ASSERT_TRUE(send("two"));
  ASSERT_TRUE(second.finished());
  EXPECT_NE(second.data().find("two"), std::string::npos);
  EXPECT_EQ(smtpSentCount.load(), 2u);
}

namespace {

std::vector<bool> replies;
// Records whether replyToSender sent the reply for each mail in the walk.
bool replyToEach(MailClient& client) {
  replies.push_back(client.replyToSender("done\r\n", 6, nullptr));
  return true;
}

}  // namespace

TEST_F(MailDialogue, RepliesGoOnlyToAPlainSender) {
  replies.clear();
  setMailCommandHandler(replyToEach);
  ScriptedMailPeer smtp(smtpUpToData());
  useSmtp(smtp);
  // The first From would put a second recipient into "RCPT TO:<...>"; the
  // second mail's subject carries a bare CR that would start a header.
  ScriptedMailPeer pop3({{"", "+OK ready\r\n"},
                         {"USER box\r\n", "+OK\r\n"},
                         {"PASS secret\r\n", "+OK\r\n"},
                         {"STAT\r\n", "+OK 2 200\r\n"},
                         {"LIST\r\n", "+OK\r\n1 100\r\n2 100\r\n.\r\n"},
                         {"TOP 1 0\r\n", "+OK\r\nFrom: <x@y.z> RCPT TO:<victim@q.r>\r\nSubject: s\r\n\r\n.\r\n"},
                         {"DELE 1\r\n", "+OK\r\n"},
                         {"TOP 2 0\r\n", "+OK\r\nFrom: Admin <admin@example.org>\r\nSubject: get\rBcc: q@r.s\r\n\r\n.\r\n"},
                         {"DELE 2\r\n", "+OK\r\n"},
                         {"QUIT\r\n", "+OK bye\r\n"}});
  usePop3(pop3);
  EXPECT_TRUE(client_->pollMailbox());
  ASSERT_TRUE(pop3.finished());
  ASSERT_TRUE(smtp.finished());
  // The first sender is refused and no SMTP session starts for it. The second gets the only mail,
  // to its plain address, with "Re: " prefixed and the bare CR in its subject turned into a space.
  EXPECT_EQ(replies, (std::vector<bool>{false, true}));
  EXPECT_EQ(smtpSentCount.load(), 1u);
  EXPECT_EQ(smtp.lines().at(2), "RCPT TO:<admin@example.org>\r\n");
  EXPECT_NE(smtp.data().find("\r\nSubject: Re: get Bcc: q@r.s\r\n"), std::string::npos) << smtp.data();
}

// With authentication on but no password in either the SMTP or the POP3 settings, no AUTH exchange
// takes place. MAIL FROM follows EHLO directly.
TEST_F(MailDialogue, AuthWithoutPasswordSendsTheEnvelopeAtOnce) {
  setParam("smtp_auth", "on");
  setParam("smtp_pwd", "");
  setParam("pop3_pwd", "");
  ScriptedMailPeer peer(smtpUpToData());
  useSmtp(peer);
  EXPECT_TRUE(send("x"));
  ASSERT_TRUE(peer.finished());
  EXPECT_EQ(peer.lines().at(1), "MAIL FROM: <device@example.org>\r\n");
  EXPECT_EQ(smtpError.load(), 0);
}
