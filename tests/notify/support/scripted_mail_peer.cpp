/*
 * Plays the server side of one mail dialogue. The constructor binds a kernel-chosen loopback port
 * and starts serve on its own thread. serve accepts a single connection and walks the script step
 * by step. Each step may wait for a client line, send its reply in pieces, switch the link to TLS
 * or collect DATA text. The recorded lines, the DATA text and the done flag are shared with the
 * test thread under mutex_.
 */
#include "notify/support/scripted_mail_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "runtime/support/tls_support.h"

namespace {

// The connection, plain or (after STARTTLS) through TLS.
struct PeerLink {
  // Plain socket until a STARTTLS step sets ssl; after that, all traffic goes through ssl.
  int fd = -1;
  SSL* ssl = nullptr;
  ssize_t read(char* data, size_t size) {
    if (ssl == nullptr) return ::read(fd, data, size);
    // Errors and a TLS close both map to -1, so readLine ends either way.
    const int n = SSL_read(ssl, data, static_cast<int>(size));
    return n > 0 ? n : -1;
  }
  // Write results are ignored; a short write is not retried.
  void write(const std::string& data) {
    if (ssl == nullptr)
      (void)!::write(fd, data.data(), data.size());
    else
      SSL_write(ssl, data.data(), static_cast<int>(data.size()));
  }
  // Bytes already decrypted inside OpenSSL do not show on the socket, so poll alone could wait for
  // data that has already arrived.
  bool pending() const { return ssl != nullptr && SSL_pending(ssl) > 0; }
};

// The server side of a handshake on the link, bounded by the socket's
// receive timeout.
bool acceptTls(PeerLink& link, SSL_CTX** context) {
  *context = SSL_CTX_new(TLS_server_method());
  // On failure the context may still exist; it is handed back so the caller frees it.
  if (*context == nullptr ||
      SSL_CTX_use_certificate_file(*context, tlstest::pairFile("own", false).c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(*context, tlstest::pairFile("own", true).c_str(), SSL_FILETYPE_PEM) != 1)
    return false;
  // A 10 s receive timeout keeps SSL_accept from blocking forever on a silent client. It stays set
  // for every later read.
  const timeval limit = {10, 0};
  setsockopt(link.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  link.ssl = SSL_new(*context);
  return link.ssl != nullptr && SSL_set_fd(link.ssl, link.fd) == 1 && SSL_accept(link.ssl) == 1;
}

// Reads one line (with its LF) within a bounded time; false on close.
bool readLine(PeerLink& link, std::string& buffer, std::string* line) {
  // 300 rounds of up to 100 ms each give roughly 30 s of silence before giving up. Bytes after the
  // LF stay in buffer for the next call.
  for (int rounds = 0; rounds < 300; ++rounds) {
    const size_t end = buffer.find('\n');
    if (end != std::string::npos) {
      *line = buffer.substr(0, end + 1);
      buffer.erase(0, end + 1);
      return true;
    }
    pollfd p{link.fd, POLLIN, 0};
    // A poll timeout or error counts as an empty round.
    if (!link.pending() && poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = link.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return false;
}

// For example, "250-a\r\n|250 b\r\n" sends "250-a\r\n", pauses 30 ms, then sends "250 b\r\n". An
// empty piece, from "||" or a trailing '|', sends nothing but still pauses.
void sendPieces(PeerLink& link, const std::string& reply) {
  size_t at = 0;
  for (;;) {
    const size_t mark = reply.find('|', at);
    const std::string piece = reply.substr(at, mark == std::string::npos ? std::string::npos : mark - at);
    if (!piece.empty()) link.write(piece);
    if (mark == std::string::npos) break;
    at = mark + 1;
    // Lets the piece leave as a segment of its own before the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

}  // namespace

// Binding to port 0 lets the kernel choose; getsockname reads the chosen port back for port().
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

// The listening socket is shut down before the join. The serving thread's waits are bounded, so
// the join returns.
ScriptedMailPeer::~ScriptedMailPeer() {
  shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  close(listenFd_);
}

void ScriptedMailPeer::serve() {
  pollfd p{listenFd_, POLLIN, 0};
  int fd = -1;
  // Waits up to 30 s for a client. If none comes, serve only sets done_.
  if (poll(&p, 1, 30000) > 0) fd = accept(listenFd_, nullptr, nullptr);
  if (fd >= 0) {
    int one = 1;
    // TCP_NODELAY sends each reply piece at once rather than merging it with the next.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    PeerLink link;
    link.fd = fd;
    SSL_CTX* context = nullptr;
    std::string buffer;
    for (const MailPeerStep& step : steps_) {
      if (!step.expect.empty()) {
        std::string line;
        if (!readLine(link, buffer, &line)) break;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
        }
        // A line that does not match is still recorded, and the script stops there.
        if (line.compare(0, step.expect.size(), step.expect) != 0) break;
      }
      sendPieces(link, step.reply);
      // The handshake follows the reply, so the client sees the go-ahead before starting TLS. The
      // outcome is recorded as a marker line.
      if (step.startTls) {
        const bool handshake = acceptTls(link, &context);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(handshake ? "<TLS>" : "<TLS failed>");
        }
        if (!handshake) break;
      }
      if (step.data) {
        std::string line;
        while (readLine(link, buffer, &line)) {
          // The lone ".\r\n" ends the text and is not kept; earlier lines are kept with their
          // CRLF.
          if (line == ".\r\n") break;
          std::lock_guard<std::mutex> lock(mutex_);
          data_ += line;
        }
      }
    }
    // Lines the script has no step for (a QUIT, say) are still recorded.
    std::string line;
    // Reads until the client closes or about 30 s of silence.
    while (readLine(link, buffer, &line)) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    }
    if (link.ssl != nullptr) SSL_free(link.ssl);
    SSL_CTX_free(context);
    close(fd);
  }
  // Set even when no client ever connected, so finished still returns.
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

// 600 checks 50 ms apart give about 30 s.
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
