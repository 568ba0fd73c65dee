// The APOP login line's digest (RFC 1939).
#ifndef NOTIFY_MAIL_APOP_H
#define NOTIFY_MAIL_APOP_H

// The time stamp is the text from the last '<' before the greeting's last
// '>' to that '>'; the MD5 of stamp and password goes into out as 32
// lower-case hex digits and CR LF (out needs 35 bytes). False when the
// stamp is missing or shorter than 8 characters.
bool apopDigest(char* out, const char* greeting, const char* password);

#endif
