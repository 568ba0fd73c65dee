// Handlers acting on a device: CLAIM_INTERFACE, RELEASE_INTERFACE,
// DISCONNECT, CLEAR_HALT, RESET_DEVICE, ABORT_ENDPOINT and DISCARD_URB.
//
// Except CLAIM_INTERFACE (a probe) and DISCARD_URB they start alike
// (beginRowRequest): a row that another connection owns is left alone,
// REFUSED/12 after the whole body was read.
#include <fcntl.h>

#include <cerrno>

#include "platform/usb/usbhost.h"
#include "usbserver/connections/usbconnection.h"
#include "usbserver/devices/portpower.h"
#include "usbserver/devices/publishedparams.h"
#include "usbserver/devices/usbdevicetable.h"
#include "usbserver/devices/usbquirks.h"
#include "usbserver/protocol/handlersupport.h"
#include "usbserver/protocol/usbhandlers.h"
#include "usbserver/protocol/wireprotocol.h"
#include "usbserver/transfers/urbengine.h"

namespace {

// Port power-off durations in ticks of 1/100 s: 100 is one second.
constexpr int kPowerCycleCs = 100;
// 400 ticks (4 s) for devices with the StartConfigPowerCycle quirk.
constexpr int kLongPowerCycleCs = 400;

// The device reset of DISCONNECT on the owner's open handle: 0, or the
// errno to answer.
int32_t resetForDisconnect(UsbDeviceRow& r, int row, int handle) {
  // Order: a power-cycle quirk device is only switched off for 4 s. A successful hard reset
  // releases the interfaces. ENODEV counts as done unless the fallback quirk asks for more. Any
  // other hard-reset failure leads to a 1 s power cycle on power-switch models, or else to a plain
  // reset whose errno is the answer.
  const uint32_t word = r.vendorProductWord();
  if (isUsbQuirkDevice(UsbQuirk::StartConfigPowerCycle, word)) {
    powerOffUsbPortFor(r.port - 1, kLongPowerCycleCs);
    return 0;
  }
  const int hard = usbHost().hardReset(handle);
  if (hard == 0) {
    releaseCurrentInterfaces(row, handle);
    return 0;
  }
  if (hard == -ENODEV && !isUsbQuirkDevice(UsbQuirk::ResetFallbacksOnNoDevice, word)) return 0;
  if (usbPowerSwitchModel()) {
    powerOffUsbPortFor(r.port - 1, kPowerCycleCs);
    return 0;
  }
  const int rc = usbHost().reset(handle);
  if (rc < 0) return errnoOf(rc);
  releaseCurrentInterfaces(row, handle);
  return 0;
}

}  // namespace

// A probe on a row nobody holds open: a temporary handle claims the interface and is closed again
// at once. A row that already has a handle answers PROTO. The body is row, port and interface.
int claimInterface(UsbConnection& c, const UsbRequestHeader& h) {
  uint8_t body[3];
  if (!readBody(c, body, sizeof body)) return c.sendStatus(h, USB_STATUS_FAILED, USB_ERR_PROTO);
  const int row = body[0];
  // Presence is checked before the mutex; the handle test below runs under it.
  if (!isUsbDevicePresentOnPort(row, body[1])) return c.sendStatus(h, USB_STATUS_FAILED, USB_ERR_NODEV);
  int32_t error = 0;
  {
    RowMutex hold(row);
    UsbDeviceRow& r = usbDeviceTable[row];
    int32_t probe = -1;
    if (r.usbfsHandle >= 0) {
      error = USB_ERR_PROTO;
    } else if (!r.openDevice(O_RDWR, &probe)) {
      error = errno ? errno : USB_ERR_NODEV;
    } else {
      const int rc = usbHost().claimInterface(probe, body[2]);
      if (rc < 0) error = errnoOf(rc);
      usbHost().closeDevice(probe);  // gives the claim back
    }
  }
  return sendStatusFor(c, h, error);
}

int releaseUsbInterface(UsbConnection& c, const UsbRequestHeader& h) {
  uint8_t body[3];
  int row, result;
  RowUse use;
  // beginRowRequest has already answered REFUSED for a row owned by another connection.
  if (!beginRowRequest(c, h, body, sizeof body, &row, &use, &result)) return result;
  int32_t error = 0;
  {
    RowMutex hold(row);
    const int handle = usbDeviceTable[row].usbfsHandle;
    // Without an open handle there is nothing to release, and the answer is PROTO.
    if (handle < 0) error = USB_ERR_PROTO;
    else if (const int rc = usbHost().releaseInterface(handle, body[2]); rc < 0) error = errnoOf(rc);
  }
  return sendStatusFor(c, h, error);
}

int disconnectUsbDevice(UsbConnection& c, const UsbRequestHeader& h) {
  uint8_t body[2];
  int row, result;
  RowUse use;
  if (!beginRowRequest(c, h, body, sizeof body, &row, &use, &result, true)) return result;
  const int port = body[1];
  if (use == RowUse::Mine) abortAllUrbs(c, row);  // its CANCELLED completions go out first
  int32_t error = 0;
  {
    RowMutex hold(row);
    UsbDeviceRow& r = usbDeviceTable[row];
    // Ownership is checked again under the mutex, because abortAllUrbs released it.
    const bool mine = r.rowState() == UsbRowState::IN_USE && r.owner == &c;
    if (mine) {
      // A reset error is only the answer; the row is released in any case.
      if (r.usbfsHandle >= 0) error = resetForDisconnect(r, row, r.usbfsHandle);
      c.closeRowHandle(row);
      freeUrbList(r.transfers);  // the closed handle gave back what was in flight
      // Published before the owner is cleared. Its LED and power-off handling runs here, and a
      // later power-off of the same port only moves the deadline.
      publishUsbDeviceReleased(row);
      r.owner = nullptr;
      r.currentConfigIndex = -1;
      r.setRowState(UsbRowState::PRESENT);
    } else if (r.rowState() == UsbRowState::PRESENT && r.port == port) {
      r.currentConfigIndex = -1;
    }
  }
  return sendStatusFor(c, h, error);
}

