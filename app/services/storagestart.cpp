#include "app/services/storagestart.h"

#include "app/start/processstate.h"
#include "maint/hooks.h"
#include "maint/storage/removablemedium.h"
#include "maint/storage/slotinfolog.h"
#include "maint/storage/storagetask.h"
#include "notify/alarmrelay.h"
#include "notify/notifyproducer.h"
#include "params/hooks.h"
#include "params/store/commiteffects.h"

namespace {

void mediumEvent(uint32_t code, const char* vendor, const char* product, const char* label) {
  produceNotifyEvent(code, 0, vendor, product, label);
}

void relayEvent(int code) { signalRelayEvent(code); }

int startCounter() { return kickOffValue; }

const StorageHooks kStorageHooks = {mediumEvent, relayEvent, startCounter};

// Until the board is open and the program's commit effects are installed,
// a save must still know the card: the first-start restore and main's save
// of the start counter come before that.
class EarlyCardEffects final : public RecordingCommitEffects {
 public:
  int storageMediumState() override { return removableMedium.state(); }
  void writeSlot1InfoLog(const char* directory) override { ::writeSlot1InfoLog(directory); }
};

EarlyCardEffects earlyCardEffects;

}  // namespace

bool startStorage() {
  setStorageHooks(&kStorageHooks);
  setCommitEffects(&earlyCardEffects);
  return startStorageTask(kickOffValue == 0);
}

void reannounceStorageMedium() { removableMedium.reannounce(); }
