// The "ShutDown" task and the daily restart of "LazyHubWatcher", in process.
#include "app/process/shutdowntask.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/board/gpiodevice.h"
#include "app/board/lazyhubwatcher.h"
#include "app/process/signals.h"
#include "app/start/processstate.h"
#include "params/identity/productparams.h"
#include "params/store/paramstore.h"
#include "params/types/intparam.h"
#include "params/types/paramflags.h"
#include "platform/board/simboard.h"
#include "runtime/file/paths.h"
#include "runtime/task/task.h"
#include "runtime/task/uptime.h"

namespace {

using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& cond, int timeoutMs = 10000) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Counts the slots of taskTable whose name equals name, under the table lock. It returns -1 when
// TLOCK() fails, so a poll that waits for 0 keeps waiting rather than taking a lock failure as "no
// task". Empty slots and nameless tasks are skipped.
int tasksNamed(const char* name) {
  int n = 0;
  if (!TLOCK()) return -1;
  for (Task* t : taskTable)
    if (t && t->name && std::strcmp(t->name, name) == 0) ++n;
  unlockTaskTable();
  return n;
}

// Counts every occupied slot of taskTable under the same lock. Like tasksNamed, it gives -1 when
// the lock cannot be taken.
int registeredTasks() {
  int n = 0;
  if (!TLOCK()) return -1;
  for (Task* t : taskTable)
    if (t) ++n;
  unlockTaskTable();
  return n;
}

// Registered but never started: it never reads its pipe and never ends.
class IdleTask : public Task {
 public:
  IdleTask() : Task("Idle") {}
  void run() override {}
  // MSG_QUIT records that reached the pipe.
  int quitMessages() {
    // Switches the read end to non-blocking so the loop stops once the pipe is empty instead of
    // blocking forever. Each full TaskMessage record is read and counted if it has MSG_QUIT. A
    // short or failed read ends the loop. The pipe is drained, so a second call sees only newer
    // messages.
    int fl = fcntl(pipeRead, F_GETFL);
    fcntl(pipeRead, F_SETFL, fl | O_NONBLOCK);
    int quits = 0;
    TaskMessage m;
    while (read(pipeRead, &m, sizeof m) == static_cast<ssize_t>(sizeof m))
      if (m.flags & MSG_QUIT) ++quits;
    return quits;
  }
};

// Waits for messages; ends on MSG_QUIT like every well-behaved task.
class ObedientTask : public Task {
 public:
  explicit ObedientTask(std::atomic<int64_t>* endedMs) : Task("Obedient"), endedMs_(endedMs) {}
  ~ObedientTask() override {
    // The stamp is steady_clock milliseconds and so is never 0; tests read 0 as "not ended yet"
    // and a nonzero value as the moment the task object went away.
    endedMs_->store(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
  }
  void run() override {
    // run has no exit of its own; the test sees it end only through the destructor stamp.
    for (;;) wait(-1);
  }

 private:
  std::atomic<int64_t>* endedMs_;
};

// Never looks at its messages; only a signal reaches it.
class StubbornTask : public Task {
 public:
  explicit StubbornTask(std::atomic<bool>* stop) : Task("Stubborn"), stop_(stop) {}
  // Polls the shared flag every 10 ms. The test must set it before finishing, or the task survives
  // and the next SetUp fails its wait for an empty task table.
  void run() override {
    while (!stop_->load()) usleep(10000);
  }

