/*
 * StringParam keeps one text setting behind the Param base's lock and lets callers check, store
 * and read it back. validate only judges a candidate text. assign stores it and marks the
 * parameter modified, while setStatusValue stores it without marking. storeLocked is the one place
 * that copies text and frees an owned previous copy. format and snmpGet show a non-empty secret as
 * "****", but print and getText return the real text, and getText translates it when PF_TRANSLATED
 * is set. An SNMP set runs as RESERVE1 checks, then ACTION saves the old text in snmpSaved_ and
 * assigns the new one, then COMMIT, FREE or UNDO ends it.
 */
#include "params/types/stringparam.h"

#include <cctype>
#include <cstring>
#include <new>

#include "params/types/paramflags.h"
#include "params/types/paramparse.h"
#include "params/types/snmpset.h"
#include "runtime/text/gettext.h"

namespace {

// The masked form of a non-empty secret; a caller that sends it back through validate or assign
// keeps the current value.
const char kSecretMask[] = "****";

// The status display's default code: two upper-case letters or digits,
// not "E" and a digit (those are its error codes).
bool isDisplayCode(const char* text, size_t length) {
  // "A1" and "07" pass, "E5" fails as an error code, and "E" or "ABC" fail on length.
  if (length != 2) return false;
  for (size_t i = 0; i < 2; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isupper(c) && !std::isdigit(c)) return false;
  }
  return !(text[0] == 'E' && std::isdigit(static_cast<unsigned char>(text[1])));
}

bool isDisplayDefault(const char* key) { return std::strcmp(key, "disp_def") == 0; }

}  // namespace

// The default text is referenced, not copied, so the destructor frees text_ only after storeLocked
// has replaced it with an owned copy.
StringParam::StringParam(const char* key, const char* def, const ParamLimits* limits, uint32_t flags)
    : Param(key, KIND_RANGED, flags), limits_(limits), text_(def) {}

StringParam::~StringParam() {
  if (owned_) delete[] text_;
  // snmpSaved_ is still set here if an SNMP set was left between ACTION and COMMIT, FREE or UNDO.
  delete snmpSaved_;
}

// Returns 1 for acceptable and 0 for rejected. For "disp_def" a null text is rejected, while every
// other key accepts null at the next check.
int StringParam::validate(const char* text) const {
  if (isDisplayDefault(key_)) return text != nullptr && isDisplayCode(text, std::strlen(text));
  if (text == nullptr) return 1;
  size_t length = std::strlen(text);
  // The file holds one value per line and the loader trims blanks.
  if (!isCleanText(text, length)) return 0;
  // Only ranged parameters with limits get the length check; any other clean text passes.
  if (kind_ != KIND_RANGED || limits_ == nullptr) return 1;
  // A secret may be emptied, and "****" (its masked form) means unchanged.
  if ((flags() & PF_SECRET) && (length == 0 || std::strcmp(text, kSecretMask) == 0)) return 1;
  // Limits bound the byte length: with min 1 and max 8, "abc" passes and "" fails unless the
  // parameter is secret.
  return static_cast<int64_t>(length) >= limits_->min && static_cast<int64_t>(length) <= limits_->max;
}

