/*
 * Publishes a USB device row's life to the outside: attach, detach, a client's connect and its
 * release. Each publish function first requires a valid row whose port lies in 1 .. usb_ports_phy
 * and at most 20. It then updates the per-port use counter and LED, or the single status LED on
 * other models, and writes the row's status parameters. It then pushes a notification event
 * through the installed UsbEventHooks and signals the relay. A release that leaves a port without
 * clients may also schedule a power-off of that port. getUsbDeviceInfo reads one item of a row
 * under the device table lock, including the owner address noted per row and cleared on release.
 */
#include "usbserver/devices/publishedparams.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "params/identity/productparams.h"
#include "params/store/paramstore.h"
#include "params/types/intparam.h"
#include "params/types/paramflags.h"
#include "params/types/stringparam.h"
#include "usbserver/devices/portpower.h"
#include "usbserver/devices/usbdevicetable.h"
#include "usbserver/hooks.h"

// Adding 100 per device and 1 per client keeps both in one value: 102 is one device with two
// clients, so value % 100 counts clients and a multiple of 100 means nobody is connected.
std::atomic<int32_t> usbPortUseCounters[20];
// Used only on models without per-port LEDs; the release that brings it back to 0 restores the
// status LED's address pattern.
std::atomic<int32_t> usbConnectedCount{0};

namespace {

// Loaded on every publication, so setUsbEventHooks can install or remove the table at any time;
// null means no events and no relay signals.
std::atomic<const UsbEventHooks*> eventHooks{nullptr};
// One IPv4 word per table row; 0 means no address and is shown as "----".
std::atomic<uint32_t> ownerAddresses[USB_TABLE_ROWS];

// 088e:5036 stays off this long after its release when the port has no
// power-off time of its own.
constexpr int kLongPowerOffTicks = 300;

// A missing sw_features parameter counts as no feature bits, so FEATURE_BEEPER is then off.
uint32_t swFeatures() {
  IntParam* p = paramStore.findInt("sw_features");
  return p ? static_cast<uint32_t>(p->value()) : 0;
}

// The bound of 20 keeps port - 1 inside usbPortUseCounters. For example, with usb_ports_phy 4 a
// row on port 5 is rejected and nothing about it is published.
bool validRowAndPort(int row) {
  if (!isUsbRowIndexValid(row)) return false;
  const int port = usbDeviceTable[row].port;
  return port >= 1 && port <= static_cast<int>(productParams().usb_ports_phy) && port <= 20;
}

// Parameter names end in the 1-based row number: row 0 with stem "usb_manu_" writes "usb_manu_1".
// A missing parameter is skipped silently.
void setRowText(const char* stem, int row, const char* text) {
  if (StringParam* p = paramStore.findString((stem + std::to_string(row + 1)).c_str()))
    p->setStatusValue(text);
}

void setRowNumber(const char* stem, int row, int value) {
  if (IntParam* p = paramStore.findInt((stem + std::to_string(row + 1)).c_str())) p->setStatusValue(value);
}

// Falls back to missing when the parameter does not exist.
std::string rowText(const char* stem, int row, const char* missing) {
  StringParam* p = paramStore.findString((stem + std::to_string(row + 1)).c_str());
  return p ? p->getText() : std::string(missing);
}

// The event's strings point into the row's own fields; owner is null for attach and detach.
void pushEvent(uint32_t code, int row, const char* owner) {
  const UsbEventHooks* hooks = eventHooks.load();
  if (!hooks || !hooks->pushDeviceEvent) return;
  const UsbDeviceRow& r = usbDeviceTable[row];
  hooks->pushDeviceEvent({code, r.port, r.manufacturer, r.product, r.serial, owner});
}

// Port 1 sends the code as given; every other port sends it times 16, so USB_RELAY_ATTACHED
// (0x1000) becomes 0x10000 for ports 2 .. 20 alike.
void signalRelay(int port, int port1Code) {
  const UsbEventHooks* hooks = eventHooks.load();
  if (hooks && hooks->signalRelayEvent) hooks->signalRelayEvent(port == 1 ? port1Code : port1Code * 16);
}

void setPortLed(int port, int state) {
  const UsbBoardHooks* hooks = usbBoardHooks();
  if (hooks && hooks->setPortLed) hooks->setPortLed(port, state);
}

void formatOwnerAddress(uint32_t word, char* out, int size) {
  if (!word) {
    std::snprintf(out, static_cast<size_t>(size), "----");
    return;
  }
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&word);
  std::snprintf(out, static_cast<size_t>(size), "%03d.%03d.%03d.%03d", b[0], b[1], b[2], b[3]);
}

}  // namespace

