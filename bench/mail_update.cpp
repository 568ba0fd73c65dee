// An update image by mail: an 8 MiB image in a multipart mail (the TAN in
// its text part, the image Base64-encoded) fetched from dovecot; seconds
// from the start of the mailbox poll until the decoded file is handed on
// (where the update's precheck takes it). Baseline: Python's poplib RETR of
// the same message from the same server, the email parser and the Base64
// decoding into a file, and its deletion as the device does it. Rounds alternate; the best of each is compared.
// The server runs in a network namespace of this process's own (root).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "notify/mail/mailclient.h"
#include "notify/mail/mailcommands.h"
#include "runtime/text/base64.h"
#include "runtime/text/randomkey.h"
#include "mail_peers_bench.h"
#include "support/shell_command.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
constexpr size_t kImageSize = 8u << 20;
const char kTan[] = "BenchTan00000000";

int64_t handedSize = -1;

// What the update command does up to the precheck: retrieve, save.
bool takeAttachment(MailClient& client) {
  if (!client.reader().retrieveMessage(client.currentMessage())) return false;
  const int fd = saveMailAttachment(client.reader(), mailTan);
  if (fd < 0) return false;
  struct stat info;
  handedSize = fstat(fd, &info) == 0 ? info.st_size : -1;
  close(fd);
  return true;
}

std::string message() {
  std::string image(kImageSize, '\0');
  std::mt19937 random(7);
  for (char& c : image) c = static_cast<char>(random());
  // 80-character lines with CR LF.
  std::string encoded((image.size() + 2) / 3 * 4 * 82 / 80 + 16, '\0');
  const int n = base64Encode(reinterpret_cast<const unsigned char*>(image.data()), static_cast<int>(image.size()),
                             &encoded[0], static_cast<int>(encoded.size()), 0);
  encoded.resize(static_cast<size_t>(n));
  std::string text =
      "From: <admin@example.org>\r\nTo: box@mail.test\r\nSubject: cmd: update zov\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"BENCH\"\r\n\r\n--BENCH\r\nContent-Type: text/plain\r\n\r\nTAN = " +
      std::string(kTan) +
      "\r\n\r\n--BENCH\r\nContent-Type: application/octet-stream; name=\"image.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  for (size_t at = 0; at < encoded.size();) {
    const size_t end = encoded.find("\r\n", at);
    if (end == std::string::npos) {
      text += encoded.substr(at) + "\r\n";
      break;
    }
    text += encoded.substr(at, end + 2 - at);
    at = end + 2;
  }
  return text + "--BENCH--\r\n";
}

void drop(const std::string& dir, const std::string& text) {
  const std::string name = dir + "/Maildir/new/1.bench.mail";
  if (FILE* f = std::fopen(name.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  runQuietly("chown nobody:nogroup " + name);
}

double ours(MailClient& client, const std::string& dir, const std::string& text) {
  drop(dir, text);
  std::memcpy(mailTan, kTan, sizeof kTan);
  handedSize = -1;
  const auto start = Clock::now();
  if (!client.pollMailbox() || handedSize != static_cast<int64_t>(kImageSize)) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double python(const std::string& dir, const std::string& text) {
  drop(dir, text);
  const std::string script =
      "import poplib,email,sys,time,tempfile\n"
      "t=time.monotonic()\n"
      "p=poplib.POP3('127.0.0.1',110)\n"
      "p.user('box');p.pass_('secret')\n"
      "resp,lines,octets=p.retr(1)\n"
      "m=email.message_from_bytes(b'\\r\\n'.join(lines))\n"
      "for part in m.walk():\n"
      " if part.get_content_maintype()=='application':\n"
      "  f=tempfile.TemporaryFile();f.write(part.get_payload(decode=True));f.flush();size=f.tell();break\n"
      "p.dele(1)\n"
      "p.quit()\n"
      "print(time.monotonic()-t, size)\n";
  FILE* f = std::fopen((dir + "/retr.py").c_str(), "w");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  const std::string out = commandOutput("python3 " + dir + "/retr.py");
  double seconds = -1;
  long long size = 0;
  if (std::sscanf(out.c_str(), "%lf %lld", &seconds, &size) != 2 || size != static_cast<long long>(kImageSize))
    return -1;
  return seconds;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/mailupdatebench.XXXXXX";
  const std::string dir = startMailPeersDirectory("mail_update", pattern);
  if (dir.empty()) return 1;
  const pid_t dovecot = startDovecot(dir);
  awaitMailPeers({110});
  usePop3Peer();
  setBenchParam("pop3_limit", "10240");
  setMailCommandHandler(takeAttachment);
  const std::string text = message();
  MailClient client;
  double bestOurs = 1e9, bestPython = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const double a = ours(client, dir, text);
    const double b = python(dir, text);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "mail_update: a round failed (%.3f, %.3f)\n", a, b);
      break;
    }
    bestOurs = std::min(bestOurs, a);
    bestPython = std::min(bestPython, b);
  }
  std::printf("8 MiB image in a %zu-byte multipart mail from dovecot (best of %d)\n", text.size(), kRounds);
  std::printf("mail client  %7.3f s\npoplib+email %7.3f s\nratio %.2f (goal >= 0.8)\n", bestOurs, bestPython,
              bestPython / bestOurs);
  stopMailPeer(dovecot);
  runQuietly("rm -rf " + dir);
  return 0;
}
