// Contexts of the security settings, certificate pairs, the hardware engine
// lookup and the library set-up.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "runtime/support/tls_support.h"
#include "runtime/tls/tlscontext.h"
#include "runtime/tls/tlsengine.h"
#include "runtime/tls/tlsinit.h"
#include "runtime/tls/tlssettings.h"

using namespace tlstest;

namespace {

std::string subjectOf(SSL_CTX* ctx) {
  X509* cert = SSL_CTX_get0_certificate(ctx);
  if (cert == nullptr) return "";
  char name[256];
  X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
  return name;
}

TEST(TlsSettingsTest, DefaultsHoldWithoutReaders) {
  setTlsSettings(TlsSettings{nullptr, nullptr, nullptr, nullptr, nullptr});
  char method[16];
  tlsSslMethod(method, sizeof method);
  EXPECT_STREQ(method, "any");
  EXPECT_EQ(tlsSecurity(), 4);
  EXPECT_LT(tlsPortVlan(1), 0);
  EXPECT_EQ(tlsUsbPortsPhy(), 0);
  EXPECT_EQ(tlsTcpMaxseg(), 0);
}

TEST(TlsSettingsTest, MethodVersionsIgnoreCase) {
  const struct {
    const char* method;
    int version;
  } cases[] = {
      {"tls10", TLS1_VERSION}, {"TLS11", TLS1_1_VERSION}, {"Tls12", TLS1_2_VERSION},
      {"any", 0},              {"tls13", 0},              {"", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tlsMethodVersion(c.method), c.version) << (c.method ? c.method : "null");
}

TEST(TlsSettingsTest, CipherListsOfSecurityValues) {
  const struct {
    int security;
    const char* list;
  } cases[] = {{1, "LOW"}, {2, "MEDIUM:RSA+AES128+SHA"}, {3, "HIGH"}, {4, "DEFAULT"}, {0, "DEFAULT"}, {9, "DEFAULT"}};
  for (const auto& c : cases) EXPECT_STREQ(tlsCipherList(c.security), c.list) << c.security;
}

class TlsContextTest : public TlsTestRoot {};

TEST_F(TlsContextTest, ContextFollowsTheSettings) {
  const struct {
    const char* method;
    int security;
    int version;      // min = max, 0 = open
    int level0;       // security level lowered
    const char* list; // what the context's ciphers must come from
  } cases[] = {
      {"tls10", 4, TLS1_VERSION, 1, "DEFAULT"},  {"tls11", 3, TLS1_1_VERSION, 1, "HIGH"},
      {"tls12", 2, TLS1_2_VERSION, 0, "MEDIUM:RSA+AES128+SHA"}, {"any", 3, 0, 1, "HIGH"},
      {"any", 1, 0, 1, kTlsFallbackCipherList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + "/" + std::to_string(c.security));
    setSslMethod(c.method);
    setSecurity(c.security);
    SSL_CTX* ctx = createTlsContext(1);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), c.version);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), c.version);
    if (c.level0) {
      EXPECT_EQ(SSL_CTX_get_security_level(ctx), 0);
    }
    EXPECT_TRUE(SSL_CTX_get_mode(ctx) & SSL_MODE_ENABLE_PARTIAL_WRITE);
    EXPECT_TRUE(SSL_CTX_get_mode(ctx) & SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // TLS 1.2 and older ciphers of the context are exactly those of the list.
    const std::set<std::string> allowed = opensslCiphers(c.list);
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
      const char* name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
      EXPECT_TRUE(allowed.count(name)) << name;
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
    SSL_CTX_free(ctx);
  }
}

TEST_F(TlsContextTest, LowMatchesNothingSoDefaultServes) {
  // The library has no "LOW" ciphers left; the setting must not break TLS.
  EXPECT_TRUE(opensslCiphers("LOW").empty());
  setSecurity(1);
  testing::internal::CaptureStderr();
  SSL_CTX* ctx = createTlsContext(1);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
  SSL_CTX_free(ctx);
}

