/*
 * Keeps a fixed ring of notification events that one producer fills and two consumers, mail and
 * trap, drain, all under one mutex. push writes at writeIndex_, bumps that slot's generation and
 * sets its bit in both pending masks. The mail side copies and clears its bits in a single call.
 * The trap side copies its candidates with their generations first and confirms them later through
 * trapsDone, which clears a bit only if the slot was not rewritten in between. Every accessor
 * hands out copies or plain values, so no caller keeps a pointer into the ring after the lock is
 * released.
 */
#include "notify/eventring.h"

#include <cstring>

void copyEventText(char* field, int width, const char* text) {
  // A field of zero or negative width is left untouched, not even terminated.
  if (width <= 0) return;
  if (!text || !text[0]) text = NOTIFY_MISSING_TEXT;
  // strnlen reads at most width bytes, so n equals width exactly when the text does not fit.
  // Example: width 8, "abcdef" then the two bytes 0xC3 0xA9: n = 8 is cut to 7, text[7] is a
  // continuation byte, so n steps back to 6 and "abcdef" is stored.
  size_t n = strnlen(text, static_cast<size_t>(width));
  if (n > static_cast<size_t>(width - 1)) {
    n = static_cast<size_t>(width - 1);
    // Step back over continuation bytes to the start of a cut character.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(field, text, n);
  field[n] = 0;
}

EventRing::EventRing() {
  for (int i = 0; i < NOTIFY_RING_SIZE; ++i) {
    std::memset(&entries_[i], 0, sizeof entries_[i]);
    // A value of -1 marks a slot that no event has written yet.
    entries_[i].value = -1;
    generations_[i] = 0;
  }
}

void EventRing::push(uint32_t code, int32_t value, const char* manufacturer, const char* product,
                     const char* serial, const char* host) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int index = writeIndex_;
  NotifyEvent& e = entries_[index];
  e.code = code;
  e.value = value;
  if (!notifyEventKeepsTexts(code)) {
    copyEventText(e.manufacturer, sizeof e.manufacturer, manufacturer);
    copyEventText(e.product, sizeof e.product, product);
    copyEventText(e.serial, sizeof e.serial, serial);
    copyEventText(e.host, sizeof e.host, host);
  }
  // linkMask_ follows the value of the latest link event; linkLost compares it with 0.
  if (code == NOTIFY_NETWORK_LINK) linkMask_ = value;
  // The new generation makes stale trap confirmations for this slot miss in trapsDone, so the new
  // event keeps its trap bit.
  generations_[index]++;
  pendingMail_ |= 1u << index;
  pendingTrap_ |= 1u << index;
  // After 16 pushes writeIndex_ is back at 0, the oldest slot.
  writeIndex_ = (index + 1) % NOTIFY_RING_SIZE;
}

int EventRing::trapCandidates(uint32_t disabled, NotifyEvent* copies, int* indexes, uint32_t* generations) {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (int n = 0; n < NOTIFY_RING_SIZE; ++n) {
    // Scanning from writeIndex_ visits the oldest slot first and the newest last.
    const int index = (writeIndex_ + n) % NOTIFY_RING_SIZE;
    // Skips a slot whose trap bit is clear, or whose code bits are all inside disabled.
    if (!(pendingTrap_ & (1u << index)) || !(entries_[index].code & ~disabled)) continue;
    copies[count] = entries_[index];
    indexes[count] = index;
    generations[count] = generations_[index];
    ++count;
  }
  return count;
}

void EventRing::trapsDone(const int* indexes, const uint32_t* generations, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < count; ++i)
    if (generations_[indexes[i]] == generations[i]) pendingTrap_ &= ~(1u << indexes[i]);
}

void EventRing::clearTrapMask() {
  std::lock_guard<std::mutex> lock(mutex_);
  pendingTrap_ = 0;
}

uint32_t EventRing::takeMailEntries(NotifyEvent* copies, int* count) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t codes = 0;
  int n = 0;
  for (int k = 0; k < NOTIFY_RING_SIZE; ++k) {
    const int index = (writeIndex_ + k) % NOTIFY_RING_SIZE;
    if (!(pendingMail_ & (1u << index))) continue;
    codes |= entries_[index].code;
    copies[n++] = entries_[index];
    pendingMail_ &= ~(1u << index);
  }
  *count = n;
  return codes;
}

void EventRing::clearPendingMasks() {
  std::lock_guard<std::mutex> lock(mutex_);
  pendingMail_ = 0;
  pendingTrap_ = 0;
}

bool EventRing::linkLost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return linkMask_ == 0;
}

int EventRing::writeIndex() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writeIndex_;
}

uint32_t EventRing::pendingMailMask() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pendingMail_;
}

uint32_t EventRing::pendingTrapMask() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pendingTrap_;
}

NotifyEvent EventRing::entry(int index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The mask wraps any index into the ring because the size is a power of two; with 16 slots,
  // index 17 reads entry 1.
  return entries_[index & (NOTIFY_RING_SIZE - 1)];
}
