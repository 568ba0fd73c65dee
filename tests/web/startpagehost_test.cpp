// The start page of the program in host mode, model p353 with the
// launcher's simulated hub and three devices: seen in headless Chromium in
// English and German (screenshots kept as artefacts), devices plugged and
// pulled, hostile device and client texts, a port released by the
// administrator's click on Disconnect while a client holds its device (a
// foreign page's press refused; with sessKeys on a user has no button and
// no release); the lamps of p353 (link)
// and p365 (event inputs); a board with the LED pattern interface starts
// no software blinker.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/program_child.h"
#include "web/support/hostmode_program.h"

namespace {

namespace fs = std::filesystem;

using webtest::eventuallyWithin;
using webtest::HostModeOptions;
using webtest::HostModeProgram;

const std::string kShots = TEST_BINARY_DIR "/artefacts/web_pages";
const std::string kTools = TEST_SOURCE_DIR "/tests/web/tools/";

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[1024];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The "text: " line of a host_form.py step.
std::string shownText(const std::string& output, int step) {
  const size_t at = output.find("step: " + std::to_string(step) + "\n");
  if (at == std::string::npos) return "";
  const size_t text = output.find("text: ", at);
  if (text == std::string::npos) return "";
  return output.substr(text + 6, output.find('\n', text) - text - 6);
}

class StartPageHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = HostModeProgram::missingFor({"/usr/bin/chromium", "/usr/bin/chromedriver"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    if (std::system("/usr/bin/python3 -c 'import selenium' >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs python3-selenium";
    fs::create_directories(kShots);
  }

  HostModeProgram program_;
};

TEST_F(StartPageHost, SimulatedDevicesHostileTextsAndThePortRelease) {
  ASSERT_TRUE(program_.launch()) << program_.failure();
  const std::string base = "http://" + program_.address();
  // The USB service has found the hub's devices once the page lists them.
  ASSERT_TRUE(eventuallyWithin(30, [&] { return contains(program_.get("/start.html"), "Loopback"); }))
      << program_.failure();

  // Both languages in the browser.
  const std::string browser = run("timeout 240 /usr/bin/python3 " + kTools + "host_form.py " + base +
                                  " show /start_en.html " + kShots + "/start_usb_en.png then show /start_de.html " +
                                  kShots + "/start_usb_de.png");
  const std::string english = shownText(browser, 1);
  const std::string german = shownText(browser, 2);
  for (const char* part : {"Keyboard", "Disk", "Loopback", "Sim", "K1", "D1", "L1"}) {
    EXPECT_TRUE(contains(english, part)) << part << "\n" << browser;
    EXPECT_TRUE(contains(german, part)) << part << "\n" << browser;
  }
  EXPECT_TRUE(contains(english, "Available")) << english;
  EXPECT_FALSE(contains(english, "No USB devices")) << english;
  EXPECT_FALSE(contains(browser, "console: ")) << browser;

  // The German page made German the device language: English by path from here on.
  // The USB, encryption and device-access pages show the same table.
  for (const char* other : {"/device/usb_en.html", "/security/encrypt_en.html", "/security/devacc_en.html"}) {
    const std::string html = program_.get(other);
    SCOPED_TRACE(other);
    EXPECT_TRUE(contains(html, "<th colspan=\"7\">Port 3: Loopback</th>")) << html;
    EXPECT_TRUE(contains(html, "<td>L1</td>")) << html;
  }

  // A device plugged shows after a reload, as plain text however it is named.
  EXPECT_TRUE(contains(program_.usbHost("plug 1-1.4 loopback product=<b>x</b> serial=<i>s</i>"), "ok"));
  ASSERT_TRUE(eventuallyWithin(20, [&] { return contains(program_.get("/start_en.html"), "&lt;b&gt;x&lt;/b&gt;"); }));
  std::string page = program_.get("/start_en.html");
  EXPECT_FALSE(contains(page, "<b>x</b>"));
  EXPECT_FALSE(contains(page, "<i>s</i>"));
  EXPECT_TRUE(contains(page, "&lt;i&gt;s&lt;/i&gt;"));
  EXPECT_TRUE(contains(program_.usbHost("unplug 1-1.4"), "ok"));
  EXPECT_TRUE(eventuallyWithin(20, [&] { return !contains(program_.get("/start_en.html"), "&lt;b&gt;x"); }));

  // A client holds the loopback device of port 3 under a name with quotes.
  const std::string clientOut = program_.root() + "/usbclient.out";
  // It holds the device long enough for a slow browser; it is ended below.
  const std::string client = "timeout 200 stdbuf -oL " TEST_BINARY_DIR "/tools/usbclient --host " +
                             program_.address() + " --name '\"pc\" <q>' connect 2 3 180 >" + clientOut +
                             " 2>&1 & echo $!";
  const pid_t clientPid = static_cast<pid_t>(std::atoi(run(client).c_str()));
  ASSERT_GT(clientPid, 0);
  ASSERT_TRUE(eventuallyWithin(20, [&] { return contains(program_.get("/start_en.html"), "Occupied by"); }))
      << program_.get("/start_en.html");
  page = program_.get("/start_en.html");
  EXPECT_TRUE(contains(page, "Occupied by &quot;pc&quot; &lt;q&gt;")) << page;
  EXPECT_TRUE(contains(page, "?disconnect=3\"")) << "the administrator's Disconnect button";
  run("timeout 120 /usr/bin/python3 " + kTools + "host_form.py " + base + " show /start_en.html " + kShots +
      "/start_occupied_en.png");

  // In Chromium: the same button on a foreign page (a data: URL) is
  // refused by the cross-site rule; pressed on the device's own page it
  // releases the port: the client hears PORT_DISABLED, the page refreshes
  // after 3 s and the device is free again.
  const std::string foreign = "data:text/html,%3Ca%20href=%22" + base +
                              "/start_en.html?disconnect=3%22%3EDisconnect%3C/a%3E";
  const std::string pressed =
      run("timeout 240 /usr/bin/python3 " + kTools + "host_form.py " + base + " click '" + foreign + "' " + kShots +
          "/start_foreign_disconnect.png Disconnect then click /start_en.html " + kShots +
          "/start_disconnect_en.png Disconnect");
  ASSERT_TRUE(contains(pressed, "step: 2\n")) << pressed;
  EXPECT_TRUE(contains(shownText(pressed, 1), "Changes are accepted only from the device's own pages")) << pressed;
  EXPECT_TRUE(contains(pressed, "url: " + base + "/start_en.html?disconnect=3\n")) << pressed;
  EXPECT_TRUE(eventuallyWithin(20, [&] { return contains(run("cat " + clientOut), "PORT_DISABLED row 2 port 3"); }))
      << run("cat " + clientOut) << pressed;
  EXPECT_TRUE(eventuallyWithin(10, [&] { return !contains(program_.get("/start_en.html"), "Occupied by"); }));
  const std::string notices = run("grep -c PORT_DISABLED " + clientOut);
  EXPECT_EQ(std::atoi(notices.c_str()), 1) << run("cat " + clientOut);
  ::kill(clientPid, SIGTERM);
  const std::string refresh = program_.get("/start_en.html?disconnect=3", "-H 'Referer: " + base + "/start_en.html'");
  EXPECT_TRUE(contains(refresh, "content=\"3;")) << "the answer to a release refreshes after 3 s\n" << refresh;

  // With sessKeys on, a user (level 2) who sees the USB list sees no
  // Disconnect button, and the user's own "disconnect" releases nothing.
  const std::string secondOut = program_.root() + "/usbclient2.out";
  const pid_t second = static_cast<pid_t>(std::atoi(
      run("timeout 200 stdbuf -oL " TEST_BINARY_DIR "/tools/usbclient --host " + program_.address() +
          " connect 2 3 180 >" + secondOut + " 2>&1 & echo $!")
          .c_str()));
  ASSERT_GT(second, 0);
  ASSERT_TRUE(eventuallyWithin(20, [&] { return contains(program_.get("/start_en.html"), "Occupied by"); }));
  const std::string own = "-H 'Referer: " + base + "/start_en.html' ";
  program_.postForm("/security/http.html",
                    "action=set&__sessKeys=off&sessKeys=on&__sessKeyUList=off&sessKeyUList=on&admin_pwd=Geheim-123"
                    "&any_name=Guest&any_pwd=Gast-1234",
                    "-H 'Referer: " + base + "/security/http.html'");
  ASSERT_TRUE(program_.paramsFileHas("sessKeys", "on"));
  auto login = [&](const std::string& form) {
    std::smatch m;
    const std::string answer = program_.postForm("/index.html", form, own + "-i");
    static const std::regex cookie("\nSet-Cookie: SessKey=([^;\r\n]+)");
    return std::regex_search(answer, m, cookie) ? "-H 'Cookie: SessKey=" + m[1].str() + "' " : std::string();
  };
  const std::string user = login("action=set&name=Guest&pwd=Gast-1234");
  ASSERT_FALSE(user.empty());
  page = program_.get("/start_en.html", user + own);
  EXPECT_TRUE(contains(page, "Occupied by")) << page;
  EXPECT_FALSE(contains(page, "?disconnect=")) << "a user sees no Disconnect button";
  for (const char* port : {"1", "3"}) {
    const std::string answer = program_.get(std::string("/start_en.html?disconnect=") + port, user + own);
    EXPECT_TRUE(contains(answer, "Occupied by")) << port << "\n" << answer;
    EXPECT_FALSE(contains(answer, "content=\"3;")) << port << "\n" << answer;
  }
  const std::string admin = login("action=set&name=Admin&pwd=Geheim-123");
  ASSERT_FALSE(admin.empty());
  page = program_.get("/start_en.html", admin + own);
  EXPECT_TRUE(contains(page, "Occupied by")) << page;
  EXPECT_FALSE(contains(run("cat " + secondOut), "PORT_DISABLED")) << run("cat " + secondOut);
  EXPECT_TRUE(contains(page, "?disconnect=3\"")) << "the administrator's button";
  ::kill(second, SIGTERM);
}

// The lamps of a start page: "LeftPow|RightPow|LeftLink|RightLink" from
// the images' alt texts ("" for a lamp not shown).
std::string lamps(const std::string& page) {
  std::string out;
  for (const char* row : {"Power", "Network link"}) {
    const size_t at = page.find(std::string("<th>") + row + "</th>");
    std::string pair = "|";
    if (at != std::string::npos) {
      const size_t first = page.find("alt=\"", at);
      const size_t second = page.find("alt=\"", first + 5);
      pair = page.substr(first + 5, page.find('"', first + 5) - first - 5) + "|" +
             page.substr(second + 5, page.find('"', second + 5) - second - 5);
    }
    out += (out.empty() ? "" : "|") + pair;
  }
  return out;
}

TEST_F(StartPageHost, LampsFollowTheLinkOfTheFarEndAndPortsShowTagAndPowerOff) {
  HostModeOptions options;
  options.params = {"zov_tag_2 = Tagged <disk>", "zov_poff_3 = on"};
  ASSERT_TRUE(program_.launch(options)) << program_.failure();
  const std::string start = program_.get("/start_en.html");
  EXPECT_TRUE(contains(start, "Port 2: Tagged &lt;disk&gt;</th>")) << start;
  EXPECT_TRUE(contains(start, "<span class=\"mark tag\">Tagged &lt;disk&gt;</span>")) << start;
  EXPECT_TRUE(contains(start, "Port 3: Port deactivated</th>")) << start;
  EXPECT_TRUE(contains(start, "<td>Port deactivated</td>")) << start;
  // The launcher's board has the LED pattern interface: no software blinker.
  EXPECT_FALSE(processHasThread(program_.programPid(), "Blinker"));
  EXPECT_FALSE(contains(program_.board("dump"), "legacy-led")) << program_.board("dump");
  // Inside the namespace: the page stays reachable while the link is down.
  const std::string address = program_.address();
  auto page = [&] {
    return lamps(program_.inNamespace("curl -s --max-time 5 http://" + address + "/start_en.html"));
  };
  EXPECT_TRUE(eventuallyWithin(10, [&] { return page() == "green|green|green|green"; })) << page();
  ASSERT_TRUE(contains(run("ip link set " + program_.hostInterface() + " down; echo done"), "done"));
  EXPECT_TRUE(eventuallyWithin(10, [&] { return page() == "green|green|red|red"; })) << page();
  run("ip link set " + program_.hostInterface() + " up");
  EXPECT_TRUE(eventuallyWithin(10, [&] { return page() == "green|green|green|green"; })) << page();
}

TEST_F(StartPageHost, RelayModelLampsFollowTheEventInputs) {
  HostModeOptions options;
  options.model = "p365";
  ASSERT_TRUE(program_.launch(options)) << program_.failure();
  auto page = [&] { return lamps(program_.get("/start_en.html")); };
  // Both inputs active (the simulated board's default): both red.
  EXPECT_TRUE(eventuallyWithin(10, [&] { return page() == "red|red||"; })) << page();
  EXPECT_TRUE(contains(program_.board("psu 1 0"), "ok"));
  EXPECT_TRUE(eventuallyWithin(10, [&] { return page() == "red|green||"; })) << page();
}

}  // namespace
