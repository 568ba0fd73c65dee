// Mails per second from MailClient to OpenSMTPD, one session per mail as
// the notification task sends them (connect, EHLO, MAIL, RCPT, DATA, QUIT),
// against Python's smtplib sending the same mail the same way to the same
// server; rounds alternate. The server runs in a network namespace of this
// process's own (root needed), with the tests' configuration.
//
// STARTTLS+AUTH is measured only when the server completes a handshake:
// Debian's OpenSMTPD 6.8 with OpenSSL 3 fails every one ("internal error"),
// whatever the client.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "notify/mail/mailclient.h"
#include "mail_peers_bench.h"
#include "support/shell_command.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMails = 100;
constexpr int kRounds = 3;

std::string body() {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "Port " + std::to_string(i) + ": device connected, client 10.1.2." + std::to_string(i) + "\r\n";
  return text;
}

double ours(MailClient& client, const std::string& text) {
  const char* to[] = {"box@mail.test", nullptr};
  const auto start = Clock::now();
  for (int i = 0; i < kMails; ++i)
    if (!client.sendMail(to, "Status report", text.data(), static_cast<int32_t>(text.size()), nullptr)) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double python(const std::string& dir) {
  const std::string script =
      "import smtplib,sys,time\n"
      "body=open(sys.argv[1],'rb').read()\n"
      "msg=b'To:box@mail.test\\r\\nFrom: device <device@example.org>\\r\\nSubject: Status report\\r\\n'"
      "+b'MIME-Version: 1.0\\r\\nContent-Type: text/plain;\\r\\n charset=utf-8\\r\\n\\r\\n'+body\n"
      "t=time.monotonic()\n"
      "for i in range(int(sys.argv[2])):\n"
      " s=smtplib.SMTP('127.0.0.1',25,local_hostname='10.1.2.3')\n"
      " s.sendmail('device@example.org',['box@mail.test'],msg)\n"
      " s.quit()\n"
      "print(time.monotonic()-t)\n";
  FILE* f = std::fopen((dir + "/send.py").c_str(), "w");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  const std::string out =
      commandOutput("python3 " + dir + "/send.py " + dir + "/body " + std::to_string(kMails));
  return out.empty() ? -1 : std::atof(out.c_str());
}

}  // namespace

int main() {
  char pattern[] = "/tmp/mailbench.XXXXXX";
  const std::string dir = startMailPeersDirectory("mail_send", pattern);
  if (dir.empty()) return 1;
  const pid_t smtpd = startSmtpd(dir);
  awaitMailPeers({25});
  const std::string text = body();
  if (FILE* f = std::fopen((dir + "/body").c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  useSmtpPeer();
  MailClient client;
  double bestOurs = 1e9, bestPython = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const double a = ours(client, text);
    const double b = python(dir);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "mail_send: a round failed (%.3f, %.3f)\n", a, b);
      break;
    }
    bestOurs = std::min(bestOurs, a);
    bestPython = std::min(bestPython, b);
  }
  std::printf("plain, one session per mail (%d mails, best of %d)\n", kMails, kRounds);
  std::printf("MailClient  %8.1f mails/s\nsmtplib     %8.1f mails/s\nratio %.2f (goal >= 0.8)\n", kMails / bestOurs,
              kMails / bestPython, bestPython / bestOurs);
  std::printf("STARTTLS+AUTH: not measured (the packaged OpenSMTPD fails every TLS handshake)\n");
  stopMailPeer(smtpd);
  runQuietly("rm -rf " + dir);
  return 0;
}
