// The header and MIME part of MailReader.
#include <strings.h>

#include <cstring>

#include "notify/mail/mailreader.h"
#include "notify/mail/mailtext.h"

namespace {

// Header names compare without regard to case and over their whole length.
bool nameIs(const char* name, int32_t length, const char* wanted) {
  // The lengths must match before the compare, so "From" does not match the name "Fromx" and
  // strncasecmp never reads past either name.
  return static_cast<int32_t>(std::strlen(wanted)) == length &&
         strncasecmp(name, wanted, static_cast<size_t>(length)) == 0;
}

// The first occurrence of word (any case) in [text, text + length).
const char* findWord(const char* text, int32_t length, const char* word) {
  // Compares case-insensitively at every position. Returns null when the word is absent or longer
  // than the text.
  const int32_t n = static_cast<int32_t>(std::strlen(word));
  for (int32_t i = 0; i + n <= length; ++i)
    if (strncasecmp(text + i, word, static_cast<size_t>(n)) == 0) return text + i;
  return nullptr;
}

// A line starting with a blank or tab continues the previous header field.
bool isFolded(const char* line) { return line[0] == ' ' || line[0] == '\t'; }

// Continuation lines a parameter search reads at most.
constexpr int kFoldedLinesMax = 8;

}  // namespace

// For an address, "Name <x@y>" stores "x@y"; without both brackets in that order, the whole value
// is kept. The copy is cut to kMailHeaderSize - 1 bytes, always terminated, and its control
// characters become blanks.
void MailReader::storeHeader(char* field, const char* value, int32_t length, bool address) {
  if (address) {
    // The address between the first '<' and the last '>', when both are there.
    const char* open = static_cast<const char*>(std::memchr(value, '<', static_cast<size_t>(length)));
    const char* close = nullptr;
    for (int32_t i = length - 1; i >= 0; --i)
      if (value[i] == '>') {
        close = value + i;
        break;
      }
    if (open != nullptr && close != nullptr && close > open) {
      length = static_cast<int32_t>(close - open - 1);
      value = open + 1;
    }
  }
  if (length > kMailHeaderSize - 1) length = kMailHeaderSize - 1;
  if (length < 0) length = 0;
  std::memcpy(field, value, static_cast<size_t>(length));
  field[length] = '\0';
  blankControlCharacters(field);
}

// Reads lines up to the message end and returns true there, or false when a read fails. Lines
// without a colon are skipped, folded continuations included. A repeated header overwrites the
// earlier value, and only the six names below are kept.
bool MailReader::readHeaderLines() {
  for (;;) {
    if (readLine(true) < 0) return false;
    if (atMessageEnd()) return true;
    const char* start = skipBlanks(line_, nullptr);
    const int32_t rest = lineLength_ - static_cast<int32_t>(start - line_);
    const char* colon = static_cast<const char*>(std::memchr(start, ':', static_cast<size_t>(rest > 0 ? rest : 0)));
    if (colon == nullptr) continue;
    const int32_t nameLength = static_cast<int32_t>(colon - start);
    int32_t valueLength = lineLength_ - static_cast<int32_t>(colon + 1 - line_);
    const char* value = skipBlanks(colon + 1, &valueLength);
    if (nameIs(start, nameLength, "From")) {
      storeHeader(from_, value, valueLength, true);
    } else if (nameIs(start, nameLength, "Date")) {
      storeHeader(date_, value, valueLength, false);
    } else if (nameIs(start, nameLength, "Subject")) {
      storeHeader(subject_, value, valueLength, false);
    } else if (nameIs(start, nameLength, "Auto-Submitted")) {
      storeHeader(autoSubmitted_, value, valueLength, false);
    } else if (nameIs(start, nameLength, "Content-Transfer-Encoding")) {
      parseTransferEncoding(value, valueLength);
    } else if (nameIs(start, nameLength, "Content-Type")) {
      contentType_ = parseContentType(value, valueLength);
    }
  }
}

// Reads a part header and returns true at its first empty line. Message end, a read failure, or
// 65536 lines without an empty one give false. Only lines with lineAtStart_ set can end the header
// or name a field.
bool MailReader::readPartHeader() {
  beginPart();
  for (int32_t lines = 0; lines < (1 << 16); ++lines) {
    if (readLine(true) < 0 || atMessageEnd()) return false;
    if (lineAtStart_ && lineLength_ == 0) return true;
    if (!lineAtStart_) continue;
    const char* colon = static_cast<const char*>(std::memchr(line_, ':', static_cast<size_t>(lineLength_)));
    if (colon == nullptr) continue;
    const int32_t nameLength = static_cast<int32_t>(colon - line_);
    int32_t valueLength = lineLength_ - nameLength - 1;
    const char* value = skipBlanks(colon + 1, &valueLength);
    if (nameIs(line_, nameLength, "Content-Type")) {
      parseContentType(value, valueLength);
    } else if (nameIs(line_, nameLength, "Content-Transfer-Encoding")) {
      parseTransferEncoding(value, valueLength);
    }
  }
  return false;
}

