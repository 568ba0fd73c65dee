// The mail reader on scripted chunks: lines at the edges of the line buffer
// and across chunk ends, the message list, headers and MIME boundaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notify/mail/mailreader.h"
#include "notify/mail/mailtext.h"
#include "notify/support/scripted_mail_channel.h"

namespace {

// Bundles a scripted channel with a reader built on it; the channel is declared first, so it is
// constructed before the reader that is given it.
struct Reader {
  ScriptedMailChannel channel;
  MailReader reader{channel};
};

// Every line the reader gives for text fed in chunks of size, uncounted.
std::vector<std::string> readAll(const std::string& text, size_t size) {
  // A fresh reader for each call, so no buffered bytes or budget from an earlier text carry over.
  Reader r;
  r.channel.add(text, size);
  std::vector<std::string> lines;
  for (;;) {
    // An uncounted read spends no message budget, so the loop ends only when readLine reports a
    // negative count once the scripted data runs out.
    const int32_t n = r.reader.readLine(false);
    if (n < 0) break;
    // The count must match the bytes really held in line(): a NUL inside the first n characters
    // would make the C-string substr shorter, e.g. n = 5 over "ab\0.." gives 2 and fails.
    EXPECT_EQ(static_cast<size_t>(n), std::string(r.reader.line()).substr(0, n).size());
    // Exactly n bytes are copied, so the CR LF kept in the buffer after the count stays out of the
    // piece.
    lines.push_back(std::string(r.reader.line(), static_cast<size_t>(n)));
  }
  return lines;
}

}  // namespace

TEST(MailReaderLines, LinesAtTheBufferEdgeAndAcrossChunkEnds) {
  // Lines of 254 and 255 characters keep their CR LF and terminator in the
  // line buffer; longer ones come in pieces of 255.
  const struct {
    size_t length;
    std::vector<size_t> pieces;
  } cases[] = {{253, {253}}, {254, {254}}, {255, {255}}, {256, {255, 1}}, {300, {255, 45}}, {510, {255, 255}}};
  for (const auto& c : cases) {
    const std::string line(c.length, 'x');
    const std::string text = line + "\r\nnext\r\n";
    // The chunk sizes put a chunk end just before, on and just after the line's last character, so
    // the CR LF is split from the text or from itself; 1, 2 and 7 cut the line in many places.
    for (size_t size : {size_t(0), size_t(1), size_t(2), size_t(7), c.length - 1, c.length, c.length + 1}) {
      SCOPED_TRACE("length " + std::to_string(c.length) + " chunk " + std::to_string(size));
      const std::vector<std::string> lines = readAll(text, size);
      // One more entry for "next", which must still arrive whole after the long line's pieces.
      ASSERT_EQ(lines.size(), c.pieces.size() + 1);
      std::string joined;
      for (size_t i = 0; i < c.pieces.size(); ++i) {
        EXPECT_EQ(lines[i].size(), c.pieces[i]);
        joined += lines[i];
      }
      // Joining the pieces must give back the line: no character is lost or doubled where one
      // piece ends and the next begins.
      EXPECT_EQ(joined, line);
      EXPECT_EQ(lines.back(), "next");
    }
  }
}

TEST(MailReaderLines, StoredLineKeepsItsEnd) {
  Reader r;
  r.channel.add(std::string(255, 'a') + "\r\n");
  ASSERT_EQ(r.reader.readLine(false), 255);
  // The count stops at 255, but reading from line()+255 as a C string must yield exactly "\r\n",
  // so both line-end bytes and a terminator sit right after the text.
  EXPECT_EQ(std::string(r.reader.line() + 255), "\r\n");
}

TEST(MailReaderLines, CountedReadsStopWhenTheMessageIsSpent) {
  Reader r;
  r.channel.add("ab\r\n", 4);
  r.channel.add("cd\r\n", 4);
  // A budget of 4 bytes, exactly the first chunk; counted reads draw on it.
  r.reader.reset(4);
  EXPECT_EQ(r.reader.readLine(true), 2);
  // "ab\r\n" spends all 4 bytes, CR LF included, though the line's count is only 2.
  EXPECT_EQ(r.reader.remaining(), 0);
  EXPECT_EQ(r.reader.readLine(true), -1);  // the second chunk is never asked for
  // One chunk is still left in the script, which shows the spent budget ended the read before the
  // channel was asked again.
  EXPECT_EQ(r.channel.chunks.size(), 1u);
}

