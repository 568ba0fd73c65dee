// Reading received mDNS messages: our names, questions, known answers and
// conflicting records.
#include <cstring>

#include "net/discovery/bonjourtask.h"
#include "net/discovery/dnsname.h"
#include "runtime/task/uptime.h"

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeSrv = 33;
constexpr uint16_t kTypeAny = 255;

// A known answer suppresses ours only while its TTL is above half of these values.
constexpr uint32_t kPtrTtl = 7200;
constexpr uint32_t kRecordTtl = 60;
// 50 cs is half a second between two conflicts on the same kind of record.
constexpr int64_t kConflictRepeatCs = 50;

constexpr int kOriginQuestion = 0;
constexpr int kOriginBrowse = 1;
constexpr int kOriginKnownAnswer = 2;

// The answer delays of browse questions, used in turn.
const int64_t kAnswerDelaysCs[4] = {3, 6, 9, 12};
// Steps 0 to 3 around the table, so successive browse questions get growing delays.
int answerDelayIndex = 0;

// Starts far in the past, so the first conflict never falls inside the repeat window.
int64_t lastSrvConflictCs = -1000;
int64_t lastAddressConflictCs = -1000;

// Big-endian: the bytes 0x01, 0xBB read as 443.
uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t read32(const uint8_t* p) { return static_cast<uint32_t>(read16(p)) << 16 | read16(p + 2); }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Orders two labels as DNS does for the tie-break: case folded bytes, then
// length.
int compareLabel(const char* a, size_t aLength, const char* b, size_t bLength) {
  // For example "abc" against "ABd" gives -1, since 'c' is below 'd'; "ab" against "abc" also
  // gives -1, the shorter label ranking first.
  const size_t common = aLength < bLength ? aLength : bLength;
  for (size_t i = 0; i < common; ++i) {
    const unsigned char x = static_cast<unsigned char>(lowerAscii(a[i]));
    const unsigned char y = static_cast<unsigned char>(lowerAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return aLength == bLength ? 0 : (aLength < bLength ? -1 : 1);
}

}  // namespace

int mdnsSourceOnLink(const MdnsSource& source) {
  if (!source.unicastSocket) return 1;
  const uint32_t address = source.address;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&address);
  if (bytes[0] == 169 && bytes[1] == 254) return 1;
  if (source.rowAddress == 0 || source.rowMask == 0) return 0;
  return (address & source.rowMask) == (source.rowAddress & source.rowMask);
}

// Returns -2 for an unreadable name, kMdnsHostRow for host.local, and the row for
// instance.label._tcp.local. For label._tcp.local it returns the first row with that label and
// sets *browse. Anything else gives -1.
int BonjourTask::matchName(size_t* cursor, bool* browse, DnsName* name) {
  *browse = false;
  if (!readDnsName(parseStart, parseLength, cursor, name)) return -2;
  if (name->count == 2 && name->labelIs(0, hostName_) && name->labelIs(1, "local")) return kMdnsHostRow;
  if (name->count < 3 || !name->labelIs(name->count - 1, "local") || !name->labelIs(name->count - 2, "_tcp")) return -1;
  for (int row = 0; row < kMdnsServiceRows; ++row) {
    const MdnsService& service = mdnsServices[row];
    // Rows with an empty instance name never match an instance.
    if (name->count == 4 && service.instanceName[0] && name->labelIs(0, service.instanceName) &&
        name->labelIs(1, service.label))
      return row;
  }
  for (int row = 0; row < kMdnsServiceRows; ++row) {
    if (name->count == 3 && name->labelIs(0, mdnsServices[row].label)) {
      *browse = true;
      return row;
    }
  }
  return -1;
}

