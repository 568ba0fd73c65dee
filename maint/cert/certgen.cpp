/*
 * Generates an RSA key together with either a certificate request or a self-signed certificate,
 * built from a CertInfo record. It also holds the helpers for the subject, the alternative names,
 * the validity times, the serial and a clock-derived seed. generateKeyAndCert takes the store lock
 * and marks the generation state around generate. generate writes both files under staged names,
 * commits the target before the key, and then mirrors to the card. failAtStage and seedSink let
 * tests force a failure at a chosen stage and capture the seed.
 */
#include "maint/cert/certgen.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "maint/cert/certfiles.h"
#include "maint/cert/certinfo.h"
#include "maint/cert/certstore.h"
#include "maint/cert/pemfile.h"
#include "maint/cert/slotmirror.h"
#include "maint/cert/stagedfile.h"
#include "params/identity/productparams.h"
#include "runtime/socket/ipaddress.h"
#include "runtime/task/uptime.h"

namespace {

// The stage a test wants to fail at; 0 means none.
std::atomic<int> failAtStage{0};
void (*seedSink)(const void*, int, double) = nullptr;

// Fires once: the compare-exchange clears the stage it matches, so the next generation runs
// normally.
bool failsAt(int stage) {
  int expected = stage;
  return failAtStage.compare_exchange_strong(expected, 0);
}

void addToRandom(const void* data, int count, double entropy) { RAND_add(data, count, entropy); }

bool addNameEntry(X509_NAME* name, int nid, const char* value, int length = -1) {
  // Empty values are skipped rather than refused, so unset attributes leave no entry. A length of
  // 0 does the same for empty domain components.
  if (value == nullptr || *value == '\0' || length == 0) return true;
  return X509_NAME_add_entry_by_NID(name, nid, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), length,
                                    -1, 0) == 1;
}

// Reads the three slots from yearSlot on as year, month and day. Each must be wholly decimal and
// within 0 to 9999, or the date is refused.
bool readDate(const CertInfo& r, int yearSlot, int* year, int* month, int* day) {
  const char* texts[3] = {r.attributeOrEmpty(yearSlot), r.attributeOrEmpty(yearSlot + 1),
                          r.attributeOrEmpty(yearSlot + 2)};
  int* out[3] = {year, month, day};
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    const long v = std::strtol(texts[i], &end, 10);
    if (*texts[i] == '\0' || *end != '\0' || v < 0 || v > 9999) return false;
    *out[i] = static_cast<int>(v);
  }
  return true;
}

void formatTime(int year, int month, int day, char* out) {
  // Years from 1950 to 2049 take the two-digit UTCTime form; others take the four-digit
  // GeneralizedTime form.
  if (year >= 1950 && year < 2050)
    std::snprintf(out, 16, "%02d%02d%02d000000Z", year % 100, month, day);
  else
    std::snprintf(out, 16, "%04d%02d%02d000000Z", year, month, day);
}

bool writeKey(StagedFile& file, EVP_PKEY* key) {
  BIO* bio = BIO_new_fd(file.fd(), BIO_NOCLOSE);
  // The BIO does not own the descriptor. finish runs only after the PEM text was flushed through
  // it.
  const bool ok = bio != nullptr && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                  BIO_flush(bio) == 1;
  BIO_free(bio);
  return ok && file.finish();
}

X509* makeCertificate(const CertInfo& r, X509_REQ* request, EVP_PKEY* key) {
  char start[16], end[16];
  if (!formatValidityTimes(r, start, end)) return nullptr;
  X509* cert = X509_new();
  if (cert == nullptr) return nullptr;
  ASN1_TIME* notBefore = ASN1_TIME_new();
  ASN1_TIME* notAfter = ASN1_TIME_new();
  ASN1_INTEGER* serial = X509_get_serialNumber(cert);
  // Version value 2 is X.509 v3. Issuer and subject both come from the request's subject, which
  // makes the certificate self-signed, and the serial comes from the product identity.
  bool ok = notBefore && notAfter && X509_set_version(cert, 2) == 1 &&
            ASN1_INTEGER_set_uint64(serial, certSerialFromIdentity(productParams())) == 1 &&
            X509_set_issuer_name(cert, X509_REQ_get_subject_name(request)) == 1 &&
            X509_set_subject_name(cert, X509_REQ_get_subject_name(request)) == 1 &&
            ASN1_TIME_set_string(notBefore, start) == 1 && ASN1_TIME_set_string(notAfter, end) == 1 &&
            X509_set1_notBefore(cert, notBefore) == 1 && X509_set1_notAfter(cert, notAfter) == 1 &&
            X509_set_pubkey(cert, key) == 1;
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  // Extensions carried by the request, such as the alternative names, are copied into the
  // certificate.
  for (int i = 0; ok && i < sk_X509_EXTENSION_num(extensions); ++i)
    ok = X509_add_ext(cert, sk_X509_EXTENSION_value(extensions, i), -1) == 1;
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  X509V3_CTX ctx;
  // The context's issuer and subject are both the certificate itself, so the authority key
  // identifier names its own key.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // The key identifier first: the authority's is taken from it.
  for (const auto& [nid, text] : {std::pair<int, const char*>{NID_subject_key_identifier, "hash"},
                                  std::pair<int, const char*>{NID_authority_key_identifier, "keyid:always"}}) {
    if (!ok) break;
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, text);
    ok = extension != nullptr && X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
  }
  ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  // The time objects are freed on every path; the set1 calls took copies.
  ASN1_TIME_free(notBefore);
  ASN1_TIME_free(notAfter);
  if (!ok) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

