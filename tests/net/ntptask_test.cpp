// The time client against a hand-made server (plain sockets) and against
// chrony: what it sends, which replies it takes, when it tries again, the
// time zone after a commit, and how a clock step moves the program's times.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/dhcp/dhcplease.h"
#include "net/support/netfixture.h"
#include "net/time/ntptask.h"
#include "net/time/timezone.h"
#include "platform/clock/wallclock.h"
#include "runtime/hooks.h"
#include "runtime/task/uptime.h"

namespace {

using namespace std::chrono_literals;

// The program clock moves only when a test moves it.
std::atomic<int64_t> fakeTicks{500000};
// Installed as the board tick source; reads never fail. Ticks are hundredths of a second: moving
// them by kNtpRetrySeconds * 100 passes the retry interval.
bool readFakeTicks(int64_t* cs) {
  *cs = fakeTicks.load();
  return true;
}
// Installed as the wall-clock tick follower in one test: a clock step of stepCs is added to the
// fake counter, as a counter tied to the wall clock would move.
void moveFakeTicks(int64_t stepCs, void*) { fakeTicks.fetch_add(stepCs); }

// 2030-01-01 00:00:00 UTC, ahead of the host's clock.
constexpr int64_t kServerUnixTime = 1893456000LL;

// Sets the shared flag from its destructor, so a test learns that the task has ended; the flag is
// held by shared pointer so it stays readable once the task object is gone.
class ObservedNtpTask : public NtpTask {
 public:
  ObservedNtpTask(InterfaceView* nif, std::shared_ptr<std::atomic<bool>> gone) : NtpTask(nif), gone_(gone) {}
  ~ObservedNtpTask() override { gone_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> gone_;
};

// Polls every 5 ms; returns false once the limit has passed with the condition still false.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Binds a UDP socket to the given address and port; when bind fails, the socket is closed and -1
// returned.
int udpSocket(const char* address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  inet_pton(AF_INET, address, &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Byte 0 carries leap, version and mode, byte 1 the stratum, bytes 40 to 43 the transmit seconds
// big-endian from the NTP epoch, hence kNtpToUnixSeconds. The fraction stays zero, so the set
// clock shows 0 microseconds. -kNtpToUnixSeconds yields a zero word; sizes below 44 omit the
// timestamp.
std::vector<uint8_t> serverReply(uint8_t first, uint8_t stratum, int64_t unixSeconds, size_t size = 48) {
  std::vector<uint8_t> r(size, 0);
  r[0] = first;
  r[1] = stratum;
  const uint32_t word = static_cast<uint32_t>((unixSeconds + kNtpToUnixSeconds) & 0xffffffffLL);
  if (size >= 44) {
    r[40] = static_cast<uint8_t>(word >> 24);
    r[41] = static_cast<uint8_t>(word >> 16);
    r[42] = static_cast<uint8_t>(word >> 8);
    r[43] = static_cast<uint8_t>(word);
  }
  return r;
}

class NtpTaskTest : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    if (IsSkipped()) return;
    // The parameters this fixture changes are saved before any change; TZ is kept separately and
    // restored in TearDown.
    for (const char* key : {"ntp", "ntp_server", "ntp_update", "ntp_tzone", "dns"}) params_.save(key);
    const char* tz = std::getenv("TZ");
    savedTz_ = tz ? tz : "";
    ASSERT_TRUE(PrivateNetwork::run("ip link set lo up && ip link set eth0 up && ip link set peer0 up && "
                                    "ip addr add 10.7.0.1/24 dev eth0"));
    // The wall clock is simulated and starts with no follower, and program time comes from
    // fakeTicks, so only moveClock advances it.
    resetSimulatedWallClock();
    setWallClockTickFollower(nullptr, nullptr);
    setBoardTickSource(readFakeTicks);
    setParam("ntp", "on");
    setParam("ntp_server", "10.7.0.2");
    setParam("ntp_update", "60");
    setParam("ntp_tzone", "CET/CEST (EU)");
  }
  void TearDown() override {
    // The task is stopped before sockets close and the tick source is removed, so it never runs
    // against a half torn-down set-up.
    stopTask();
    if (!IsSkipped()) {
      setWallClockTickFollower(nullptr, nullptr);
      setBoardTickSource(nullptr);
      if (serverFd_ >= 0) ::close(serverFd_);
      if (otherFd_ >= 0) ::close(otherFd_);
      if (chronyPid_ > 0) ::kill(chronyPid_, SIGTERM);
      if (!peerNamespace_.empty()) PrivateNetwork::run("ip netns del " + peerNamespace_);
      // The commit test changes the process's zone; restoring TZ and calling tzset undoes that.
      setenv("TZ", savedTz_.c_str(), 1);
      tzset();
    }
    NetworkTest::TearDown();
  }

  void startTask(int64_t replyTimeoutCs) {
    // A fresh flag per task, so a true left by the previous task cannot satisfy stopTask.
    gone_ = std::make_shared<std::atomic<bool>>(false);
    task_ = new ObservedNtpTask(&nif_, gone_);
    // Reply timeout in hundredths of a second: 100 is one second.
    task_->setReplyTimeoutCs(replyTimeoutCs);
    ASSERT_GT(task_->start(20480), 0);
  }
  void stopTask() {
    if (!task_) return;
    TaskMessage quit{0, MSG_QUIT, 0, 0};
    task_->post(quit);
    // MSG_QUIT must end the task within waitFor's 10 s; only then is the pointer dropped.
    EXPECT_TRUE(waitFor([&] { return gone_->load(); }));
    task_ = nullptr;
  }

  // The hand-made server on 10.7.0.2:123, and another sender on 10.7.0.3.
  void startServer() {
    ASSERT_TRUE(PrivateNetwork::run("ip addr add 10.7.0.2/24 dev peer0 && ip addr add 10.7.0.3/24 dev peer0"));
    serverFd_ = udpSocket("10.7.0.2", 123);
    otherFd_ = udpSocket("10.7.0.3", 123);
    ASSERT_GE(serverFd_, 0);
    ASSERT_GE(otherFd_, 0);
  }
  // The next request within the limit: its bytes (empty when none came).
  std::vector<uint8_t> nextRequest(int limitMs = 10000) {
    pollfd p{serverFd_, POLLIN, 0};
    // A timeout or poll error yields an empty vector.
    if (::poll(&p, 1, limitMs) <= 0) return {};
    std::vector<uint8_t> bytes(512);
    socklen_t length = sizeof client_;
    // recvfrom stores the request's source in client_, so answer() replies to the port the task
    // sent from; nextRequest must therefore come before answer.
    const ssize_t n =
        ::recvfrom(serverFd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&client_), &length);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
  }
  void answer(int fd, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&client_), sizeof client_),
              static_cast<ssize_t>(bytes.size()));
  }
  // Moves program time only; the wall clock is simulated separately.
  void moveClock(int64_t cs) { fakeTicks.fetch_add(cs); }

  ObservedNtpTask* task_ = nullptr;
  std::shared_ptr<std::atomic<bool>> gone_;
  int serverFd_ = -1;
  int otherFd_ = -1;
  sockaddr_in client_{};
  std::string savedTz_;
  std::string peerNamespace_;
  pid_t chronyPid_ = -1;
};

