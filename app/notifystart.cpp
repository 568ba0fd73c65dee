/*
 * Connects the notification layer to the application. It installs a hook table for mail, storage
 * re-announcement and shutdown, a relay switch driven through the board device, and the status
 * display's power-input hook. That hook turns an input change into a NOTIFY_POWER_SUPPLY event.
 * startNotifications starts the task with the warm-start count kickOffValue.
 */
#include "app/notifystart.h"

#include "app/gpiodevice.h"
#include "app/pending.h"
#include "app/processstate.h"
#include "app/shutdowntask.h"
#include "app/statusdisplay.h"
#include "notify/alarmrelay.h"
#include "notify/mail/mailhooks.h"
#include "notify/notifyevent.h"
#include "notify/notifyhooks.h"
#include "notify/notifyproducer.h"
#include "notify/notifytask.h"

namespace {

bool switchRelay(bool on) { return gpioDevice.setRelay(on); }

void powerInputsChanged(uint32_t inputWord) {
  // The raw input word becomes the event value, its bits unchanged.
  produceNotifyEvent(NOTIFY_POWER_SUPPLY, static_cast<int32_t>(inputWord));
}

const NotifyHooks kNotifyHooks = {sendNotificationMail, pollNotifyMailbox, closeNotifyMailSessions,
                                  reannounceStorageMedium, startShutDown};

}  // namespace

void installNotifyHooks() {
  setNotifyHooks(&kNotifyHooks);
  setRelaySwitch(switchRelay);
  setPowerInputEventHook(powerInputsChanged);
}

bool startNotifications(bool trapSinks) { return startNotifyTask(trapSinks, kickOffValue); }
