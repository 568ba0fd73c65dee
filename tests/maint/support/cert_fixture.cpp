/*
 * Fixture for certificate tests. It prepares a scratch root with "flash" and "work/db", sets a
 * zero umask and resets the certificate information and generation state, restoring all of them in
 * TearDown. Its helpers run openssl in the work directory to create self-signed certificates,
 * requests, certificates signed by a local CA, and raw DER built from an ASN.1 generation config
 * and wrapped as PEM. Each helper returns whether its shell commands succeeded.
 */
#include "maint/support/cert_fixture.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "maint/cert/certinfo.h"
#include "maint/cert/certstore.h"
#include "support/shell_command.h"

namespace {

// A minimal `openssl ca` configuration. The database lives in "db", copy_extensions carries the
// request's subjectAltName into the certificate, and only commonName is required.
// unique_subject=no lets the same subject be signed repeatedly, and the leaf section adds key
// identifiers.
const char kCaConfig[] =
    "[ca]\ndefault_ca=ca_default\n"
    "[ca_default]\ndatabase=db/index.txt\nnew_certs_dir=db\nserial=db/serial\n"
    "default_md=sha256\npolicy=anything\ncopy_extensions=copy\nx509_extensions=leaf\n"
    "unique_subject=no\npreserve=yes\nemail_in_dn=yes\n"
    "[anything]\ndomainComponent=optional\ncountryName=optional\nstateOrProvinceName=optional\n"
    "localityName=optional\norganizationName=optional\norganizationalUnitName=optional\n"
    "commonName=supplied\nemailAddress=optional\n"
    "[leaf]\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n";

// Single quotes keep spaces and slashes in subjects and SAN values as one shell argument.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

void CertFixture::SetUp() {
  ScratchRoot::SetUp();
  std::filesystem::create_directories(path("flash"));
  std::filesystem::create_directories(path("work/db"));
  // The appliance runs under a mask of 0: modes must come from the files.
  savedMask_ = ::umask(0);
  // Each test starts with no generation in progress and the certificate information released.
  // TearDown repeats this in reverse order with the umask.
  releaseCertInfo();
  certGenerationState = CERT_GEN_IDLE;
}

void CertFixture::TearDown() {
  certGenerationState = CERT_GEN_IDLE;
  releaseCertInfo();
  ::umask(savedMask_);
  ScratchRoot::TearDown();
}

// Runs the command in a group after changing into the work directory, so chained commands all run
// there.
bool CertFixture::inWork(const std::string& command) const {
  return runQuietly("cd " + quoted(path("work")) + " && (" + command + ")");
}

std::string CertFixture::outputInWork(const std::string& command) const {
  return commandOutput("cd " + quoted(path("work")) + " && " + command);
}

// Writes name.key without a passphrase and name.pem valid for 30 days. The SAN extension is added
// only when `san` is not empty.
bool CertFixture::makeSelfSigned(const std::string& name, const std::string& subject, const std::string& san,
                                 int bits) {
  std::string command = "openssl req -x509 -newkey rsa:" + std::to_string(bits) + " -nodes -keyout " + name +
                        ".key -out " + name + ".pem -days 30 -subj " + quoted(subject);
  if (!san.empty()) command += " -addext " + quoted("subjectAltName=" + san);
  return inWork(command);
}

bool CertFixture::makeRequest(const std::string& name, const std::string& subject, const std::string& san,
                              int bits) {
  std::string command = "openssl req -new -newkey rsa:" + std::to_string(bits) + " -nodes -keyout " + name +
                        ".key -out " + name + ".csr -subj " + quoted(subject);
  if (!san.empty()) command += " -addext " + quoted("subjectAltName=" + san);
  return inWork(command);
}

bool CertFixture::makeSignedCert(const std::string& name, const std::string& subject, const std::string& san,
                                 const std::string& start, const std::string& end) {
  // The config is rewritten on every call. The CA is created only when "ca.pem" is missing, so
  // later certificates share one CA.
  std::ofstream(work("ca.cnf")) << kCaConfig;
  if (!std::filesystem::exists(work("ca.pem")) &&
      !makeSelfSigned("ca", "/C=DE/ST=Germany/L=Berlin/O=pel/OU=lab/CN=Test CA/emailAddress=ca@example.com", ""))
    return false;
  // The index and serial are reset on each call, so every signed certificate starts from serial
  // 1000 again.
  std::ofstream(work("db/index.txt"), std::ios::trunc);
  std::ofstream(work("db/serial"), std::ios::trunc) << "1000\n";
  // `start` and `end` go to -startdate and -enddate unchanged, so they must be in openssl's date
  // format.
  return makeRequest(name, subject, san, 2048) &&
         inWork("openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -notext -startdate " + start +
                " -enddate " + end + " -in " + name + ".csr -out " + name + ".pem");
}

bool CertFixture::makeFromGenconf(const std::string& name, const std::string& config, const std::string& label) {
  std::ofstream(work(name + ".cnf")) << config;
  // Encodes the config to DER, then wraps its base64 between BEGIN and END lines carrying `label`
  // in name.pem.
  return inWork("openssl asn1parse -genconf " + name + ".cnf -out " + name + ".der -noout") &&
         inWork("{ echo '-----BEGIN " + label + "-----'; openssl base64 -in " + name +
                ".der; echo '-----END " + label + "-----'; } > " + name + ".pem");
}
