// The mail client's side of the notification task's hooks.
#ifndef NOTIFY_MAIL_MAILHOOKS_H
#define NOTIFY_MAIL_MAILHOOKS_H

// One walk of the POP3 mailbox; the change classes its parameter mails
// left go to the running task for its commit.
bool pollNotifyMailbox();
// QUIT and close on both sessions.
void closeNotifyMailSessions();

#endif