// The generation proper; the reason of a failure in *failure.
bool generate(CertInfo* r, int kind, const char** failure) {
  const bool request = kind == CERT_REQUEST;
  // The key size is checked before any key or file work.
  if (r->keyBits < kCertMinimumKeyBits || r->keyBits > kCertMaximumKeyBits) {
    *failure = "key size";
    return false;
  }
  addClockSeed();
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(r->keyBits));
  if (key == nullptr) {
    *failure = "key";
    return false;
  }
  const int keyIndex = request ? CERT_REQUEST_KEY : CERT_OWN_KEY;
  const int targetIndex = request ? CERT_REQUEST : CERT_OWN;
  // Both staged files are opened before anything is written. If either fails to open, the reported
  // reason stays "key file".
  StagedFile keyFile(certFilePath(keyIndex), certFileMode(keyIndex));
  StagedFile targetFile(certFilePath(targetIndex), certFileMode(targetIndex));
  X509_REQ* req = X509_REQ_new();
  X509* cert = nullptr;
  bool ok = false;
  *failure = "key file";
  // Stage 1 fails after the key is written, stage 2 after the request or certificate is written,
  // and stage 3 between the two commits.
  if (keyFile.fd() >= 0 && targetFile.fd() >= 0 && writeKey(keyFile, key) && !failsAt(1)) {
    *failure = request ? "request" : "certificate";
    if (req != nullptr && X509_REQ_set_version(req, 0) == 1 && buildCertSubject(req, *r) &&
        X509_REQ_set_pubkey(req, key) == 1) {
      if (request) {
        ok = X509_REQ_sign(req, key, EVP_sha256()) > 0 && writePem<X509_REQ>(targetFile, req, PEM_write_bio_X509_REQ);
      } else {
        cert = makeCertificate(*r, req, key);
        ok = cert != nullptr && writePem<X509>(targetFile, cert, PEM_write_bio_X509);
      }
    }
    ok = ok && !failsAt(2);
    // The start-up tests the key: it goes last.
    if (ok) {
      *failure = "rename";
      // Nothing is committed unless both files were written, so an earlier failure leaves the
      // installed files as they were.
      ok = targetFile.commit() && !failsAt(3) && keyFile.commit();
    }
  }
  X509_free(cert);
  X509_REQ_free(req);
  EVP_PKEY_free(key);
  if (!ok) return false;
  if (request) {
    // A new request deletes the issued certificate file, then mirrors the new request key.
    deleteCertFile(CERT_ISSUED, nullptr);
    mirrorFileToSlot1(certFilePath(CERT_REQUEST_KEY));
  }
  mirrorFileToSlot1(certFilePath(CERT_REQUEST));
  return true;
}

}  // namespace

bool generateKeyAndCert(CertInfo* record, int kind) {
  if (record == nullptr) return false;
  CertStoreLock lock;
  certGenerationState = CERT_GEN_RUNNING;
  // csrLength is reset before generation, whatever the outcome.
  record->csrLength = 0;
  const char* failure = "";
  const bool ok = generate(record, kind, &failure);
  if (!ok) {
    // Only the newest OpenSSL error is reported. The queue is cleared afterwards so nothing
    // carries into later calls.
    unsigned long error = ERR_peek_last_error();
    std::fprintf(stderr, "generateKeyAndCert: %s failed, old files kept: %s\n", failure,
                 error ? ERR_reason_error_string(error) : "-");
  }
  ERR_clear_error();
  certGenerationState = CERT_GEN_DONE;
  return ok;
}

