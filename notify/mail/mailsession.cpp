/*
 * Holds one mail server connection. resolve caches the server address for a host and port, and
 * connect fails until that address is set. connect opens a TlsConnection: plain, STARTTLS for
 * SMTP, or TLS from the start for POP3 with pop3Security 2. command sends a line and judges the
 * reply: SMTP replies go through replyParser_, fed from replyChunk_, while prefix-checked replies
 * are read until their first line end. drop is the only place that closes and deletes the
 * connection; failed connects, close and the destructor all go through it.
 */
#include "notify/mail/mailsession.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "net/interface/netinterface.h"
#include "notify/mail/mailcompose.h"
#include "notify/mail/mailstatus.h"
#include "runtime/socket/resolver.h"
#include "runtime/task/task.h"
#include "runtime/task/uptime.h"
#include "runtime/tls/tlsconnection.h"

namespace {

// Every read buffer is reserved to this size, and it is also the slack added when a reply buffer
// has to grow.
constexpr int32_t kChunkSize = 4096;
// A reply line longer than this is judged on what arrived.
constexpr int32_t kReplyLineMax = 8192;
// An SMTP reply longer than this is not a server's.
constexpr int32_t kSmtpReplyMax = 65536;

// Looks for a newline anywhere in the buffer's current bytes; an empty buffer never has one.
bool hasLineEnd(const ByteBuffer& b) {
  return b.length > 0 && std::memchr(b.base, '\n', static_cast<size_t>(b.length)) != nullptr;
}

}  // namespace

MailSession::~MailSession() { drop(); }

bool MailSession::resolve(const std::string& host, int port) {
  // A cached address is reused only when both host and port match, so a port change alone, e.g. 25
  // then 587, resolves again. The flag is cleared before the lookup so that a failed lookup leaves
  // no stale server.
  if (serverSet_ && host == resolvedHost_ && port == resolvedPort_) return true;
  serverSet_ = false;
  IpAddress address;
  // An empty host fails without a lookup, and a lookup that succeeds but yields an unset address
  // also fails.
  if (host.empty() || !resolveHostName(address, host.c_str()) || !address.isSet()) return false;
  server_ = address;
  server_.setPort(static_cast<uint16_t>(port));
  resolvedHost_ = host;
  resolvedPort_ = port;
  serverSet_ = true;
  return true;
}

void MailSession::forgetServer() { serverSet_ = false; }

void MailSession::drop() {
  if (connection_ == nullptr) return;
  connection_->close();
  delete connection_;
  connection_ = nullptr;
}

bool MailSession::connect(const MailSettings& settings, int port, char* ehlo) {
  // Any earlier connection is freed first, so a session never holds two.
  drop();
  if (!serverSet_) return false;
  // -1 means no VLAN, and then the socket is not bound to an interface.
  const int vlan = settings.managementVlan ? settings.managementVlanId : -1;
  connection_ = new TlsConnection(currentTask(), &lanInterface, vlan);
  TlsConnection& c = *connection_;
  // Passed as connect's second argument, so the handshake runs during connect only for POP3 with
  // pop3Security 2.
  const bool tlsAtOnce = !smtp_ && settings.pop3Security == 2;
  bool ok = c.open(server_.isIp6() ? IpAddress::kFamilyIp6 : IpAddress::kFamilyIp4, SOCK_STREAM, 0) == 1;
  if (ok && vlan >= 0) ok = c.bindToInterface() == 1;
  if (ok) {
    c.peer = server_;
    c.peer.setPort(static_cast<uint16_t>(port));
    // Commands and the pieces of a mail go out at once: with Nagle a small
    // write after another waits for the server's delayed ACK.
    ok = c.bind(0, 1, -1) == 1 && c.setNonBlocking() == 1 && c.set_nagleon() == 1 &&
         c.connect(static_cast<int>(timeouts_.connectCs), tlsAtOnce ? 1 : 0) == 1;
  }
  if (ok && smtp_) {
    ok = readSmtpReplyCode(timeouts_.smtpReplyCs) == 220;
    if (ok && ehlo != nullptr) {
      const char* name = settings.dnsDomain.c_str();
      // With no domain, or one over 119 characters, the IPv4 address names the client; snprintf
      // still bounds the line to the caller's 256 bytes.
      if (settings.dnsDomain.empty() || settings.dnsDomain.size() > 119) name = settings.ip4Address.c_str();
      std::snprintf(ehlo, 256, "EHLO %s\r\n", name);
      ok = sendEhlo(ehlo);
      if (ok && settings.smtpTls) {
        // The handshake starts only after STARTTLS gets 220, and EHLO is sent again over TLS using
        // the same ehlo text.
        ok = command("STARTTLS\r\n", nullptr, nullptr) == 220 &&
             c.clientHandshake(0, timeouts_.connectCs) != nullptr && sendEhlo(ehlo);
      }
    }
  }
  // Whatever step failed, the half-open connection is freed, so isOpen is false afterwards.
  if (!ok) drop();
  return ok;
}

bool MailSession::sendEhlo(const char* ehlo) {
  // The reply parser reads every "250-" line up to the final one, so
  // nothing of the reply is left to drain; waiting for more would only
  // delay every mail.
  return command(ehlo, nullptr, nullptr) == 250;
}