TEST_F(NtpTaskTest, ImplausibleRepliesLeaveTheClockAndTheNextTryFollowsFifteenSecondsLater) {
  startServer();
  // A one-second reply timeout lets each try without a plausible reply end soon.
  startTask(100);
  const std::vector<uint8_t> request = nextRequest();
  std::vector<uint8_t> expected(48, 0);
  expected[0] = 0x0B;
  expected[2] = 4;
  // Any change to the client's 48-byte request fails here.
  ASSERT_EQ(request, expected);

  // The server's own address but port 1123, to show the source port is checked too.
  const int otherPort = udpSocket("10.7.0.2", 1123);
  ASSERT_GE(otherPort, 0);
  struct Case {
    const char* what;
    int fd;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"kiss-o'-death (stratum 0)", serverFd_, serverReply(0x24, 0, kServerUnixTime)},
      {"unsynchronised (leap 3)", serverFd_, serverReply(0xE4, 2, kServerUnixTime)},
      {"zero transmit time", serverFd_, serverReply(0x24, 2, -kNtpToUnixSeconds)},
      {"client mode", serverFd_, serverReply(0x23, 2, kServerUnixTime)},
      {"47 bytes", serverFd_, serverReply(0x24, 2, kServerUnixTime, 47)},
      {"49 bytes", serverFd_, serverReply(0x24, 2, kServerUnixTime, 49)},
      {"another address", otherFd_, serverReply(0x24, 2, kServerUnixTime)},
      {"another port", otherPort, serverReply(0x24, 2, kServerUnixTime)},
  };
  // The 47- and 49-byte cases show that only exactly 48 bytes are taken; the zero transmit time
  // comes from passing -kNtpToUnixSeconds.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (n > 0) {
      // Each refused reply ends a try, so the next request comes only after 15 s of program time.
      moveClock(kNtpRetrySeconds * 100);
      ASSERT_EQ(nextRequest().size(), 48u);
    }
    answer(c.fd, c.bytes);
    ++n;
    // finished counts tries that ended, with or without success.
    ASSERT_TRUE(waitFor([&] { return task_->finished() == n; }));
    EXPECT_EQ(task_->successes(), 0);
    // No refused reply may set the clock.
    EXPECT_EQ(simulatedWallClock().sets, 0);
  }
  ::close(otherPort);

  // Not a moment before the 15 s are up, and other messages meanwhile do
  // not put the try off.
  moveClock(kNtpRetrySeconds * 100 - 1);
  TaskMessage other{0, MSG_ADDRESS_CHANGED, 0, 0};
  ASSERT_EQ(task_->post(other), 0);
  // Waits 1.5 s of real time while program time stands 1 cs short of the retry: no request may
  // arrive.
  EXPECT_TRUE(nextRequest(1500).empty());
  moveClock(1);
  ASSERT_EQ(nextRequest().size(), 48u);
  answer(serverFd_, serverReply(0x24, 2, kServerUnixTime));
  ASSERT_TRUE(waitFor([&] { return task_->successes() == 1; }));
  // The clock is set once, to the server's seconds exactly.
  EXPECT_EQ(simulatedWallClock().sets, 1);
  EXPECT_EQ(simulatedWallClock().lastSeconds, kServerUnixTime);
  EXPECT_EQ(simulatedWallClock().lastMicros, 0);

  // After a success `ntp_update` (60 s) decides.
  moveClock(kNtpRetrySeconds * 100);
  // 15 s after a success is still short of the 60 s of ntp_update.
  EXPECT_TRUE(nextRequest(1500).empty());
  // Brings the program time since the success to 6000 cs, 60 s.
  moveClock(6000 - kNtpRetrySeconds * 100);
  ASSERT_EQ(nextRequest().size(), 48u);
  answer(serverFd_, serverReply(0x24, 2, kServerUnixTime + 60));
  ASSERT_TRUE(waitFor([&] { return task_->successes() == 2; }));
  EXPECT_EQ(simulatedWallClock().lastSeconds, kServerUnixTime + 60);
}

