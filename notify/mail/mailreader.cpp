/*
 * Implements the byte and line layer of MailReader over a MailChannel. takeChar refills the shared
 * chunk buffer, and readLine assembles CR LF lines, or 255-character pieces, into line_;
 * everything above works on those lines. Counted reads charge each refill against remaining_.
 * retrieveMessage and fetchHeaders set remaining_ from the LIST size plus three for the "." line.
 * listMessages and readMessageList turn the LIST reply into the queue. retrieveMessage and
 * fetchHeaders send RETR or TOP through beginMessageReply, which reads its first reply line
 * uncounted before the budget is set.
 */
#include "notify/mail/mailreader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "notify/mail/mailchannel.h"
#include "notify/mail/mailtext.h"

namespace {

// A list longer than this (kept or not) is not a POP3 server's.
constexpr int32_t kMailListLinesMax = 1 << 20;

// "%d %d" with both numbers in range; false otherwise.
bool parseListLine(const char* text, MailMessageRecord* record) {
  char* end = nullptr;
  // errno is cleared first so that an out-of-range value, which strtol reports only through
  // ERANGE, is told apart from a parsed LONG_MAX.
  errno = 0;
  const long number = std::strtol(text, &end, 10);
  if (end == text || errno != 0 || number < 1 || number > INT32_MAX) return false;
  const char* next = end;
  // The size must follow after a blank, so "3" alone or "3x 120" is rejected; strtol then skips
  // the blanks itself, and anything after the size is not checked.
  if (*next != ' ' && *next != '\t') return false;
  errno = 0;
  const long size = std::strtol(next, &end, 10);
  if (end == next || errno != 0 || size < 0 || size > INT32_MAX) return false;
  // Example: "2 1534" gives number 2 and size 1534.
  record->number = static_cast<int32_t>(number);
  record->size = static_cast<int32_t>(size);
  return true;
}

}  // namespace

bool MailReader::takeChar(bool counted, char* c) {
  // A refill happens only once the chunk is drained; in counted mode nothing more is read once
  // remaining_ has reached zero, so reading stops at the announced end of the message.
  if (chunk_.length <= 0 || chunk_.base == nullptr) {
    if (counted && remaining_ <= 0) return false;
    if (!channel_.readChunk(chunk_, kPop3ReadTimeoutCs) || chunk_.length <= 0) {
      chunk_.length = 0;
      return false;
    }
    // The whole refill is charged at once, so remaining_ can go negative when a chunk holds more
    // than was announced; the next drained chunk then ends counted reading.
    if (counted) remaining_ -= chunk_.length;
  }
  *c = *chunk_.base++;
  --chunk_.length;
  return true;
}

void MailReader::putBackChar() {
  // Only ever the character just taken: it lies right before base.
  --chunk_.base;
  ++chunk_.length;
}

int32_t MailReader::readLine(bool counted) {
  // A held line comes back unchanged, with the at-start flag of the earlier read.
  if (lineHeld_) {
    lineHeld_ = false;
    return lineLength_;
  }
  // A piece that follows an over-long line gets false here, because the previous read left
  // nextAtStart_ false.
  lineAtStart_ = nextAtStart_;
  int32_t n = 0;
  for (;;) {
    char c;
    if (!takeChar(counted, &c)) {
      // On a failed refill the line is emptied and the next read counts as a fresh line start, so
      // callers see -1 with an empty line.
      line_[0] = '\0';
      lineLength_ = 0;
      storedLength_ = 0;
      nextAtStart_ = true;
      return -1;
    }
    // Only CR LF ends a line, and a bare LF is kept as data. The stored text keeps CR LF, but the
    // returned length leaves them out: "abc\r\n" gives storedLength_ 5 and length 3.
    if (c == '\n' && n > 0 && line_[n - 1] == '\r') {
      line_[n++] = '\n';
      line_[n] = '\0';
      storedLength_ = n;
      lineLength_ = n - 2;
      nextAtStart_ = true;
      return lineLength_;
    }
    if (n >= kMailLineMax) {
      // The piece is full. A CR right after 255 characters may still be
      // the line's end: it is kept while its LF is awaited.
      if (n == kMailLineMax && line_[n - 1] != '\r' && c == '\r') {
        line_[n++] = c;
        continue;
      }
      // The character that did not fit is put back and starts the next piece, whose lineAtStart()
      // is false.
      putBackChar();
      n = kMailLineMax;  // a CR kept past the piece is dropped
      line_[n] = '\0';
      storedLength_ = n;
      lineLength_ = n;
      nextAtStart_ = false;
      return n;
    }
    line_[n++] = c;
  }
}

bool MailReader::skipToEnd(bool counted) {
  // The list bound also caps how many lines are skipped; reaching it returns false, like a failed
  // read.
  for (int32_t lines = 0; lines < kMailListLinesMax; ++lines) {
    if (readLine(counted) < 0) return false;
    if (atMessageEnd()) return true;
  }
  return false;
}

