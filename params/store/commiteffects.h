// The stand-in for what a parameter commit does outside the parameters
// (the interface is in params/hooks.h): until the program installs its
// own, a recording implementation answers.
#ifndef PARAMS_STORE_COMMITEFFECTS_H
#define PARAMS_STORE_COMMITEFFECTS_H

#include "params/hooks.h"

#include <string>
#include <vector>
#include <mutex>

// Stand-in that records every call as text ("power 0 on", "relay off",
// "display E5 0x24", "infolog /var/slot1") and answers questions from
// settable values.
class RecordingCommitEffects : public CommitEffects {
 public:
  void setPortPower(int output, bool on) override;
  void setRelay(bool on) override;
  bool hasDisplay() override;
  void showDisplay(const char* code, int flags) override;
  int displayPowerState() override;
  int linkState() override;
  int storageMediumState() override;
  void writeSlot1InfoLog(const char* directory) override;

  // The calls so far, oldest first; takeCalls also forgets them.
  std::vector<std::string> calls();
  std::vector<std::string> takeCalls();

  void setHasDisplay(bool present);
  void setDisplayPowerState(int state);
  void setLinkState(int state);
  void setStorageMediumState(int state);

 private:
  void record(std::string call);

  std::mutex mutex_;
  std::vector<std::string> calls_;
  bool display_ = false;
  int powerState_ = 0;
  int linkState_ = LINK_STATE_GOOD;
  int mediumState_ = 0;
};

// The recording stand-in the program starts with.
RecordingCommitEffects& defaultCommitEffects();

#endif
