// The hooks through which the program above the parameters installs what
// a parameter commit does outside them: port power, the alarm relay, the
// status display, and the questions it asks of the link and the memory
// card. Installed once, at start-up; until then a recording implementation
// (store/commiteffects.h) stands in.
#ifndef PARAMS_HOOKS_H
#define PARAMS_HOOKS_H

class CommitEffects {
 public:
  virtual ~CommitEffects() = default;

  // Switches the power output of a USB port (0-based).
  virtual void setPortPower(int output, bool on) = 0;
  // Switches the alarm relay.
  virtual void setRelay(bool on) = 0;
  // True when the board has a status display.
  virtual bool hasDisplay() = 0;
  // Shows a two-character code: flags 0 sets the default code, 0x8 removes
  // the code, 0x24 adds it blinking (ORed with the power state for "E1").
  virtual void showDisplay(const char* code, int flags) = 0;
  // The display's power state (0: nothing to show).
  virtual int displayPowerState() = 0;
  // The link state of the interface in use (0x11 when there is none).
  virtual int linkState() = 0;
  // The memory card: 0 absent, 1 unusable, 2 write-protected, 3 read-write.
  virtual int storageMediumState() = 0;
  // Writes the information file on the card after a mirror write.
  virtual void writeSlot1InfoLog(const char* directory) = 0;
};

// Display flags of showDisplay.
constexpr int DISPLAY_SET_DEFAULT = 0x0;
constexpr int DISPLAY_REMOVE = 0x8;
constexpr int DISPLAY_ADD_BLINKING = 0x24;

// Link state that means "link up, nothing to report".
constexpr int LINK_STATE_GOOD = 0x11;

// The installed implementation (the recording one until another is set).
CommitEffects& commitEffects();
// Installs an implementation (null: back to the recording one). Not meant
// to race with a running commit: install at start-up.
void setCommitEffects(CommitEffects* effects);

#endif
