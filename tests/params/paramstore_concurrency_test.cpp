// Several threads setting, reading, committing and saving at once (run
// under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "params/store/commiteffects.h"
#include "params/store/paramstore.h"
#include "params/support/param_fixture.h"
#include "params/types/param.h"
#include "params/types/paramflags.h"

namespace {

TEST(ParamStoreConcurrencyTest, SetCommitSaveAndReadTogether) {
  TempDataRoot root;
  RecordingCommitEffects effects;
  effects.setHasDisplay(true);
  // The effects stay installed for the whole test and are removed at its end, before the object
  // goes out of scope.
  setCommitEffects(&effects);
  FixtureStore f(standardRows());
  ParamStore& s = f.store();
  // With this feature bit set and storage medium state 3 reported, save also writes the copy under
  // /var/slot1 that the last check compares with the main file.
  s.findInt("sw_features")->setChecked(FEATURE_SDBACKUP);
  effects.setStorageMediumState(3);

  constexpr int kRounds = 300;
  std::atomic<int> saveFailures{0};
  std::vector<std::thread> threads;
  // Texts of different lengths alternate, so stored strings change size while other threads read
  // them.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      s.find("any_name")->set(i % 2 ? "first name" : "a much longer second name to reallocate");
      s.find("dns")->set(i % 2 ? "on" : "off");
      s.find("ntp_tzone")->set(i % 2 ? "CST" : "CET/CEST (EU)");
    }
  });
  // Addresses, MAC, numbers, switches, choices and "any_name" change here at the same time as in
  // the first thread.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      s.find("ip_addr")->set(i % 2 ? "10.0.0.1" : "10.0.0.2");
      s.find("ipv6_addr")->set(i % 2 ? "fe80::1" : "fe80::2");
      s.find("hw_filter_1")->set(i % 2 ? "0:1:2:3:4:5" : "0:1:2:3:4:6");
      s.findInt("life")->setChecked(i);
      s.find("any_name")->set(i % 2 ? "third" : "fourth");
      s.find("zov_poff_1")->set(i % 2 ? "on" : "off");
      s.find("relay_ctrl")->set(i % 2 ? "fix" : "eve");
      s.find("disp_def")->set(i % 2 ? "AB" : "CD");
    }
  });
  // Commits run alongside the setters and take whatever happens to be marked.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) s.resetModified();
  });
  // A tenth as many saves, and every one must succeed.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 10; ++i) {
      if (s.save("/etc/params.dat") != 0) ++saveFailures;
    }
  });
  // Walks the visible parameters and reads texts, SNMP values, addresses and marks while they
  // change.
  threads.emplace_back([&] {
    std::string out;
    for (int i = 0; i < kRounds; ++i) {
      for (int n = 0, total = s.countVisible(PF_NOREPORT); n < total; ++n) {
        if (Param* p = s.visibleAt(n, PF_NOREPORT)) out = p->displayText();
      }
      s.findString("any_name")->getText();
      s.find("any_name")->snmpGet(out);
      s.findIp4("ip_addr")->address();
      s.find("ntp_tzone")->isModified();
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, saveFailures.load());
  // A final commit and save after all threads have joined fix the state that the reload must
  // reproduce.
  s.resetModified();
  ASSERT_EQ(0, s.save("/etc/params.dat"));

  FixtureStore loaded(standardRows());
  // A fresh store loaded from the file must give the same saved texts for the keys the threads
  // wrote.
  loaded.store().loadFile("/etc/params.dat");
  for (const char* key : {"any_name", "dns", "ip_addr", "ipv6_addr", "hw_filter_1", "life", "ntp_tzone"}) {
    EXPECT_EQ(f.raw(key)->savedText(), loaded.raw(key)->savedText()) << key;
  }
  EXPECT_EQ(readWholeFile(root.path("/etc/params.dat")), readWholeFile(root.path("/var/slot1/params.dat")));
  setCommitEffects(nullptr);
}

// A task that sets a parameter and commits later, while the test's own
// thread changes and commits meanwhile.
class LaterCommitter {
 public:
  // The thread sets the value, signals changed_, waits for go_, then hands this thread's commit
  // bits back through bits_.
  explicit LaterCommitter(ParamStore& store, const char* key, const char* value)
      : thread_([this, &store, key, value] {
          store.find(key)->set(value);
          changed_.set_value();
          go_.get_future().wait();
          bits_.set_value(store.resetModified());
        }) {
    // The constructor returns only once the change is pending, so the caller's next steps run
    // while it is still uncommitted.
    changed_.get_future().wait();
  }
  // Commits and joins if commitNow was not called, so the thread never outlives the object.
  ~LaterCommitter() {
    if (thread_.joinable()) commitNow();
  }
  // Call at most once: a second set_value on go_ throws.
  int commitNow() {
    go_.set_value();
    int bits = bitsFuture_.get();
    thread_.join();
    return bits;
  }

 private:
  std::promise<void> changed_;
  std::promise<void> go_;
  std::promise<int> bits_;
  // Declared before thread_, so the promises and this future exist before the thread starts using
  // them.
  std::future<int> bitsFuture_ = bits_.get_future();
  std::thread thread_;
};

TEST(ParamStoreConcurrencyTest, EachCommitTakesItsOwnTasksChanges) {
  TempDataRoot root;
  RecordingCommitEffects effects;
  setCommitEffects(&effects);
  FixtureStore f(standardRows());
  ParamStore& s = f.store();

  // Another task's pending change (a restart class) is neither taken nor
  // reported by this task's commit of an immediate change...
  LaterCommitter other(s, "dns", "off");
  s.find("life")->set("7");
  // This thread's commit takes only "life" and reports CHANGE_ANY with CHANGE_SAVE, not the other
  // task's restart change.
  EXPECT_EQ(CHANGE_ANY | CHANGE_SAVE, s.resetModified());
  EXPECT_TRUE(s.find("dns")->isModified());
  // ...and that task's own commit still sees it, so it can act on it.
  EXPECT_EQ(CHANGE_ANY | CHANGE_SAVE | CHANGE_RESTART, other.commitNow());
  EXPECT_FALSE(s.find("dns")->isModified());

  // A change left by a task that ended goes with the next commit of any.
  std::thread([&] { s.find("ip_addr")->set("10.1.1.1"); }).join();
  // The helper thread ended before this commit, so its reboot-class change is taken and reported
  // here.
  EXPECT_EQ(CHANGE_ANY | CHANGE_SAVE | CHANGE_REBOOT, s.resetModified());
  EXPECT_FALSE(s.find("ip_addr")->isModified());
  setCommitEffects(nullptr);
}

}  // namespace
