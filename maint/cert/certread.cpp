/*
 * Parses a request or certificate file into the shared record and sets the subject and issuer name
 * hashes alongside it. readCertAttributes opens the file from a given path, from the kind's fixed
 * path or from a duplicate of a caller's descriptor. readRequest or readCertificate then pull
 * names, alternative names and key size; certificates also give serial, dates, key IDs and
 * fingerprints. Attributes are cleared only after a successful parse, so an unparsable file leaves
 * the previous values in place.
 */
#include "maint/cert/certread.h"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "maint/cert/certinfo.h"
#include "maint/cert/certstore.h"
#include "runtime/file/paths.h"

namespace {

// Pairs a name NID with its attribute slot. NID_commonName maps to cn, or to i_cn for the issuer.
struct NameKey {
  int nid;
  int attribute;  // subject slot; the issuer's is + kIssuerBase (mail: i_mail)
};

// Only the first entry of each of these keys is stored. Domain components are handled separately
// because a name may carry several.
const NameKey kNameKeys[] = {
    {NID_commonName, CA_CN},          {NID_organizationName, CA_ON}, {NID_organizationalUnitName, CA_OU},
    {NID_localityName, CA_LN},        {NID_stateOrProvinceName, CA_SN}, {NID_countryName, CA_CTRY},
};

// The entry's value as UTF-8 into the record; false when it is unreadable.
void storeEntry(CertInfo& r, const X509_NAME_ENTRY* entry, int index, int base, bool append) {
  unsigned char* text = nullptr;
  const int n = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(entry));
  // The UTF-8 byte count is passed as the length. A failed conversion stores nothing and leaves
  // the slot unchanged.
  if (n >= 0) r.setAttribute(index, reinterpret_cast<const char*>(text), n, base, nullptr, append);
  OPENSSL_free(text);
}

void storeName(CertInfo& r, const X509_NAME* name, bool issuer) {
  if (name == nullptr) return;
  const int base = issuer ? kIssuerBase : 0;
  for (const NameKey& k : kNameKeys) {
    const int at = X509_NAME_get_index_by_NID(name, k.nid, -1);
    if (at >= 0) storeEntry(r, X509_NAME_get_entry(name, at), k.attribute, base, false);
  }
  bool first = true;
  // Each domainComponent, in name order, joins one dc text with '/': the first starts a new text
  // and later ones append. This works because nothing else is stored in between, so "example" then
  // "com" gives "example/com".
  for (int at = -1; (at = X509_NAME_get_index_by_NID(name, NID_domainComponent, at)) >= 0;) {
    storeEntry(r, X509_NAME_get_entry(name, at), CA_DC, base, !first);
    first = false;
  }
  const int mail = X509_NAME_get_index_by_NID(name, NID_pkcs9_emailAddress, -1);
  // The mail slot is given directly with base 0 because CA_MAIL + kIssuerBase would be 32, past
  // the last attribute.
  if (mail >= 0) storeEntry(r, X509_NAME_get_entry(name, mail), issuer ? CA_I_MAIL : CA_MAIL, 0, false);
}

// DNS names and IP addresses, in their order, as "DNS:x, IP:y".
void storeAltNames(CertInfo& r, const GENERAL_NAMES* names) {
  // An empty text is stored first so the attribute reads "" rather than absent when there are no
  // names.
  r.setAttribute(CA_SAN, "", 0, 0, nullptr, false);
  if (names == nullptr) return;
  bool first = true;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    char text[INET6_ADDRSTRLEN];
    const char* value = nullptr;
    int length = -1;
    const char* prefix = nullptr;
    if (name->type == GEN_DNS) {
      const ASN1_STRING* dns = name->d.dNSName;
      const char* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns));
      length = ASN1_STRING_length(dns);
      // A dNSName whose C-string length differs from its counted length holds a NUL and is
      // skipped.
      if (length < 0 || std::strlen(data) != static_cast<size_t>(length)) continue;  // embedded NUL
      value = data;
      prefix = first ? "DNS:" : " DNS:";
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      const int n = ASN1_STRING_length(ip);
      if (n != 4 && n != 16) continue;  // only an IPv4 or IPv6 address can be printed
      if (inet_ntop(n == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), text, sizeof text) == nullptr) continue;
      value = text;
      prefix = first ? "IP:" : " IP:";
    } else {
      continue;
    }
    if (r.setAttribute(CA_SAN, value, length, 0, prefix, !first) == 0) first = false;
  }
}

void storeDate(CertInfo& r, const ASN1_TIME* time, int yearSlot) {
  struct tm when;
  // A time the library cannot convert stores nothing, and the three slots keep what they had.
  if (time == nullptr || ASN1_TIME_to_tm(time, &when) != 1) return;
  char text[16];
  // The year, month and day slots are consecutive, so 2023-05-07 stores "2023", "05" and "07" at
  // yearSlot, +1 and +2.
  std::snprintf(text, sizeof text, "%04d", when.tm_year + 1900);
  r.setAttribute(yearSlot, text, -1, 0, nullptr, false);
  std::snprintf(text, sizeof text, "%02d", when.tm_mon + 1);
  r.setAttribute(yearSlot + 1, text, -1, 0, nullptr, false);
  std::snprintf(text, sizeof text, "%02d", when.tm_mday);
  r.setAttribute(yearSlot + 2, text, -1, 0, nullptr, false);
}

