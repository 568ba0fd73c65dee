// "WPA Supplicant": runs Debian's wpa_supplicant as a child process for one
// interface, without a configuration file: the networks come later over
// its control socket "/var/wifi/<interface>" (see wlantask.h). The child
// cannot outlive the task's thread (parent-death signal); MSG_QUIT ends it;
// the task ends when the child ends.
#ifndef NET_WLAN_SUPPLICANTTASK_H
#define NET_WLAN_SUPPLICANTTASK_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "runtime/task/task.h"

class WpaSupplicantTask : public Task {
 public:
  // wlan 1: the WLAN with the wext driver; 0: wired 802.1X.
  WpaSupplicantTask(int wlan, const char* interfaceName);
  void run() override;
  void onEnd() override;

  // The child's arguments (after the program name).
  std::vector<std::string> arguments() const;
  pid_t child() const { return child_; }

 private:
  int wlan_;
  char name_[32];
  pid_t child_ = -1;
};

// Starts the one supplicant task: 1 when started, 0 when one exists or it
// could not start.
int startWpaSupplicant(int wlan, const char* interfaceName);
// Runs the supplicant until it ends: its exit status, -1 when it cannot
// be started. Serves the calling task's messages meanwhile (when task is
// given) and records the child in *child.
int runWpaSupplicant(int wlan, const char* interfaceName, Task* task, pid_t* child);

// The `wifi` switch of a WLAN model: on, or hidden (models whose WLAN is
// always on have no switch).
bool wlanSwitchedOn();

// Tests: the program run instead of wpa_supplicant ("" restores it).
void setWpaSupplicantProgramForTesting(const char* path);

#endif
