#include "notify/mail/mimeboundary.h"

#include <cstring>

bool MimeBoundaryStack::pushValue(const char* text, int32_t length) {
  if (full() || length <= 0) return false;
  int32_t at = 0;
  const bool quoted = text[0] == '"';
  if (quoted) at = 1;
  int32_t end = at;
  while (end < length && text[end] >= '!' && text[end] <= '~' && text[end] != '"') ++end;
  const int32_t n = end - at;
  if (n < 2 || n > kMimeBoundarySize - 1) return false;
  // The value must end before the text does (a quote, a blank, ';' or the
  // line end follows); a value running into the end of what was read may
  // have been cut.
  if (end >= length) return false;
  if (quoted && text[end] != '"') return false;
  ++depth_;
  std::memcpy(text_[depth_], text + at, static_cast<size_t>(n));
  text_[depth_][n] = '\0';
  length_[depth_] = n;
  return true;
}

void MimeBoundaryStack::pop() {
  if (depth_ >= 0) --depth_;
}

bool MimeBoundaryStack::match(const char* cursor, int32_t remaining) const {
  if (depth_ < 0 || remaining < length_[depth_]) return false;
  return std::memcmp(cursor, text_[depth_], static_cast<size_t>(length_[depth_])) == 0;
}
