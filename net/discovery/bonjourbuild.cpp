// Writing the responder's packets: records, name compression and the split
// into at most eight packets.
#include <cstring>

#include "net/discovery/bonjourtask.h"
#include "runtime/task/uptime.h"

namespace {

// buildResponse / appendRecords flags.
constexpr int kQuestionsOnly = 0x01;
constexpr int kCacheFlush = 0x02;
constexpr int kWithAdditional = 0x04;
constexpr int kGoodbye = 0x08;
constexpr int kKindOne = 0x10;
constexpr int kLegacy = 0x20;
constexpr int kAdditionalPass = 0x40;

// Section indexes double as positions in each packet's counts array, which sendPacket copies into
// the header's four count fields in the same order.
constexpr int kSectionQuestions = 0;
constexpr int kSectionAnswers = 1;
constexpr int kSectionAuthority = 2;
constexpr int kSectionAdditional = 3;

// Name forms of writeName.
constexpr int kServiceName = 0;
constexpr int kInstanceName = 1;
constexpr int kHostName = 2;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeSrv = 33;
constexpr uint16_t kTypeAny = 255;

// Compression slots hold offsets only below 0x3FFF, so this value can never be mistaken for a real
// offset.
constexpr uint16_t kNotWritten = 0x8000;
// The room currentPacket asks for before each record, so a record never starts without space for
// the largest one it could be.
constexpr int kLargestRecord = 400;  // owner and data names are at most 2 x 128 bytes

}  // namespace

// Appends to the one shared buffer and grows the length of the last packet, so a packet must have
// been started first. A write that would overflow the buffer fails and writes nothing.
bool BonjourTask::putBytes(const void* bytes, size_t count) {
  if (used_ + count > sizeof packetBuffer_) return false;
  std::memcpy(packetBuffer_ + used_, bytes, count);
  used_ += static_cast<int>(count);
  packets_[packetCount_ - 1].length += static_cast<int32_t>(count);
  return true;
}

bool BonjourTask::put16(uint16_t value) {
  // Network order: 0x1234 becomes the bytes 0x12, 0x34.
  const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return putBytes(bytes, 2);
}

bool BonjourTask::put32(uint32_t value) {
  // The low half is written only if the high half was. A failure can still leave the high half
  // behind, and writeRecord undoes that by restoring used_.
  return put16(static_cast<uint16_t>(value >> 16)) && put16(static_cast<uint16_t>(value));
}

// Compression offsets are relative to the start of the current packet, so each new packet starts
// with every suffix unwritten.
void BonjourTask::initMdnsCompression() {
  for (int row = 0; row < kMdnsServiceRows; ++row) {
    compression_.instance[row] = kNotWritten;
    compression_.service[row] = kNotWritten;
  }
  compression_.tcp = compression_.host = compression_.local = kNotWritten;
}

void BonjourTask::beginPackets() {
  packetCount_ = 0;
  used_ = 0;
  std::memset(packets_, 0, sizeof packets_);
}

// The packet the next record goes into, starting one when needed; -1 when
// the limits leave no room.
int BonjourTask::currentPacket(int recordRoom) {
  // Returns -1 once the total limit is reached, or when the buffer lacks room for a largest
  // record.
  if (used_ >= kMdnsTotalLimit || used_ + recordRoom > static_cast<int>(sizeof packetBuffer_)) return -1;
  // A new packet starts when there is none yet, or when the last one has passed the split size and
  // the maximum count is not reached. At the maximum, records keep going into the last packet
  // until the limits above stop them.
  if (packetCount_ == 0 || (packets_[packetCount_ - 1].length > kMdnsPacketSplit && packetCount_ < kMdnsMaxPackets)) {
    if (packetCount_ == kMdnsMaxPackets) return -1;
    PacketDescriptor& next = packets_[packetCount_++];
    std::memset(&next, 0, sizeof next);
    next.start = used_;
    // A pointer may refer only to bytes of the same packet.
    initMdnsCompression();
  }
  return packetCount_ - 1;
}

