/*
 * Keeps the process-wide update state words and the status text. The claim functions change the
 * state only through compare-and-exchange, so concurrent creators cannot both win.
 */
#include "maint/update/updatestatus.h"

#include <cstdio>
#include <cstring>
#include <mutex>

std::atomic<int> updateState{UPDATE_IDLE};
std::atomic<int> updateResultCode{0};
std::atomic<int> updateProgress{0};

namespace {

std::mutex statusTextMutex;
char statusText[kUpdateStatusTextSize];

}  // namespace

std::string updateStatusText() {
  std::lock_guard<std::mutex> lock(statusTextMutex);
  return std::string(statusText);
}

void setUpdateStatusText(const char* text) {
  std::lock_guard<std::mutex> lock(statusTextMutex);
  size_t n = text ? std::strlen(text) : 0;
  // Longer text is cut to 127 characters so the terminator always fits.
  if (n > sizeof statusText - 1) n = sizeof statusText - 1;
  if (n) std::memcpy(statusText, text, n);
  statusText[n] = 0;
}

void resetUpdateStatus() {
  updateState = UPDATE_IDLE;
  setUpdateStatusText(nullptr);
  updateProgress = 0;
  updateResultCode = 0;
}

bool claimUpdate() {
  int state = updateState.load();
  for (;;) {
    // On failure compare_exchange_weak reloads state, so the loop rechecks the new value; spurious
    // failures simply retry.
    if (state > UPDATE_ERROR) return false;
    if (updateState.compare_exchange_weak(state, UPDATE_ALIVE)) break;
  }
  setUpdateStatusText(nullptr);
  updateProgress = 0;
  updateResultCode = 0;
  return true;
}

void releaseUpdateClaim() {
  int claimed = UPDATE_ALIVE;
  // Only state 2 goes back to 0; if the update task has already moved on, nothing changes.
  updateState.compare_exchange_strong(claimed, UPDATE_IDLE);
}

char* updateStateText(char* buffer, size_t length) {
  if (!buffer) return nullptr;
  if (length) buffer[0] = 0;
  const char* text = nullptr;
  switch (updateState.load()) {
    case UPDATE_IDLE: text = "Prenatal"; break;
    case UPDATE_ERROR:
      if (length > 32)
        std::snprintf(buffer, length, "Error:%d Done:%d", updateResultCode.load(), updateProgress.load());
      return buffer;
    case UPDATE_ALIVE: text = "Alive"; break;
    case UPDATE_VERIFYING: text = "Verifying"; break;
    case UPDATE_WORKING: text = "Working"; break;
    case UPDATE_WAITING_FOR_RESTART: text = "Waiting for Restart"; break;
    case UPDATE_RESTART: text = "Restart"; break;
    default: text = "Unexpected!?"; break;
  }
  // A name that does not fit leaves the buffer empty rather than cut, since its first byte was
  // cleared above.
  if (std::strlen(text) < length) std::memcpy(buffer, text, std::strlen(text) + 1);
  return buffer;
}
