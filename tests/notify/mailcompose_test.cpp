// Mail building: sender fall-backs, header block, MIME body, dot-stuffing;
// and the decoders of what comes back: Base64 in chunks, SMTP reply codes,
// the APOP digest.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "notify/mail/apop.h"
#include "notify/mail/base64decoder.h"
#include "notify/mail/mailcompose.h"
#include "notify/mail/smtpreply.h"
#include "runtime/bytes/bytebuffer.h"
#include "runtime/text/base64.h"

// Each row gives the configured strings and the local part and domain that mailSenderAddress
// should yield. A sender holding '@' splits at it. A bare name, or one with nothing after '@',
// takes the SMTP server as domain, then the POP3 server, then the IPv4 address. An empty sender
// falls back to the POP3 user (split at its '@' when it has one), then the SMTP user, then the
// system name. When all of these are empty, it falls back to "anonymous".
TEST(MailCompose, SenderFallbacks) {
  const struct {
    const char *sender, *pop3User, *smtpUser, *systemName, *smtpServer, *pop3Server;
    const char *local, *domain;
  } cases[] = {
      {"dev@example.org", "p", "s", "n", "smtp.x", "pop.x", "dev", "example.org"},
      {"dev", "p", "s", "n", "smtp.x", "pop.x", "dev", "smtp.x"},
      {"dev", "p", "s", "n", "", "pop.x", "dev", "pop.x"},
      {"dev", "p", "s", "n", "", "", "dev", "10.1.2.3"},
      {"dev@", "p", "s", "n", "smtp.x", "", "dev", "smtp.x"},
      {"", "pop@box.x", "s", "n", "smtp.x", "", "pop", "box.x"},
      {"", "", "smtpuser", "n", "smtp.x", "", "smtpuser", "smtp.x"},
      {"", "", "", "device-7", "", "pop.x", "device-7", "pop.x"},
      {"", "", "", "", "", "", "anonymous", "10.1.2.3"},
  };
  for (const auto& c : cases) {
    MailSettings s;
    s.smtpSender = c.sender;
    s.pop3User = c.pop3User;
    s.smtpUser = c.smtpUser;
    s.systemName = c.systemName;
    s.smtpServer = c.smtpServer;
    s.pop3Server = c.pop3Server;
    // The IPv4 address is the last domain fall-back, reached only when both server names are
    // empty, as in the fourth and last rows.
    s.ip4Address = "10.1.2.3";
    std::string local, domain;
    mailSenderAddress(s, &local, &domain);
    // Streaming the sender into the message names the row that failed, since every row runs in one
    // test.
    EXPECT_EQ(local, c.local) << c.sender;
    EXPECT_EQ(domain, c.domain) << c.sender;
  }
}

// The recipient list is null-terminated. The second recipient goes on a folded line that starts
// with a space after the comma. The CR and LF inside the subject each become a space, so "Re:
// line\r\nBcc: ..." comes out as "Re: line  Bcc: ..." with two spaces and stays one header line.
TEST(MailCompose, HeaderBlock) {
  ByteBuffer out;
  ASSERT_TRUE(out.reserve(4096));
  const char* recipients[] = {"a@x.org", "b@y.org", nullptr};
  // 2026-12-11 10:20:30 UTC
  setenv("TZ", "UTC", 1);
  // The Date header is rendered in the local zone. tzset makes the C library reread the TZ set
  // just above, so the expected "+0000 (UTC)" holds on any host.
  tzset();
  ASSERT_TRUE(formatMailHeader(out, recipients, "Re: line\r\nBcc: evil@x", "dev", "example.org", "10.1.2.3",
                               1796984430));
  EXPECT_EQ(std::string(out.base, static_cast<size_t>(out.length)),
            "To:a@x.org,\r\n b@y.org\r\nFrom: dev <dev@example.org>\r\nSubject: Re: line  Bcc: evil@x\r\n"
            "Date: Fri, 11 Dec 2026 10:20:30 +0000 (UTC)\r\n");
}

namespace {

// Feeds the text to one DataStuffer in pieces of piece bytes. convert may consume less than it is
// offered when the 64-byte output buffer fills, so each piece loops until taken has used up all of
// it. The return value is the count of bytes written to buffer.
std::string stuffed(const std::string& text, size_t piece) {
  DataStuffer s;
  std::string out;
  char buffer[64];
  for (size_t at = 0; at < text.size(); at += piece) {
    std::string part = text.substr(at, piece);
    const char* p = part.data();
    int32_t left = static_cast<int32_t>(part.size());
    while (left > 0) {
      int32_t taken = 0;
      // The stuffer keeps its line-start and pending-CR state between calls, so pieces of one byte
      // must give the same output as the whole text.
      const int32_t n = s.convert(p, left, &taken, buffer, sizeof buffer);
      out.append(buffer, static_cast<size_t>(n));
      p += taken;
      left -= taken;
    }
  }
  // finish writes out what convert held back. In the fifth case, the trailing bare CR is completed
  // to CR LF here.
  const int32_t n = s.finish(buffer);
  out.append(buffer, static_cast<size_t>(n));
  return out;
}

}  // namespace