// The instance form gives four labels (instance, service label, "_tcp", "local"), the service form
// three, and the host form two (host name, "local").
bool BonjourTask::writeName(int packet, int form, int row) {
  // The labels of the name, each with the compression slot of the suffix
  // it starts.
  const char* labels[4];
  uint16_t* slots[4];
  int count = 0;
  if (form == kInstanceName) {
    labels[count] = mdnsServices[row].instanceName;
    slots[count++] = &compression_.instance[row];
  }
  if (form == kInstanceName || form == kServiceName) {
    labels[count] = mdnsServices[row].label;
    slots[count++] = &compression_.service[row];
    labels[count] = "_tcp";
    slots[count++] = &compression_.tcp;
  } else {
    labels[count] = hostName_;
    slots[count++] = &compression_.host;
  }
  labels[count] = "local";
  slots[count++] = &compression_.local;

  const PacketDescriptor& descriptor = packets_[packet];
  for (int i = 0; i < count; ++i) {
    // A suffix already in this packet is replaced by a two-byte pointer with the top two bits set.
    // The pointer ends the name, so no zero byte follows it.
    if (*slots[i] != kNotWritten) return put16(static_cast<uint16_t>(0xC000 | *slots[i]));
    // The offset counts the header that sendPacket puts in front of the packet's bytes.
    const int offset = kMdnsHeaderSize + (used_ - descriptor.start);
    // A pointer has 14 bits, so a suffix at or beyond 0x3FFF is not noted and is written in full
    // each time.
    if (offset < 0x3FFF) *slots[i] = static_cast<uint16_t>(offset);
    size_t length = std::strlen(labels[i]);
    if (length > kMdnsMaxLabel) length = kMdnsMaxLabel;  // the builders already cut; never a reserved type
    const uint8_t lengthByte = static_cast<uint8_t>(length);
    if (!putBytes(&lengthByte, 1) || !putBytes(labels[i], length)) return false;
  }
  // The zero-length root label ends a name written without a pointer.
  const uint8_t end = 0;
  return putBytes(&end, 1);
}

// One record (a question in section 0) of a row; the packet's count grows.
bool BonjourTask::writeRecord(int packet, int section, int form, int row, uint16_t type, int flags) {
  // A snapshot taken so a record that does not fit can be taken back whole, leaving the packet as
  // it was.
  const int startUsed = used_;
  const int32_t startLength = packets_[packet].length;
  auto undo = [&] {
    used_ = startUsed;
    packets_[packet].length = startLength;
    initMdnsCompression();  // offsets noted in the bytes taken back are void
    return false;
  };
  if (!writeName(packet, form, row) || !put16(type)) return undo();
  uint16_t recordClass = 1;
  // The top bit of the class is cache-flush. It is not set on PTR, which several hosts may hold,
  // nor on questions, so 0x8001 is class IN with flush.
  if ((flags & kCacheFlush) && type != kTypePtr && section != kSectionQuestions) recordClass = 0x8001;
  if (!put16(recordClass)) return undo();
  if (section != kSectionQuestions) {
    // PTR records live 7200 s and the others 60 s. A goodbye sends 0, which tells caches to drop
    // the record.
    uint32_t ttl = type == kTypePtr ? 7200 : 60;
    if (flags & kGoodbye) ttl = 0;
    if (!put32(ttl)) return undo();
    // A placeholder for the rdata length, patched in once the data is written.
    const int lengthAt = used_;
    if (!put16(0)) return undo();
    bool ok = true;
    switch (type) {
      case kTypePtr:
        ok = writeName(packet, kInstanceName, row);
        break;
      case kTypeSrv:
        // SRV rdata is priority 0, weight 0, the row's port and the host name as target; the
        // target may compress against the owner's "local".
        ok = put16(0) && put16(0) && put16(mdnsServices[row].port) && writeName(packet, kHostName, 0);
        break;
      case kTypeTxt: {
        const uint8_t empty = 0;
        // TXT holding a single empty string: just one length byte of 0.
        ok = putBytes(&empty, 1);
        break;
      }
      case kTypeA:
        ok = putBytes(&hostAddress_, 4);
        break;
      default:
        break;
    }
    if (!ok) return undo();
    // Counts the bytes after the two-byte length field; an A record gives 4.
    const int dataLength = used_ - lengthAt - 2;
    packetBuffer_[lengthAt] = static_cast<uint8_t>(dataLength >> 8);
    packetBuffer_[lengthAt + 1] = static_cast<uint8_t>(dataLength);
  }
  // A record is counted only once it is complete, so an undone record never shows up in the
  // header.
  ++packets_[packet].counts[section];
  // Only answers to the group are noted for spacing; legacy unicast replies are not.
  if (section == kSectionAnswers && (flags & kWithAdditional) && !(flags & kLegacy)) noteMulticast(row, type);
  return true;
}

