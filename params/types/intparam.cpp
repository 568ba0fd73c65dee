/*
 * Implements the integer parameter. The value sits in an atomic that is written under the
 * parameter's lock. Text is parsed with the shared leading-integer parser and checked against
 * optional limits, and formatting uses a hand-written decimal conversion. setValue marks the
 * parameter modified only when the value really changes, while setStatusValue stores without a
 * mark. SNMP writes run through the reserve, action, commit and undo phases, and snmpSaved_ holds
 * the previous value for undo.
 */
#include "params/types/intparam.h"

#include <cctype>
#include <cstring>

#include "params/types/paramflags.h"
#include "params/types/paramparse.h"
#include "params/types/snmpset.h"

namespace {

// At most this many characters are read from a text given with its length.
constexpr int kMaxIntText = 30;

// The decimal text of v ("%d") into out (12 bytes); its length. Written
// directly: listings format hundreds of numbers and printf dominated them.
int decimalText(int32_t v, char* out) {
  // At most ten digits are produced (2147483648), so eleven bytes suffice; out needs twelve for
  // the sign and the terminator.
  char digits[11];
  int count = 0;
  // Negated as unsigned so the smallest value needs no special case.
  uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  // Digits come out least significant first, and the do-while makes 0 produce "0". For example,
  // -205 yields the digits 5, 0, 2 and then out holds "-205" with length 4.
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  int n = 0;
  if (v < 0) out[n++] = '-';
  while (count > 0) out[n++] = digits[--count];
  out[n] = '\0';
  return n;
}

}  // namespace

IntParam::IntParam(const char* key, int32_t kind, const ParamLimits* limits, uint32_t flags, int32_t value)
    : Param(key, kind, flags), limits_(limits), value_(value) {}

bool IntParam::inRange(int64_t v) const {
  // Only ranged kinds that have limits are checked; every other value passes.
  if (kind_ != KIND_RANGED || limits_ == nullptr) return true;
  return v >= limits_->min && v <= limits_->max;
}

int IntParam::validate(const char* text) const {
  // For null text or a kind other than KIND_RANGED the result is 1 only for KIND_ANY. So KIND_ANY
  // accepts any text unparsed, while other kinds refuse everything.
  if (text == nullptr || kind_ != KIND_RANGED) return kind_ == KIND_ANY;
  const char* p = text;
  if (*p == '-') ++p;
  // After an optional leading minus only letters and digits get through; spaces, '+' and
  // punctuation are refused. Letters pass this check and are left to parseLeadingInt32.
  for (; *p; ++p) {
    if (!std::isalnum(static_cast<unsigned char>(*p))) return 0;
  }
  int32_t v;
  if (!parseLeadingInt32(text, &v)) return 0;
  // With limits {1, 100}, "50" gives 1 and "150" gives 0.
  return inRange(v) ? 1 : 0;
}

int IntParam::format(char* buffer, int size) const {
  // A negative size writes nothing and reports 0.
  if (size < 0) return 0;
  char text[12];
  const int n = decimalText(value(), text);
  // Size 0: unbounded; otherwise cut to size - 1 like snprintf, which also
  // gives the whole text's length.
  const int copied = size == 0 || n < size ? n : size - 1;
  // With value 12345 and size 4, "123" is copied and 5 is returned, so a caller sees truncation
  // when the result is at least size.
  std::memcpy(buffer, text, static_cast<size_t>(copied));
  buffer[copied] = '\0';
  return n;
}

// The saved text is the same decimal form as format gives, without a bound.
int IntParam::print(FILE* out) const { return std::fprintf(out, "%d", value()); }

int IntParam::assign(const char* text, int length) {
  if (text == nullptr) return 0;
  int32_t v;
  if (length >= 0) {
    // A length over 30 is refused outright, even when the number would fit. strnlen stops at an
    // earlier terminator within the length.
    if (length > kMaxIntText) return 0;
    if (!parseLeadingInt32(text, strnlen(text, static_cast<size_t>(length)), &v)) return 0;
  } else if (!parseLeadingInt32(text, &v)) {
    return 0;
  }
  // assign stores any int32 without checking the limits; Param::set calls validate before it.
  setValue(v);
  return 1;
}

// An integer always has a value, and 0 counts as one.
int IntParam::hasValue() const { return 1; }

int IntParam::snmpGet(std::string& out) const {
  int32_t v = value();
  // The value's four bytes are given in host byte order, not as text.
  out.assign(reinterpret_cast<const char*>(&v), sizeof v);
  return 1;
}

int IntParam::setBySnmp(int action, const uint8_t* value, int asnType, size_t length) {
  switch (action) {
    case SNMP_RESERVE1: {
      if (flags() & (PF_HIDDEN | PF_NOSNMP)) return SNMP_NO_SUCH_NAME;
      if (asnType != SNMP_TYPE_INTEGER && asnType != SNMP_TYPE_GAUGE32) return SNMP_WRONG_TYPE;
      // A value that is too long or missing is refused before readSnmpInteger reads it.
      if (length > SNMP_MAX_INTEGER_LENGTH || value == nullptr) return SNMP_WRONG_LENGTH;
      int64_t v = readSnmpInteger(value, length);
      // RESERVE1 checks both the int32 bounds and the limits, so ACTION converts without checking
      // again.
      if (v < INT32_MIN || v > INT32_MAX || !inRange(v)) return SNMP_WRONG_VALUE;
      return SNMP_NO_ERROR;
    }
    case SNMP_ACTION:
      // Keeps the old value for UNDO; setValue marks the parameter only when the new value
      // differs.
      snmpSaved_ = this->value();
      setValue(static_cast<int32_t>(readSnmpInteger(value, length)));
      return SNMP_NO_ERROR;
    case SNMP_COMMIT:
      return snmpCommit(*this);
    case SNMP_UNDO:
      // Restores the saved value and then clears the mark setValue left, so the undone write
      // leaves nothing to commit.
      setValue(snmpSaved_);
      clearModified();
      return SNMP_NO_ERROR;
    default:  // RESERVE2, FREE
      return SNMP_NO_ERROR;
  }
}

// Any nonzero value counts as on, negative values included.
bool IntParam::isOn() const { return value() != 0; }
bool IntParam::isOff() const { return value() == 0; }

int IntParam::setValue(int32_t v) {
  ParamLock guard(*this);
  // The exchange under the lock yields the old value, so writing an equal value leaves the mark
  // alone and returns 0.
  int32_t old = value_.exchange(v, std::memory_order_relaxed);
  if (old == v) return 0;
  markModified();
  return 1;
}

int IntParam::setChecked(int32_t v) {
  // Unlike assign, refuses values outside the limits; it returns 1 even when the value was already
  // v.
  if (!inRange(v)) return 0;
  setValue(v);
  return 1;
}

// A status value is stored without a modified mark. noteCommitted is then called, as the commit
// does after it clears a mark.
void IntParam::setStatusValue(int32_t v) {
  {
    ParamLock guard(*this);
    value_.store(v, std::memory_order_relaxed);
  }
  noteCommitted();
}
