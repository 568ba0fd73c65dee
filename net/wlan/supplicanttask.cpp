/*
 * Starts and supervises one external wpa_supplicant child process for one interface.
 * startWpaSupplicant creates the single WpaSupplicantTask under instanceMutex and starts its
 * thread. run() either waits briefly on switched-on WLAN hardware or restarts the LAN interface,
 * then runWpaSupplicant forks, execs the program and polls for its exit while the task waits on
 * its messages. While the child runs, its pid sits in child_ so onEnd can stop it, first with
 * SIGTERM and then with SIGKILL. instanceMutex guards the instance pointer, the started flag and
 * the test program override.
 */
#include "net/wlan/supplicanttask.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "net/interface/netinterface.h"
#include "params/identity/productparams.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "runtime/file/paths.h"

namespace {

constexpr uint32_t kWlanCompatBits = 0x4405A02;
constexpr int32_t kSupplicantStack = 20480;
// Passed to Task::wait between exit polls; without a task it is multiplied by 10 into
// milliseconds, so 20 becomes a 200 ms sleep.
constexpr int kChildPollCs = 20;
// Each of the two reap waits in onEnd lasts at most this long, so a child that outlives both
// signals can hold onEnd for up to 10 seconds.
constexpr int kTermWaitMs = 5000;

std::mutex instanceMutex;
WpaSupplicantTask* instance = nullptr;
// Set once a task has started and never cleared in this file, so later startWpaSupplicant calls
// return 0 even after that task has ended.
bool started = false;
std::string programOverride;

const char* const kPrograms[] = {"/usr/sbin/wpa_supplicant", "/sbin/wpa_supplicant"};

bool isCharDevice(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// Shell-style result: the exit code when the child exited, or 128 plus the signal number when it
// was killed (SIGTERM, 15, gives 143); -1 for anything else.
int exitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for the child for at most ms; true when it was reaped.
bool reapWithin(pid_t pid, int ms, int* status) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const pid_t r = ::waitpid(pid, status, WNOHANG);
    // ECHILD also counts as reaped, because the child may already have been collected by
    // runWpaSupplicant's own loop. In that case *status keeps what it held before.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> buildArguments(int wlan, const char* name) {
  // The control directory (-C) and the global control socket (-g) are passed through mapPath, like
  // every other fixed path in this file.
  std::vector<std::string> args = {"-i", name, "-D", wlan ? "wext" : "wired", "-C", mapPath("/var/wifi"), "-g",
                                    mapPath("/var/wpactrl")};
  // Debug level 0 into the kernel log device only where there is one;
  // otherwise the supplicant's own level on standard error.
  const std::string klog = mapPath("/dev/klogdrv");
  if (isCharDevice(klog)) {
    args.push_back("-ddd");
    args.push_back("-f");
    args.push_back(klog);
  }
  return args;
}

}  // namespace

void setWpaSupplicantProgramForTesting(const char* path) {
  std::lock_guard<std::mutex> g(instanceMutex);
  programOverride = path ? path : "";
}

WpaSupplicantTask::WpaSupplicantTask(int wlan, const char* interfaceName)
    : Task("WPA Supplicant"), wlan_(wlan ? 1 : 0) {
  // A null interface name becomes an empty name, and snprintf cuts longer names to 31 characters.
  std::snprintf(name_, sizeof name_, "%s", interfaceName ? interfaceName : "");
}

std::vector<std::string> WpaSupplicantTask::arguments() const { return buildArguments(wlan_, name_); }