bool BonjourTask::writeAddressRecord(int packet, int section, int flags) {
  return writeRecord(packet, section, kHostName, 0, kTypeA, flags);
}

// Returns the index of the packet last written, so the next section can continue in it. The flags
// choose which rows and bits are written.
int BonjourTask::appendRecords(int packet, int section, int flags) {
  const bool additionalPass = (flags & kAdditionalPass) != 0;
  const bool askAdditional = !additionalPass && (flags & kWithAdditional);
  const bool multicastAnswer = section == kSectionAnswers && (flags & kWithAdditional) && !(flags & kLegacy);
  bool address = false;  // one A record at the end of the section
  for (int row = 0; row < kMdnsServiceRows; ++row) {
    MdnsService& service = mdnsServices[row];
    if (!service.active()) continue;
    uint8_t bits;
    // The additional pass uses up what the answer pass queued for it.
    if (additionalPass) {
      bits = service.additional;
      service.additional = 0;
    } else {
      bits = service.pending;
      // Cleared here so the answer pass rebuilds the queue from scratch.
      service.additional = 0;
      // Set only for MDNS_ANSWER: rows asked by browse, and PTR records, wait for the delayed full
      // answer.
      if (flags & kKindOne) {
        if (bits & MDNS_BROWSE) continue;  // browse answers go out delayed
        bits = static_cast<uint8_t>(bits & ~MDNS_PTR);
      }
      // The same call noteQuestion makes for a known answer.
      if (!(flags & (kQuestionsOnly | kLegacy))) service.markRecords(bits, true);
      // An answer to the group leaves out what went there a moment ago.
      if (multicastAnswer)
        for (uint8_t bit : {MDNS_SRV, MDNS_PTR, MDNS_TXT})
          if ((bits & bit) && multicastTooRecently(row, bit)) bits = static_cast<uint8_t>(bits & ~bit);
    }
    // Records go out as SRV, PTR, TXT. PTR is owned by the service name, and the other two by the
    // instance name.
    static const struct {
      uint8_t bit;
      uint16_t type;
      int form;
    } kOrder[] = {{MDNS_SRV, kTypeSrv, kInstanceName},
                  {MDNS_PTR, kTypePtr, kServiceName},
                  {MDNS_TXT, kTypeTxt, kInstanceName}};
    for (const auto& record : kOrder) {
      if (!(bits & record.bit)) continue;
      const int at = currentPacket(kLargestRecord);
      // With no packet left, the rest of the section is dropped.
      if (at < 0) return packetCount_ - 1;
      packet = at;
      // When a record does not fit, the rest of the section is dropped and the section stays in
      // this packet.
      if (!writeRecord(packet, section, record.form, row, record.type, flags)) return packet;
      // A multicast PTR answer is the delayed answer; a legacy reply leaves
      // that one due.
      if (record.bit == MDNS_PTR && !(flags & (kQuestionsOnly | kLegacy))) dueCs_ = 0;
      if (!askAdditional) continue;
      // After a PTR the SRV and TXT not already answered, plus the address, are queued as
      // additional records; after an SRV only the address. For example, bits holding only PTR
      // queue SRV, TXT and the address.
      if (record.bit == MDNS_PTR)
        service.additional |= static_cast<uint8_t>(((MDNS_SRV | MDNS_TXT) & ~bits) | MDNS_A_ADDITIONAL);
      else if (record.bit == MDNS_SRV)
        service.additional |= MDNS_A_ADDITIONAL;
    }
    // Rows share one host address, so it is written once, after all rows.
    if (bits & (MDNS_A_ADDITIONAL | MDNS_A)) address = true;
  }
  if (additionalPass && addressAnswered_) address = false;  // already in the answers
  // An address sent to this interface's group within the spacing is left out.
  if (multicastAnswer && address && multicastTooRecently(0, MDNS_A)) address = false;
  // Tells the additional pass that follows whether the answers already carried the address.
  if (!additionalPass) addressAnswered_ = address;
  if (address) {
    const int at = currentPacket(kLargestRecord);
    if (at < 0) return packetCount_ - 1;
    packet = at;
    writeAddressRecord(packet, section, flags);
  }
  return packet;
}

