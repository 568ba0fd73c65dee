// The information pages of the program in host mode, as an administrator
// on the LAN sees them: every page in headless Chromium in English and
// German, texts from plugged devices and memory cards as text, the thread,
// interface and filter pages against the system, the load form and the
// load picture against the system's own CPU figures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "web/support/hostmode_program.h"

namespace {

namespace fs = std::filesystem;

using webtest::eventuallyWithin;
using webtest::HostModeOptions;
using webtest::HostModeProgram;

const std::string kShots = TEST_BINARY_DIR "/artefacts/web_pages/info";
const std::string kTools = TEST_SOURCE_DIR "/tests/web/tools/";
constexpr int kWidth = 768;
constexpr int kHeight = 128;
constexpr size_t kBmpSize = 12406;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool pixel(const std::string& bmp, int x, int y) {
  const int d = x + y * kWidth;
  return (static_cast<unsigned char>(bmp[118 + d / 8]) & (0x80 >> (d % 8))) != 0;
}

// Set pixels that are not part of the dashed lines.
int drawnPixels(const std::string& bmp) {
  int count = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      if (pixel(bmp, x, y) && !((y == 32 || y == 64 || y == 96) && x % 8 < 4)) ++count;
  return count;
}

// The CPU bar of a column: rows from the bottom up to the first gap of
// three rows (a memory point makes a gap of one or two).
int barHeight(const std::string& bmp, int x) {
  for (int y = 0; y < kHeight; ++y)
    if (!pixel(bmp, x, y) && (y + 1 >= kHeight || !pixel(bmp, x, y + 1)) && (y + 2 >= kHeight || !pixel(bmp, x, y + 2)))
      return y;
  return kHeight;
}

// busy (user + nice + system) and total of the first line of /proc/stat.
bool cpuTimes(const std::string& stat, double* busy, double* total) {
  std::istringstream in(stat);
  std::string cpu;
  double v[7];
  if (!(in >> cpu) || cpu != "cpu") return false;
  for (double& value : v)
    if (!(in >> value)) return false;
  *busy = v[0] + v[1] + v[2];
  *total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6];
  return true;
}

// "name: rx0 .. rx7 tx0 .. tx7" of an interface in /proc/net/dev.
std::vector<unsigned long long> counters(const std::string& dev, const std::string& name) {
  std::istringstream in(dev);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string n = line.substr(0, colon);
    n.erase(0, n.find_first_not_of(' '));
    if (n != name) continue;
    std::istringstream values(line.substr(colon + 1));
    std::vector<unsigned long long> out(16);
    for (auto& v : out) values >> v;
    return out;
  }
  return {};
}

class InfoPagesHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing =
        HostModeProgram::missingFor({"/usr/bin/chromium", "/usr/bin/chromedriver", "file", "curl"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    if (std::system("/usr/bin/python3 -c 'import selenium' >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs python3-selenium";
    fs::create_directories(kShots);
  }

  std::string bmpAfterLoadPage(const std::string& form = "") {
    const std::string base = "http://" + program_.address();
    if (form.empty())
      program_.get("/info/dev");
    else
      program_.postForm("/info/dev", form);
    const std::string file = program_.root() + "/picture.bmp";
    run("curl -s --max-time 10 -o " + file + " " + base + "/bin/cpu.bmp");
    return readFile(file);
  }

  HostModeProgram program_;
};

TEST_F(InfoPagesHost, PagesTextsCountersAndTheLoadPicture) {
  HostModeOptions options;
  options.params = {"cpuLoadPoll = 1",    "ip_filter_1 = 192.168.1.*", "ip_filter_on_1 = on",
                    "ip_filter_2 = 10.*", "ip_filter_on_2 = on",       "ip_filter_3 = 172.16.*"};
  ASSERT_TRUE(program_.launch(options)) << program_.failure();
  const std::string base = "http://" + program_.address();
  ASSERT_TRUE(eventuallyWithin(30, [&] { return contains(program_.get("/start.html"), "Loopback"); }))
      << program_.failure();

  // Texts from outside: a device's product string and a file on the card.
  EXPECT_TRUE(contains(program_.usbHost("plug 1-1.4 loopback product=<script>x</script>"), "ok"));
  fs::create_directories(program_.root() + "/var/slot1");
  std::ofstream(program_.root() + "/var/slot1/<img src=x onerror=alert(1)>") << "card";
  ASSERT_TRUE(eventuallyWithin(20, [&] { return contains(program_.get("/info/usb"), "&lt;script&gt;x"); }))
      << program_.get("/info/usb");
  const std::string usb = program_.get("/info/usb");
  EXPECT_FALSE(contains(usb, "<script>x")) << usb;
  EXPECT_TRUE(contains(usb, "<tr><th>Devs/Slot</th><th>1</th>")) << usb;
  const std::string card = program_.get("/info/dir?/var/slot1");
  EXPECT_FALSE(contains(card, "<img src=x")) << card;
  EXPECT_TRUE(contains(card, "&lt;img src=x onerror=alert(1)&gt;")) << card;

  // Every page in the browser, English then German.
  std::string pages;
  for (const char* lang : {"en", "de"})
    for (const char* page : {"/info/index_%s.html", "/info/threads_%s", "/info/filter_%s", "/info/usb_%s",
                             "/info/dir_%s", "/info/dir_%s?/var/slot1", "/info/file_%s?/etc/params.dat",
                             "/info/net_%s", "/info/dev_%s", "/info/wlan_%s", "/sitemap_%s.html"}) {
      char path[128];
      std::snprintf(path, sizeof path, page, lang);
      pages += std::string(" '") + path + "'";
    }
  const std::string browser = run("timeout 400 /usr/bin/python3 " + kTools + "info_pages.py " + base + " " + kShots + pages);
  EXPECT_TRUE(contains(browser, "page: /sitemap_de.html")) << browser;
  std::istringstream browserLines(browser);
  for (std::string line; std::getline(browserLines, line);)
    EXPECT_EQ(line.rfind("page: ", 0), 0u) << line;
  // The index names every page and is reached from the site map.
  const std::string index = program_.get("/info/index_de.html");
  for (const char* link : {"/info/threads_de", "/info/dev_de", "/info/net_de", "/info/filter_de", "/info/usb_de",
                           "/info/dir?/", "/info/wlan_de", "Geräteinformationen"}) {
    EXPECT_TRUE(contains(index, link)) << link << "\n" << index;
  }
  EXPECT_TRUE(contains(program_.get("/sitemap_en.html"), "/info/index_en.html"));

  // The root without a query; the parameter file by its mode.
  EXPECT_TRUE(contains(program_.get("/info/dir"), "<h3>/</h3>"));
  const std::string params = program_.root() + "/etc/params.dat";
  ::chmod(params.c_str(), 0600);
  EXPECT_EQ(program_.get("/info/file?/etc/params.dat"), "Access denied");
  ::chmod(params.c_str(), 0644);
  EXPECT_TRUE(contains(program_.get("/info/file?/etc/params.dat"), "cpuLoadPoll = 1"));
  ::chmod(params.c_str(), 0600);

  // Every thread of the program by its name.
  const pid_t pid = program_.programPid();
  ASSERT_GT(pid, 0);
  const std::string threads = program_.get("/info/threads");
  const std::string names = run("cat /proc/" + std::to_string(pid) + "/task/*/comm");
  std::istringstream nameLines(names);
  std::string name;
  int named = 0;
  while (std::getline(nameLines, name)) {
    if (name.empty()) continue;
    ++named;
    EXPECT_TRUE(contains(threads, ">" + name + "</a>")) << name << "\n" << threads;
  }
  EXPECT_GT(named, 3) << names;

  // The interface counters lie between the namespace's figures before and after.
  const std::string before = program_.inNamespace("cat /proc/net/dev");
  const std::string net = program_.get("/info/net");
  const std::string after = program_.inNamespace("cat /proc/net/dev");
  const auto low = counters(before, "eth0");
  const auto high = counters(after, "eth0");
  ASSERT_EQ(low.size(), 16u) << before;
  static const char* const kNames[] = {"bytes", "packets", "errors", "drop", "fifo", "frames", "compressed", "multicast"};
  for (int i = 0; i < 8; ++i) {
    const std::string row = std::string("<td>") + (i == 0 ? "eth0" : "") + "</td><td>" + kNames[i] + "</td><td>";
    const size_t at = net.find(row);
    ASSERT_NE(at, std::string::npos) << kNames[i] << "\n" << net;
    unsigned long long rx = 0, tx = 0;
    ASSERT_EQ(std::sscanf(net.c_str() + at + row.size(), "%llu</td><td>%llu", &rx, &tx), 2) << kNames[i];
    EXPECT_TRUE(low[i] <= rx && rx <= high[i]) << kNames[i] << " " << low[i] << " " << rx << " " << high[i];
    EXPECT_TRUE(low[8 + i] <= tx && tx <= high[8 + i]) << kNames[i] << " " << low[8 + i] << " " << tx;
  }

  // Two filters that are on, the third off.
  const std::string filter = program_.get("/info/filter");
  EXPECT_TRUE(contains(filter, "<tr><td>1</td><td>&radic;</td><td>192.168.1.*</td>")) << filter;
  EXPECT_TRUE(contains(filter, "<tr><td>2</td><td>&radic;</td><td>10.*</td>")) << filter;
  EXPECT_TRUE(contains(filter, "<tr><td>3</td><td>&nbsp</td><td>172.16.*</td>") ||
              contains(filter, "<tr><td>3</td><td>&nbsp;</td><td>172.16.*</td>"))
      << filter;

  // Two listings of different directories at once each list their own.
  for (const char* d : {"one", "two"}) {
    fs::create_directories(program_.root() + "/var/" + d);
    for (int i = 0; i < 1500; ++i) std::ofstream(program_.root() + "/var/" + d + "/" + d + std::to_string(i));
  }
  const std::string out1 = program_.root() + "/list1.html", out2 = program_.root() + "/list2.html";
  run("curl -s --max-time 30 -o " + out1 + " '" + base + "/info/dir?/var/one' & curl -s --max-time 30 -o " + out2 +
      " '" + base + "/info/dir?/var/two' & wait");
  const std::string list1 = readFile(out1), list2 = readFile(out2);
  EXPECT_TRUE(contains(list1, "> one1499 <") && !contains(list1, "> two") && !contains(list1, "stat(")) << list1.size();
  EXPECT_TRUE(contains(list2, "> two1499 <") && !contains(list2, "> one") && !contains(list2, "stat(")) << list2.size();

  // The load picture: a 768 x 128 one-bit BMP with samples drawn.
  ASSERT_TRUE(eventuallyWithin(20, [&] { return drawnPixels(bmpAfterLoadPage()) > 3; }));
  std::string bmp = bmpAfterLoadPage();
  ASSERT_EQ(bmp.size(), kBmpSize);
  EXPECT_TRUE(contains(run("file " + program_.root() + "/picture.bmp"), "768 x 128 x 1")) << run("file " + program_.root() + "/picture.bmp");
  EXPECT_TRUE(contains(run("file " + program_.root() + "/picture.bmp"), "PC bitmap"));

  // A busy loop for 10 s: the newest columns follow the busy share that
  // /proc/stat shows over the same seconds.
  double busy0 = 0, total0 = 0, busy1 = 0, total1 = 0;
  ASSERT_TRUE(cpuTimes(readFile("/proc/stat"), &busy0, &total0));
  program_.inNamespace("timeout 10 sh -c 'while :; do :; done'; true");
  ASSERT_TRUE(cpuTimes(readFile("/proc/stat"), &busy1, &total1));
  bmp = bmpAfterLoadPage();
  ASSERT_EQ(bmp.size(), kBmpSize);
  const double share = (busy1 - busy0) / (total1 - total0);
  double bars = 0;
  int columns = 0;
  for (int x = kWidth - 9; x < kWidth - 1; ++x) {
    bars += barHeight(bmp, x);
    ++columns;
  }
  const double shown = bars / columns / kHeight;
  EXPECT_NEAR(shown, share, 0.10) << "picture " << shown << " /proc/stat " << share;
  std::printf("busy share: picture %.3f, /proc/stat %.3f\n", shown, share);

  // The form: 0 is stored and clears the rings; 5000 clears, the value stays.
  bmp = bmpAfterLoadPage("pollI=0");
  EXPECT_TRUE(program_.paramsFileHas("cpuLoadPoll", "0")) << program_.paramsValue("cpuLoadPoll");
  EXPECT_EQ(drawnPixels(bmp), 0);
  bmpAfterLoadPage("pollI=1");
  EXPECT_TRUE(program_.paramsFileHas("cpuLoadPoll", "1"));
  ASSERT_TRUE(eventuallyWithin(20, [&] { return drawnPixels(bmpAfterLoadPage()) > 3; }));
  bmp = bmpAfterLoadPage("pollI=5000");
  EXPECT_EQ(drawnPixels(bmp), 0);
  EXPECT_TRUE(program_.paramsFileHas("cpuLoadPoll", "1")) << program_.paramsValue("cpuLoadPoll");
}

}  // namespace
