/*
 * Checks EventRing, a fixed ring of NOTIFY_RING_SIZE entries. Each push writes the entry at a
 * wrapping write index and sets that entry's bit in both a pending-mail mask and a pending-trap
 * mask. The mail side drains through takeMailEntries, which copies the pending entries oldest
 * first and clears only the mail bits. The trap side reads through trapCandidates and clears bits
 * later through trapsDone, handing back the indexes and generations recorded at read time, so an
 * entry rewritten in between keeps its bit. Texts are copied into bounded fields, cut to fit, and
 * replaced by a marker when absent.
 */
#include "notify/eventring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// With sixteen slots, pushes 1 to 16 fill slots 0 to 15 and the seventeenth wraps back to slot 0.
// Slot i then holds i + 1, except slot 0, which holds 17, and the write index moves on to 1.
// Nothing has been drained, so both masks carry all sixteen bits.
TEST(EventRingTest, SeventeenthPushOverwritesTheOldestAndItsBitsStandForIt) {
  EventRing ring;
  for (int i = 0; i < NOTIFY_RING_SIZE; ++i) EXPECT_EQ(ring.entry(i).value, -1) << "never written";
  for (int i = 1; i <= 17; ++i) ring.push(NOTIFY_USB_ATTACHED, i, "maker", "thing", "sn", nullptr);
  EXPECT_EQ(ring.entry(0).value, 17);
  EXPECT_EQ(ring.entry(1).value, 2);
  EXPECT_EQ(ring.entry(15).value, 16);
  EXPECT_EQ(ring.writeIndex(), 1);
  EXPECT_EQ(ring.pendingMailMask(), 0xffffu);
  EXPECT_EQ(ring.pendingTrapMask(), 0xffffu);
}

