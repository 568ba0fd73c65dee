// How far the last SMTP and POP3 dialogues got, their last errors, the
// counters and the TLS session descriptions. Written by "Notify", read by
// the web pages: every value is atomic, the texts sit under a lock of
// their own.
#ifndef NOTIFY_MAIL_MAILSTATUS_H
#define NOTIFY_MAIL_MAILSTATUS_H

#include <atomic>
#include <cstdint>
#include <string>

// Progress codes (each dialogue step only raises them).
constexpr int32_t MAIL_PROGRESS_INITIALIZED = 1;
constexpr int32_t MAIL_PROGRESS_DNS = 2;
constexpr int32_t MAIL_PROGRESS_CONNECTED = 3;
constexpr int32_t MAIL_PROGRESS_CONTACTED = 4;
constexpr int32_t MAIL_PROGRESS_LOGIN = 5;
constexpr int32_t MAIL_PROGRESS_WORKING = 6;
constexpr int32_t MAIL_PROGRESS_CLOSED = 7;

// Error codes.
constexpr int32_t MAIL_ERR_APOP_LOGIN = 8;
constexpr int32_t MAIL_ERR_APOP_DIGEST = 9;
constexpr int32_t MAIL_ERR_CONNECT = 10;
constexpr int32_t MAIL_ERR_DATA = 11;
constexpr int32_t MAIL_ERR_DELE = 12;
constexpr int32_t MAIL_ERR_DNS = 13;
constexpr int32_t MAIL_ERR_MEMORY = 16;
constexpr int32_t MAIL_ERR_FROM = 17;
constexpr int32_t MAIL_ERR_AUTH = 18;
constexpr int32_t MAIL_ERR_PASS = 20;
constexpr int32_t MAIL_ERR_RCPT = 21;
constexpr int32_t MAIL_ERR_SEND = 24;
constexpr int32_t MAIL_ERR_STAT = 25;
constexpr int32_t MAIL_ERR_STAT_SCAN = 26;
constexpr int32_t MAIL_ERR_USER = 27;

// The size of a TLS session description.
constexpr int kMailTlsInfoSize = 140;

extern std::atomic<int32_t> smtpProgress;
extern std::atomic<int32_t> pop3Progress;
extern std::atomic<int32_t> smtpError;
extern std::atomic<int32_t> pop3Error;
extern std::atomic<uint32_t> smtpSentCount;
extern std::atomic<uint32_t> pop3MessageCount;
// Command mails refused (no valid command, TAN or sender).
extern std::atomic<uint32_t> mailRefusedCount;

// The text of a progress or error code; "unknown" for any other.
const char* mailStatusText(int32_t code);

// Raises a progress value to at least code.
void raiseMailProgress(std::atomic<int32_t>& progress, int32_t code);

// The TLS session description of the last SMTP (smtp true) or POP3
// dialogue; "" before any.
void setMailTlsInfo(bool smtp, const char* text);
std::string mailTlsInfo(bool smtp);

// Tests: every value back to its start (progress 1, the rest 0 or empty).
void resetMailStatusForTesting();

#endif