bool MailReader::listMessages() {
  if (channel_.command("LIST\r\n", "+OK", &chunk_) != 0) {
    error_ = MAIL_ERR_LIST;
    return false;
  }
  // Held-line and line-start state left from earlier replies is dropped, so the new reply is read
  // from a fresh line.
  lineHeld_ = false;
  nextAtStart_ = true;
  readMessageList();
  return error_ != MAIL_ERR_LIST;
}

int32_t MailReader::readMessageList() {
  queue_.clear();
  // The first line is the status line and is discarded.
  if (readLine(false) < 0) {
    error_ = MAIL_ERR_LIST;
    return 0;
  }
  // A line that gives no two numbers ends the list; the lines up to the
  // "." are still read, so the next reply starts where it should.
  bool listing = true;
  for (int32_t lines = 0; lines < kMailListLinesMax; ++lines) {
    if (readLine(false) < 0) {
      error_ = MAIL_ERR_LIST;
      return static_cast<int32_t>(queue_.size());
    }
    if (atMessageEnd()) return static_cast<int32_t>(queue_.size());
    // Further pieces of an over-long line are never parsed as entries.
    if (!listing || !lineAtStart_) continue;
    MailMessageRecord record;
    if (!parseListLine(line_, &record)) {
      listing = false;
      continue;
    }
    // Entries beyond kMailListMax are read but not queued.
    if (static_cast<int32_t>(queue_.size()) < kMailListMax) queue_.push_back(record);
  }
  // Reaching the line bound without a "." marks the list as failed; the records already queued are
  // kept and counted.
  error_ = MAIL_ERR_LIST;
  return static_cast<int32_t>(queue_.size());
}

void MailReader::reset(int32_t remaining) {
  remaining_ = remaining;
  contentType_ = 25;
  transferEncoding_ = 25;
  date_[0] = '\0';
  from_[0] = '\0';
  subject_[0] = '\0';
  autoSubmitted_[0] = '\0';
  attachmentName_[0] = '\0';
  base64_.reset();
  // The boundary stack and the line state are cleared, so a new message never inherits an
  // unfinished multipart or a held line.
  boundaries_.clear();
  lineHeld_ = false;
  nextAtStart_ = true;
}

void MailReader::beginPart() {
  contentType_ = MAIL_CONTENT_NONE;
  transferEncoding_ = MAIL_ENCODING_NONE;
}

bool MailReader::fillChunk() {
  // Unread data is returned without charging anything; only a refill is checked against remaining_
  // and charged to it.
  if (chunk_.length > 0 && chunk_.base != nullptr) return true;
  if (remaining_ <= 0) return false;
  if (!channel_.readChunk(chunk_, kPop3ReadTimeoutCs) || chunk_.length <= 0) {
    chunk_.length = 0;
    return false;
  }
  remaining_ -= chunk_.length;
  return true;
}

namespace {

// size + 3 (the "." line), saturated.
int32_t messageBudget(int32_t size) { return size > INT32_MAX - 3 ? INT32_MAX : size + 3; }

}  // namespace

bool MailReader::beginMessageReply() {
  // error_ is reset first, so a code left by the previous message does not survive a successful
  // reply.
  error_ = 0;
  if (channel_.command(commandLine_, "+OK", &chunk_) != 0) {
    error_ = MAIL_ERR_RETR;
    return false;
  }
  lineHeld_ = false;
  nextAtStart_ = true;
  // This line is read uncounted, before the caller sets the message budget.
  if (readLine(false) < 0) {
    error_ = MAIL_ERR_SCAN;
    return false;
  }
  return true;
}

bool MailReader::retrieveMessage(const MailMessageRecord& record) {
  std::snprintf(commandLine_, sizeof commandLine_, "RETR %d\r\n", record.number);
  if (!beginMessageReply()) return false;
  // Example: size 1000 gives a budget of 1003.
  remaining_ = messageBudget(record.size);
  for (;;) {
    if (readLine(true) < 0) return false;
    if (atMessageEnd()) return false;
    // The first empty line ends the header. The result is true only if body data can still follow,
    // either from budget left or from bytes already in the chunk; a "." reached first gives false.
    if (lineAtStart_ && lineLength_ == 0) return remaining_ > 0 || chunk_.length > 0;
  }
}

bool MailReader::fetchHeaders(const MailMessageRecord& record) {
  std::snprintf(commandLine_, sizeof commandLine_, "TOP %d 0\r\n", record.number);
  if (!beginMessageReply()) return false;
  // reset comes after beginMessageReply; it sets the budget and clears the header fields that
  // readHeaderLines then fills.
  reset(messageBudget(record.size));
  return readHeaderLines();
}
