// The command in the subject line of a command mail: the keyword table and
// the state machine that turns "cmd: get status" and its kin into a
// command code.
#ifndef NOTIFY_MAIL_MAILSUBJECT_H
#define NOTIFY_MAIL_MAILSUBJECT_H

#include <cstdint>

#include "notify/mail/mailtext.h"

// Keyword tokens.
constexpr int32_t MAIL_KW_CMD = 0;
constexpr int32_t MAIL_KW_RE = 1;
constexpr int32_t MAIL_KW_ACK = 2;
constexpr int32_t MAIL_KW_GET = 3;
constexpr int32_t MAIL_KW_SET = 4;
constexpr int32_t MAIL_KW_PRINT = 5;
constexpr int32_t MAIL_KW_PRINTA = 6;
constexpr int32_t MAIL_KW_STATUS = 7;
constexpr int32_t MAIL_KW_SERVICEPAGE = 8;
constexpr int32_t MAIL_KW_ATTACHMENT = 9;
constexpr int32_t MAIL_KW_PARAMETERS = 10;
constexpr int32_t MAIL_KW_HIDDEN = 11;
constexpr int32_t MAIL_KW_MAILQUEUE = 12;
constexpr int32_t MAIL_KW_CLEAN = 13;
constexpr int32_t MAIL_KW_JOBHISTORY = 14;
constexpr int32_t MAIL_KW_PAGECOUNTER = 15;
constexpr int32_t MAIL_KW_UPDATE = 21;
constexpr int32_t MAIL_KW_ERASE = 22;
constexpr int32_t MAIL_KW_FILELIST = 23;
constexpr int32_t MAIL_KW_ZOV = 24;
constexpr int32_t MAIL_KW_NONE = 25;  // end of text or no keyword

constexpr int kMailSubjectKeywordRows = 25;
extern const MailKeyword kMailSubjectKeywords[kMailSubjectKeywordRows];

// Command codes.
constexpr int32_t MAIL_CMD_UNKNOWN = 0;
constexpr int32_t MAIL_CMD_GET_STATUS = 6;
constexpr int32_t MAIL_CMD_GET_SERVICEPAGE = 7;
constexpr int32_t MAIL_CMD_PRINT = 8;
constexpr int32_t MAIL_CMD_PRINT_ATTACHMENT = 9;
constexpr int32_t MAIL_CMD_GET_HIDDEN = 10;
constexpr int32_t MAIL_CMD_GET_PARAMETERS = 11;
constexpr int32_t MAIL_CMD_GET_FILELIST = 12;
constexpr int32_t MAIL_CMD_GET_JOBHISTORY = 13;
constexpr int32_t MAIL_CMD_GET_PAGECOUNTER = 14;
constexpr int32_t MAIL_CMD_SET_PARAMETERS = 15;
constexpr int32_t MAIL_CMD_UPDATE = 16;
constexpr int32_t MAIL_CMD_REPLY = 17;
constexpr int32_t MAIL_CMD_ERASE = 18;
constexpr int32_t MAIL_CMD_CLEAN_MAILQUEUE = 19;

// The token of the keyword at *cursor after blanks and tabs, with *cursor
// and *remaining moved past it; MAIL_KW_NONE at the end of the text or
// before a word that is no keyword (the cursor then stays on that word).
int32_t nextMailKeyword(const char** cursor, int32_t* remaining);

// The command code of a subject of length characters (stops at a NUL).
int32_t parseMailSubjectCommand(const char* subject, int32_t length);

#endif