void setUsbEventHooks(const UsbEventHooks* hooks) { eventHooks.store(hooks); }

// Zeroes all 20 port counters and the single-LED count.
void resetUsbPortUseCounters() {
  for (auto& c : usbPortUseCounters) c.store(0);
  usbConnectedCount.store(0);
}

// The product ids listed have one LED per port; every other id takes the single status LED path in
// the publish functions.
bool hasUsbPortLeds() {
  switch (productParams().product_id) {
    case 332: case 337: case 339: case 345: case 347: case 353: case 356: case 365: case 366: case 367:
      return true;
    default:
      return false;
  }
}

// Rows outside the table are ignored.
void noteUsbRowOwnerAddress(int row, uint32_t ip4Word) {
  if (row >= 0 && row < USB_TABLE_ROWS) ownerAddresses[row].store(ip4Word);
}

void publishUsbDeviceAdded(int row) {
  if (!validRowAndPort(row)) return;
  UsbDeviceRow& r = usbDeviceTable[row];
  const int port = r.port;
  // The attach event is pushed before the card-reader check, so it goes out for the card reader
  // too.
  pushEvent(USB_EVENT_ATTACHED, row, nullptr);
  int cardReader = 0;
  // Whenever the board answers the query, whatever state it reports, port 1 gets no LED, beep,
  // parameters or relay signal.
  if (port == 1 && queryUsbCardReader(&cardReader)) return;  // port 1 is the card reader's
  if (hasUsbPortLeds()) {
    // fetch_add returns the old value, so the LED turns to 1 only when the port had neither
    // devices nor clients; otherwise it keeps its current state.
    if (usbPortUseCounters[port - 1].fetch_add(100) == 0) setPortLed(port, 1);
    const UsbBoardHooks* hooks = usbBoardHooks();
    if ((swFeatures() & FEATURE_BEEPER) && hooks && hooks->beep) hooks->beep();
  }
  // Empty descriptor strings are shown as "?".
  setRowText("usb_manu_", row, r.manufacturer[0] ? r.manufacturer : "?");
  setRowText("usb_prod_", row, r.product[0] ? r.product : "?");
  setRowText("usb_sern_", row, r.serial[0] ? r.serial : "?");
  setRowNumber("usb_slot_", row, port);
  // Four hex digits and the terminator fit in 8 bytes.
  char id[8];
  std::snprintf(id, sizeof id, "%04x", r.idVendor & 0xffff);
  setRowText("usb_vendid_", row, id);
  std::snprintf(id, sizeof id, "%04x", r.idProduct & 0xffff);
  setRowText("usb_prodid_", row, id);
  setRowText("usb_owner_", row, "Available");
  signalRelay(port, USB_RELAY_ATTACHED);
}

void publishUsbDeviceRemoved(int row) {
  if (!validRowAndPort(row)) return;
  const int port = usbDeviceTable[row].port;
  pushEvent(USB_EVENT_DETACHED, row, nullptr);
  if (hasUsbPortLeds()) {
    std::atomic<int32_t>& counter = usbPortUseCounters[port - 1];
    int32_t value = counter.fetch_sub(100) - 100;
    // Connections counted without a device, or a count gone below zero,
    // leave nothing to show.
    if ((value >= 1 && value <= 99) || (value < 0 && value % 100 == 0)) {
      // For example, a value of 3 after the subtraction (clients but no device) or -200 becomes 0
      // and turns the LED off. A value such as -97 is left as it is and the LED is not changed.
      counter.store(0);
      value = 0;
    }
    if (value == 0) setPortLed(port, 0);
  }
  setRowText("usb_manu_", row, "-");
  setRowText("usb_prod_", row, "-");
  setRowText("usb_sern_", row, "-");
  setRowText("usb_owner_", row, "-");
  // The id fields become empty while the text fields show "-".
  setRowText("usb_vendid_", row, "");
  setRowText("usb_prodid_", row, "");
  setRowNumber("usb_slot_", row, 0);
  signalRelay(port, USB_RELAY_DETACHED);
}

