// The settings pages in headless Chromium (chromium, chromium-driver,
// python3-selenium), served by the loopback web engine from the content
// tree: the page check in English and German, the WLAN scan entry with a
// hostile SSID, a CA with a markup name, and a form saved in the browser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "maint/storage/removablemedium.h"
#include "params/types/paramflags.h"
#include "platform/board/simcard.h"
#include "platform/mount/mountcalls.h"
#include "runtime/text/gettext.h"
#include "web/pages/pagehandlers.h"
#include "web/settings/settingspages.h"
#include "web/support/settings_fixture.h"

namespace webtest {
namespace {

namespace fs = std::filesystem;

// The WLAN page with a scan list of the test's own.
int wlanPageWithScanList(HttpRequest& request) {
  // The first entry's SSID holds an apostrophe, a double quote and a tag, so the rendered page
  // shows whether scan text reaches the browser as text or as markup. The second entry carries
  // only the IBSS flag.
  addWlanScanVariables(request, {{"00:11:22:33:44:55", 2437, -50, "[WPA2-PSK-CCMP][ESS]", "a'b\"<i>x"},
                                 {"66:77:88:99:aa:bb", 2412, -80, "[IBSS]", "adhoc net"}});
  // The variables are added to this request before the regular WLAN handler runs, so the page
  // renders with this list in place of a real scan.
  return handleWlanPage(request);
}

// Checks the browser, the driver and the selenium module in that order and returns the package
// name of the first one missing. An empty result means all three are present, and the tests run
// only then.
std::string missingBrowserPart() {
  if (::access("/usr/bin/chromium", X_OK) != 0) return "chromium";
  if (::access("/usr/bin/chromedriver", X_OK) != 0) return "chromium-driver";
  // std::system gives a nonzero status when python3 cannot import selenium. Both output streams go
  // to /dev/null so only the status counts.
  if (std::system("/usr/bin/python3 -c 'import selenium' >/dev/null 2>&1") != 0) return "python3-selenium";
  return "";
}

// Adds the built content tree, the text domain, a feature set and a CA certificate to the settings
// fixture, and serves the WLAN page through the scan list above.
class SettingsBrowser : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    // overwrite_existing lets the built tree replace files the base fixture may already have put
    // under romfs.
    fs::copy(TEST_BINARY_DIR "/romfs", dir_ + "/romfs",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // SetUp stops here unless bindTextDomain returns 1, before any feature or certificate is set
    // up.
    ASSERT_EQ(bindTextDomain(), 1);
    // Pages of features that are off answer with an error page, so every feature whose page the
    // browser visits is switched on here.
    setFeatures(FEATURE_EMAIL | FEATURE_WLAN | FEATURE_ACCCTRL | FEATURE_POSWITCH | FEATURE_IP4VLAN | FEATURE_RELAY |
                FEATURE_SDBACKUP);
    const std::string ca = dir_ + "/work";
    fs::create_directories(ca);
    // The certificate's common name is the markup "<b>x", so the CA page has to show a name with a
    // tag in it. The key goes to the work directory and the certificate to flash, and a failing
    // openssl fails SetUp.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=<b>x' -keyout " + ca +
                           "/ca.key -out " + dir_ + "/flash/0badcafe.0 >/dev/null 2>&1")
                              .c_str()),
              0);
  }
  // Copies the base page table and replaces only the handler of the row whose path is the WLAN
  // page.
  std::vector<PageRow> rowsForTest() const override {
    std::vector<PageRow> rows = SettingsFixture::rowsForTest();
    for (PageRow& row : rows)
      if (std::string(row.path) == "/network/wlan.html") row.handler = wlanPageWithScanList;
    return rows;
  }
};

// Runs settings_browser.py once against the loopback port, with the screenshot directory and every
// .html page of the table except the index and start pages.
TEST_F(SettingsBrowser, PagesRenderAndBehaveInChromium) {
  const std::string missing = missingBrowserPart();
  if (!missing.empty()) GTEST_SKIP() << "needs " << missing;
  const std::string shots = TEST_BINARY_DIR "/settings-screens";
  fs::create_directories(shots);
  std::string command = "/usr/bin/python3 " TEST_SOURCE_DIR "/tests/web/settings_browser.py http://127.0.0.1:" +
                        std::to_string(port_) + " " + shots;
  for (int i = 0; i < kSettingsRowCount; ++i) {
    const PageRow& row = kSettingsRows[i];
    const std::string path = row.path;
    // The size check keeps compare inside the string. For example, "/a.cgi" is skipped because its
    // last five characters are not ".html".
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".html") == 0 && path != "/index.html" &&
        path != "/start.html")
      command += " " + path;
  }
  // Standard error is merged into the pipe so a failing script's messages appear in the failure
  // text.
  command += " 2>&1";
  std::string output;
  FILE* run = popen(command.c_str(), "r");
  ASSERT_NE(run, nullptr);
  char line[1024];
  while (std::fgets(line, sizeof line, run) != nullptr) output += line;
  // pclose returns the shell's exit status, and zero means the script passed every page.
  const int status = pclose(run);
  EXPECT_EQ(status, 0) << output;
  // The script saves a form in the browser. This value in the store shows that the save went
  // through the web engine.
  EXPECT_EQ(param("sys_name"), "Browser test");
}