// A dot at the start of a line, including the very start of the text, is doubled. A bare LF or
// bare CR becomes CR LF, while CR LF stays a single line end. Dots inside a line are untouched. In
// "\r\r\n", the first CR is bare and becomes CR LF, then the CR LF follows, giving two line ends.
// Text without a final line end gets none added.
TEST(MailCompose, DotStuffingAndLineEnds) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {".\r\nQUIT\r\n", "..\r\nQUIT\r\n"},
      {"a\r\n.b\r\n..c\r\n", "a\r\n..b\r\n...c\r\n"},
      {".first", "..first"},
      {"a\nb\rc\r\n", "a\r\nb\r\nc\r\n"},
      {"a\n.\nRCPT TO:<x>\r", "a\r\n..\r\nRCPT TO:<x>\r\n"},
      {"a.b\r\n", "a.b\r\n"},
      {"\r\r\n", "\r\n\r\n"},
  };
  // Pieces of 1 and 2 bytes split CR from LF and dot from line start across convert calls.
  for (const auto& c : cases)
    for (size_t piece : {size_t(1), size_t(2), size_t(100)}) EXPECT_EQ(stuffed(c.in, piece), c.out) << c.in;
}

// Without an attachment name, the body follows a text/plain MIME header unchanged. With a name,
// the report is Base64-encoded after the part header carrying filename= and ends before the
// closing boundary. The test cuts out that span and decodes it back to the report.
TEST(MailCompose, PlainAndMultipartBodies) {
  ByteBuffer plain;
  ASSERT_TRUE(buildMailBody(plain, "hello\r\n", 7, nullptr, false, "P"));
  EXPECT_EQ(std::string(plain.base, static_cast<size_t>(plain.length)),
            "MIME-Version: 1.0\r\nContent-Type: text/plain;\r\n charset=utf-8\r\n\r\nhello\r\n");

  // A report of 20000 bytes goes whole into the attachment.
  std::string report;
  // Lines are added until the text reaches 20000 bytes, so the report ends on a whole line a
  // little past that size.
  for (int i = 0; report.size() < 20000; ++i) report += "line " + std::to_string(i) + "\r\n";
  ByteBuffer multi;
  ASSERT_TRUE(buildMailBody(multi, report.data(), static_cast<int32_t>(report.size()), "status.txt", false, "P"));
  const std::string text(multi.base, static_cast<size_t>(multi.length));
  const std::string start = "filename=\"status.txt\"\r\n\r\n";
  const size_t at = text.find(start);
  ASSERT_NE(at, std::string::npos);
  // The boundary text is fixed in the output, so its closing form marks where the encoded data
  // ends.
  const size_t end = text.find("\r\n--------------000706060801030302000901--\r\n");
  ASSERT_NE(end, std::string::npos);
  std::string encoded = text.substr(at + start.size(), end - at - start.size());
  ByteBuffer chunk;
  ASSERT_TRUE(chunk.reserve(static_cast<int32_t>(encoded.size())));
  std::memcpy(chunk.base, encoded.data(), encoded.size());
  chunk.length = static_cast<int32_t>(encoded.size());
  Base64Decoder decoder;
  // decodeChunk decodes in place and shrinks length to the decoded size, which is what the
  // comparison reads.
  decoder.decodeChunk(chunk);
  EXPECT_EQ(std::string(chunk.base, static_cast<size_t>(chunk.length)), report);
}

namespace {

// Counts the writer's calls so the test can see that one body runs it once.
int smimeCalls = 0;
// Writes a MIME head followed by 'E' bytes up to size. For the 16384-byte report, size is the head
// plus 32768 plus 8000.
bool bigSmime(const char* body, int32_t length, ByteBuffer& out) {
  ++smimeCalls;
  const std::string head = "MIME-Version: 1.0\r\nContent-Type: application/pkcs7-mime\r\n\r\n";
  // Encrypted output is well over the body plus a few kilobytes.
  const int32_t size = static_cast<int32_t>(head.size()) + 2 * length + 8000;
  if (!out.reserve(size)) return false;
  std::memcpy(out.base, head.data(), head.size());
  std::memset(out.base + head.size(), 'E', static_cast<size_t>(size) - head.size());
  out.length = size;
  (void)body;
  return true;
}

}  // namespace

