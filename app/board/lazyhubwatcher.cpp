/*
 * Runs the "LazyHubWatcher" task, which wakes at least every six seconds. After onMessage flags a
 * parameter change, it rewrites the resolver file, reloads it, and starts the mDNS responder when
 * it is wanted and not running. When dailyRestartDue holds, it sets the reboot exit code, starts
 * the shutdown and returns.
 */
#include "app/board/lazyhubwatcher.h"

#include <atomic>

#include "app/process/shutdowntask.h"
#include "app/services/discoverystart.h"
#include "app/start/processstate.h"
#include "net/interface/netinterface.h"
#include "net/system/resolvconf.h"
#include "params/store/paramquery.h"
#include "params/store/paramstore.h"
#include "params/types/intparam.h"
#include "params/types/parambase.h"
#include "runtime/task/uptime.h"

namespace {

constexpr int kPollMs = 6000;
constexpr int kKnownYear = 118;  // tm_year of 2018: earlier means no time source yet

// Atomic so a test can swap the clock while the task runs.
std::atomic<time_t (*)()> wallClockForTesting{nullptr};

time_t wallNow() {
  if (time_t (*now)() = wallClockForTesting.load()) return now();
  return time(nullptr);
}

}  // namespace

LazyHubWatcherTask::LazyHubWatcherTask() : Task("LazyHubWatcher"), paramsChanged(0) {}

int LazyHubWatcherTask::onMessage(const TaskMessage& msg) {
  if (msg.flags & MSG_PARAMS_CHANGED) paramsChanged = 1;
  return msg.flags;
}

void LazyHubWatcherTask::run() {
  // Hidden on models without the daily restart: then never looked at.
  IntParam* dailyRestart = paramStore.findInt("dailyrestart");
  for (;;) {
    pollEvents(kPollMs);
    if (paramsChanged) {
      // Cleared before the work, so a change arriving during it is picked up on the next pass.
      paramsChanged = 0;
      writeResolvConf();
      reloadResolverConfig();
      if (bonjourRunning() < 0 && paramIsOn("bonjour")) startBonjourResponder(*activeInterface);
    }
    if (dailyRestart && dailyRestartDue(dailyRestart->value(), uptimeCs(), wallNow())) {
      exitCode.store(EXIT_REBOOT);
      startShutDown(1);
      return;
    }
  }
}

bool startLazyHubWatcher() {
  LazyHubWatcherTask* task = new LazyHubWatcherTask;
  if (task->start(LAZY_HUB_WATCHER_STACK) < 0) {
    delete task;
    return false;
  }
  return true;
}

bool dailyRestartDue(int restartHour, int64_t uptime, time_t now) {
  // Example: restartHour 3, an uptime of 366001 cs and a known local time of 03:20 give true. An
  // uptime of exactly 366000 gives false because the check is strictly greater.
  if (restartHour < 0 || restartHour > 23 || uptime <= DAILY_RESTART_MIN_UPTIME) return false;
  tm local{};
  if (!localtime_r(&now, &local)) return false;
  return local.tm_year > kKnownYear && local.tm_hour == restartHour;
}

void setWallClockForTesting(time_t (*now)()) { wallClockForTesting.store(now); }
