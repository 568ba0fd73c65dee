// Reads command mails from a POP3 connection: lines counted against the
// size the server announced, the message list, the headers of a message
// and its MIME structure (boundaries, content type, transfer encoding,
// attachment name).
//
// Everything read comes from outside: every line is bounded by the line
// buffer, every counted read by the announced size, every list by a count.
#ifndef NOTIFY_MAIL_MAILREADER_H
#define NOTIFY_MAIL_MAILREADER_H

#include <cstdint>
#include <deque>

#include "notify/mail/base64decoder.h"
#include "notify/mail/mimeboundary.h"
#include "runtime/bytes/bytebuffer.h"

class MailChannel;

// One message of the LIST reply.
struct MailMessageRecord {
  int32_t number;
  int32_t size;
};

// The longest piece of a line kept: longer lines come in pieces.
constexpr int32_t kMailLineMax = 255;
// Header values kept (127 characters and the terminator).
constexpr int32_t kMailHeaderSize = 128;
// Time-out of every read of a POP3 reply, 1/100 s.
constexpr int64_t kPop3ReadTimeoutCs = 6000;
// List entries kept per LIST; further ones wait for the next poll.
constexpr int32_t kMailListMax = 4096;

// pop3Error codes of the reader.
constexpr int32_t MAIL_ERR_LIST = 14;
constexpr int32_t MAIL_ERR_RETR = 22;
constexpr int32_t MAIL_ERR_SCAN = 23;

class MailReader {
 public:
  explicit MailReader(MailChannel& channel) : channel_(channel) {}
  MailReader(const MailReader&) = delete;
  MailReader& operator=(const MailReader&) = delete;

  // The next line into line() without its CR LF; its length, or -1 when a
  // refill failed (or, counted, nothing of the message remains). A line
  // longer than kMailLineMax comes in pieces of that many characters.
  // Counted reads subtract each refill's length from remaining().
  int32_t readLine(bool counted);
  // The next readLine returns the current line again (a header parse that
  // read one line too far gives it back).
  void holdLine() { lineHeld_ = true; }
  // Reads lines until the "." line; false when a read failed.
  bool skipToEnd(bool counted = true);
  // "LIST" answered with "+OK", then the list; false (error 14) else.
  bool listMessages();
  // Reads the status line and the list up to the "." line into the queue
  // (emptied first); the number of records queued.
  int32_t readMessageList();
  // "TOP n 0" and the headers of the message; false when the command or a
  // read failed (error() tells which).
  bool fetchHeaders(const MailMessageRecord& record);
  // "RETR n" and the lines of the header: true when positioned at the body.
  bool retrieveMessage(const MailMessageRecord& record);
  // Clears the per-message state; remaining becomes the given count.
  void reset(int32_t remaining);
  // A part begins: its content type and transfer encoding are unknown
  // until its header names them.
  void beginPart();
  // Reads the header lines of a part up to the empty line, taking its
  // Content-Type and Content-Transfer-Encoding; false when the message or
  // a read ended first.
  bool readPartHeader();
  // The chunk holds unread data, refilled (counted) when it was empty;
  // false when a refill failed or nothing of the message remains.
  bool fillChunk();

  // Content-Type value (after the ':'): the content type code; for
  // application and image parts also the attachment name, for multipart
  // the boundary (25 when none could be stacked).
  int32_t parseContentType(const char* value, int32_t length);
  // Content-Transfer-Encoding value: true when it names a known encoding.
  bool parseTransferEncoding(const char* value, int32_t length);
  // Finds "boundary=" in the current line from cursor on, or in its folded
  // continuation lines, and stacks the value.
  bool pushBoundary(const char* cursor);
  // Reads up to the next part of the innermost multipart; a closing
  // boundary ends that multipart and reading goes on in the one around it.
  // False when none is left or the message or a read ended.
  bool skipToNextPart();

  // The current line: kMailLineMax characters, CR LF and the terminator.
  const char* line() const { return line_; }
  char* mutableLine() { return line_; }
  int32_t lineLength() const { return lineLength_; }
  // The current line began at the start of a line of the message (not a
  // further piece of a long one).
  bool lineAtStart() const { return lineAtStart_; }
  // The current line is the "." line that ends a message.
  bool atMessageEnd() const { return lineAtStart_ && lineLength_ == 1 && line_[0] == '.'; }

  ByteBuffer& chunk() { return chunk_; }
  int32_t remaining() const { return remaining_; }
  int32_t contentType() const { return contentType_; }
  int32_t transferEncoding() const { return transferEncoding_; }
  const char* date() const { return date_; }
  const char* from() const { return from_; }
  const char* subject() const { return subject_; }
  // The Auto-Submitted header's value; empty when the mail has none.
  const char* autoSubmitted() const { return autoSubmitted_; }
  const char* attachmentName() const { return attachmentName_; }
  MimeBoundaryStack& boundaries() { return boundaries_; }
  Base64Decoder& base64() { return base64_; }
  std::deque<MailMessageRecord>& messages() { return queue_; }
  // The pop3Error code of the last failure (0 none).
  int32_t error() const { return error_; }

 private:
  bool takeChar(bool counted, char* c);
  void putBackChar();
  bool readHeaderLines();
  // Sends commandLine_ (RETR or TOP), takes its "+OK" and the line after
  // it; false with error_ set when either fails.
  bool beginMessageReply();
  void storeHeader(char* field, const char* value, int32_t length, bool address);
  bool readAttachmentName(const char* cursor);

  MailChannel& channel_;
  ByteBuffer chunk_;
  char line_[kMailLineMax + 3] = {};
  int32_t lineLength_ = 0;
  int32_t storedLength_ = 0;  // with CR LF when the line ended
  bool lineAtStart_ = true;
  bool nextAtStart_ = true;
  bool lineHeld_ = false;
  int32_t remaining_ = 0;
  int32_t contentType_ = 25;
  int32_t transferEncoding_ = 25;
  int32_t error_ = 0;
  char date_[kMailHeaderSize] = {};
  char from_[kMailHeaderSize] = {};
  char subject_[kMailHeaderSize] = {};
  char autoSubmitted_[kMailHeaderSize] = {};
  char attachmentName_[kMailHeaderSize] = {};
  char commandLine_[256] = {};
  MimeBoundaryStack boundaries_;
  Base64Decoder base64_;
  std::deque<MailMessageRecord> queue_;
};

#endif
