/*
 * Runs the orderly shutdown in its own task. The shutdownOnce exchange lets only the first run
 * show "RS", wait its delay, broadcast MSG_QUIT and send SIGTERM to the other tasks. Every run,
 * first or not, increments shutdownCount. startShutDown creates the task, unless a test starter
 * replaces it.
 */
#include "app/process/shutdowntask.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>

#include "app/board/gpiodevice.h"
#include "app/board/statusdisplay.h"
#include "app/start/processstate.h"

namespace {

// Only the first run does the work; testing and clearing is one step.
std::atomic<bool> shutdownOnce{true};
// When set, startShutDown calls this instead of creating a task; null means the real task.
std::atomic<bool (*)(int)> starterForTesting{nullptr};

// A full second even when a signal interrupts the sleep.
void sleepOneSecond() {
  timespec left{1, 0};
  // Sleeps the remaining time again after each EINTR.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

ShutDownTask::ShutDownTask(int delay) : Task("ShutDown"), delaySeconds(delay) {}

void ShutDownTask::run() {
  if (shutdownOnce.exchange(false)) {
    if (StatusDisplay* display = gpioDevice.statusDisplay()) display->show('R', 'S', DISP_FREEZE | DISP_BLINK);
    // The delay is scaled by 100 in 64 bits, so 5 seconds become 500 and large delays cannot
    // overflow int.
    if (delaySeconds > 0) wait(static_cast<int64_t>(delaySeconds) * 100);
    // Tasks get a quit message and one second to end before SIGTERM reaches those that remain.
    broadcastToTasks(TaskMessage{0, MSG_QUIT, 0, 0});
    sleepOneSecond();
    signalOtherTasks(nullptr, SIGTERM);
  }
  // Counted on every run, including runs that skipped the work.
  shutdownCount.fetch_add(1);
}

bool startShutDown(int delaySeconds) {
  if (bool (*starter)(int) = starterForTesting.load()) return starter(delaySeconds);
  ShutDownTask* task = new ShutDownTask(delaySeconds);
  // When the thread cannot start, the task object is deleted here and false is returned.
  if (task->start(SHUTDOWN_TASK_STACK) < 0) {
    delete task;
    return false;
  }
  return true;
}

void setShutDownStarterForTesting(bool (*starter)(int)) { starterForTesting.store(starter); }

void rearmShutDownForTesting() { shutdownOnce.store(true); }
