// The information pages: what their producers write, with texts from
// elsewhere made safe, and the load page's form.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "params/identity/productparams.h"
#include "platform/diag/loadsample.h"
#include "platform/diag/procfs.h"
#include "web/pages/htmlstreamer.h"
#include "web/pages/infocontent.h"
#include "web/pages/pagehandlers.h"
#include "web/pages/pagewriter.h"
#include "web/support/producer_output.h"
#include "web/support/settings_fixture.h"

namespace webtest {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// This file name carries markup, so the listing must show it only as escaped text and as a
// percent-encoded link.
const char kHostileName[] = "<img src=x onerror=alert(1)>";

// The fixture serves only the rows from rowsForTest: the info handlers and the download of
// /bin/cpu.bmp. SetUp and TearDown clear the load rings so samples never carry over between tests.
// TearDown also points the proc root back to the system's own /proc.
class InfoPages : public SettingsFixture {
 protected:
  std::vector<PageRow> rowsForTest() const override {
    return {
        {"soSimple", 0, PAGE_RAW, 0, nullptr, nullptr},
        {"/index.html", 0, PAGE_TEMPLATE, 0, nullptr, nullptr},
        {"/start.html", 2, PAGE_TEMPLATE, 1, nullptr, nullptr},
        {"/info/dir", 3, PAGE_RAW, 1, handleInfoDir, nullptr},
        {"/info/file", 3, PAGE_RAW, 1, handleInfoFile, nullptr},
        {"/info/dev", 3, PAGE_RAW, 1, handleInfoDev, nullptr},
        {"/info/filter", 3, PAGE_RAW, 1, handleInfoFilter, nullptr},
        {"/info/usb", 3, PAGE_RAW, 1, handleInfoUsb, nullptr},
        {"/info/wlan", 3, PAGE_RAW, 1, handleInfoWlan, nullptr},
        {"/bin/cpu.bmp", 0, PAGE_RAW, 0, serveDownload, nullptr},
    };
  }
  void SetUp() override {
    SettingsFixture::SetUp();
    clearLoadRings();
  }
  void TearDown() override {
    setProcRootForTesting(nullptr);
    clearLoadRings();
    SettingsFixture::TearDown();
  }
};

// Names with markup, '&' and spaces must appear escaped as text and percent-encoded in links. A
// file others may not read, and a fifo, show in brown with no link. The mode column shows the
// setuid and sticky bits. A symlink links to its target and shows its text after "->", while a
// dangling one is shown without a link.
TEST_F(InfoPages, DirectoryListingShowsOutsideNamesAsText) {
  const std::string d = dir_ + "/var/slot1";
  writeFile(d + "/" + kHostileName, "x", 0644);
  writeFile(d + "/a&b c.txt", "y", 0644);
  writeFile(d + "/private", "z", 0600);
  writeFile(d + "/setuid", "", 04755);
  std::filesystem::create_directories(d + "/sub dir");
  ::chmod((d + "/sub dir").c_str(), 01777);
  ::symlink("a&b c.txt", (d + "/link").c_str());
  ::symlink("/nowhere", (d + "/dangling").c_str());
  ::mkfifo((d + "/fifo").c_str(), 0666);

  // The working directory is read before and after the request, and the listing must leave it
  // unchanged.
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  const std::string page = bodyOf(get("/info/dir?/var/slot1"));
  char after[4096];
  ASSERT_NE(::getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after) << "the listing changed the working directory";

  EXPECT_TRUE(contains(page, "<h3>/var/slot1</h3>")) << page;
  EXPECT_TRUE(contains(page, "<a href=\"dir?/var\" style=\"color:darkblue;\">&lt;parent directory&gt;</a>")) << page;
  EXPECT_FALSE(contains(page, kHostileName)) << page;
  EXPECT_TRUE(contains(page, "<a href=\"file?/var/slot1/%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E\" "
                             "style=\"color:darkgreen;\"> &lt;img src=x onerror=alert(1)&gt; </a>"))
      << page;
  EXPECT_TRUE(contains(page, "file?/var/slot1/a%26b%20c.txt\" style=\"color:darkgreen;\"> a&amp;b c.txt </a>")) << page;
  EXPECT_TRUE(contains(page, "<td style=\"color:brown;\"> private </td>")) << page;
  EXPECT_TRUE(contains(page, "<td style=\"color:brown;\"> fifo </td>")) << page;
  EXPECT_TRUE(contains(page, "<td>-rwsr-xr-x</td>")) << page;
  EXPECT_TRUE(contains(page, "<td>drwxrwxrwt</td>")) << page;
  EXPECT_TRUE(contains(page, "dir?/var/slot1/sub%20dir\" style=\"color:darkblue;\"> sub dir </a>")) << page;
  EXPECT_TRUE(contains(page, "<a href=\"file?/var/slot1/a%26b%20c.txt\" style=\"color:darkgreen;\"> link </a> -> "
                             "a&amp;b c.txt</td>"))
      << page;
  EXPECT_TRUE(contains(page, "<td style=\"color:brown;\"> dangling -> /nowhere</td>")) << page;

  // Without a query: the root, with no parent link.
  const std::string root = bodyOf(get("/info/dir"));
  EXPECT_TRUE(contains(root, "<h3>/</h3>")) << root;
  EXPECT_FALSE(contains(root, "parent directory")) << root;
  EXPECT_TRUE(contains(root, "dir?/var\"")) << root;
  // /proc is the system's own; its parent is the root.
  const std::string proc = bodyOf(get("/info/dir?/proc"));
  EXPECT_TRUE(contains(proc, "<a href=\"dir?/\" style=\"color:darkblue;\">&lt;parent directory&gt;</a>")) << proc;
  // Dots never climb above the root.
  EXPECT_TRUE(contains(bodyOf(get("/info/dir?/../../var/./slot1/")), "<h3>/var/slot1</h3>"));
  // The "%3C" decodes to '<' in the requested path, and the scandir error text shows it escaped
  // again.
  const std::string missing = bodyOf(get("/info/dir?/no%3Cwhere"));
  EXPECT_TRUE(contains(missing, "<pre>scandir(\"/no&lt;where\"): ")) << missing;
}

// Each round runs two listings in parallel threads over 400 files each and checks every 37th name.
// The test fails if either listing shows a name from the other directory or reports a stat( error.
TEST_F(InfoPages, TwoListingsAtOnceEachListTheirOwn) {
  for (int i = 0; i < 400; ++i) {
    writeFile(dir_ + "/one/a" + std::to_string(i), "", 0644);
    writeFile(dir_ + "/two/b" + std::to_string(i), "", 0644);
  }
  for (int round = 0; round < 3; ++round) {
    std::string first, second;
    std::thread other([&] { second = produce(streamDirectoryListing, "/two"); });
    first = produce(streamDirectoryListing, "/one");
    other.join();
    for (int i = 0; i < 400; i += 37) {
      EXPECT_TRUE(contains(first, "> a" + std::to_string(i) + " <")) << i;
      EXPECT_TRUE(contains(second, "> b" + std::to_string(i) + " <")) << i;
    }
    EXPECT_FALSE(contains(first, "stat(")) << first.substr(0, 2000);
    EXPECT_FALSE(contains(second, "stat(")) << second.substr(0, 2000);
    EXPECT_FALSE(contains(first, "> b1 <"));
    EXPECT_FALSE(contains(second, "> a1 <"));
  }
}

// The file is served as text/plain only while its mode lets others read it. After chmod 0600 the
// body is exactly "Access denied".
TEST_F(InfoPages, FileShowsOnlyWhatOthersMayRead) {
  writeFile(dir_ + "/etc/params.dat", "admin_name = Admin\n", 0644);
  const std::string answer = get("/info/file?/etc/params.dat");
  EXPECT_TRUE(contains(answer, "Content-Type: text/plain")) << answer;
  EXPECT_EQ(bodyOf(answer), "admin_name = Admin\n");
  ::chmod((dir_ + "/etc/params.dat").c_str(), 0600);
  EXPECT_EQ(bodyOf(get("/info/file?/etc/params.dat")), "Access denied");
}

// Against the real /proc, this process's pid must be linked as a directory.
TEST_F(InfoPages, ThreadTableEscapesProcessTextsAndShowsTasksWithTheirThreads) {
  // The system's own /proc: this program's tasks show with their threads.
  std::string page = produce(writeThreadTable, nullptr);
  EXPECT_TRUE(contains(page, "Thread Information Table")) << page.substr(0, 1000);
  EXPECT_TRUE(contains(page, "<td>HTTPD</td>") || contains(page, "<td>TestStream</td>")) << page;
  EXPECT_TRUE(contains(page, "<a href=\"dir?/proc/" + std::to_string(getpid()) + "\" target=\"_blank\">")) << page;

  // A fixture /proc with hostile texts.
  const std::string proc = dir_ + "/fixproc";
  writeFile(proc + "/7/status", "Name:\t<script>x</script>\nPPid:\t1\nThreads:\t1\n", 0644);
  // The cmdline holds 17 bytes with NUL separators, and only the text before the first NUL
  // appears, with quotes and '&' escaped.
  writeFile(proc + "/7/cmdline", std::string("/bin/\"evil\"&\0arg\0", 17), 0644);
  setProcRootForTesting(proc.c_str());
  page = produce(writeThreadTable, nullptr);
  EXPECT_FALSE(contains(page, "<script>x")) << page;
  EXPECT_TRUE(contains(page, ">&lt;script&gt;x&lt;/script&gt;</a>")) << page;
  EXPECT_TRUE(contains(page, "<td>/bin/&quot;evil&quot;&amp;</td>")) << page;
}

// The first row of an interface carries its name, and the later rows leave it blank. Each row
// pairs one receive figure with the matching transmit figure eight columns on: bytes 1000/2000,
// multicast 8/16. The loopback interface is left out.
TEST_F(InfoPages, InterfaceCountersFromProcNetDev) {
  const std::string proc = dir_ + "/fixproc";
  writeFile(proc + "/net/dev",
            "Inter-|   Receive                                                |  Transmit\n"
            " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
            "carrier compressed\n"
            "    lo: 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n"
            "  eth0: 1000 20 3 4 5 6 7 8 2000 40 11 12 13 14 15 16\n",
            0644);
  setProcRootForTesting(proc.c_str());
  const std::string page = produce(writeNetInterfaceStats, nullptr);
  EXPECT_TRUE(contains(page, "<H3> Net interface statistics </H3>")) << page;
  EXPECT_TRUE(contains(page, "<tr><td>eth0</td><td>bytes</td><td>1000</td><td>2000</td></tr>")) << page;
  EXPECT_TRUE(contains(page, "<tr><td></td><td>packets</td><td>20</td><td>40</td></tr>")) << page;
  EXPECT_TRUE(contains(page, "<tr><td></td><td>multicast</td><td>8</td><td>16</td></tr>")) << page;
  EXPECT_FALSE(contains(page, "<td>lo</td>")) << page;
}

TEST_F(InfoPages, FilterTableShowsFilterTextsAsText) {
  setParam("ip_filter_1", "10.*");
  setParam("ip_filter_on_1", "on");
  setParam("ip_filter_2", "<b>1</b>");
  setParam("ip_filter_on_2", "on");
  const std::string page = bodyOf(get("/info/filter"));
  EXPECT_TRUE(contains(page, "<tr><td>1</td><td>&radic;</td><td>10.*</td><td> IpAddr:10.0.0.0  IpMask:255.0.0.0 </td>"))
      << page;
  EXPECT_TRUE(contains(page, "<tr><td>2</td><td>&radic;</td><td>&lt;b&gt;1&lt;/b&gt;</td><td>mismatch</td>")) << page;
  EXPECT_FALSE(contains(page, "<b>1</b>")) << page;
  EXPECT_TRUE(contains(page, "Protection level is")) << page;
}

TEST_F(InfoPages, LoadFormStoresTheSamplingPeriodAndClearsTheRings) {
  const std::string proc = dir_ + "/fixproc";
  writeFile(proc + "/meminfo", "MemTotal: 100 kB\nMemFree: 50 kB\nBuffers: 0 kB\nCached: 0 kB\n", 0644);
  setProcRootForTesting(proc.c_str());
  // Between the two samples user time rises by 2 and idle time stays, so the whole interval counts
  // as busy. The ring then holds one entry, whose value is 128.
  auto sampleTwice = [&] {
    writeFile(proc + "/stat", "cpu  1 0 0 1 0 0 0\n", 0644);
    sampleSystemLoad();
    writeFile(proc + "/stat", "cpu  3 0 0 1 0 0 0\n", 0644);
    sampleSystemLoad();
    LoadRings r;
    copyLoadRings(&r);
    return r.loadRingIndex == 1 && r.cpuLoadRing[0] == 128;
  };
  struct Case {
    const char* form;
    const char* stored;
    bool cleared;
  } cases[] = {
      {"pollI=0", "0", true},
      {"pollI=5000", "0", true},  // out of range: cleared, the value stays
      {"pollI=0", "0", false},    // unchanged: nothing happens
      {"pollI=x", "0", false},
      {"pollI=7", "7", true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(sampleTwice());
    const std::string page = bodyOf(post("/info/dev", c.form));
    EXPECT_TRUE(contains(page, "<H3> CPU/Memory load </H3>")) << page;
    EXPECT_EQ(param("cpuLoadPoll"), c.stored) << c.form;
    LoadRings r;
    copyLoadRings(&r);
    EXPECT_EQ(r.loadRingIndex == 0 && r.cpuLoadRing[0] == 0, c.cleared) << c.form;
    clearLoadRings();
  }
  EXPECT_TRUE(contains(savedFile(), "cpuLoadPoll = 7")) << savedFile();
  // The form's value shows the stored period; the picture is served.
  EXPECT_TRUE(contains(bodyOf(get("/info/dev")), "name=\"pollI\" type=\"text\" size=\"3\" value=\"7\""));
  // The picture is a fixed 12406 bytes.
  EXPECT_EQ(bodyOf(get("/bin/cpu.bmp")).size(), 12406u);

  // A foreign page cannot change the period, not even by GET.
  const std::string refused = exchange("GET /info/dev?pollI=9 HTTP/1.0\r\nReferer: http://evil.example/\r\n\r\n");
  EXPECT_TRUE(contains(refused, " 403 ")) << refused;
  EXPECT_EQ(param("cpuLoadPoll"), "7");
}

TEST_F(InfoPages, UsbAndWlanPagesShowTheirFrames) {
  // The product parameters are copied first and restored before the WLAN page, so the changed port
  // count affects only the USB page.
  const ProductParams saved = productParams();
  productParams().usb_ports_phy = 4;
  const std::string usb = bodyOf(get("/info/usb"));
  EXPECT_TRUE(contains(usb, "<tr><th>Devs/Slot</th><th>1</th>")) << usb;
  EXPECT_TRUE(contains(usb, "<h4> ZOV Population Urbs:")) << usb;
  EXPECT_TRUE(contains(usb, "<tr><td>attached</td><td>0</td><td>0</td><td>0</td><td>0</td></tr>")) << usb;
  EXPECT_TRUE(contains(usb, "</html>")) << usb;
  productParams() = saved;
  const std::string wlan = bodyOf(get("/info/wlan"));
  EXPECT_TRUE(contains(wlan, "----- Connection State -----")) << wlan;
  EXPECT_TRUE(contains(wlan, "CARDs MAC Addr:")) << wlan;
}

// The single quote is escaped too, as &#39;. Link encoding keeps '/', letters, '~', '.', '_' and
// '-', and percent-encodes every other byte, including each byte of a UTF-8 character.
TEST(PageText, EscapingAndLinkEncoding) {
  EXPECT_EQ(htmlEscaped("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
  EXPECT_EQ(linkEncoded("/tmp/a b?c&d=e#f%+\xc3\xa4~._-"), "/tmp/a%20b%3Fc%26d%3De%23f%25%2B%C3%A4~._-");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "/"}, {"/", "/"}, {"//a//b/", "/a/b"}, {"/a/./b/..", "/a"}, {"/../..", "/"}, {"a/b", "/a/b"}};
  for (const Case& c : cases) EXPECT_EQ(normaliseListingPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace webtest
