// The mail client of the program in host mode: dovecot serves a maildir in
// the program's own network namespace, the e-mail page's "Check the mailbox
// now" makes the notification task walk it, over USER/PASS, APOP and POP3S
// in turn, and the page shows the counters and texts. A server changed on
// the page is used at the next check.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/shell_command.h"
#include "web/support/hostmode_program.h"

namespace {

using webtest::eventuallyWithin;
using webtest::HostModeProgram;

const std::string kPeers = std::string(TEST_SOURCE_DIR) + "/tests/notify/tools/mail_peers.sh";

class MailHostMode : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = HostModeProgram::missingFor({"/usr/sbin/dovecot"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    char pattern[] = "/tmp/mailhost.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(runQuietly(kPeers + " setup " + dir_ + " '127.0.0.1, 127.0.0.2'"));
    webtest::HostModeOptions options;
    options.params = {"pop3 = on", "pop3_srv = 127.0.0.1", "pop3_usr = box", "pop3_pwd = secret",
                      "pop3_poll = 10080"};
    ASSERT_TRUE(program_.launch(options)) << program_.failure();
    dovecot_ = spawnShell("exec ip netns exec " + program_.ns() + " dovecot -F -c " + dir_ + "/dovecot.conf");
    ASSERT_TRUE(eventuallyWithin(30, [&] { return program_.inNamespace("ss -ltn").find(":995 ") != std::string::npos; }))
        << program_.inNamespace("ss -ltn");
  }
  void TearDown() override {
    if (dovecot_ > 0) {
      kill(dovecot_, SIGTERM);
      waitpid(dovecot_, nullptr, 0);
    }
    program_.stop();
    if (!dir_.empty()) runQuietly("rm -rf " + dir_);
  }

  void putMails(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string name = dir_ + "/Maildir/new/" + std::to_string(++mails_) + ".test";
      std::ofstream(name) << "From: Admin <admin@example.org>\nSubject: cmd: get status\n\nbody\n";
    }
    runQuietly("chown -R nobody:nogroup " + dir_ + "/Maildir");
  }
  bool mailboxEmpty() {
    return commandOutput("ls " + dir_ + "/Maildir/new " + dir_ + "/Maildir/cur").find(".test") == std::string::npos;
  }
  // A login line of dovecot's log with both texts.
  bool loggedIn(const std::string& method, const std::string& local) {
    std::ifstream in(dir_ + "/dovecot.log");
    std::string line;
    while (std::getline(in, line))
      if (line.find("Login: user=<box>") != std::string::npos && line.find(method) != std::string::npos &&
          line.find("lip=" + local + ",") != std::string::npos)
        return true;
    return false;
  }

  HostModeProgram program_;
  std::string dir_;
  pid_t dovecot_ = -1;
  int mails_ = 0;
};

}  // namespace

TEST_F(MailHostMode, CheckNowEmptiesTheMailboxOverEachLogin) {
  const struct {
    const char* security;
    const char* port;
    const char* server;
    const char* method;
  } logins[] = {{"0", "110", "127.0.0.1", "method=PLAIN"},
                {"1", "110", "127.0.0.1", "method=APOP"},
                {"2", "995", "127.0.0.1", "TLS"},
                // The server changed on the page is used at once.
                {"0", "110", "127.0.0.2", "method=PLAIN"}};
  for (const auto& login : logins) {
    SCOPED_TRACE(std::string(login.method) + " " + login.server);
    putMails(2);
    program_.postForm("/network/email.html", std::string("action=set&pop3_sec=") + login.security +
                                                 "&pop3_port=" + login.port + "&pop3_srv=" + login.server);
    ASSERT_TRUE(program_.paramsFileHas("pop3_srv", login.server)) << program_.log();
    program_.postForm("/network/email.html", "checknow=1");
    EXPECT_TRUE(eventuallyWithin(60, [&] { return mailboxEmpty(); })) << program_.log();
    EXPECT_TRUE(eventuallyWithin(10, [&] { return loggedIn(login.method, login.server); }))
        << commandOutput("cat " + dir_ + "/dovecot.log");
  }
  std::string page;
  EXPECT_TRUE(eventuallyWithin(20, [&] {
    page = program_.get("/network/email.html");
    return page.find("<td>8</td>") != std::string::npos;
  })) << page;
  EXPECT_NE(page.find("Working"), std::string::npos) << page;
  EXPECT_NE(page.find("No error"), std::string::npos) << page;

  // A command not understood counts among the refused command mails.
  const std::string name = dir_ + "/Maildir/new/" + std::to_string(++mails_) + ".test";
  std::ofstream(name) << "From: Admin <admin@example.org>\nSubject: cmd: make coffee\n\nbody\n";
  runQuietly("chown -R nobody:nogroup " + dir_ + "/Maildir");
  program_.postForm("/network/email.html", "checknow=1");
  EXPECT_TRUE(eventuallyWithin(60, [&] { return mailboxEmpty(); })) << program_.log();
  EXPECT_TRUE(eventuallyWithin(20, [&] {
    page = program_.get("/network/email.html");
    return page.find("Command mails refused</th><td>1</td>") != std::string::npos;
  })) << page;
}