int clearUsbEndpointHalt(UsbConnection& c, const UsbRequestHeader& h) {
  uint8_t body[3];
  int row, result;
  RowUse use;
  if (!beginRowRequest(c, h, body, sizeof body, &row, &use, &result)) return result;
  int32_t error = 0;
  {
    RowMutex hold(row);
    UsbDeviceRow& r = usbDeviceTable[row];
    const uint32_t word = r.vendorProductWord();
    if (r.rowState() != UsbRowState::IN_USE || r.owner != &c || r.usbfsHandle < 0) {
      error = USB_ERR_PROTO;
    } else if (isUsbQuirkDevice(UsbQuirk::AlwaysConfigureNoClearHalt, word) ||
               isUsbQuirkDevice(UsbQuirk::NoClearHalt, word)) {
      error = 0;
    } else {
      const int rc = isUsbQuirkDevice(UsbQuirk::ResetEndpointForClearHalt, word)
                         ? usbHost().resetEndpoint(r.usbfsHandle, body[2])
                         : usbHost().clearHalt(r.usbfsHandle, body[2]);
      // Every failure is answered NODEV, whatever errno the host reported.
      if (rc < 0) error = USB_ERR_NODEV;
    }
  }
  return sendStatusFor(c, h, error);
}

int resetDevice(UsbConnection& c, const UsbRequestHeader& h) {
  uint8_t body[2];
  int row, result;
  RowUse use;
  if (!beginRowRequest(c, h, body, sizeof body, &row, &use, &result)) return result;
  int32_t error = 0;
  {
    RowMutex hold(row);
    UsbDeviceRow& r = usbDeviceTable[row];
    // A row taken meanwhile is no longer this connection's to reset.
    const bool allowed = r.rowState() != UsbRowState::IN_USE || r.owner == &c;
    if (allowed && r.usbfsHandle >= 0) {
      int rc;
      if (isUsbQuirkDevice(UsbQuirk::HardResetForReset, r.vendorProductWord())) {
        // For this quirk the hard reset's result is ignored, so the reset always counts as done.
        usbHost().hardReset(r.usbfsHandle);
        rc = 0;
      } else {
        rc = usbHost().reset(r.usbfsHandle);
      }
      if (rc < 0) {
        // On power-switch models a failed reset becomes a 1 s power cycle, answered OK.
        if (usbPowerSwitchModel()) powerOffUsbPortFor(r.port - 1, kPowerCycleCs);
        else error = errnoOf(rc);
      }
    }
  }
  return sendStatusFor(c, h, error);
}

int abortUsbEndpoint(UsbConnection& c, const UsbRequestHeader& h) {
  uint8_t body[3];
  int row, result;
  RowUse use;
  if (!beginRowRequest(c, h, body, sizeof body, &row, &use, &result)) return result;
  bool open;
  {
    RowMutex hold(row);
    const UsbDeviceRow& r = usbDeviceTable[row];
    // Only the owner's open handle qualifies; the abort itself runs after the mutex is released.
    open = r.rowState() == UsbRowState::IN_USE && r.owner == &c && r.usbfsHandle >= 0;
  }
  if (!open) return c.sendStatus(h, USB_STATUS_FAILED, USB_ERR_PROTO);
  // The CANCELLED completions of transfers not in flight precede the reply.
  abortEndpointUrbs(c, row, body[2]);
  return c.sendStatus(h, USB_STATUS_OK, 0);
}

int discardUrbByTag(UsbConnection& c, const UsbRequestHeader& h) {
  uint8_t body[4];
  if (!readBody(c, body, sizeof body)) return c.sendStatus(h, USB_STATUS_FAILED, USB_ERR_PROTO);
  // The tag is the big-endian 32-bit body.
  const uint32_t tag = getBe32(body);
  int cancelledRow = -1;
  // Rows are scanned from the highest index down, and only the first owned row holding the tag is
  // handled. A tag that is not found is still answered OK.
  for (int row = USB_MAXDEVS - 1; row >= 0; --row) {
    UsbDeviceRow& r = usbDeviceTable[row];
    RowMutex hold(row);
    if (r.owner != &c) continue;
    if (UrbRequest* request = findUrbByTag(r, tag)) {
      discardUrb(r, request);
      // A transfer that never reached the kernel (queued behind another on
      // its endpoint) has no reap to come: it is answered CANCELLED now.
      if (request->inKernel == 0) {
        request->flags.fetch_or(URB_ABORT);
        cancelledRow = row;
      }
      break;
    }
  }
  // The CANCELLED completion goes out after the mutex is released and before the OK reply.
  if (cancelledRow >= 0) sendAbortedCompletions(c, cancelledRow);
  return c.sendStatus(h, USB_STATUS_OK, 0);
}
