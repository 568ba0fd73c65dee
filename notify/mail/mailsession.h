// One connection of the mail client to its SMTP or POP3 server: set-up
// with the optional TLS (STARTTLS for SMTP, TLS from the first byte for
// POP3), commands and their replies, and QUIT. All waits go through the
// connection's waits, so the calling task's messages are served meanwhile.
#ifndef NOTIFY_MAIL_MAILSESSION_H
#define NOTIFY_MAIL_MAILSESSION_H

#include <cstdint>
#include <string>

#include "notify/mail/mailchannel.h"
#include "notify/mail/smtpreply.h"
#include "runtime/bytes/bytebuffer.h"
#include "runtime/socket/ipaddress.h"

class TlsConnection;
struct MailSettings;

// Time-outs in 1/100 s.
struct MailTimeouts {
  int64_t pop3ReplyCs = 6000;   // one POP3 reply, up to its first line end
  int64_t smtpReplyCs = 3000;   // each read of an SMTP reply
  int64_t connectCs = 3000;     // TCP connect and TLS handshake
};

class MailSession : public MailChannel {
 public:
  explicit MailSession(bool smtp) : smtp_(smtp) {}
  ~MailSession() override;
  MailSession(const MailSession&) = delete;
  MailSession& operator=(const MailSession&) = delete;

  // The server address for host and port: resolved again when it is unset
  // or host or port differ from those of the last resolution (a changed
  // server is used at once). False when host does not resolve.
  bool resolve(const std::string& host, int port);
  // The next dialogue resolves again.
  void forgetServer();
  const IpAddress& server() const { return server_; }
  bool hasServer() const { return serverSet_; }

  // Connects to the resolved server on port. SMTP: the 220 greeting and,
  // with ehlo (room for 256 characters), "EHLO <domain or address>" with
  // 250, then with smtp_ssl STARTTLS, the handshake and the EHLO again.
  // POP3 with pop3_sec 2: the handshake at once. On failure the connection
  // is closed and freed.
  bool connect(const MailSettings& settings, int port, char* ehlo);
  int command(const char* line, const char* prefix, ByteBuffer* reply) override;
  // The whole text was written.
  bool send(const char* text, int32_t length);
  bool readChunk(ByteBuffer& chunk, int64_t timeoutCs) override;
  // The code of the next SMTP reply (its continuation lines read), -1 when
  // a read failed first.
  int readSmtpReplyCode(int64_t timeoutCs);
  // "QUIT" (POP3: "+OK" expected; SMTP: the reply is read), then the
  // connection is closed and freed. True when QUIT was acknowledged.
  bool close();
  bool isOpen() const { return connection_ != nullptr; }
  TlsConnection* connection() { return connection_; }
  // The description of the connection's TLS session ("" when plain).
  std::string tlsDescription();

  MailTimeouts& timeouts() { return timeouts_; }

 private:
  void drop();
  bool sendEhlo(const char* ehlo);

  const bool smtp_;
  TlsConnection* connection_ = nullptr;
  IpAddress server_;
  bool serverSet_ = false;
  std::string resolvedHost_;
  int resolvedPort_ = 0;
  MailTimeouts timeouts_;
  ByteBuffer replyChunk_;
  SmtpReplyParser replyParser_;
};

#endif
