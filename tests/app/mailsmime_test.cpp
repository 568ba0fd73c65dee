// S/MIME mails as the program sends them: the start-up's notification
// hooks give the mail builder the certificate code's writer, so a signed
// mail verifies with the device's own certificate and an encrypted status
// report opens whole for the recipient.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/services/notifystart.h"
#include "notify/hooks.h"
#include "notify/mail/mailcompose.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "params/types/paramflags.h"
#include "runtime/bytes/bytebuffer.h"
#include "support/scratch_root.h"
#include "support/shell_command.h"

namespace {

// Each test gets a scratch root with a self-signed device certificate and key, and a second
// certificate whose key stays outside flash for the recipient. The email feature is enabled and
// the notify hooks are installed before any mail is built.
class MailSmime : public ScratchRoot {
 protected:
  void SetUp() override {
    ScratchRoot::SetUp();
    std::filesystem::create_directories(path("flash"));
    ASSERT_TRUE(inRoot("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=HUB-35307 "
                       "-keyout flash/cert_pkey.pem -out flash/cert_srv.pem"));
    ASSERT_TRUE(inRoot("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=admin.example "
                       "-keyout admin.key -out flash/cert_mime.pem"));
    setParam("sw_features", std::to_string(FEATURE_EMAIL));
    installNotifyHooks();
  }
  void TearDown() override {
    // The writer and hooks are cleared before the parameters are restored. The restore runs in
    // reverse, so a key set twice ends at its first saved text.
    setSmimeWriter(nullptr);
    setNotifyHooks(nullptr);
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) it->first->set(it->second.c_str());
    ScratchRoot::TearDown();
  }
  // Finds the key by a linear search and fails the test if it is missing; the old text is saved
  // before the new value is set.
  void setParam(const char* key, const std::string& value) {
    int n = 0;
    Param** items = paramStore.items(&n);
    Param* p = nullptr;
    for (int i = 0; i < n && p == nullptr; ++i)
      if (std::string(items[i]->key()) == key) p = items[i];
    ASSERT_NE(p, nullptr) << key;
    saved_.emplace_back(p, p->savedText());
    p->set(value.c_str());
  }
  // Runs the command from inside the scratch directory, so the relative certificate paths resolve.
  bool inRoot(const std::string& command) const { return runQuietly("cd '" + dir_ + "' && " + command); }
  // The signed body as the mail builder makes it, written to name.
  void build(const std::string& body, const std::string& name) {
    ByteBuffer out;
    ASSERT_TRUE(buildMailBody(out, body.data(), static_cast<int32_t>(body.size()), nullptr, true, "Model X"));
    const std::string text(out.base, static_cast<size_t>(out.length));
    // A failure text in the body fails the test at once, showing its first 200 characters.
    ASSERT_EQ(text.find("S/MIME failure"), std::string::npos) << text.substr(0, 200);
    std::ofstream(path(name), std::ios::binary) << text;
  }

  std::vector<std::pair<Param*, std::string>> saved_;
};

TEST_F(MailSmime, SignedMailVerifiesWithTheDevicesCertificate) {
  const std::string body = "Device HUB-35307 reports:\r\nport 1 connected.\r\n";
  setParam("smtp_attpkey", "on");
  build(body, "signed.eml");
  // The device certificate acts as its own CA; "-text" strips the MIME header, so the output
  // equals the body.
  ASSERT_TRUE(inRoot("openssl smime -verify -text -in signed.eml -CAfile flash/cert_srv.pem -out verified.txt"));
  EXPECT_EQ(readFile("verified.txt"), body);
}

TEST_F(MailSmime, EncryptedFullReportOpensWhole) {
  std::string report;
  // The report grows to at least 16384 bytes, so the whole large body must come through encryption
  // intact.
  for (int i = 0; report.size() < 16384; ++i) report += "port " + std::to_string(i) + ": .idle, no client\r\n";
  setParam("smtp_encrypt", "on");
  build(report, "encrypted.eml");
  ASSERT_TRUE(inRoot("openssl smime -decrypt -text -in encrypted.eml -recip flash/cert_mime.pem -inkey admin.key "
                     "-out plain.txt"));
  EXPECT_EQ(readFile("plain.txt"), report);
}

}  // namespace