TEST_F(NtpTaskTest, CommitResynchronisesWithTheNewZone) {
  startServer();
  startTask(100);
  ASSERT_EQ(nextRequest().size(), 48u);
  // At the first try the zone parameter is already in effect in its POSIX TZ form.
  EXPECT_EQ(timeZoneText(), "CET-1CEST,M3.5.0,M10.5.0");
  answer(serverFd_, serverReply(0x24, 2, kServerUnixTime));
  ASSERT_TRUE(waitFor([&] { return task_->successes() == 1; }));

  setParam("ntp_tzone", "NST/NDT (StJohns)");
  TaskMessage changed{0, MSG_PARAMS_CHANGED, 0, 0};
  ASSERT_EQ(task_->post(changed), 0);
  ASSERT_EQ(nextRequest().size(), 48u);  // at once, the program clock stands still
  // After the commit the new zone is in effect, with its half-hour offset.
  EXPECT_EQ(timeZoneText(), "NST3:30NDT,M3.2.0,M11.1.0");
  answer(serverFd_, serverReply(0x24, 2, kServerUnixTime));
  ASSERT_TRUE(waitFor([&] { return task_->successes() == 2; }));
}

TEST_F(NtpTaskTest, UnresolvableServerOrClientOffSendsNothing) {
  startServer();
  setParam("ntp_server", "no-such-host.invalid");
  startTask(100);
  // The failed lookup ends the first try without a request being sent.
  ASSERT_TRUE(waitFor([&] { return task_->finished() == 1; }, 30s));  // the lookup may wait for DNS
  EXPECT_TRUE(nextRequest(200).empty());
  // The server is reachable again, so only ntp off can keep the next try from sending.
  setParam("ntp_server", "10.7.0.2");
  setParam("ntp", "off");
  moveClock(kNtpRetrySeconds * 100);
  EXPECT_TRUE(nextRequest(1500).empty());
  // With ntp off no further try is even counted.
  EXPECT_EQ(task_->finished(), 1);
}

