/*
 * Checks small text helpers and an unaligned read. The helpers are a case-folding compare that
 * stops at the end of its first string, picking the value out of a status-file line, shortening
 * text in the middle around three points, bounded copying, and writing a name followed by a
 * number. The last is checked against snprintf at every buffer size.
 */
#include "runtime/bytes/memaccess.h"
#include "runtime/text/textutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Only the sign of a comparison result is checked, since its size is the difference of the first
// unequal bytes.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(CompareNoCase, ComparesAWithTheStartOfBIgnoringCase) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"tls", "TLS12", 0},  // a prefix of b compares equal
      {"TTLS", "TLS", 1},   // 'T' > 'L'
      {"TLS", "TTLS", -1},
      {"", "anything", 0},
      {"", "", 0},
      {"tan", "TAN", 0},
      {"TaN", "tAn", 0},
      {"tan", "ta", 1},   // b ends first
      {"abc", "abd", -1},
      {"a", "B", -1},
      {"`", "@", 0},      // every byte above 'Z' folds, not only letters
  };
  for (const Case& c : cases) EXPECT_EQ(sign(compareNoCase(c.a, c.b)), c.sign) << c.a << " / " << c.b;
  // The result is the difference of the first unequal folded bytes: 'T' minus 'L'.
  EXPECT_EQ(compareNoCase("TTLS", "TLS"), 'T' - 'L');
  // A null first string compares equal to anything; a null second string does not.
  EXPECT_EQ(compareNoCase(nullptr, "x"), 0);
  EXPECT_NE(compareNoCase("x", nullptr), 0);
}

TEST(StatusLineValue, SkipsKeyAndBlanksAndCutsTheLineFeed) {
  struct Case {
    const char* line;
    const char* value;
  };
  const Case cases[] = {
      {"Name:\tUsbSrvd\n", "UsbSrvd"},
      {"Name: \t  two words\n", "two words"},
      {"Threads:\t4", "4"},  // no line feed: nothing of the value is lost
      {"Name:\n", ""},
      {"\n", ""},
      {"", ""},
      {"\tvalue\n", "value"},
  };
  for (const Case& c : cases) {
    char line[64];
    // Copied into a writable buffer because statusLineValue cuts the line feed in place.
    std::strcpy(line, c.line);
    const char* value = statusLineValue(line);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, c.value) << "line \"" << c.line << "\"";
  }
  EXPECT_EQ(statusLineValue(nullptr), nullptr);
}

TEST(ShortenMiddle, KeepsStartAndEndAroundThreePoints) {
  struct Case {
    const char* text;
    int width;
    const char* out;
  };
  // Text at least as long as width is cut, keeping (width - 3) / 2 characters at each end. Widths
  // 9 and 10 both give 3 + 3 around the points, while width 4 keeps none and leaves an empty
  // result. In every row the return value is the input's length.
  const Case cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exa...10!"},  // not shorter than width: shortened
      {"abcdefghijklmnop", 9, "abc...nop"},
      {"abcdefghijklmnop", 10, "abc...nop"},
      {"abcdefghijklmnop", 5, "a...p"},
      {"abcdefghijklmnop", 4, ""},
      {"abcdefghijklmnop", 3, ""},
      {"ab", 3, "ab"},
      {"", 1, ""},
  };
  for (const Case& c : cases) {
    char out[32];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(shortenMiddle(out, c.text, c.width), std::strlen(c.text));
    EXPECT_STREQ(out, c.out) << c.text << " width " << c.width;
  }
}

TEST(CopyBounded, CopiesAtMostSizeMinusOneCharacters) {
  char out[8];
  std::memset(out, '#', sizeof out);
  // With size 5, four characters and a terminator are written, and out[5] stays untouched.
  EXPECT_EQ(copyBounded(out, "abcdefghij", 5), out);
  EXPECT_STREQ(out, "abcd");
  EXPECT_EQ(out[5], '#');
  EXPECT_EQ(copyBounded(out, "ab", 8), out);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(copyBounded(out, nullptr, 8), out);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(copyBounded(out, "ab", 1), out);
  EXPECT_STREQ(out, "");
  // A zero size or a null target returns nullptr; a null source gives an empty string.
  EXPECT_EQ(copyBounded(out, "ab", 0), nullptr);
  EXPECT_EQ(copyBounded(nullptr, "ab", 8), nullptr);
}

// Every size against snprintf's own result, numbers at both ends of int.
TEST(NameWithNumber, WritesWhatTheFormatWouldAtEverySize) {
  const struct {
    const char* name;
    int number;
  } cases[] = {{"UTAB_slot_", 1}, {"usb_owner_", 40}, {"x", 0}, {"", 7}, {"n", -12}, {"zov_2vlan_", INT_MAX},
               {"min", INT_MIN}, {"a-very-long-variable-name-for-a-table-column_", 123456}};
  for (const auto& c : cases) {
    const std::string full = c.name + std::to_string(c.number);
    for (size_t size = 1; size <= full.size() + 2; ++size) {
      SCOPED_TRACE(full + " size " + std::to_string(size));
      char expected[80], got[80];
      std::memset(got, '#', sizeof got);
      std::snprintf(expected, size, "%s%d", c.name, c.number);
      // Unlike snprintf's return value, the count is what was actually written: the strlen of the
      // possibly cut text.
      EXPECT_EQ(nameWithNumber(got, size, c.name, c.number), std::strlen(expected));
      EXPECT_STREQ(got, expected);
      // got[size] stays '#', so no more than size bytes, terminator included, are written.
      EXPECT_EQ(got[size], '#') << "nothing written past size";
    }
  }
  char untouched[4] = "abc";
  // Size 0 writes nothing and returns 0; a null name also returns 0.
  EXPECT_EQ(nameWithNumber(untouched, 0, "x", 1), 0u);
  EXPECT_STREQ(untouched, "abc");
  EXPECT_EQ(nameWithNumber(untouched, sizeof untouched, nullptr, 1), 0u);
}

TEST(ReadUnaligned32, ReadsAtEveryOffset) {
  unsigned char bytes[12];
  for (int i = 0; i < 12; ++i) bytes[i] = static_cast<unsigned char>(i + 1);
  for (int offset = 0; offset < 4; ++offset) {
    uint32_t expected;
    std::memcpy(&expected, bytes + offset, 4);
    // Offsets 0 to 3 cover every alignment. The expected value is a memcpy of the same four bytes,
    // so the result is in host byte order.
    EXPECT_EQ(readUnaligned32(bytes + offset), expected);
  }
}

}  // namespace
