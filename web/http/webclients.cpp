/*
 * Shares one mutex-guarded table of client slots among connections. A connection takes a slot,
 * marks it idle while it waits between requests, and releases it when it closes. Client addresses
 * are normalised first, so an IPv4-mapped client counts under its IPv4 address. Each claim raises
 * the slot's generation, so an earlier holder's handle stops matching.
 */
#include "web/http/webclients.h"

#include <netinet/in.h>

#include <mutex>

namespace {

struct Slot {
  bool used = false;
  bool idle = false;
  // Raised on every claim; a handle holds the slot only while its copy equals this.
  uint32_t generation = 0;
  IpAddress client;
};

std::mutex slotsMutex;
Slot slots[kWebClientSlots];

// An IPv4 client of a dual-stack listener counts as its IPv4 address.
IpAddress plain(const IpAddress& client) {
  IpAddress address;
  if (client.isIp6() && IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(client.ip6Bytes())))
    address.fromIp4Word(client.ip4Word());
  else
    address.assign(client);
  return address;
}

int countFor(const IpAddress& client) {
  int count = 0;
  for (const Slot& s : slots) count += s.used && s.client.equals(client) ? 1 : 0;
  return count;
}

WebClientSlot claim(int index, const IpAddress& client) {
  Slot& s = slots[index];
  s.used = true;
  s.idle = false;
  ++s.generation;
  s.client.assign(client);
  return WebClientSlot{index, s.generation};
}

bool holds(const WebClientSlot& slot) {
  return slot.index >= 0 && slot.index < kWebClientSlots && slots[slot.index].used &&
         slots[slot.index].generation == slot.generation;
}

}  // namespace

WebClientSlot takeWebClientSlot(const IpAddress& from) {
  const IpAddress client = plain(from);
  std::lock_guard<std::mutex> lock(slotsMutex);
  // Taking over the address's own idle slot leaves its count unchanged, so the per-address limit
  // still holds.
  if (countFor(client) >= kWebSlotsPerAddress) {
    // The address used its share: only one of its own idle connections
    // can make room.
    for (int i = 0; i < kWebClientSlots; ++i)
      if (slots[i].used && slots[i].idle && slots[i].client.equals(client)) return claim(i, client);
    return WebClientSlot{};
  }
  for (int i = 0; i < kWebClientSlots; ++i)
    if (!slots[i].used) return claim(i, client);
  // With no free slot, an idle slot of any address is taken over.
  for (int i = 0; i < kWebClientSlots; ++i)
    if (slots[i].idle) return claim(i, client);
  return WebClientSlot{};
}

void releaseWebClientSlot(const WebClientSlot& slot) {
  std::lock_guard<std::mutex> lock(slotsMutex);
  // A stale handle frees nothing, so a slot that was taken over stays with its new holder.
  if (!holds(slot)) return;
  slots[slot.index].used = false;
  slots[slot.index].idle = false;
}

bool markWebClientIdle(const WebClientSlot& slot, bool idle) {
  // A connection without a slot can never be taken over, so it always counts as held.
  if (slot.index < 0) return true;
  std::lock_guard<std::mutex> lock(slotsMutex);
  if (!holds(slot)) return false;
  slots[slot.index].idle = idle;
  return true;
}

bool webClientSlotHeld(const WebClientSlot& slot) {
  if (slot.index < 0) return true;
  std::lock_guard<std::mutex> lock(slotsMutex);
  return holds(slot);
}

int webClientSlotsInUse(const IpAddress* from) {
  const IpAddress client = from != nullptr ? plain(*from) : IpAddress();
  std::lock_guard<std::mutex> lock(slotsMutex);
  int count = 0;
  for (const Slot& s : slots) count += s.used && (from == nullptr || s.client.equals(client)) ? 1 : 0;
  return count;
}
