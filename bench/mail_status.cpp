// Status requests by mail: 50 "cmd: get status" mails in the mailbox of
// dovecot, answered with 50 status reports through OpenSMTPD; seconds for
// one mailbox poll that answers them all. Baseline: a Python script doing
// the same with poplib and smtplib (fetch, a report text of the same kind,
// one SMTP session per reply, deletion). Rounds alternate; the best of each
// is compared. The servers run in a network namespace of this process's
// own (root).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "notify/mail/mailclient.h"
#include "notify/mail/mailcommands.h"
#include "notify/mail/mailstatus.h"
#include "mail_peers_bench.h"
#include "support/shell_command.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMails = 50;
constexpr int kRounds = 3;

// This writes 50 "cmd: get status" requests straight into the mailbox's new directory, one file
// each, named 0.bench.mail to 49.bench.mail. A file that fails to open is skipped without notice.
void drop(const std::string& dir) {
  for (int i = 0; i < kMails; ++i) {
    const std::string name = dir + "/Maildir/new/" + std::to_string(i) + ".bench.mail";
    if (FILE* f = std::fopen(name.c_str(), "wb")) {
      std::fprintf(f, "From: Admin <admin@example.org>\r\nTo: box@mail.test\r\nSubject: cmd: get status\r\n\r\n"
                      "status please\r\n");
      std::fclose(f);
    }
  }
  // The files are written by this process, which startMailPeersDirectory requires to be root, so
  // without this they would be owned by root.
  runQuietly("chown -R nobody:nogroup " + dir + "/Maildir");
}

// The mails are dropped before the clock starts. The round counts only if pollMailbox succeeds and
// exactly 50 more mails were sent: a count of 120 before must read 170 after. The unsigned
// subtraction stays correct even if the counter wraps.
double ours(MailClient& client, const std::string& dir) {
  drop(dir);
  const uint32_t sent = smtpSentCount.load();
  const auto start = Clock::now();
  if (!client.pollMailbox() || smtpSentCount.load() - sent != static_cast<uint32_t>(kMails)) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double python(const std::string& dir) {
  // Each side gets its own fresh 50 requests before it runs.
  drop(dir);
  // The script times itself with time.monotonic from the POP3 connect to its quit, so interpreter
  // start-up is not counted. For each message it retrieves, it builds a boxed report, replies in
  // its own SMTP session and then deletes the message.
  const std::string script =
      "import poplib,smtplib,email,time\n"
      "def report(msg):\n"
      " t=time.localtime()\n"
      " box='#'*23+'   %-17s'%'myHub-20D Server'+'#'*24+'\\r\\n'+'##'+' '*63+'##\\r\\n'\n"
      " for k,v in (('Device','myHub-20D'),('Default name','HUB-35307'),('IPv4 address','10.1.2.3'),\n"
      "             ('Date/Time',time.strftime('%Y-%m-%d %H:%M:%S',t))):\n"
      "  box+='##   %-14s: %-42s  ##\\r\\n'%(k,v)\n"
      " box+='##   %-58s  ##\\r\\n'%msg+'#'*67+'\\r\\n'\n"
      " box+='\\r\\n\\tUptime           : P%dDT%02d:%02d:%02d\\r\\n'%(0,1,2,3)\n"
      " box+='\\r\\n=== USB Devices '+'='*51+'\\r\\n'\n"
      " return box\n"
      "t=time.monotonic()\n"
      "p=poplib.POP3('127.0.0.1',110)\n"
      "p.user('box');p.pass_('secret')\n"
      "for line in p.list()[1]:\n"
      " n=int(line.split()[0])\n"
      " m=email.message_from_bytes(b'\\r\\n'.join(p.retr(n)[1]))\n"
      " body=report('get status')\n"
      " out='To:%s\\r\\nFrom: device <device@example.org>\\r\\nSubject: Re: %s\\r\\nMIME-Version: 1.0\\r\\n'"
      "'Content-Type: text/plain;\\r\\n charset=utf-8\\r\\n\\r\\n%s'%(email.utils.parseaddr(m['From'])[1],m['Subject'],body)\n"
      " s=smtplib.SMTP('127.0.0.1',25,local_hostname='10.1.2.3')\n"
      " s.sendmail('device@example.org',[email.utils.parseaddr(m['From'])[1]],out.encode())\n"
      " s.quit()\n"
      " p.dele(n)\n"
      "p.quit()\n"
      "print(time.monotonic()-t)\n";
  FILE* f = std::fopen((dir + "/status.py").c_str(), "w");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  // The script prints seconds as its only output; empty output becomes -1, which marks the round
  // as failed.
  const std::string out = commandOutput("python3 " + dir + "/status.py");
  return out.empty() ? -1 : std::atof(out.c_str());
}

}  // namespace

int main() {
  char pattern[] = "/tmp/mailstatusbench.XXXXXX";
  const std::string dir = startMailPeersDirectory("mail_status", pattern);
  if (dir.empty()) return 1;
  // Both servers are started first, and the wait below covers POP3 on 110 and SMTP on 25 together.
  const pid_t dovecot = startDovecot(dir);
  const pid_t smtpd = startSmtpd(dir);
  awaitMailPeers({110, 25});
  useSmtpPeer();
  usePop3Peer();
  // The command handler is set before any poll, so the requests that pollMailbox finds get
  // answered and counted through smtpSentCount.
  setMailCommandHandler(handleCommand);
  MailClient& client = mailClient();
  double bestOurs = 1e9, bestPython = 1e9;
  // A failed round on either side stops the loop, and the bests keep whatever earlier rounds set.
  for (int round = 0; round < kRounds; ++round) {
    const double a = ours(client, dir);
    const double b = python(dir);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "mail_status: a round failed (%.3f, %.3f)\n", a, b);
      break;
    }
    bestOurs = std::min(bestOurs, a);
    bestPython = std::min(bestPython, b);
  }
  std::printf("%d status requests answered in one poll (best of %d)\n", kMails, kRounds);
  // The ratio is Python time over ours, so a value above 1 means the mail commands were faster:
  // 2.0 s against 1.6 s prints 1.25.
  std::printf("mail commands   %7.3f s\npoplib+smtplib  %7.3f s\nratio %.2f (goal >= 0.8)\n", bestOurs, bestPython,
              bestPython / bestOurs);
  // Each peer is stopped together with its process group before the temporary directory is
  // removed.
  for (pid_t pid : {dovecot, smtpd}) stopMailPeer(pid);
  runQuietly("rm -rf " + dir);
  return 0;
}
