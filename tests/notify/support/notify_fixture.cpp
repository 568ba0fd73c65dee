/*
 * Runs the notification code in-process for tests. SetUp pins TZ to UTC, clears the recorded
 * state, installs recording hooks and a test wall clock, then opens the trap outbox. TearDown
 * undoes these steps in reverse and restores every parameter a test changed. The hooks run on the
 * task's thread and share file-scope state with the fixture: mail codes under a mutex, poll and
 * shut-down counts as atomics, and the wall-clock seconds through atomic builtins.
 */
#include "notify/support/notify_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "notify/hooks.h"
#include "notify/mail/mailclient.h"
#include "notify/mail/mailstatus.h"
#include "notify/notifytask.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "runtime/task/task.h"
#include "runtime/task/uptime.h"

namespace {

// Guards recordedMailCodes, which recordMail fills on the task's thread and mailCodes copies on
// the test thread.
std::mutex recordedMutex;
std::vector<uint32_t> recordedMailCodes;
// Seconds since the epoch, set by setWallClock. It is a plain int64_t touched only through
// __atomic builtins, so the task thread can read it while a test writes it.
int64_t wallClockNow = 0;
std::atomic<int> polls{0};

std::atomic<int> shutDowns{0};

bool recordShutDown(int) {
  shutDowns.fetch_add(1);
  return true;
}

// Returns false after counting. startRunningTask takes a rise in this count as proof that the task
// loop runs.
bool recordPoll() {
  polls.fetch_add(1);
  return false;
}

// Only the code word is kept; the event pointer and the int are ignored.
bool recordMail(uint32_t codes, const NotifyEvent*, int) {
  std::lock_guard<std::mutex> lock(recordedMutex);
  recordedMailCodes.push_back(codes);
  return false;
}

int64_t testWallClock() { return __atomic_load_n(&wallClockNow, __ATOMIC_RELAXED); }

// Positional aggregate initialisation, so the order must follow NotifyHooks' fields; the two null
// slots get no hook.
const NotifyHooks kRecordingHooks = {recordMail, recordPoll, nullptr, nullptr, recordShutDown};

// Any id no task has: the outbox's wake-up post then fails harmlessly.
constexpr int32_t kNoAgentTask = 0x7ffffff0;

// Linear scan with an exact key comparison. It returns nullptr when nothing matches, and setParam
// turns that into a test failure.
Param* findAny(const char* key) {
  int n = 0;
  Param** items = paramStore.items(&n);
  for (int i = 0; i < n; ++i)
    if (std::string(items[i]->key()) == key) return items[i];
  return nullptr;
}

// Callback for drainTrapOutbox: context is the vector passed by drainTraps, and each record is
// copied into it.
void collect(const SnmpTrapRecord& record, void* context) {
  static_cast<std::vector<SnmpTrapRecord>*>(context)->push_back(record);
}

}  // namespace

void NotifyFixture::SetUp() {
  // The caller's TZ is kept so TearDown can restore it, or unset it if it was absent; tzset makes
  // the C library pick up the change.
  const char* tz = std::getenv("TZ");
  hadTz_ = tz != nullptr;
  if (tz) savedTz_ = tz;
  setenv("TZ", "UTC", 1);
  tzset();
  {
    std::lock_guard<std::mutex> lock(recordedMutex);
    recordedMailCodes.clear();
  }
  // Zeroed so counts from an earlier test do not leak into this one.
  polls.store(0);
  shutDowns.store(0);
  // Cleared so no poll deadline carries over from an earlier test.
  pop3NextPollSecond.store(0);
  setNotifyHooks(&kRecordingHooks);
  setNotifyWallClockForTesting(testWallClock);
  setWallClock(2026, 3, 10, 12, 0);
  openTrapOutbox(kNoAgentTask);
}

