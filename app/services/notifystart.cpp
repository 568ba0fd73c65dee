#include "app/services/notifystart.h"

#include "app/board/gpiodevice.h"
#include "app/board/statusdisplay.h"
#include "app/process/shutdowntask.h"
#include "app/services/storagestart.h"
#include "app/start/pending.h"
#include "app/start/processstate.h"
#include "notify/alarmrelay.h"
#include "notify/hooks.h"
#include "notify/mail/mailhooks.h"
#include "notify/notifyevent.h"
#include "notify/notifyproducer.h"
#include "notify/notifytask.h"

namespace {

bool switchRelay(bool on) { return gpioDevice.setRelay(on); }

void powerInputsChanged(uint32_t inputWord) {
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
