// The reply code of an SMTP reply that arrives in chunks of any size:
// continuation lines ("250-...") are passed over, lines that do not start
// with three digits are skipped, and the state carries from one chunk to
// the next.
#ifndef NOTIFY_MAIL_SMTPREPLY_H
#define NOTIFY_MAIL_SMTPREPLY_H

#include <cstdint>

class SmtpReplyParser {
 public:
  void reset();
  // Takes bytes; the reply code (100..999) once the final line has begun
  // with its three digits and a character other than '-', else -1. *used
  // (may be null) is the number of bytes taken up to and including the
  // final line's end when it is there, else all.
  int feed(const char* data, int32_t length, int32_t* used);
  // The code found, -1 before.
  int code() const { return code_; }
  // The final line has been read to its LF (what follows is not part of
  // this reply).
  bool complete() const { return complete_; }

 private:
  enum class State { LineStart, Digits, AfterDigits, SkipLine, FinalLine };
  State state_ = State::LineStart;
  int digits_ = 0;
  int value_ = 0;
  int code_ = -1;
  bool complete_ = false;
};

#endif
