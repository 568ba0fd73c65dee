/*
 * Tests certificate import and export as PKCS#12 bundles, and S/MIME mail output, against the
 * openssl command line and, when installed, gnutls certtool and gpgsm. The fixture makes two
 * self-signed pairs in the work directory. It also puts marker texts where an imported key and
 * certificate are kept, so a refused import can be shown to change nothing. Parameters changed
 * through setParam are recorded and restored in reverse order at teardown. Tests copy the pair
 * into the device's own key and certificate files before exporting or signing. Results go to work
 * files for the external tools to check.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "maint/cert/pkcs12.h"
#include "maint/cert/smime.h"
#include "maint/support/cert_fixture.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "params/types/paramflags.h"
#include "runtime/bytes/bytebuffer.h"
#include "support/shell_command.h"
#include "support/whole_file.h"

namespace {

class Pkcs12Test : public CertFixture {
 protected:
  void SetUp() override {
    CertFixture::SetUp();
    ASSERT_TRUE(makeSelfSigned("pair", "/C=DE/O=pel/CN=bundle.example", "DNS:bundle.example", 2048));
    ASSERT_TRUE(makeSelfSigned("other", "/C=DE/CN=other", "", 1024));
    // The markers are no PEM, so an import that succeeds replaces them and a refused one must
    // leave them byte for byte.
    writeFile("flash/cert_fpkey.pem", "old imported key");
    writeFile("flash/cert_fsrv.pem", "old imported certificate");
  }
  void TearDown() override {
    // Restoring from the newest save backwards means a parameter set twice ends at its value from
    // before the test.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) it->first->set(it->second.c_str());
    CertFixture::TearDown();
  }
  // Sets a parameter whatever the model (the mail settings need
  // FEATURE_EMAIL); TearDown restores it.
  void setParam(const char* key, const std::string& value) {
    int n = 0;
    Param** items = paramStore.items(&n);
    Param* p = nullptr;
    // Looks the key up among all stored parameters by exact key text.
    for (int i = 0; i < n && p == nullptr; ++i)
      if (std::string(items[i]->key()) == key) p = items[i];
    ASSERT_NE(p, nullptr) << key;
    // The text is saved before the change; the check after setting fails the test if the store did
    // not take the value.
    saved_.emplace_back(p, p->savedText());
    p->set(value.c_str());
    ASSERT_EQ(p->savedText(), value) << key;
  }
  void enableMail() { setParam("sw_features", std::to_string(FEATURE_EMAIL)); }
  std::vector<std::pair<Param*, std::string>> saved_;
  bool import(const std::string& bundle, const char* password) {
    // The descriptor is passed on as is; a missing bundle gives -1.
    const int fd = ::open(work(bundle).c_str(), O_RDONLY);
    return importPkcs12(fd, password);
  }
  void expectOldPair() {
    EXPECT_EQ(readWholeFile(flash("cert_fpkey.pem")), "old imported key");
    EXPECT_EQ(readWholeFile(flash("cert_fsrv.pem")), "old imported certificate");
  }
  static unsigned modeOf(const std::string& path) {
    struct stat st;
    // Permission bits only, or 0 when the file does not exist.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

// Bundles of openssl (current and legacy algorithms) and of gnutls import
// as the imported pair.
TEST_F(Pkcs12Test, BundlesOfOtherToolsImport) {
  ASSERT_TRUE(inWork("openssl pkcs12 -export -inkey pair.key -in pair.pem -passout pass:secret -out default.p12"));
  ASSERT_TRUE(inWork("openssl pkcs12 -export -legacy -inkey pair.key -in pair.pem -passout pass:secret -out legacy.p12"));
  const bool gnutls = runQuietly("command -v certtool");
  if (gnutls) {
    ASSERT_TRUE(inWork("certtool --to-p12 --load-privkey pair.key --load-certificate pair.pem --p12-name x "
                       "--password secret --outder --outfile gnutls.p12"));
  }
  for (const char* bundle : {"default.p12", "legacy.p12", "gnutls.p12"}) {
    if (!gnutls && std::string(bundle) == "gnutls.p12") continue;
    SCOPED_TRACE(bundle);
    // Removing the markers first shows that the import created both files.
    std::filesystem::remove(flash("cert_fpkey.pem"));
    std::filesystem::remove(flash("cert_fsrv.pem"));
    ASSERT_TRUE(import(bundle, "secret"));
    // The certificate is compared through openssl's re-encoding and the key by its public half, so
    // differences in PEM layout do not matter.
    EXPECT_EQ(outputInWork("openssl x509 -in " + flash("cert_fsrv.pem")), outputInWork("openssl x509 -in pair.pem"));
    EXPECT_EQ(outputInWork("openssl pkey -pubout -in " + flash("cert_fpkey.pem")),
              outputInWork("openssl pkey -pubout -in pair.key"));
    // The private key is readable by its owner only.
    EXPECT_EQ(modeOf(flash("cert_fpkey.pem")), 0600u);
    EXPECT_EQ(modeOf(flash("cert_fsrv.pem")), 0644u);
  }
}

// A refused bundle leaves the previous pair byte for byte: wrong password,
// no certificate, no key, key and certificate of different pairs, no bundle.
TEST_F(Pkcs12Test, RefusedBundlesChangeNothing) {
  ASSERT_TRUE(inWork("openssl pkcs12 -export -inkey pair.key -in pair.pem -passout pass:secret -out good.p12"));
  ASSERT_TRUE(inWork("openssl pkcs12 -export -nocerts -inkey pair.key -passout pass:secret -out keyonly.p12"));
  ASSERT_TRUE(inWork("openssl pkcs12 -export -nokeys -in pair.pem -passout pass:secret -out certonly.p12"));
  // openssl refuses to bundle parts that differ; gnutls does not check.
  if (runQuietly("command -v certtool")) {
    ASSERT_TRUE(inWork("certtool --to-p12 --load-privkey other.key --load-certificate pair.pem --p12-name x "
                       "--password secret --outder --outfile mixed.p12"));
  }
  // Plain text, no bundle at all.
  std::ofstream(work("junk.p12")) << "no bundle";
  const struct {
    const char* bundle;
    const char* password;
  } kCases[] = {{"good.p12", "wrong"}, {"keyonly.p12", "secret"}, {"certonly.p12", "secret"},
                {"junk.p12", "secret"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bundle);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(import(c.bundle, c.password));
    const std::string err = testing::internal::GetCapturedStderr();
    if (std::string(c.password) == "wrong") {
      // Only the wrong password has a fixed message to check.
      EXPECT_NE(err.find("Error parsing PKCS#12 file\n"), std::string::npos);
    }
    expectOldPair();
  }
  if (std::filesystem::exists(work("mixed.p12"))) {
    EXPECT_FALSE(import("mixed.p12", "secret"));
    expectOldPair();
  }
  // A descriptor of -1 is refused as well.
  EXPECT_FALSE(importPkcs12(-1, "secret"));
  expectOldPair();
}

TEST_F(Pkcs12Test, ExportReadsInOtherTools) {
  std::filesystem::copy_file(work("pair.key"), flash("cert_pkey.pem"));
  std::filesystem::copy_file(work("pair.pem"), flash("cert_srv.pem"));
  std::filesystem::remove(flash("cert_fpkey.pem"));
  ByteBuffer out;
  // The exported bundle must open in openssl with the same password.
  ASSERT_TRUE(exportPkcs12("secret", out));
  ASSERT_GT(out.length, 0);
  std::ofstream(work("export.p12"), std::ios::binary).write(out.base, out.length);
  EXPECT_TRUE(inWork("openssl pkcs12 -info -in export.p12 -passin pass:secret -nodes"));
  EXPECT_NE(outputInWork("openssl pkcs12 -in export.p12 -passin pass:secret -nokeys -info 2>&1").find("_PKCS12.p12"),
            std::string::npos);
  if (runQuietly("command -v certtool")) {
    EXPECT_TRUE(inWork("certtool --p12-info --inder --infile export.p12 --password secret"));
  }
  std::filesystem::remove(flash("cert_srv.pem"));
  // Without the certificate the export fails and leaves the buffer empty.
  EXPECT_FALSE(exportPkcs12("secret", out));
  EXPECT_EQ(out.length, 0);
}

TEST_F(Pkcs12Test, SmimeSignedAndEncryptedMailsOpenInOtherTools) {
  std::filesystem::copy_file(work("pair.key"), flash("cert_pkey.pem"));
  std::filesystem::copy_file(work("pair.pem"), flash("cert_srv.pem"));
  std::filesystem::remove(flash("cert_fpkey.pem"));
  const std::string body = "Content-Type: text/plain\r\n\r\nDevice HUB-35307 reports: port 1 connected.\r\n";
  ByteBuffer input;
  ASSERT_TRUE(input.reserve(static_cast<int32_t>(body.size()) + 1));
  std::memcpy(input.base, body.data(), body.size());
  input.length = static_cast<int32_t>(body.size());

  enableMail();
  // With smtp_attpkey on, the signer's certificate travels in the message, so openssl verifies
  // with only the CA file.
  setParam("smtp_attpkey", "on");
  ByteBuffer signedMail;
  ASSERT_TRUE(writeSmimeMessage(nullptr, &input, &signedMail, nullptr));
  std::ofstream(work("signed.eml"), std::ios::binary).write(signedMail.base, signedMail.length);
  EXPECT_TRUE(inWork("openssl smime -verify -in signed.eml -CAfile pair.pem -out verified.txt"));
  EXPECT_NE(readWholeFile(work("verified.txt")).find("port 1 connected"), std::string::npos);
  if (runQuietly("command -v gpgsm")) {
    // gpgsm reads the detached signature and its data from two files.
    ASSERT_TRUE(inWork("mkdir -p gpg && chmod 700 gpg && openssl smime -pk7out -in signed.eml -outform DER -out sig.der"
                       " && openssl smime -verify -noverify -in signed.eml -out data.txt"));
    std::ofstream(work("gpg/gpgsm.conf")) << "disable-crl-checks\n";
    // The certificate is trusted by its SHA-1 fingerprint, marked relax, and CRL checks are
    // disabled, so the result rests on the signature alone.
    EXPECT_TRUE(inWork("GNUPGHOME=$PWD/gpg gpgsm --batch --disable-policy-checks --import pair.pem && "
                       "echo \"$(openssl x509 -in pair.pem -noout -fingerprint -sha1 | cut -d= -f2) S relax\" "
                       "> gpg/trustlist.txt && GNUPGHOME=$PWD/gpg gpgsm --batch --verify sig.der data.txt"));
    // Stops the gpg daemons started under the private GNUPGHOME.
    inWork("GNUPGHOME=$PWD/gpg gpgconf --kill all");
  }

  // Without smtp_attpkey the signer's certificate is left out.
  setParam("smtp_attpkey", "off");
  ASSERT_TRUE(writeSmimeMessage(nullptr, &input, &signedMail, nullptr));
  std::ofstream(work("nocerts.eml"), std::ios::binary).write(signedMail.base, signedMail.length);
  // Without the certificate in the message, verification needs it supplied through -certfile.
  EXPECT_FALSE(inWork("openssl smime -verify -in nocerts.eml -CAfile pair.pem -out /dev/null"));
  EXPECT_TRUE(inWork("openssl smime -verify -in nocerts.eml -CAfile pair.pem -certfile pair.pem -out /dev/null"));

  // Encrypted for the recipient; none configured: the step fails.
  setParam("smtp_encrypt", "on");
  ByteBuffer encrypted;
  // With no recipient certificate at cert_mime.pem, encryption fails; once other.pem is there it
  // succeeds, and other.key decrypts it.
  EXPECT_FALSE(writeSmimeMessage(nullptr, &input, &encrypted, nullptr));
  std::filesystem::copy_file(work("other.pem"), flash("cert_mime.pem"));
  ASSERT_TRUE(writeSmimeMessage(nullptr, &input, &encrypted, nullptr));
  std::ofstream(work("encrypted.eml"), std::ios::binary).write(encrypted.base, encrypted.length);
  EXPECT_TRUE(inWork("openssl smime -decrypt -in encrypted.eml -recip other.pem -inkey other.key -out plain.txt"));
  EXPECT_NE(readWholeFile(work("plain.txt")).find("port 1 connected"), std::string::npos);
}

// Output of 1 MiB and more arrives whole.
TEST_F(Pkcs12Test, LargeSmimeOutputIsDeliveredWhole) {
  std::filesystem::copy_file(work("pair.key"), flash("cert_pkey.pem"));
  std::filesystem::copy_file(work("pair.pem"), flash("cert_srv.pem"));
  std::filesystem::remove(flash("cert_fpkey.pem"));
  std::string body = "Content-Type: text/plain\r\n\r\n";
  while (body.size() < 0x140000) body += "status line of a long report, repeated to pass one mebibyte\r\n";
  ByteBuffer input;
  ASSERT_TRUE(input.reserve(static_cast<int32_t>(body.size())));
  std::memcpy(input.base, body.data(), body.size());
  input.length = static_cast<int32_t>(body.size());
  ByteBuffer output;
  // Only 4096 bytes are reserved, so the output buffer must grow to hold more than 1 MiB.
  ASSERT_TRUE(output.reserve(4096));
  ASSERT_TRUE(writeSmimeMessage(nullptr, &input, &output, nullptr));
  EXPECT_GT(output.length, 0x100000);
  std::ofstream(work("big.eml"), std::ios::binary).write(output.base, output.length);
  EXPECT_TRUE(inWork("openssl smime -verify -in big.eml -CAfile pair.pem -out big.txt"));
  // 28 is the length of the Content-Type line and blank line, so the bound holds whether or not
  // the verified output keeps them.
  EXPECT_GE(std::filesystem::file_size(work("big.txt")), body.size() - 28);
}

}  // namespace
