// Status of the firmware or software update, one set per process.
//
// Written by the update task and by the creators' quick check, read by the
// web pages and the mail reports from other threads. The words are atomic;
// the text is kept under a small lock of its own and handed out as a copy.
#ifndef MAINT_UPDATESTATUS_H
#define MAINT_UPDATESTATUS_H

#include <atomic>
#include <cstddef>
#include <string>

enum UpdateStateValue {
  UPDATE_IDLE = 0,
  UPDATE_ERROR = 1,
  UPDATE_ALIVE = 2,
  UPDATE_VERIFYING = 3,
  UPDATE_WORKING = 4,
  UPDATE_WAITING_FOR_RESTART = 5,
  UPDATE_RESTART = 6,
};

extern std::atomic<int> updateState;       // UpdateStateValue
extern std::atomic<int> updateResultCode;  // 7 header/CRC, 255 refused, 101 no file status, else 0
extern std::atomic<int> updateProgress;    // percent of the installation done

// The status text holds at most this many bytes with its terminator.
constexpr size_t kUpdateStatusTextSize = 128;

std::string updateStatusText();
// Keeps at most kUpdateStatusTextSize - 1 characters; null empties it.
void setUpdateStatusText(const char* text);

// State 0, empty text, progress 0, code 0.
void resetUpdateStatus();

// Takes the status for a new update in one step: state 0 or 1 becomes 2
// (alive) with the text, progress and code reset. False, and nothing
// changed, while another update is past the error state. Two creators
// racing thus start one update.
bool claimUpdate();
// Gives a claim back when no update task follows it: state 2 becomes 0.
void releaseUpdateClaim();

// The text of the state (empty for a buffer of 32 bytes or less in the
// error state); null for a null buffer.
char* updateStateText(char* buffer, size_t length);

#endif
