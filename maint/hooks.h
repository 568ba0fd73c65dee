// What the update task calls above its own library: the status display,
// the process exit code and the "ShutDown" task. The start-up installs
// them; a null member does nothing (and a restart counts as not started).
#ifndef MAINT_HOOKS_H
#define MAINT_HOOKS_H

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

#endif
