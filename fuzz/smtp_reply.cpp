// Fuzzes the SMTP reply-code reader: the same bytes fed whole and in
// chunks of every size give the same code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "notify/mail/smtpreply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const int32_t length = static_cast<int32_t>(size - 1);
  SmtpReplyParser whole;
  int32_t used = 0;
  whole.feed(text, length, &used);
  if (used < 0 || used > length) std::abort();
  if (whole.code() != -1 && (whole.code() < 100 || whole.code() > 999)) std::abort();
  const int32_t step = 1 + data[0] % 17;
  SmtpReplyParser pieces;
  for (int32_t at = 0; at < length && !pieces.complete(); at += step)
    pieces.feed(text + at, length - at < step ? length - at : step, nullptr);
  if (pieces.complete() != whole.complete()) std::abort();
  if (whole.complete() && pieces.code() != whole.code()) std::abort();
  return 0;
}
