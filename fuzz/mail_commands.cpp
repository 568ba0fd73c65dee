// Fuzzes the command mails: the subject line's command, then a whole
// message (headers taken with TOP, body with RETR, as the handler does)
// through the parameter mail or the update by attachment with a TAN.
// Byte 0 picks the chunk size, byte 1 the command; the rest is the
// subject line, then the server's replies.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/support/mailfuzzchannel.h"
#include "notify/mail/mailcommands.h"
#include "notify/mail/mailreader.h"
#include "notify/mail/mailsubject.h"
#include "runtime/bytes/bytebuffer.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const char kTan[] = "FuzzTan000000000";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t chunk = 1 + data[0] % 64 * (data[0] & 0x80 ? 64 : 1);
  const uint8_t selector = data[1];
  data += 2;
  size -= 2;
  const uint8_t* newline = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
  const size_t subjectLength = newline != nullptr ? static_cast<size_t>(newline - data) : size;
  const int32_t code =
      parseMailSubjectCommand(reinterpret_cast<const char*>(data), static_cast<int32_t>(subjectLength));
  check(code >= 0 && code <= 19 && code != 1 && code != 2 && code != 3 && code != 4 && code != 5);
  if (newline == nullptr) return 0;
  data = newline + 1;
  size -= subjectLength + 1;

  FuzzChannel channel(data, size, chunk);
  MailReader reader(channel);
  const MailMessageRecord record{1, static_cast<int32_t>(size)};
  if (!reader.fetchHeaders(record)) return 0;
  channel.rewind();
  if (!reader.retrieveMessage(record)) return 0;
  char tan[sizeof kTan];
  std::memcpy(tan, kTan, sizeof kTan);
  if (selector & 1) {
    // Only the TAN's own key is given, so the fuzzer changes no parameter.
    const char* prefixes[] = {"fuzz_no_such_", nullptr};
    int changes = 0;
    check(applyParameterMail(reader, prefixes, tan, &changes));
    check(changes == 0);
  } else {
    const int fd = saveMailAttachment(reader, (selector & 2) ? nullptr : tan);
    check(fd >= 0 || (fd >= -5 && fd <= -1));
    if (fd >= 0) ::close(fd);
  }
  check(std::strlen(tan) == sizeof kTan - 1);
  return 0;
}
