// How often the responder may probe and multicast: probe attempts are
// spaced out during a conflict storm, and an answer record goes to the
// group of an interface at most once a second (RFC 6762 6 and 8.1).
#include "net/discovery/bonjourtask.h"
#include "runtime/task/uptime.h"

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeSrv = 33;

}  // namespace

void BonjourTask::countConflict(int64_t now) {
  conflictTimesCs_[nextConflict_] = now;
  nextConflict_ = (nextConflict_ + 1) % kMdnsStormConflicts;
  if (conflictsCounted_ < kMdnsStormConflicts) ++conflictsCounted_;
}

bool BonjourTask::inConflictStorm(int64_t now) const {
  if (conflictsCounted_ < kMdnsStormConflicts) return false;
  return now - conflictTimesCs_[nextConflict_] <= kMdnsStormWindowCs;
}

bool BonjourTask::probeAttemptHeld(int64_t now) const {
  return inConflictStorm(now) && now - lastProbeAttemptCs_ < kMdnsStormProbeSpacingCs;
}

bool BonjourTask::multicastTooRecently(int row, uint8_t bit) const {
  const MulticastMark* mark = nullptr;
  if (bit == MDNS_A) {
    mark = &lastAddressMulticast_;
  } else {
    if (row < 0 || row >= kMdnsServiceRows) return false;
    const int index = bit == MDNS_SRV ? 0 : bit == MDNS_PTR ? 1 : bit == MDNS_TXT ? 2 : -1;
    if (index < 0) return false;
    mark = &lastMulticast_[row][index];
  }
  return mark->vlan == buildVlan_ && uptimeCs() - mark->cs < multicastSpacingCs_;
}

void BonjourTask::noteMulticast(int row, uint16_t type) {
  MulticastMark* mark = nullptr;
  if (type == kTypeA) {
    mark = &lastAddressMulticast_;
  } else {
    if (row < 0 || row >= kMdnsServiceRows) return;
    const int index = type == kTypeSrv ? 0 : type == kTypePtr ? 1 : type == kTypeTxt ? 2 : -1;
    if (index < 0) return;
    mark = &lastMulticast_[row][index];
  }
  mark->cs = uptimeCs();
  mark->vlan = buildVlan_;
}
