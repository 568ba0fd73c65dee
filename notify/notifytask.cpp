/*
 * Runs the "Notify" task: run claims notifyTaskId under the producer lock, waits for start-up,
 * loads the configuration and then loops, polling the mailbox, committing parameter-mail changes,
 * waiting, and mailing collected ring entries and the scheduled status report. Traps go out from
 * onMessage as announcements arrive; sendingTraps_ and rescanTraps_ turn an announcement served
 * during a trap scan into one more scan, and trapRetry_ lets waitSeconds retry records the outbox
 * refused. Mail, mailbox, session and shutdown work goes through the installed NotifyHooks, each
 * call skipped when its hook is absent. releaseGlobals, from run's end and from onEnd, clears
 * notifyTask and notifyTaskId only while they still name this task.
 */
#include "notify/notifytask.h"

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "net/interface/netinterface.h"
#include "notify/hooks.h"
#include "notify/notifyproducer.h"
#include "notify/paramread.h"
#include "notify/trapcontents.h"
#include "params/store/paramstore.h"
#include "params/types/paramflags.h"
#include "runtime/task/uptime.h"
#include "runtime/text/randomkey.h"
#include "snmp/trapoutbox.h"

std::atomic<NotifyTask*> notifyTask{nullptr};
std::atomic<int32_t> notifyTaskId{-1};
std::atomic<uint32_t> pop3NextPollSecond{0};
std::atomic<int32_t> mailSuccessCount[2];
std::atomic<int32_t> mailFailureCount[2];

namespace {

constexpr int kStartWaitSeconds = 15;
constexpr int kLoopWaitSeconds = 30;
constexpr int64_t kStatusCheckPeriodCs = 36000;  // six minutes
constexpr int64_t kLinkSettleCs = 50;
// waitSeconds looks at the program clock this often, so a moved clock or a
// due mailbox poll ends it without a message.
constexpr int64_t kWaitSliceCs = 50;
constexpr int kStatusYearFrom = 2010;
constexpr const char kParamFile[] = "/etc/params.dat";

uint32_t uptimeSeconds() { return static_cast<uint32_t>(uptimeCs() / 100); }

// A recipient counts only when its mailto_n address has a value and at least one of its four
// noti_*_n switches is on; for n = 2 that is mailto_2, then noti_dev_2, noti_act_2, noti_stat_2
// and noti_pup_2.
bool mailRecipientWants(int n) {
  char key[24];
  std::snprintf(key, sizeof key, "mailto_%d", n);
  if (!notifyParamHasValue(key)) return false;
  for (const char* stem : {"noti_dev_", "noti_act_", "noti_stat_", "noti_pup_"}) {
    std::snprintf(key, sizeof key, "%s%d", stem, n);
    if (notifyParamOn(key)) return true;
  }
  return false;
}

// The indexes follow tm_wday (1 for "mo" up to 6 for "sa"); 7 from "al" is matched against every
// weekday in checkScheduledStatusMail.
int weekdayIndexOfSchedule() {
  static const struct {
    const char* key;
    int index;
  } kDays[] = {{"mo", 1}, {"tu", 2}, {"we", 3}, {"th", 4}, {"fr", 5}, {"sa", 6}, {"al", 7}};
  for (const auto& d : kDays)
    if (notifyChoiceIs("notistat_d", d.key)) return d.index;
  return 0;  // "su" and anything else: Sunday
}

}  // namespace

NotifyTask::NotifyTask(bool trapsEnabled, int kickOff)
    : Task("Notify"), trapsEnabled_(trapsEnabled), kickOff_(kickOff) {}

// ---- producers ----

bool NotifyTask::pushEvent(uint32_t code, int32_t value, const char* manufacturer, const char* product,
                           const char* serial, const char* host) {
  // Only the instance loadConfiguration published takes events; one that is not configured, or not
  // the running one, drops them.
  if (notifyTask.load() != this) return false;
  ring_.push(code, value, manufacturer, product, serial, host);
  return true;
}

// ---- messages ----

