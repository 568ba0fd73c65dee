// The built content tree served by the web engine and shown in headless
// Chromium: every page in English and German renders without leftover
// markers, loads its stylesheet and images, and runs its script cleanly.
// Screenshots of the login and start pages stay in the build directory.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "params/identity/firmwareparams.h"
#include "params/identity/productparams.h"
#include "params/identity/softwareinfo.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "runtime/text/gettext.h"
#include "support/identity_fixture.h"
#include "web/support/web_fixture.h"

using namespace webtest;

namespace {

// The rows of the pages the content tree holds; the catch-all serves the
// stylesheet, script and images.
PageRow contentRows[] = {
    {"soSimple", 0, PAGE_RAW, 0, nullptr, nullptr},
    {"/index.html", 0, PAGE_TEMPLATE, 0, nullptr, nullptr},
    {"/start.html", 2, PAGE_TEMPLATE, 1, nullptr, nullptr},
    {"/wait4.html", 0, PAGE_TEMPLATE, 0, nullptr, nullptr},
    {"/redirector.html", 0, PAGE_TEMPLATE, 0, nullptr, nullptr},
    {"/contact.html", 0, PAGE_TEMPLATE, 0, nullptr, nullptr},
    {"/sitemap.html", 2, PAGE_TEMPLATE, 0, nullptr, nullptr},
    {"/help/helpen.html", 0, PAGE_TEMPLATE, 0, nullptr, nullptr},
    {"/help/helpde.html", 0, PAGE_TEMPLATE, 0, nullptr, nullptr},
    {"/maintenance/update.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
    {"/maintenance/updater.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
    {"/info/index.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
    {"/maintenance/restart.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
    {"/maintenance/reset.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
    {"/security/ssl.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
    {"/security/certificate.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
    {"/security/sscert.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
    {"/security/rqcert.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
    {"/security/pkcs12.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
    {"/security/ca.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
    {"/security/mime.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
    {"/security/request.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
    {"/security/showcert.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
    {"/security/showforg.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
    {"/security/showmime.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
    {"/security/showrequ.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
    {"/security/showca.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
};

// Each template row of contentRows appears here with an _en and a _de suffix, except the two help
// pages, which appear only in their own language. The raw "soSimple" row has no entry. The browse
// script gets only these names, so a row added above without an entry here is never browsed.
const char* const kPages[] = {
    "/index_en.html",      "/index_de.html",     "/start_en.html",      "/start_de.html",
    "/wait4_en.html",      "/wait4_de.html",     "/redirector_en.html", "/redirector_de.html",
    "/contact_en.html",    "/contact_de.html",   "/sitemap_en.html",    "/sitemap_de.html",
    "/help/helpen_en.html", "/help/helpde_de.html",
    "/maintenance/update_en.html", "/maintenance/update_de.html",
    "/maintenance/updater_en.html", "/maintenance/updater_de.html",
    "/info/index_en.html", "/info/index_de.html",
    "/maintenance/restart_en.html", "/maintenance/restart_de.html",
    "/maintenance/reset_en.html", "/maintenance/reset_de.html",
    "/security/ssl_en.html", "/security/ssl_de.html",
    "/security/certificate_en.html", "/security/certificate_de.html",
    "/security/sscert_en.html", "/security/sscert_de.html",
    "/security/rqcert_en.html", "/security/rqcert_de.html",
    "/security/pkcs12_en.html", "/security/pkcs12_de.html",
    "/security/ca_en.html", "/security/ca_de.html",
    "/security/mime_en.html", "/security/mime_de.html",
    "/security/request_en.html", "/security/request_de.html",
    "/security/showcert_en.html", "/security/showcert_de.html",
    "/security/showforg_en.html", "/security/showforg_de.html",
    "/security/showmime_en.html", "/security/showmime_de.html",
    "/security/showrequ_en.html", "/security/showrequ_de.html",
    "/security/showca_en.html", "/security/showca_de.html",
};

// The fixture skips unless Chromium and its driver are installed. It serves a copy of the built
// content tree with a device identity and a system name that needs escaping. TearDown puts back
// every global that SetUp changed.
class ContentBrowser : public WebFixture {
 protected:
  // The skip comes before WebFixture::SetUp, so a skipped test has nothing to undo; TearDown
  // checks IsSkipped for the same reason.
  void SetUp() override {
    if (::access("/usr/bin/chromedriver", X_OK) != 0 || ::access("/usr/bin/chromium", X_OK) != 0)
      GTEST_SKIP() << "chromium and chromium-driver are not installed";
    WebFixture::SetUp();
    std::error_code error;
    // The error_code overload reports a missing build through the assertion below instead of
    // throwing out of SetUp.
    std::filesystem::copy(TEST_BINARY_DIR "/romfs", dir_ + "/romfs",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
                          error);
    ASSERT_FALSE(error) << "the content tree is not built: " << error.message();
    // The German pages take their text from the catalogue bound here; the test later looks for
    // German words in the login page.
    ASSERT_EQ(bindTextDomain(), 1);
    // A real model's identity, so the pages show what a device shows.
    savedProduct_ = productParams();
    savedFirmware_ = firmwareParams();
    savedSoftware_ = softwareInfo();
    ASSERT_TRUE(layIdentityFixture("p353", dir_));
    readProductParams(productParams());
    readFirmwareParams(firmwareParams());
    // softwareInfo is reset to a default value before it is read back, so nothing an earlier test
    // left in it reaches the pages.
    softwareInfo() = SoftwareInfo{};
    readSoftwareInfo(softwareInfo());
    // The name holds '<', '>' and '&', so any page that prints it without escaping shows broken
    // markup to the browse script. The test requires a nonzero result from set.
    ASSERT_NE(paramStore.find("sys_name")->set("Lab <hub> & more"), 0);
    // The row count comes from the array size. table_ owns the table and pageTable only points at
    // it. Both are set before startListener, so the listener serves these rows.
    table_.reset(new PageTable(contentRows, sizeof contentRows / sizeof contentRows[0], nullptr));
    pageTable = table_.get();
    startListener();
  }
  // Besides the identity, the system name, language and modified flags go back to fixed values.
  // The language returns to "en" whatever a page visit may have set.
  void TearDown() override {
    if (IsSkipped()) return;
    productParams() = savedProduct_;
    firmwareParams() = savedFirmware_;
    softwareInfo() = savedSoftware_;
    paramStore.find("sys_name")->set("");
    paramStore.find("language")->set("en");
    paramStore.resetModified();
    WebFixture::TearDown();
  }

  // These hold the values captured in SetUp until TearDown writes them back.
  ProductParams savedProduct_{};
  FirmwareParams savedFirmware_{};
  SoftwareInfo savedSoftware_{};
};

// One run of the script covers every page. It gets the port, the screenshot directory and the page
// list. Its combined output must be empty and its exit status zero.
TEST_F(ContentBrowser, EveryPageRendersInEnglishAndGerman) {
  const std::string shots = TEST_BINARY_DIR "/artefacts/web_pages";
  // popen runs the command through the shell, so the screenshot directory is wrapped in single
  // quotes to keep it one argument.
  std::string command = "/usr/bin/python3 " TEST_SOURCE_DIR "/tests/web/tools/browse_pages.py " +
                        std::to_string(port_) + " '" + shots + "'";
  for (const char* page : kPages) command += std::string(" ") + page;
  // Standard error is sent into the pipe, so the script's complaints end up in report and are
  // printed with a failed expectation.
  command += " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string report;
  char chunk[4096];
  // Reading goes on in 4096-byte chunks until fread returns 0, at end of output or on a read
  // error.
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) report.append(chunk, n);
  // pclose returns a wait status. A script ended by a signal fails WIFEXITED even before its exit
  // code is looked at.
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  // The script must print nothing on success, so any warning fails the test and shows up in the
  // failure message.
  EXPECT_EQ(report, "");
  // The German pages are German, from the built catalogue.
  const std::string login = bodyOf(exchange("GET /index_de.html HTTP/1.0\r\n\r\n"));
  EXPECT_NE(login.find("Anmelden"), std::string::npos) << login;
  EXPECT_NE(login.find("Kennwort"), std::string::npos) << login;
  // The four screenshots are written by the script into shots; the test only checks that they
  // exist.
  for (const char* shot : {"login_en.png", "login_de.png", "start_en.png", "start_de.png"})
    EXPECT_TRUE(std::filesystem::exists(shots + "/" + shot)) << shot;
}

}  // namespace