 private:
  std::atomic<bool>* stop_;
};

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Adapts sigXXX to the plain sa_handler signature used in SetUp.
void sigtermEntry(int sig) { sigXXX(sig); }

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A task left by an earlier test would change the counts checked here, so SetUp waits up to 10
    // s for an empty table.
    ASSERT_TRUE(eventually([] { return registeredTasks() == 0; })) << "tasks of earlier tests still run";
    savedRoot_ = dataRoot();
    // mkdtemp fills in the XXXXXX; the data root then points at this fresh directory, and TearDown
    // restores the saved one.
    char tmpl[] = "/tmp/shutdowntestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setDataRoot(root_.c_str());
    resetProcessStateForTesting();
    resetSignalRequestsForTesting();
    rearmShutDownForTesting();
    // The task threads that ShutDown signals run the logging handler.
    struct sigaction action {};
    action.sa_handler = sigtermEntry;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // The old SIGTERM action goes into savedTerm_ so TearDown can put it back. SA_RESTART lets
    // system calls interrupted by the signal resume in the task threads.
    sigaction(SIGTERM, &action, &savedTerm_);
  }

  void TearDown() override {
    // Waits for ShutDown tasks first, because they may still send SIGTERM while the handler is
    // being restored.
    EXPECT_TRUE(eventually([] { return tasksNamed("ShutDown") == 0; }));
    sigaction(SIGTERM, &savedTerm_, nullptr);
    setShutDownStarterForTesting(nullptr);
    setWallClockForTesting(nullptr);
    rearmShutDownForTesting();
    resetProcessStateForTesting();
    resetSignalRequestsForTesting();
    setDataRoot(savedRoot_.c_str());
    // The path is single-quoted for the shell; mkdtemp names contain no quote.
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string savedRoot_;
  std::string root_;
  struct sigaction savedTerm_ {};
};

TEST_F(ShutdownTest, TwoRestartsInARowShutDownOnce) {
  // Board 278 has the status display that shows "RS".
  ProductParams savedProduct = productParams();
  // The product parameters are saved above and restored at the end of the test, so this board
  // number does not leak into later tests.
  productParams().gpio_hw_project = 278;
  std::unique_ptr<SimBoard> board(new SimBoard);
  SimBoard* sim = board.get();
  // gpioDevice takes the board; sim stays usable until useDriver(nullptr) at the end.
  gpioDevice.useDriver(std::move(board));
  ASSERT_TRUE(gpioDevice.open());

  // The probe lives on the stack and only collects messages; it counts the MSG_QUIT broadcasts
  // that reach it.
  IdleTask probe;
  std::atomic<int64_t> obedientEnded{0};
  std::atomic<bool> stop{false};
  ObedientTask* obedient = new ObedientTask(&obedientEnded);
  ASSERT_GT(obedient->start(20480), 0);
  StubbornTask* stubborn = new StubbornTask(&stop);
  ASSERT_GT(stubborn->start(20480), 0);

  // Stderr is captured so the logging handler's line for the stubborn task can be checked.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(startShutDown(0));
  ASSERT_TRUE(startShutDown(0));
  // Two runs count twice; the stubborn task's SIGTERM once more.
  bool counted = eventually([] { return shutdownCount.load() >= 3 && tasksNamed("ShutDown") == 0; });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(counted);
  EXPECT_EQ(shutdownCount.load(), 3);
  // Only the SIGTERM delivered to the stubborn task counts as a signal request; the two ShutDown
  // starts do not.
  EXPECT_EQ(signalShutdownRequests(), 1u);
  EXPECT_NE(err.find("sigXXX(15) <Stubborn> shutdowns:"), std::string::npos) << err;
  EXPECT_GT(obedientEnded.load(), 0);
  // Two starts in a row send one MSG_QUIT and write the display once, so the second start adds no
  // second round.
  EXPECT_EQ(probe.quitMessages(), 1);
  EXPECT_EQ(sim->displayWrites(), 1);
  EXPECT_EQ(sim->displayText(), "RS");

  // Releases the stubborn task so it ends before TearDown checks the table.
  stop.store(true);
  EXPECT_TRUE(eventually([] { return tasksNamed("Stubborn") == 0; }));
  gpioDevice.close();
  gpioDevice.useDriver(nullptr);
  productParams() = savedProduct;
}