TEST_F(NtpTaskTest, ClockStepMovesStartTimesOnlyWhenTheTickCounterMoves) {
  startServer();
  // probe_ is another task whose createdCs a clock step may move.
  MessageProbe& other = *probe_;
  const int64_t leaseStart = 123456;
  // dhcpLeaseStart is global: set to a known start here and reset to 0 at the end.
  dhcpLeaseStart.store(leaseStart);

  // A counter that ignores the wall clock: nothing moves.
  const int64_t created = other.createdCs;
  startTask(100);
  ASSERT_EQ(nextRequest().size(), 48u);
  answer(serverFd_, serverReply(0x24, 2, kServerUnixTime));
  ASSERT_TRUE(waitFor([&] { return task_->successes() == 1; }));
  // Without a follower the step leaves both start times alone.
  EXPECT_EQ(other.createdCs, created);
  EXPECT_EQ(dhcpLeaseStart.load(), leaseStart);

  // A counter that follows the wall clock: times move with the step.
  setWallClockTickFollower(moveFakeTicks, nullptr);
  // 60 s of program time brings the next poll under ntp_update.
  moveClock(6000);
  ASSERT_EQ(nextRequest().size(), 48u);
  answer(serverFd_, serverReply(0x24, 2, kServerUnixTime));
  ASSERT_TRUE(waitFor([&] { return task_->successes() == 2; }));
  // lastStepCs is the step the simulated clock applied; both start times must move by exactly that
  // amount.
  const int64_t step = simulatedWallClock().lastStepCs;
  EXPECT_GT(step, 0);
  EXPECT_EQ(other.createdCs, created + step);
  EXPECT_EQ(dhcpLeaseStart.load(), leaseStart + step);
  // Reset so later tests find no lease start.
  dhcpLeaseStart.store(0);
}

// A server name goes through DNS (dnsmasq). The lookup runs in a child
// process with a mount namespace of its own, where the resolver file names
// dnsmasq: the host's own resolver file stays untouched.
TEST_F(NtpTaskTest, ServerNameIsResolvedThroughDns) {
  if (!PrivateNetwork::run("command -v dnsmasq")) GTEST_SKIP() << "dnsmasq not installed";
  startServer();
  const std::string dir = network_.dataRootDir();
  const std::string pidText = PrivateNetwork::output(
      "dnsmasq -k --conf-file=/dev/null --listen-address=10.7.0.3 --bind-interfaces --no-resolv --no-hosts "
      "--address=/time.test/10.7.0.2 --pid-file=" + dir + "/dnsmasq.pid >" + dir + "/dnsmasq.log 2>&1 & echo $!");
  const pid_t dnsmasq = std::atoi(pidText.c_str());
  ASSERT_GT(dnsmasq, 0);
  ASSERT_TRUE(waitFor([&] { return PrivateNetwork::run("ss -Hln sport = :53 | grep -q 10.7.0.3"); }));
  {
    std::ofstream resolv(dir + "/resolv.conf");
    // A one-second timeout and two attempts keep a failed lookup short.
    resolv << "nameserver 10.7.0.3\noptions timeout:1 attempts:2\n";
  }
  setParam("ntp_server", "time.test");
  setParam("dns", "on");

  // Flushes stdio so buffered output is not written twice, once by each process.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child gets its own mount namespace, makes / private so the bind mount does not propagate
    // back, and binds the test's file over /etc/resolv.conf; any failure exits 2.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(2);
    NtpTask client(&nif_);
    // synchronize runs directly in the child without the task loop; exit 0 needs its success and a
    // resolved server address with port 123.
    client.setReplyTimeoutCs(500);
    ::_exit(client.synchronize() == 1 && ntpServerAddress().port() == 123 ? 0 : 1);
  }
  const std::vector<uint8_t> request = nextRequest();
  // Answers only when a 48-byte request came, so a failed lookup still lets the child exit.
  if (request.size() == 48) answer(serverFd_, serverReply(0x24, 2, kServerUnixTime));
  int status = -1;
  ::waitpid(child, &status, 0);
  ::kill(dnsmasq, SIGTERM);
  // Checked only after the child has exited and dnsmasq is stopped, so a failure leaves neither
  // running; the log is shown on failure.
  ASSERT_EQ(request.size(), 48u) << PrivateNetwork::output("cat " + dir + "/dnsmasq.log");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// MSG_QUIT ends the task at once in each of its waits: for a reply, for the
