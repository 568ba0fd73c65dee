// What the update task and the storage task call above their own library:
// the status display, the process exit code, the "ShutDown" task, the
// notification ring and the alarm relay. The start-up installs them; a null
// member does nothing (and a restart counts as not started).
#ifndef MAINT_HOOKS_H
#define MAINT_HOOKS_H

#include <cstdint>

struct UpdateHooks {
  // Shows "DL" on the status display when the board has one.
  void (*showDownloadMark)();
  // Sets the exit code the program ends with.
  void (*setExitCode)(int code);
  // Starts "ShutDown" with a delay; true when it was started.
  bool (*startShutDown)(int delaySeconds);
};

void setUpdateHooks(const UpdateHooks* hooks);
const UpdateHooks* updateHooks();

// The memory card's state changes (storage/removablemedium.h).
struct StorageHooks {
  // Pushes a card event (texts vendor, product, label) into the
  // notification ring and announces it, when the notification task runs.
  void (*mediumEvent)(uint32_t code, const char* vendor, const char* product, const char* label);
  // Signals an alarm relay event (256 card in, 512 card out, 1024 unusable
  // or write-protected).
  void (*relayEvent)(int code);
  // The start counter of this run ("KickOff"), -1 when absent.
  int (*kickOffValue)();
};

void setStorageHooks(const StorageHooks* hooks);
const StorageHooks* storageHooks();

#endif
