// The certificate attribute record: the attributes of one certificate or
// request, read from a file for the certificate pages, or filled by them
// (and by the start-up) for a key and certificate generation.
//
// There is one record per process. Its storage is static, so releasing it
// only marks it absent and clears it; a pointer from getCertInfo never
// dangles. Every read or change of the record happens under the store lock
// (certstore.h); values for other threads are handed out as copies.
#ifndef MAINT_CERT_CERTINFO_H
#define MAINT_CERT_CERTINFO_H

#include <cstddef>
#include <cstdint>

// Attribute indexes (names in certAttributeName).
enum CertAttribute {
  CA_CN = 0, CA_ON, CA_OU, CA_LN, CA_SN, CA_CTRY, CA_DC, CA_SAN, CA_SER, CA_KID, CA_MAIL,
  CA_SYEAR, CA_SMON, CA_SDAY, CA_EYEAR, CA_EMON, CA_EDAY, CA_START, CA_END, CA_CT, CA_SHA1, CA_SHA2,
  CA_I_CN, CA_I_ON, CA_I_OU, CA_I_LN, CA_I_SN, CA_I_CTRY, CA_I_DC, CA_I_KID, CA_I_MAIL,
  CERT_ATTRIBUTE_COUNT,  // 31
};

// Base of the issuer's name components (i_cn is CA_CN + this).
constexpr int kIssuerBase = CA_I_CN;

struct CertInfo {
  static constexpr int kBufferSize = 4096;
  static constexpr int kPoolSize = 1988;
  static constexpr int kSlots = 36;
  static constexpr int kCsrSlot = 33;
  static constexpr int kEndMarkSlot = 34;

  unsigned char scratch[kBufferSize];
  char csrText[kBufferSize];   // always terminated
  int32_t csrLength;
  int64_t validatedAt;         // uptime in seconds at the last validation
  int32_t keyBits;
  char pool[kPoolSize];
  char* poolCursor;
  const char* attributes[kSlots];

  // Empties the pool and every attribute; keyBits and the request text stay.
  void clearAttributes();
  // Stores value (length bytes, or all of it when length < 0) at slot
  // base + index, after prefix when given. In append mode the text
  // continues the attribute's previous value, which must be the last text
  // of the pool, joined with '/' (dc) or ','. 0 stored; 1 refused (index
  // 32 or more, or the text does not fit into the pool: the attribute
  // keeps its previous text).
  int setAttribute(int index, const char* value, int length, int base, const char* prefix, bool append);
  // The attribute's text, "" when empty or out of range.
  const char* attributeOrEmpty(int index) const;
};

// The attribute's name ("cn", "on", ..., "i_mail"); null out of range.
const char* certAttributeName(int index);
// The index of an attribute name; -1 when unknown.
int certAttributeIndex(const char* name);

// The record, created (cleared, keyBits 2048) on first use or after a
// release. Callers hold the store lock while they use it.
CertInfo* getCertInfo();
// The record when it exists, else null.
CertInfo* existingCertInfo();
// Marks the record absent and clears it; certGenerationState becomes 0
// unless a generation is validated or running (2, 3), which keeps the
// record. Takes the store lock.
void releaseCertInfo();

// The attribute's text of the record, "" without one. Caller holds the lock.
const char* certAttributeText(int index);
// Copies the attribute's text under the store lock; its length, or -1
// when it does not fit into size (buffer then holds "").
int copyCertAttribute(int index, char* buffer, size_t size);

// Stores count bytes (from the last to the first when reversed) as
// lower-case "%02x" items joined with ':' at slot base + index. 1 stored;
// 0 for an index above 31, no record or count below 1 (reported as
// "setHexAttribut ERROR: illegal idx:..."), or when the text does not fit.
int setHexAttribut(int index, bool reversed, const unsigned char* bytes, int count, int base);
// Writes the byte as two upper-case hex digits and ':'; the cursor after it.
char* appendHexByteColon(unsigned char byte, char* cursor);

// In a one-line name ("/C=DE/CN=host"), the value of the component whose
// key equals key (blanks allowed before '='); its length in *length. Null
// when there is none. Searching again from value + *length finds the next
// component with the same key.
const char* findNameComponent(const char* key, const char* name, int* length);

// Reads "/flash/cert_req.pem" (at most 4095 bytes) into the record's
// request text, always terminated. 1 read, 0 otherwise.
int loadCsrText();
// Copies the request text; its length.
int copyCsrText(char* buffer, size_t size);
// keyBits of the record, 0 without one.
int certKeyBits();
// Zeroes the request text.
void clearCsrText();

// text1 while a generation runs (3), unless the record is for a request;
// else text2.
const char* pickTextWhileGenerating(const char* text1, const char* text2);
// Seconds since the last validation, cut down to a multiple of step; 0
// without a record.
int64_t certGenerationElapsed(int64_t step);

#endif
