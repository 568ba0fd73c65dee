#include "app/services/storagestart.h"

#include "app/start/processstate.h"
#include "maint/hooks.h"
#include "maint/storage/removablemedium.h"
#include "maint/storage/storagetask.h"
#include "notify/alarmrelay.h"
#include "notify/notifyproducer.h"

namespace {

void mediumEvent(uint32_t code, const char* vendor, const char* product, const char* label) {
  produceNotifyEvent(code, 0, vendor, product, label);
}

void relayEvent(int code) { signalRelayEvent(code); }

int startCounter() { return kickOffValue; }

const StorageHooks kStorageHooks = {mediumEvent, relayEvent, startCounter};

}  // namespace

bool startStorage() {
  setStorageHooks(&kStorageHooks);
  return startStorageTask(kickOffValue == 0);
}

void reannounceStorageMedium() { removableMedium.reannounce(); }
