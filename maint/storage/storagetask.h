// "SND": the storage task. Every half second it looks for a memory card
// (or a USB disk), mounts a new one at "/var/slot1", labels it and reports
// its state; on a first start it restores the parameters and certificate
// files from the card, and it mirrors them onto a card mounted read-write.
#ifndef MAINT_STORAGE_STORAGETASK_H
#define MAINT_STORAGE_STORAGETASK_H

#include "runtime/task/task.h"

constexpr int32_t STORAGE_TASK_STACK = 65536;

class StorageTask : public Task {
 public:
  // firstStart: this run is a first start ("KickOff" 0).
  explicit StorageTask(bool firstStart);
  // Unmounts the medium.
  ~StorageTask() override;

  void run() override;

  // One examination of the slot (the body of run's loop, without its
  // pause); tests drive it directly.
  void pass();

 private:
  // Copies the parameter file and the certificate files to the card; true
  // when everything was copied.
  bool mirrorToCard();

  bool firstStart_;
  // A copy to the card failed: the next pass in state 3 copies again.
  bool mirrorPending_ = false;
};

// Creates and starts "SND"; false when it could not be started.
bool startStorageTask(bool firstStart);

#endif
