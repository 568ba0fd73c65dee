// The device's own certificate in host mode: a first start without a pair
// makes the key and self-signed certificate in the background, both TLS
// ports (web 443, USB 9443) serve it, and restarts keep it. A root CA laid
// as a plain cert_root.pem moves into the hashed store behind a link; one
// that is no certificate is removed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "web/support/hostmode_program.h"
#include "support/shell_command.h"

namespace webtest {
namespace {

const char kUsbClient[] = TEST_BINARY_DIR "/tools/usbclient";

// What openssl sees of the certificate served on port ("" when no
// handshake completes).
std::string servedCertificate(const HostModeProgram& program, int port) {
  return commandOutput("timeout 20 openssl s_client -showcerts -connect " + program.address() + ":" +
                       std::to_string(port) + " </dev/null 2>/dev/null | openssl x509 -noout -subject -serial " +
                       "-dates -fingerprint -sha256 2>/dev/null");
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Ends the program as a crash would; the launcher starts it again.
bool restart(HostModeProgram& program) {
  const int before = program.restarts();
  const pid_t pid = program.programPid();
  return pid > 0 && ::kill(pid, SIGKILL) == 0 && program.waitForRestartAfter(before, 120);
}

TEST(CertFirstStartHost, FirstStartMakesThePairBothPortsServeItAndRestartsKeepIt) {
  const std::string missing = HostModeProgram::missingFor({"openssl", kUsbClient});
  if (!missing.empty()) GTEST_SKIP() << missing;
  HostModeProgram program;
  HostModeOptions options;
  options.tlsPair = false;
  ASSERT_TRUE(program.launch(options)) << program.failure();
  const std::string flash = program.root() + "/flash/";

  std::string served;
  ASSERT_TRUE(eventuallyWithin(180, [&] {
    served = servedCertificate(program, 443);
    return !served.empty();
  })) << program.failure();
  // The default certificate of p353 (made 2023-05, serial 106).
  for (const char* part : {"C = DE, ST = Germany", "CN = HUB-35307", "serial=03532023050106\n",
                           "notBefore=May  1 00:00:00 2023 GMT\n", "notAfter=May  1 00:00:00 2025 GMT\n"})
    EXPECT_NE(served.find(part), std::string::npos) << part << "\n" << served;
  EXPECT_TRUE(eventuallyWithin(30, [&] { return servedCertificate(program, 9443) == served; }))
      << servedCertificate(program, 9443);
  EXPECT_TRUE(runQuietly(std::string(kUsbClient) + " --timeout 5000 --host " + program.address() + " --tls list"));
  struct stat st {};
  ASSERT_EQ(::stat((flash + "cert_pkey.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string certificate = fileBytes(flash + "cert_srv.pem");
  const std::string key = fileBytes(flash + "cert_pkey.pem");

  // A regular root CA file: stored under its subject hash, linked.
  ASSERT_TRUE(runQuietly("openssl req -x509 -newkey rsa:1024 -nodes -days 2 -subj /CN=Site-Root -keyout '" +
                         program.root() + "/root.key' -out '" + flash + "cert_root.pem'"));
  std::string hash = commandOutput("openssl x509 -noout -subject_hash -in '" + flash + "cert_root.pem'");
  ASSERT_EQ(hash.size(), 9u) << hash;
  hash.pop_back();
  const std::string rootCa = fileBytes(flash + "cert_root.pem");
  ASSERT_TRUE(restart(program)) << program.failure();
  EXPECT_EQ(servedCertificate(program, 443), served);
  EXPECT_EQ(fileBytes(flash + "cert_srv.pem"), certificate);
  EXPECT_EQ(fileBytes(flash + "cert_pkey.pem"), key);
  EXPECT_EQ(fileBytes(flash + hash + ".0"), rootCa);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_symlink(flash + "cert_root.pem", ec));
  EXPECT_EQ(std::filesystem::read_symlink(flash + "cert_root.pem", ec).string(), hash + ".0");

  // A root CA file that is no certificate is removed.
  std::filesystem::remove(flash + "cert_root.pem", ec);
  std::ofstream(flash + "cert_root.pem") << "not a certificate\n";
  ASSERT_TRUE(restart(program)) << program.failure();
  EXPECT_FALSE(std::filesystem::exists(flash + "cert_root.pem", ec));
  EXPECT_EQ(fileBytes(flash + hash + ".0"), rootCa);
  // The USB service starts after the web server.
  EXPECT_TRUE(eventuallyWithin(60, [&] { return servedCertificate(program, 9443) == served; }))
      << servedCertificate(program, 9443);
}

}  // namespace
}  // namespace webtest