void NotifyFixture::TearDown() {
  // The task is stopped first, so it no longer uses the outbox, clock or hooks when they are
  // removed below.
  EXPECT_TRUE(quitRunningTask());
  closeTrapOutbox();
  setNotifyWallClockForTesting(nullptr);
  setNotifyHooks(nullptr);
  // Each restored value gets clearModified, so the restore itself does not count as a change.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    it->param->set(it->text.c_str());
    it->param->clearModified();
  }
  saved_.clear();
  if (hadTz_)
    setenv("TZ", savedTz_.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// Only the first set of a parameter saves its text, so repeated sets in one test still restore the
// value from before the test. The check after set fails the test when the parameter stores
// anything other than the given text, for example a normalised or rejected value.
void NotifyFixture::setParam(const char* key, const std::string& value) {
  Param* p = findAny(key);
  ASSERT_NE(p, nullptr) << "no parameter " << key;
  bool known = false;
  for (const Saved& s : saved_) known = known || s.param == p;
  if (!known) saved_.push_back({p, p->savedText()});
  p->set(value.c_str());
  ASSERT_EQ(p->savedText(), value) << key;
}

// The mask goes in as decimal text, so 5 becomes "5".
void NotifyFixture::setFeatures(uint32_t features) { setParam("sw_features", std::to_string(features)); }

MailClient* NotifyFixture::startMailDialogue() {
  resetMailStatusForTesting();
  shiftUptimeForTesting(5000);
  setParam("ip_addr", "10.1.2.3");
  setParam("smtp_srv", "127.0.0.1");
  setParam("smtp_sender", "device@example.org");
  setParam("pop3_srv", "127.0.0.1");
  setParam("pop3_usr", "box");
  setParam("pop3_pwd", "secret");
  setParam("pop3", "on");
  // The caller owns the client and must delete it.
  MailClient* client = new MailClient;
  client->smtp().timeouts() = MailTimeouts{300, 150, 300};
  client->pop3().timeouts() = MailTimeouts{300, 150, 300};
  return client;
}

std::vector<SnmpTrapRecord> NotifyFixture::drainTraps() {
  std::vector<SnmpTrapRecord> out;
  drainTrapOutbox(collect, &out);
  return out;
}

std::vector<uint32_t> NotifyFixture::mailCodes() {
  std::lock_guard<std::mutex> lock(recordedMutex);
  return recordedMailCodes;
}

// tm counts years from 1900 and months from 0, so month 3 is stored as 2. timegm reads the fields
// as UTC whatever TZ says.
void NotifyFixture::setWallClock(int year, int month, int day, int hour, int minute) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  __atomic_store_n(&wallClockNow, static_cast<int64_t>(timegm(&t)), __ATOMIC_RELAXED);
}

// Checks every 2 ms. The last check after the deadline still counts, so a timeout of 0 gives
// exactly one check.
bool NotifyFixture::eventually(const std::function<bool()>& cond, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

std::string trapText(const SnmpTrapRecord& record, int binding) {
  if (binding < 0 || binding >= record.varbindCount) return "<none>";
  const SnmpTrapVarbind& v = record.varbinds[binding];
  return std::string(reinterpret_cast<const char*>(v.value), static_cast<size_t>(v.valueLength));
}

// Up to 20 rounds, each moving the clock by 3100 and then waiting up to 500 ms.
bool NotifyFixture::passLoopWaitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 20; ++i) {
    shiftUptimeForTesting(3100);
    if (eventually(cond, 500)) return true;
  }
  return false;
}

int NotifyFixture::mailboxPolls() { return polls.load(); }

int NotifyFixture::shutDownRequests() { return shutDowns.load(); }

// Returns false when a task already runs. The poll count is taken before the start so the first
// poll is counted.
bool NotifyFixture::startRunningTask(bool trapsEnabled, int kickOff) {
  if (notifyTaskId.load() != -1) return false;
  const int before = polls.load();
  if (!startNotifyTask(trapsEnabled, kickOff)) return false;
  if (!eventually([] { return notifyTaskId.load() != -1; })) return false;
  // Past the start wait of 15 s on the program clock (again, should the
  // task have taken its deadline after a move).
  for (int i = 0; i < 20; ++i) {
    // 20 moves of 1600 each, 32000 in all, before giving up.
    shiftUptimeForTesting(1600);
    if (eventually([&] { return polls.load() > before; }, 500)) return true;
  }
  return false;
}

bool NotifyFixture::quitRunningTask() {
  // A negative id means no task runs, so there is nothing to quit.
  const int32_t id = notifyTaskId.load();
  if (id < 0) return true;
  postToTaskId(id, TaskMessage{0, MSG_QUIT, 0, 0});
  // Both globals must be reset, the id to -1 and the pointer to null, before the task counts as
  // gone.
  return eventually([] { return notifyTaskId.load() == -1 && notifyTask.load() == nullptr; });
}
