// The software blinker on a simulated board without the LED pattern
// interface: its patterns, their re-evaluation, the LED test by signal 57
// and its end on MSG_QUIT.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/board/blinkertask.h"
#include "runtime/task/task.h"
#include "support/boardtestenv.h"
#include "usbserver/devices/usbdevicetable.h"

namespace {

constexpr const char* kNoAddress = "00010101";
constexpr const char* kAddress = "000101";
constexpr const char* kClient = "1";
constexpr const char* kTest = "01101010";  // the eight steps of the LED test

int blinkersRunning() {
  int count = 0;
  TLOCK();
  for (Task* t : taskTable)
    if (t != nullptr && std::string(t->name) == "Blinker") ++count;
  unlockTaskTable();
  return count;
}

class BlinkerTest : public BoardTestEnv {
 protected:
  void SetUp() override {
    BoardTestEnv::SetUp();
    ledTestCount = 0;
    sim_->setLegacyLedQueryAnswers(true);
    ASSERT_TRUE(device_->open());
    ASSERT_TRUE(device_->startUp(nullptr));
    ASSERT_TRUE(device_->blinkerNeeded());
    setParam("ip_addr", "");
  }

  void TearDown() override {
    if (blinkerId_ > 0) {
      postToTaskId(blinkerId_, TaskMessage{0, MSG_QUIT, 0, 0});
      EXPECT_TRUE(eventually([] { return blinkersRunning() == 0; })) << "MSG_QUIT ends the blinker";
    }
    usbDeviceTable[0].setRowState(UsbRowState::FREE);
    usbDeviceTable[0].port = 0;
    ledTestCount = 0;
    BoardTestEnv::TearDown();
  }

  void startBlinker() {
    BlinkerTask* task = new BlinkerTask(*device_);
    blinkerId_ = task->start(BLINKER_STACK);
    ASSERT_GT(blinkerId_, 0);
    ASSERT_TRUE(eventually([this] { return bits().size() > 0; })) << "the first step";
  }

  // The status LED's steps so far, '1' lit, from the legacy LED words.
  std::string bits() {
    std::string out;
    for (uint32_t word : sim_->legacyLedWords()) {
      if ((word & 0x3000000) != 0x3000000 || (word & ~0x7000000u) != 0) continue;
      out += (word >> 26) & 1 ? '1' : '0';
    }
    return out.substr(startUpWords_ <= out.size() ? startUpWords_ : 0);
  }

  // Waits until the steps after mark show text; its position there, or -1.
  int waitFor(size_t mark, const std::string& text) {
    int at = -1;
    eventually([&] {
      const std::string all = bits();
      const size_t found = mark <= all.size() ? all.find(text, mark) : std::string::npos;
      at = found == std::string::npos ? -1 : static_cast<int>(found - mark);
      return at >= 0;
    });
    return at;
  }

  // A pattern and the start of its next round: enough steps to tell the
  // patterns apart.
  static std::string recognisable(const char* pattern) {
    const std::string p = pattern;
    return p.size() == 1 ? std::string(4, p[0]) : p + p.substr(0, 4);
  }

  int blinkerId_ = -1;
  size_t startUpWords_ = 1;  // the start-up's own word 0x3000000
};

TEST_F(BlinkerTest, PatternsFollowTheAddressAndTheClientsAndAreChosenEveryFifthStep) {
  struct Case {
    const char* address;  // ip_addr
    bool client;          // a client holds the device of row 0
    const char* pattern;
  } cases[] = {
      {"", false, kNoAddress},
      {"192.168.7.10", false, kAddress},
      {"169.254.3.4", false, kNoAddress},
      {"192.168.7.10", true, kClient},
      {"192.168.7.10", false, kAddress},
  };
  startBlinker();
  const char* shown = kNoAddress;  // since the start
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + (c.client ? " client" : ""));
    const size_t mark = bits().size();
    setParam("ip_addr", c.address);
    usbDeviceTable[0].port = 1;
    usbDeviceTable[0].setRowState(c.client ? UsbRowState::IN_USE : UsbRowState::FREE);
    const int at = waitFor(mark, recognisable(c.pattern));
    ASSERT_GE(at, 0) << bits().substr(mark);
    // Chosen again within five steps (1.25 s), one more for the step that
    // was under way when the case changed; a new pattern starts at its first step.
    if (shown != c.pattern) {
      EXPECT_LE(at, 6) << bits().substr(mark);
    }
    shown = c.pattern;
  }
}

TEST_F(BlinkerTest, SignalRunsTheLedTestForEightStepsWhileStandardErrorIsFlooded) {
  setParam("ip_addr", "192.168.7.10");
  startBlinker();
  ASSERT_GE(waitFor(0, recognisable(kAddress)), 0);

  char path[] = "/tmp/blinkerstderrXXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  std::fflush(stderr);
  const int savedErr = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);

  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop.load()) std::fprintf(stderr, "flood line that keeps the stdio lock busy\n");
  });
  const size_t mark = bits().size();
  // On the flooding thread, in the middle of its fprintf calls.
  for (int i = 0; i < 20; ++i) {
    pthread_kill(flood.native_handle(), LED_TEST_SIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  flood.join();
  std::fflush(stderr);
  dup2(savedErr, STDERR_FILENO);
  close(savedErr);
  close(file);

  // The test pattern from its first step, then the normal one from its first.
  const int at = waitFor(mark, std::string(kTest) + kAddress);
  EXPECT_GE(at, 0) << bits().substr(mark);
  EXPECT_TRUE(eventually([] { return ledTestCount.load() == 0; }));

  std::ifstream in(path);
  std::string line;
  int handlerLines = 0;
  const std::regex expected(R"(testSigHandler\(57\) <NoTask> shutdowns:-?\d+ sigInts:\d+)");
  while (std::getline(in, line)) {
    const size_t start = line.find("testSigHandler");
    if (start == std::string::npos) continue;
    // A line may follow a flood line's text only at a write boundary: the
    // handler's own line is whole.
    EXPECT_TRUE(std::regex_match(line.substr(start), expected)) << line;
    ++handlerLines;
  }
  unlink(path);
  EXPECT_EQ(handlerLines, 20);
}

TEST_F(BlinkerTest, ABoardWithThePatternInterfaceStartsNoBlinker) {
  freshBoard();
  ASSERT_TRUE(device_->open());
  ASSERT_TRUE(device_->startUp(nullptr));
  ASSERT_FALSE(device_->blinkerNeeded());
  EXPECT_FALSE(startBlinkerFor(*device_));
  EXPECT_EQ(blinkersRunning(), 0);
}

}  // namespace
