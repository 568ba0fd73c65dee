#include "maint/storage/storagetask.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "maint/cert/rootca.h"
#include "maint/cert/slotmirror.h"
#include "maint/storage/removablemedium.h"
#include "maint/storage/slotinfolog.h"
#include "maint/storage/storageparams.h"
#include "params/store/paramstore.h"
#include "runtime/file/filecopy.h"
#include "runtime/file/paths.h"

namespace {

const char kSlot[] = "/var/slot1";
const char kParamFile[] = "/etc/params.dat";
const char kCardParams[] = "/var/slot1/params.dat";

constexpr int64_t kPassPauseCs = 50;
constexpr int64_t kIdlePauseCs = 100;

}  // namespace

StorageTask::StorageTask(bool firstStart) : Task("SND"), firstStart_(firstStart) {}

StorageTask::~StorageTask() { removableMedium.unmount(); }

bool StorageTask::mirrorToCard() {
  const bool params = copyFile(mapPath(kParamFile).c_str(), mapPath(kCardParams).c_str(), nullptr) != 0;
  if (params) writeSlot1InfoLog(kSlot);
  const bool certificates = mirrorCertStoreToSlot1();
  return params && certificates;
}

void StorageTask::pass() {
  MediumRecord detected[2];
  detectRemovableMedium(detected, 1);
  MediumRecord& medium = detected[0];
  if (removableMedium.type() != MEDIUM_NONE) {
    if (medium.type == MEDIUM_NONE || !removableMedium.isSameMedium(medium)) {
      removableMedium.unmount();
      mirrorPending_ = false;
    } else {
      medium = MediumRecord();
    }
  }
  if (medium.type == MEDIUM_CARD) {
    if (removableMedium.mountDetected(medium)) {
      const int state = removableMedium.state();
      if (firstStart_ && state > MEDIUM_UNUSABLE) {
        paramStore.loadFile(kCardParams);
        restoreCertFilesFromDir(kSlot);
        // The restored values are saved at once; only then does the flash
        // file go to the card, so the file of before the restore never
        // replaces the card's copy, whether or not main saved meanwhile.
        const bool saved = paramStore.save(kParamFile) == 0;
        mirrorPending_ = state == MEDIUM_READ_WRITE && saved;
      } else {
        mirrorPending_ = state == MEDIUM_READ_WRITE;
      }
    }
  } else if (medium.type == MEDIUM_USB_DISK) {
    removableMedium.mountDetected(medium);
  }
  if (mirrorPending_ && removableMedium.state() == MEDIUM_READ_WRITE && removableMedium.type() == MEDIUM_CARD)
    mirrorPending_ = !mirrorToCard();
  firstStart_ = false;
}

void StorageTask::run() {
  // The mode is set after the mkdir: the process file mode mask is shared
  // with every other thread and stays untouched.
  const std::string slot = mapPath(kSlot);
  if (::mkdir(slot.c_str(), 0755) == 0) ::chmod(slot.c_str(), 0755);
  for (;;) {
    if (!storageParamOn("autoSync")) {
      wait(kIdlePauseCs);
      continue;
    }
    pass();
    wait(kPassPauseCs);
  }
}

bool startStorageTask(bool firstStart) {
  StorageTask* task = new StorageTask(firstStart);
  if (task->start(STORAGE_TASK_STACK) < 0) {
    delete task;
    return false;
  }
  return true;
}