// A known answer clears the marks a question would set.
void BonjourTask::noteQuestion(int row, uint16_t type, int origin) {
  const bool clear = origin == kOriginKnownAnswer;
  if (row == kMdnsHostRow) {
    // The host name's address marks are kept on row 0.
    mdnsServices[0].markRecords(MDNS_A, clear);
    return;
  }
  if (row < 0 || row >= kMdnsServiceRows) return;
  uint8_t bits;
  bool delayed = false;
  switch (type) {
    case kTypeA: bits = MDNS_A_ADDITIONAL; break;
    case kTypeTxt: bits = MDNS_TXT; break;
    case kTypeSrv: bits = MDNS_SRV; break;
    case kTypePtr:
      bits = MDNS_PTR;
      delayed = true;
      break;
    // ANY marks PTR only when asked of the browse name, where PTR lives.
    case kTypeAny:
      bits = MDNS_SRV | MDNS_TXT | MDNS_A_ADDITIONAL;
      if (origin == kOriginBrowse) {
        bits |= MDNS_PTR;
        delayed = true;
      }
      break;
    default:
      return;
  }
  // A question for PTR sets a due time, and a known PTR cancels any due time. For example, at
  // uptime 1000 cs with index 0 the answer is due at 1003 and the index moves to 1.
  if (delayed) {
    if (clear) {
      dueCs_ = 0;
    } else {
      dueCs_ = uptimeCs() + kAnswerDelaysCs[answerDelayIndex];
      answerDelayIndex = (answerDelayIndex + 1) % 4;
    }
  }
  // A browse question marks the companion row as well.
  if (origin == kOriginBrowse) {
    bits |= MDNS_BROWSE;
    mdnsServices[mdnsCompanionRow(row)].markRecords(bits, clear);
  }
  mdnsServices[row].markRecords(bits, clear);
}

// Returns the sign of their SRV against ours: priority, weight and port first (0, 0, our port),
// then the target's first label against the host name. For example, their port 443 against our 80
// gives 1. kSrvMalformed is returned for rdata under 7 bytes or an unreadable target.
int BonjourTask::compareSrvRecord(int row, const uint8_t* rdata, size_t rdataLength, size_t rdataOffset) {
  if (rdataLength < 7) return kSrvMalformed;
  const uint16_t fields[3] = {read16(rdata), read16(rdata + 2), read16(rdata + 4)};
  const uint16_t ours[3] = {0, 0, mdnsServices[row].port};
  for (int i = 0; i < 3; ++i)
    if (fields[i] != ours[i]) return fields[i] > ours[i] ? 1 : -1;
  size_t cursor = rdataOffset + 6;
  DnsName target;
  // The target must end inside the rdata.
  if (!readDnsName(parseStart, parseLength, &cursor, &target) || cursor > rdataOffset + rdataLength)
    return kSrvMalformed;
  // An empty target ranks below ours.
  if (target.count == 0) return -1;
  const int order = compareLabel(target.text + target.start[0], target.length[0], hostName_, std::strlen(hostName_));
  if (order != 0) return order;
  // With the same first label, only exactly two labels ending in "local" equal ours.
  return target.count == 2 && target.labelIs(1, "local") ? 0 : 1;
}

void BonjourTask::noteConflict(bool probing, bool inAnswers, int compared, int64_t* lastConflict, bool* conflict) {
  // In a storm a conflict starts no new probe attempt until the spacing
  // since the last one has passed: the names keep being answered (or the
  // attempt under way goes on) meanwhile.
  const int64_t now = uptimeCs();
  countConflict(now);
  if (probeAttemptHeld(now)) return;
  // Losing the tie-break, or meeting an answer while still probing, renames. Otherwise a conflict
  // within kConflictRepeatCs of the last sets the flag, and an earlier one only notes the time and
  // sends probing back to state -1.
  if ((probing && inAnswers) || compared > 0) {
    renameAfterConflict();
    *conflict = true;
    return;
  }
  if (now - *lastConflict < kConflictRepeatCs) {
    *conflict = true;
  } else {
    *lastConflict = now;
    probeState_ = -1;
  }
}