// S/MIME is asked for here. With no writer installed, buildMailBody still returns true, and the
// body is the fixed failure notice with the last argument put into its manual reference.
TEST(MailCompose, SmimeBodies) {
  // No writer installed: the failure text goes out.
  setSmimeWriter(nullptr);
  ByteBuffer failed;
  ASSERT_TRUE(buildMailBody(failed, "body", 4, "status.txt", true, "Model X"));
  EXPECT_EQ(std::string(failed.base, static_cast<size_t>(failed.length)),
            "\r\n\r\n  S/MIME failure.\r\n\r\n  Check the device configuration. For further information; see: "
            "Model X User Manual.\r\n");
  // A writer's whole output goes out, however large.
  setSmimeWriter(bigSmime);
  const std::string report(16384, 'r');
  ByteBuffer signedBody;
  ASSERT_TRUE(buildMailBody(signedBody, report.data(), static_cast<int32_t>(report.size()), nullptr, true, "X"));
  EXPECT_EQ(smimeCalls, 1);
  // Together with the final 'E', this shows the writer's output is taken whole rather than cut
  // near the report's size.
  EXPECT_GT(signedBody.length, static_cast<int32_t>(report.size()) + 1152 + 3062);
  EXPECT_EQ(signedBody.base[signedBody.length - 1], 'E');
  // The writer is global, so it is cleared to keep later tests from inheriting it.
  setSmimeWriter(nullptr);
}

// Inputs of 298, 299 and 300 bytes leave 1, 2 and 0 bytes over a multiple of 3, so the encodings
// end with two, one and no '=' pads. Each encoding, followed by a line end and a closing boundary,
// is split into three parts at cuts a and b among the first characters. decode rewrites its buffer
// with the decoded bytes, updates length, and returns true once the Base64 text has ended. Parts
// after that point are not fed.
TEST(MailDecode, Base64SplitAtEveryPosition) {
  std::string bytes;
  // Fills 300 bytes with a fixed pattern of varying byte values, so every cut falls on different
  // data.
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>((i * 37 + 11) & 0xff);
  for (size_t cut : {size_t(298), size_t(299), size_t(300)}) {
    const std::string data = bytes.substr(0, cut);
    char encoded[1024];
    const int n = base64Encode(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()),
                               encoded, sizeof encoded, 0);
    const std::string text = std::string(encoded, static_cast<size_t>(n)) + "\r\n--boundary--\r\n";
    for (size_t a = 0; a <= 12; ++a) {
      for (size_t b = a; b <= a + 9 && b <= text.size(); ++b) {
        Base64Decoder d;
        std::string got;
        bool ended = false;
        for (const std::string& part : {text.substr(0, a), text.substr(a, b - a), text.substr(b)}) {
          if (ended || part.empty()) continue;
          std::string buffer = part;
          int32_t length = static_cast<int32_t>(buffer.size());
          ended = d.decode(&buffer[0], &length);
          got.append(buffer.data(), static_cast<size_t>(length));
        }
        EXPECT_TRUE(ended);
        ASSERT_EQ(got, data) << "cuts " << a << " " << b;
      }
    }
  }
}

// A reply is complete at the first line with a three-digit code followed by a space or a line end.
// That line's code is the result. A code followed by '-' marks a continuation line and keeps the
// reply open. Lines without exactly three leading digits, such as "garbage", "2500-x" and "25",
// are passed over. Each reply is fed in two parts at every cut, and until the whole text is in,
// complete() must stay false.
TEST(MailDecode, SmtpReplyCodesAcrossChunks) {
  const struct {
    const char* reply;
    int code;
  } cases[] = {
      {"250-mail.example.org\r\n250-PIPELINING\r\n250-STARTTLS\r\n250-AUTH LOGIN PLAIN\r\n250 8BITMIME\r\n", 250},
      {"220 ready\r\n", 220},
      {"354 go ahead\r\n", 354},
      {"garbage\r\n250 ok\r\n", 250},
      {"2500-x\r\n421 bye\r\n", 421},
      {"250\r\n", 250},
      {"25\r\n535 no\r\n", 535},
  };
  for (const auto& c : cases) {
    const std::string text = c.reply;
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      SmtpReplyParser p;
      p.feed(text.data(), static_cast<int32_t>(cut), nullptr);
      if (cut < text.size()) {
        EXPECT_FALSE(p.complete()) << c.reply << " cut " << cut;
      }
      p.feed(text.data() + cut, static_cast<int32_t>(text.size() - cut), nullptr);
      EXPECT_TRUE(p.complete()) << c.reply << " cut " << cut;
      EXPECT_EQ(p.code(), c.code) << c.reply << " cut " << cut;
    }
  }
  // Only a continuation line has arrived, so there is no final line yet and code() gives -1.
  SmtpReplyParser open;
  open.feed("250-more\r\n", 10, nullptr);
  EXPECT_EQ(open.code(), -1);
}

// A valid stamp gives 32 hex digits and CR LF, which with the terminator fit in the 40-byte
// buffer. It fails for a stamp as short as "<a>", for no stamp, and for brackets in the wrong
// order.
TEST(MailDecode, ApopDigest) {
  char out[40];
  ASSERT_TRUE(apopDigest(out, "+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>", "tanstaaf"));
  EXPECT_STREQ(out, "c4c9334bac560ecc979e58001b3e22fb\r\n");
  EXPECT_FALSE(apopDigest(out, "+OK ready <a>", "x"));
  EXPECT_FALSE(apopDigest(out, "+OK ready", "x"));
  EXPECT_FALSE(apopDigest(out, "+OK ready >1896.697170952@dbc<", "x"));
}
