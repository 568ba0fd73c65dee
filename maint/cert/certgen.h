// Making the device's RSA key with a certificate signing request or a
// self-signed X.509 v3 certificate from the attribute record.
#ifndef MAINT_CERT_CERTGEN_H
#define MAINT_CERT_CERTGEN_H

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

struct CertInfo;
struct ProductParams;

// Key sizes a generation accepts.
constexpr int kCertMinimumKeyBits = 1024;
constexpr int kCertMaximumKeyBits = 8192;

// Generates for kind (6 a request, else a self-signed certificate) under
// the store lock: state 3, then 4 at the end whatever happens. Key and
// request or certificate are written to new files; only when both are
// complete do they replace the old ones (the request or certificate
// first, then the key), so a failure leaves the old pair as it was and
// prints one line. True when the new files are in place.
bool generateKeyAndCert(CertInfo* record, int kind);

// Fills the request's subject (C, ST, L, O, OU, CN, one DC per '/' part
// of dc, emailAddress) and its subjectAltName extension from san. False
// when the library refuses an entry.
bool buildCertSubject(X509_REQ* request, const CertInfo& record);

// The subjectAltName text of a san attribute: items split at ',', blanks
// around them dropped; an item of at most 46 characters that is a usable
// host address becomes "IP:item", any other "DNS:item"; joined with ", "
// while they fit into 256 bytes. Returns its length.
int formatSubjectAltNames(const char* san, char* text, size_t size);

// Makes an extension of nid from text (no configuration) and pushes it.
bool addCertExtension(STACK_OF(X509_EXTENSION) * stack, int nid, const char* text);

// The validity times of the record (midnight of the start and end dates)
// as ASN.1 time texts: UTCTime "YYMMDD000000Z" for the years 1950 to 2049,
// GeneralizedTime "YYYYMMDD000000Z" from 2050 on (RFC 5280). Each buffer
// holds at least 16 bytes. False when a date is unreadable.
bool formatValidityTimes(const CertInfo& record, char* start, char* end);

// Fills count bytes by repeating the four bytes of the current tick count.
void fillClockSeed(unsigned char* buffer, size_t count);
// Mixes the clock seed into the random generator. The tick count is
// predictable, so it is credited with no entropy at all.
void addClockSeed();
// Tests: where addClockSeed hands its bytes and their entropy estimate
// (default: the random generator); null restores the default.
void setClockSeedSinkForTesting(void (*sink)(const void* data, int count, double entropy));

// acc shifted left by 16 bits plus the four decimal digits of number
// (modulo 10000) as BCD.
uint64_t appendBcdDigits(uint64_t acc, uint32_t number);
// The 14-digit BCD serial of the identity: four digits of hw_project,
// four of year, two of month, four of serial_no (0x12342023050042 for
// 1234, 2023, 5, 42).
uint64_t certSerialFromIdentity(const ProductParams& product);

// Tests: makes the generation fail once at the stage (1 key written,
// 2 request or certificate written, 3 between the two renames); 0 clears.
void failCertGenerationAtForTesting(int stage);

#endif
