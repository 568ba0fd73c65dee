/*
 * Holds the single process-wide attribute record and the helpers that fill and read it. Attribute
 * texts lie back to back in a fixed pool, and the slot table points into it. Two extra slots point
 * at the request text and a constant end marker, so those can be fetched by index too. Functions
 * that copy or change the record take the store lock.
 */
#include "maint/cert/certinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "maint/cert/certstore.h"
#include "runtime/file/paths.h"
#include "runtime/task/uptime.h"

namespace {

// Names are in enum order. A new CertAttribute needs its name at the same position, or the name
// and index lookups drift apart.
const char* const kAttributeNames[CERT_ATTRIBUTE_COUNT] = {
    "cn",    "on",   "ou",   "ln",    "sn",    "ctry",  "dc",   "san",  "ser",  "kid", "mail",
    "syear", "smon", "sday", "eyear", "emon",  "eday",  "start", "end", "ct",   "sha1", "sha2",
    "i_cn",  "i_on", "i_ou", "i_ln",  "i_sn",  "i_ctry", "i_dc", "i_kid", "i_mail",
};

constexpr char kEndMark[] = "-----END CERTIFICATE-----";

// The single record. recordExists, not its contents, decides whether it counts as present.
CertInfo record;
bool recordExists = false;

// Zeroes both large buffers and the pool, restores the default key size of 2048 and re-points the
// fixed slots. Used when the record is created and when it is released.
void resetRecord(CertInfo& r) {
  std::memset(r.scratch, 0, sizeof r.scratch);
  std::memset(r.csrText, 0, sizeof r.csrText);
  r.csrLength = 0;
  r.validatedAt = 0;
  r.keyBits = 2048;
  r.clearAttributes();
}

}  // namespace

void CertInfo::clearAttributes() {
  std::memset(pool, 0, sizeof pool);
  poolCursor = pool;
  for (const char*& a : attributes) a = nullptr;
  attributes[kCsrSlot] = csrText;
  // Slots 33 and 34 are re-pointed each time because the loop above nulls them too.
  attributes[kEndMarkSlot] = kEndMark;
}

int CertInfo::setAttribute(int index, const char* value, int length, int base, const char* prefix, bool append) {
  if (index >= 32 || index < 0) {
    std::fprintf(stderr, "ERROR: illegal idx:%d\n", index);
    return 1;
  }
  const int slot = base + index;
  if (slot < 0 || slot >= CERT_ATTRIBUTE_COUNT || value == nullptr) return 1;
  // A non-negative length caps the copy and stops early at a NUL, so counted library text can be
  // stored directly.
  const size_t valueLength = length < 0 ? std::strlen(value) : strnlen(value, static_cast<size_t>(length));
  const size_t prefixLength = prefix ? std::strlen(prefix) : 0;
  const size_t room = static_cast<size_t>(pool + kPoolSize - poolCursor);
  // One pool byte always stays free. With 10 bytes left, a 9-byte value is refused because 9 + 1
  // >= 10. No room is counted for the separator, because appending reuses the old terminator's
  // byte.
  if (prefixLength + valueLength + 1 >= room) return 1;
  // Appending continues the attribute only while its text is the last one
  // in the pool; otherwise the text would join a stranger's value.
  const char* previous = attributes[slot];
  const bool continues = append && previous != nullptr && poolCursor > pool &&
                         previous + std::strlen(previous) + 1 == poolCursor;
  char* start = poolCursor;
  if (continues) {
    // The old terminator becomes the separator. With dc "a" at pool[0..1] and the cursor at 2,
    // appending "b" gives "a/b`, and the slot still points at pool[0].
    --start;
    *start = index == CA_DC ? '/' : ',';
    ++start;
  }
  char* cursor = start;
  if (prefixLength) {
    std::memcpy(cursor, prefix, prefixLength);
    cursor += prefixLength;
  }
  std::memcpy(cursor, value, valueLength);
  cursor += valueLength;
  *cursor++ = '\0';
  // A new text moves the slot to it and leaves the old text as dead pool space until the next
  // clear.
  if (!continues) attributes[slot] = start;
  poolCursor = cursor;
  return 0;
}

const char* CertInfo::attributeOrEmpty(int index) const {
  // kSlots (36), not the attribute count, is the bound, so the request text (33) and the end
  // marker (34) are reachable here.
  if (index < 0 || index >= kSlots || attributes[index] == nullptr) return "";
  return attributes[index];
}

const char* certAttributeName(int index) {
  return index >= 0 && index < CERT_ATTRIBUTE_COUNT ? kAttributeNames[index] : nullptr;
}

int certAttributeIndex(const char* name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < CERT_ATTRIBUTE_COUNT; ++i)
    if (std::strcmp(kAttributeNames[i], name) == 0) return i;
  return -1;
}

CertInfo* getCertInfo() {
  CertStoreLock lock;
  if (!recordExists) {
    resetRecord(record);
    recordExists = true;
  }
  return &record;
}

CertInfo* existingCertInfo() { return recordExists ? &record : nullptr; }

void releaseCertInfo() {
  CertStoreLock lock;
  const int state = certGenerationState.load();
  // A validated or running generation still needs both the record and its state, so release does
  // nothing then.
  if (state == CERT_GEN_VALIDATED || state == CERT_GEN_RUNNING) return;
  certGenerationState = CERT_GEN_IDLE;
  if (recordExists) {
    recordExists = false;
    resetRecord(record);
  }
}

