// The certificate pages through the request engine: deletes, the CA list,
// the CA view, generation, uploads, the clean-up and the factory reset.
// Certificates come from the openssl command.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "app/start/processstate.h"
#include "maint/cert/certinfo.h"
#include "maint/cert/certstore.h"
#include "web/pages/pagehandlers.h"
#include "web/support/settings_fixture.h"

namespace webtest {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<PageRow> certRows() {
  return {
      {"soSimple", 0, PAGE_RAW, 0, nullptr, nullptr},
      {"/index.html", 0, PAGE_TEMPLATE, 0, nullptr, nullptr},
      {"/start.html", 2, PAGE_TEMPLATE, 1, nullptr, nullptr},
      {"/info/index.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
      {"/info/cleancerts", 3, PAGE_RAW, 1, handleCleanCerts, nullptr},
      {"/security/certificate.html", 3, PAGE_TEMPLATE, 1, handleCertificatePage, nullptr},
      {"/security/sscert.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
      {"/security/rqcert.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
      {"/security/certgen.cgi", 3, PAGE_TEMPLATE, 1, handleCertGenerate, nullptr},
      {"/security/certreq.cgi", 3, PAGE_TEMPLATE, 1, handleCertGenerate, nullptr},
      {"/security/certcastore.cgi", 3, PAGE_TEMPLATE, 1, handleCertStore, nullptr},
      {"/security/certmstore.cgi", 3, PAGE_TEMPLATE, 1, handleCertStore, nullptr},
      {"/security/certdstore.cgi", 3, PAGE_TEMPLATE, 1, handleCertStore, nullptr},
      {"/security/certpstore.cgi", 3, PAGE_TEMPLATE, 1, handleCertStore, nullptr},
      {"/security/showcert.html", 3, PAGE_TEMPLATE, 1, handleShowCert, nullptr},
      {"/security/showforg.html", 3, PAGE_TEMPLATE, 1, handleShowForeignCert, nullptr},
      {"/security/showmime.html", 3, PAGE_TEMPLATE, 1, handleShowMimeCert, nullptr},
      {"/security/showca.html", 3, PAGE_TEMPLATE, 1, handleShowCa, nullptr},
      {"/security/showrequ.html", 3, PAGE_TEMPLATE, 1, handleShowRequest, nullptr},
      {"/maintenance/reset.cgi", 3, PAGE_TEMPLATE, 1, handleFactoryReset, nullptr},
  };
}

class CertPages : public SettingsFixture {
 protected:
  std::vector<PageRow> rowsForTest() const override { return certRows(); }
  void SetUp() override {
    SettingsFixture::SetUp();
    work_ = dir_ + "/work";
    fs::create_directories(work_);
    writeTemplate("info/index.html", "INFO");
    writeTemplate("security/certificate.html",
                  "CERTS[{CAcerts#}]{[CAcerts+1]<{$_}:{?CAcertRoot_}|{CAcertCN_}|{CAcertOHash_}|{CAcertIss_}|"
                  "{CAcertIHash_}>}");
    writeTemplate("security/showca.html", "SHOWCA[{?CAcertOHash}|{?CaCertRoot}|{?CaCertiNo}|{certca_cn}]");
    writeTemplate("security/showcert.html", "SHOWCERT[{certself_cn}|{certself_ou}]");
    writeTemplate("security/showforg.html", "SHOWFORG[{certClPub_cn}]");
    writeTemplate("security/showmime.html", "SHOWMIME[{certmime_cn}]");
    writeTemplate("security/showrequ.html", "SHOWREQU[{certrequ_cn}|{certrequ_text}]");
    certGenerationState = CERT_GEN_IDLE;
    savedExit_ = exitCode.load();
  }
  void TearDown() override {
    waitForGeneration();
    releaseCertInfo();
    exitCode.store(savedExit_);
    SettingsFixture::TearDown();
  }

  bool openssl(const std::string& args) {
    return std::system(("cd '" + work_ + "' && openssl " + args + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string opensslOut(const std::string& args) {
    std::string out;
    FILE* pipe = ::popen(("cd '" + work_ + "' && openssl " + args + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[1024];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // A self-signed CA "name.pem" / "name.key" with the common name.
  bool makeCa(const std::string& name, const std::string& cn) {
    return openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name + ".pem -days 30 -subj '/CN=" +
                   cn + "/O=Test'");
  }
  // name.pem / name.key signed by ca.
  bool makeSigned(const std::string& name, const std::string& cn, const std::string& ca) {
    return openssl("req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name + ".csr -subj '/CN=" + cn +
                   "/OU=Signed Unit'") &&
           openssl("x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -out " +
                   name + ".pem -days 30");
  }
  std::string hashOf(const std::string& name) { return opensslOut("x509 -noout -subject_hash -in " + name + ".pem"); }
  std::string flash(const std::string& name) const { return dir_ + "/flash/" + name; }
  void putFlash(const std::string& name, const std::string& content) {
    std::ofstream(flash(name), std::ios::binary) << content;
  }
  bool inFlash(const std::string& name) const {
    struct stat st;
    return ::lstat(flash(name).c_str(), &st) == 0;
  }
  // A CA of the store under its hash; the hash.
  std::string storeCa(const std::string& name) {
    const std::string hash = hashOf(name);
    fs::copy_file(work_ + "/" + name + ".pem", flash(hash + ".0"), fs::copy_options::overwrite_existing);
    return hash;
  }
  std::string multipart(const std::string& path, const std::string& file, const std::string& password = "",
                        bool withPassword = false) {
    std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"certfile\"; filename=\"c.pem\"\r\n\r\n" + file;
    if (withPassword) body += "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n" + password;
    body += "\r\n--XyZ--\r\n";
    return bodyOf(exchange("POST " + path + " HTTP/1.0\r\n" + kOwnOrigin +
                           "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  void waitForGeneration() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (countTasks("CertGenerator") > 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(countTasks("CertGenerator"), 0);
  }
  std::map<std::string, std::string> flashDigest() {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_ + "/flash"))
      if (entry.is_regular_file()) out[entry.path().filename()] = readFile(entry.path());
    return out;
  }

  std::string work_;
  int savedExit_ = 0;
};

constexpr char kFailed[] =
    "WAIT[The certificate could not be installed. The cause is unknown.<br>It may have an incorrect format. Make sure "
    "that it is encoded in Base64.]";

TEST_F(CertPages, EachDeleteRemovesItsFiles) {
  ASSERT_TRUE(makeCa("root", "Root One"));
  struct Case {
    const char* form;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
  } cases[] = {
      {"delete_cert=1", {"cert_srv.pem", "cert_pkey.pem"}, {"cert_fsrv.pem", "cert_fpkey.pem", "cert_mime.pem"}},
      {"delete_forg=1", {"cert_fsrv.pem", "cert_fpkey.pem"}, {"cert_srv.pem", "cert_pkey.pem", "cert_mime.pem"}},
      {"delete_mime=1", {"cert_mime.pem"}, {"cert_srv.pem", "cert_fsrv.pem", "cert_req.pem"}},
      {"delete_requ=1", {"cert_req.pem"}, {"cert_fsrv.pem", "cert_fpkey.pem"}},  // a signed certificate: key stays
      {"delete_ca=HASH", {"HASH.0", "cert_root.pem"}, {"cert_srv.pem", "OTHER.0"}},
  };
  for (const Case& c : cases) {
    installPair(0, "own");
    installPair(1, "imported");
    putFlash("cert_mime.pem", readFile(work_ + "/root.pem"));
    putFlash("cert_req.pem", "request");
    const std::string hash = storeCa("root");
    putFlash("0badcafe.0", readFile(work_ + "/root.pem"));
    fs::remove(flash("cert_root.pem"));
    fs::create_symlink(hash + ".0", flash("cert_root.pem"));
    std::string form = c.form;
    if (form.find("HASH") != std::string::npos) form.replace(form.find("HASH"), 4, hash);
    const std::string answer = post("/security/certificate.html", form);
    EXPECT_NE(bodyOf(answer).find("CERTS["), std::string::npos) << form << answer;
    for (std::string name : c.gone) {
      if (name.find("HASH") != std::string::npos) name.replace(0, 4, hash);
      EXPECT_FALSE(inFlash(name)) << form << " " << name;
    }
    for (std::string name : c.kept) {
      if (name == "OTHER.0") name = "0badcafe.0";
      EXPECT_TRUE(inFlash(name)) << form << " " << name;
    }
    fs::remove(flash(hash + ".0"));
  }
  // Without a certificate signed for it the request's key goes with the request.
  installPair(1, "imported");
  fs::remove(flash("cert_fsrv.pem"));
  putFlash("cert_req.pem", "request");
  post("/security/certificate.html", "delete_requ=1");
  EXPECT_FALSE(inFlash("cert_req.pem"));
  EXPECT_FALSE(inFlash("cert_fpkey.pem"));
}

TEST_F(CertPages, HostileCaNamesNameNoFile) {
  ASSERT_TRUE(makeCa("root", "Root One"));
  // Targets a "../" name would reach: a CA file outside /flash, the
  // parameter file.
  fs::create_directories(dir_ + "/etc");
  putFlash("../etc/params.0", readFile(work_ + "/root.pem"));
  const std::string hash = storeCa("root");
  const std::string names[] = {"../../etc/params", "../etc/params", "0123456", "0123456g",
                               "0123456789abcdef012345", hash + "/", hash.substr(0, 7) + "%2F", ""};
  for (const std::string& name : names) {
    post("/security/certificate.html", "delete_ca=" + name);
    EXPECT_TRUE(fs::exists(dir_ + "/etc/params.0")) << name;
    EXPECT_TRUE(inFlash(hash + ".0")) << name;
    const std::string view = bodyOf(get("/security/showca.html?no=1&name=" + name));
    EXPECT_NE(view.find("WAIT[Unable to open certificate]"), std::string::npos) << name << view;
  }
  // The real name works.
  EXPECT_NE(bodyOf(get("/security/showca.html?no=2&name=" + hash)).find("SHOWCA[" + hash + "|1|CA certificate 2 (root certificate)|Root One]"),
            std::string::npos);
}

TEST_F(CertPages, CaListOrderNumberingRootMarksAndUnreadableFilesKept) {
  ASSERT_TRUE(makeCa("rootA", "Root A"));
  ASSERT_TRUE(makeCa("rootB", "Root B"));
  ASSERT_TRUE(makeSigned("sub", "Sub CA", "rootA"));
  const std::string a = storeCa("rootA"), b = storeCa("rootB"), sub = storeCa("sub");
  putFlash("00000000.0", "no certificate at all");  // sorts first
  fs::create_directory(flash("0000000d.0"));          // directories come first
  const std::string ha = hashOf("rootA");
  std::map<std::string, std::string> byHash = {{a, "Root A"}, {b, "Root B"}, {sub, "Sub CA"}};
  std::vector<std::string> order = {a, b, sub};
  std::sort(order.begin(), order.end());
  fs::create_symlink(b + ".0", flash("cert_root.pem"));

  struct Case {
    const char* page;
    const char* link;
  } cases[] = {
      {"/security/certificate.html", "<a href=\"./authentication_en.html\"> EAP </a>"},  // the device's language
      {"/security/certificate_de.html", "<a href=\"./authentication_de.html\"> EAP </a>"},
  };
  for (const Case& c : cases) {
    const std::string page = bodyOf(get(c.page));
    std::string expected = "CERTS[3]";
    for (size_t i = 0; i < order.size(); ++i) {
      const std::string& h = order[i];
      const std::string mark = h == b ? c.link : h == sub ? "" : "&radic;";
      const std::string issuer = h == sub ? "Root A" : byHash[h];
      const std::string issuerHash = h == sub ? a : h;
      expected += "<" + std::to_string(i + 1) + ":" + mark + "|" + byHash[h] + "|" + h + "|" + issuer + "|" +
                  issuerHash + ">";
    }
    EXPECT_EQ(page, expected) << c.page;
  }
  // A view never deletes what it cannot read.
  EXPECT_TRUE(inFlash("00000000.0"));
  EXPECT_TRUE(inFlash("0000000d.0"));
  // Without the root link chosen every self-signed CA is marked alike.
  fs::remove(flash("cert_root.pem"));
  const std::string page = bodyOf(get("/security/certificate.html"));
  EXPECT_EQ(page.find("EAP"), std::string::npos) << page;
  (void)ha;
}

TEST_F(CertPages, GenerationBusyValidationStartAndKeySizes) {
  const std::string valid = "self_cn=dev.example&self_on=Example&self_ln=Bielefeld&self_ctry=DE&sub_req=1";
  // Busy while a generation runs.
  certGenerationState = CERT_GEN_RUNNING;
  std::string answer = bodyOf(post("/security/certreq.cgi", valid));
  EXPECT_NE(answer.find("WAIT[The certificate is being generated.]"), std::string::npos) << answer;
  EXPECT_NE(answer.find("/security/certreq_en.cgi"), std::string::npos) << answer;
  certGenerationState = CERT_GEN_IDLE;

  const std::string refused =
      "WAIT[One ore more required fields have not been completed or have been completed incorrectly.]";
  struct Case {
    const char* form;
    const char* back;
  } cases[] = {
      {"self_cn=dev.example&sub_req=1", "/security/rqcert_en.html"},  // fields missing
      {"self_cn=x&self_on=o&self_ln=l&self_ctry=DE&sub_cert=1", "/security/sscert_en.html"},  // no dates
      {"RSAbits=100000&", "/security/rqcert_en.html"},
      {"RSAbits=1024&", "/security/rqcert_en.html"},
      {"RSAbits=512&", "/security/rqcert_en.html"},
      {"RSAbits=2048x&", "/security/rqcert_en.html"},
      {"RSAbits=&", "/security/rqcert_en.html"},
  };
  for (const Case& c : cases) {
    std::string form = c.form;
    if (form.rfind("RSAbits", 0) == 0) form += valid;
    answer = bodyOf(post("/security/certreq.cgi", form));
    EXPECT_NE(answer.find(refused), std::string::npos) << form << answer;
    EXPECT_NE(answer.find(c.back), std::string::npos) << form << answer;
    EXPECT_EQ(countTasks("CertGenerator"), 0) << form;
    EXPECT_EQ(certGenerationState.load(), CERT_GEN_IDLE) << form;
  }
  // Neither button: the view of what would be made.
  EXPECT_NE(bodyOf(post("/security/certgen.cgi", "self_cn=preview")).find("SHOWCERT[preview|]"), std::string::npos);

  // A value longer than the record holds is refused, not dropped.
  answer = bodyOf(post("/security/certreq.cgi", "self_ou=" + std::string(2100, 'u') + "&" + valid));
  EXPECT_NE(answer.find(refused), std::string::npos);

  // The record holds a CA read last (with its unit); the request made
  // from the form carries only what the form names.
  ASSERT_TRUE(makeCa("root", "Root One"));
  ASSERT_TRUE(makeSigned("unitca", "Unit CA", "root"));
  const std::string hash = storeCa("unitca");
  EXPECT_NE(bodyOf(get("/security/showca.html?no=1&name=" + hash)).find("Unit CA"), std::string::npos);
  answer = bodyOf(post("/security/certreq.cgi", "RSAbits=2048&" + valid));
  EXPECT_NE(answer.find("WAIT[Starting to generate a new certificate.]"), std::string::npos) << answer;
  EXPECT_NE(answer.find("/security/certreq_en.cgi"), std::string::npos) << answer;
  waitForGeneration();
  EXPECT_EQ(certGenerationState.load(), CERT_GEN_DONE);
  const std::string subject = opensslOut("req -noout -subject -in '" + flash("cert_req.pem") + "'");
  EXPECT_NE(subject.find("CN = dev.example"), std::string::npos) << subject;
  EXPECT_EQ(subject.find("Signed Unit"), std::string::npos) << subject;
  EXPECT_EQ(subject.find("OU"), std::string::npos) << subject;
  // The wait page's refresh lands on the view of what was made.
  const std::string refreshed = bodyOf(get("/security/certreq.cgi"));
  EXPECT_NE(refreshed.find("SHOWREQU[dev.example|-----BEGIN CERTIFICATE REQUEST-----"), std::string::npos) << refreshed;
  const std::string shown = bodyOf(get("/security/showrequ.html"));
  EXPECT_NE(shown.find("SHOWREQU[dev.example|-----BEGIN CERTIFICATE REQUEST-----"), std::string::npos) << shown;
}

TEST_F(CertPages, UploadsOfEachKind) {
  ASSERT_TRUE(makeCa("root", "Upload Root"));
  ASSERT_TRUE(makeSigned("leaf", "leaf.example", "root"));
  const std::string caPem = readFile(work_ + "/root.pem");
  const std::string hash = hashOf("root");

  // CA: stored under its hash and shown.
  EXPECT_NE(multipart("/security/certcastore.cgi", caPem).find("SHOWCA[" + hash + "|1||Upload Root]"), std::string::npos);
  EXPECT_EQ(readFile(flash(hash + ".0")), caPem);
  // S/MIME.
  EXPECT_NE(multipart("/security/certmstore.cgi", readFile(work_ + "/leaf.pem")).find("SHOWMIME[leaf.example]"),
            std::string::npos);
  // Garbage for either is refused and leaves the stores alone.
  const auto before = flashDigest();
  EXPECT_NE(multipart("/security/certcastore.cgi", "not a certificate").find(kFailed), std::string::npos);
  EXPECT_NE(multipart("/security/certmstore.cgi", "not a certificate").find(kFailed), std::string::npos);
  EXPECT_EQ(flashDigest(), before);

  // PKCS#12: the password is the form's last field.
  ASSERT_TRUE(openssl("pkcs12 -export -inkey leaf.key -in leaf.pem -out leaf.p12 -passout pass:pw-1234"));
  const std::string bundle = readFile(work_ + "/leaf.p12");
  EXPECT_NE(multipart("/security/certpstore.cgi", bundle, "wrong", true).find(kFailed), std::string::npos);
  EXPECT_EQ(flashDigest(), before);
  const int descriptors = openDescriptorsAtRest();
  EXPECT_NE(multipart("/security/certpstore.cgi", bundle, "pw-1234", true).find("SHOWFORG[leaf.example]"),
            std::string::npos);
  EXPECT_EQ(readFile(flash("cert_fsrv.pem")).find("-----BEGIN CERTIFICATE-----"), 0u);
  EXPECT_EQ(openDescriptorsSettledAt(descriptors), descriptors);

  // The certificate signed for the device's request.
  ASSERT_TRUE(openssl("req -newkey rsa:2048 -nodes -keyout dev.key -out dev.csr -subj /CN=dev.example"));
  ASSERT_TRUE(openssl("x509 -req -in dev.csr -CA root.pem -CAkey root.key -CAcreateserial -out dev.pem -days 5"));
  fs::copy_file(work_ + "/dev.key", flash("cert_rpriv.pem"), fs::copy_options::overwrite_existing);
  fs::copy_file(work_ + "/dev.csr", flash("cert_req.pem"), fs::copy_options::overwrite_existing);
  // One signed for another key is refused and not kept.
  EXPECT_NE(multipart("/security/certdstore.cgi", readFile(work_ + "/leaf.pem")).find(kFailed), std::string::npos);
  EXPECT_FALSE(inFlash("cert_rcert.pem"));
  EXPECT_NE(multipart("/security/certdstore.cgi", readFile(work_ + "/dev.pem")).find("SHOWFORG[dev.example]"),
            std::string::npos);
  EXPECT_EQ(readFile(flash("cert_fsrv.pem")), readFile(work_ + "/dev.pem"));
  EXPECT_EQ(readFile(flash("cert_fpkey.pem")), readFile(work_ + "/dev.key"));
  EXPECT_FALSE(inFlash("cert_rcert.pem"));
  struct stat st;
  ASSERT_EQ(::stat(flash("cert_fpkey.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // No file at all.
  EXPECT_NE(bodyOf(post("/security/certcastore.cgi", "x=1")).find(kFailed), std::string::npos);
}

TEST_F(CertPages, CleanUpRemovesEveryCertificateFile) {
  for (const char* name : {"cert_pkey.pem", "cert_fpkey.pem", "cert_rpriv.pem", "cert_srv.pem", "cert_fsrv.pem",
                           "cert_rcert.pem", "cert_req.pem", "cert_mime.pem", "cert_root.pem", "cert.tmp"})
    putFlash(name, "x");
  putFlash("12345678.0", "a CA stays");
  EXPECT_EQ(bodyOf(get("/info/cleancerts")).rfind("INFO", 0), 0u);
  for (const char* name : {"cert_pkey.pem", "cert_fpkey.pem", "cert_rpriv.pem", "cert_srv.pem", "cert_fsrv.pem",
                           "cert_rcert.pem", "cert_req.pem", "cert_mime.pem", "cert_root.pem", "cert.tmp"})
    EXPECT_FALSE(inFlash(name)) << name;
  EXPECT_TRUE(inFlash("12345678.0"));
}

TEST_F(CertPages, FactoryResetWithAndWithoutCold) {
  fs::create_directories(dir_ + "/etc");
  struct Case {
    const char* form;
    int exit;
  } cases[] = {{"", 0}, {"cold=1", 2}};
  for (const Case& c : cases) {
    std::ofstream(dir_ + "/etc/params.dat") << "admin_name=Someone\n";
    exitCode.store(0);
    const int before = restarts.load();
    const std::string answer = bodyOf(post("/maintenance/reset.cgi", c.form));
    EXPECT_NE(answer.find("WAIT[The device is restarting.]"), std::string::npos) << c.form << answer;
    EXPECT_FALSE(fs::exists(dir_ + "/etc/params.dat")) << c.form;
    EXPECT_EQ(restarts.load(), before + 1) << c.form;
    EXPECT_EQ(restartDelay.load(), 4) << c.form;
    EXPECT_EQ(exitCode.load(), c.exit) << c.form;
  }
}

// Over TLS the own pair is deleted, and the page that was served with it
// answers with the error page.
class CertPagesTls : public CertPages {
 protected:
  bool servesTls() const override { return true; }
};

TEST_F(CertPagesTls, DeletingTheOwnPairOverTlsGivesTheErrorPage) {
  const std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/security/certificate.html";
  std::string code;
  FILE* pipe = ::popen(("curl -s -k --max-time 20 -o /dev/null -w '%{http_code}' -H 'Origin: https://127.0.0.1:" +
                        std::to_string(port_) + "' -d delete_cert=1 '" + url + "'")
                           .c_str(),
                       "r");
  ASSERT_NE(pipe, nullptr);
  char chunk[64];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) code.append(chunk, n);
  ::pclose(pipe);
  EXPECT_EQ(code, "500");
  EXPECT_FALSE(inFlash("cert_srv.pem"));
  EXPECT_FALSE(inFlash("cert_pkey.pem"));
}

}  // namespace
}  // namespace webtest