TEST_F(ShutdownTest, TasksAreToldToQuitAfterTheDelay) {
  std::atomic<int64_t> ended{0};
  ObedientTask* obedient = new ObedientTask(&ended);
  ASSERT_GT(obedient->start(20480), 0);
  int64_t started = nowMs();
  // With a delay of 1, the obedient task must end at least 900 ms later, leaving 100 ms of slack
  // below one second. The 8000 ms bound catches a delay that is ignored or far too long.
  ASSERT_TRUE(startShutDown(1));
  ASSERT_TRUE(eventually([&] { return ended.load() != 0; }));
  int64_t took = ended.load() - started;
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 8000);
  // There is no stubborn task here, so no SIGTERM adds a count: one run gives exactly 1.
  EXPECT_TRUE(eventually([] { return shutdownCount.load() == 1; }));
}

TEST_F(ShutdownTest, StarterSeamTakesOverEveryCreator) {
  // The counters are static so the capture-less lambda passed to the seam can reach them.
  static std::atomic<int> calls{0};
  static std::atomic<int> delay{-1};
  calls = 0;
  setShutDownStarterForTesting([](int d) {
    calls.fetch_add(1);
    delay.store(d);
    return true;
  });
  EXPECT_TRUE(startShutDown(4));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(delay.load(), 4);
  // With the seam set, startShutDown forwards the delay (4) and creates no ShutDown task.
  EXPECT_EQ(tasksNamed("ShutDown"), 0);
}

