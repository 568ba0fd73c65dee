// Failed logins per client address. After kLoginFreeFailures failures in a
// row, every further login from that address waits before its password is
// looked at: 1 s, then twice as long after each further failure, at most
// kLoginMaxDelayCs. A correct login clears the address. Other addresses are
// not affected; the table keeps the most recent kLoginThrottleRows
// addresses (the entry longest without a failure gives way).
//
// Times are program-clock values (1/100 s). Each operation runs under the
// table's own lock.
#ifndef WEB_SESSIONS_LOGINTHROTTLE_H
#define WEB_SESSIONS_LOGINTHROTTLE_H

#include <cstdint>
#include <mutex>

#include "runtime/socket/ipaddress.h"

constexpr int kLoginFreeFailures = 3;
constexpr int64_t kLoginFirstDelayCs = 100;
constexpr int64_t kLoginMaxDelayCs = 3000;
constexpr int kLoginThrottleRows = 64;
// An address without a failure for this long starts afresh.
constexpr int64_t kLoginForgetCs = 60 * 60 * 100;

class LoginThrottle {
 public:
  // How long a login from client must still wait at now. 0: the login may
  // go ahead now, and a throttled address's next login waits a full delay
  // from now.
  int64_t delayCs(const IpAddress& client, int64_t now);
  void noteFailure(const IpAddress& client, int64_t now);
  void noteSuccess(const IpAddress& client);
  void clear();

 private:
  struct Row {
    IpAddress client;
    int32_t failures = 0;
    int64_t lastFailure = 0;
  };
  Row* find(const IpAddress& client, int64_t now);
  std::mutex mutex_;
  Row rows_[kLoginThrottleRows];
};

extern LoginThrottle loginThrottle;

#endif
