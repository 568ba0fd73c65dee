// Certificate values of the security pages ("certself_...", "certca_...").
#ifndef WEB_TEMPLATES_CERTPAGEVALUE_H
#define WEB_TEMPLATES_CERTPAGEVALUE_H

#include <cstddef>

// The value of field of the certificate of kind (1 imported key, 3 self,
// 4 client public, 6 request, 7 mail, 9 CA): "state" ("ISSUED" or
// "MISSING"), "text" (the request), "bits", or an attribute name of the
// certificate record; any other name reads "-- internal error --". The
// value is copied under the store lock. Returns the characters written; 0
// for a buffer below 32 bytes or a value that does not fit.
int certPageValue(int kind, const char* field, char* buffer, size_t size);

#endif
