// SET_CONFIGURATION: selects a configuration (and alternate settings) of a
// device this connection has connected.
#include <fcntl.h>

#include <cerrno>
#include <new>
#include <vector>

#include "platform/usb/usbhost.h"
#include "usbserver/connections/usbconnection.h"
#include "usbserver/devices/usbdevicetable.h"
#include "usbserver/devices/usbquirks.h"
#include "usbserver/protocol/handlersupport.h"
#include "usbserver/protocol/usbhandlers.h"
#include "usbserver/protocol/wireprotocol.h"
#include "usbserver/transfers/urbengine.h"

namespace {

// Devices of this vendor are unconfigured (value 0) by a hard reset instead of SET_CONFIGURATION
// 0.
constexpr uint16_t kVendorHardUnconfigure = 0x0d46;

// An error of 0 with failed set means the client is answered OK while the device is still flagged
// for reset.
struct Outcome {
  int32_t error = 0;      // errno to answer, 0 OK
  bool failed = false;    // a failure of the device: flag it for reset
};

// Steps on the owner's open handle; the row mutex is held.
Outcome configure(UsbDeviceRow& r, int row, int value, const std::vector<uint8_t>& pairs) {
  Outcome out;
  const int handle = r.usbfsHandle;
  const uint32_t word = r.vendorProductWord();
  // These quirks force the configuration request to the device even when the value is already
  // current.
  const bool alwaysToDevice = isUsbQuirkDevice(UsbQuirk::HardResetBeforeConfig, word) ||
                              isUsbQuirkDevice(UsbQuirk::AlwaysConfigureNoClearHalt, word);
  // For this quirk, configuration 1 is only recorded locally as index 0, and the device gets no
  // request at all.
  if (isUsbQuirkDevice(UsbQuirk::LocalConfigOne, word) && value == 1 && r.descriptors.configTable) {
    r.currentConfigIndex = 0;
    return out;
  }
  const UsbConfigEntry* current = r.descriptors.entry(r.currentConfigIndex);
  // Value 0 never takes this shortcut, because unconfiguring always reaches the device.
  if (value != 0 && current && !alwaysToDevice && current->configurationValue() == value) {
    // Already current on this handle: the alternate settings asked for
    // still apply.
    for (size_t i = 0; i + 1 < pairs.size(); i += 2)
      if (const int rc = usbHost().setInterface(handle, pairs[i], pairs[i + 1]); rc < 0) return {errnoOf(rc), true};
    return out;
  }

  // The old interfaces are released and the index cleared before any change, so a failure below
  // leaves no configuration recorded.
  releaseCurrentInterfaces(row, handle);
  r.currentConfigIndex = -1;

  if (value == 0) {
    if (r.descriptors.idVendor() != kVendorHardUnconfigure) {
      const int rc = usbHost().setConfiguration(handle, 0);
      if (rc < 0) out = {errnoOf(rc), true};
      return out;
    }
    // Fallbacks: ENOTTY or ENODEV try a plain reset, and its errno is the answer. Any other
    // hard-reset failure flags the device but the reply stays OK.
    const int hard = usbHost().hardReset(handle);
    if (hard == 0) return out;
    if (hard == -ENOTTY || hard == -ENODEV) {
      const int rc = usbHost().reset(handle);
      if (rc < 0) out = {errnoOf(rc), true};
      return out;
    }
    out.failed = true;  // the reply stays OK
    return out;
  }

  // With HardResetBeforeConfig, value 2 runs hardReset (result ignored), then SET_CONFIGURATION 0,
  // then 2. Value 1 skips the hard reset and unconfigure unless another quirk asks for it.
  const bool hardFirst = isUsbQuirkDevice(UsbQuirk::HardResetBeforeConfig, word) && value > 1;
  if (hardFirst) usbHost().hardReset(handle);
  if (hardFirst || isUsbQuirkDevice(UsbQuirk::UnconfigureFirst, word) ||
      isUsbQuirkDevice(UsbQuirk::AlwaysConfigureNoClearHalt, word))
    usbHost().setConfiguration(handle, 0);
  if (const int rc = usbHost().setConfiguration(handle, value); rc < 0) return {errnoOf(rc), true};
  // The index is looked up only after the device accepted the value; a value with no descriptor
  // entry answers USB_ERR_NOCONFIG and flags the device.
  const int index = r.descriptors.findConfiguration(value);
  const UsbConfigEntry* entry = r.descriptors.entry(index);
  if (!entry) return {USB_ERR_NOCONFIG, true};
  r.currentConfigIndex = index;
  // At most USB_MAX_CONFIG_INTERFACES interfaces are claimed; the first failed claim stops the
  // loop.
  const int n = entry->numInterfaces() < USB_MAX_CONFIG_INTERFACES ? entry->numInterfaces() : USB_MAX_CONFIG_INTERFACES;
  for (int i = 0; i < n; ++i)
    if (const int rc = usbHost().claimInterface(handle, entry->interfaces[i]); rc < 0) return {errnoOf(rc), true};
  // The pairs are (interface, alternate setting) bytes, applied in order after all claims.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2)
    if (const int rc = usbHost().setInterface(handle, pairs[i], pairs[i + 1]); rc < 0) return {errnoOf(rc), true};
  return out;
}

}  // namespace

