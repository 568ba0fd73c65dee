// The wireless status through a stand-in for the wireless-extension
// queries, and the supplicant's child process with a stand-in program.
#include <iwlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "net/interface/netinterface.h"
#include "net/support/netfixture.h"
#include "net/wlan/supplicanttask.h"
#include "net/wlan/wirelessstatus.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "runtime/task/task.h"
#include "support/scratch_root.h"

namespace {

// Answers wireless-extension queries from fixed data and counts each request code in calls. When
// wireless is false, every request fails with -1. interfaceExists follows exists, rangeInfo always
// fails, and statistics reports quality only while hasStats is set.
class FakeWireless : public WirelessQueries {
 public:
  bool exists = true;
  bool wireless = true;
  bool hasStats = true;
  int quality = 50;
  std::map<int, int> calls;
  int request(int code, iwreq& req) override {
    ++calls[code];
    if (!wireless) return -1;
    switch (code) {
      case SIOCGIWNAME:
        std::strcpy(req.u.name, "IEEE 802.11");
        return 0;
      case SIOCGIWESSID:
        std::memcpy(req.u.essid.pointer, "HomeNet", 7);
        req.u.essid.flags = 1;
        return 0;
      case SIOCGIWAP: {
        const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        std::memcpy(req.u.ap_addr.sa_data, mac, 6);
        return 0;
      }
      case SIOCGIWRATE:
        req.u.bitrate.value = 54000000;
        return 0;
      case SIOCGIWMODE:
        // The test expects mode 2 to be shown as "Infrastructure".
        req.u.mode = 2;
        return 0;
      case SIOCGIWENCODE:
        // An encoding key is returned so that a test can check the info page never shows it.
        std::memcpy(req.u.data.pointer, "secretkey", 9);
        req.u.data.flags = 1;
        return 0;
      // The card's own MAC comes from private request 5; readWlanSerial reads it and calls counts
      // how often that happens.
      case SIOCIWFIRSTPRIV + 5: {
        const unsigned char mac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
        std::memcpy(req.u.name, mac, 6);
        return 0;
      }
      default:
        return -1;
    }
  }
  bool interfaceExists(const char*) override { return exists; }
  bool rangeInfo(const char*, iw_range&) override { return false; }
  bool statistics(const char*, iw_statistics& stats, const iw_range*, bool) override {
    if (!hasStats) return false;
    std::memset(&stats, 0, sizeof stats);
    // quality is cast to a byte, so values up to 255 arrive as given; the test sets 150 to check
    // the upper limit.
    stats.qual.qual = static_cast<uint8_t>(quality);
    stats.qual.level = 200;
    stats.qual.updated = IW_QUAL_QUAL_UPDATED;
    return true;
  }
};

// wifi_serial is saved and emptied, so readWlanSerial must fetch it through the query object. That
// object is installed for each test and removed in TearDown before the scratch root goes.
class WirelessStatusTest : public ScratchRoot {
 protected:
  void SetUp() override {
    ScratchRoot::SetUp();
    params_.save("wifi_serial");
    setParam("wifi_serial", "");
    setWirelessQueriesForTesting(&fake_);
  }
  void TearDown() override {
    setWirelessQueriesForTesting(nullptr);
    ScratchRoot::TearDown();
  }
  FakeWireless fake_;
  ParamRestorer params_;
};

// A missing interface gives -19. An interface that exists but does not answer wireless requests
// gives -95, and every accessor and the snapshot then hold empty values.
TEST_F(WirelessStatusTest, MissingOrWiredInterfaceReportsNothing) {
  fake_.wireless = false;
  fake_.exists = false;
  EXPECT_EQ(readWlanStatus("wlan0"), -19);
  EXPECT_EQ(wlanLinkQuality(), 0);
  EXPECT_EQ(wlanEssid(), "");
  EXPECT_EQ(wlanModeName(), "");
  EXPECT_EQ(wlanBitrateText(), "");
  EXPECT_EQ(wlanBssidText(), "");
  fake_.exists = true;
  EXPECT_EQ(readWlanStatus("eth0"), -95);
  const WlanStatusSnapshot s = takeWlanStatus();
  EXPECT_EQ(s.result, -95);
  EXPECT_EQ(s.essid, "");
}

// Quality is clamped to 0..100: 150 is shown as 100, and 0 and 70 pass through unchanged.
TEST_F(WirelessStatusTest, AccessorsReadTheLastStatus) {
  const struct {
    int quality, shown;
  } cases[] = {{0, 0}, {70, 70}, {100, 100}, {150, 100}};
  for (const auto& c : cases) {
    fake_.quality = c.quality;
    const WlanStatusSnapshot s = takeWlanStatus();
    ASSERT_EQ(s.result, 0);
    EXPECT_EQ(s.quality, c.shown) << c.quality;
    EXPECT_EQ(s.modeName, "Infrastructure");
    EXPECT_EQ(s.mode, 2);
    EXPECT_EQ(s.essid, "HomeNet");
    EXPECT_EQ(s.bitRate, "54 Mb/s");
    EXPECT_EQ(s.bssid, "02:11:22:33:44:55");
    EXPECT_NE(s.statisticsText.find("Quality"), std::string::npos) << s.statisticsText;
  }
  fake_.hasStats = false;
  EXPECT_EQ(takeWlanStatus().quality, 0);
  // The encoding key is read but never shown.
  EXPECT_EQ(wlanInfoPageText().find("secretkey"), std::string::npos);
}

// The second readWlanSerial call must not query the card again, so private request 5 is counted
// once. The info page lists both the card MAC and the access point's BSSID.
TEST_F(WirelessStatusTest, CardSerialIsReadOnce) {
  readWlanSerial();
  EXPECT_EQ(paramText("wifi_serial"), "02:aa:bb:cc:dd:ee");
  readWlanSerial();
  const std::string page = wlanInfoPageText();
  EXPECT_EQ(fake_.calls[SIOCIWFIRSTPRIV + 5], 1);
  EXPECT_NE(page.find("<TR><TD>CARDs MAC Addr: <TD> 02:aa:bb:cc:dd:ee  <TD>"), std::string::npos) << page;
  EXPECT_NE(page.find("<TR><TD>AP BSSID:     <TD>  02:11:22:33:44:55  <TD>"), std::string::npos) << page;
}

// Channels 1-13 map to 2407 + 5 × channel MHz, so 3 gives 2422. Channel 14 gives 2484. Channels 0,
// 15 and -1 give 0.
TEST_F(WirelessStatusTest, ChannelFrequencies) {
  const struct {
    int channel, mhz;
  } cases[] = {{1, 2412}, {3, 2422}, {13, 2472}, {14, 2484}, {0, 0}, {15, 0}, {-1, 0}};
  for (const auto& c : cases) EXPECT_EQ(wlanChannelFrequency(c.channel), c.mhz) << c.channel;
}

// The supplicant's child: its arguments, its exit status, and that it ends
// with the task.
class SupplicantChildTest : public ScratchRoot {
 protected:
  // The task reads the data root: it must be gone before the next test.
  static bool supplicantTaskGone() {
    // Polls up to 500 × 10 ms until signalOtherTasks reports no task named "WPA Supplicant".
    for (int i = 0; i < 500; ++i) {
      if (signalOtherTasks("WPA Supplicant", 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void SetUp() override {
    ScratchRoot::SetUp();
    // Only the path is set here; each test writes the script body and installs it through
    // writeScript.
    script_ = path("stand-in.sh");
  }
  void TearDown() override {
    setWpaSupplicantProgramForTesting("");
    ScratchRoot::TearDown();
  }
  // Writes an executable shell script and makes it the program that runWpaSupplicant starts.
  // TearDown sets the program back with an empty name.
  void writeScript(const std::string& body) {
    writeFile("stand-in.sh", "#!/bin/sh\n" + body);
    ::chmod(script_.c_str(), 0755);
    setWpaSupplicantProgramForTesting(script_.c_str());
  }
  std::string script_;
};

// The script writes its arguments and exits with 3, so runWpaSupplicant must return the child's
// exit status. The wired interface gets "-D wired" and the wireless one "-D wext", and both point
// their control paths into the data root. A program that does not exist gives 127.
TEST_F(SupplicantChildTest, RunsWithoutConfigurationAndReportsItsStatus) {
  writeScript("echo \"$@\" > " + path("args") + "\nexit 3\n");
  EXPECT_EQ(runWpaSupplicant(0, "eth0", nullptr, nullptr), 3);
  EXPECT_EQ(readFile("args"), "-i eth0 -D wired -C " + dir_ + "/var/wifi -g " + dir_ + "/var/wpactrl\n");
  EXPECT_EQ(runWpaSupplicant(1, "wlan0", nullptr, nullptr), 3);
  EXPECT_EQ(readFile("args"), "-i wlan0 -D wext -C " + dir_ + "/var/wifi -g " + dir_ + "/var/wpactrl\n");
  // Not a character device: no log file.
  writeFile("dev/klogdrv", "");
  EXPECT_EQ(runWpaSupplicant(1, "wlan0", nullptr, nullptr), 3);
  EXPECT_EQ(readFile("args").find("-f"), std::string::npos);
  setWpaSupplicantProgramForTesting(path("missing").c_str());
  EXPECT_EQ(runWpaSupplicant(1, "wlan0", nullptr, nullptr), 127);
}

TEST_F(SupplicantChildTest, ChildEndsWithTheTask) {
  // The pid is written to a temporary file and then renamed, so the test never reads half a
  // number. exec makes sleep keep that pid, so the pid is the child's.
  writeScript("echo $$ > " + path("pid.tmp") + "\nmv " + path("pid.tmp") + " " + path("pid") + "\nexec sleep 60\n");
  WpaSupplicantTask* task = new WpaSupplicantTask(0, "eth0");
  ASSERT_GT(task->start(65536), 0);
  const int id = task->id;
  std::string pid;
  for (int i = 0; i < 500 && pid.empty(); ++i) {
    pid = readFile("pid");
    if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(pid.empty());
  const pid_t child = static_cast<pid_t>(std::stol(pid));
  EXPECT_EQ(::kill(child, 0), 0);
  // After MSG_QUIT the child must be gone within 500 × 10 ms, and the task must leave as well
  // before the scratch root is removed.
  postToTaskId(id, TaskMessage{0, MSG_QUIT, 0, 0});
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(supplicantTaskGone());
}

// The first start gives 1 and the second gives 0, even though it names another interface.
TEST_F(SupplicantChildTest, StartedAtMostOnce) {
  writeScript("touch " + path("ran") + "\nexit 0\n");
  EXPECT_EQ(startWpaSupplicant(0, "eth0"), 1);
  EXPECT_EQ(startWpaSupplicant(1, "wlan0"), 0);
  // The stand-in must have run before the program is restored.
  struct stat st;
  for (int i = 0; i < 500 && ::stat(path("ran").c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(::stat(path("ran").c_str(), &st), 0);
  EXPECT_TRUE(supplicantTaskGone());
}

}  // namespace