// Returns 0 for a malformed record, so the caller rolls back the whole packet, and 1 otherwise.
int BonjourTask::parseRecord(size_t* cursor, int section, bool* conflict) {
  bool browse = false;
  DnsName name;
  const int row = matchName(cursor, &browse, &name);
  if (row == -2) return 0;
  if (section == 1) {
    // A question has 4 fixed bytes after its name (type and class); other records have 10 (type,
    // class, TTL, rdata length).
    if (*cursor + 4 > parseLength) return 0;
    const uint16_t type = read16(parseStart + *cursor);
    *cursor += 4;
    if (row >= 0) noteQuestion(row, type, browse ? kOriginBrowse : kOriginQuestion);
    return 1;
  }
  if (*cursor + 10 > parseLength) return 0;
  const uint8_t* fixed = parseStart + *cursor;
  const uint16_t type = read16(fixed);
  const uint32_t ttl = read32(fixed + 4);
  const size_t rdataLength = read16(fixed + 8);
  const size_t rdataOffset = *cursor + 10;
  if (rdataOffset + rdataLength > parseLength) return 0;
  *cursor = rdataOffset + rdataLength;
  if (row < 0) return 1;
  const uint8_t* rdata = parseStart + rdataOffset;

  // In a query the answer section holds what the querier knows already:
  // never a claim on our names.
  const bool response = (parseStart[2] & 0x80) != 0;
  // A record claims our name when it comes in a response, or in the authority section of someone's
  // probe.
  const bool claim = response || section == 3;
  // States up to 3, including -1, mean our names are not yet won.
  const bool probing = probeState_ <= 3;
  if (row == kMdnsHostRow) {
    if (type != kTypeA || rdataLength != 4 || !claim) return 1;
    // Addresses compare as big-endian numbers; the higher one wins.
    const uint32_t theirs = read32(rdata);
    const uint32_t ours = read32(reinterpret_cast<const uint8_t*>(&hostAddress_));
    if (theirs != ours) noteConflict(probing, section == 2, theirs > ours ? 1 : -1, &lastAddressConflictCs, conflict);
    return 1;
  }
  if (browse) {
    // A PTR known answer past half its TTL does not suppress ours.
    if (type != kTypePtr || ttl <= kPtrTtl / 2) return 1;
    size_t target = rdataOffset;
    bool targetBrowse = false;
    DnsName instance;
    const int targetRow = matchName(&target, &targetBrowse, &instance);
    // It suppresses only if it names one of our instances under the same service label, and the
    // name ends inside the rdata.
    if (targetRow >= 0 && targetRow < kMdnsServiceRows && !targetBrowse && target <= rdataOffset + rdataLength &&
        std::strcmp(mdnsServices[targetRow].label, mdnsServices[row].label) == 0)
      noteQuestion(targetRow, kTypePtr, kOriginKnownAnswer);
    return 1;
  }
  if (type == kTypeSrv) {
    const int compared = compareSrvRecord(row, rdata, rdataLength, rdataOffset);
    if (compared == kSrvMalformed) return 0;
    if (compared == 0) {
      // An identical SRV suppresses ours only while its TTL is above 30 s; a different one that
      // claims the name is a conflict.
      if (ttl > kRecordTtl / 2) noteQuestion(row, kTypeSrv, kOriginKnownAnswer);
    } else if (claim) {
      noteConflict(probing, section == 2, compared, &lastSrvConflictCs, conflict);
    }
  } else if (type == kTypeTxt && ttl > kRecordTtl / 2) {
    noteQuestion(row, kTypeTxt, kOriginKnownAnswer);
  }
  return 1;
}