// Copies at most size-1 bytes, terminates the buffer and returns the count; with size 4, "abcdef"
// becomes "abc" and the result is 3. An empty secret stays empty, so an unset secret is not shown
// as "****".
int StringParam::format(char* buffer, int size) const {
  // Copied under the lock: no string copy for each of the many values a
  // listing formats.
  const bool secret = (flags() & PF_SECRET) != 0;
  ParamLock guard(*this);
  const char* text = text_ != nullptr ? text_ : "";
  if (secret && text[0] != '\0') text = kSecretMask;
  size_t n = std::strlen(text);
  if (size > 0 && n > static_cast<size_t>(size) - 1) n = static_cast<size_t>(size) - 1;
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

// Unlike format, this writes text_ unmasked; it returns fprintf's count, or 0 for an empty value.
int StringParam::print(FILE* out) const {
  ParamLock guard(*this);
  if (text_ == nullptr || text_[0] == '\0') return 0;
  return std::fprintf(out, "%s", text_);
}

// The caller must hold the lock. On allocation failure text_ is left untouched and nothing is
// reported, so callers detect the failure by comparing pointers.
void StringParam::storeLocked(const char* text, size_t length) {
  char* copy = new (std::nothrow) char[length + 1];
  if (copy == nullptr) return;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  if (owned_) delete[] text_;
  text_ = copy;
  owned_ = true;
}

// A negative length means text is NUL-terminated. Returns 1 when the text is stored or already
// equal, and 0 for null or out of memory.
int StringParam::assign(const char* text, int length) {
  if (text == nullptr) return 0;
  size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  if ((flags() & PF_SECRET) && n == 4 && std::memcmp(text, kSecretMask, 4) == 0) return 1;
  ParamLock guard(*this);
  const char* before = text_;
  const char* old = before ? before : "";
  // Equal text returns early, so rewriting the same value never calls markModified.
  if (std::strlen(old) == n && std::memcmp(old, text, n) == 0) return 1;
  storeLocked(text, n);
  // This comparison works because a successful storeLocked always installs a new buffer.
  if (text_ == before) return 0;  // out of memory
  markModified();
  return 1;
}

int StringParam::hasValue() const {
  ParamLock guard(*this);
  return text_ != nullptr && text_[0] != '\0';
}

int StringParam::snmpGet(std::string& out) const {
  ParamLock guard(*this);
  if (text_ == nullptr || text_[0] == '\0')
    out.clear();
  else if (flags() & PF_SECRET)
    out = kSecretMask;
  else
    out = text_;
  return 1;
}

std::string StringParam::getText() const {
  std::string text;
  {
    ParamLock guard(*this);
    if (text_ != nullptr) text = text_;
  }
  if ((flags() & PF_TRANSLATED) && !text.empty()) text = getmuText(text.c_str());
  return text;
}

bool StringParam::textEquals(const char* text) const {
  ParamLock guard(*this);
  return std::strcmp(text_ ? text_ : "", text ? text : "") == 0;
}

// Stores a null text as empty, never marks the parameter modified, and keeps the old text if
// allocation fails.
void StringParam::setStatusValue(const char* text) {
  if (text == nullptr) text = "";
  ParamLock guard(*this);
  const char* old = text_ ? text_ : "";
  if (std::strcmp(old, text) != 0) storeLocked(text, std::strlen(text));
}

int StringParam::setBySnmp(int action, const uint8_t* value, int asnType, size_t length) {
  switch (action) {
    case SNMP_RESERVE1: {
      if (flags() & (PF_HIDDEN | PF_NOSNMP)) return SNMP_NO_SUCH_NAME;
      if (asnType != SNMP_TYPE_OCTET_STRING) return SNMP_WRONG_TYPE;
      // A null value is allowed only with length 0, which ACTION turns into an empty string.
      if (value == nullptr && length > 0) return SNMP_WRONG_LENGTH;
      if (kind_ == KIND_RANGED && limits_ != nullptr &&
          (static_cast<int64_t>(length) < limits_->min || static_cast<int64_t>(length) > limits_->max))
        return SNMP_WRONG_LENGTH;
      // PARAM_MAX_TEXT caps the length even when the limits would allow more.
      if (length > static_cast<size_t>(PARAM_MAX_TEXT)) return SNMP_WRONG_LENGTH;
      const char* text = reinterpret_cast<const char*>(value);
      if (isDisplayDefault(key_) && !isDisplayCode(text, length)) return SNMP_WRONG_VALUE;
      if (!isCleanText(text, length)) return SNMP_WRONG_VALUE;
      return SNMP_NO_ERROR;
    }
    case SNMP_ACTION: {
      // Kept for UNDO even when empty, so undoing restores an empty value too.
      std::string* saved = new (std::nothrow) std::string;
      // If this allocation fails, snmpSaved_ ends up null and a later UNDO leaves the value as
      // ACTION set it.
      if (saved != nullptr) {
        ParamLock guard(*this);
        if (text_ != nullptr) *saved = text_;
      }
      delete snmpSaved_;
      snmpSaved_ = saved;
      // "" stands in for a possibly null value when length is 0; passing the length means the SNMP
      // bytes need no terminator.
      assign(length > 0 ? reinterpret_cast<const char*>(value) : "", static_cast<int>(length));
      return SNMP_NO_ERROR;
    }
    case SNMP_COMMIT:
      snmpCommit(*this);
      delete snmpSaved_;
      snmpSaved_ = nullptr;
      return SNMP_NO_ERROR;
    case SNMP_FREE:
      delete snmpSaved_;
      snmpSaved_ = nullptr;
      return SNMP_NO_ERROR;
    case SNMP_UNDO:
      if (snmpSaved_ != nullptr) {
        {
          ParamLock guard(*this);
          const char* old = text_ ? text_ : "";
          // The old text is rewritten only if it differs, and clearModified then drops the flag
          // that ACTION's assign set.
          if (*snmpSaved_ != old) storeLocked(snmpSaved_->data(), snmpSaved_->size());
        }
        delete snmpSaved_;
        snmpSaved_ = nullptr;
        clearModified();
      }
      return SNMP_NO_ERROR;
    default:  // RESERVE2
      return SNMP_NO_ERROR;
  }
}