TEST(MailReaderLines, PieceEndingInADotIsNoMessageEnd) {
  Reader r;
  // The 255 'a' and the '.' make a 256-character line, which comes as 255 characters, then "." as
  // a piece of length 1.
  r.channel.add(std::string(255, 'a') + ".\r\n.\r\n");
  ASSERT_EQ(r.reader.readLine(false), 255);
  ASSERT_EQ(r.reader.readLine(false), 1);
  // That lone "." is only the tail of a longer line, so it must not count as the terminating line.
  EXPECT_FALSE(r.reader.atMessageEnd());
  ASSERT_EQ(r.reader.readLine(false), 1);
  EXPECT_TRUE(r.reader.atMessageEnd());
}

TEST(MailReaderList, ListReplies) {
  const struct {
    const char* reply;
    std::vector<std::pair<int, int>> records;
  } cases[] = {
      {"+OK 2 messages\r\n1 120\r\n2 4400\r\n.\r\n", {{1, 120}, {2, 4400}}},
      {"+OK\r\n1 x\r\n.\r\n", {}},
      {"+OK\r\n1 120\r\n2 x\r\n3 50\r\n.\r\n", {{1, 120}}},
      {"+OK\r\n.\r\n", {}},
      {"+OK\r\n-1 20\r\n.\r\n", {}},
      {"+OK\r\n1 99999999999\r\n.\r\n", {}},
  };
  for (const auto& c : cases) {
    for (size_t size : {size_t(0), size_t(1), size_t(5)}) {
      SCOPED_TRACE(std::string(c.reply) + " chunk " + std::to_string(size));
      Reader r;
      r.channel.add(c.reply, size);
      // A second reply is queued behind the list to check that listMessages consumed exactly up to
      // the "." line.
      r.channel.add("+OK next\r\n");
      ASSERT_TRUE(r.reader.listMessages());
      EXPECT_EQ(r.channel.sent.at(0), "LIST\r\n");
      std::vector<std::pair<int, int>> got;
      for (const MailMessageRecord& m : r.reader.messages()) got.emplace_back(m.number, m.size);
      EXPECT_EQ(got, c.records);
      // The list was read up to its "." line: the next reply is in step.
      EXPECT_EQ(r.reader.readLine(false), 8);
      EXPECT_STREQ(r.reader.line(), "+OK next\r\n");
    }
  }
}

TEST(MailReaderList, RefusedList) {
  Reader r;
  r.channel.add("-ERR no\r\n");
  // A "-ERR" status makes listMessages fail and leaves MAIL_ERR_LIST as the error.
  EXPECT_FALSE(r.reader.listMessages());
  EXPECT_EQ(r.reader.error(), MAIL_ERR_LIST);
}

namespace {

// fetchHeaders of one message whose TOP reply is text (in chunks of size).
void fetch(Reader& r, const std::string& headers, size_t size = 0) {
  // The status line comes as one chunk; the headers and the "." line follow in chunks of size.
  r.channel.add("+OK\r\n");
  r.channel.add(headers + ".\r\n", size);
  // Only the message number reaches the command: "TOP 3 0" asks for the headers with no body
  // lines.
  ASSERT_TRUE(r.reader.fetchHeaders(MailMessageRecord{3, 100000}));
  EXPECT_EQ(r.channel.sent.back(), "TOP 3 0\r\n");
}

}  // namespace

TEST(MailReaderHeaders, HeaderValues) {
  Reader r;
  // Header names are matched in any case ("FROM", "subject"), "Fromage" must not replace the From
  // value, and From keeps only the address between the angle brackets.
  fetch(r,
        "Received: from x\r\nFROM: Admin Person <admin@example.org>\r\nDate: Fri, 11 Dec 2026 10:00:00 +0000\r\n"
        "subject: cmd: get status\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: Quoted-Printable\r\nFromage: no\r\n\r\n");
  EXPECT_STREQ(r.reader.from(), "admin@example.org");
  EXPECT_STREQ(r.reader.date(), "Fri, 11 Dec 2026 10:00:00 +0000");
  EXPECT_STREQ(r.reader.subject(), "cmd: get status");
  EXPECT_EQ(r.reader.contentType(), MAIL_CONTENT_TEXT);
  EXPECT_EQ(r.reader.transferEncoding(), MAIL_ENCODING_QUOTED_PRINTABLE);
}

TEST(MailReaderHeaders, LongSubjectIsCutAndItsRestIsALineOfItsOwn) {
  Reader r;
  const std::string subject(300, 's');
  // The 300-character subject line is longer than one piece, so it arrives in several; only its
  // first 127 characters are kept, and the pieces after them are read as lines of their own
  // without hiding the From header that follows.
  fetch(r, "Subject: " + subject + "\r\nFrom: a@b.c\r\n\r\n", 64);
  EXPECT_EQ(std::string(r.reader.subject()), subject.substr(0, 127));
  EXPECT_STREQ(r.reader.from(), "a@b.c");
}

