/*
 * Tests certificate making: the serial built from the product identity, the subject's alternative
 * names, validity times, and the key, certificate and request files of a generation. Generated
 * files are checked with `openssl`, and with `certtool` when it is installed. `CertGenTest` fills
 * the shared certificate record the way start-up does, then calls `validateCertRequest` before
 * `generateKeyAndCert` or the generator task. Afterwards `readCertAttributes` and `certPageValue`
 * show what a web page would read. Failure points, the clock-seed sink and the product identity
 * are test settings that `TearDown` resets.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "maint/cert/certfiles.h"
#include "maint/cert/certgen.h"
#include "maint/cert/certgentask.h"
#include "maint/cert/certinfo.h"
#include "maint/cert/certread.h"
#include "maint/cert/certstore.h"
#include "maint/cert/certvalidate.h"
#include "maint/support/cert_fixture.h"
#include "params/identity/productparams.h"
#include "support/shell_command.h"
#include "support/whole_file.h"
#include "web/templates/certpagevalue.h"

namespace {

TEST(CertSerialTest, BcdDigitsOfTheIdentity) {
  // Each call shifts the value 16 bits left and appends the number's last four decimal digits as
  // packed BCD, so 12345 adds 2345 and 0x1 becomes 0x12345.
  EXPECT_EQ(appendBcdDigits(0, 1234), 0x1234u);
  EXPECT_EQ(appendBcdDigits(0x1, 12345), 0x12345u);  // modulo 10000
  EXPECT_EQ(appendBcdDigits(0x12, 7), 0x120007u);
  const struct {
    uint32_t project, year, month, serial;
    uint64_t expected;
  } kCases[] = {{1234, 2023, 5, 42, 0x12342023050042ull},
                {353, 2023, 5, 106, 0x03532023050106ull},
                {12345, 2023, 12, 99999, 0x23452023129999ull}};
  for (const auto& c : kCases) {
    ProductParams product{};
    product.hw_project = c.project;
    product.year = c.year;
    product.month = c.month;
    product.serial_no = c.serial;
    EXPECT_EQ(certSerialFromIdentity(product), c.expected) << c.project;
  }
}

TEST(CertSubjectTest, AltNamesTable) {
  const struct {
    const char* san;
    const char* text;
  } kCases[] = {
      {" 192.0.2.7 ,printer.example,  fe80::1", "IP:192.0.2.7, DNS:printer.example, IP:fe80::1"},
      {"192.0.2.0", "DNS:192.0.2.0"},  // not a usable host address
      {",, a.example ,", "DNS:a.example"},
      {"", ""},
  };
  char text[256];
  for (const auto& c : kCases) {
    formatSubjectAltNames(c.san, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.san;
  }
  std::string many;
  for (int i = 0; i < 40; ++i) many += "host" + std::to_string(i) + ".example,";
  // Forty names do not fit in 256 bytes. The result is cut at an item boundary, and the return
  // value equals the length written.
  const int n = formatSubjectAltNames(many.c_str(), text, sizeof text);
  EXPECT_LT(n, 256);
  EXPECT_EQ(static_cast<size_t>(n), std::strlen(text));
  EXPECT_EQ(std::string(text).back(), 'e');  // whole items only
}

TEST(CertSubjectTest, ValidityTimesFollowRfc5280) {
  const struct {
    const char *syear, *eyear;
    const char *start, *end;
  } kCases[] = {{"2024", "2026", "240301000000Z", "260301000000Z"},
                {"2049", "2050", "490301000000Z", "20500301000000Z"},
                {"2024", "9999", "240301000000Z", "99990301000000Z"}};
  for (const auto& c : kCases) {
    releaseCertInfo();
    CertInfo* r = getCertInfo();
    r->setAttribute(CA_SYEAR, c.syear, -1, 0, nullptr, false);
    r->setAttribute(CA_SMON, "3", -1, 0, nullptr, false);
    r->setAttribute(CA_SDAY, "1", -1, 0, nullptr, false);
    r->setAttribute(CA_EYEAR, c.eyear, -1, 0, nullptr, false);
    r->setAttribute(CA_EMON, "03", -1, 0, nullptr, false);
    r->setAttribute(CA_EDAY, "01", -1, 0, nullptr, false);
    char start[16], end[16];
    ASSERT_TRUE(formatValidityTimes(*r, start, end));
    EXPECT_STREQ(start, c.start);
    EXPECT_STREQ(end, c.end);
  }
  releaseCertInfo();
}

std::vector<std::pair<double, int>> seeds;
// Records the entropy estimate and byte count of each clock seed the generation hands out, so the
// test can check how the generator was seeded.
void recordSeed(const void*, int count, double entropy) { seeds.emplace_back(entropy, count); }

class CertGenTest : public CertFixture {
 protected:
  void SetUp() override {
    CertFixture::SetUp();
    saved_ = productParams();
    ProductParams& product = productParams();
    product.hw_project = 353;
    product.year = 2023;
    product.month = 5;
    product.serial_no = 106;
  }
  void TearDown() override {
    failCertGenerationAtForTesting(0);
    setClockSeedSinkForTesting(nullptr);
    productParams() = saved_;
    CertFixture::TearDown();
  }

  // The record as the start-up fills it for the default certificate.
  CertInfo* fill(const std::map<std::string, std::string>& changes, int bits) {
    // Default subject, validity and key values, with `changes` replacing or adding keys. All are
    // written under `CertStoreLock` into the shared record, which the caller then validates and
    // generates from.
    std::map<std::string, std::string> values = {
        {"ctry", "DE"},   {"sn", "Germany"}, {"ln", "Berlin"}, {"on", "pel"},  {"mail", "support@pel.example"},
        {"cn", "HUB-35307"}, {"syear", "2023"}, {"smon", "5"},    {"sday", "1"}, {"eyear", "2025"},
        {"emon", "5"},    {"eday", "1"}};
    for (const auto& [k, v] : changes) values[k] = v;
    CertStoreLock lock;
    CertInfo* r = getCertInfo();
    for (const auto& [k, v] : values) r->setAttribute(certAttributeIndex(k.c_str()), v.c_str(), -1, 0, nullptr, false);
    r->keyBits = bits;
    return r;
  }
  static unsigned modeOf(const std::string& path) {
    struct stat st;
    // Returns only the permission bits, or 0 when the file does not exist.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  bool certtool() const { return runQuietly("command -v certtool"); }

 private:
  ProductParams saved_;
};

// The default certificate of a device, checked by openssl and certtool.
TEST_F(CertGenTest, SelfSignedCertificatePassesThePeers) {
  seeds.clear();
  setClockSeedSinkForTesting(recordSeed);
  CertInfo* r = fill({{"san", "hub.example, 192.0.2.7"}, {"dc", "example/com"}}, 2048);
  ASSERT_TRUE(validateCertRequest(r, CERT_OWN));
  ASSERT_TRUE(generateKeyAndCert(r, CERT_OWN));
  EXPECT_EQ(certGenerationState.load(), CERT_GEN_DONE);
  // One generation hands out exactly one clock seed, of 20 bytes, with an entropy estimate of 0.
  ASSERT_EQ(seeds.size(), 1u);
  EXPECT_EQ(seeds[0].first, 0.0);
  EXPECT_EQ(seeds[0].second, 20);

  const std::string cert = flash("cert_srv.pem"), key = flash("cert_pkey.pem");
  // The private key is readable by its owner only, while the certificate is world-readable.
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(modeOf(cert), 0644u);
  EXPECT_TRUE(inWork("openssl verify -no_check_time -CAfile " + cert + " " + cert))
      << outputInWork("openssl verify -no_check_time -CAfile " + cert + " " + cert + " 2>&1");
  const std::string text = outputInWork("openssl x509 -noout -text -in " + cert);
  // The serial appears without its leading zero in openssl's hex. The `dc` value `example/com`
  // becomes two DC components, and the dates come from the record's start and end fields.
  for (const char* part : {"Version: 3 (0x2)", "(0x3532023050106)",
                           "X509v3 Subject Key Identifier", "X509v3 Authority Key Identifier",
                           "DNS:hub.example, IP Address:192.0.2.7", "Not Before: May  1 00:00:00 2023 GMT",
                           "Not After : May  1 00:00:00 2025 GMT",
                           "C = DE, ST = Germany, L = Berlin, O = pel, CN = HUB-35307, DC = example, DC = com, "
                           "emailAddress = support@pel.example"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  // The public key taken from the key file must equal the one in the certificate, proving the two
  // files belong together.
  EXPECT_EQ(outputInWork("openssl pkey -pubout -in " + key), outputInWork("openssl x509 -noout -pubkey -in " + cert));
  if (certtool()) {
    EXPECT_TRUE(inWork("certtool -i --infile " + cert));
  }

  // The record shows what was made.
  ASSERT_TRUE(readCertAttributes(CERT_OWN, nullptr, -1));
  char value[64];
  certPageValue(CERT_OWN, "ser", value, sizeof value);
  // The page shows the serial as colon-separated byte pairs with the leading zero kept.
  EXPECT_STREQ(value, "03:53:20:23:05:01:06");
  certPageValue(CERT_OWN, "bits", value, sizeof value);
  EXPECT_STREQ(value, "2048");
}

TEST_F(CertGenTest, EndFrom2050IsGeneralizedTime) {
  // End year 2051 takes the four-digit form, yet openssl and the page both read back the same
  // date.
  CertInfo* r = fill({{"eyear", "2051"}}, 1024);
  ASSERT_TRUE(validateCertRequest(r, CERT_OWN));
  ASSERT_TRUE(generateKeyAndCert(r, CERT_OWN));
  EXPECT_EQ(outputInWork("openssl x509 -noout -enddate -in " + flash("cert_srv.pem")),
            "notAfter=May  1 00:00:00 2051 GMT\n");
  ASSERT_TRUE(readCertAttributes(CERT_OWN, nullptr, -1));
  char value[64];
  certPageValue(CERT_OWN, "end", value, sizeof value);
  EXPECT_STREQ(value, "2051/05/01");
}

TEST_F(CertGenTest, RequestPassesThePeers) {
  // A certificate issued for an earlier request must be removed when a new request is generated,
  // since it no longer matches the new key.
  writeFile("flash/cert_rcert.pem", "issued for the previous request");
  CertInfo* r = fill({{"san", " 192.0.2.7 ,printer.example,  fe80::1"}, {"dc", "example/com"}, {"ou", "lab"}}, 1024);
  ASSERT_TRUE(validateCertRequest(r, CERT_REQUEST));
  ASSERT_TRUE(generateKeyAndCert(r, CERT_REQUEST));
  const std::string request = flash("cert_req.pem");
  EXPECT_EQ(modeOf(flash("cert_rpriv.pem")), 0600u);
  EXPECT_EQ(modeOf(request), 0644u);
  EXPECT_FALSE(std::filesystem::exists(flash("cert_rcert.pem")));
  EXPECT_TRUE(inWork("openssl req -verify -noout -in " + request));
  const std::string text = outputInWork("openssl req -noout -text -in " + request);
  // openssl prints the IPv6 address in its own expanded form, while the page value below keeps the
  // text as the alternative names were formatted.
  EXPECT_NE(text.find("IP Address:192.0.2.7, DNS:printer.example, IP Address:FE80:0:0:0:0:0:0:1"), std::string::npos)
      << text;
  EXPECT_NE(text.find("CN = HUB-35307, DC = example, DC = com"), std::string::npos) << text;
  if (certtool()) {
    EXPECT_TRUE(inWork("certtool --crq-info --infile " + request));
  }
  ASSERT_TRUE(readCertAttributes(CERT_REQUEST, nullptr, -1));
  char value[64];
  certPageValue(CERT_REQUEST, "san", value, sizeof value);
  EXPECT_STREQ(value, "IP:192.0.2.7, DNS:printer.example, IP:fe80::1");
}

// A generation that fails anywhere leaves the old pair byte for byte and
// still ends in state 4.
TEST_F(CertGenTest, FailureHalfWayKeepsTheOldPair) {
  writeFile("flash/cert_pkey.pem", "old key");
  writeFile("flash/cert_srv.pem", "old certificate");
  // Each stage makes the generation fail at a different point. From stage 3 on the certificate may
  // already be replaced, but the key never is.
  for (int stage : {1, 2, 3}) {
    SCOPED_TRACE(stage);
    failCertGenerationAtForTesting(stage);
    CertInfo* r = fill({}, 1024);
    ASSERT_TRUE(validateCertRequest(r, CERT_OWN));
    EXPECT_FALSE(generateKeyAndCert(r, CERT_OWN));
    EXPECT_EQ(certGenerationState.load(), CERT_GEN_DONE);
    EXPECT_EQ(readWholeFile(flash("cert_pkey.pem")), "old key");
    if (stage < 3) {
      EXPECT_EQ(readWholeFile(flash("cert_srv.pem")), "old certificate");
    }
    // No temporary file containing `.pem.` may remain in the flash directory after a failed
    // generation.
    for (const auto& entry : std::filesystem::directory_iterator(path("flash")))
      EXPECT_EQ(entry.path().filename().string().find(".pem."), std::string::npos) << entry.path();
  }
  // A key size no generation should take is refused the same way.
  CertInfo* r = fill({}, 100000);
  ASSERT_TRUE(validateCertRequest(r, CERT_OWN));
  EXPECT_FALSE(generateKeyAndCert(r, CERT_OWN));
  EXPECT_EQ(readWholeFile(flash("cert_pkey.pem")), "old key");
}

// The generator task runs while pages read values, a CA is imported and
// the record is released: the record stays while the generation needs it.
TEST_F(CertGenTest, GeneratorTaskRunsBesidePagesAndImports) {
  // The CA file that the import thread reads again and again while the generator runs.
  ASSERT_TRUE(makeSelfSigned("ca", "/C=DE/CN=Parallel CA", "", 1024));
  CertInfo* r = fill({}, 1024);
  ASSERT_TRUE(validateCertRequest(r, CERT_OWN));
  ASSERT_GE(startCertGenerator(), 0);
  std::atomic<bool> stop{false};
  std::thread pages([&] {
    char value[128];
    while (!stop) {
      for (const char* name : {"cn", "start", "sha1", "bits", "state", "san"}) certPageValue(CERT_OWN, name, value, sizeof value);
      // Releasing the record in a loop races with the generator task, which must keep the record
      // alive while it generates.
      releaseCertInfo();
    }
  });
  std::thread imports([&] {
    while (!stop) {
      const int fd = ::open(work("ca.pem").c_str(), O_RDONLY);
      importCertFile(getCertInfo(), CERT_CA, fd);
      ::close(fd);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // A release after the end resets the state to 0 at once: wait for the
  // task to end instead.
  while (signalOtherTasks("CertGenerator", 0) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  pages.join();
  imports.join();
  ASSERT_EQ(signalOtherTasks("CertGenerator", 0), 0);
  // The state may be done or already reset by a release, but not still running.
  EXPECT_NE(certGenerationState.load(), CERT_GEN_RUNNING);
  EXPECT_TRUE(inWork("openssl verify -no_check_time -CAfile " + flash("cert_srv.pem") + " " + flash("cert_srv.pem")));
  EXPECT_EQ(outputInWork("openssl pkey -pubout -in " + flash("cert_pkey.pem")),
            outputInWork("openssl x509 -noout -pubkey -in " + flash("cert_srv.pem")));
}

}  // namespace
