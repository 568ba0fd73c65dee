// The parameter mail and the update by attachment.
#include <unistd.h>

#include <cstring>

#include "notify/mail/mailcommands.h"
#include "notify/mail/mailreader.h"
#include "notify/mail/mailtext.h"
#include "notify/paramread.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "runtime/file/fileutil.h"
#include "runtime/text/randomkey.h"
#include "runtime/text/textutil.h"

namespace {

// Lines a body walk reads at most (a mail is bounded by its size anyway).
constexpr int32_t kBodyLinesMax = 1 << 22;

bool managementRestricted() { return notifyParamOn("sessKeys"); }

// The TAN compares over its whole length; an empty or unset one never matches.
bool tanMatches(const char* value, int32_t length, const char* tan) {
  const size_t n = std::strlen(tan);
  return n > 0 && std::strcmp(tan, "NoTAN") != 0 && static_cast<size_t>(length) == n &&
         std::memcmp(value, tan, n) == 0;
}

void acceptTan(char* tan) {
  if (tan == mailTan)
    generateTan(nullptr);
  else
    generateTan(tan);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Finds the first text part of a multipart message and reads its header;
// false when there is none.
bool enterFirstTextPart(MailReader& reader) {
  for (int parts = 0; parts < kBodyLinesMax; ++parts) {
    if (!reader.skipToNextPart()) return false;
    if (!reader.readPartHeader()) return false;
    if (reader.contentType() == MAIL_CONTENT_TEXT) return true;
  }
  return false;
}

bool keyHasPrefix(const char* key, const char* const* prefixes) {
  if (prefixes == nullptr) return true;
  for (int i = 0; prefixes[i] != nullptr; ++i)
    if (std::strncmp(key, prefixes[i], std::strlen(prefixes[i])) == 0) return true;
  return false;
}

}  // namespace

bool applyParameterMail(MailReader& reader, const char* const* prefixes, char* tan, int* changeClasses) {
  if (managementRestricted()) {
    reader.skipToEnd();
    return true;
  }
  if (reader.contentType() == MAIL_CONTENT_MULTIPART && !enterFirstTextPart(reader)) {
    if (!reader.atMessageEnd()) reader.skipToEnd();
    return true;
  }
  const bool quotedPrintable = reader.transferEncoding() == MAIL_ENCODING_QUOTED_PRINTABLE;
  bool accepted = tan == nullptr;
  for (int32_t lines = 0; lines < kBodyLinesMax; ++lines) {
    int32_t length = reader.readLine(true);
    if (length < 0) return true;
    if (reader.atMessageEnd()) return true;
    char* line = reader.mutableLine();
    if (!reader.lineAtStart()) continue;  // the rest of an over-long line
    if (length > 0 && (line[0] == '.' || line[0] == '-')) break;
    if (quotedPrintable) decodeQuotedPrintableLine(line, &length);
    line[length] = '\0';
    if (length < 5) continue;
    int32_t rest = length;
    char* key = const_cast<char*>(skipBlanks(line, &rest));
    char* keyEnd = key;
    while (*keyEnd != '\0' && *keyEnd != '=' && !isBlank(*keyEnd)) ++keyEnd;
    char* equals = std::strchr(keyEnd, '=');
    if (equals == nullptr) continue;
    for (const char* p = keyEnd; p < equals; ++p)
      if (!isBlank(*p)) equals = nullptr;
    if (equals == nullptr) continue;
    *keyEnd = '\0';
    char* value = equals + 1;
    while (*value != '\0' && isBlank(*value)) ++value;
    char* valueEnd = value + std::strlen(value);
    while (valueEnd > value && isBlank(valueEnd[-1])) --valueEnd;
    *valueEnd = '\0';
    if (valueEnd == value) continue;

    if (compareNoCase(key, "tan") == 0) {
      if (!accepted && tan != nullptr && tanMatches(value, static_cast<int32_t>(valueEnd - value), tan)) {
        accepted = true;
        acceptTan(tan);
      }
      continue;
    }
    if (!accepted || !keyHasPrefix(key, prefixes)) continue;
    Param* param = paramStore.find(key);
    if (param == nullptr) continue;
    *changeClasses |= param->set(value, static_cast<int>(valueEnd - value));
  }
  reader.skipToEnd();
  return true;
}

const char* mailUpdateErrorText(int result) {
  switch (result) {
    case MAIL_UPDATE_MESSAGE_ENDED: return "reading multipart message";
    case MAIL_UPDATE_NO_TAN: return "no TAN detected";
    case MAIL_UPDATE_WRONG_TAN: return "wrong TAN or restricted access";
    case MAIL_UPDATE_NO_ATTACHMENT: return "corrupted/wrong mail attachment";
    default: return "misc failure";
  }
}

namespace {

bool writeAll(int fd, const char* data, int32_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, static_cast<size_t>(length));
    if (n <= 0) return false;
    data += n;
    length -= static_cast<int32_t>(n);
  }
  return true;
}

