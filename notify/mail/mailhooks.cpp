/*
 * Polls the mailbox through the shared mail client, passes any collected change classes to the
 * running notification task, and closes the client's sessions.
 */
#include "notify/mail/mailhooks.h"

#include "notify/mail/mailclient.h"
#include "notify/notifytask.h"

bool pollNotifyMailbox() {
  MailClient& client = mailClient();
  const bool ok = client.pollMailbox();
  const int changes = client.takePendingChangeClass();
  NotifyTask* task = notifyTask.load();
  if (changes != 0 && task != nullptr) task->setPendingChangeClass(changes);
  return ok;
}

void closeNotifyMailSessions() { mailClient().closeSessions(); }
