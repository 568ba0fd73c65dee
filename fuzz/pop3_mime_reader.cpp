// Fuzzes the POP3 mail reader with whatever a server or a mail's author
// can send: a LIST reply, the headers of a message (folded Content-Type,
// boundaries, attachment names), a walk over its MIME parts with Base64 and
// quoted-printable decoding. The first byte picks the chunk size, so every
// split of lines and quartets is reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/support/mailfuzzchannel.h"
#include "notify/mail/mailreader.h"
#include "notify/mail/mailtext.h"
#include "runtime/bytes/bytebuffer.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkReader(const MailReader& reader) {
  check(reader.lineLength() <= kMailLineMax);
  check(std::strlen(reader.from()) < kMailHeaderSize && std::strlen(reader.subject()) < kMailHeaderSize &&
        std::strlen(reader.date()) < kMailHeaderSize && std::strlen(reader.attachmentName()) < kMailHeaderSize);
  for (const char* text : {reader.from(), reader.subject(), reader.date()})
    for (const char* p = text; *p != '\0'; ++p) check(static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = 1 + data[0] % 64 * (data[0] & 0x80 ? 64 : 1);
  FuzzChannel channel(data + 1, size - 1, chunk);
  MailReader reader(channel);
  reader.listMessages();
  check(reader.messages().size() <= static_cast<size_t>(kMailListMax));
  for (const MailMessageRecord& r : reader.messages()) check(r.number >= 1 && r.size >= 0);
  if (!reader.fetchHeaders(MailMessageRecord{1, 1 << 20})) return 0;
  checkReader(reader);
  for (int parts = 0; parts < 64 && reader.skipToNextPart(); ++parts) {
    check(reader.boundaries().depth() < kMimeBoundaryLevels);
    const int32_t n = reader.readLine(true);
    if (n < 0) break;
    checkReader(reader);
    char* line = reader.mutableLine();
    int32_t length = n;
    decodeQuotedPrintableLine(line, &length);
    check(length <= n);
    ByteBuffer& rest = reader.chunk();
    const int32_t before = rest.length;
    reader.base64().decodeChunk(rest);
    check(rest.length <= before);
  }
  return 0;
}