bool buildCertSubject(X509_REQ* request, const CertInfo& r) {
  X509_NAME* name = X509_REQ_get_subject_name(request);
  if (name == nullptr) return false;
  static const struct {
    int nid;
    int attribute;
  } kEntries[] = {{NID_countryName, CA_CTRY},  {NID_stateOrProvinceName, CA_SN},     {NID_localityName, CA_LN},
                  {NID_organizationName, CA_ON}, {NID_organizationalUnitName, CA_OU}, {NID_commonName, CA_CN}};
  // Entries go in the order country, state, locality, organization, unit, common name; an unset
  // one is left out.
  for (const auto& e : kEntries)
    if (!addNameEntry(name, e.nid, r.attributeOrEmpty(e.attribute))) return false;
  const char* dc = r.attributeOrEmpty(CA_DC);
  // Example: "example/com" adds two domainComponent entries, "example" then "com". An empty piece
  // between two '/' adds nothing.
  while (*dc != '\0') {
    const char* slash = std::strchr(dc, '/');
    const int length = static_cast<int>(slash ? slash - dc : static_cast<long>(std::strlen(dc)));
    if (!addNameEntry(name, NID_domainComponent, dc, length)) return false;
    dc += length + (slash ? 1 : 0);
  }
  char san[256];
  // The alternative names go into the request as an extension, which makeCertificate later copies.
  // An empty result adds none.
  if (formatSubjectAltNames(r.attributeOrEmpty(CA_SAN), san, sizeof san) > 0) {
    STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
    const bool ok = extensions != nullptr && addCertExtension(extensions, NID_subject_alt_name, san) &&
                    X509_REQ_add_extensions(request, extensions) == 1;
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    if (!ok) return false;
  }
  return addNameEntry(name, NID_pkcs9_emailAddress, r.attributeOrEmpty(CA_MAIL));
}

int formatSubjectAltNames(const char* san, char* text, size_t size) {
  if (size == 0) return 0;
  text[0] = '\0';
  size_t used = 0;
  while (san != nullptr && *san != '\0') {
    const char* comma = std::strchr(san, ',');
    const char* end = comma ? comma : san + std::strlen(san);
    const char* a = san;
    const char* b = end;
    while (a < b && *a == ' ') ++a;
    while (b > a && b[-1] == ' ') --b;
    san = comma ? comma + 1 : end;
    const int length = static_cast<int>(b - a);
    if (length == 0) continue;
    const char* kind = "DNS";
    // Items longer than 46 characters are never tried as addresses and stay DNS.
    if (length <= 46) {
      char item[47];
      std::memcpy(item, a, static_cast<size_t>(length));
      item[length] = '\0';
      IpAddress address;
      if (parseIpAddress(address, item) && address.isUsableHost()) kind = "IP";
    }
    const int n = std::snprintf(text + used, size - used, "%s%s:%.*s", used ? ", " : "", kind, length, a);
    if (n < 0 || used + static_cast<size_t>(n) >= size) {
      text[used] = '\0';
      break;
    }
    used += static_cast<size_t>(n);
  }
  return static_cast<int>(used);
}

bool addCertExtension(STACK_OF(X509_EXTENSION) * stack, int nid, const char* text) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, nid, text);
  if (extension == nullptr) return false;
  // On success the stack owns the extension; on a failed push it is freed here.
  if (sk_X509_EXTENSION_push(stack, extension) <= 0) {
    X509_EXTENSION_free(extension);
    return false;
  }
  return true;
}

bool formatValidityTimes(const CertInfo& record, char* start, char* end) {
  int y, m, d;
  if (!readDate(record, CA_SYEAR, &y, &m, &d)) return false;
  formatTime(y, m, d, start);
  if (!readDate(record, CA_EYEAR, &y, &m, &d)) return false;
  formatTime(y, m, d, end);
  return true;
}

void fillClockSeed(unsigned char* buffer, size_t count) {
  const uint32_t ticks = static_cast<uint32_t>(uptimeCs());
  unsigned char bytes[4];
  std::memcpy(bytes, &ticks, sizeof bytes);
  // The four bytes of the uptime counter repeat to fill the buffer: 20 bytes are the same four
  // bytes five times.
  for (size_t i = 0; i < count; ++i) buffer[i] = bytes[i % 4];
}

// The seed is credited with zero entropy. A sink set for tests receives it instead of the random
// pool.
void addClockSeed() {
  unsigned char seed[20];
  fillClockSeed(seed, sizeof seed);
  (seedSink ? seedSink : addToRandom)(seed, static_cast<int>(sizeof seed), 0.0);
}

void setClockSeedSinkForTesting(void (*sink)(const void*, int, double)) { seedSink = sink; }

// Appends the last four decimal digits of number as four BCD nibbles. For example,
// appendBcdDigits(0x12, 56) gives 0x120056, and 12345 contributes 0x2345.
uint64_t appendBcdDigits(uint64_t acc, uint32_t number) {
  number %= 10000;
  uint64_t digits = 0;
  for (int shift = 12; shift >= 0; shift -= 4) {
    digits |= static_cast<uint64_t>(number % 10) << (12 - shift);
    number /= 10;
  }
  return (acc << 16) | digits;
}

// Packs project, year, month and serial as BCD digits, 4+4+2+4, so the serial is 56 bits wide and
// each field reads as decimal in hex.
uint64_t certSerialFromIdentity(const ProductParams& product) {
  uint64_t serial = appendBcdDigits(0, product.hw_project);
  serial = appendBcdDigits(serial, product.year);
  // The month takes two digits (the serial has 14 in all).
  const uint32_t month = product.month % 100;
  serial = (serial << 8) | ((month / 10) << 4) | (month % 10);
  return appendBcdDigits(serial, product.serial_no);
}

void failCertGenerationAtForTesting(int stage) { failAtStage = stage; }