TEST(MailReaderHeaders, ControlCharactersOfHeaderTextsBecomeBlanks) {
  Reader r;
  // A bare CR does not end a header line: "a\rBcc: ..." stays one subject, with the CR and the
  // \x01 each turned into a blank, and the ESC in the address becomes a blank as well.
  fetch(r, "Subject: a\rBcc: x@y\x01z\r\nFrom: <a\x1b@b.c>\r\n\r\n");
  EXPECT_STREQ(r.reader.subject(), "a Bcc: x@y z");
  EXPECT_STREQ(r.reader.from(), "a @b.c");
}

TEST(MailReaderHeaders, Boundaries) {
  const struct {
    const char* header;
    const char* boundary;  // null: none stacked
  } cases[] = {
      {"Content-Type: multipart/mixed; boundary=\"abc-123\"\r\n", "abc-123"},
      {"Content-Type: multipart/mixed; boundary=abc-123\r\n", "abc-123"},
      {"Content-Type: multipart/mixed;\r\n boundary=\"abc-123\"\r\n", "abc-123"},
      {"Content-Type: multipart/mixed;\r\n\tcharset=x;\r\n boundary=abc-123\r\n", "abc-123"},
      {"Content-Type: multipart/mixed; BOUNDARY=abc-123\r\n", "abc-123"},
      {"Content-Type: multipart/mixed; boundary=a\r\n", nullptr},
      {"Content-Type: multipart/mixed; boundary=\"\"\r\n", nullptr},
      {"Content-Type: multipart/mixed;\r\nX-Other: boundary=abc\r\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Reader r;
    // Chunks of 3 bytes split nearly every line, including the folded ones.
    fetch(r, std::string(c.header) + "Subject: after\r\n\r\n", 3);
    if (c.boundary != nullptr) {
      EXPECT_EQ(r.reader.contentType(), MAIL_CONTENT_MULTIPART);
      EXPECT_STREQ(r.reader.boundaries().innermost(), c.boundary);
    } else {
      EXPECT_EQ(r.reader.contentType(), MAIL_CONTENT_NONE);
      // A depth of -1 means the boundary stack is empty.
      EXPECT_EQ(r.reader.boundaries().depth(), -1);
    }
    // The line after the header is not lost to the boundary search.
    EXPECT_STREQ(r.reader.subject(), "after");
  }
}

TEST(MailReaderHeaders, AttachmentName) {
  const struct {
    const char* header;
    int32_t type;
    const char* name;
  } cases[] = {
      {"Content-Type: application/octet-stream; name=\"update.bin\"\r\n", MAIL_CONTENT_APPLICATION, "update.bin"},
      {"Content-Type: application/octet-stream;\r\n name=update.bin\r\n", MAIL_CONTENT_APPLICATION, "update.bin"},
      {"Content-Type: image/png; name=\"a.png\"\r\n", MAIL_CONTENT_IMAGE, "a.png"},
      {"Content-Type: Text/plain; name=\"a.txt\"\r\n", MAIL_CONTENT_TEXT, ""},
      {"Content-Type: video/mp4; name=\"a\"\r\n", MAIL_CONTENT_NONE, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Reader r;
    fetch(r, std::string(c.header) + "\r\n");
    EXPECT_EQ(r.reader.contentType(), c.type);
    EXPECT_STREQ(r.reader.attachmentName(), c.name);
  }
}

TEST(MailReaderMime, NestedPartsAndAFourthLevelThatIsNotStacked) {
  Reader r;
  // Four nested multipart levels, delivered in 5-byte chunks, with the "." line at the end of the
  // message.
  r.channel.add(
      "--one\r\nContent-Type: multipart/alternative; boundary=two\r\n\r\n"
      "--two\r\nContent-Type: multipart/related; boundary=three\r\n\r\n"
      "--three\r\nContent-Type: multipart/mixed; boundary=four\r\n\r\n"
      "--four\r\nhidden\r\n--four--\r\n"
      "--three--\r\n--two\r\nsecond of two\r\n--two--\r\n--one\r\nsecond of one\r\n--one--\r\n.\r\n",
      5);
  r.reader.reset(100000);
  // The outer boundary is pushed by hand as "one\r\n" with length 5; innermost() later reads
  // "one", so the stored value leaves out the line end.
  ASSERT_TRUE(r.reader.boundaries().pushValue("one\r\n", 5));
  const std::vector<const char*> expected = {"one", "two", "three"};
  // Each pass skips to the next delimiter of the innermost boundary, then reads that part's
  // Content-Type line.
  for (size_t level = 0; level < 3; ++level) {
    ASSERT_TRUE(r.reader.skipToNextPart());
    EXPECT_STREQ(r.reader.boundaries().innermost(), expected[level]);
    ASSERT_GE(r.reader.readLine(true), 0);
    const char* colon = std::strchr(r.reader.line(), ':');
    ASSERT_NE(colon, nullptr);
    // The value starts one past the colon, and its length is the line length minus that offset:
    // for "Content-Type: multipart/alternative; boundary=two" the colon is at index 12, so the
    // value starts at 13.
    const int32_t type = r.reader.parseContentType(colon + 1, r.reader.lineLength() - (colon + 1 - r.reader.line()));
    if (level < 2) {
      EXPECT_EQ(type, MAIL_CONTENT_MULTIPART);
    } else {
      // With three boundaries stacked (depth 2, counting from 0) the stack is full, so "four" is
      // refused and the type is not multipart.
      EXPECT_EQ(type, MAIL_CONTENT_NONE);  // a fourth level is not stacked
      EXPECT_EQ(r.reader.boundaries().depth(), 2);
    }
  }
  // "--four" lines are no boundaries; "--three--" closes the innermost.
  ASSERT_TRUE(r.reader.skipToNextPart());
  EXPECT_STREQ(r.reader.boundaries().innermost(), "two");
  ASSERT_GE(r.reader.readLine(true), 0);
  // The part after "--three--" closed the innermost boundary; its first line is the body text.
  EXPECT_STREQ(r.reader.line(), "second of two\r\n");
  ASSERT_TRUE(r.reader.skipToNextPart());
  EXPECT_STREQ(r.reader.boundaries().innermost(), "one");
  // "--one--" closes the last boundary and the "." line ends the message, so no next part is
  // found.
  EXPECT_FALSE(r.reader.skipToNextPart());
}

TEST(MailReaderMime, RetrievePositionsAtTheBody) {
  Reader r;
  r.channel.add("+OK 40 octets\r\n");
  r.channel.add("Subject: x\r\nX: y\r\n\r\nbody line\r\n.\r\n", 4);
  // retrieveMessage sends RETR and reads the status line and the headers up to the blank line, so
  // the first counted read gets the body.
  ASSERT_TRUE(r.reader.retrieveMessage(MailMessageRecord{2, 40}));
  EXPECT_EQ(r.channel.sent.back(), "RETR 2\r\n");
  // 9 is the length of "body line" without its CR LF.
  ASSERT_EQ(r.reader.readLine(true), 9);
  EXPECT_STREQ(r.reader.line(), "body line\r\n");
}

TEST(MailText, KeywordsAndQuotedPrintable) {
  // Keywords match in any case and may be followed by the line end, but not by more characters
  // ("base645"), and a keyword prefix ("tex") is no match.
  EXPECT_TRUE(matchMailKeyword(kMailContentTypes[0], "TEXT/plain"));
  EXPECT_TRUE(matchMailKeyword(kMailTransferEncodings[2], "base64\r\n"));
  EXPECT_FALSE(matchMailKeyword(kMailTransferEncodings[2], "base645"));
  EXPECT_FALSE(matchMailKeyword(kMailContentTypes[0], "tex"));
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"pwd=3Dsecret", "pwd=secret"}, {"a=3d=41", "a=A"}, {"a=4", "a=4"}, {"a=G1b", "a=G1b"}, {"=", "="}};
  for (const auto& c : cases) {
    char line[64];
    std::strcpy(line, c.in);
    int32_t length = static_cast<int32_t>(std::strlen(line));
    decodeQuotedPrintableLine(line, &length);
    EXPECT_EQ(std::string(line, static_cast<size_t>(length)), c.out) << c.in;
  }
}

TEST(MailText, ReplyAddresses) {
  const struct {
    const char* address;
    bool usable;
  } cases[] = {{"admin@example.org", true}, {"", false},         {"admin", false},          {"a b@c.d", false},
               {"a@b.c>x", false},          {"<a@b.c", false},   {"a@b.c\rRCPT", false},    {"a@b@c", false},
               {"@b.c", false},             {"a@", false},       {"a@b.c\x7f", false},      {"a,b@c.d", false}};
  for (const auto& c : cases) EXPECT_EQ(isUsableReplyAddress(c.address), c.usable) << c.address;
}
