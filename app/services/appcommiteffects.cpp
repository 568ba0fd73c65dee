/*
 * Implements CommitEffects on the board device and an optional network interface, routing port
 * power, the relay and the display to the device. A separate atomic device pointer serves the
 * address LED handler that setAddressLedDevice installs in the network layer.
 */
#include "app/services/appcommiteffects.h"

#include <atomic>
#include <cstdint>

#include "app/board/gpiodevice.h"
#include "app/board/statusdisplay.h"
#include "maint/storage/removablemedium.h"
#include "maint/storage/slotinfolog.h"
#include "net/address/addressled.h"
#include "net/hooks.h"
#include "net/interface/netinterface.h"

namespace {

constexpr int kDisplayBoard = 278;

// Atomic because the network layer may run the handler while the device is being set.
std::atomic<GpioDevice*> addressLedDevice{nullptr};

void showAddressPattern(int addressOk) {
  GpioDevice* device = addressLedDevice.load();
  if (!device) return;
  if (addressOk)
    device->showAddressOkPattern();
  else
    device->showNoAddressPattern();
}

}  // namespace

AppCommitEffects::AppCommitEffects(GpioDevice& board, NetInterface* lan) : board_(board), lan_(lan) {}

void AppCommitEffects::setPortPower(int output, bool on) { board_.setOutput(output, on); }

void AppCommitEffects::setRelay(bool on) { board_.setRelay(on); }

// True only on board 278 with a display object present.
bool AppCommitEffects::hasDisplay() { return board_.boardId() == kDisplayBoard && board_.statusDisplay() != nullptr; }

void AppCommitEffects::showDisplay(const char* code, int flags) {
  StatusDisplay* display = board_.statusDisplay();
  // A null or empty code is ignored; a one-character code is shown with its terminating 0 as the
  // second character.
  if (!display || !code || !code[0]) return;
  display->show(code[0], code[1], flags);
}

int AppCommitEffects::displayPowerState() {
  StatusDisplay* display = board_.statusDisplay();
  // DISP_FROZEN and any other bits are masked off, leaving only the two supply bits.
  return display ? display->powerState() & (DISP_PSU1_FAILED | DISP_PSU2_FAILED) : 0;
}

int AppCommitEffects::linkState() {
  // With no interface, or no open socket, the link counts as good.
  if (!lan_ || lan_->socketFd() < 0) return LINK_STATE_GOOD;
  uint32_t mask = 0;  // stays 0 when the PHY cannot be read
  // The result of the read is ignored; the mask stays 0 if nothing is written.
  lan_->getLinkState(&mask);
  return static_cast<int>(mask);
}

int AppCommitEffects::storageMediumState() { return removableMedium.state(); }

void AppCommitEffects::writeSlot1InfoLog(const char* directory) { ::writeSlot1InfoLog(directory); }

void setAddressLedDevice(GpioDevice* device) {
  addressLedDevice.store(device);
  // A null device also removes the handler, so no pattern is requested afterwards.
  setAddressLedHandler(device ? showAddressPattern : nullptr);
}