// A null line only reads. A null prefix returns the SMTP reply code. With a prefix the result is 0
// when the reply starts with it, MAIL_REPLY_REFUSED when it does not, and MAIL_REPLY_NONE when
// nothing arrived.
int MailSession::command(const char* line, const char* prefix, ByteBuffer* reply) {
  if (connection_ == nullptr) return MAIL_REPLY_SEND_FAILED;
  if (line != nullptr && !send(line, static_cast<int32_t>(std::strlen(line)))) return MAIL_REPLY_SEND_FAILED;
  if (prefix == nullptr) return readSmtpReplyCode(timeouts_.smtpReplyCs);
  ByteBuffer own;
  ByteBuffer& r = reply != nullptr ? *reply : own;
  // The reply is judged on its first line, however many reads it takes.
  const int64_t deadline = uptimeCs() + timeouts_.pop3ReplyCs;
  if (!readChunk(r, timeouts_.pop3ReplyCs)) return MAIL_REPLY_NONE;
  ByteBuffer more;
  // Reading stops at a line end, at kReplyLineMax bytes, when time runs out or when a read fails;
  // the prefix is then checked on what arrived.
  while (!hasLineEnd(r) && r.length < kReplyLineMax) {
    const int64_t left = deadline - uptimeCs();
    if (left <= 0 || !readChunk(more, left)) break;
    // When the free room after the data is too small, r.length + more.length + kChunkSize bytes
    // are allocated, the old bytes are copied, and grown's storage is handed to r.
    if (r.capacity - r.length < more.length) {
      ByteBuffer grown;
      if (!grown.reserve(r.length + more.length + kChunkSize)) break;
      std::memcpy(grown.base, r.base, static_cast<size_t>(r.length));
      grown.length = r.length;
      r.release();
      r.data = grown.data;
      r.capacity = grown.capacity;
      r.owned = 1;
      r.base = grown.base;
      r.length = grown.length;
      grown.clear();
    } else if (r.base + r.length + more.length > r.data + r.capacity) {
      std::memmove(r.data, r.base, static_cast<size_t>(r.length));
      r.base = r.data;
    }
    std::memcpy(r.base + r.length, more.base, static_cast<size_t>(more.length));
    r.length += more.length;
  }
  const size_t n = std::strlen(prefix);
  // For example, "+OK ready" against "+OK" gives 0; "-ERR" or a reply shorter than the prefix is
  // refused.
  if (static_cast<size_t>(r.length) < n || std::memcmp(r.base, prefix, n) != 0) return MAIL_REPLY_REFUSED;
  return 0;
}

bool MailSession::send(const char* text, int32_t length) {
  if (connection_ == nullptr) return false;
  // A zero-length send succeeds without writing. Otherwise only a full-length write counts, with
  // smtpReplyCs as its time-out.
  if (length <= 0) return true;
  return connection_->write(text, length, static_cast<int>(timeouts_.smtpReplyCs), 0) == length;
}

bool MailSession::readChunk(ByteBuffer& chunk, int64_t timeoutCs) {
  if (connection_ == nullptr) return false;
  // The chunk is replaced unless it owns at least kChunkSize bytes, so the read always has room.
  if (!chunk.owned || chunk.capacity < kChunkSize) {
    chunk.release();
    if (!chunk.reserve(kChunkSize)) return false;
  }
  const int64_t deadline = uptimeCs() + timeoutCs;
  for (;;) {
    const int64_t left = deadline - uptimeCs();
    if (left <= 0) break;
    const int n = connection_->read(chunk, left, 0);
    if (n > 0) return true;
    if (n < 0) break;
    // 0: a parameter change ended the wait; the time left still counts.
    if (chunk.data == nullptr && !chunk.reserve(kChunkSize)) break;
  }
  // On failure the chunk is left empty, so callers never see stale bytes.
  chunk.length = 0;
  return false;
}

int MailSession::readSmtpReplyCode(int64_t timeoutCs) {
  // The parser restarts for each reply. Each read gets the full timeoutCs again, and more than
  // kSmtpReplyMax bytes without a complete reply gives -1.
  replyParser_.reset();
  int32_t total = 0;
  while (total < kSmtpReplyMax) {
    // When a read fails, the result is whatever code the parser has gathered so far.
    if (!readChunk(replyChunk_, timeoutCs)) return replyParser_.code();
    total += replyChunk_.length;
    replyParser_.feed(replyChunk_.base, replyChunk_.length, nullptr);
    if (replyParser_.complete()) return replyParser_.code();
  }
  return -1;
}

bool MailSession::close() {
  if (connection_ == nullptr) return false;
  // SMTP expects 221 and POP3 expects "+OK"; the connection is dropped either way.
  const bool acknowledged = smtp_ ? command("QUIT\r\n", nullptr, nullptr) == 221
                                  : command("QUIT\r\n", "+OK", nullptr) == 0;
  drop();
  return acknowledged;
}

std::string MailSession::tlsDescription() {
  char text[kMailTlsInfoSize];
  // An empty string is returned when there is no connection or no description could be made.
  if (connection_ == nullptr || !describeTlsSession(connection_, text, sizeof text)) return std::string();
  return text;
}
