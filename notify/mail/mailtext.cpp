/*
 * Text helpers for parsing mail: keyword tables for content types and transfer encodings with
 * their matcher, blank skipping, in-place quoted-printable decoding of a line, control-character
 * blanking, and a check that a reply address is one plain address.
 */
#include "notify/mail/mailtext.h"

#include <cstring>

const MailKeyword kMailContentTypes[4] = {{"text", 4, MAIL_CONTENT_TEXT},
                                          {"application", 11, MAIL_CONTENT_APPLICATION},
                                          {"multipart", 9, MAIL_CONTENT_MULTIPART},
                                          {"image", 5, MAIL_CONTENT_IMAGE}};

const MailKeyword kMailTransferEncodings[4] = {{"7bit", 4, MAIL_ENCODING_7BIT},
                                               {"8bit", 4, MAIL_ENCODING_8BIT},
                                               {"base64", 6, MAIL_ENCODING_BASE64},
                                               {"quoted-printable", 16, MAIL_ENCODING_QUOTED_PRINTABLE}};

bool matchMailKeyword(const MailKeyword& keyword, const char* text) {
  if (text == nullptr) return false;
  for (int32_t i = 0; i < keyword.length; ++i) {
    const char k = keyword.text[i];
    const char t = text[i];
    if (t == '\0') return false;
    // The table texts are lower case; the extra comparison lets the upper-case letter 32 below
    // also match, so "TEXT" matches "text".
    if (k != t && k != t + 32) return false;
  }
  const char after = text[keyword.length];
  // A separator must follow, so "text/plain" matches "text" but "texts" does not.
  return after == '\0' || after == ' ' || after == '\t' || after == '\r' || after == '\n' || after == '/';
}

int32_t matchMailKeywordTable(const MailKeyword* table, int rows, const char* text, int32_t fallback) {
  for (int i = 0; i < rows; ++i)
    if (matchMailKeyword(table[i], text)) return table[i].code;
  return fallback;
}

const char* skipBlanks(const char* text, int32_t* remaining) {
  // A null remaining means no bound. A NUL is not a blank, so the scan also stops at the end of
  // the text.
  while ((*text == ' ' || *text == '\t') && (remaining == nullptr || *remaining > 0)) {
    ++text;
    if (remaining != nullptr) --*remaining;
  }
  return text;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

bool decodeQuotedPrintableLine(char* line, int32_t* length) {
  const int32_t n = *length;
  int32_t out = 0;
  bool decoded = false;
  for (int32_t in = 0; in < n; ++in) {
    // An '=' is decoded only when two hex digits follow inside the line; "=" at the end, or "=ZZ",
    // is copied as it is.
    if (line[in] == '=' && in + 2 < n && isHexDigit(line[in + 1]) && isHexDigit(line[in + 2])) {
      // For example, "a=41b" with length 5 becomes "aAb" with length 3. The output never outruns
      // the input, so decoding in place is sound.
      line[out++] = static_cast<char>(hexValue(line[in + 1]) * 16 + hexValue(line[in + 2]));
      in += 2;
      decoded = true;
    } else {
      line[out++] = line[in];
    }
  }
  // The terminator is written only when the line shrank, since line[n] may lie outside the buffer.
  if (out < n) line[out] = '\0';
  *length = out;
  return decoded;
}

void blankControlCharacters(char* text) {
  for (; *text != '\0'; ++text) {
    const unsigned char c = static_cast<unsigned char>(*text);
    // Bytes below 0x20 and DEL become spaces in place, so the text keeps its length.
    if (c < 0x20 || c == 0x7f) *text = ' ';
  }
}

bool isUsableReplyAddress(const char* address) {
  if (address == nullptr || address[0] == '\0') return false;
  const char* at = std::strchr(address, '@');
  // The address needs exactly one '@', with text both before and after it.
  if (at == nullptr || at == address || at[1] == '\0' || std::strchr(at + 1, '@') != nullptr) return false;
  for (const char* p = address; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // Blanks, control bytes and the characters <, >, " and , are refused, since each would split
    // or quote the address.
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"' || c == ',') return false;
  }
  return true;
}