// A probe asks ANY for the host name and puts the proposed A record in the authority section, for
// the tie-break.
void BonjourTask::buildHostProbe() {
  const int packet = currentPacket(kLargestRecord);
  if (packet < 0) return;
  writeRecord(packet, kSectionQuestions, kHostName, 0, kTypeAny, 0);
  writeAddressRecord(packet, kSectionAuthority, 0);
}

// All questions come before all authority SRV records, all in one packet; records that do not fit
// are skipped.
void BonjourTask::buildServiceProbe() {
  int packet = currentPacket(kLargestRecord);
  for (int row = 0; row < kMdnsServiceRows && packet >= 0; ++row)
    if (mdnsServices[row].active()) writeRecord(packet, kSectionQuestions, kInstanceName, row, kTypeAny, 0);
  for (int row = 0; row < kMdnsServiceRows && packet >= 0; ++row)
    if (mdnsServices[row].active()) writeRecord(packet, kSectionAuthority, kInstanceName, row, kTypeSrv, 0);
}

void BonjourTask::buildResponse(int kind) {
  addressAnswered_ = false;
  int packet = 0;
  switch (kind) {
    case MDNS_ANSWER:
      // 0x16 is cache-flush, with additional, and kKindOne; 0x56 adds kAdditionalPass for the
      // additional section.
      packet = appendRecords(packet, kSectionAnswers, 0x16);
      appendRecords(packet, kSectionAdditional, 0x56);
      break;
    case MDNS_LEGACY_REPLY:
      // A legacy reply repeats the query's questions first.
      packet = appendRecords(packet, kSectionQuestions, kQuestionsOnly);
      // 0x24 is with additional and legacy, with no cache-flush; 0x64 adds kAdditionalPass.
      packet = appendRecords(packet, kSectionAnswers, 0x24);
      appendRecords(packet, kSectionAdditional, 0x64);
      break;
    case MDNS_ANNOUNCE:
      for (MdnsService& service : mdnsServices)
        if (service.active()) service.pending = MDNS_SRV | MDNS_PTR | MDNS_TXT | MDNS_A;
      appendRecords(packet, kSectionAnswers, kCacheFlush);
      break;
    case MDNS_GOODBYE:
      for (MdnsService& service : mdnsServices)
        if (service.active()) service.pending = MDNS_PTR;
      appendRecords(packet, kSectionAnswers, kGoodbye | kCacheFlush);
      break;
    case MDNS_FULL_ANSWER:
      // 0x06 is cache-flush and with additional. Without kKindOne, browse rows and PTR records go
      // out too.
      packet = appendRecords(packet, kSectionAnswers, 0x06);
      appendRecords(packet, kSectionAdditional, 0x46);
      break;
    case MDNS_HOST_PROBE:
      buildHostProbe();
      break;
    case MDNS_SERVICE_PROBE:
      buildServiceProbe();
      break;
    default:
      break;
  }
}
