/*
 * Drives the two-character status display through the owner device and keeps a list of up to eight
 * codes in slots_, all under one recursive mutex. show sends a frame with control, updates the
 * list and republishes it as the comma-separated string parameter "disp_erVals". poll reads the
 * power-supply inputs into powerState_, adds or removes "E1", notifies the installed hook and
 * beeps. It then shows the next occupied slot after currentIndex_, or the "disp_def" text once the
 * list is exhausted. The mutex is recursive because poll calls show while holding it.
 */
#include "app/board/statusdisplay.h"

#include <atomic>

#include "app/board/gpiodevice.h"
#include "params/store/commiteffects.h"
#include "params/store/paramquery.h"
#include "params/store/paramstore.h"
#include "params/types/intparam.h"
#include "params/types/paramflags.h"
#include "params/types/stringparam.h"
#include "platform/board/boarddriver.h"

namespace {

constexpr int kBoard278 = 278;
constexpr size_t kPublishedMax = 63;

// Atomic so the hook can be installed while poll runs on another thread; poll reads it once per
// input change, and null means no notification.
std::atomic<void (*)(uint32_t)> powerInputEventHook{nullptr};

}  // namespace

void setPowerInputEventHook(void (*hook)(uint32_t)) { powerInputEventHook.store(hook); }

StatusDisplay::StatusDisplay(GpioDevice* owner) : owner_(owner) {}

int StatusDisplay::powerState() const {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  return powerState_;
}

int StatusDisplay::currentIndex() const {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  return currentIndex_;
}

DisplaySlot StatusDisplay::slot(int index) const {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  if (index < 0 || index >= DISPLAY_SLOTS) return {0, 0, 0};
  return slots_[index];
}

bool StatusDisplay::sendFrame(char first, char second, int flags) {
  // A failed supply lights a point whatever the flags say: PSU2 the point after the first
  // character, PSU1 the one after the second.
  uint32_t pointFirst = ((powerState_ & DISP_PSU2_FAILED) || (flags & DISP_POINT_FIRST)) ? '.' : 0;
  uint32_t pointSecond = ((powerState_ & DISP_PSU1_FAILED) || (flags & DISP_POINT_SECOND)) ? '.' : 0;
  DisplayFrame frame{};
  // Word 0 packs first<<24 | point<<16 | second<<8 | point; e.g. 'E','1' with only the second
  // point gives 0x4500312E.
  frame.word[0] = (static_cast<uint32_t>(static_cast<unsigned char>(first)) << 24) | (pointFirst << 16) |
                  (static_cast<uint32_t>(static_cast<unsigned char>(second)) << 8) | pointSecond;
  static const uint32_t kSlow[4] = {11, 15, 1, 200};
  static const uint32_t kFast[4] = {28, 31, 1, 50};
  // Fast blinking wins when both blink flags are set; with neither, words 1 to 4 keep their zero
  // value from value-initialisation.
  const uint32_t* blink = (flags & DISP_BLINK_FAST) ? kFast : (flags & DISP_BLINK) ? kSlow : nullptr;
  for (int i = 0; blink && i < 4; ++i) frame.word[i + 1] = blink[i];
  // True only when the device request returns 0.
  return owner_->control(boardreq::kDisplay, &frame) == 0;
}

void StatusDisplay::publishLocked() {
  std::string text;
  // Codes are joined in slot order, skipping empty slots; slots holding E1 and RS give "E1, RS".
  for (const DisplaySlot& s : slots_) {
    if (!s.first) continue;
    if (!text.empty()) text += ", ";
    text += s.first;
    text += s.second;
  }
  // Cut to 63 characters before it is stored.
  if (text.size() > kPublishedMax) text.resize(kPublishedMax);
  StringParam* p = paramStore.findString("disp_erVals");
  // A missing parameter is skipped without error.
  if (p) p->setStatusValue(text.c_str());
}