// The memory-card page for each state of the card (the simulated card of
// host mode), and with mirroring off, in both languages; the screenshots
// stay in <build>/artefacts/web_pages/sdcard-<state>.
TEST_F(SettingsBrowser, MemoryCardPageShowsEachState) {
  const std::string missing = missingBrowserPart();
  if (!missing.empty()) GTEST_SKIP() << "needs " << missing;
  // The slot directory is made once, before any case inserts a card.
  fs::create_directories(dir_ + "/var/slot1");
  struct Case {
    const char* name;
    // An empty string still inserts a card, which case "3" uses for a working one. Only null
    // leaves the slot empty.
    const char* card;  // simulated card kind, null: none
    bool autoSync;
    std::vector<std::string> english, german;
  };
  const Case cases[] = {
      {"off", nullptr, false, {"Parameter backup off.", ">no<"}, {"Parametersicherung aus.", ">nein<"}},
      {"0", nullptr, true, {"SD card not found, please insert SD card.", ">no<"},
       {"Keine SD-Karte gefunden, bitte SD-Karte einstecken."}},
      {"1", "bad", true, {"SD card found, but formatting required.", "Required (FAT32)", ">no<"},
       {"SD-Karte gefunden, aber Formatierung erforderlich.", "Erforderlich (FAT32)"}},
      {"2", "ro", true, {"SD card found, but write protected.", "not required", ">yes ("},
       {"SD-Karte gefunden, aber schreibgesch\xc3\xbctzt.", "nicht erforderlich", ">ja ("}},
      {"3", "", true, {"SD card found.", "not required", "MB free)<"}, {"SD-Karte gefunden.", "MB frei)<"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The medium is reset at the start of each case so a card mounted in the previous case is not
    // seen in the next.
    removableMedium.resetForTesting();
    setParam("autoSync", c.autoSync ? "on" : "off");
    if (c.card) {
      ASSERT_TRUE(insertSimulatedCard(c.card));
      MediumRecord card;
      // The detected record is passed to mountDetected, so the pages show the card as the medium
      // found and mounted it.
      ASSERT_TRUE(detectSdCard(card));
      removableMedium.mountDetected(card);
    }
    const std::string english = get("/maintenance/sdcard_en.html");
    for (const std::string& text : c.english) EXPECT_NE(english.find(text), std::string::npos) << text << english;
    // The formatting hint must appear exactly in case "1" and in no other case.
    EXPECT_EQ(english.find("Required (FAT32)") != std::string::npos, std::string(c.name) == "1");
    EXPECT_EQ(english.find("id=\"SDNam\""), std::string::npos) << "the simulated card has no label";
    const std::string german = get("/maintenance/sdcard_de.html");
    for (const std::string& text : c.german) EXPECT_NE(german.find(text), std::string::npos) << text << german;

    // Each state gets its own directory, named by the case name, so the screenshots of the five
    // states stay apart.
    const std::string shots = TEST_BINARY_DIR "/artefacts/web_pages/sdcard-" + std::string(c.name);
    fs::create_directories(shots);
    const std::string command = "/usr/bin/python3 " TEST_SOURCE_DIR "/tests/web/tools/browse_pages.py " +
                                std::to_string(port_) + " " + shots +
                                " /maintenance/sdcard_en.html /maintenance/sdcard_de.html 2>&1";
    std::string output;
    FILE* run = popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    char line[1024];
    while (std::fgets(line, sizeof line, run) != nullptr) output += line;
    EXPECT_EQ(pclose(run), 0) << output;
    EXPECT_TRUE(fs::exists(shots + "/sdcard_de.png"));
    // The card is removed at the end of each iteration, so the next insertion starts from an empty
    // slot.
    removeSimulatedCard();
  }
  // After the loop the medium is reset and the mount calls are set to null, so later tests in the
  // process start without the simulated card.
  removableMedium.resetForTesting();
  setMountCalls(nullptr);
}

}  // namespace
}  // namespace webtest
