/*
 * Lets the web pages start ShutDown after a delay; a cold restart first sets EXIT_REBOOT, so the
 * program ends with that code.
 */
#include "app/services/webrestart.h"

#include "app/process/shutdowntask.h"
#include "app/start/processstate.h"
#include "web/hooks.h"
#include "web/pages/restartrequest.h"

namespace {

bool startRestartFromWeb(int delaySeconds, bool cold) {
  if (cold) exitCode.store(EXIT_REBOOT);
  return startShutDown(delaySeconds);
}

}  // namespace

void installWebRestart() { setWebRestartStarter(startRestartFromWeb); }
