/*
 * Tests the certificate store. readCertAttributes fills one shared attribute record, and
 * attribute() reads it back by index, so each check sees only the most recent read. Certificates
 * and requests are made by CertFixture helpers in a work directory, and their attributes are
 * compared with what the openssl command prints about the same file. Other tests cover the
 * record's rules for storing and appending text, date and request validation, and the values
 * handed to the web templates. The rest covers importing, deleting, installing and restoring files
 * under the fixture's flash directory. Tests that fill the record themselves call releaseCertInfo
 * first, so state from earlier tests does not carry over.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "maint/cert/certfiles.h"
#include "maint/cert/certinfo.h"
#include "maint/cert/certread.h"
#include "maint/cert/certstore.h"
#include "maint/cert/certvalidate.h"
#include "maint/cert/rootca.h"
#include "maint/support/cert_fixture.h"
#include "support/whole_file.h"
#include "web/templates/certpagevalue.h"

namespace {

// Copies one attribute into a buffer as large as the whole pool. A negative result becomes "<too
// long>", so a failed copy cannot pass as an empty value that happens to match.
std::string attribute(int index) {
  char text[CertInfo::kPoolSize];
  return copyCertAttribute(index, text, sizeof text) >= 0 ? std::string(text) : std::string("<too long>");
}

std::string upper(std::string text) {
  // Each char goes through unsigned char because std::toupper on a negative char is undefined.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string withoutColons(std::string text) {
  // Together with upper(), a record serial such as "0a:1b" becomes "0A1B", the form openssl prints
  // after "serial=".
  text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
  return text;
}

std::string trim(const std::string& text) {
  const size_t a = text.find_first_not_of(" \t\r\n");
  const size_t b = text.find_last_not_of(" \t\r\n");
  // For text that is all whitespace, a is npos and the result is empty; otherwise "  ab \n" gives
  // "ab".
  return a == std::string::npos ? std::string() : text.substr(a, b - a + 1);
}

// What openssl x509 prints about a certificate, by field.
struct OpensslView {
  // These are multimaps because a name may repeat a key, such as the two DC components. Equal keys
  // keep the order openssl printed them in.
  std::multimap<std::string, std::string> subject, issuer;
  std::string serial, sha1, sha256, subjectHash, issuerHash, san, ski, aki;
  // Value-initialised, so any field strptime does not set stays zero.
  struct tm notBefore {}, notAfter {};
};

// Parses the output line by line. section remembers the last header line. "subject=" and "issuer="
// are followed by indented "key=value" lines, and each extension header is followed by one
// indented value line. The two bare lines of eight characters are the subject hash and then the
// issuer hash, in the order the options were given. The SHA-256 fingerprint comes from a second
// command, because one -fingerprint run prints only one digest.
OpensslView parseOpenssl(const std::string& text, const std::string& sha256Line) {
  OpensslView v;
  std::istringstream in(text);
  std::string line, section;
  // Counts bare eight-character lines. The post-increment sends the first one to subjectHash and
  // every later one to issuerHash.
  int hashes = 0;
  while (std::getline(in, line)) {
    if (line == "subject=" || line == "issuer=") {
      section = line;
      continue;
    }
    // An indented line inside a name block is split at its first '='. For example, "    CN=HUB-1"
    // adds the entry CN -> HUB-1.
    if (line.rfind("    ", 0) == 0 && (section == "subject=" || section == "issuer=")) {
      const std::string item = trim(line);
      const size_t eq = item.find('=');
      (section == "subject=" ? v.subject : v.issuer).emplace(item.substr(0, eq), item.substr(eq + 1));
      continue;
    }
    // An indented line under an extension header is that extension's value. If there are several
    // such lines, the last one wins. Under an unknown section the line is dropped.
    if (line.rfind("    ", 0) == 0) {
      if (section == "ski") v.ski = trim(line);
      if (section == "aki") v.aki = trim(line);
      if (section == "san") v.san = trim(line);
      continue;
    }
    // Every unindented line ends the current section before it is classified. Extension values are
    // therefore taken only from the lines right after their header.
    section.clear();
    // The prefix lengths 7, 17, 10 and 9 match "serial=", "SHA1 Fingerprint=", "notBefore=" and
    // "notAfter=". The date format reads text such as "May  7 00:00:00 1999" and ignores the
    // trailing zone.
    if (line.rfind("serial=", 0) == 0) v.serial = line.substr(7);
    else if (line.rfind("SHA1 Fingerprint=", 0) == 0) v.sha1 = line.substr(17);
    else if (line.find("Subject Key Identifier") != std::string::npos) section = "ski";
    else if (line.find("Authority Key Identifier") != std::string::npos) section = "aki";
    else if (line.find("Subject Alternative Name") != std::string::npos) section = "san";
    else if (line.rfind("notBefore=", 0) == 0) strptime(line.c_str() + 10, "%b %d %H:%M:%S %Y", &v.notBefore);
    else if (line.rfind("notAfter=", 0) == 0) strptime(line.c_str() + 9, "%b %d %H:%M:%S %Y", &v.notAfter);
    else if (line.size() == 8 && hashes++ == 0) v.subjectHash = line;
    else if (line.size() == 8) v.issuerHash = line;
  }
  const size_t eq = sha256Line.find('=');
  // The second command prints a single "<digest> Fingerprint=<hex>" line; only the part after '='
  // is kept.
  v.sha256 = trim(sha256Line.substr(eq + 1));
  // openssl names IP entries "IP Address:"; the record says "IP:".
  for (size_t at; (at = v.san.find("IP Address:")) != std::string::npos;) v.san.replace(at, 11, "IP:");
  // openssl writes "keyid:" before the authority key id on some versions.
  if (v.aki.rfind("keyid:", 0) == 0) v.aki = v.aki.substr(6);
  return v;
}

// Joins every value stored under key, in insertion order. For example, DC=example and DC=com with
// '/' give "example/com", the form the record uses. A key that is not present gives "".
std::string joined(const std::multimap<std::string, std::string>& name, const std::string& key, char separator) {
  std::string text;
  for (auto [it, end] = name.equal_range(key); it != end; ++it) text += (text.empty() ? "" : std::string(1, separator)) + it->second;
  return text;
}

std::string twoDigits(int value) {
  char text[16];
  // Zero-pads to two digits, so 5 becomes "05", matching the record's month and day texts.
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

// Compares the current record with the parsed openssl view. Each row of kNames pairs an openssl
// short name with its subject and issuer attribute indexes. The serial and the key identifiers are
// normalised to openssl's uppercase form before comparing.
void expectMatchesOpenssl(const OpensslView& v) {
  static const struct {
    const char* key;
    int subject;
    int issuer;
  } kNames[] = {{"CN", CA_CN, CA_I_CN},  {"O", CA_ON, CA_I_ON},     {"OU", CA_OU, CA_I_OU},
                {"L", CA_LN, CA_I_LN},   {"ST", CA_SN, CA_I_SN},    {"C", CA_CTRY, CA_I_CTRY},
                {"DC", CA_DC, CA_I_DC},  {"emailAddress", CA_MAIL, CA_I_MAIL}};
  for (const auto& n : kNames) {
    EXPECT_EQ(attribute(n.subject), joined(v.subject, n.key, '/')) << "subject " << n.key;
    EXPECT_EQ(attribute(n.issuer), joined(v.issuer, n.key, '/')) << "issuer " << n.key;
  }
  EXPECT_EQ(attribute(CA_SAN), v.san);
  EXPECT_EQ(upper(withoutColons(attribute(CA_SER))), v.serial);
  EXPECT_EQ(attribute(CA_SHA1), v.sha1);
  EXPECT_EQ(attribute(CA_SHA2), v.sha256);
  EXPECT_EQ(upper(attribute(CA_KID)), v.ski);
  EXPECT_EQ(upper(attribute(CA_I_KID)), v.aki);
  char hash[16];
  // The record's name hashes must equal openssl's -subject_hash and -issuer_hash output, which is
  // eight lowercase hex digits.
  std::snprintf(hash, sizeof hash, "%08lx", certSubjectHash.load());
  EXPECT_EQ(hash, v.subjectHash);
  std::snprintf(hash, sizeof hash, "%08lx", certIssuerHash.load());
  EXPECT_EQ(hash, v.issuerHash);
  // struct tm counts years from 1900 and months from 0. For example, tm_year 121 and tm_mon 4 give
  // "2021" and "05".
  EXPECT_EQ(attribute(CA_SYEAR), std::to_string(v.notBefore.tm_year + 1900));
  EXPECT_EQ(attribute(CA_SMON), twoDigits(v.notBefore.tm_mon + 1));
  EXPECT_EQ(attribute(CA_SDAY), twoDigits(v.notBefore.tm_mday));
  EXPECT_EQ(attribute(CA_EYEAR), std::to_string(v.notAfter.tm_year + 1900));
  EXPECT_EQ(attribute(CA_EMON), twoDigits(v.notAfter.tm_mon + 1));
  EXPECT_EQ(attribute(CA_EDAY), twoDigits(v.notAfter.tm_mday));
}

class CertStoreTest : public CertFixture {
 protected:
  // sep_multiline puts each name component on its own indented line, which parseOpenssl depends
  // on. sname gives short keys such as CN, and -esc_msb with utf8 leaves non-ASCII text unescaped.
  OpensslView opensslView(const std::string& pem) {
    const std::string text = outputInWork(
        "openssl x509 -in " + pem +
        " -noout -subject -issuer -serial -fingerprint -subject_hash -issuer_hash"
        " -ext subjectAltName,subjectKeyIdentifier,authorityKeyIdentifier -dates"
        " -nameopt sep_multiline,sname,utf8,-esc_msb");
    return parseOpenssl(text, outputInWork("openssl x509 -in " + pem + " -noout -fingerprint -sha256"));
  }
};

// Certificates made by openssl read as openssl itself prints them: name
// components (two DC), alternative names in their order, serial, key
// identifiers, fingerprints, name hashes, and the dates of both time forms.
TEST_F(CertStoreTest, AttributesEqualWhatOpensslPrints) {
  // An empty start selects makeSelfSigned, dated today. The other rows give explicit dates, mixing
  // the two-digit UTCTime form and the four-digit GeneralizedTime form for both start and end.
  const struct {
    const char* name;
    const char* subject;
    const char* san;
    const char* start;  // "" for a self-signed certificate of today
    const char* end;
  } kCases[] = {
      {"self", "/DC=example/DC=com/C=DE/ST=Germany/L=Berlin/O=pel/OU=lab/CN=HUB-1/emailAddress=a@example.com",
       "DNS:a.example,DNS:b.example,IP:192.0.2.1", "", ""},
      {"utc1999", "/C=DE/CN=old/emailAddress=o@example.com", "IP:198.51.100.7,DNS:old.example", "990507000000Z",
       "20510101000000Z"},
      {"utc2049", "/DC=org/CN=edge", "", "20210507000000Z", "491231235959Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string pem = std::string(c.name) + ".pem";
    if (*c.start == '\0')
      ASSERT_TRUE(makeSelfSigned(c.name, c.subject, c.san));
    else
      ASSERT_TRUE(makeSignedCert(c.name, c.subject, c.san, c.start, c.end));
    // The CA kind is read from an explicit path, and the record's certKind must then report that
    // kind.
    ASSERT_TRUE(readCertAttributes(CERT_CA, ("/work/" + pem).c_str(), -1));
    EXPECT_EQ(certKind.load(), CERT_CA);
    expectMatchesOpenssl(opensslView(pem));
  }
  // After the loop the record holds the last case, utc2049. Its start "20210507000000Z" must give
  // 2021 and its UTCTime end "491231235959Z" must give 2049.
  EXPECT_EQ(attribute(CA_SYEAR), "2021");
  EXPECT_EQ(attribute(CA_EYEAR), "2049");
}

TEST_F(CertStoreTest, RequestGivesSubjectAltNamesAndBitsButNoDates) {
  // The request carries a 1024-bit key, and bits later reports it.
  ASSERT_TRUE(makeRequest("r", "/DC=example/DC=com/C=DE/L=Berlin/O=pel/CN=req", "DNS:a.example,IP:192.0.2.9", 1024));
  // With a null path, readCertAttributes reads the request from flash/cert_req.pem.
  std::filesystem::copy_file(work("r.csr"), flash("cert_req.pem"));
  ASSERT_TRUE(readCertAttributes(CERT_REQUEST, nullptr, -1));
  EXPECT_EQ(attribute(CA_CN), "req");
  EXPECT_EQ(attribute(CA_DC), "example/com");
  EXPECT_EQ(attribute(CA_SAN), "DNS:a.example, IP:192.0.2.9");
  // A request has no validity, fingerprints, key identifiers, issuer or serial, so all of these
  // read as empty.
  for (int none : {CA_SYEAR, CA_EYEAR, CA_SHA1, CA_SHA2, CA_KID, CA_I_KID, CA_I_CN, CA_SER}) EXPECT_EQ(attribute(none), "") << none;
  char value[64];
  // The return value is the length written: 4 for "1024".
  EXPECT_EQ(certPageValue(CERT_REQUEST, "bits", value, sizeof value), 4);
  EXPECT_STREQ(value, "1024");
  char text[8192];
  const int n = certPageValue(CERT_REQUEST, "text", text, sizeof text);
  EXPECT_EQ(std::string(text, static_cast<size_t>(n)), readWholeFile(flash("cert_req.pem")));
  // Unlike sha2 in PageValues, the text value is cut to fit: a 64-byte buffer gets 63 characters
  // plus the terminator.
  EXPECT_EQ(certPageValue(CERT_REQUEST, "text", value, sizeof value), 63);
  EXPECT_EQ(std::strlen(value), 63u);
}

// Crafted certificates: an IP address entry of 8 bytes and a serial of
// 2000 bytes. Neither may be printed past its data nor overrun the pool.
TEST_F(CertStoreTest, HostileCertificateFieldsStayBounded) {
  // The RSA public key is written as DER so that its bytes can be placed directly into the
  // subjectPublicKeyInfo bit string below.
  ASSERT_TRUE(inWork("openssl genrsa -out h.key 1024 && openssl rsa -in h.key -RSAPublicKey_out -outform DER -out h.pub"));
  // od dumps the bytes as hex, and tr removes the spaces and newlines to leave one hex string.
  const std::string publicHex = outputInWork("od -An -v -tx1 h.pub | tr -d ' \\n'");
  ASSERT_FALSE(publicHex.empty());
  // That is 4000 hex digits, so the serial integer is 2000 bytes long.
  std::string serial = "0x7f" + std::string(3998, 'a');
  // A genconf description of a whole certificate. The signature is a single zero byte, so the read
  // below must succeed without a usable signature. The SAN holds an eight-byte IP, a DNS name and
  // a four-byte IP.
  const std::string config =
      "asn1=SEQUENCE:cert\n[cert]\ntbs=SEQUENCE:tbs\nalg=SEQUENCE:alg\nsig=FORMAT:HEX,BITSTRING:00\n"
      "[alg]\noid=OID:sha256WithRSAEncryption\nnull=NULL\n"
      "[tbs]\nver=EXPLICIT:0,INTEGER:2\nserial=INTEGER:" + serial + "\nalg=SEQUENCE:alg\nissuer=SEQUENCE:name\n"
      "validity=SEQUENCE:validity\nsubject=SEQUENCE:name\nspki=SEQUENCE:spki\next=EXPLICIT:3,SEQUENCE:exts\n"
      "[name]\ncn=SET:cnset\n[cnset]\ncn=SEQUENCE:cnattr\n[cnattr]\noid=OID:commonName\nv=UTF8:hostile\n"
      "[validity]\nb=UTCTIME:240301000000Z\na=GENERALIZEDTIME:20510301000000Z\n"
      "[spki]\nalg=SEQUENCE:rsaalg\nkey=FORMAT:HEX,BITSTRING:" + publicHex + "\n"
      "[rsaalg]\noid=OID:rsaEncryption\nnull=NULL\n"
      "[exts]\nsan=SEQUENCE:sanext\n[sanext]\noid=OID:subjectAltName\nv=OCTWRAP,SEQUENCE:names\n"
      "[names]\nip=IMPLICIT:7,FORMAT:HEX,OCTETSTRING:c0000201c0000202\ndns=IMPLICIT:2,IA5STRING:ok.example\n"
      "ip4=IMPLICIT:7,FORMAT:HEX,OCTETSTRING:c0000203\n";
  ASSERT_TRUE(makeFromGenconf("hostile", config, "CERTIFICATE"));
  // If the read fails, the message shows what openssl makes of the file and the start of the
  // generated config.
  ASSERT_TRUE(readCertAttributes(CERT_MAIL, "/work/hostile.pem", -1))
      << outputInWork("openssl x509 -in hostile.pem -noout -subject 2>&1; head -c 300 hostile.cnf");
  EXPECT_EQ(attribute(CA_CN), "hostile");
  // The eight-byte IP entry is left out, and the four-byte one is printed in dotted form.
  EXPECT_EQ(attribute(CA_SAN), "DNS:ok.example, IP:192.0.2.3");
  // A serial too long to store reads as empty, and its page value has length 0.
  EXPECT_EQ(attribute(CA_SER), "");
  EXPECT_EQ(attribute(CA_EYEAR), "2051");
  char value[64];
  EXPECT_EQ(certPageValue(CERT_MAIL, "ser", value, sizeof value), 0);
}

TEST(CertInfoTest, FindNameComponentTable) {
  // "O =pel" has a space before '=', and CNX shares its first letters with CN. Both test how a key
  // is matched.
  const char* name = "/C=DE/CN=host/DC=example/DC=com/O =pel/CNX=no";
  const struct {
    const char* key;
    const char* value;
  } kCases[] = {{"C", "DE"}, {"CN", "host"}, {"DC", "example"}, {"O", "pel"}, {"L", nullptr}, {"CNX", "no"}};
  for (const auto& c : kCases) {
    int length = 0;
    // Returns a pointer to the value and sets length to its size, or returns null when the key is
    // absent.
    const char* found = findNameComponent(c.key, name, &length);
    if (c.value == nullptr) {
      EXPECT_EQ(found, nullptr) << c.key;
    } else {
      ASSERT_NE(found, nullptr) << c.key;
      EXPECT_EQ(std::string(found, static_cast<size_t>(length)), c.value) << c.key;
    }
  }
  int length = 0;
  const char* first = findNameComponent("DC", name, &length);
  // Searching again from just past the first value finds the next DC. This is how repeated
  // components are walked.
  const char* second = findNameComponent("DC", first + length, &length);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::string(second, static_cast<size_t>(length)), "com");
}

TEST(CertInfoTest, PoolRefusesWhatDoesNotFitAndKeepsThePreviousText) {
  // Starts from a fresh record, whose keyBits defaults to 2048.
  releaseCertInfo();
  CertInfo* r = getCertInfo();
  EXPECT_EQ(r->keyBits, 2048);
  // setAttribute returns 0 when the text is stored and 1 when it is refused.
  EXPECT_EQ(r->setAttribute(CA_CN, "first", -1, 0, nullptr, false), 0);
  const std::string big(CertInfo::kPoolSize, 'x');
  // kPoolSize characters plus a terminator do not fit, so the text is refused and "first" stays.
  EXPECT_EQ(r->setAttribute(CA_CN, big.c_str(), -1, 0, nullptr, false), 1);
  EXPECT_STREQ(r->attributeOrEmpty(CA_CN), "first");
  EXPECT_EQ(r->setAttribute(32, "x", -1, 0, nullptr, false), 1);
  // dc parts join with '/', other appended texts with ','.
  EXPECT_EQ(r->setAttribute(CA_DC, "example", -1, 0, nullptr, false), 0);
  EXPECT_EQ(r->setAttribute(CA_DC, "com", -1, 0, nullptr, true), 0);
  EXPECT_STREQ(r->attributeOrEmpty(CA_DC), "example/com");
  EXPECT_EQ(r->setAttribute(CA_SAN, "DNS:a", -1, 0, nullptr, false), 0);
  // Appending adds a ',' and then the given prefix " DNS:", followed by one character of "b",
  // which gives "DNS:a, DNS:b".
  EXPECT_EQ(r->setAttribute(CA_SAN, "b", 1, 0, " DNS:", true), 0);
  EXPECT_STREQ(r->attributeOrEmpty(CA_SAN), "DNS:a, DNS:b");
  // An append to an attribute that is not the last text starts afresh.
  EXPECT_EQ(r->setAttribute(CA_DC, "org", -1, 0, nullptr, true), 0);
  EXPECT_STREQ(r->attributeOrEmpty(CA_DC), "org");
  EXPECT_STREQ(r->attributeOrEmpty(CA_SAN), "DNS:a, DNS:b");
  // Hex texts: reversed order, and one too long for the pool is not stored.
  const unsigned char bytes[] = {0x01, 0xab, 0xff};
  // setHexAttribut returns 1 when stored, the opposite convention to setAttribute. With reverse
  // set, the bytes 01 ab ff become "ff:ab:01".
  EXPECT_EQ(setHexAttribut(CA_KID, true, bytes, 3, 0), 1);
  EXPECT_STREQ(r->attributeOrEmpty(CA_KID), "ff:ab:01");
  const std::string many(700, '\x11');
  // 700 bytes would make 2099 characters (two hex digits per byte plus 699 colons). This is
  // refused with 0, and the earlier text stays.
  EXPECT_EQ(setHexAttribut(CA_KID, false, reinterpret_cast<const unsigned char*>(many.data()), 700, 0), 0);
  EXPECT_STREQ(r->attributeOrEmpty(CA_KID), "ff:ab:01");
  EXPECT_EQ(setHexAttribut(CA_KID, false, bytes, 0, 0), 0);
  releaseCertInfo();
  // After release there is no record, and certAttributeText still returns "" instead of failing.
  EXPECT_EQ(existingCertInfo(), nullptr);
  EXPECT_STREQ(certAttributeText(CA_CN), "");
}

TEST(CertValidateTest, DatesTable) {
  const struct {
    int y, m, d;
    bool valid;
  } kCases[] = {{2024, 2, 29, true}, {2023, 2, 29, false}, {2000, 2, 29, true}, {2100, 2, 29, false},
                {1999, 12, 31, false}, {2024, 13, 1, false}, {2024, 4, 31, false}, {2024, 4, 0, false},
                {9999, 12, 31, true}, {10000, 1, 1, false}};
  for (const auto& c : kCases) EXPECT_EQ(isValidCertDate(c.y, c.m, c.d), c.valid) << c.y << "-" << c.m << "-" << c.d;
}

TEST(CertValidateTest, RequestTable) {
  // longCn is one character past the 64 bound; longLocality is accepted at 128.
  static const std::string longCn(65, 'c'), longLocality(128, 'l');
  const struct {
    const char* field;
    const char* value;
    int kind;
    bool valid;
  } kCases[] = {
      {nullptr, nullptr, CERT_OWN, true},
      {"ctry", "DEU", CERT_OWN, false},        // a country is two letters
      {"ctry", "D1", CERT_OWN, false},
      {"cn", "", CERT_OWN, false},
      {"cn", longCn.c_str(), CERT_OWN, false},  // over the upper bound of 64
      {"ln", longLocality.c_str(), CERT_OWN, true},
      {"sday", "30", CERT_OWN, false},        // 2024-02-30
      {"eyear", "2024", CERT_OWN, true},      // end 2024-03-01 after 2024-02-29
      {"emon", "2", CERT_OWN, false},         // with eyear 2024: end 2024-02-01 before the start
      {"eyear", "10000", CERT_OWN, false},
      {"syear", "abc", CERT_OWN, false},
      {"syear", "abc", CERT_REQUEST, true},   // a request has no dates
  };
  for (const auto& c : kCases) {
    releaseCertInfo();
    CertInfo* r = getCertInfo();
    // The base is valid: it starts on 2024-02-29 and ends on 2026-03-01. Each case overrides one
    // field.
    const std::map<std::string, std::string> base = {
        {"cn", "HUB"},   {"on", "pel"}, {"ln", "Berlin"}, {"ctry", "DE"}, {"syear", "2024"}, {"smon", "2"},
        {"sday", "29"},  {"eyear", "2026"}, {"emon", "3"}, {"eday", "1"}};
    for (const auto& [name, value] : base) {
      std::string v = value;
      if (c.field != nullptr && name == c.field) v = c.value;
      // For the emon case, eyear is also forced to 2024. The end becomes 2024-02-01, which falls
      // before the start.
      if (c.field != nullptr && std::string(c.field) == "emon" && name == "eyear") v = "2024";
      r->setAttribute(certAttributeIndex(name.c_str()), v.c_str(), -1, 0, nullptr, false);
    }
    // The generation state is reset before each validation, because a success moves it to
    // VALIDATED.
    certGenerationState = CERT_GEN_IDLE;
    EXPECT_EQ(validateCertRequest(r, c.kind), c.valid) << (c.field ? c.field : "-") << "=" << (c.value ? c.value : "");
    // validateCertRequest records the kind it was given in certKind, whatever the outcome.
    EXPECT_EQ(certKind.load(), c.kind);
    EXPECT_EQ(certGenerationState.load(), c.valid ? CERT_GEN_VALIDATED : CERT_GEN_IDLE);
  }
  // Leaves the shared generation state and record empty for later tests.
  certGenerationState = CERT_GEN_IDLE;
  releaseCertInfo();
}

TEST_F(CertStoreTest, PageValues) {
  char value[128];
  // Before any read, the cn value is empty and has length 0.
  EXPECT_EQ(certPageValue(CERT_OWN, "cn", value, 31), 0);
  ASSERT_TRUE(makeSignedCert("p", "/C=DE/O=pel/CN=page", "", "210507000000Z", "230507000000Z"));
  ASSERT_TRUE(readCertAttributes(CERT_CA, "/work/p.pem", -1));
  // Dates come out as "YYYY/MM/DD", which is 10 characters.
  EXPECT_EQ(certPageValue(CERT_CA, "start", value, sizeof value), 10);
  EXPECT_STREQ(value, "2021/05/07");
  EXPECT_EQ(certPageValue(CERT_CA, "end", value, sizeof value), 10);
  EXPECT_STREQ(value, "2023/05/07");
  EXPECT_EQ(certPageValue(CERT_CA, "cn", value, sizeof value), 4);
  EXPECT_STREQ(value, "page");
  EXPECT_EQ(certPageValue(CERT_CA, "ct", value, sizeof value), 0);
  // An unknown key writes "-- internal error --" and returns its positive length.
  EXPECT_GT(certPageValue(CERT_CA, "nosuch", value, sizeof value), 0);
  EXPECT_STREQ(value, "-- internal error --");
  // sha2 needs 96 bytes: a smaller buffer gets nothing rather than a part.
  EXPECT_EQ(certPageValue(CERT_CA, "sha2", value, 64), 0);
  EXPECT_STREQ(value, "");
  // The state of the own certificate follows its key file.
  EXPECT_EQ(certPageValue(CERT_OWN, "state", value, sizeof value), 7);
  EXPECT_STREQ(value, "MISSING");
  std::filesystem::copy_file(work("p.key"), flash("cert_pkey.pem"));
  certPageValue(CERT_OWN, "state", value, sizeof value);
  EXPECT_STREQ(value, "ISSUED");
}

class CertImportTest : public CertStoreTest {
 protected:
  // Writes the content to work/upload and returns a read-only descriptor, or a negative value on
  // failure. The caller closes it.
  int openUpload(const std::string& content) {
    std::ofstream(work("upload"), std::ios::binary | std::ios::trunc) << content;
    return ::open(work("upload").c_str(), O_RDONLY);
  }
  static std::string padded(const std::string& pem, size_t size) {
    // Text before the PEM block is skipped by the reader.
    std::string head;
    while (head.size() + pem.size() < size) head += std::string(std::min<size_t>(63, size - pem.size() - head.size() - 1), '#') + "\n";
    // The result is exactly size bytes, or the whole PEM when the PEM is longer than size.
    return (head + pem).substr(0, std::max(size, pem.size()));
  }
  static unsigned modeOf(const std::string& path) {
    struct stat st;
    // Keeps the permission, setuid, setgid and sticky bits; the result is 0 when stat fails.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(CertImportTest, SizeLimitAndContentCheckLeaveTheOldFile) {
  ASSERT_TRUE(makeSelfSigned("old", "/C=DE/CN=old", "", 1024));
  ASSERT_TRUE(makeSelfSigned("new", "/C=DE/CN=new", "", 1024));
  std::filesystem::copy_file(work("old.pem"), flash("cert_fsrv.pem"));
  const std::string before = readWholeFile(flash("cert_fsrv.pem"));
  const std::string pem = readWholeFile(work("new.pem"));
  const struct {
    std::string content;
    bool stored;
  } kCases[] = {
      {padded(pem, 20481), false},
      {"not a certificate\n", false},
      {readWholeFile(work("new.key")), false},  // a key where a certificate belongs
      {padded(pem, 20480), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content.size());
    const int fd = openUpload(c.content);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(importCertFile(getCertInfo(), CERT_IMPORTED, fd), c.stored);
    ::close(fd);
    // A refused import leaves the old file byte for byte; a stored one replaces it whole.
    EXPECT_EQ(readWholeFile(flash("cert_fsrv.pem")), c.stored ? c.content : before);
  }
  // The record holds the attributes of the last certificate that was stored.
  EXPECT_EQ(attribute(CA_CN), "new");
  EXPECT_EQ(modeOf(flash("cert_fsrv.pem")), 0644u);
  // No staged file stays behind.
  for (const auto& entry : std::filesystem::directory_iterator(path("flash")))
    EXPECT_EQ(entry.path().filename().string().find(".pem."), std::string::npos) << entry.path();
}

TEST_F(CertImportTest, KeysAreOwnerOnlyAndCasGoIntoTheStore) {
  ASSERT_TRUE(makeSelfSigned("k", "/C=DE/CN=Some Root", "", 1024));
  int fd = openUpload(readWholeFile(work("k.key")));
  EXPECT_TRUE(importCertFile(getCertInfo(), CERT_IMPORTED_KEY, fd));
  ::close(fd);
  // An imported key is stored owner-only.
  EXPECT_EQ(modeOf(flash("cert_fpkey.pem")), 0600u);
  fd = openUpload(readWholeFile(work("k.pem")));
  EXPECT_TRUE(importCertFile(getCertInfo(), CERT_CA, fd));
  ::close(fd);
  const std::string hash = trim(outputInWork("openssl x509 -in k.pem -noout -subject_hash"));
  // A CA certificate is stored under its subject hash with a ".0" suffix, readable by all.
  EXPECT_EQ(readWholeFile(flash(hash + ".0")), readWholeFile(work("k.pem")));
  EXPECT_EQ(modeOf(flash(hash + ".0")), 0644u);
  deleteCertFile(CERT_CA, ("/flash/" + hash + ".0").c_str());
  EXPECT_FALSE(std::filesystem::exists(flash(hash + ".0")));
  deleteCertFile(CERT_IMPORTED_KEY, nullptr);
  EXPECT_FALSE(std::filesystem::exists(flash("cert_fpkey.pem")));
}

TEST_F(CertImportTest, RootCaInstallLinkAndRestore) {
  ASSERT_TRUE(makeSelfSigned("root", "/C=DE/CN=Root", "", 1024));
  const std::string hash = trim(outputInWork("openssl x509 -in root.pem -noout -subject_hash"));
  // A regular root file moves into the store and becomes a link to it.
  std::filesystem::copy_file(work("root.pem"), flash("cert_root.pem"));
  // A regular cert_root.pem is moved into the store under its hash, and 1 is returned. It then
  // becomes a relative link to that file.
  EXPECT_EQ(installRootCaCert(), 1);
  EXPECT_EQ(readWholeFile(flash(hash + ".0")), readWholeFile(work("root.pem")));
  ASSERT_TRUE(std::filesystem::is_symlink(flash("cert_root.pem")));
  EXPECT_EQ(std::filesystem::read_symlink(flash("cert_root.pem")).string(), hash + ".0");
  EXPECT_EQ(readWholeFile(flash("cert_root.pem")), readWholeFile(work("root.pem")));
  // Paths outside /flash, and names that are not eight hex digits ('g' is not hex), are refused.
  EXPECT_FALSE(linkRootCaCert("/flash/../etc/passwd"));
  EXPECT_FALSE(linkRootCaCert("/flash/0000000g.0"));
  // A dangling link goes, as does an unreadable root.
  std::filesystem::remove(flash(hash + ".0"));
  // A link whose target is gone is removed and 0 is returned, as happens for a root file that does
  // not parse.
  EXPECT_EQ(installRootCaCert(), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(flash("cert_root.pem"))));
  writeFile("flash/cert_root.pem", "garbage");
  EXPECT_EQ(installRootCaCert(), 0);
  EXPECT_FALSE(std::filesystem::exists(flash("cert_root.pem")));

  // Restore from a card: modes by kind, never the own pair.
  std::filesystem::create_directories(path("var/slot1"));
  writeFile("var/slot1/cert_fpkey.pem", readWholeFile(work("root.key")));
  writeFile("var/slot1/cert_pkey.pem", "own key");
  writeFile("var/slot1/cert_fsrv.pem", readWholeFile(work("root.pem")));
  writeFile("var/slot1/" + hash + ".0", readWholeFile(work("root.pem")));
  ::chmod(path("var/slot1/cert_fpkey.pem").c_str(), 0666);
  ::chmod(path("var/slot1/cert_fsrv.pem").c_str(), 0600);
  // Restoring sets modes by kind, not by the source: the key gets 0600 from 0666 and the
  // certificate gets 0644 from 0600. cert_pkey.pem is not copied.
  EXPECT_EQ(restoreCertFilesFromDir("/var/slot1"), 1);
  EXPECT_EQ(modeOf(flash("cert_fpkey.pem")), 0600u);
  EXPECT_EQ(modeOf(flash("cert_fsrv.pem")), 0644u);
  EXPECT_EQ(readWholeFile(flash(hash + ".0")), readWholeFile(work("root.pem")));
  EXPECT_FALSE(std::filesystem::exists(flash("cert_pkey.pem")));
}

}  // namespace