void BonjourTask::handlePacket(const uint8_t* message, size_t length, const MdnsSource& source) {
  // Our own packets, and unicast ones from off the link, are ignored.
  if (source.address == hostAddress_ || !mdnsSourceOnLink(source)) return;
  if (length < static_cast<size_t>(kMdnsHeaderSize)) return;
  const uint16_t counts[4] = {read16(message + 4), read16(message + 6), read16(message + 8), read16(message + 10)};
  // Messages declaring more records than allowed are dropped before parsing.
  if (counts[0] + counts[1] + counts[2] + counts[3] > kMdnsMaxRecords) return;

  // A packet dropped half-way must leave no marks.
  uint8_t savedPending[kMdnsServiceRows];
  for (int row = 0; row < kMdnsServiceRows; ++row) savedPending[row] = mdnsServices[row].pending;
  const int64_t savedDue = dueCs_;
  // A legacy reply repeats and answers only its own query's questions
  // (RFC 6762 6.7): other queriers' marks wait aside while it is parsed.
  const bool legacy = source.port != kMdnsPort;
  if (legacy)
    for (MdnsService& service : mdnsServices) service.pending = 0;

  parseStart = message;
  parseLength = length;
  size_t cursor = kMdnsHeaderSize;
  bool conflict = false;
  for (int section = 1; section <= 3; ++section)
    for (int i = 0; i < counts[section - 1]; ++i)
      if (!parseRecord(&cursor, section, &conflict)) {
        for (int row = 0; row < kMdnsServiceRows; ++row) mdnsServices[row].pending = savedPending[row];
        dueCs_ = savedDue;
        parseStart = nullptr;
        parseLength = 0;
        return;
      }
  parseStart = nullptr;
  parseLength = 0;
  if (dueCs_ != 0 && dueCs_ != savedDue) dueVlan_ = source.vlan;  // the delayed answer goes where it was asked
  uint8_t own[kMdnsServiceRows];
  for (int row = 0; row < kMdnsServiceRows; ++row) {
    // own holds only the marks of this query. For a legacy query the marks set aside are merged
    // back in.
    own[row] = mdnsServices[row].pending;
    if (legacy) mdnsServices[row].pending = static_cast<uint8_t>(own[row] | savedPending[row]);
  }

  if (conflict) {
    // Probing restarts at once, and nothing is answered.
    probeState_ = 0;
    probeTimerCs_ = uptimeCs();
    for (MdnsService& service : mdnsServices) service.clearBits();
    return;
  }
  // Names not yet ours are not answered for.
  if (probeState_ < 4) {
    for (MdnsService& service : mdnsServices) service.clearBits();
    dueCs_ = 0;
    return;
  }
  if (read16(message + 2) & 0x0200) return;  // the known answers continue in the next packet
  // The legacy reply is built from this query's marks alone; the merged marks are restored
  // afterwards for the group.
  if (legacy) {
    uint8_t merged[kMdnsServiceRows];
    for (int row = 0; row < kMdnsServiceRows; ++row) {
      merged[row] = mdnsServices[row].pending;
      mdnsServices[row].pending = own[row];
    }
    sendPacket(MDNS_LEGACY_REPLY, &source, message);
    for (int row = 0; row < kMdnsServiceRows; ++row) mdnsServices[row].pending = merged[row];
  }
  uint8_t bits = 0;
  for (const MdnsService& service : mdnsServices)
    if (service.active()) bits |= service.pending;
  if (!(bits & 0x7F)) return;
  // A probe for our names is answered sooner than the once-a-second rule.
  multicastSpacingCs_ = counts[2] > 0 ? kMdnsProbeDefenceSpacingCs : kMdnsMulticastSpacingCs;
  // Without a PTR due, everything goes out at once. Otherwise MDNS_ANSWER sends the rest now and
  // leaves the PTR for sendDueAnswer, unless its time has come.
  const bool due = dueCs_ != 0 && uptimeCs() >= dueCs_;
  if (!(bits & MDNS_PTR) || due)
    sendPacket(MDNS_FULL_ANSWER, &source, nullptr);
  else if (bits & 0x7D)
    sendPacket(MDNS_ANSWER, &source, nullptr);
}
