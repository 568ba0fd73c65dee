// What the notification task calls above its own library: the mail client
// (until it is built, placeholders that send nothing), the storage medium,
// the "ShutDown" task. The start-up installs them; a null member does
// nothing (and a mail call counts as failed).
#ifndef NOTIFY_HOOKS_H
#define NOTIFY_HOOKS_H

#include <cstdint>

#include "notify/notifyevent.h"

struct NotifyHooks {
  // One notification mail for the codes, with the copies of the ring
  // entries it reports (count may be 0); true when it went out.
  bool (*sendEventMail)(uint32_t codes, const NotifyEvent* events, int count);
  // One poll of the POP3 mailbox; true when the poll succeeded.
  bool (*pollMailbox)();
  // Closes what the mail sessions hold.
  void (*closeSessions)();
  // The present storage medium yields its memory-card event again.
  void (*reannounceStorageMedium)();
  // Starts "ShutDown" with a delay (a parameter mail that needs a reboot).
  bool (*startShutDown)(int delaySeconds);
};

void setNotifyHooks(const NotifyHooks* hooks);

// The mail client's own hooks, declared beside the types they take: the
// S/MIME writer (mail/mailcompose.h, setSmimeWriter) and the handler of
// command mails (mail/mailclient.h, setMailCommandHandler).
const NotifyHooks* notifyHooks();

// The wall clock (seconds since 1970) that the status-mail schedule and
// the relay history read; tests install their own (null: time()).
int64_t notifyWallClock();
void setNotifyWallClockForTesting(int64_t (*clock)());

#endif