int NotifyTask::onMessage(const TaskMessage& msg) {
  if (msg.flags & MSG_NOTIFY) {
    const uint32_t code = static_cast<uint32_t>(msg.param);
    // Setting the due second to now makes waitSeconds return once the clock passes it, and the
    // loop then polls at its top because uptimeSeconds() is at least the due second.
    if (code == NOTIFY_POLL_MAILBOX) {
      pop3NextPollSecond.store(uptimeSeconds());
    } else if (code & NOTIFY_RING_TRAP_CODES) {
      trapRingAnnouncement(code & NOTIFY_RING_TRAP_CODES);
    } else if (!(code & (NOTIFY_STATUS_REPORT | NOTIFY_SERVICE_START)) && (code & NOTIFY_GENERAL)) {
      trapRingAnnouncement(NOTIFY_GENERAL);
    }
  }
  if (msg.flags & MSG_PARAMS_CHANGED) {
    configChanged_ = true;
    woken_ = true;
  }
  // MSG_NOTIFY is consumed here; every other flag bit is returned.
  return msg.flags & ~MSG_NOTIFY;
}

void NotifyTask::trapRingAnnouncement(uint32_t codes) {
  // Served from the wait inside sendTraps: that call scans again instead
  // of this one nesting another.
  if (sendingTraps_) {
    rescanTraps_ = true;
    return;
  }
  sendTraps(codes);
}

// ---- traps ----

bool NotifyTask::sendTraps(uint32_t codes) {
  // With traps off the announcement and the ring's trap mask are still cleared, so trap bits do
  // not pile up and producers can announce again.
  if (!trapsEnabled_) {
    clearNotifyAnnouncement();
    ring_.clearTrapMask();
    return false;
  }
  // The start trap is queued at most once per call, from kickOff_ and the "life" parameter; the
  // call returns true even when "trappup" is off or the outbox refused it.
  if (codes & NOTIFY_SERVICE_START) {
    if (notifyParamOn("trappup")) {
      buildStartTrap(kickOff_, notifyParamInt("life", 0), &scan_.record);
      if (!queueSnmpTrap(scan_.record)) std::fprintf(stderr, "sendTraps: start trap not queued\n");
    }
    return true;
  }
  if (sendingTraps_) {
    rescanTraps_ = true;
    return true;
  }
  sendingTraps_ = true;
  // wait serves messages, so announcements arriving during this pause only set rescanTraps_ and
  // are covered by the loop below.
  if (notifyParamOn("trap_lnk")) wait(kLinkSettleCs);
  // The announcement is cleared before each scan: an event pushed during the scan announces anew,
  // which sets rescanTraps_ and runs one more pass.
  do {
    rescanTraps_ = false;
    clearNotifyAnnouncement();
    scanPendingTraps();
  } while (rescanTraps_);
  sendingTraps_ = false;
  return true;
}

void NotifyTask::scanPendingTraps() {
  // Each switched-off trap kind adds its event bits to the mask, and trapCandidates leaves entries
  // of those kinds out.
  uint32_t disabled = 0;
  if (!notifyParamOn("trapdev")) disabled |= NOTIFY_USB_PLUG_EVENTS;
  if (!notifyParamOn("trapact")) disabled |= NOTIFY_USB_USE_EVENTS;
  if (!notifyParamOn("trap_pwr")) disabled |= NOTIFY_POWER_SUPPLY;
  if (!notifyParamOn("trap_lnk")) disabled |= NOTIFY_NETWORK_LINK;
  if (!notifyParamOn("trap_sdunusable")) disabled |= NOTIFY_CARD_TROUBLE_EVENTS;
  if (!notifyParamOn("trap_sdinout")) disabled |= NOTIFY_CARD_INOUT_EVENTS;
  trapRetry_ = false;
  // Traps leave through the Ethernet link: while it is down a trap would be
  // dropped on the wire and still counted as sent. The entries keep their
  // bits; the event of the link's return announces them all, the link-down
  // event first.
  if (activeInterface == &lanInterface && ring_.linkLost()) return;
  // Oldest entry first, so managers see the events in their order. The
  // entries are copied under one lock; the records are queued outside it.
  const int count = ring_.trapCandidates(disabled, scan_.events, scan_.indexes, scan_.generations);
  int taken = 0;
  for (; taken < count; ++taken) {
    buildTrapVarbinds(scan_.events[taken], &scan_.record);
    if (!queueSnmpTrap(scan_.record)) {
      // The agent is not there or busy: this entry and the later ones keep
      // their bits.
      trapRetry_ = true;
      break;
    }
  }
  // Only the first taken entries, identified by the indexes and generations copied at scan time,
  // lose their trap bits; a refused entry and everything after it stay pending for the retry.
  ring_.trapsDone(scan_.indexes, scan_.generations, taken);
}

