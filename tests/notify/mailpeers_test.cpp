// The mail client against real peers in a network namespace of the test's
// own: OpenSMTPD takes the mails into a maildir, dovecot serves the same
// maildir over POP3 (USER/PASS, APOP) and POP3S. The peers start once for
// the whole suite.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "notify/mail/mailclient.h"
#include "notify/mail/mailstatus.h"
#include "runtime/task/uptime.h"
#include "notify/support/notify_fixture.h"
#include "runtime/file/paths.h"
#include "runtime/support/tls_support.h"
#include "runtime/tls/tlscontext.h"
#include "runtime/tls/tlscontextcache.h"
#include "support/loopback_port.h"
#include "support/shell_command.h"

namespace {

// The script writes the peers' configuration into the suite directory under "setup", and runs the
// SMTP server under "smtpd".
const std::string kPeers = std::string(TEST_SOURCE_DIR) + "/tests/notify/tools/mail_peers.sh";

// Suite-wide state shared by SetUpTestSuite, TearDownTestSuite and every test. A non-empty
// skipReason makes each test skip.
std::string directory;
int savedNamespace = -1;
pid_t dovecotPid = -1;
pid_t smtpdPid = -1;
std::string skipReason;
std::string savedRoot;

// The child makes itself a process-group leader, so TearDownTestSuite can signal the peer and
// everything it starts with kill(-pid). execvp searches PATH, and 127 is the exit status when exec
// fails.
pid_t spawn(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    setpgid(0, 0);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Polls up to 400 times, 50 ms apart, so a condition gets about 20 seconds.
bool eventuallyTrue(const std::function<bool()>& cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Lists both new and cur, since a mail moves between them once read. Names starting with '.',
// including "." and "..", are skipped, and a missing directory gives no entries.
std::vector<std::string> maildirFiles() {
  std::vector<std::string> files;
  for (const char* sub : {"/Maildir/new", "/Maildir/cur"}) {
    DIR* d = opendir((directory + sub).c_str());
    if (d == nullptr) continue;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') files.push_back(directory + sub + "/" + e->d_name);
    closedir(d);
  }
  return files;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void removeMaildirFiles() {
  for (const std::string& f : maildirFiles()) unlink(f.c_str());
}

class MailPeers : public NotifyFixture {
 public:
  // The checks run in order and stop at the first failure, leaving a skip reason. The current
  // namespace is opened before unshare, so teardown can return to it. The new namespace has its
  // own loopback, so ports 25, 110 and 995 do not clash with the host's.
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      skipReason = "needs root for its network namespace";
      return;
    }
    if (access("/usr/sbin/dovecot", X_OK) != 0 || access("/usr/sbin/smtpd", X_OK) != 0) {
      skipReason = "dovecot or OpenSMTPD missing (scripts/install-deps)";
      return;
    }
    savedNamespace = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (unshare(CLONE_NEWNET) != 0) {
      skipReason = "no network namespace";
      return;
    }
    char pattern[] = "/tmp/mailpeers.XXXXXX";
    directory = mkdtemp(pattern);
    if (!runQuietly("ip link set lo up") || !runQuietly(kPeers + " setup " + directory)) {
      skipReason = "peer set-up failed";
      return;
    }
    // The TLS client takes the device's own pair.
    savedRoot = dataRoot();
    const std::string root = directory + "/root";
    setDataRoot(root.c_str());
    if (!runQuietly("mkdir -p " + root + "/flash && cp " + tlstest::pairFile("own", false) + " " +
                    mapPath(tlsCertificateFile(TLS_PAIR_OWN)) + " && cp " + tlstest::pairFile("own", true) + " " +
                    mapPath(tlsPrivateKeyFile(TLS_PAIR_OWN)))) {
      skipReason = "no certificate pair";
      return;
    }
    dropTlsContextCache();
    dovecotPid = spawn({"dovecot", "-F", "-c", directory + "/dovecot.conf"});
    smtpdPid = spawn({kPeers, "smtpd", directory});
    // The peers count as started only when all three ports accept connections.
    if (!eventuallyTrue([] { return loopbackAccepts(25) && loopbackAccepts(110) && loopbackAccepts(995); })) skipReason = "peers did not start";
  }

  // Each peer's process group is stopped and reaped before the process returns to the saved
  // namespace, the data root is restored, and the directory is removed.
  static void TearDownTestSuite() {
    for (pid_t pid : {dovecotPid, smtpdPid}) {
      if (pid <= 0) continue;
      kill(-pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    dovecotPid = smtpdPid = -1;
    if (savedNamespace >= 0) {
      setns(savedNamespace, CLONE_NEWNET);
      close(savedNamespace);
      savedNamespace = -1;
    }
    setDataRoot(savedRoot.c_str());
    dropTlsContextCache();
    if (!directory.empty()) runQuietly("rm -rf " + directory);
  }

 protected:
  // Status counters and the maildir are cleared for each test, so counts and files belong to that
  // test alone.
  void SetUp() override {
    NotifyFixture::SetUp();
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    resetMailStatusForTesting();
    shiftUptimeForTesting(5000);
    removeMaildirFiles();
    setParam("ip_addr", "10.1.2.3");
    setParam("smtp_srv", "127.0.0.1");
    setParam("smtp_port", "25");
    setParam("smtp_sender", "device@example.org");
    setParam("pop3", "on");
    setParam("pop3_srv", "127.0.0.1");
    setParam("pop3_usr", "box");
    setParam("pop3_pwd", "secret");
  }
  void TearDown() override {
    setMailCommandHandler(nullptr);
    NotifyFixture::TearDown();
  }

  bool send(const std::string& subject, const std::string& body, const char* attachment = nullptr) {
    const char* to[] = {"box@mail.test", nullptr};
    return client_.sendMail(to, subject.c_str(), body.data(), static_cast<int32_t>(body.size()), attachment);
  }
  // The text of the single mail in the maildir, once delivered.
  std::string deliveredMail() {
    // Waits for exactly one delivered file, so a test must send a single mail before calling this.
    if (!eventuallyTrue([] { return maildirFiles().size() == 1; })) return std::string();
    return fileText(maildirFiles().front());
  }

  MailClient client_;
};

int handledMails = 0;
bool countMail(MailClient&) {
  ++handledMails;
  return true;
}

}  // namespace

// The maildir copy uses LF line ends and its header ends at the first blank line. Return-Path is
// added on delivery and can be the first line, so it is matched without a leading LF. The body
// comes back with the doubled dots undone.
TEST_F(MailPeers, PlainMailArrivesWithExactHeadersAndBody) {
  ASSERT_TRUE(send("Status of device", "line one\r\n.dot line\r\n..two dots\r\nend"));
  EXPECT_EQ(smtpSentCount.load(), 1u);
  const std::string mail = deliveredMail();
  ASSERT_FALSE(mail.empty());
  const size_t split = mail.find("\n\n");
  ASSERT_NE(split, std::string::npos);
  const std::string header = mail.substr(0, split + 1);
  for (const char* line : {"\nTo:box@mail.test\n", "\nFrom: device <device@example.org>\n",
                           "\nSubject: Status of device\n", "\nMIME-Version: 1.0\n",
                           "\nContent-Type: text/plain;\n charset=utf-8\n", "Return-Path: <device@example.org>\n"})
    EXPECT_NE(header.find(line), std::string::npos) << line << "\n" << header;
  EXPECT_EQ(mail.substr(split + 2), "line one\n.dot line\n..two dots\nend\n\n");
}

TEST_F(MailPeers, AttachmentDecodesToTheBody) {
  std::string report;
  for (int i = 0; report.size() < 16000; ++i) report += "row " + std::to_string(i) + ": .value\r\n";
  ASSERT_TRUE(send("Full status", report, "status.txt"));
  ASSERT_FALSE(deliveredMail().empty());
  const std::string out = directory + "/decoded";
  // Python's email package finds the part named status.txt and writes its decoded payload to the
  // output file.
  ASSERT_TRUE(runQuietly("python3 -c 'import email,sys\n"
                            "m=email.message_from_binary_file(open(sys.argv[1],\"rb\"))\n"
                            "p=[x for x in m.walk() if x.get_filename()==\"status.txt\"]\n"
                            "open(sys.argv[2],\"wb\").write(p[0].get_payload(decode=True))' " +
                          maildirFiles().front() + " " + out));
  EXPECT_EQ(fileText(out), report);
}

// Three rounds use security 0 on port 110, 1 (APOP) on 110, and 2 on 995. Each round delivers two
// mails and empties the box with one poll. The handler and message counts build up across rounds,
// because status is only reset in SetUp.
TEST_F(MailPeers, MailboxEmptiesOverEachLogin) {
  handledMails = 0;
  setMailCommandHandler(countMail);
  const struct {
    const char* security;
    const char* port;
    const char* logLine;
  } logins[] = {{"0", "110", "method=PLAIN"}, {"1", "110", "method=APOP"}, {"2", "995", "TLS"}};
  int expected = 0;
  for (const auto& login : logins) {
    SCOPED_TRACE(login.logLine);
    setParam("pop3_sec", login.security);
    setParam("pop3_port", login.port);
    ASSERT_TRUE(send("cmd: get status", "x"));
    ASSERT_TRUE(send("cmd: get status", "y"));
    ASSERT_TRUE(eventuallyTrue([] { return maildirFiles().size() == 2; }));
    EXPECT_TRUE(client_.pollMailbox());
    expected += 2;
    EXPECT_EQ(handledMails, expected);
    EXPECT_EQ(pop3MessageCount.load(), static_cast<uint32_t>(expected));
    EXPECT_EQ(pop3Error.load(), 0);
    EXPECT_EQ(pop3Progress.load(), MAIL_PROGRESS_WORKING);
    EXPECT_TRUE(maildirFiles().empty());
    // Every login line for the box in the POP3 server's log is checked until one names the method
    // expected for this round.
    const std::string log = fileText(directory + "/dovecot.log");
    bool found = false;
    for (size_t at = log.find("Login: user=<box>"); at != std::string::npos && !found;
         at = log.find("Login: user=<box>", at + 1))
      found = log.substr(at, log.find('\n', at) - at).find(login.logLine) != std::string::npos;
    EXPECT_TRUE(found) << log;
  }
  // After the POP3 rounds, the client reports TLS for the POP3 side.
  EXPECT_NE(mailTlsInfo(false).find("TLS"), std::string::npos);
}