void publishUsbDeviceConnected(int row, const char* clientName) {
  if (!validRowAndPort(row)) return;
  const int port = usbDeviceTable[row].port;
  if (hasUsbPortLeds()) {
    // The old value being a multiple of 100 means this is the port's first client (100 becomes
    // 101), which switches the LED to 2.
    if (usbPortUseCounters[port - 1].fetch_add(1) % 100 == 0) setPortLed(port, 2);
  } else {
    const UsbBoardHooks* hooks = usbBoardHooks();
    if (hooks && hooks->showUsbInUse) hooks->showUsbInUse();
    usbConnectedCount.fetch_add(1);
  }
  char inUse[4];
  char address[20];
  // Item 5 is non-empty only while the row is IN_USE, and item 4 is at least "----", so the owner
  // text is written exactly when the row is in use.
  if (getUsbDeviceInfo(row, 5, inUse, sizeof inUse) > 0 && getUsbDeviceInfo(row, 4, address, sizeof address) > 0) {
    char owner[80];
    if (clientName && clientName[0])
      std::snprintf(owner, sizeof owner, "%s (%s)", clientName, address);
    else
      std::snprintf(owner, sizeof owner, "%s", address);
    setRowText("usb_owner_", row, owner);
  }
  // The owner string is a temporary that lives only until pushDeviceEvent returns.
  pushEvent(USB_EVENT_CONNECTED, row, rowText("usb_owner_", row, "- ? -").c_str());
  signalRelay(port, USB_RELAY_CONNECTED);
}

void publishUsbDeviceReleased(int row) {
  if (!validRowAndPort(row)) return;
  UsbDeviceRow& r = usbDeviceTable[row];
  const int port = r.port;
  if (hasUsbPortLeds()) {
    std::atomic<int32_t>& counter = usbPortUseCounters[port - 1];
    int32_t value = counter.load();
    // One is taken only when the counter has a client share, so a release with no counted client
    // leaves the device share intact.
    if (value % 100 != 0) value = counter.fetch_sub(1) - 1;
    if (value % 100 == 0) {
      // When the last client is gone, the LED shows 1 if a device is still counted, otherwise 0.
      setPortLed(port, value >= 100 ? 1 : 0);
      int ticks = 0;
      // This parameter is named by the 1-based port, not by the row. A value of 3 gives 30 ticks,
      // that is 0.3 s off.
      if (IntParam* p = paramStore.findInt(("zov_poffdura_" + std::to_string(port)).c_str()))
        ticks = p->value() * 10;
      // With no configured duration, rows that need a long power-off stay off 300 ticks (3 s).
      if (ticks == 0 && r.needsLongPowerOff()) ticks = kLongPowerOffTicks;
      if (ticks > 0) powerOffUsbPortFor(port - 1, ticks);
    }
  } else if (usbConnectedCount.fetch_sub(1) - 1 == 0) {
    const UsbBoardHooks* hooks = usbBoardHooks();
    if (hooks && hooks->showAddressPattern) hooks->showAddressPattern();
  }
  // The event carries the owner text from before it is reset to "Available".
  pushEvent(USB_EVENT_DISCONNECTED, row, rowText("usb_owner_", row, "- ? -").c_str());
  setRowText("usb_owner_", row, "Available");
  // Clearing the word makes item 4 show "----" until the next connect.
  ownerAddresses[row].store(0);
  signalRelay(port, USB_RELAY_RELEASED);
}

// Returns -1 for a null or empty buffer, an invalid row, or a row that is not present. Otherwise
// it returns the length stored, which is 0 for a text that did not fit or a row not in use. The
// lock is held for the whole read.
int getUsbDeviceInfo(int row, int item, char* out, int size) {
  if (!out || size <= 0 || !isUsbRowIndexValid(row)) return -1;
  lockUsbDeviceTable(1);
  const UsbDeviceRow& r = usbDeviceTable[row];
  if (!r.isPresent()) {
    lockUsbDeviceTable(0);
    return -1;
  }
  out[0] = 0;
  const size_t room = static_cast<size_t>(size);
  switch (item) {
    case 1: case 2: case 3: {
      const char* text = item == 1 ? r.manufacturer : item == 2 ? r.product : r.serial;
      // A text that does not fit is left empty rather than truncated: "ACME" into 4 bytes stays
      // empty.
      if (std::strlen(text) < room) std::snprintf(out, room, "%s", text);
      break;
    }
    case 4:
      // The full address needs 16 bytes and "----" needs 5.
      formatOwnerAddress(ownerAddresses[row].load(), out, size);
      break;
    case 5:
      if (r.rowState() == UsbRowState::IN_USE) std::snprintf(out, room, "1");
      break;
    case 6:
      std::snprintf(out, room, "0x%04X", r.idProduct & 0xffff);
      break;
    case 7:
      std::snprintf(out, room, "0x%04X", r.idVendor & 0xffff);
      break;
    default:
      std::snprintf(out, room, "id err !!");
      break;
  }
  lockUsbDeviceTable(0);
  return static_cast<int>(std::strlen(out));
}
