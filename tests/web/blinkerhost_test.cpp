// The software blinker of the built program in host mode, model p365 (its
// first port takes the launcher's hub; board 278 of p353 always has the
// LED driver) on a simulated board
// without the LED pattern interface ("legacy 1"): the
// status LED's steps read from the board's log over its control socket.
// The patterns follow the address and a USB client; signal 57 from outside
// runs the LED test, also while web clients keep the server busy.
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/program_child.h"
#include "web/support/hostmode_program.h"

namespace {

using webtest::eventuallyWithin;
using webtest::HostModeOptions;
using webtest::HostModeProgram;

// The patterns, '1' lit, one character a 250 ms step.
constexpr const char* kNoAddress = "00010101";
constexpr const char* kAddress = "000101";
constexpr const char* kTest = "01101010";  // the eight steps of the LED test
constexpr int kLedTestSignal = 57;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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

// A pattern and the start of its next round: enough steps to tell the
// patterns apart.
std::string recognisable(const char* pattern) {
  const std::string p = pattern;
  return p.size() == 1 ? std::string(4, p[0]) : p + p.substr(0, 4);
}

class BlinkerHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = HostModeProgram::missingFor();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }

  bool launch(std::vector<std::string> params = {}) {
    HostModeOptions options;
    options.model = "p365";
    options.board = "legacy 1\n";
    options.params = std::move(params);
    return program_.launch(options);
  }

  // The status LED's steps in the board's log so far ('1' lit).
  std::string steps() {
    std::istringstream dump(program_.board("dump"));
    std::string out;
    for (std::string line; std::getline(dump, line);) {
      const size_t at = line.find(" legacy-led 0x");
      if (at == std::string::npos) continue;
      const unsigned long word = std::strtoul(line.c_str() + at + 12, nullptr, 16);
      if ((word & 0x3000000) != 0x3000000 || (word & ~0x7000000ul) != 0) continue;
      out += (word >> 26) & 1 ? '1' : '0';
    }
    return out;
  }

  // Waits until the steps from mark on show text; its position there, or -1.
  int waitFor(size_t mark, const std::string& text, int seconds = 15) {
    int at = -1;
    eventuallyWithin(seconds, [&] {
      const std::string all = steps();
      const size_t found = mark <= all.size() ? all.find(text, mark) : std::string::npos;
      at = found == std::string::npos ? -1 : static_cast<int>(found - mark);
      return at >= 0;
    });
    return at;
  }

  HostModeProgram program_;
};

// Web clients that send a request and reset the connection at once, as
// fast as they can: the web server's connection threads stay busy.
class ResettingClients {
 public:
  explicit ResettingClients(const std::string& address) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    for (auto& thread : threads_) {
      thread = std::thread([this, to] {
        const std::string request = "GET /start_en.html HTTP/1.0\r\n\r\n";
        while (!stop_.load()) {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (fd < 0) break;
          if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          }
          ::close(fd);
          clients_.fetch_add(1);
        }
      });
    }
  }
  ~ResettingClients() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  int clients() const { return clients_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> clients_{0};
  std::thread threads_[4];
};

TEST_F(BlinkerHost, LinkLocalAddressAClientAndTheLedTestBySignal) {
  ASSERT_TRUE(launch()) << program_.failure();
  const pid_t pid = program_.programPid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(processHasThread(pid, "Blinker"));
  ASSERT_EQ(program_.address().rfind("169.254.", 0), 0u) << program_.address();

  // A link-local address is no address to the blinker.
  ASSERT_GE(waitFor(0, recognisable(kNoAddress)), 0) << steps();

  // The USB service has found the hub's devices once the page lists them.
  ASSERT_TRUE(eventuallyWithin(30, [&] { return contains(program_.get("/start_en.html"), "Loopback"); }))
      << program_.failure();
  // A client holds the loopback device (row 2, port 1): steady light, chosen
  // again within five steps of 250 ms (one more for the step under way and
  // one for this poll).
  const std::string clientOut = program_.root() + "/usbclient.out";
  const pid_t client = static_cast<pid_t>(std::atoi(
      run("timeout 60 stdbuf -oL " TEST_BINARY_DIR "/tools/usbclient --host " + program_.address() +
          " connect 2 1 40 >" + clientOut + " 2>&1 & echo $!")
          .c_str()));
  ASSERT_GT(client, 0);
  // The mark is taken before each look at the client's output, so it lies
  // before the moment the device was taken.
  size_t mark = steps().size();
  ASSERT_TRUE(eventuallyWithin(20, [&] {
    const size_t before = steps().size();
    std::ifstream out(clientOut);
    const std::string said((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    if (contains(said, "connected row 2 port 1")) return true;
    mark = before;
    return false;
  })) << run("cat " + clientOut);
  int at = waitFor(mark, recognisable("1"));
  ASSERT_GE(at, 0) << steps().substr(mark);
  EXPECT_LE(at, 7) << steps().substr(mark);

  ::kill(client, SIGTERM);
  mark = steps().size();
  EXPECT_GE(waitFor(mark, recognisable(kNoAddress)), 0) << steps().substr(mark);

  // Signal 57: the test pattern from its first step for eight steps, then
  // the normal pattern from its first.
  mark = steps().size();
  ASSERT_EQ(::kill(pid, kLedTestSignal), 0);
  at = waitFor(mark, std::string(kTest) + kNoAddress);
  ASSERT_GE(at, 0) << steps().substr(mark);
  EXPECT_LE(at, 2) << steps().substr(mark);
  const std::regex handlerLine(R"(testSigHandler\(57\) <[^>\n]*> shutdowns:-?\d+ sigInts:\d+)");
  auto handlerLines = [&] {
    int count = 0;
    const std::string log = program_.log();
    for (std::sregex_iterator i(log.begin(), log.end(), handlerLine), end; i != end; ++i) ++count;
    return count;
  };
  EXPECT_TRUE(eventuallyWithin(5, [&] { return handlerLines() == 1; })) << program_.log();

  // Twenty more while web clients keep the server's connection threads
  // busy: the signal lands on any thread, a busy one among them.
  {
    ResettingClients flood(program_.address());
    ASSERT_TRUE(eventuallyWithin(20, [&] { return flood.clients() > 50; }));
    for (int i = 0; i < 20; ++i) {
      ::kill(pid, kLedTestSignal);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    mark = steps().size();
    // Every signal is handled while the clients go on.
    EXPECT_TRUE(eventuallyWithin(20, [&] { return handlerLines() == 21; })) << handlerLines();
  }
  EXPECT_GE(waitFor(mark, recognisable(kNoAddress)), 0) << steps().substr(mark);
  EXPECT_TRUE(contains(program_.get("/start_en.html"), "Loopback"));
  EXPECT_EQ(program_.programPid(), pid) << "the program was not started again";
  // Every handler line is whole (it may follow another thread's text only
  // where that thread's write ended).
  const std::string log = program_.log();
  for (size_t at = log.find("testSigHandler"); at != std::string::npos; at = log.find("testSigHandler", at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_TRUE(std::regex_match(line, handlerLine)) << line;
  }
}

TEST_F(BlinkerHost, StaticAddressShowsTheAddressPattern) {
  ASSERT_TRUE(launch({"ip_addr = 192.0.2.10", "ip_mask = 255.255.255.0"})) << program_.failure();
  EXPECT_GE(waitFor(0, recognisable(kAddress)), 0) << steps();
}

}  // namespace