// The body is row, port, configuration value and pair count; when it cannot be read, -1 is
// returned without a reply. Pairs follow only when the value and the count are both non-zero.
int setConfiguration(UsbConnection& c, const UsbRequestHeader& h) {
  uint8_t body[4];
  if (!readBody(c, body, sizeof body)) return -1;
  const int row = body[0];
  const int port = body[1];
  const int value = body[2];
  const int count = body[3];
  Outcome result;
  std::vector<uint8_t> pairs;
  if (value != 0 && count != 0) {
    bool memory = true;
    try {
      // The count is a byte, so at most 510 bytes are read.
      pairs.resize(static_cast<size_t>(count) * 2);
    } catch (const std::bad_alloc&) {
      memory = false;
    }
    // These failures are kept and the ownership checks still run, so a row owned by another
    // connection is answered REFUSED first.
    if (!memory) result = {USB_ERR_NOMEM, true};
    else if (!readBody(c, pairs.data(), static_cast<int>(pairs.size()))) result = {USB_ERR_PROTO, true};
  }

  const RowUse use = rowUseFor(c, row, port);
  if (use == RowUse::Theirs) return c.sendStatus(h, USB_STATUS_REFUSED, USB_REFUSED_OWNED);
  // Without an earlier error, only this connection's own row goes on; anything else is answered
  // NODEV.
  if (!result.error && use != RowUse::Mine) return c.sendStatus(h, USB_STATUS_FAILED, USB_ERR_NODEV);

  if (!result.error) {
    abortAllUrbs(c, row);  // on this task: its CANCELLED completions go out now
    // The state is checked again under the row mutex, because the row may have changed since
    // rowUseFor.
    muxIn(row);
    UsbDeviceRow& r = usbDeviceTable[row];
    if (r.rowState() != UsbRowState::IN_USE || r.owner != &c) {
      result = {USB_ERR_NODEV, false};  // taken meanwhile
    } else if (r.usbfsHandle < 0 && !r.openDevice(O_RDWR)) {
      result = {errno ? errno : USB_ERR_NODEV, true};
    } else {
      // A handle without an event source is watched, so its completions get reaped.
      if (!r.eventSource) c.watchRowHandle(row);
      result = configure(r, row, value, pairs);
    }
    unlockUsbDeviceRow(row);
  }

  // Only a failure on this connection's own device leaves it flagged: its
  // transfers are aborted and the loop resets and closes it.
  if (result.failed && use == RowUse::Mine) {
    abortAllUrbs(c, row);
    // The mutex was dropped after configure, so ownership is checked again before resetPending is
    // set.
    muxIn(row);
    UsbDeviceRow& r = usbDeviceTable[row];
    if (r.rowState() == UsbRowState::IN_USE && r.owner == &c) r.resetPending = 1;
    unlockUsbDeviceRow(row);
  }
  return sendStatusFor(c, h, result.error);
}
