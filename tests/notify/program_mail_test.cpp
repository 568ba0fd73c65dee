// The built program managed by mail, as a manager sees it: the program in a
// namespace of its own (model 353), dovecot and OpenSMTPD on the veth peer
// (169.254.1.2) sharing one maildir. Mails are dropped into the maildir;
// the program's mails arrive there through OpenSMTPD. The board clock is
// moved to pass the notification task's waits and polls. Needs root.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "maint/support/updateimage.h"
#include "notify/support/program_runner.h"
#include "runtime/text/base64.h"

namespace {

const std::string kPeers = std::string(TEST_SOURCE_DIR) + "/tests/notify/tools/mail_peers.sh";
const char kClient[] = TEST_BINARY_DIR "/tools/usbclient";

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProgramMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (access(TEST_BINARY_DIR "/usbdevsrv", X_OK) != 0) GTEST_SKIP() << "the program is not built";
    if (access("/usr/sbin/dovecot", X_OK) != 0 || access("/usr/sbin/smtpd", X_OK) != 0)
      GTEST_SKIP() << "dovecot or OpenSMTPD missing (scripts/install-deps)";
  }
  void TearDown() override {
    if (run_) run_->stop();
    for (pid_t pid : {dovecot_, smtpd_}) {
      if (pid <= 0) continue;
      kill(-pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  pid_t spawnInPeer(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<std::string> all = {"ip", "netns", "exec", run_->peerNamespace()};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (const std::string& a : all) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      setpgid(0, 0);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  void start(const std::string& params) {
    run_.reset(new ProgramRunner);
    char pattern[] = "/tmp/programmail.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(std::system((kPeers + " setup " + dir_ + " " + kPeerAddress + " >/dev/null 2>&1").c_str()), 0);
    ProgramSetup setup;
    setup.params = params;
    ASSERT_TRUE(run_->start(setup)) << run_->err();
    dovecot_ = spawnInPeer({"dovecot", "-F", "-c", dir_ + "/dovecot.conf"});
    smtpd_ = spawnInPeer({kPeers, "smtpd", dir_});
    auto accepts = [&](int port) {
      return run_->inPeer("bash -c 'exec 3<>/dev/tcp/" + std::string(kPeerAddress) + "/" + std::to_string(port) +
                          "' 2>/dev/null") == 0;
    };
    ASSERT_TRUE(eventuallyTrue([&] { return accepts(25) && accepts(110); },
                               20000))
        << fileText(dir_ + "/smtpd.log");
  }

  // Every mail in a maildir (new and cur): name and text.
  std::vector<std::pair<std::string, std::string>> mails(const char* box = "/Maildir") {
    std::vector<std::pair<std::string, std::string>> out;
    for (const char* sub : {"/new", "/cur"}) {
      const std::string folder = dir_ + box + sub;
      DIR* d = opendir(folder.c_str());
      if (d == nullptr) continue;
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // The delivery stores lines with LF alone: back to the wire's CR LF.
        const std::string stored = fileText(folder + "/" + e->d_name);
        std::string text;
        for (size_t i = 0; i < stored.size(); ++i) {
          if (stored[i] == '\n' && (i == 0 || stored[i - 1] != '\r')) text += '\r';
          text += stored[i];
        }
        out.push_back({folder + "/" + e->d_name, text});
      }
      closedir(d);
    }
    return out;
  }

  // Waits for a mail to the manager whose text holds mark, moving the
  // board clock by ticks (1/100 s) between looks; its text, removed.
  std::string takeMail(const std::string& mark, int ticks) {
    std::string found;
    eventuallyTrue(
        [&] {
          for (const auto& m : mails("/Admin"))
            if (m.second.find(mark) != std::string::npos) {
              found = m.second;
              unlink(m.first.c_str());
              return true;
            }
          if (ticks > 0) run_->board("ticks +" + std::to_string(ticks));
          usleep(300000);
          return false;
        },
        40000);
    return found;
  }

  void dropMail(const std::string& from, const std::string& subject, const std::string& body,
                const std::string& headers = "") {
    const std::string name = dir_ + "/Maildir/new/" + std::to_string(++dropped_) + ".test.mail";
    std::ofstream(name, std::ios::binary) << "From: " << from << "\r\nTo: box@mail.test\r\nSubject: " << subject
                                          << "\r\n" << headers << "\r\n" << body;
    chmod(name.c_str(), 0666);
    std::system(("chown nobody:nogroup " + name).c_str());
  }

  // Moves the clock past the next mailbox poll until the dropped mails are
  // gone from the maildir.
  bool pollUntilEmpty() {
    return eventuallyTrue(
        [&] {
          for (const auto& m : mails())
            if (m.first.find(".test.mail") != std::string::npos) {
              run_->board("ticks +3100");
              usleep(300000);
              return false;
            }
          return true;
        },
        40000);
  }

  // The USB client run on the peer; its output.
  std::string runClient(const std::string& args) {
    const std::string file = run_->root() + "/client.txt";
    run_->inPeer(std::string(kClient) + " --host " + run_->programAddress() + " " + args + " > " + file + " 2>&1");
    return fileText(file);
  }
  // Row of the device on port (from the client's list), -1 when absent.
  int rowOnPort(int port) {
    const std::string out = runClient("list");
    const size_t at = out.find(" port " + std::to_string(port) + " ");
    if (at == std::string::npos) return -1;
    const size_t row = out.rfind("row ", at);
    return row == std::string::npos ? -1 : std::atoi(out.c_str() + row + 4);
  }

  std::unique_ptr<ProgramRunner> run_;
  std::string dir_;
  pid_t dovecot_ = -1;
  pid_t smtpd_ = -1;
  int dropped_ = 0;
};

std::string tanOf(const std::string& mail) {
  const std::string mark = "\tTAN              = ";
  const size_t at = mail.find(mark);
  return at == std::string::npos ? "" : mail.substr(at + mark.size(), 16);
}

}  // namespace

TEST_F(ProgramMailTest, EventMailsCommandsAndReplies) {
  const std::string peer = kPeerAddress;
  start("mailto_1 = admin@example.org\nnoti_pup_1 = on\nnoti_dev_1 = on\nnoti_act_1 = on\nnoti_pwr_1 = on\n"
        "noti_lnk_1 = on\n"
        "smtp_srv = " + peer + "\nsmtp_sender = device@example.org\n"
        "pop3 = on\npop3_srv = " + peer + "\npop3_usr = box\npop3_pwd = secret\npop3_poll = 1\n"
        "snmpv1_community = writeSecret\n");
  if (HasFatalFailure()) return;

  // The start mail, once the start wait has passed.
  const std::string restart = takeMail("Subject: Restart myHub-20D: ", 1600);
  ASSERT_NE(restart, "") << run_->err() << fileText(dir_ + "/smtpd.log");
  EXPECT_NE(restart.find("To:admin@example.org\r\n"), std::string::npos) << restart;
  EXPECT_NE(restart.find("##   Restart"), std::string::npos) << restart;
  EXPECT_NE(restart.find("=== USB Devices ==="), std::string::npos);

  // A device plugged and unplugged.
  ASSERT_EQ(run_->usb("plug 1-1.2 loopback manufacturer=Sim product=Loop serial=L7"), "ok\n");
  const std::string plugged = takeMail("Subject: USB devices changed myHub-20D: ", 3100);
  ASSERT_NE(plugged, "") << run_->err();
  EXPECT_NE(plugged.find(" Manufacturer : Sim\r\n Product      : Loop\r\n Serial       : L7\r\n"
                         " Device status: recently attached\r\n"),
            std::string::npos)
      << plugged;

  // A client connects to the device and lets it go again.
  int row = -1;
  ASSERT_TRUE(eventuallyTrue([&] { return (row = rowOnPort(2)) >= 0; }, 10000));
  const std::string client = runClient("connect " + std::to_string(row) + " 2 1");
  const std::string used = takeMail(" Device status: recently connected by ", 3100);
  std::string pending;
  for (const auto& m : mails("/Admin")) pending += m.second;
  ASSERT_NE(used, "") << client << pending;
  EXPECT_NE(used.find("Subject: USB devices status changed myHub-20D: "), std::string::npos) << used;

  // A power supply switched off.
  ASSERT_EQ(run_->board("psu 1 0"), "ok\n");
  const std::string power = takeMail("Subject: Power supply myHub-20D: ", 3100);
  ASSERT_NE(power, "") << run_->err();
  EXPECT_NE(power.find("=== Power supplies ==="), std::string::npos) << power;

  // The link taken down and up on the far end.
  ASSERT_TRUE(run_->setPeerLink(false));
  usleep(3000000);
  ASSERT_TRUE(run_->setPeerLink(true));
  const std::string link = takeMail("Subject: Network link myHub-20D: ", 3100);
  ASSERT_NE(link, "") << run_->err();
  EXPECT_NE(link.find("=== Network links ==="), std::string::npos) << link;
  EXPECT_NE(link.find(" RJ-45 network connector: "), std::string::npos) << link;

  // The status command: the reply with the header and the USB section.
  dropMail("Admin <admin@example.org>", "cmd: get status", "please\r\n");
  ASSERT_TRUE(pollUntilEmpty());
  const std::string status = takeMail("Subject: Re: cmd: get status\r\n", 0);
  ASSERT_NE(status, "") << run_->err();
  EXPECT_NE(status.find("Auto-Submitted: auto-replied\r\n"), std::string::npos);
  EXPECT_NE(status.find("##   get status"), std::string::npos);
  EXPECT_NE(status.find(" Product      : Loop\r\n"), std::string::npos) << status;
  const std::string tan = tanOf(status);
  ASSERT_EQ(tan.size(), 16u) << status;

  // The parameter list with the write community masked.
  dropMail("<admin@example.org>", "cmd: get parameters", "");
  ASSERT_TRUE(pollUntilEmpty());
  const std::string list = takeMail("Subject: Re: cmd: get parameters\r\n", 0);
  ASSERT_NE(list, "");
  EXPECT_EQ(list.find("writeSecret"), std::string::npos);
  EXPECT_NE(list.find("snmpv1_community"), std::string::npos);

  // A parameter mail with the TAN: sys_name changes and is saved, the TAN
  // changes; the old TAN then changes nothing.
  dropMail("<admin@example.org>", "cmd: set parameters", "tan = " + tan + "\r\nsys_name = mailed-hub\r\n");
  ASSERT_TRUE(pollUntilEmpty());
  EXPECT_TRUE(eventuallyTrue([&] { return fileText(run_->root() + "/etc/params.dat").find("mailed-hub") !=
                                          std::string::npos; },
                             10000));
  // The SNMP agent shows the new name.
  const std::string snmpOut = run_->root() + "/snmpget.txt";
  EXPECT_TRUE(eventuallyTrue(
      [&] {
        run_->inPeer("snmpget -v1 -t 1 -r 0 -c writeSecret " + run_->programAddress() +
                     " 1.3.6.1.2.1.1.5.0 > " + snmpOut + " 2>&1");
        return fileText(snmpOut).find("mailed-hub") != std::string::npos;
      },
      20000))
      << fileText(snmpOut);
  dropMail("<admin@example.org>", "cmd: set parameters", "tan = " + tan + "\r\nsys_name = replayed\r\n");
  ASSERT_TRUE(pollUntilEmpty());
  dropMail("<admin@example.org>", "cmd: get status", "");
  ASSERT_TRUE(pollUntilEmpty());
  const std::string after = takeMail("Subject: Re: cmd: get status\r\n", 0);
  ASSERT_NE(after, "");
  EXPECT_NE(tanOf(after), tan);
  EXPECT_NE(after.find("##   Host name     : mailed-hub"), std::string::npos) << after;
  EXPECT_EQ(fileText(run_->root() + "/etc/params.dat").find("replayed"), std::string::npos);

  // An update mail without parts, and an unknown command.
  dropMail("<admin@example.org>", "cmd: update zov", "SGVsbG8sIGltYWdlIQ==\r\n",
           "Content-Transfer-Encoding: base64\r\n");
  ASSERT_TRUE(pollUntilEmpty());
  const std::string update = takeMail("Subject: Re: cmd: update zov\r\n", 0);
  EXPECT_NE(update.find("##   Error : Update failed on no TAN detected!?"), std::string::npos) << update;
  dropMail("<admin@example.org>", "cmd: make coffee", "");
  ASSERT_TRUE(pollUntilEmpty());
  const std::string help = takeMail("Subject: Re: cmd: make coffee\r\n", 0);
  EXPECT_NE(help.find("##   Received unknown command"), std::string::npos) << help;
  EXPECT_NE(help.find("The command in the subject line seems to contain a syntax error."), std::string::npos);

  // With sessKeys on (set by mail here), a mail with the right TAN changes
  // nothing.
  dropMail("<admin@example.org>", "cmd: set parameters", "tan = " + tanOf(after) + "\r\nsessKeys = on\r\n");
  ASSERT_TRUE(pollUntilEmpty());
  dropMail("<admin@example.org>", "cmd: get status", "");
  ASSERT_TRUE(pollUntilEmpty());
  const std::string restricted = takeMail("Subject: Re: cmd: get status\r\n", 0);
  ASSERT_EQ(tanOf(restricted).size(), 16u);
  EXPECT_NE(tanOf(restricted), tanOf(after));
  dropMail("<admin@example.org>", "cmd: set parameters", "tan = " + tanOf(restricted) + "\r\nsys_name = locked\r\n");
  ASSERT_TRUE(pollUntilEmpty());
  EXPECT_TRUE(eventuallyTrue([&] { return fileText(run_->root() + "/etc/params.dat").find("sessKeys") !=
                                          std::string::npos; },
                             5000));
  EXPECT_EQ(fileText(run_->root() + "/etc/params.dat").find("locked"), std::string::npos);

  // A reply whose delivery fails bounces into the mailbox; the bounce gets
  // no answer.
  dropMail("<broken@example.org>", "cmd: get status", "");
  ASSERT_TRUE(pollUntilEmpty());
  std::string bounce;
  EXPECT_TRUE(eventuallyTrue(
      [&] {
        for (const auto& m : mails())
          if (m.second.find("Subject: Re: cmd: get status") != std::string::npos) bounce = m.second;
        return !bounce.empty();
      },
      20000))
      << fileText(dir_ + "/smtpd.log");
  EXPECT_NE(bounce.find("From: Mailer Daemon <MAILER-DAEMON@"), std::string::npos) << bounce;
  EXPECT_TRUE(eventuallyTrue(
      [&] {
        if (mails().empty()) return true;
        run_->board("ticks +3100");
        usleep(300000);
        return false;
      },
      40000));
  usleep(1500000);
  EXPECT_TRUE(mails().empty()) << "the bounce was answered";

  // A bounce and an automatic answer get no reply; the mailbox ends empty.
  dropMail("MAILER-DAEMON@mail.test", "Undelivered Mail Returned to Sender", "gone\r\n");
  dropMail("<robot@example.org>", "Out of office", "away\r\n", "Auto-Submitted: auto-replied\r\n");
  ASSERT_TRUE(pollUntilEmpty());
  // An answer would reach OpenSMTPD right after the poll.
  usleep(1500000);
  for (const auto& m : mails("/Admin")) EXPECT_EQ(m.second.find("Subject: Re: "), std::string::npos) << m.second;
  EXPECT_TRUE(mails().empty()) << mails().front().second;
}

// A firmware image by mail with the TAN: checked, installed on the flash
// stand-in, and the program ends for its restart with exit code 2.
TEST_F(ProgramMailTest, UpdateByMailInstallsTheImage) {
  const std::string peer = kPeerAddress;
  start("mailto_1 = admin@example.org\nnoti_pup_1 = on\nsmtp_srv = " + peer +
        "\nsmtp_sender = device@example.org\npop3 = on\npop3_srv = " + peer +
        "\npop3_usr = box\npop3_pwd = secret\npop3_poll = 1\n");
  if (HasFatalFailure()) return;
  std::ofstream(run_->root() + "/dev/mtdblock2", std::ios::binary) << std::string(4096, 'O');
  const std::string restart = takeMail("Subject: Restart myHub-20D: ", 1600);
  ASSERT_NE(restart, "") << run_->err();
  const std::string tan = tanOf(restart);
  ASSERT_EQ(tan.size(), 16u);

  UpdateImageSpec spec;
  spec.compat = 0xa0;
  spec.level = 3;
  spec.payload = std::string(200000, 'W');
  const std::string image = makeUpdateImage(spec);
  std::string encoded(image.size() / 3 * 4 * 82 / 80 + 64, '\0');
  encoded.resize(static_cast<size_t>(base64Encode(reinterpret_cast<const unsigned char*>(image.data()),
                                                  static_cast<int>(image.size()), &encoded[0],
                                                  static_cast<int>(encoded.size()), 0)));
  dropMail("<admin@example.org>", "cmd: update zov",
           "--XY\r\nContent-Type: text/plain\r\n\r\nTAN = " + tan +
               "\r\n--XY\r\nContent-Type: application/octet-stream; name=\"fw.img\"\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n" + encoded + "\r\n--XY--\r\n",
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XY\"\r\n");
  // The program ends once the image is written and the restart is due.
  EXPECT_TRUE(eventuallyTrue(
      [&] {
        if (!run_->running()) return true;
        run_->board("ticks +3100");
        usleep(300000);
        return false;
      },
      60000))
      << run_->err();
  EXPECT_EQ(run_->exitCode(), 2) << run_->err();
  EXPECT_EQ(fileText(run_->root() + "/dev/mtdblock2"), image);
  EXPECT_TRUE(mails().empty());
}
