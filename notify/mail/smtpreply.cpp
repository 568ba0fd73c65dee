/*
 * Reads SMTP reply text one byte at a time through a small state machine: each line starts in
 * LineStart, gathers three digits in Digits, and AfterDigits decides whether the line is a
 * continuation, has a fourth digit, or is the final line. The state fields carry over between feed
 * calls, so one reply may arrive split at any byte, and reset must run before the next reply.
 */
#include "notify/mail/smtpreply.h"

void SmtpReplyParser::reset() {
  state_ = State::LineStart;
  digits_ = 0;
  value_ = 0;
  code_ = -1;
  complete_ = false;
}

int SmtpReplyParser::feed(const char* data, int32_t length, int32_t* used) {
  int32_t i = 0;
  // The loop stops right after the final line's LF, so i (and *used) counts that LF but no byte of
  // whatever follows.
  for (; i < length && !complete_; ++i) {
    const char c = data[i];
    switch (state_) {
      case State::LineStart:
        digits_ = 0;
        value_ = 0;
        state_ = State::Digits;
        [[fallthrough]];
      case State::Digits:
        if (c >= '0' && c <= '9') {
          value_ = value_ * 10 + (c - '0');
          if (++digits_ == 3) state_ = State::AfterDigits;
        } else {
          state_ = c == '\n' ? State::LineStart : State::SkipLine;
        }
        break;
      case State::AfterDigits:
        if (c == '-') {
          state_ = State::SkipLine;  // a continuation line
        } else if (c >= '0' && c <= '9') {
          state_ = State::SkipLine;  // four digits: no reply line
        } else {
          // A three-digit value below 100, such as "099 ", never sets code_, so that line is
          // skipped like any line without a reply code.
          if (value_ >= 100) code_ = value_;
          if (code_ < 0) {
            state_ = c == '\n' ? State::LineStart : State::SkipLine;
          } else if (c == '\n') {
            complete_ = true;
          } else {
            state_ = State::FinalLine;
          }
        }
        break;
      case State::SkipLine:
        if (c == '\n') state_ = State::LineStart;
        break;
      case State::FinalLine:
        if (c == '\n') complete_ = true;
        break;
    }
  }
  if (used != nullptr) *used = i;
  return code_;
}
