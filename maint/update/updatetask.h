// The update task "Flash Warden": verifies one update file again and
// installs it, a firmware image onto the flash device or a software
// archive into the flash file system, then asks for the restart.
#ifndef MAINT_UPDATE_UPDATETASK_H
#define MAINT_UPDATE_UPDATETASK_H

#include "maint/update/imageheader.h"
#include "runtime/task/task.h"

constexpr int UPDATE_TASK_STACK = 20480;
constexpr size_t kUpdateBufferSize = 16384;
// Seconds between the end of an installation and the restart.
constexpr int kUpdateRestartDelaySeconds = 3;

class UpdateTask : public Task {
 public:
  // imageFd: the open update file, owned by the task from here on.
  UpdateTask(int imageFd, bool restartAfterwards);
  ~UpdateTask() override;

  void run() override;
  int onMessage(const TaskMessage& msg) override { return msg.flags; }

  // Code into updateResultCode, the file closed, the state set; ends the
  // thread.
  [[noreturn]] void finish(int state, int code);

  // Hands the descriptor back (a task that was never started).
  void releaseImage() { imageFd_ = -1; }

 private:
  bool verify();
  void writeFirmware();
  bool installSoftware();
  void closeImage();

  unsigned char* buffer_ = nullptr;
  ImageHeader header_;
  int imageFd_;
  bool restartAfterwards_;
  uint64_t fileSize_ = 0;
};

// Starts the task for a file whose update the caller has claimed
// (claimUpdate). On success the task owns the descriptor. On failure the
// claim is given back and the descriptor stays the caller's.
bool startUpdateTask(int imageFd, bool restartAfterwards);

#endif
