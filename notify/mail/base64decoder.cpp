/*
 * Decodes Base64 in a stream, rewriting each chunk in place. The unfinished quartet's bits and
 * position stay in bits_ and count_ between calls, so a chunk may end anywhere. reset starts a new
 * text.
 */
#include "notify/mail/base64decoder.h"

#include "runtime/bytes/bytebuffer.h"

namespace {

// 0..63 the value, 64 skipped, 65 the end of the text ('-').
struct DecodeTable {
  uint8_t value[256];
  // Built at compile time: every byte starts as 64 (skipped), then the alphabet, '+', '/' and the
  // '-' end mark are filled in.
  constexpr DecodeTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = 64;
    for (int i = 0; i < 26; ++i) {
      value['A' + i] = static_cast<uint8_t>(i);
      value['a' + i] = static_cast<uint8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<uint8_t>(52 + i);
    value[static_cast<unsigned char>('+')] = 62;
    value[static_cast<unsigned char>('/')] = 63;
    value[static_cast<unsigned char>('-')] = 65;
  }
};

constexpr DecodeTable kTable;

}  // namespace

void Base64Decoder::reset() {
  bits_ = 0;
  count_ = 0;
}

bool Base64Decoder::decodeChunk(ByteBuffer& chunk) {
  // A null or empty chunk decodes nothing and reports that the text has not ended.
  if (chunk.base == nullptr || chunk.length <= 0) return false;
  int32_t length = chunk.length;
  const bool ended = decode(chunk.base, &length);
  chunk.length = length;
  return ended;
}

bool Base64Decoder::decode(char* data, int32_t* length) {
  const int32_t n = *length;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(data);
  int32_t out = 0;
  // Works on local copies of the state and stores them back once, after the loop.
  uint32_t bits = bits_;
  int32_t count = count_;
  bool ended = false;
  for (int32_t in = 0; in < n; ++in) {
    // Example: "TWE=" gives 19, 22, 4. Step 1 writes (19<<2)|(22>>4) = 77, step 2 writes
    // (6<<4)|(4>>2) = 97, and the '=' is skipped, so the output is "Ma" with 2 bits left.
    const uint8_t v = kTable.value[bytes[in]];
    if (v < 64) {
      // After the first value of a quartet every further one completes a byte:
      // 6+2, 4+4, 2+6 bits.
      switch (count) {
        case 0:
          bits = v;
          count = 1;
          break;
        case 1:
          bytes[out++] = static_cast<unsigned char>((bits << 2) | (v >> 4));
          bits = v & 0x0f;
          count = 2;
          break;
        case 2:
          bytes[out++] = static_cast<unsigned char>((bits << 4) | (v >> 2));
          bits = v & 0x03;
          count = 3;
          break;
        default:
          bytes[out++] = static_cast<unsigned char>((bits << 6) | v);
          bits = 0;
          count = 0;
          break;
      }
    } else if (v == 65) {
      // At the end mark a half-built quartet is dropped and the rest of the chunk is neither
      // decoded nor counted.
      ended = true;
      bits = 0;
      count = 0;
      break;
    }
  }
  bits_ = bits;
  count_ = count;
  *length = out;
  return ended;
}
