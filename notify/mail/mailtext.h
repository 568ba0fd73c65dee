// Small text helpers of the mail reader: the keyword tables of content
// types and transfer encodings, blank skipping, hex digits, the
// quoted-printable line decoder and the checks on header texts that come
// from a mail and go back out in a reply.
#ifndef NOTIFY_MAIL_MAILTEXT_H
#define NOTIFY_MAIL_MAILTEXT_H

#include <cstdint>

// Content types.
constexpr int32_t MAIL_CONTENT_NONE = 25;
constexpr int32_t MAIL_CONTENT_TEXT = 26;
constexpr int32_t MAIL_CONTENT_APPLICATION = 27;
constexpr int32_t MAIL_CONTENT_MULTIPART = 28;
constexpr int32_t MAIL_CONTENT_IMAGE = 29;
// Transfer encodings (25: none).
constexpr int32_t MAIL_ENCODING_NONE = 25;
constexpr int32_t MAIL_ENCODING_7BIT = 31;
constexpr int32_t MAIL_ENCODING_8BIT = 32;
constexpr int32_t MAIL_ENCODING_BASE64 = 33;
constexpr int32_t MAIL_ENCODING_QUOTED_PRINTABLE = 34;

struct MailKeyword {
  const char* text;
  int32_t length;
  int32_t code;
};

extern const MailKeyword kMailContentTypes[4];
extern const MailKeyword kMailTransferEncodings[4];

// The text starts with the keyword: each keyword character equals the text
// character or is its lower-case form, and the keyword is followed by NUL,
// blank, tab, CR, LF or '/'.
bool matchMailKeyword(const MailKeyword& keyword, const char* text);
// The code of the first matching row, or fallback.
int32_t matchMailKeywordTable(const MailKeyword* table, int rows, const char* text, int32_t fallback);

// Past blanks and tabs; *remaining (may be null) shrinks by what was skipped.
const char* skipBlanks(const char* text, int32_t* remaining);
bool isHexDigit(char c);

// Every '=' followed by two hex digits becomes the byte they give; other
// characters are copied. *length is updated. True when anything was decoded.
bool decodeQuotedPrintableLine(char* line, int32_t* length);

// Replaces control characters (below 0x20 and 0x7f) by blanks, so a header
// text taken from a mail cannot start a header line of its own.
void blankControlCharacters(char* text);

// A mail address that may be written into "RCPT TO:<...>" and a To header:
// not empty, one '@' with text on both sides, no blanks, no '<', '>', '"',
// ',' or control characters.
bool isUsableReplyAddress(const char* address);

#endif
