// Base64 decoding of an attachment that arrives in chunks of any size.
#ifndef NOTIFY_MAIL_BASE64DECODER_H
#define NOTIFY_MAIL_BASE64DECODER_H

#include <cstdint>

struct ByteBuffer;

class Base64Decoder {
 public:
  // Forgets any quartet begun.
  void reset();
  // Decodes the chunk's content in place: characters of the standard
  // alphabet are decoded, all others ('=' and line breaks included) are
  // skipped, and a quartet begun at the chunk's end is finished by the next
  // chunk. A '-' (the start of the closing boundary line) ends the text.
  // The decoded bytes replace the content; true when the text ended.
  //
  // Each byte is given out as soon as its bits are complete, so at most one
  // byte is written per character read: the output never overtakes the
  // input and always fits the chunk.
  bool decodeChunk(ByteBuffer& chunk);
  // The same on plain memory; *length becomes the decoded count.
  bool decode(char* data, int32_t* length);

 private:
  uint32_t bits_ = 0;   // bits of the quartet not yet given out
  int32_t count_ = 0;   // values of the quartet taken (0..3)
};

#endif
