/*
 * Gives the update task its calls into the program through one constant hook table: the "DL" mark
 * on the status display, the exit code and the ShutDown starter.
 */
#include "app/services/updatestart.h"

#include "app/board/gpiodevice.h"
#include "app/board/statusdisplay.h"
#include "app/process/shutdowntask.h"
#include "app/start/processstate.h"
#include "maint/hooks.h"

namespace {

// Frozen and blinking until the restart.
constexpr int kDownloadMarkFlags = DISP_FREEZE | DISP_BLINK;

// Models without a status display show no mark.
void showDownloadMark() {
  StatusDisplay* display = gpioDevice.statusDisplay();
  if (display) display->show('D', 'L', kDownloadMarkFlags);
}

void setExitCode(int code) { exitCode.store(code); }

const UpdateHooks kUpdateHooks = {showDownloadMark, setExitCode, startShutDown};

}  // namespace

void installUpdateHooks() { setUpdateHooks(&kUpdateHooks); }