TEST_F(TlsContextTest, ImportedPairIsPreferredOwnPairStandsIn) {
  const struct {
    bool imported;   // imported pair present
    bool broken;     // imported key does not belong to its certificate / is garbage
    bool own;
    const char* subject;  // null: no context
  } cases[] = {
      {true, false, true, "/CN=imported"},
      {false, false, true, "/CN=own"},
      {true, true, true, "/CN=own"},
      {false, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject ? c.subject : "none");
    removePair(TLS_PAIR_IMPORTED);
    removePair(TLS_PAIR_OWN);
    if (c.imported) installPair(TLS_PAIR_IMPORTED, "imported");
    if (c.broken) {
      FILE* f = std::fopen(rootPath(tlsPrivateKeyFile(TLS_PAIR_IMPORTED)).c_str(), "w");
      std::fputs("-----BEGIN PRIVATE KEY-----\nnonsense\n-----END PRIVATE KEY-----\n", f);
      std::fclose(f);
    }
    if (c.own) installPair(TLS_PAIR_OWN, "own");
    testing::internal::CaptureStderr();
    SSL_CTX* ctx = createTlsContext(1);
    testing::internal::GetCapturedStderr();
    if (c.subject == nullptr) {
      EXPECT_EQ(ctx, nullptr);
    } else {
      ASSERT_NE(ctx, nullptr);
      EXPECT_EQ(subjectOf(ctx), c.subject);
      SSL_CTX_free(ctx);
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST_F(TlsContextTest, CheckCertificatePair) {
  installPair(TLS_PAIR_REQUEST, "request");
  EXPECT_EQ(checkCertificatePair(TLS_PAIR_OWN), 1);
  EXPECT_EQ(checkCertificatePair(TLS_PAIR_IMPORTED), 1);
  EXPECT_EQ(checkCertificatePair(TLS_PAIR_REQUEST), 1);
  EXPECT_EQ(checkOwnCertificate(), 1);
  EXPECT_EQ(checkCertificatePair(7), 0);

  // A key of another pair loads but does not match.
  std::filesystem::copy_file(pairFile("stranger", true), rootPath(tlsPrivateKeyFile(TLS_PAIR_IMPORTED)),
                             std::filesystem::copy_options::overwrite_existing);
  testing::internal::CaptureStderr();
  EXPECT_EQ(checkCertificatePair(TLS_PAIR_IMPORTED), 0);
  testing::internal::GetCapturedStderr();

  // A missing file fails at once, without a message.
  removePair(TLS_PAIR_OWN);
  testing::internal::CaptureStderr();
  EXPECT_EQ(checkCertificatePair(TLS_PAIR_OWN), 0);
  EXPECT_EQ(checkOwnCertificate(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(TlsContextTest, SessionOwnsItsContext) {
  SSL* ssl = createTlsSession(1);
  ASSERT_NE(ssl, nullptr);
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(subjectOf(ctx), "/CN=imported");
  SSL_free(ssl);  // frees the context too (checked by the sanitizer build)
}

// Handshakes share one context while the settings and the pair files stay
// as they were; any change gives the next handshake a fresh one.
TEST_F(TlsContextTest, SessionsShareAContextUntilASettingOrAPairFileChanges) {
  const struct {
    const char* change;
    std::function<void()> apply;
    bool fresh;
    const char* subject;
  } cases[] = {
      {"nothing", [] {}, false, "/CN=imported"},
      {"security", [] { setSecurity(3); }, true, "/CN=imported"},
      {"sslmethod", [] { setSslMethod("tls12"); }, true, "/CN=imported"},
      {"own pair replaced", [this] { installPair(TLS_PAIR_OWN, "request"); }, true, "/CN=imported"},
      {"imported pair removed", [this] { removePair(TLS_PAIR_IMPORTED); }, true, "/CN=request"},
      {"imported pair back", [this] { installPair(TLS_PAIR_IMPORTED, "imported"); }, true,
       "/CN=imported"},
  };
  SSL* before = createTlsSession(1);
  ASSERT_NE(before, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    c.apply();
    SSL* after = createTlsSession(1);
    ASSERT_NE(after, nullptr);
    // The earlier session still holds its context, so a fresh one cannot
    // come back at the same address.
    EXPECT_EQ(SSL_get_SSL_CTX(after) != SSL_get_SSL_CTX(before), c.fresh);
    EXPECT_EQ(subjectOf(SSL_get_SSL_CTX(after)), c.subject);
    SSL* again = createTlsSession(1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(SSL_get_SSL_CTX(again), SSL_get_SSL_CTX(after)) << "kept once built";
    SSL_free(again);
    SSL_free(before);
    before = after;
  }
  SSL_free(before);
  // Client and server sides keep contexts of their own.
  SSL* client = createTlsSession(0);
  SSL* server = createTlsSession(1);
  ASSERT_TRUE(client && server);
  EXPECT_NE(SSL_get_SSL_CTX(client), SSL_get_SSL_CTX(server));
  SSL_free(client);
  SSL_free(server);
}

TEST_F(TlsContextTest, HandshakeWithoutAnyPairIsRefusedWithOneLine) {
  removePair(TLS_PAIR_IMPORTED);
  removePair(TLS_PAIR_OWN);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(createTlsSession(1), nullptr);
  const std::string printed = testing::internal::GetCapturedStderr();
  const std::string line = "TLS handshake refused: no certificate pair (/flash/cert_srv.pem, /flash/cert_pkey.pem)\n";
  const size_t first = printed.find(line);
  EXPECT_NE(first, std::string::npos) << printed;
  EXPECT_EQ(printed.find(line, first + 1), std::string::npos) << "one line, not one per handshake";
  installPair(TLS_PAIR_OWN, "own");
  SSL* ssl = createTlsSession(1);
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(subjectOf(SSL_get_SSL_CTX(ssl)), "/CN=own");
  SSL_free(ssl);
}

TEST(TlsEngineTest, MissingEngineIsReportedAndLeavesNoErrors) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  testing::internal::CaptureStderr();
  InitHwEngineServerSSL();
  EnableHwEngineClientSSL(ctx);
  const std::string printed = testing::internal::GetCapturedStderr();
  // Without the device the lookups fail; with it they print nothing.
  if (!printed.empty()) {
    EXPECT_NE(printed.find("InitHwEngineServerSSL() can not find engine Id: devcrypto\n"), std::string::npos);
    EXPECT_NE(printed.find("EnableHwEngineClientSSL() can not find engine Id: devcrypto\n"), std::string::npos);
  }
  // Errors left behind would turn the next SSL_get_error into a failure.
  EXPECT_EQ(ERR_peek_error(), 0u);
  SSL_CTX_free(ctx);
}

TEST_F(TlsContextTest, InitTlsRunsOnceAndProtectsTheOwnKey) {
  const std::string key = rootPath("/flash/cert_pkey.pem");
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  testing::internal::CaptureStderr();
  initTls(0x1234567890abcdefULL);
  const std::string first = testing::internal::GetCapturedStderr();
  EXPECT_NE(first.find("Initilizing SSL RAND \n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  chmod(key.c_str(), 0644);
  testing::internal::CaptureStderr();
  initTls(1);
  shutdownTls();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
