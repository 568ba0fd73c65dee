#include "app/services/notifystart.h"

#include "app/board/gpiodevice.h"
#include "app/board/statusdisplay.h"
#include "app/process/shutdowntask.h"
#include "app/services/storagestart.h"
#include "app/start/processstate.h"
#include "maint/cert/smime.h"
#include "notify/alarmrelay.h"
#include "notify/hooks.h"
#include "maint/update/updateprecheck.h"
#include "maint/update/updatestatus.h"
#include "maint/update/updatetask.h"
#include "notify/mail/mailclient.h"
#include "notify/mail/mailcommands.h"
#include "notify/mail/mailcompose.h"
#include "notify/mail/mailhooks.h"
#include "notify/mail/mailreport.h"
#include "notify/notifyevent.h"
#include "notify/notifyproducer.h"
#include "notify/notifytask.h"
#include "runtime/bytes/bytebuffer.h"

namespace {

bool switchRelay(bool on) { return gpioDevice.setRelay(on); }

void powerInputsChanged(uint32_t inputWord) {
  produceNotifyEvent(NOTIFY_POWER_SUPPLY, static_cast<int32_t>(inputWord));
}

// A mail body signed with the server pair or encrypted for the mail
// recipient's certificate: the certificate code's whole output, or false.
bool writeMailSmime(const char* body, int32_t length, ByteBuffer& out) {
  ByteBuffer input;  // lends the body, never frees it
  input.data = input.base = const_cast<char*>(body != nullptr ? body : "");
  input.capacity = input.length = length;
  const bool ok = writeSmimeMessage(nullptr, &input, &out, nullptr);
  input.clear();
  return ok;
}

const NotifyHooks kNotifyHooks = {sendNotifyEventMail, pollNotifyMailbox, closeNotifyMailSessions,
                                  reannounceStorageMedium, startShutDown};

// The update by mail takes the one update claim like the web upload does.
bool startMailUpdate(int fd) {
  if (!claimUpdate()) return false;
  if (startUpdateTask(fd, true)) return true;
  releaseUpdateClaim();
  return false;
}

const MailUpdateHooks kMailUpdateHooks = {precheckUpdateFile, startMailUpdate};

}  // namespace

void installNotifyHooks() {
  setNotifyHooks(&kNotifyHooks);
  setSmimeWriter(writeMailSmime);
  setMailCommandHandler(handleCommand);
  setMailUpdateHooks(&kMailUpdateHooks);
  setRelaySwitch(switchRelay);
  setPowerInputEventHook(powerInputsChanged);
}

bool startNotifications(bool trapSinks) { return startNotifyTask(trapSinks, kickOffValue); }
