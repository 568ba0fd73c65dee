/*
 * Small C-string helpers: a case-folding prefix comparison, a splitter for key/value status lines,
 * middle ellipsis shortening, bounded copying and name-plus-number formatting. Each writes only
 * into buffers the caller supplies and keeps no state.
 */
#include "runtime/text/textutil.h"

#include <cstring>

namespace {

int foldCase(unsigned char c) { return c > 'Z' ? c - 32 : c; }

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int compareNoCase(const char* a, const char* b) {
  if (!a) return 0;
  if (!b) b = "";
  const unsigned char* pa = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* pb = reinterpret_cast<const unsigned char*>(b);
  // Stops when a ends; if b ends first, its terminator folds to 0, so the difference is nonzero
  // and returned.
  for (; *pa; ++pa, ++pb) {
    const int diff = foldCase(*pa) - foldCase(*pb);
    if (diff) return diff;
  }
  return 0;
}

char* statusLineValue(char* line) {
  if (!line) return nullptr;
  const size_t length = std::strlen(line);
  if (length > 0 && line[length - 1] == '\n') line[length - 1] = 0;
  char* p = line;
  while (*p && !isBlankOrTab(*p)) ++p;
  while (isBlankOrTab(*p)) ++p;
  return p;
}

size_t shortenMiddle(char* output, const char* text, int width) {
  if (!text) text = "";
  const size_t length = std::strlen(text);
  if (!output) return length;
  // Only a length strictly below width is copied whole; a text exactly width long is shortened
  // too.
  if (width > 0 && length < static_cast<size_t>(width)) {
    std::memcpy(output, text, length + 1);
    return length;
  }
  // Width 10 and a 20-character text give n = 3: "abc...rst", nine characters.
  const int n = (width - 3) / 2;
  if (n < 1) {
    output[0] = 0;
    return length;
  }
  char* out = output;
  std::memcpy(out, text, static_cast<size_t>(n));
  out += n;
  std::memcpy(out, "...", 3);
  out += 3;
  std::memcpy(out, text + length - static_cast<size_t>(n), static_cast<size_t>(n));
  out[n] = 0;
  return length;
}

char* copyBounded(char* output, const char* text, int size) {
  if (!output || size < 1) return nullptr;
  size_t n = 0;
  if (text) {
    const size_t limit = static_cast<size_t>(size - 1);
    while (n < limit && text[n]) ++n;
    std::memcpy(output, text, n);
  }
  output[n] = 0;
  return output;
}

size_t nameWithNumber(char* output, size_t size, const char* name, int number) {
  if (output == nullptr || name == nullptr || size == 0) return 0;
  char digits[12];
  size_t count = 0;
  // The magnitude as unsigned: the smallest int has no positive twin.
  unsigned int magnitude = number < 0 ? 0u - static_cast<unsigned int>(number) : static_cast<unsigned int>(number);
  // Digits are collected least significant first: -120 gives "021-", which the loop below copies
  // back as "-120".
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (number < 0) digits[count++] = '-';
  const size_t limit = size - 1;
  size_t n = 0;
  while (n < limit && name[n] != '\0') ++n;
  std::memcpy(output, name, n);
  while (n < limit && count > 0) output[n++] = digits[--count];
  output[n] = '\0';
  return n;
}
