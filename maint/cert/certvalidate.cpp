/*
 * Checks the name and validity dates in a certificate record before a key or certificate is
 * generated. validateCertRequest holds the store lock while it sets certKind and checks the
 * required and bounded texts. For anything but a request it also compares the start and end dates,
 * which readDate turns into comparable numbers. Success sets the generation state to validated and
 * stamps the record with the uptime in seconds.
 */
#include "maint/cert/certvalidate.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "maint/cert/certinfo.h"
#include "maint/cert/certstore.h"
#include "runtime/task/uptime.h"

namespace {

// Upper bounds of the name attributes (RFC 5280, appendix A).
struct Bound {
  int attribute;
  size_t maximum;
};
// Lengths are compared with strlen, so the bounds count bytes, not characters.
const Bound kBounds[] = {
    {CA_CN, 64}, {CA_ON, 64}, {CA_OU, 64}, {CA_LN, 128}, {CA_SN, 128}, {CA_MAIL, 128},
};

bool readNumber(const char* text, int* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // The whole text must parse as a decimal number within 0..99999; e.g. "12a" stops at 'a' and
  // fails.
  if (*end != '\0' || value < 0 || value > 99999) return false;
  *out = static_cast<int>(value);
  return true;
}

bool readDate(const CertInfo& r, int yearSlot, long* ordinal) {
  int year, month, day;
  if (!readNumber(r.attributeOrEmpty(yearSlot), &year) || !readNumber(r.attributeOrEmpty(yearSlot + 1), &month) ||
      !readNumber(r.attributeOrEmpty(yearSlot + 2), &day) || !isValidCertDate(year, month, day))
    return false;
  *ordinal = day + 31L * (month + 12L * year);
  return true;
}

bool isCountryCode(const char* text) {
  return std::strlen(text) == 2 && std::isalpha(static_cast<unsigned char>(text[0])) &&
         std::isalpha(static_cast<unsigned char>(text[1]));
}

}  // namespace

bool isValidCertDate(int year, int month, int day) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 2000 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  int length = kDays[month - 1];
  // Gregorian leap rule: 2000 and 2024 have a 29 February, 2100 does not.
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) length = 29;
  return day <= length;
}

bool validateCertRequest(CertInfo* record, int kind) {
  CertStoreLock lock;
  // certKind is set before any check, so it changes even when the call then fails.
  certKind = kind;
  if (record == nullptr) return false;
  for (int required : {CA_CN, CA_ON, CA_LN, CA_CTRY})
    if (*record->attributeOrEmpty(required) == '\0') return false;
  if (!isCountryCode(record->attributeOrEmpty(CA_CTRY))) return false;
  for (const Bound& b : kBounds)
    if (std::strlen(record->attributeOrEmpty(b.attribute)) > b.maximum) return false;
  if (kind != CERT_REQUEST) {
    long start, end;
    if (!readDate(*record, CA_SYEAR, &start) || !readDate(*record, CA_EYEAR, &end) || end < start) return false;
  }
  certGenerationState = CERT_GEN_VALIDATED;
  record->validatedAt = uptimeCs() / 100;
  return true;
}