const char* certAttributeText(int index) {
  return recordExists ? record.attributeOrEmpty(index) : "";
}

int copyCertAttribute(int index, char* buffer, size_t size) {
  if (size == 0) return -1;
  CertStoreLock lock;
  const char* text = certAttributeText(index);
  const size_t n = std::strlen(text);
  // A text that does not fit is not truncated. The caller gets an empty string and -1.
  if (n >= size) {
    buffer[0] = '\0';
    return -1;
  }
  std::memcpy(buffer, text, n + 1);
  return static_cast<int>(n);
}

int setHexAttribut(int index, bool reversed, const unsigned char* bytes, int count, int base) {
  if (index > 31 || index < 0 || !recordExists || count <= 0 || bytes == nullptr) {
    std::fprintf(stderr, "%s ERROR: illegal idx:%d valen:%d or no object:%p\n", "setHexAttribut", index, count,
                 recordExists ? static_cast<void*>(&record) : nullptr);
    return 0;
  }
  // Three characters a byte; a text that cannot fit the pool is not built.
  if (static_cast<size_t>(count) * 3 >= static_cast<size_t>(CertInfo::kPoolSize)) return 0;
  std::string text;
  text.reserve(static_cast<size_t>(count) * 3);
  char item[4];
  for (int i = 0; i < count; ++i) {
    const unsigned char b = bytes[reversed ? count - 1 - i : i];
    std::snprintf(item, sizeof item, "%02x:", b);
    text += item;
  }
  // Drops the trailing ':' the loop leaves. Bytes {0x0a, 0xff} become "0a:ff", or "ff:0a" when
  // reversed.
  text.pop_back();
  return record.setAttribute(index, text.c_str(), -1, base, nullptr, false) == 0 ? 1 : 0;
}

char* appendHexByteColon(unsigned char byte, char* cursor) {
  static const char kDigits[] = "0123456789ABCDEF";
  *cursor++ = kDigits[byte >> 4];
  *cursor++ = kDigits[byte & 0xf];
  *cursor++ = ':';
  return cursor;
}

const char* findNameComponent(const char* key, const char* name, int* length) {
  if (key == nullptr || name == nullptr) return nullptr;
  const size_t keyLength = std::strlen(key);
  for (const char* p = std::strchr(name, '/'); p != nullptr; p = std::strchr(p + 1, '/')) {
    const char* k = p + 1;
    if (std::strncmp(k, key, keyLength) != 0) continue;
    const char* e = k + keyLength;
    while (*e == ' ') ++e;
    // The key matches only as a prefix, so "C" also hits "/CN=x". Requiring '=' after optional
    // blanks rejects that, and the search moves to the next '/'.
    if (*e != '=') continue;
    const char* value = e + 1;
    const char* end = std::strchr(value, '/');
    // The value ends at the next '/' or at the end of the name.
    const int n = static_cast<int>(end ? end - value : static_cast<long>(std::strlen(value)));
    if (length) *length = n;
    return value;
  }
  return nullptr;
}

int loadCsrText() {
  CertStoreLock lock;
  CertInfo* r = getCertInfo();
  r->csrLength = 0;
  r->csrText[0] = '\0';
  const int fd = ::open(mapPath(certFilePath(CERT_REQUEST)).c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened leaves the text empty and returns 0. Once the file is open, 1 is
  // returned even if nothing was read.
  if (fd < 0) return 0;
  size_t total = 0;
  // One byte is kept for the terminator. A longer file is cut at 4095 bytes without notice.
  while (total < sizeof r->csrText - 1) {
    const ssize_t n = ::read(fd, r->csrText + total, sizeof r->csrText - 1 - total);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  r->csrText[total] = '\0';
  r->csrLength = static_cast<int32_t>(total);
  return 1;
}

int copyCsrText(char* buffer, size_t size) {
  if (size == 0) return 0;
  CertStoreLock lock;
  size_t n = 0;
  if (recordExists) {
    n = strnlen(record.csrText, sizeof record.csrText);
    // Truncates to size - 1 bytes rather than refusing, unlike copyCertAttribute.
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, record.csrText, n);
  }
  buffer[n] = '\0';
  return static_cast<int>(n);
}

int certKeyBits() {
  CertStoreLock lock;
  return recordExists ? record.keyBits : 0;
}

void clearCsrText() {
  CertStoreLock lock;
  std::memset(record.csrText, 0, sizeof record.csrText);
  record.csrLength = 0;
}

const char* pickTextWhileGenerating(const char* text1, const char* text2) {
  if (certGenerationState.load() != CERT_GEN_RUNNING) return text2;
  // While running with a record for a request, text2 is returned. With no record at all, text1 is
  // returned.
  if (recordExists && certKind.load() == CERT_REQUEST) return text2;
  return text1;
}

int64_t certGenerationElapsed(int64_t step) {
  if (!recordExists) return 0;
  int64_t elapsed = uptimeCs() / 100 - record.validatedAt;
  // uptimeCs() / 100 gives seconds to match validatedAt. With step 60, an elapsed 137 becomes 120;
  // a step of 0 or less leaves it as it is.
  if (step > 0) elapsed -= elapsed % step;
  return elapsed;
}
