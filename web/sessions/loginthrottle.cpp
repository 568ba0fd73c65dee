/*
 * Keeps a fixed table of recent failed-login counts per client address and turns them into a wait
 * time. The public calls delayCs, noteFailure, noteSuccess and clear each take the table's mutex,
 * and find runs only inside delayCs and noteFailure. A login first asks delayCs, then reports its
 * outcome with noteFailure or noteSuccess. When delayCs lets a throttled login through, it moves
 * lastFailure to now, so the next wait counts from that attempt.
 */
#include "web/sessions/loginthrottle.h"

#include <cstdint>

LoginThrottle loginThrottle;

LoginThrottle::Row* LoginThrottle::find(const IpAddress& client, int64_t now) {
  for (Row& row : rows_) {
    if (row.failures == 0 || !row.client.equals(client)) continue;
    // A stale row is freed (failures 0), so both callers treat the address as new.
    if (now - row.lastFailure > kLoginForgetCs) {
      row.failures = 0;
      return nullptr;
    }
    return &row;
  }
  return nullptr;
}

int64_t LoginThrottle::delayCs(const IpAddress& client, int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Row* row = find(client, now);
  if (row == nullptr || row->failures < kLoginFreeFailures) return 0;
  int64_t delay = kLoginFirstDelayCs;
  // Doubling from the fourth failure on: 3 failures wait 100, 4 wait 200, 7 wait 1600, 8 reach
  // 3200 and are cut to 3000; the loop stops at the cap, so huge counts cannot overflow.
  for (int32_t i = kLoginFreeFailures; i < row->failures && delay < kLoginMaxDelayCs; ++i) delay *= 2;
  if (delay > kLoginMaxDelayCs) delay = kLoginMaxDelayCs;
  const int64_t left = row->lastFailure + delay - now;
  if (left > 0) return left;
  // This login goes ahead; any other from the address waits a full delay
  // behind it, so parallel connections guess no faster than one.
  row->lastFailure = now;
  return 0;
}

void LoginThrottle::noteFailure(const IpAddress& client, int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Row* row = find(client, now);
  if (row == nullptr) {
    // A free row, else the one longest without a failure.
    row = &rows_[0];
    for (Row& candidate : rows_) {
      if (candidate.failures == 0) {
        row = &candidate;
        break;
      }
      if (candidate.lastFailure < row->lastFailure) row = &candidate;
    }
    row->client.assign(client);
    row->failures = 0;
  }
  // Capped so the count cannot wrap to negative.
  if (row->failures < INT32_MAX) ++row->failures;
  row->lastFailure = now;
}

void LoginThrottle::noteSuccess(const IpAddress& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Row& row : rows_)
    if (row.failures != 0 && row.client.equals(client)) row.failures = 0;
}

void LoginThrottle::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Row& row : rows_) row.failures = 0;
}
