// What the mail reader needs of a POP3 connection: the next chunk the
// server sent, and one command with its status reply. MailSession is the
// real one; tests feed scripted chunks.
#ifndef NOTIFY_MAIL_MAILCHANNEL_H
#define NOTIFY_MAIL_MAILCHANNEL_H

#include <cstdint>

struct ByteBuffer;

// Reply results of MailChannel::command (and MailSession::command).
constexpr int MAIL_REPLY_NONE = -1;      // no reply in time
constexpr int MAIL_REPLY_REFUSED = -2;   // the reply lacks the expected prefix
constexpr int MAIL_REPLY_SEND_FAILED = -3;

class MailChannel {
 public:
  virtual ~MailChannel() = default;
  // Whatever the server sent next replaces the chunk's content; false when
  // nothing came within timeoutCs or the connection failed.
  virtual bool readChunk(ByteBuffer& chunk, int64_t timeoutCs) = 0;
  // Sends line (null: nothing) and reads the reply up to its first line
  // end into reply (null: discarded). With prefix: 0 when the reply starts
  // with it, else MAIL_REPLY_REFUSED; without: the SMTP reply code. Or
  // MAIL_REPLY_NONE, MAIL_REPLY_SEND_FAILED.
  virtual int command(const char* line, const char* prefix, ByteBuffer* reply) = 0;
};

#endif
