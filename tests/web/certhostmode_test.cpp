// The certificate pages of the program in host mode, against real peers:
// a request made in Chromium and signed by a test CA (openssl), served on
// HTTPS and the USB server's TLS port to openssl s_client, usbclient, curl
// and a Chromium that trusts only that CA; a self-signed certificate made
// through its form; PKCS#12 bundles of openssl and certtool; CA and S/MIME
// uploads; the downloads; the clean-up and the factory reset; and the
// refusal of each page that acts when the request comes from elsewhere.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "params/store/paramstore.h"
#include "params/types/parambase.h"
#include "params/types/paramflags.h"
#include "support/shell_command.h"
#include "web/support/hostmode_program.h"

namespace {

namespace fs = std::filesystem;

using webtest::eventuallyWithin;
using webtest::HostModeOptions;
using webtest::HostModeProgram;

const std::string kShots = TEST_BINARY_DIR "/artefacts/cert_host";
const std::string kTools = TEST_SOURCE_DIR "/tests/web/tools/";
const std::string kUsbClient = TEST_BINARY_DIR "/tools/usbclient";

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CertHostMode : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing =
        HostModeProgram::missingFor({"openssl", "curl", "certtool", "certutil", "/usr/bin/chromium", "/usr/bin/chromedriver"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    if (std::system("/usr/bin/python3 -c 'import selenium' >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs python3-selenium";
    char pattern[] = "/tmp/certhost.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    work_ = pattern;
    fs::create_directories(kShots);
  }
  void TearDown() override {
    program_.stop();
    if (!work_.empty()) fs::remove_all(work_);
  }

  void launch(std::initializer_list<const char*> params = {}) {
    HostModeOptions options;
    for (const char* line : params) options.params.push_back(line);
    ASSERT_TRUE(program_.launch(options)) << program_.failure();
    address_ = program_.address();
  }

  // A command in the work directory: its exit status 0, output kept in out_.
  bool inWork(const std::string& command) {
    out_.clear();
    FILE* pipe = ::popen(("cd " + shellQuoted(work_) + " && { " + command + "; } 2>&1").c_str(), "r");
    if (pipe == nullptr) return false;
    char chunk[1024];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out_.append(chunk, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // The test CA "ca.pem" / "ca.key".
  bool makeCa() {
    return inWork("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 "
                  "-subj '/CN=Test Lab CA/O=Lab' -addext basicConstraints=critical,CA:TRUE "
                  "-addext keyUsage=critical,keyCertSign,cRLSign");
  }
  // "name.pem" / "name.key" for the device's address, signed by the test CA.
  bool makeLeaf(const std::string& name, const std::string& cn) {
    return inWork("openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name + ".csr -subj '/CN=" + cn +
                  "' -addext 'subjectAltName=IP:" + address_ + "'") &&
           inWork("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 "
                  "-copy_extensions copy -out " + name + ".pem");
  }

  std::string base() const { return "http://" + address_; }
  std::string ownReferer() const { return " -e " + shellQuoted(base() + "/"); }

  // Uploads file as the form's certificate field (and password) to page.
  std::string upload(const std::string& page, const std::string& file, const std::string& password = "",
                     bool withPassword = false) {
    std::string command = "curl -s --max-time 60" + ownReferer() + " -F certfile=@" + shellQuoted(work_ + "/" + file);
    if (withPassword) command += " -F p12pass=" + shellQuoted(password);
    return commandOutput(command + " " + shellQuoted(base() + page));
  }

  // The certificate a TLS port presents, as its SHA-256 fingerprint, and
  // whether the CA file verifies it.
  std::string presented(int port, const std::string& caFile, bool* verified = nullptr) {
    const std::string out = commandOutput("timeout 30 openssl s_client -connect " + address_ + ":" + std::to_string(port) +
                                          " -CAfile " + shellQuoted(work_ + "/" + caFile) + " </dev/null 2>&1");
    if (verified != nullptr) *verified = contains(out, "Verify return code: 0 (ok)");
    const std::string pem = out.substr(0, out.find("-----END CERTIFICATE-----") + 25);
    const size_t begin = pem.find("-----BEGIN CERTIFICATE-----");
    if (begin == std::string::npos) return "";
    std::ofstream(work_ + "/presented.pem") << pem.substr(begin) << "\n";
    return fingerprint("presented.pem");
  }
  std::string fingerprint(const std::string& file) {
    return inWork("openssl x509 -noout -fingerprint -sha256 -in " + shellQuoted(file)) ? out_ : "";
  }

  // One host_form.py form step; what the browser showed.
  std::string fillForm(const std::string& path, const std::string& shot, const std::vector<std::string>& fields) {
    std::string command = "timeout 300 /usr/bin/python3 " + kTools + "host_form.py " + base() + " form " + path + " " +
                          shellQuoted(kShots + "/" + shot + ".png");
    for (const std::string& field : fields) command += " " + shellQuoted(field);
    return commandOutput(command + " 2>&1");
  }

  // Whether a Chromium whose NSS database (under home) holds what the
  // test put there takes the page's certificate.
  std::string browserTrust(const std::string& home, const std::string& url, const std::string& shot) {
    return commandOutput("timeout 300 /usr/bin/python3 " + kTools + "tls_trust.py " + shellQuoted(home) + " " + shellQuoted(url) +
                         " " + shellQuoted(kShots + "/" + shot + ".png") + " 2>&1");
  }

  std::map<std::string, std::string> flashDigests() {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(program_.root() + "/flash"))
      if (entry.is_regular_file()) out[entry.path().filename()] = commandOutput("sha256sum " + shellQuoted(entry.path()));
    return out;
  }

  HostModeProgram program_;
  std::string work_, address_, out_;
};

TEST_F(CertHostMode, RequestSignedByATestCaIsServedAndTrusted) {
  launch();
  // The form filled in Chromium.
  const std::string shown = fillForm("/security/rqcert_en.html", "rqcert",
                                     {"self_cn=" + address_, "self_on=Lab", "self_ln=Town", "self_ctry=DE",
                                      "self_san=" + address_ + ", dev.example"});
  EXPECT_TRUE(contains(shown, "Starting to generate a new certificate.")) << shown;
  ASSERT_TRUE(eventuallyWithin(120, [&] { return contains(program_.get("/bin/cert_req.pem"), "BEGIN CERTIFICATE REQUEST"); }))
      << program_.failure();
  EXPECT_TRUE(contains(program_.get("/security/showrequ_en.html"), "-----BEGIN CERTIFICATE REQUEST-----"));

  const std::string head = program_.get("/bin/cert_req.pem", "-o /dev/null -D -");
  EXPECT_TRUE(contains(head, "Content-disposition: attachment; filename=HUB-35307_certreq.csr")) << head;
  ASSERT_TRUE(inWork("curl -s --max-time 30 -o dev.csr " + shellQuoted(base() + "/bin/cert_req.pem")));
  ASSERT_TRUE(inWork("openssl req -verify -noout -in dev.csr")) << out_;
  ASSERT_TRUE(inWork("openssl req -noout -text -in dev.csr"));
  EXPECT_TRUE(contains(out_, "IP Address:" + address_)) << out_;
  EXPECT_TRUE(contains(out_, "DNS:dev.example")) << out_;

  // Signed by the test CA and taken back.
  ASSERT_TRUE(makeCa()) << out_;
  ASSERT_TRUE(inWork("openssl x509 -req -in dev.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 "
                     "-copy_extensions copy -out dev.pem")) << out_;
  const std::string installed = upload("/security/certdstore.cgi", "dev.pem");
  EXPECT_TRUE(contains(installed, address_)) << installed;
  const std::string signedPrint = fingerprint("dev.pem");
  ASSERT_FALSE(signedPrint.empty());

  bool verified = false;
  EXPECT_EQ(presented(443, "ca.pem", &verified), signedPrint);
  EXPECT_TRUE(verified);
  // The USB server's listeners open a while after the web server's.
  EXPECT_TRUE(eventuallyWithin(90, [&] { return presented(9443, "ca.pem") == signedPrint; }));
  EXPECT_TRUE(inWork(kUsbClient + " --host " + address_ + " --tls --ca ca.pem list")) << out_;
  // Without the CA that signed it the client refuses the server.
  ASSERT_TRUE(inWork("openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 3 -subj /CN=Other"));
  EXPECT_FALSE(inWork(kUsbClient + " --host " + address_ + " --tls --ca other.pem list")) << out_;
  EXPECT_TRUE(inWork("curl -s --max-time 30 -o /dev/null --cacert ca.pem " + shellQuoted("https://" + address_ + "/"))) << out_;

  // A browser that trusts the test CA (and no flag that ignores errors),
  // and one that does not.
  const std::string trusting = work_ + "/home";
  fs::create_directories(trusting + "/.pki/nssdb");
  ASSERT_TRUE(inWork("certutil -d sql:" + trusting + "/.pki/nssdb -N --empty-password && certutil -d sql:" + trusting +
                     "/.pki/nssdb -A -t C,, -n testlab -i ca.pem")) << out_;
  const std::string trusted = browserTrust(trusting, "https://" + address_ + "/start_en.html", "trusted");
  EXPECT_TRUE(contains(trusted, "certerror: no")) << trusted;
  fs::create_directories(work_ + "/stranger");
  const std::string refused = browserTrust(work_ + "/stranger", "https://" + address_ + "/start_en.html", "untrusted");
  EXPECT_TRUE(contains(refused, "certerror: yes")) << refused;
}

TEST_F(CertHostMode, SelfSignedCertificateFromItsForm) {
  launch();
  // HTTPS serves the self-signed certificate while no imported one exists.
  const std::string before = program_.get("/bin/cert_self.pem");
  // A validity from a year before today until a year after it.
  const time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  const std::string month = std::to_string(tm.tm_mon + 1);
  const std::string shown = fillForm(
      "/security/sscert_en.html", "sscert",
      {"self_cn=" + address_, "self_on=Lab", "self_ln=Town", "self_ctry=DE", "self_san=" + address_,
       "self_syear=" + std::to_string(tm.tm_year + 1900 - 1), "self_smon=" + month,
       "self_sday=1", "self_eyear=" + std::to_string(tm.tm_year + 1900 + 1), "self_emon=" + month,
       "self_eday=1"});
  EXPECT_TRUE(contains(shown, "Starting to generate a new certificate.")) << shown;
  ASSERT_TRUE(eventuallyWithin(120, [&] {
    const std::string now = program_.get("/bin/cert_self.pem");
    return contains(now, "BEGIN CERTIFICATE") && now != before;
  })) << program_.failure();
  ASSERT_TRUE(inWork("curl -s --max-time 30 -o self.pem " + shellQuoted(base() + "/bin/cert_self.pem")));
  ASSERT_TRUE(inWork("openssl x509 -noout -subject -in self.pem"));
  EXPECT_TRUE(contains(out_, address_)) << out_;
  EXPECT_TRUE(eventuallyWithin(30, [&] {
    return inWork("curl -s --max-time 30 -o /dev/null --cacert self.pem " + shellQuoted("https://" + address_ + "/"));
  })) << out_;
}

TEST_F(CertHostMode, Pkcs12BundlesOfOpensslAndCerttool) {
  launch();
  ASSERT_TRUE(makeCa()) << out_;
  struct Bundle {
    const char* leaf;
    std::string make;
  } bundles[] = {
      {"modern", "openssl pkcs12 -export -inkey modern.key -in modern.pem -out modern.p12 -passout pass:pw-modern"},
      {"legacy", "openssl pkcs12 -export -legacy -inkey legacy.key -in legacy.pem -out legacy.p12 -passout pass:pw-legacy"},
      {"gnutls", "certtool --to-p12 --load-privkey gnutls.key --load-certificate gnutls.pem --p12-name=gnutls "
                 "--password=pw-gnutls --outder --outfile gnutls.p12"},
  };
  for (const Bundle& b : bundles) {
    ASSERT_TRUE(makeLeaf(b.leaf, std::string("bundle ") + b.leaf)) << out_;
    ASSERT_TRUE(inWork(b.make)) << out_;
    const std::string answer = upload("/security/certpstore.cgi", std::string(b.leaf) + ".p12",
                                      std::string("pw-") + b.leaf, true);
    EXPECT_TRUE(contains(answer, std::string("bundle ") + b.leaf)) << b.leaf << answer;
    EXPECT_TRUE(eventuallyWithin(20, [&] { return presented(443, "ca.pem") == fingerprint(std::string(b.leaf) + ".pem"); }))
        << b.leaf;
  }
  const std::string serving = fingerprint("gnutls.pem");

  // A wrong password changes no file.
  const auto digests = flashDigests();
  const std::string wrong = upload("/security/certpstore.cgi", "modern.p12", "not-the-password", true);
  EXPECT_TRUE(contains(wrong, "The certificate could not be installed.")) << wrong;
  EXPECT_EQ(flashDigests(), digests);

  // A bundle whose key belongs to another certificate leaves the earlier pair serving.
  ASSERT_TRUE(inWork("certtool --to-p12 --load-privkey modern.key --load-certificate legacy.pem --p12-name=odd "
                     "--password=pw-odd --outder --outfile odd.p12")) << out_;
  const std::string odd = upload("/security/certpstore.cgi", "odd.p12", "pw-odd", true);
  EXPECT_TRUE(contains(odd, "The certificate could not be installed.")) << odd;
  EXPECT_EQ(presented(443, "ca.pem"), serving);
}

TEST_F(CertHostMode, CaAndSmimeUploadsDownloadsAndRefusalsFromElsewhere) {
  launch({"admin_pwd = TopSecret9"});
  ASSERT_TRUE(makeCa()) << out_;
  ASSERT_TRUE(inWork("openssl x509 -noout -subject_hash -in ca.pem"));
  const std::string hash = out_.substr(0, 8);
  const std::string stored = upload("/security/certcastore.cgi", "ca.pem");
  EXPECT_TRUE(contains(stored, "Test Lab CA")) << stored;
  EXPECT_EQ(readFile(program_.root() + "/flash/" + hash + ".0"), readFile(work_ + "/ca.pem"));
  const std::string list = program_.get("/security/certificate_en.html");
  EXPECT_TRUE(std::regex_search(list, std::regex("<td>Test Lab CA</td><td>" + hash + "</td><td>Test Lab CA</td><td>" + hash)))
      << list;
  EXPECT_TRUE(contains(program_.get("/security/showca_en.html?name=" + hash + "&no=1"), "Test Lab CA"));
  program_.postForm("/security/certificate_en.html", "delete_ca=" + hash);
  EXPECT_FALSE(fs::exists(program_.root() + "/flash/" + hash + ".0"));

  ASSERT_TRUE(makeLeaf("mail", "mail recipient")) << out_;
  upload("/security/certmstore.cgi", "mail.pem");
  EXPECT_TRUE(contains(program_.get("/security/showmime_en.html"), "mail recipient"));

  // Downloads.
  const std::string listing = program_.get("/txt/parameters.txt");
  EXPECT_TRUE(std::regex_search(listing, std::regex("\n admin_pwd +\\= \\*\\*\\*\\*\r\n"))) << listing;
  EXPECT_FALSE(contains(listing, "TopSecret9"));
  // Every key of the parameter file is in the listing or in the listing of
  // the hidden ones, unless its parameter is never reported.
  const std::string hidden = program_.get("/txt/hidden.txt");
  std::istringstream saved(readFile(program_.root() + "/etc/params.dat"));
  int keys = 0;
  for (std::string line; std::getline(saved, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(" *([A-Za-z0-9_]+) = .*"))) continue;
    // Left out of both by their flag.
    const Param* param = paramStore.find(m[1].str().c_str());
    if (param != nullptr && param->hasFlags(PF_NOREPORT) && !param->hasFlags(PF_NOSNMP | PF_VOLATILE)) continue;
    ++keys;
    const std::regex listed("(^|\n) " + m[1].str() + " += ");
    EXPECT_TRUE(std::regex_search(listing, listed) || std::regex_search(hidden, listed)) << m[1];
  }
  EXPECT_GT(keys, 0);
  EXPECT_TRUE(std::regex_search(hidden, std::regex("\n language += en\r\n"))) << hidden;
  const std::string head = program_.get("/bin/parameters", "-o /dev/null -D -");
  EXPECT_TRUE(contains(head, "Content-disposition: attachment; filename=HUB-35307_parameters.txt")) << head;
  EXPECT_TRUE(contains(head, "Content-Type: application/octet-stream")) << head;

  // Every page that acts refuses a request from another site's page, and
  // nothing changes.
  const auto digests = flashDigests();
  const std::string foreign = " -H 'Origin: http://attacker.example' -e http://attacker.example/";
  const std::vector<std::string> acting = {
      "-d 'self_cn=x&self_on=o&self_ln=l&self_ctry=DE&sub_req=1' " + shellQuoted(base() + "/security/certreq.cgi"),
      "-d 'self_cn=x&sub_cert=1' " + shellQuoted(base() + "/security/certgen.cgi"),
      "-F certfile=@" + shellQuoted(work_ + "/ca.pem") + " " + shellQuoted(base() + "/security/certcastore.cgi"),
      "-F certfile=@" + shellQuoted(work_ + "/mail.pem") + " " + shellQuoted(base() + "/security/certmstore.cgi"),
      "-F certfile=@" + shellQuoted(work_ + "/mail.pem") + " " + shellQuoted(base() + "/security/certdstore.cgi"),
      "-F certfile=@" + shellQuoted(work_ + "/ca.pem") + " -F p12pass=x " + shellQuoted(base() + "/security/certpstore.cgi"),
      "-d delete_mime=1 " + shellQuoted(base() + "/security/certificate_en.html"),
      shellQuoted(base() + "/security/certificate_en.html?delete_cert=1"),
      shellQuoted(base() + "/info/cleancerts"),
      "-d cold=1 " + shellQuoted(base() + "/maintenance/restart.cgi"),
      "-d cold=1 " + shellQuoted(base() + "/maintenance/reset.cgi"),
  };
  for (const std::string& request : acting)
    EXPECT_EQ(commandOutput("curl -s --max-time 30 -o /dev/null -w '%{http_code}'" + foreign + " " + request), "403")
        << request;
  // The same forms sent by Chromium from a page of another site.
  const std::string ca = work_ + "/ca.pem", mail = work_ + "/mail.pem";
  const std::vector<std::string> forms = {
      "post|" + base() + "/security/certreq.cgi|self_cn=x,self_on=o,self_ln=l,self_ctry=DE,sub_req=1|",
      "post|" + base() + "/security/certgen.cgi|self_cn=x,sub_cert=1|",
      "post|" + base() + "/security/certcastore.cgi||" + ca,
      "post|" + base() + "/security/certmstore.cgi||" + mail,
      "post|" + base() + "/security/certdstore.cgi||" + mail,
      "post|" + base() + "/security/certpstore.cgi|p12pass=x|" + ca,
      "post|" + base() + "/security/certificate_en.html|delete_mime=1|",
      "get|" + base() + "/security/certificate_en.html|delete_cert=1|",
      "get|" + base() + "/info/cleancerts||",
      "post|" + base() + "/maintenance/restart.cgi|cold=1|",
      "post|" + base() + "/maintenance/reset.cgi|cold=1|",
  };
  std::string command = "timeout 600 /usr/bin/python3 " + kTools + "cross_site.py";
  for (const std::string& form : forms) command += " " + shellQuoted(form);
  const std::string shown = commandOutput(command + " 2>&1");
  for (size_t i = 1; i <= forms.size(); ++i)
    EXPECT_TRUE(contains(shown, "target " + std::to_string(i) + ": 403 Forbidden\n")) << forms[i - 1] << "\n" << shown;
  EXPECT_EQ(flashDigests(), digests);
  EXPECT_TRUE(fs::exists(program_.root() + "/etc/params.dat"));
  EXPECT_EQ(program_.restarts(), 0);
}

TEST_F(CertHostMode, CleanUpAndColdFactoryReset) {
  launch({"sys_name = Before Reset"});
  EXPECT_TRUE(fs::exists(program_.root() + "/flash/cert_srv.pem"));
  program_.get("/info/cleancerts", ownReferer());
  for (const char* name : {"cert_pkey.pem", "cert_srv.pem", "cert_fpkey.pem", "cert_fsrv.pem", "cert_req.pem"})
    EXPECT_FALSE(fs::exists(program_.root() + "/flash/" + name)) << name;

  const int before = program_.restarts();
  const std::string answer = program_.postForm("/maintenance/reset.cgi", "cold=1");
  EXPECT_TRUE(contains(answer, "The device is restarting.")) << answer;
  ASSERT_TRUE(program_.waitForRestartAfter(before)) << program_.failure();
  EXPECT_TRUE(contains(program_.log(), "hostmode: exit 2, reboot (cold start)"));
  // Started on defaults, with a new own pair.
  EXPECT_NE(program_.paramsValue("sys_name"), "Before Reset");
  EXPECT_TRUE(eventuallyWithin(120, [&] {
    return fs::exists(program_.root() + "/flash/cert_srv.pem") && fs::exists(program_.root() + "/flash/cert_pkey.pem");
  })) << program_.failure();
}

}  // namespace