// ---- configuration ----

bool NotifyTask::loadConfiguration(bool* pop3On, bool* notifyOn, bool* startAnnounced) {
  *pop3On = notifyParamOn("pop3") && notifyParamHasValue("pop3_srv") && notifyParamHasValue("pop3_usr") &&
            notifyParamHasValue("pop3_pwd");
  *notifyOn = trapsEnabled_ || mailRecipientWants(1) || mailRecipientWants(2);
  // Publishing under the producer lock keeps pushEvent's check in step with produceNotifyEvent,
  // which pushes under the same lock.
  const bool any = *pop3On || *notifyOn;
  {
    std::lock_guard<std::mutex> lock(notifyProducerMutex());
    notifyTask.store(any ? this : nullptr);
  }
  // The start trap and mail go out once per run, on the first load that finds anything configured;
  // later reloads leave startAnnounced set.
  if (!*startAnnounced && any) {
    *startAnnounced = true;
    sendTraps(NOTIFY_SERVICE_START);
    sendEventMail(NOTIFY_SERVICE_START);
  }
  return any;
}

void NotifyTask::checkScheduledStatusMail() {
  // An armed call only reloads the schedule and sends nothing; e.g. notistat_tm 3 and notistat_h 8
  // give the window 08:30 to 08:39.
  if (statusMailArmed_) {
    statusSchedule_ = tm{};
    statusSchedule_.tm_min = notifyParamInt("notistat_tm", 0) * 10;
    statusSchedule_.tm_hour = notifyParamInt("notistat_h", 0);
    statusSchedule_.tm_wday = weekdayIndexOfSchedule();
    statusMailArmed_ = false;
    return;
  }
  const time_t now = static_cast<time_t>(notifyWallClock());
  tm local{};
  // A local year before 2010 means the clock has not been set, and no status mail is sent.
  if (!localtime_r(&now, &local) || local.tm_year + 1900 < kStatusYearFrom) return;
  if (statusSchedule_.tm_wday != 7 && statusSchedule_.tm_wday != local.tm_wday) return;
  if (statusSchedule_.tm_hour != local.tm_hour) return;
  // Checks come every six minutes, so at least one lands inside the ten-minute window; after a
  // send the flag is re-armed, so the next check, e.g. 08:36 after a send at 08:30, only reloads
  // and the mail is not sent twice.
  if (local.tm_min >= statusSchedule_.tm_min && local.tm_min <= statusSchedule_.tm_min + 9) {
    sendEventMail(NOTIFY_STATUS_REPORT);
    statusMailArmed_ = true;
  }
}

// ---- mail (through the hooks) ----

bool NotifyTask::sendEventMail(uint32_t codes, const NotifyEvent* events, int count) {
  const NotifyHooks* hooks = notifyHooks();
  return hooks && hooks->sendEventMail && hooks->sendEventMail(codes, events, count);
}

void NotifyTask::pollMailbox() {
  const NotifyHooks* hooks = notifyHooks();
  if (hooks && hooks->pollMailbox) hooks->pollMailbox();
}

void NotifyTask::closeSessions() {
  const NotifyHooks* hooks = notifyHooks();
  if (hooks && hooks->closeSessions) hooks->closeSessions();
}

bool NotifyTask::commitPendingChanges() {
  // Taken first: a change left meanwhile waits for the next pass.
  if (pendingChangeClass_.exchange(0) == 0) return true;
  const int flags = paramStore.resetModified();
  if (flags & CHANGE_SAVE) paramStore.save(kParamFile);
  // A reboot class ends the loop after the save, so no restart broadcast goes out for that commit.
  if (flags & CHANGE_REBOOT) return false;
  if (flags & CHANGE_RESTART) broadcastToTasks(TaskMessage{0, MSG_PARAMS_CHANGED, 0, 0});
  return true;
}

// ---- the thread ----