bool StatusDisplay::show(char first, char second, int flags) {
  // On any other board every show succeeds without sending or changing state.
  if (owner_->boardId() != kBoard278) return true;
  std::lock_guard<std::recursive_mutex> g(mutex_);
  // Once frozen, only a show that carries DISP_FREEZE itself gets through; adds and removes are
  // ignored too.
  if ((powerState_ & DISP_FROZEN) && !(flags & DISP_FREEZE)) return true;

  bool result = true;
  // A remove sends no frame, so result stays true.
  if (!(flags & DISP_REMOVE)) result = sendFrame(first, second, flags);

  if (flags & DISP_FREEZE) {
    // Freezing resets the rotation; poll then returns early on every call.
    currentIndex_ = -1;
    powerState_ |= DISP_FROZEN;
  }

  if (flags & (DISP_ADD | DISP_REMOVE)) {
    int empty = -1;
    // One pass remembers the first empty slot and looks for the same code already in the list.
    for (int i = 0; i < DISPLAY_SLOTS; ++i) {
      DisplaySlot& s = slots_[i];
      if (!s.first) {
        if (empty < 0) empty = i;
        continue;
      }
      // A code already listed gets its new flags, or is cleared on remove, and the call ends with
      // true here, before publishLocked and regardless of the frame result.
      if (s.first == first && s.second == second) {
        if (flags & DISP_REMOVE)
          s = {0, 0, 0};
        else
          s.flags = flags & ~(DISP_ADD | DISP_REMOVE);
        return true;
      }
    }
    // Removing an absent code or adding to a full list returns false, even though the frame may
    // already have been sent.
    if ((flags & DISP_REMOVE) || empty < 0) return false;
    slots_[empty] = {first, second, flags & ~(DISP_ADD | DISP_REMOVE)};
  }

  publishLocked();
  return result;
}

int StatusDisplay::poll() {
  int failed;
  bool changed;
  uint32_t input = 0;
  {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    // While frozen no inputs are read, no beep sounds and nothing rotates.
    if (powerState_ & DISP_FROZEN) return 1;
    // A failed read is treated as input 0, so both supplies count as failed.
    if (owner_->control(boardreq::kReadInputs, &input) != 0) input = 0;
    // A set bit 0 means supply 1 is fine and a set bit 1 means supply 2 is fine; input 2 gives
    // failed = DISP_PSU1_FAILED.
    failed = ((input & 1) ? 0 : DISP_PSU1_FAILED) | ((input & 2) ? 0 : DISP_PSU2_FAILED);
    changed = failed != powerState_;
    powerState_ = failed;
  }

  // Runs after the lock is released, so the hook is called without the display lock held.
  if (changed) {
    if (paramIsOn("disp_pwr")) {
      // The failure bits double as point flags: PSU1_FAILED equals DISP_POINT_SECOND and
      // PSU2_FAILED equals DISP_POINT_FIRST.
      if (failed)
        show('E', '1', failed | DISP_ADD | DISP_BLINK);
      else
        show('E', '1', DISP_REMOVE);
    }
    void (*hook)(uint32_t) = powerInputEventHook.load();
    if (hook) hook(input);
  }

  // A beep sounds on every poll while a supply has failed and "beepPwr" is on; otherwise one
  // sounds when the storage state is not 3 and "beepSDc" is on.
  if (modelFeatures() & FEATURE_BEEPER) {
    if (failed && paramIsOn("beepPwr"))
      owner_->beep(0);
    else if (commitEffects().storageMediumState() != 3 && paramIsOn("beepSDc"))
      owner_->beep(0);
  }

  // Each code shows for one poll in turn, then the default text.
  std::lock_guard<std::recursive_mutex> g(mutex_);
  // With slots 0 and 3 occupied and the index at -1, one poll shows slot 0, the next shows slot 3,
  // and the third shows the default text and resets the index to -1.
  for (int i = currentIndex_ + 1; i < DISPLAY_SLOTS; ++i) {
    if (!slots_[i].first) continue;
    currentIndex_ = i;
    // Shows the slot with its stored flags; these never include ADD or REMOVE, so the list is
    // unchanged and only republished.
    show(slots_[i].first, slots_[i].second, slots_[i].flags);
    return 1;
  }
  StringParam* def = paramStore.findString("disp_def");
  if (def) {
    std::string text = def->getText();
    // A default shorter than two characters sends nothing, but the rotation still restarts.
    if (text.size() >= 2) show(text[0], text[1], 0);
  }
  currentIndex_ = -1;
  return 1;
}