// A null or empty manufacturer, product or serial becomes "-?-", while the host is kept as given.
// The cases then overwrite entries 0, 1 and 2 with null texts. A power supply or network link
// event keeps the texts of the entry it replaces, while a card-in event gets the marker.
TEST(EventRingTest, MissingTextsAndTheEventsThatKeepTheOldTexts) {
  EventRing ring;
  ring.push(NOTIFY_USB_CONNECTED, 3, "Acme", nullptr, "", "pc (010.000.000.001)");
  NotifyEvent e = ring.entry(0);
  EXPECT_STREQ(e.manufacturer, "Acme");
  // A null product and an empty serial both end up as the marker.
  EXPECT_STREQ(e.product, "-?-");
  EXPECT_STREQ(e.serial, "-?-");
  EXPECT_STREQ(e.host, "pc (010.000.000.001)");

  // Fill the ring once, so the next pushes reuse entries 0 and 1.
  ring.push(NOTIFY_USB_ATTACHED, 4, "Other", "Stick", "42", nullptr);
  // After this loop all sixteen slots are written and the write index is back at 0, so the cases
  // below land in slots 0, 1 and 2 in turn.
  for (int i = 2; i < NOTIFY_RING_SIZE; ++i) ring.push(NOTIFY_USB_DETACHED, i, "x", "y", "z", nullptr);
  struct Case {
    uint32_t code;
    int index;
    const char* manufacturer;  // expected afterwards
  } cases[] = {
      {NOTIFY_POWER_SUPPLY, 0, "Acme"},
      {NOTIFY_NETWORK_LINK, 1, "Other"},
      {NOTIFY_CARD_IN, 2, "-?-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ring.push(c.code, 0x11, nullptr, nullptr, nullptr, nullptr);
    NotifyEvent entry = ring.entry(c.index);
    EXPECT_EQ(entry.code, c.code);
    EXPECT_EQ(entry.value, 0x11);
    EXPECT_STREQ(entry.manufacturer, c.manufacturer);
  }
}

// Manufacturer and product keep 128 bytes of 129 and the host keeps 64 of 200. The serial keeps
// only the 31 bytes before the two-byte character, dropping that character whole rather than
// leaving half of it, and everything after it is lost too.
TEST(EventRingTest, LongTextsAreCutToTheirFieldAndTerminated) {
  const std::string full129(129, 'm');
  const std::string host(200, 'h');
  // 31 bytes, then a two-byte character that no longer fits in 32.
  const std::string serialUtf8 = std::string(31, 's') + "\xc3\xa9" + "tail";
  EventRing ring;
  ring.push(NOTIFY_USB_CONNECTED, 1, full129.c_str(), full129.c_str(), serialUtf8.c_str(), host.c_str());
  NotifyEvent e = ring.entry(0);
  EXPECT_EQ(std::string(e.manufacturer), std::string(128, 'm'));
  EXPECT_EQ(std::string(e.product), std::string(128, 'm'));
  EXPECT_EQ(std::string(e.serial), std::string(31, 's'));
  EXPECT_EQ(std::string(e.host), std::string(64, 'h'));
}

// takeMailEntries returns the OR of the copied entries' codes and writes their number to count. It
// clears the mail bits but leaves the trap bits of entries 0 and 1 set (0x3). Later pushes are
// pending again, and a call with nothing pending returns 0 and still writes a count of 0.
TEST(EventRingTest, MailEntriesAreCopiedOnceAndLaterPushesStayPending) {
  EventRing ring;
  NotifyEvent copies[NOTIFY_RING_SIZE];
  // Starts at -1 so the checks show that the call writes the count.
  int count = -1;
  ring.push(NOTIFY_USB_ATTACHED, 1, "maker", "thing", "42", nullptr);
  ring.push(NOTIFY_NETWORK_LINK, 0x10, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(ring.takeMailEntries(copies, &count), NOTIFY_USB_ATTACHED | NOTIFY_NETWORK_LINK);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(copies[0].code, NOTIFY_USB_ATTACHED);
  EXPECT_STREQ(copies[0].manufacturer, "maker");
  EXPECT_EQ(copies[1].value, 0x10);
  EXPECT_EQ(ring.pendingMailMask(), 0u);
  EXPECT_EQ(ring.pendingTrapMask(), 0x3u) << "the traps are not the mail's business";
  ring.push(NOTIFY_USB_DETACHED, 1, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(ring.takeMailEntries(copies, &count), NOTIFY_USB_DETACHED);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ring.takeMailEntries(copies, &count), 0u);
  EXPECT_EQ(count, 0);
}

// Nineteen pushes with values 0 to 18 leave values 3 to 18 in the ring and the write index at 3.
// The copy starts at that slot, the oldest, so copy i holds i + 3.
TEST(EventRingTest, MailCopiesRunOldestFirstOnceTheRingWrapped) {
  EventRing ring;
  for (int i = 0; i < NOTIFY_RING_SIZE + 3; ++i) ring.push(NOTIFY_USB_ATTACHED, i, nullptr, nullptr, nullptr, nullptr);
  NotifyEvent copies[NOTIFY_RING_SIZE];
  int count = 0;
  ring.takeMailEntries(copies, &count);
  ASSERT_EQ(count, NOTIFY_RING_SIZE);
  for (int i = 0; i < count; ++i) EXPECT_EQ(copies[i].value, i + 3);
}

// The mask argument leaves out the event classes it names: with the plug events masked only one of
// the two entries comes back, with 0 both do. Reading does not clear bits, which is why the second
// call still finds two entries.
TEST(EventRingTest, ATrapBitStaysWhenItsEntryWasWrittenAgainMeanwhile) {
  EventRing ring;
  ring.push(NOTIFY_USB_ATTACHED, 1, nullptr, nullptr, nullptr, nullptr);
  ring.push(NOTIFY_USB_CONNECTED, 2, nullptr, nullptr, nullptr, nullptr);
  NotifyEvent copies[NOTIFY_RING_SIZE];
  int indexes[NOTIFY_RING_SIZE];
  uint32_t generations[NOTIFY_RING_SIZE];
  EXPECT_EQ(ring.trapCandidates(NOTIFY_USB_PLUG_EVENTS, copies, indexes, generations), 1) << "class disabled";
  ASSERT_EQ(ring.trapCandidates(0, copies, indexes, generations), 2);
  EXPECT_EQ(copies[0].value, 1);
  EXPECT_EQ(indexes[1], 1);
  // Sixteen more events: entry 0 holds a new one before its trap went.
  for (int i = 0; i < NOTIFY_RING_SIZE - 1; ++i) ring.push(NOTIFY_USB_DETACHED, 3, nullptr, nullptr, nullptr, nullptr);
  // Only entry 1 still has its recorded generation, so only its bit is cleared and entry 0 keeps
  // its bit (0x1).
  ring.trapsDone(indexes, generations, 2);
  EXPECT_EQ(ring.pendingTrapMask() & 0x3u, 0x1u);
  // Pending are entries 0 and 2 to 15, fifteen in all. Reading starts at write index 1, whose bit
  // is clear, so the first copy is entry 2.
  ASSERT_EQ(ring.trapCandidates(0, copies, indexes, generations), NOTIFY_RING_SIZE - 1);
  EXPECT_EQ(copies[0].code, NOTIFY_USB_DETACHED) << "oldest first: entry 2";
  EXPECT_EQ(indexes[0], 2);
}

}  // namespace
