#include "notify/support/scripted_mail_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

// Reads one line (with its LF) within a bounded time; false on close.
bool readLine(int fd, std::string& buffer, std::string* line) {
  for (int rounds = 0; rounds < 300; ++rounds) {
    const size_t end = buffer.find('\n');
    if (end != std::string::npos) {
      *line = buffer.substr(0, end + 1);
      buffer.erase(0, end + 1);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return false;
}

void sendPieces(int fd, const std::string& reply) {
  size_t at = 0;
  for (;;) {
    const size_t mark = reply.find('|', at);
    const std::string piece = reply.substr(at, mark == std::string::npos ? std::string::npos : mark - at);
    if (!piece.empty()) (void)!write(fd, piece.data(), piece.size());
    if (mark == std::string::npos) break;
    at = mark + 1;
    // Lets the piece leave as a segment of its own before the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

}  // namespace

ScriptedMailPeer::ScriptedMailPeer(std::vector<MailPeerStep> steps) : steps_(std::move(steps)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listenFd_, 4);
  socklen_t length = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &length);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedMailPeer::~ScriptedMailPeer() {
  shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  close(listenFd_);
}

void ScriptedMailPeer::serve() {
  pollfd p{listenFd_, POLLIN, 0};
  int fd = -1;
  if (poll(&p, 1, 30000) > 0) fd = accept(listenFd_, nullptr, nullptr);
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buffer;
    for (const MailPeerStep& step : steps_) {
      if (!step.expect.empty()) {
        std::string line;
        if (!readLine(fd, buffer, &line)) break;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
        }
        if (line.compare(0, step.expect.size(), step.expect) != 0) break;
      }
      sendPieces(fd, step.reply);
      if (step.data) {
        std::string line;
        while (readLine(fd, buffer, &line)) {
          if (line == ".\r\n") break;
          std::lock_guard<std::mutex> lock(mutex_);
          data_ += line;
        }
      }
    }
    // Lines the script has no step for (a QUIT, say) are still recorded.
    std::string line;
    while (readLine(fd, buffer, &line)) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    }
    close(fd);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
}

std::vector<std::string> ScriptedMailPeer::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string ScriptedMailPeer::data() {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}

bool ScriptedMailPeer::finished() {
  for (int i = 0; i < 600; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (done_) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}