void storeFingerprint(CertInfo& r, X509* cert, const EVP_MD* md, int slot) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, md, digest, &n) != 1 || n == 0) return;
  char text[EVP_MAX_MD_SIZE * 3 + 1];
  char* cursor = text;
  // Fingerprints use upper-case digits, unlike the lower-case serial and key IDs. A 20-byte SHA-1
  // gives 59 characters once the last ':' becomes the terminator.
  for (unsigned int i = 0; i < n; ++i) cursor = appendHexByteColon(digest[i], cursor);
  cursor[-1] = '\0';
  r.setAttribute(slot, text, -1, 0, nullptr, false);
}

void storeHex(const ASN1_STRING* value, int slot, int base) {
  if (value == nullptr) return;
  setHexAttribut(slot, false, ASN1_STRING_get0_data(value), ASN1_STRING_length(value), base);
}

int keyBitsOf(EVP_PKEY* key) {
  // 8 bits marks a key that could not be obtained. When the bit count is not positive, the size in
  // bytes times eight is used.
  if (key == nullptr) return 8;
  const int bits = EVP_PKEY_get_bits(key);
  return bits > 0 ? bits : 8 * EVP_PKEY_get_size(key);
}

void readRequest(CertInfo& r, X509_REQ* request) {
  const X509_NAME* subject = X509_REQ_get_subject_name(request);
  certSubjectHash = X509_NAME_hash_ex(subject, nullptr, nullptr, nullptr);
  // A request has no issuer, so its issuer hash is 0.
  certIssuerHash = 0;
  EVP_PKEY* key = X509_REQ_get_pubkey(request);
  r.keyBits = keyBitsOf(key);
  EVP_PKEY_free(key);
  storeName(r, subject, false);
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(extensions, NID_subject_alt_name, nullptr, nullptr));
  storeAltNames(r, names);
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}

void readCertificate(CertInfo& r, X509* cert) {
  certSubjectHash = X509_subject_name_hash(cert);
  certIssuerHash = X509_issuer_name_hash(cert);
  EVP_PKEY* key = X509_get_pubkey(cert);
  r.keyBits = keyBitsOf(key);
  EVP_PKEY_free(key);
  storeName(r, X509_get_subject_name(cert), false);
  storeName(r, X509_get_issuer_name(cert), true);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  storeAltNames(r, names);
  GENERAL_NAMES_free(names);
  storeHex(X509_get_serialNumber(cert), CA_SER, 0);
  storeDate(r, X509_get0_notBefore(cert), CA_SYEAR);
  storeDate(r, X509_get0_notAfter(cert), CA_EYEAR);
  storeHex(X509_get0_subject_key_id(cert), CA_KID, 0);
  storeHex(X509_get0_authority_key_id(cert), CA_I_KID, 0);
  storeFingerprint(r, cert, EVP_sha1(), CA_SHA1);
  storeFingerprint(r, cert, EVP_sha256(), CA_SHA2);
}

}  // namespace

bool readCertAttributes(int index, const char* path, int fd) {
  CertStoreLock lock;
  FILE* file = nullptr;
  if (fd >= 0) {
    // The copy lets fclose close only the duplicate. It shares fd's offset, which is rewound so
    // parsing starts at the beginning.
    const int copy = ::dup(fd);
    if (copy >= 0) {
      ::lseek(copy, 0, SEEK_SET);
      file = ::fdopen(copy, "rb");
      if (file == nullptr) ::close(copy);
    }
  } else {
    // Without a path the kind's fixed file is used; a null there means there is nothing to read.
    const char* fixed = path ? path : certFilePath(index);
    if (fixed != nullptr) file = std::fopen(mapPath(fixed).c_str(), "rb");
  }
  if (file == nullptr) return false;

  bool read = false;
  CertInfo* r = getCertInfo();
  if (index == CERT_REQUEST) {
    X509_REQ* request = PEM_read_X509_REQ(file, nullptr, nullptr, nullptr);
    if (request != nullptr) {
      // Clearing only after a successful parse keeps the old attributes when the file is not a
      // valid request.
      r->clearAttributes();
      readRequest(*r, request);
      X509_REQ_free(request);
      read = true;
    }
  } else {
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      // CA files copied from elsewhere may be DER.
      std::rewind(file);
      cert = d2i_X509_fp(file, nullptr);
    }
    if (cert != nullptr) {
      r->clearAttributes();
      readCertificate(*r, cert);
      X509_free(cert);
      read = true;
    }
  }
  // Failed PEM or DER attempts leave errors in the library's queue; clearing them keeps later
  // calls from seeing stale errors.
  ERR_clear_error();
  std::fclose(file);
  // The kind is recorded even when parsing failed.
  certKind = index;
  return read;
}
