/*
 * Answers the certificate fields of the security pages. "state" checks the certificate's file,
 * "text" loads the signing request, "bits" gives the key size, and any other field is read as an
 * attribute of the certificate record under the store lock. Start and end dates are joined from
 * three consecutive attributes as "a/b/c".
 */
#include "web/templates/certpagevalue.h"

#include <cstdio>
#include <cstring>

#include "maint/cert/certfiles.h"
#include "maint/cert/certinfo.h"
#include "maint/cert/certstore.h"

namespace {

int put(char* buffer, size_t size, const char* text) {
  const int n = std::snprintf(buffer, size, "%s", text);
  // A value that does not fit is dropped entirely rather than cut, leaving an empty buffer and a
  // return of 0.
  return n < 0 || static_cast<size_t>(n) >= size ? (buffer[0] = '\0', 0) : n;
}

}  // namespace

int certPageValue(int kind, const char* field, char* buffer, size_t size) {
  if (size < 32 || field == nullptr) return 0;
  buffer[0] = '\0';
  if (std::strcmp(field, "state") == 0) {
    // The own and imported kinds check their key file; every other kind uses its own number as the
    // file index.
    const int index = kind == CERT_OWN ? CERT_OWN_KEY : kind == CERT_IMPORTED ? CERT_IMPORTED_KEY : kind;
    return put(buffer, size, reloadCertFile(index) ? "ISSUED" : "MISSING");
  }
  if (std::strcmp(field, "text") == 0 && kind == CERT_REQUEST) {
    loadCsrText();
    return copyCsrText(buffer, size);
  }
  if (std::strcmp(field, "bits") == 0) return std::snprintf(buffer, size, "%d", certKeyBits());
  const int index = certAttributeIndex(field);
  if (index < 0) return put(buffer, size, "-- internal error --");
  CertStoreLock lock;
  if (index == CA_START || index == CA_END) {
    const int first = index == CA_START ? CA_SYEAR : CA_EYEAR;
    const int n = std::snprintf(buffer, size, "%s/%s/%s", certAttributeText(first), certAttributeText(first + 1),
                                certAttributeText(first + 2));
    return n < 0 || static_cast<size_t>(n) >= size ? (buffer[0] = '\0', 0) : n;
  }
  return put(buffer, size, certAttributeText(index));
}