// Matches the value's leading keyword against a four-entry table, and returns false when none
// matched.
bool MailReader::parseTransferEncoding(const char* value, int32_t length) {
  value = skipBlanks(value, &length);
  transferEncoding_ = matchMailKeywordTable(kMailTransferEncodings, 4, value, MAIL_ENCODING_NONE);
  return transferEncoding_ != MAIL_ENCODING_NONE;
}

int32_t MailReader::parseContentType(const char* value, int32_t length) {
  value = skipBlanks(value, &length);
  int32_t type = matchMailKeywordTable(kMailContentTypes, 4, value, MAIL_CONTENT_NONE);
  // Application and image parts carry a file name, and multipart needs its boundary. A boundary
  // that cannot be stored turns the type into MAIL_CONTENT_NONE, so the body is not split into
  // parts.
  if (type == MAIL_CONTENT_APPLICATION || type == MAIL_CONTENT_IMAGE) {
    readAttachmentName(value);
  } else if (type == MAIL_CONTENT_MULTIPART) {
    if (!pushBoundary(value)) type = MAIL_CONTENT_NONE;
  }
  contentType_ = type;
  return type;
}

// Takes "name=" after the next ';', on this line or on the folded line that follows. A following
// line that is not folded is held back with holdLine for the header loop.
// "application/octet-stream; name=\"fw.bin\"" gives "fw.bin". The quote is optional, and the name
// ends at a quote or line end, cut to kMailHeaderSize - 2 bytes. Returns false when no name is
// found or it is empty.
bool MailReader::readAttachmentName(const char* cursor) {
  // After the next ';', on this line or on the folded line that follows.
  const char* end = line_ + lineLength_;
  const char* semicolon = static_cast<const char*>(std::memchr(cursor, ';', static_cast<size_t>(end - cursor)));
  const char* p = semicolon != nullptr ? semicolon + 1 : end;
  int32_t rest = static_cast<int32_t>(end - p);
  p = skipBlanks(p, &rest);
  if (rest <= 0) {
    if (readLine(true) < 0) return false;
    if (!isFolded(line_) || atMessageEnd()) {
      holdLine();
      return false;
    }
    rest = lineLength_;
    p = skipBlanks(line_, &rest);
  }
  if (rest < 5 || strncasecmp(p, "name=", 5) != 0) return false;
  p += 5;
  rest -= 5;
  if (rest > 0 && *p == '"') {
    ++p;
    --rest;
  }
  int32_t n = 0;
  while (n < rest && n < kMailHeaderSize - 2 && p[n] != '"' && p[n] != '\r' && p[n] != '\n') ++n;
  std::memcpy(attachmentName_, p, static_cast<size_t>(n));
  attachmentName_[n] = '\0';
  blankControlCharacters(attachmentName_);
  return n > 0;
}

// Searches "boundary=" on the current line, then on up to kFoldedLinesMax folded lines. It fails
// when the boundary stack is full or an unfolded line comes first; that line is held back for the
// next read.
bool MailReader::pushBoundary(const char* cursor) {
  if (boundaries_.full()) return false;
  for (int folded = 0; folded <= kFoldedLinesMax; ++folded) {
    // The stored line keeps its CR LF, so a bare value at the line's end
    // still ends before the stored text does.
    const int32_t rest = storedLength_ - static_cast<int32_t>(cursor - line_);
    const char* found = rest > 0 ? findWord(cursor, rest, "boundary=") : nullptr;
    if (found != nullptr) {
      const char* value = found + 9;
      return boundaries_.pushValue(value, storedLength_ - static_cast<int32_t>(value - line_));
    }
    if (readLine(true) < 0) return false;
    if (!isFolded(line_) || atMessageEnd()) {
      holdLine();
      return false;
    }
    cursor = line_;
  }
  return false;
}

// Reads up to the next line of "--" plus the innermost boundary and returns true there. A closing
// line "--b--" pops that boundary, and the search goes on for the enclosing one. When no boundary
// is left, or the message ends, the result is false.
bool MailReader::skipToNextPart() {
  if (boundaries_.depth() < 0) return false;
  for (;;) {
    if (readLine(true) < 0) return false;
    if (atMessageEnd()) return false;
    int32_t rest = lineLength_;
    const char* p = skipBlanks(line_, &rest);
    if (rest < 2 || p[0] != '-' || p[1] != '-') continue;
    if (!boundaries_.match(p + 2, rest - 2)) continue;
    const int32_t after = rest - 2 - boundaries_.innermostLength();
    const char* tail = p + 2 + boundaries_.innermostLength();
    if (after >= 2 && tail[0] == '-' && tail[1] == '-') {
      boundaries_.pop();
      if (boundaries_.depth() < 0) return false;
      continue;
    }
    return true;
  }
}