int runWpaSupplicant(int wlan, const char* name, Task* task, pid_t* childOut) {
  std::vector<std::string> args = buildArguments(wlan, name);
  std::string program;
  {
    std::lock_guard<std::mutex> g(instanceMutex);
    program = programOverride;
  }
  // Without an override, the first executable entry of kPrograms is used. If neither entry is
  // executable, the bare name is left for execvp to look up on PATH.
  if (program.empty()) {
    program = "wpa_supplicant";
    for (const char* p : kPrograms)
      if (::access(p, X_OK) == 0) {
        program = p;
        break;
      }
  }
  ::mkdir(mapPath("/var").c_str(), 0755);
  ::mkdir(mapPath("/var/wifi").c_str(), 0700);

  // Everything the child needs is built before the fork: between fork and
  // exec only async-signal-safe calls are made.
  std::vector<char*> argv;
  // The argv pointers point into program and args, which stay alive in the parent for the whole
  // call and are copied into the child by fork.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::printf("************ start wpa supplicant *******************\n");
  std::fflush(stdout);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // PR_SET_PDEATHSIG only covers a parent that dies after the prctl call. Comparing against the
    // pid taken before the fork catches a parent that died earlier, and the child then exits with
    // 127.
    if (::getppid() != parent) ::_exit(127);
    // The child inherits the parent's blocked signals. Clearing the mask lets the supplicant
    // receive SIGTERM from onEnd.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // *childOut holds the pid while the loop below polls. It is reset to -1 once the child is reaped
  // or waitpid fails.
  if (childOut) *childOut = pid;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    // EINTR retries the poll. Any other error, such as ECHILD after onEnd has already reaped the
    // child, ends the loop with a result of -1.
    if (r < 0 && errno != EINTR) {
      status = -1;
      break;
    }
    if (task != nullptr)
      task->wait(kChildPollCs);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(kChildPollCs * 10));
  }
  if (childOut) *childOut = -1;
  const int result = status == -1 ? -1 : exitStatusOf(status);
  std::fprintf(stderr, "wpa_supplicant on %s ended: status %d\n", name, result);
  return result;
}

bool wlanSwitchedOn() {
  Param* wifi = paramStore.find("wifi");
  // A missing wifi parameter counts as switched on.
  return wifi == nullptr || wifi->isOn();
}

void WpaSupplicantTask::run() {
  // The mask is tested against the product's compat_id, and any set bit marks WLAN hardware.
  const bool wlanHardware = (productParams().compat_id & kWlanCompatBits) != 0;
  // On switched-on WLAN hardware the task just waits 50 before starting the child. On any other
  // product, or with the switch off, the LAN interface is restarted first.
  if (wlanHardware && wlanSwitchedOn())
    wait(50);
  else
    lanInterface.restart();  // the Ethernet port comes up cleanly before 802.1X starts
  runWpaSupplicant(wlan_, name_, this, &child_);
}

void WpaSupplicantTask::onEnd() {
  // MSG_QUIT or an exit while the child runs: it ends with the task.
  if (child_ > 0) {
    ::kill(child_, SIGTERM);
    int status = 0;
    // SIGKILL is sent only when the child has not been reaped within kTermWaitMs of SIGTERM.
    if (!reapWithin(child_, kTermWaitMs, &status)) {
      ::kill(child_, SIGKILL);
      reapWithin(child_, kTermWaitMs, &status);
    }
    std::fprintf(stderr, "wpa_supplicant on %s ended: status %d\n", name_, exitStatusOf(status));
    child_ = -1;
  }
  std::lock_guard<std::mutex> g(instanceMutex);
  // instance is cleared only when it still points at this task. started stays set.
  if (instance == this) instance = nullptr;
}

int startWpaSupplicant(int wlan, const char* interfaceName) {
  std::lock_guard<std::mutex> g(instanceMutex);
  // A second call returns 0 and leaves the running task's interface and mode unchanged.
  if (started) return 0;
  WpaSupplicantTask* task = new WpaSupplicantTask(wlan, interfaceName);
  instance = task;
  // If start fails, instance is reset and the task is deleted under the same lock. started stays
  // false, so a later call can try again.
  if (task->start(kSupplicantStack) < 0) {
    instance = nullptr;
    delete task;
    return 0;
  }
  started = true;
  return 1;
}
