/*
 * Turns a mail subject into a command code. nextMailKeyword skips blanks and takes the first table
 * row that matches, ignoring the case of the subject and requiring a separator after the word.
 * parseMailSubjectCommand copies the subject into a terminated buffer and requires "cmd:" first
 * ("re:" marks a reply). It then walks a small state machine over the following keywords, skipping
 * "ack" wherever it appears.
 */
#include "notify/mail/mailsubject.h"

#include <cstring>

// Each row's length must equal the length of its text, because matching compares exactly that many
// characters. Since a separator must follow the word, "print" never matches "printa".
const MailKeyword kMailSubjectKeywords[kMailSubjectKeywordRows] = {
    {"cmd:", 4, MAIL_KW_CMD},
    {"re:", 3, MAIL_KW_RE},
    {"ack", 3, MAIL_KW_ACK},
    {"get", 3, MAIL_KW_GET},
    {"set", 3, MAIL_KW_SET},
    {"print", 5, MAIL_KW_PRINT},
    {"printa", 6, MAIL_KW_PRINTA},
    {"status", 6, MAIL_KW_STATUS},
    {"servicepage", 11, MAIL_KW_SERVICEPAGE},
    {"attachment", 10, MAIL_KW_ATTACHMENT},
    {"parameters", 10, MAIL_KW_PARAMETERS},
    {"hidden", 6, MAIL_KW_HIDDEN},
    {"clean", 5, MAIL_KW_CLEAN},
    {"mailqueue", 9, MAIL_KW_MAILQUEUE},
    {"pagecounter", 11, MAIL_KW_PAGECOUNTER},
    {"jobhistory", 10, MAIL_KW_JOBHISTORY},
    {"filelist", 8, MAIL_KW_FILELIST},
    {"lp1", 3, 16},
    {"lp2", 3, 17},
    {"lp3", 3, 18},
    {"lp4", 3, 19},
    {"lp5", 3, 20},
    {"zov", 3, MAIL_KW_ZOV},
    {"update", 6, MAIL_KW_UPDATE},
    {"erase", 5, MAIL_KW_ERASE},
};

int32_t nextMailKeyword(const char** cursor, int32_t* remaining) {
  const char* p = skipBlanks(*cursor, remaining);
  *cursor = p;
  // The cursor is already past the blanks, so the caller sees where the text ends.
  if (*remaining <= 0 || *p == '\0') return MAIL_KW_NONE;
  for (const MailKeyword& keyword : kMailSubjectKeywords) {
    // A row longer than what remains is skipped, so a match never reads past the subject's length.
    if (keyword.length > *remaining) continue;
    if (!matchMailKeyword(keyword, p)) continue;
    *cursor = p + keyword.length;
    *remaining -= keyword.length;
    return keyword.code;
  }
  // When no row matches, the cursor stays on the unknown word.
  return MAIL_KW_NONE;
}

namespace {

enum class SubjectState { Start, Get, Set, Print, Clean, Update };

// Nothing but blanks and line ends is left.
bool atTextEnd(const char* p, int32_t remaining) {
  for (; remaining > 0 && *p != '\0'; ++p, --remaining)
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  return true;
}

}  // namespace

int32_t parseMailSubjectCommand(const char* subject, int32_t length) {
  if (subject == nullptr || length <= 0) return MAIL_CMD_UNKNOWN;
  // The keyword match needs a terminated text.
  char text[256];
  // An embedded NUL ends the subject early, and anything beyond 255 characters is dropped.
  const void* nul = std::memchr(subject, '\0', static_cast<size_t>(length));
  if (nul != nullptr) length = static_cast<int32_t>(static_cast<const char*>(nul) - subject);
  if (length > static_cast<int32_t>(sizeof text) - 1) length = sizeof text - 1;
  std::memcpy(text, subject, static_cast<size_t>(length));
  text[length] = '\0';

  const char* cursor = text;
  int32_t remaining = length;
  const int32_t first = nextMailKeyword(&cursor, &remaining);
  // "Re: cmd: get status" is a reply, not a command.
  if (first == MAIL_KW_RE) return MAIL_CMD_REPLY;
  if (first != MAIL_KW_CMD) return MAIL_CMD_UNKNOWN;

  SubjectState state = SubjectState::Start;
  // Each round takes one keyword; the subject is bounded, so is the loop.
  for (int round = 0; round <= length; ++round) {
    const int32_t token = nextMailKeyword(&cursor, &remaining);
    // "ack" is skipped in every state, e.g. "cmd: ack get status" still gives MAIL_CMD_GET_STATUS.
    if (token == MAIL_KW_ACK) continue;
    switch (state) {
      case SubjectState::Start:
        switch (token) {
          case MAIL_KW_GET: state = SubjectState::Get; break;
          case MAIL_KW_SET: state = SubjectState::Set; break;
          case MAIL_KW_PRINT: state = SubjectState::Print; break;
          case MAIL_KW_PRINTA: return MAIL_CMD_PRINT_ATTACHMENT;
          case MAIL_KW_CLEAN: state = SubjectState::Clean; break;
          case MAIL_KW_UPDATE: state = SubjectState::Update; break;
          case MAIL_KW_ERASE: return MAIL_CMD_ERASE;
          // This also covers MAIL_KW_NONE, so a bare "cmd:" is unknown.
          default: return MAIL_CMD_UNKNOWN;
        }
        break;
      // For example, "CMD: Get Status" goes from Start to Get, then returns MAIL_CMD_GET_STATUS.
      case SubjectState::Get:
        switch (token) {
          case MAIL_KW_STATUS: return MAIL_CMD_GET_STATUS;
          case MAIL_KW_SERVICEPAGE: return MAIL_CMD_GET_SERVICEPAGE;
          case MAIL_KW_PARAMETERS: return MAIL_CMD_GET_PARAMETERS;
          case MAIL_KW_HIDDEN: return MAIL_CMD_GET_HIDDEN;
          case MAIL_KW_JOBHISTORY: return MAIL_CMD_GET_JOBHISTORY;
          case MAIL_KW_FILELIST: return MAIL_CMD_GET_FILELIST;
          case MAIL_KW_PAGECOUNTER: return MAIL_CMD_GET_PAGECOUNTER;
          default: return MAIL_CMD_UNKNOWN;
        }
      case SubjectState::Set:
        return token == MAIL_KW_PARAMETERS ? MAIL_CMD_SET_PARAMETERS : MAIL_CMD_UNKNOWN;
      case SubjectState::Print:
        if (token == MAIL_KW_ATTACHMENT) return MAIL_CMD_PRINT_ATTACHMENT;
        // "cmd: print" with only blanks after it prints, while "cmd: print now" is unknown.
        if (token == MAIL_KW_NONE && atTextEnd(cursor, remaining)) return MAIL_CMD_PRINT;
        return MAIL_CMD_UNKNOWN;
      case SubjectState::Clean:
        return token == MAIL_KW_MAILQUEUE ? MAIL_CMD_CLEAN_MAILQUEUE : MAIL_CMD_UNKNOWN;
      case SubjectState::Update:
        return token == MAIL_KW_ZOV ? MAIL_CMD_UPDATE : MAIL_CMD_UNKNOWN;
    }
  }
  return MAIL_CMD_UNKNOWN;
}