TEST(DailyRestartRuleTest, HourUptimeAndKnownClock) {
  const char* savedTz = getenv("TZ");
  std::string saved = savedTz ? savedTz : "";
  // UTC makes local time and the timegm values agree, so 03:30 means hour 3 on any test machine.
  setenv("TZ", "UTC", 1);
  tzset();
  tm at{};
  at.tm_year = 124;  // 2024
  at.tm_mon = 4;
  at.tm_mday = 1;
  at.tm_hour = 3;
  at.tm_min = 30;
  const time_t threeThirty = timegm(&at);
  // This is 03:30 on the first day of 1970: the right hour, but the date marks the clock as unset.
  const time_t in1970 = 3 * 3600 + 1800;
  // One past the minimum uptime. The case at exactly DAILY_RESTART_MIN_UPTIME expects false, so
  // the bound is exclusive.
  const int64_t late = DAILY_RESTART_MIN_UPTIME + 1;
  struct Case {
    const char* what;
    int hour;
    int64_t uptime;
    time_t now;
    bool due;
  } cases[] = {
      {"in the hour, an hour after start", 3, late, threeThirty, true},
      {"last minute of the hour", 3, late, threeThirty + 29 * 60 + 59, true},
      {"within the first 61 minutes", 3, DAILY_RESTART_MIN_UPTIME, threeThirty, false},
      {"another hour", 4, late, threeThirty, false},
      {"the next hour has begun", 3, late, threeThirty + 30 * 60, false},
      {"24 switches it off", 24, late, threeThirty, false},
      {"clock still at 1970", 3, late, in1970, false},
      {"midnight", 0, late, threeThirty - 3 * 3600, true},
  };
  // Hour boundaries traced: threeThirty + 29*60 + 59 is 03:59:59 (due), while + 30*60 is 04:00
  // (not due). threeThirty - 3*3600 is 00:30, which hour 0 accepts.
  for (const Case& c : cases) EXPECT_EQ(dailyRestartDue(c.hour, c.uptime, c.now), c.due) << c.what;
  // Restores TZ exactly as found, including its absence.
  if (savedTz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

class DailyRestartTest : public ShutdownTest {
 protected:
  void SetUp() override {
    ShutdownTest::SetUp();
    const char* tz = getenv("TZ");
    hadTz_ = tz != nullptr;
    if (tz) savedTz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    // The parameter must exist in the store; every later step reads or changes it.
    daily_ = paramStore.findInt("dailyrestart");
    ASSERT_NE(daily_, nullptr);
    savedHour_ = daily_->value();
    calls = 0;
    delay = -1;
    // The seam records each restart request instead of starting a real ShutDown task.
    setShutDownStarterForTesting([](int d) {
      calls.fetch_add(1);
      delay.store(d);
      return true;
    });
    // The wall clock is fixed at 03:30 UTC on 1 May 2024, so hour 3 always matches.
    setWallClockForTesting([] {
      tm at{};
      at.tm_year = 124;
      at.tm_mon = 4;
      at.tm_mday = 1;
      at.tm_hour = 3;
      at.tm_min = 30;
      return timegm(&at);
    });
  }

  void TearDown() override {
    // Undoes the total uptime shift made by passFirstHour.
    shiftUptimeForTesting(-shifted_);
    daily_->removeFlags(PF_HIDDEN);
    daily_->setChecked(savedHour_);
    daily_->clearModified();
    // A watcher still running is told to quit, so the next test starts with none.
    if (tasksNamed("LazyHubWatcher") > 0) postToTasksNamed("LazyHubWatcher", TaskMessage{0, MSG_QUIT, 0, 0});
    EXPECT_TRUE(eventually([] { return tasksNamed("LazyHubWatcher") == 0; }));
    if (hadTz_)
      setenv("TZ", savedTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    ShutdownTest::TearDown();
  }

  // Moves the program clock past the first 61 minutes of the run.
  void passFirstHour() {
    // Lifts uptime to 100 past the minimum. For example, with uptimeCs() at 500 the step is
    // DAILY_RESTART_MIN_UPTIME - 400. The shift is skipped when uptime is already high enough.
    int64_t step = DAILY_RESTART_MIN_UPTIME + 100 - uptimeCs();
    if (step > 0) {
      shiftUptimeForTesting(step);
      shifted_ += step;
    }
  }

  // MSG_PARAMS_CHANGED makes the watcher re-check the rule without waiting for a timer.
  static void wake() { postToTasksNamed("LazyHubWatcher", TaskMessage{0, MSG_PARAMS_CHANGED, 0, 0}); }

  static std::atomic<int> calls;
  static std::atomic<int> delay;
  IntParam* daily_ = nullptr;
  int savedHour_ = 24;
  int64_t shifted_ = 0;
  bool hadTz_ = false;
  std::string savedTz_;
};

std::atomic<int> DailyRestartTest::calls{0};
std::atomic<int> DailyRestartTest::delay{-1};

TEST_F(DailyRestartTest, RestartsInTheHourOnlyAfterTheFirstHour) {
  daily_->setChecked(3);
  ASSERT_TRUE(startLazyHubWatcher());
  // Only while the test program itself is still inside the first hour can "too early" be checked.
  // 300 ms gives the watcher time to act on the wake.
  if (uptimeCs() <= DAILY_RESTART_MIN_UPTIME) {
    wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(exitCode.load(), EXIT_NORMAL);
  }
  passFirstHour();
  wake();
  ASSERT_TRUE(eventually([] { return calls.load() > 0; }));
  EXPECT_EQ(calls.load(), 1);
  // The restart asks for a 1 s delay and marks the exit code as a reboot.
  EXPECT_EQ(delay.load(), 1);
  EXPECT_EQ(exitCode.load(), EXIT_REBOOT);
  // The watcher ends once it has asked for the restart.
  EXPECT_TRUE(eventually([] { return tasksNamed("LazyHubWatcher") == 0; }));
}

TEST_F(DailyRestartTest, NeverWhenSwitchedOffOrHidden) {
  struct Case {
    const char* what;
    int hour;
    bool hidden;
  } cases[] = {{"hour 24", 24, false}, {"parameter hidden on this model", 3, true}};
  passFirstHour();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daily_->setChecked(c.hour);
    if (c.hidden) daily_->addFlags(PF_HIDDEN);
    ASSERT_TRUE(startLazyHubWatcher());
    wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(calls.load(), 0);
    // A watcher that is still registered shows it neither requested a restart nor ended.
    EXPECT_EQ(tasksNamed("LazyHubWatcher"), 1);
    postToTasksNamed("LazyHubWatcher", TaskMessage{0, MSG_QUIT, 0, 0});
    ASSERT_TRUE(eventually([] { return tasksNamed("LazyHubWatcher") == 0; }));
    // Clears the flag so the next case starts visible.
    daily_->removeFlags(PF_HIDDEN);
  }
}

}  // namespace