// next poll, and while the server's name is being looked up. For the lookup
// the task runs in a child process whose resolver file names a server that
// takes queries and never answers: the task must end before the resolver
// gives up on the first query and sends it again.
TEST_F(NtpTaskTest, QuitEndsTheTaskInEachOfItsWaits) {
  startServer();
  {
    SCOPED_TRACE("waiting for a reply");
    // A one-hour reply timeout: only MSG_QUIT can end this wait.
    startTask(360000);
    ASSERT_EQ(nextRequest().size(), 48u);
    stopTask();
  }
  {
    SCOPED_TRACE("waiting for the next poll");
    startTask(100);
    ASSERT_EQ(nextRequest().size(), 48u);
    // After the success the next poll is 60 s of program time away, and program time never moves
    // here.
    answer(serverFd_, serverReply(0x24, 2, kServerUnixTime));
    ASSERT_TRUE(waitFor([&] { return task_->successes() == 1; }));
    stopTask();
  }
  SCOPED_TRACE("looking the server's name up");
  const std::string dir = network_.dataRootDir();
  {
    std::ofstream resolv(dir + "/resolv-silent.conf");
    // With a 3 s timeout the resolver repeats its query only after 3 s, which is what exit 7
    // detects.
    resolv << "nameserver 10.7.0.3\noptions timeout:3 attempts:3\n";
  }
  ::close(otherFd_);  // the silent name server takes 10.7.0.3
  otherFd_ = -1;
  setParam("ntp_server", "time.test");
  setParam("dns", "on");
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir + "/resolv-silent.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(2);
    // Takes queries on port 53 and never answers.
    const int silent = udpSocket("10.7.0.3", 53);
    if (silent < 0) ::_exit(3);
    auto gone = std::make_shared<std::atomic<bool>>(false);
    NtpTask* task = new ObservedNtpTask(&nif_, gone);
    if (task->start(20480) <= 0) ::_exit(4);
    pollfd query{silent, POLLIN, 0};
    // The first query shows that the task is inside the lookup before the quit is posted.
    if (::poll(&query, 1, 10000) <= 0) ::_exit(5);  // no lookup began
    char scrap[512];
    ::recv(silent, scrap, sizeof scrap, 0);
    TaskMessage quit{0, MSG_QUIT, 0, 0};
    if (task->post(quit) != 0) ::_exit(6);
    // Up to 4000 polls of 5 ms, about 20 s, watching both for the task's end and for a repeated
    // query.
    for (int i = 0; i < 4000; ++i) {
      if (gone->load()) ::_exit(0);
      if (::poll(&query, 1, 5) > 0) ::_exit(7);  // the resolver asked again first
    }
    ::_exit(8);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2-6: set-up failed, 7: the lookup held the task, 8: the task never ended";
}

// chrony in a peer namespace (-x: it never adjusts the host's clock).
TEST_F(NtpTaskTest, SetsTheClockFromChrony) {
  if (!PrivateNetwork::run("command -v chronyd")) GTEST_SKIP() << "chronyd not installed";
  // The pid in the name keeps concurrent runs from sharing a namespace.
  peerNamespace_ = "ntppeer" + std::to_string(::getpid());
  const std::string dir = network_.dataRootDir() + "/chrony";
  ASSERT_TRUE(PrivateNetwork::run("mkdir -p " + dir + " && chmod 755 " + network_.dataRootDir() + " " + dir));
  ASSERT_TRUE(PrivateNetwork::run("ip netns add " + peerNamespace_));
  ASSERT_TRUE(PrivateNetwork::run("ip link set peer0 netns " + peerNamespace_));
  const std::string inPeer = "ip netns exec " + peerNamespace_ + " ";
  ASSERT_TRUE(PrivateNetwork::run(inPeer + "sh -c 'ip link set lo up && ip link set peer0 up && "
                                            "ip addr add 10.7.0.2/24 dev peer0'"));
  {
    std::ofstream conf(dir + "/chrony.conf");
    conf << "allow all\nlocal stratum 8\nbindaddress 10.7.0.2\ncmdport 0\n"
         << "pidfile " << dir << "/chronyd.pid\ndriftfile " << dir << "/drift\n";
  }
  const std::string pidText = PrivateNetwork::output(inPeer + "sh -c 'chronyd -x -d -u root -f " + dir +
                                                     "/chrony.conf >" + dir + "/log 2>&1 & echo $!'");
  chronyPid_ = std::atoi(pidText.c_str());
  ASSERT_GT(chronyPid_, 0);

  // A two-second reply timeout.
  startTask(200);
  // chrony may need a moment before it calls itself synchronised: retry
  // every 15 s of program time, a bounded number of times.
  for (int tries = 1; tries <= 20; ++tries) {
    // Each pass waits for one more try to end and, if none has succeeded, moves program time 15 s
    // for the next.
    ASSERT_TRUE(waitFor([&] { return task_->finished() >= tries; }));
    if (task_->successes() > 0) break;
    moveClock(kNtpRetrySeconds * 100);
  }
  ASSERT_EQ(task_->successes(), 1) << PrivateNetwork::output("cat " + dir + "/log");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // chrony serves the host's system clock, so the set seconds lie within 2 s of time().
  EXPECT_LE(std::llabs(simulatedWallClock().lastSeconds - now), 2);
}

}  // namespace
