// The multipart boundaries of the message being read: up to three nested
// levels, the innermost last.
#ifndef NOTIFY_MAIL_MIMEBOUNDARY_H
#define NOTIFY_MAIL_MIMEBOUNDARY_H

#include <cstdint>

constexpr int kMimeBoundaryLevels = 3;
constexpr int kMimeBoundarySize = 128;  // 127 characters and the terminator

class MimeBoundaryStack {
 public:
  void clear() { depth_ = -1; }
  // -1 when empty.
  int depth() const { return depth_; }
  bool full() const { return depth_ >= kMimeBoundaryLevels - 1; }
  // Takes the value of "boundary=" at text (after the '='): quoted or bare,
  // the characters '!' to '~' without the double quote, 2 to 127 of them,
  // ending before the end of the text. False (nothing stacked) when the
  // stack is full or the value does not qualify.
  bool pushValue(const char* text, int32_t length);
  void pop();
  // The innermost boundary ("" when none).
  const char* innermost() const { return depth_ >= 0 ? text_[depth_] : ""; }
  int32_t innermostLength() const { return depth_ >= 0 ? length_[depth_] : 0; }
  // The text at cursor (remaining characters) is the innermost boundary.
  bool match(const char* cursor, int32_t remaining) const;

 private:
  char text_[kMimeBoundaryLevels][kMimeBoundarySize] = {};
  int32_t length_[kMimeBoundaryLevels] = {};
  int depth_ = -1;
};

#endif
