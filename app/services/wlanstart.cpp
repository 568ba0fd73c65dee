#include "app/services/wlanstart.h"

#include <atomic>

#include "app/board/gpiodevice.h"
#include "app/process/shutdowntask.h"
#include "maint/cert/certfiles.h"
#include "maint/cert/certinfo.h"
#include "net/hooks.h"

namespace {

std::atomic<GpioDevice*> ledDevice{nullptr};

void showWlanLedOnBoard(int mode) {
  if (GpioDevice* device = ledDevice.load()) device->setWlanLed(mode);
}

// When the store reads the device's certificate (entry 3) and the imported
// one (entry 4), the common name (attribute 0) of the record, the imported
// certificate's, is the identity.
bool tlsIdentity(char* out, int size) {
  if (!reloadCertFile(3) || !reloadCertFile(4)) return false;
  return copyCertAttribute(0, out, static_cast<size_t>(size)) > 0;
}

}  // namespace

void installWlanHooks(GpioDevice* device) {
  ledDevice.store(device);
  setWlanLedHandler(device ? showWlanLedOnBoard : nullptr);
  setWlanRestartHook(startShutDown);
  setWlanTlsIdentitySource(tlsIdentity);
}
