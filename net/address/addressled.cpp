/*
 * Keeps the installed LED handler in an atomic and passes each address report to it; with no
 * handler the report is dropped.
 */
#include "net/address/addressled.h"
#include "net/hooks.h"

#include <atomic>

namespace {
std::atomic<AddressLedHandler> ledHandler{nullptr};
}

void setAddressLedHandler(AddressLedHandler handler) { ledHandler.store(handler); }

void showAddressLed(int addressOk) {
  AddressLedHandler handler = ledHandler.load();
  if (handler) handler(addressOk);
}
