// The running "Notify" task with producers on other threads: traps reach
// the outbox, announcements never pile up in its pipe, mails are collected
// in its loop, and its end leaves no producer inside the object.
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "notify/notifyproducer.h"
#include "notify/notifytask.h"
#include "notify/support/notify_fixture.h"
#include "notify/trapcontents.h"
#include "params/store/paramstore.h"
#include "params/types/paramflags.h"
#include "runtime/file/paths.h"
#include "runtime/task/task.h"
#include "runtime/task/uptime.h"

namespace {

class NotifyRunTest : public NotifyFixture {
 protected:
  // Every test starts from the email and power/link features set, every trap switch and pop3 off
  // and both mail targets empty, so each test turns on only the parameters it checks.
  void SetUp() override {
    NotifyFixture::SetUp();
    setFeatures(FEATURE_EMAIL | FEATURE_PWRLNK);
    for (const char* key : {"trapdev", "trapact", "trap_pwr", "trap_lnk", "trappup", "pop3"}) setParam(key, "off");
    for (const char* key : {"mailto_1", "mailto_2"}) setParam(key, "");
  }

  // Collects what the outbox holds until cond says enough (bounded).
  bool collectUntil(std::vector<SnmpTrapRecord>& traps, const std::function<bool()>& enough) {
    // drainTraps empties the outbox on each call, so each round's records are appended to traps
    // before enough() looks at them; records drained in a round that is not yet enough are kept,
    // not lost.
    return eventually([&] {
      for (const SnmpTrapRecord& r : drainTraps()) traps.push_back(r);
      return enough();
    });
  }
};

// FIONREAD reports the bytes waiting in the task's pipe; dividing by the message size counts whole
// queued messages, e.g. two messages' worth of bytes gives 2, and a partial message rounds down.
int pendingMessages(const Task& task) {
  int bytes = 0;
  // If the ioctl fails, bytes stays 0 and the count reads as no messages.
  ioctl(task.pipeRead, FIONREAD, &bytes);
  return bytes / static_cast<int>(sizeof(TaskMessage));
}

TEST_F(NotifyRunTest, OneAnnouncementStaysOutstandingHoweverManyEventsArePushed) {
  setParam("trapdev", "on");
  // The task is built and configured but never started, so the test serves its pipe by hand
  // through servePendingMessage.
  NotifyTask task(true, 0);
  bool pop3On = false, notifyOn = false, announced = true;
  ASSERT_TRUE(task.loadConfiguration(&pop3On, &notifyOn, &announced));
  notifyTaskId.store(task.id);  // not started: its id is 0
  // The second argument cycles 1, 2, 3, 4, 1, …; every push must still succeed although nothing
  // reads the pipe.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(produceNotifyEvent(NOTIFY_USB_ATTACHED, i % 4 + 1, "A", "B", "C"));
  // A thousand pushes leave a single announcement in the pipe, not a thousand.
  EXPECT_EQ(pendingMessages(task), 1);
  // The handler clears the mark before it scans: the next event is announced.
  EXPECT_TRUE(task.servePendingMessage());
  // Serving that one announcement yields 16 traps for the 1000 events, so not every pushed event
  // comes out as a trap.
  EXPECT_EQ(drainTraps().size(), 16u);
  ASSERT_TRUE(produceNotifyEvent(NOTIFY_USB_DETACHED, 1, "A", "B", "C"));
  ASSERT_TRUE(produceNotifyEvent(NOTIFY_USB_DETACHED, 2, "A", "B", "C"));
  // Once the handler has run, the next two events are announced again, still as one message.
  EXPECT_EQ(pendingMessages(task), 1);
  EXPECT_TRUE(task.servePendingMessage());
  EXPECT_EQ(drainTraps().size(), 2u);
  // The globals go back to their no-task values -1 and nullptr before the stack task is destroyed
  // at the end of the test.
  notifyTaskId.store(-1);
  notifyTask.store(nullptr);
}

TEST_F(NotifyRunTest, StartTrapThenDeviceTrapsAndTheEndLetsGoOfTheGlobals) {
  setParam("trappup", "on");
  setParam("trapdev", "on");
  setParam("life", "23");
  ASSERT_TRUE(startRunningTask(true, 1));
  ASSERT_TRUE(eventually([] { return notifyTask.load() != nullptr; }));
  std::vector<SnmpTrapRecord> traps;
  ASSERT_TRUE(collectUntil(traps, [&] { return !traps.empty(); }));
  EXPECT_TRUE(traps[0].easy);
  EXPECT_EQ(traps[0].generic, TRAP_WARM_START);
  // The specific field of the start trap carries the "life" parameter set above, 23.
  EXPECT_EQ(traps[0].specific, 23);

  ASSERT_TRUE(produceNotifyEvent(NOTIFY_USB_ATTACHED, 3, "Acme", "Stick", "0042"));
  ASSERT_TRUE(collectUntil(traps, [&] { return traps.size() >= 2; }));
  // Both the first and second integer varbinds are expected to read 3 here, and text varbind 5
  // carries the serial.
  EXPECT_EQ(trapVarbindInteger(traps[1].varbinds[0]), 3);
  EXPECT_EQ(trapVarbindInteger(traps[1].varbinds[1]), 3);
  EXPECT_EQ(trapText(traps[1], 5), "0042");

  // A second instance ends at once and leaves the first one's globals.
  const int32_t id = notifyTaskId.load();
  ASSERT_TRUE(startNotifyTask(true, 1));
  // eventually is expected to give up after 300: the id never changes, so the second instance
  // never replaced the first's global.
  EXPECT_FALSE(eventually([&] { return notifyTaskId.load() != id; }, 300));

  ASSERT_TRUE(quitRunningTask());
  // After the quit no task is registered: pushing an event fails and posting one reports 0.
  EXPECT_FALSE(produceNotifyEvent(NOTIFY_USB_DETACHED, 3));
  EXPECT_EQ(postNotifyEvent(NOTIFY_USB_DETACHED), 0);
}

TEST_F(NotifyRunTest, SeventeenEventsBetweenTwoMailPassesGiveOneMailOfTheSurvivors) {
  setParam("mailto_1", "ops@example.org");
  setParam("noti_dev_1", "on");
  ASSERT_TRUE(startRunningTask(false));
  ASSERT_TRUE(eventually([] { return notifyTask.load() != nullptr; }));
  ASSERT_TRUE(eventually([&] { return !mailCodes().empty(); }));
  EXPECT_EQ(mailCodes().front(), NOTIFY_SERVICE_START);
  const size_t before = mailCodes().size();
  ASSERT_TRUE(produceNotifyEvent(NOTIFY_USB_DETACHED, 1));
  // One detach followed by sixteen attaches, all pushed before the loop's next mail pass.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(produceNotifyEvent(NOTIFY_USB_ATTACHED, 1));
  ASSERT_TRUE(passLoopWaitUntil([&] { return mailCodes().size() > before; }));
  // The first mail after the pass carries the attach code, not the detach that was pushed first.
  EXPECT_EQ(mailCodes()[before], NOTIFY_USB_ATTACHED);
  // An event pushed after the pass waits for the next one.
  ASSERT_TRUE(produceNotifyEvent(NOTIFY_USB_DETACHED, 1));
  ASSERT_TRUE(passLoopWaitUntil([&] { return mailCodes().size() > before + 1; }));
  EXPECT_EQ(mailCodes()[before + 1], NOTIFY_USB_DETACHED);
}

TEST_F(NotifyRunTest, APollRequestPollsTheMailboxWithoutWaitingForTheLoop) {
  setParam("pop3_poll", "60");
  ASSERT_TRUE(startRunningTask(false));
  const int polls = mailboxPolls();
  // The return value is not checked; the test only watches the poll counter.
  postNotifyEvent(NOTIFY_POLL_MAILBOX);
  // The poll follows once the requested second has passed.
  shiftUptimeForTesting(200);
  ASSERT_TRUE(eventually([&] { return mailboxPolls() > polls; }));
  // Exactly one extra poll: the request is not served twice.
  EXPECT_EQ(mailboxPolls(), polls + 1);
}

TEST_F(NotifyRunTest, ARefusedTrapIsSentOnceTheOutboxTakesItWithoutAFurtherEvent) {
  setParam("trapdev", "on");
  ASSERT_TRUE(startRunningTask(true));
  ASSERT_TRUE(eventually([] { return notifyTask.load() != nullptr; }));
  // With the outbox closed, the task's attempt to hand over the trap is refused.
  closeTrapOutbox();  // the agent is away
  ASSERT_TRUE(produceNotifyEvent(NOTIFY_USB_DETACHED, 4, "Acme", "Stick", "0042"));
  // The announcement clears once the task has taken the event, so the refusal has happened before
  // the outbox reopens.
  ASSERT_TRUE(eventually([] { return !notifyAnnouncementOutstanding(); }));
  openTrapOutbox(0x7ffffff0);
  std::vector<SnmpTrapRecord> traps;
  // The trap arrives with no further event pushed after the reopening.
  ASSERT_TRUE(collectUntil(traps, [&] { return !traps.empty(); }));
  EXPECT_EQ(trapVarbindInteger(traps[0].varbinds[0]), 4);
  EXPECT_EQ(trapText(traps[0], 5), "0042");
}

TEST_F(NotifyRunTest, ParameterMailChangesAreCommittedAndARebootEndsTheTask) {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a literal.
  char dir[] = "/tmp/notifyrootXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string savedRoot = dataRoot();
  setDataRoot(dir);
  // The etc directory must exist under the new root for params.dat to be written there.
  ASSERT_EQ(std::system(("mkdir -p " + std::string(dir) + "/etc").c_str()), 0);
  ASSERT_TRUE(startRunningTask(true));
  ASSERT_TRUE(eventually([] { return notifyTask.load() != nullptr; }));

  // The task commits the changes a mail made on it, or that a task which
  // has ended left: here a thread that ended makes them.
  const auto changeElsewhere = [this](const char* key, const char* value) {
    // The lambda captures key and value by reference; join finishes before changeElsewhere
    // returns, so they stay valid.
    std::thread([&] { setParam(key, value); }).join();
  };
  // A change of restart class: saved, announced, and the task goes on.
  changeElsewhere("sys_name", "lab-usb");
  notifyTask.load()->setPendingChangeClass(CHANGE_RESTART);
  const std::string file = std::string(dir) + "/etc/params.dat";
  // The file appearing under the temporary root shows the task committed the change during a loop
  // pass.
  EXPECT_TRUE(passLoopWaitUntil([&] { return std::ifstream(file).good(); }));
  EXPECT_EQ(shutDownRequests(), 0);
  // A restart-class change keeps the task running: its id is not reset to -1.
  EXPECT_NE(notifyTaskId.load(), -1);

  // A change that needs a reboot: "ShutDown" is asked for, the task ends.
  changeElsewhere("ip_addr", "192.0.2.7");
  notifyTask.load()->setPendingChangeClass(CHANGE_REBOOT);
  // A reboot-class change makes the task clear both globals as it ends.
  EXPECT_TRUE(passLoopWaitUntil([] { return notifyTaskId.load() == -1 && notifyTask.load() == nullptr; }));
  EXPECT_EQ(shutDownRequests(), 1);
  setDataRoot(savedRoot.c_str());
  ASSERT_EQ(std::system(("rm -rf " + std::string(dir)).c_str()), 0);
}

TEST_F(NotifyRunTest, ReloadingToNothingAndBackWhileAProducerRunsLeavesNoLockBehind) {
  setParam("noti_dev_1", "on");
  setParam("mailto_1", "ops@example.org");
  ASSERT_TRUE(startRunningTask(false));
  ASSERT_TRUE(eventually([] { return notifyTask.load() != nullptr; }));
  std::atomic<bool> stop{false};
  std::atomic<long> pushes{0};
  // The producer counts only pushes that succeed, so a stall shows up as a count that stops
  // growing.
  std::thread producer([&] {
    while (!stop.load()) {
      if (produceNotifyEvent(NOTIFY_USB_ATTACHED, 1, "A", "B", "C")) pushes.fetch_add(1);
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // An empty mail target, announced by the broadcast, makes the task end; restoring it starts
    // the task again.
    setParam("mailto_1", "");
    broadcastToTasks(TaskMessage{0, MSG_PARAMS_CHANGED, 0, 0});
    ASSERT_TRUE(eventually([] { return notifyTask.load() == nullptr; }));
    setParam("mailto_1", "ops@example.org");
    broadcastToTasks(TaskMessage{0, MSG_PARAMS_CHANGED, 0, 0});
    ASSERT_TRUE(eventually([] { return notifyTask.load() != nullptr; }));
    const long seen = pushes.load();
    // After each restart the producer must get more than 10 further pushes within 5000 ms, or it
    // is left blocked on the old task.
    ASSERT_TRUE(eventually([&] { return pushes.load() > seen + 10; }, 5000)) << "the producer is stuck";
  }
  stop.store(true);
  producer.join();
}

TEST_F(NotifyRunTest, StormOfConnectsAndReleasesWithLinkTrapsOn) {
  setParam("trapact", "on");
  setParam("trap_lnk", "on");
  ASSERT_TRUE(startRunningTask(true));
  ASSERT_TRUE(eventually([] { return notifyTask.load() != nullptr; }));
  std::atomic<bool> done{false};
  std::atomic<bool> lastSeen{false};
  // Only the agent thread touches traps until the join; the checks below read it afterwards.
  std::vector<SnmpTrapRecord> traps;  // the agent thread's until it is joined
  std::thread agent([&] {
    while (!done.load()) {
      for (const SnmpTrapRecord& r : drainTraps()) {
        traps.push_back(r);
        if (trapText(r, 5) == "after") lastSeen.store(true);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    // Each producer sends 2000 connect/disconnect pairs; serials such as "2-17c" and "2-17r" keep
    // every event distinct across threads.
    producers.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string serial = std::to_string(t) + "-" + std::to_string(i);
        produceNotifyEvent(NOTIFY_USB_CONNECTED, t + 1, "Acme", "Stick", (serial + "c").c_str(),
                           "pc (169.254.001.002)");
        produceNotifyEvent(NOTIFY_USB_DISCONNECTED, t + 1, "Acme", "Stick", (serial + "r").c_str(),
                           "pc (169.254.001.002)");
      }
    });
  }
  for (std::thread& p : producers) p.join();
  // One more event after the storm still gets its trap.
  ASSERT_TRUE(produceNotifyEvent(NOTIFY_USB_CONNECTED, 9, "Acme", "Stick", "after", "169.254.001.009"));
  // The flags are stored before the assert so the agent thread is always joined, even when the
  // last trap never came.
  const bool after = eventually([&] { return lastSeen.load(); }, 10000);
  done.store(true);
  agent.join();
  ASSERT_TRUE(after);

  std::set<std::string> serials;
  for (const SnmpTrapRecord& r : traps) {
    ASSERT_EQ(r.varbindCount, 6);
    const int32_t number = trapVarbindInteger(r.varbinds[0]);
    const std::string text = trapText(r, 2);
    const std::string serial = trapText(r, 5);
    // insert returns false for a serial already seen, so a trap delivered twice fails here.
    ASSERT_TRUE(serials.insert(serial).second) << "trapped twice: " << serial;
    if (serial == "after") {
      EXPECT_EQ(text, "device connected: 169.254.001.009");
    } else if (number == 5) {
      EXPECT_EQ(text, "device connected: 169.254.001.002");
      EXPECT_EQ(serial.back(), 'c');
    } else {
      // Every other trap must be a disconnect, number 6, with a serial ending in 'r'.
      EXPECT_EQ(number, 6);
      EXPECT_EQ(text, "device disconnected");
      EXPECT_EQ(serial.back(), 'r');
    }
    EXPECT_EQ(trapText(r, 3), "Acme");
  }
}

TEST_F(NotifyRunTest, EndingTheTaskInTheMiddleOfAStormLeavesProducersSafe) {
  setParam("trapdev", "on");
  ASSERT_TRUE(startRunningTask(true));
  ASSERT_TRUE(eventually([] { return notifyTask.load() != nullptr; }));
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      while (!stop.load()) {
        produceNotifyEvent(NOTIFY_USB_ATTACHED, t + 1, "Acme", "Stick", "sn");
        // Each producer also empties the outbox while it keeps pushing.
        drainTraps();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The quit happens while all four producers are still pushing.
  EXPECT_TRUE(quitRunningTask());
  // Producers keep going against no task at all.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.store(true);
  for (std::thread& p : producers) p.join();
  // After the storm with no task left, a push reports failure.
  EXPECT_FALSE(produceNotifyEvent(NOTIFY_USB_ATTACHED, 1));
}

}  // namespace