void NotifyTask::waitSeconds(int n) {
  // The deadline is in centiseconds: n = 30 gives now plus 3000.
  const int64_t deadline = uptimeCs() + 100 * static_cast<int64_t>(n);
  woken_ = false;
  for (;;) {
    int64_t left = deadline - uptimeCs();
    if (left <= 0) return;
    // Waits at most 50 cs per slice, and less for the final remainder, so each check below runs at
    // least twice a second.
    wait(left < kWaitSliceCs ? left : kWaitSliceCs);
    if (woken_ && configChanged_) return;
    const uint32_t due = pop3NextPollSecond.load();
    // 0 means no poll has been scheduled yet, and it does not end the wait.
    if (due != 0 && due < uptimeSeconds()) return;
    // Not while sendTraps runs, so the retry never nests inside a running scan.
    if (trapRetry_ && !sendingTraps_) sendTraps(NOTIFY_RING_TRAP_CODES);
  }
}

void NotifyTask::run() {
  for (int i = 0; i < 2; ++i) {
    mailSuccessCount[i].store(0);
    mailFailureCount[i].store(0);
  }
  {
    std::lock_guard<std::mutex> lock(notifyProducerMutex());
    int32_t none = -1;
    // Another instance runs: this one leaves without touching the globals.
    if (!notifyTaskId.compare_exchange_strong(none, id)) return;
    clearNotifyAnnouncement();
  }
  generateTan(nullptr);
  waitSeconds(kStartWaitSeconds);
  ring_.clearPendingMasks();

  bool pop3On = false;
  bool notifyOn = false;
  bool startAnnounced = false;
  int64_t nextStatusCheck =
      loadConfiguration(&pop3On, &notifyOn, &startAnnounced) ? uptimeCs() : INT64_MAX;
  if (notifyFeatures() & FEATURE_SDBACKUP) {
    const NotifyHooks* hooks = notifyHooks();
    if (hooks && hooks->reannounceStorageMedium) hooks->reannounceStorageMedium();
  }

  for (;;) {
    // pop3NextPollSecond starts at 0, so the first pass always calls pollMailbox.
    if (uptimeSeconds() >= pop3NextPollSecond.load()) {
      pollMailbox();
      // The next poll is the current uptime rounded to the nearest second plus pop3_poll minutes:
      // 12345 cs gives (12345 + 50) / 100 = 123, plus 2 * 60, so 243.
      pop3NextPollSecond.store(static_cast<uint32_t>((uptimeCs() + 50) / 100) +
                               static_cast<uint32_t>(notifyParamInt("pop3_poll", 2)) * 60);
    }
    // False only for a reboot class, which leaves the loop for the shutdown below.
    if (!commitPendingChanges()) break;
    waitSeconds(kLoopWaitSeconds);
    if (configChanged_) {
      configChanged_ = false;
      if (loadConfiguration(&pop3On, &notifyOn, &startAnnounced)) nextStatusCheck = uptimeCs();
    }
    if (notifyOn) {
      int count = 0;
      // The returned codes are the OR of the taken entries' codes; no mail goes out when they are
      // 0.
      const uint32_t codes = ring_.takeMailEntries(mailEvents_, &count);
      if (codes) sendEventMail(codes, mailEvents_, count);
    }
    if (notifyOn && uptimeCs() >= nextStatusCheck) {
      checkScheduledStatusMail();
      nextStatusCheck = uptimeCs() + kStatusCheckPeriodCs;
    }
  }

  // A parameter mail asked for a reboot.
  const NotifyHooks* hooks = notifyHooks();
  // The shutdown is started before the globals are released and the sessions closed.
  if (hooks && hooks->startShutDown) hooks->startShutDown(1);
  releaseGlobals();
  closeSessions();
}

void NotifyTask::releaseGlobals() {
  std::lock_guard<std::mutex> lock(notifyProducerMutex());
  NotifyTask* self = this;
  // Each compare-exchange clears its global only while it still holds this task, so a newer
  // instance's values stay as they are.
  notifyTask.compare_exchange_strong(self, nullptr);
  int32_t own = id;
  notifyTaskId.compare_exchange_strong(own, -1);
}

void NotifyTask::onEnd() {
  // However the thread ends (MSG_QUIT included), producers stop reaching
  // this object before it goes.
  releaseGlobals();
}

// ---- start ----

bool startNotifyTask(bool trapsEnabled, int kickOff) {
  // A task that fails to start is deleted here; on success it is not deleted in this function.
  NotifyTask* task = new NotifyTask(trapsEnabled, kickOff);
  if (task->start(NOTIFY_TASK_STACK) < 0) {
    delete task;
    return false;
  }
  return true;
}

bool notifyTaskRunning() { return notifyTaskId.load() >= 0; }