// Decodes the Base64 text that follows in the message into fd, up to the
// '-' of the boundary after it (left unread for the line reader) or, with
// untilMessageEnd, up to the end of the message. True with at least one
// byte written.
bool decodeAttachment(MailReader& reader, int fd, bool untilMessageEnd) {
  Base64Decoder& decoder = reader.base64();
  decoder.reset();
  ByteBuffer& chunk = reader.chunk();
  int64_t written = 0;
  for (;;) {
    if (!reader.fillChunk()) return untilMessageEnd && written > 0;
    int32_t n = chunk.length;
    const char* dash = untilMessageEnd ? nullptr
                                       : static_cast<const char*>(std::memchr(chunk.base, '-', static_cast<size_t>(n)));
    if (dash != nullptr) n = static_cast<int32_t>(dash - chunk.base);
    char* text = chunk.base;
    int32_t decoded = n;
    decoder.decode(text, &decoded);
    if (!writeAll(fd, text, decoded)) return false;
    written += decoded;
    chunk.base += n;
    chunk.length -= n;
    if (dash != nullptr) return written > 0;
  }
}

// Searches the text part for "TAN = <value>": 1 when the value is the
// current TAN, -1 when a TAN line holds another value, 0 when the part
// holds none. A boundary line is left for the part walk.
int findTanLine(MailReader& reader, const char* tan) {
  for (int32_t lines = 0; lines < kBodyLinesMax; ++lines) {
    int32_t length = reader.readLine(true);
    if (length < 0 || reader.atMessageEnd()) return -2;
    if (!reader.lineAtStart()) continue;
    const char* line = reader.line();
    if (length >= 2 && line[0] == '-' && line[1] == '-') {
      reader.holdLine();
      return 0;
    }
    if (length > 8 && std::strncmp(line, "---", 3) == 0) return 0;
    const char* found = std::strstr(line, "TAN");
    if (found == nullptr) continue;
    int32_t rest = length - static_cast<int32_t>(found + 3 - line);
    const char* p = skipBlanks(found + 3, &rest);
    if (rest <= 0 || *p != '=') continue;
    --rest;
    p = skipBlanks(p + 1, &rest);
    int32_t n = 0;
    while (n < rest && !isBlank(p[n])) ++n;
    return tanMatches(p, n, tan) ? 1 : -1;
  }
  return -2;
}

}  // namespace

int saveMailAttachment(MailReader& reader, char* tan) {
  int result = MAIL_UPDATE_NO_ATTACHMENT;
  int fd = openAnonymousTempFile();
  if (fd < 0) {
    result = MAIL_UPDATE_MISC;
  } else if (reader.contentType() != MAIL_CONTENT_MULTIPART) {
    // A whole-body image carries no TAN: it is taken only where none is asked for.
    if (tan != nullptr)
      result = managementRestricted() ? MAIL_UPDATE_WRONG_TAN : MAIL_UPDATE_NO_TAN;
    else if (decodeAttachment(reader, fd, true))
      result = 0;
  } else {
    bool accepted = tan == nullptr;
    result = 0;
    bool found = false;
    for (int parts = 0; parts < kBodyLinesMax && result == 0 && !found; ++parts) {
      if (!reader.skipToNextPart()) {
        result = reader.atMessageEnd() || reader.lineLength() < 0 ? MAIL_UPDATE_MESSAGE_ENDED
                 : accepted                                      ? MAIL_UPDATE_NO_ATTACHMENT
                                                                 : MAIL_UPDATE_NO_TAN;
        break;
      }
      if (!reader.readPartHeader()) {
        result = MAIL_UPDATE_MESSAGE_ENDED;
        break;
      }
      if (!accepted) {
        if (reader.contentType() != MAIL_CONTENT_TEXT) continue;
        const int tanLine = findTanLine(reader, tan);
        if (tanLine == -2) {
          result = MAIL_UPDATE_MESSAGE_ENDED;
        } else if (tanLine == -1 || (tanLine == 1 && managementRestricted())) {
          result = MAIL_UPDATE_WRONG_TAN;
        } else if (tanLine == 1) {
          accepted = true;
          acceptTan(tan);
        }
        continue;
      }
      if (reader.contentType() != MAIL_CONTENT_APPLICATION) continue;
      found = true;
      if (!decodeAttachment(reader, fd, false)) result = MAIL_UPDATE_NO_ATTACHMENT;
    }
  }
  if (result != 0 && fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  if (fd >= 0) ::lseek(fd, 0, SEEK_SET);
  if (!reader.atMessageEnd()) reader.skipToEnd();
  return result != 0 ? result : fd;
}
