#include "maint/storage/removablemedium.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "maint/hooks.h"
#include "maint/storage/fatlabel.h"
#include "platform/mount/mountcalls.h"
#include "maint/storage/storageparams.h"
#include "params/hooks.h"
#include "params/identity/productparams.h"
#include "runtime/file/paths.h"

RemovableMedium removableMedium("/var/slot1");

namespace {

constexpr uint32_t kEventRemoved = 0x800000;
constexpr uint32_t kEventNoMedium = 0x1000000;
constexpr uint32_t kEventUnusable = 0x2000000;
constexpr uint32_t kEventReadOnly = 0x4000000;
constexpr uint32_t kEventReadWrite = 0x400000;

constexpr int kRelayCardIn = 256;
constexpr int kRelayCardOut = 512;
constexpr int kRelayCardTrouble = 1024;

void copyText(char* to, size_t size, const char* from) {
  std::snprintf(to, size, "%s", from ? from : "");
}

// The display codes of a state: "E2" unusable, "E3" write-protected, "E4"
// no medium while mirroring is on; each either shown blinking or removed.
void showStateCodes(int state) {
  if (!storageParamOn("disp_sdc")) return;
  const bool blinkE4 = state == MEDIUM_ABSENT && storageParamOn("autoSync");
  const struct {
    const char* code;
    bool shown;
  } codes[] = {{"E2", state == MEDIUM_UNUSABLE}, {"E3", state == MEDIUM_READ_ONLY}, {"E4", blinkE4}};
  for (const auto& c : codes) commitEffects().showDisplay(c.code, c.shown ? DISPLAY_ADD_BLINKING : DISPLAY_REMOVE);
}

// Lines of "/proc/partitions" naming the disk, at most three; -1 without
// the file.
int partitionLines(const char* disk) {
  FILE* f = std::fopen(mapPath("/proc/partitions").c_str(), "re");
  if (!f) return -1;
  char line[256];
  int count = 0;
  while (count < 3 && std::fgets(line, sizeof line, f)) {
    if (std::strstr(line, disk)) ++count;
  }
  std::fclose(f);
  return count;
}

// "/dev/" + disk + suffix, at most 15 characters.
std::string deviceName(const char* disk, const char* suffix) {
  return ("/dev/" + std::string(disk) + suffix).substr(0, 15);
}

}  // namespace

RemovableMedium::RemovableMedium(const char* mountPoint) : mountPoint_(mountPoint) {}

int RemovableMedium::setState(int state) {
  if (state < MEDIUM_ABSENT || state > MEDIUM_READ_WRITE) return 0;
  const int previous = state_.load();
  if (state == MEDIUM_UNUSABLE && previous == MEDIUM_UNUSABLE) return state;
  uint32_t event = kEventReadWrite;
  int relay = kRelayCardIn;
  switch (state) {
    case MEDIUM_ABSENT:
      event = previous != MEDIUM_ABSENT ? kEventRemoved : kEventNoMedium;
      relay = kRelayCardOut;
      break;
    case MEDIUM_UNUSABLE:
      event = kEventUnusable;
      relay = kRelayCardTrouble;
      break;
    case MEDIUM_READ_ONLY:
      event = kEventReadOnly;
      relay = kRelayCardTrouble;
      break;
    default:
      break;
  }
  const MediumRecord texts = record();
  const std::string name = label();
  const StorageHooks* hooks = storageHooks();
  if (hooks && hooks->mediumEvent) hooks->mediumEvent(event, texts.vendor, texts.product, name.c_str());
  showStateCodes(state);
  if (hooks && hooks->relayEvent) hooks->relayEvent(relay);
  state_.store(state);
  return state;
}

int RemovableMedium::reannounce() { return setState(state_.exchange(MEDIUM_ABSENT)); }

bool RemovableMedium::unmount() {
  // A medium whose removal was announced is not announced again while a
  // failing unmount keeps it.
  if (state_.load() != MEDIUM_ABSENT) setState(MEDIUM_ABSENT);
  if (mounted_.load()) {
    const std::string target = mapPath(mountPoint_);
    // vfat refuses a forced unmount while a file or directory on it is in
    // use: detach it then, so the mount goes once it is no longer busy.
    if (mountCalls().umount2(target.c_str(), MNT_FORCE) != 0 &&
        mountCalls().umount2(target.c_str(), MNT_DETACH) != 0) {
      std::perror(mountPoint_);
      return false;
    }
  }
  forgetMedium();
  return true;
}

void RemovableMedium::forgetMedium() {
  std::lock_guard<std::mutex> lock(mutex_);
  record_ = MediumRecord();
  label_[0] = '\0';
  type_.store(MEDIUM_NONE);
  mounted_.store(false);
  state_.store(MEDIUM_ABSENT);
}

bool RemovableMedium::isSameMedium(const MediumRecord& detected) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_.type == detected.type && std::strcmp(record_.disk, detected.disk) == 0 &&
         std::strcmp(record_.vendor, detected.vendor) == 0 && std::strcmp(record_.product, detected.product) == 0;
}

bool RemovableMedium::mountDetected(const MediumRecord& detected) {
  if (type_.load() != MEDIUM_NONE) return false;
  if (detected.type == MEDIUM_USB_DISK) {
    int tries = 0;
    for (;;) {
      const int lines = partitionLines(detected.disk);
      if (lines < 0) return false;
      if (lines > 0) break;
      if (++tries == 3) break;
      ::sleep(1);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record_.type = detected.type;
    copyText(record_.disk, sizeof record_.disk, detected.disk);
    copyText(record_.partition, sizeof record_.partition, detected.partition);
    copyText(record_.vendor, sizeof record_.vendor, detected.vendor);
    copyText(record_.product, sizeof record_.product, detected.product);
    type_.store(detected.type);
  }
  if (!mountMediumVfat(*this, detected.partition) && !mountMediumVfat(*this, "")) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  copyText(record_.serial, sizeof record_.serial, detected.serial);
  return true;
}

bool RemovableMedium::applyVolumeLabel(const char* label) {
  const MediumRecord medium = record();
  const int lines = partitionLines(medium.disk);
  const std::string device = deviceName(medium.disk, lines > 1 ? medium.partition : "");
  auto clearLabel = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    label_[0] = '\0';
    return false;
  };
  if (lines <= 0) return clearLabel();
  char text[128] = "";
  copyText(text, sizeof text, label);
  if (!fatVolumeLabel(mapPath(device).c_str(), text)) return clearLabel();
  if (label && label[0]) {
    size_t n = std::strlen(text);
    if (n > kFatLabelLength) n = kFatLabelLength;
    while (n > 1 && text[n - 1] == ' ') --n;
    std::lock_guard<std::mutex> lock(mutex_);
    std::memcpy(label_, text, n);
    label_[n] = '\0';
  }
  ::sync();
  return true;
}

MediumRecord RemovableMedium::record() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_;
}

std::string RemovableMedium::label() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return label_;
}

void RemovableMedium::resetForTesting() { forgetMedium(); }

bool mountMediumVfat(RemovableMedium& medium, const char* suffix) {
  const MediumRecord record = medium.record();
  const std::string device = deviceName(record.disk, suffix);
  const std::string source = mapPath(device), target = mapPath(medium.mountPoint());
  int state = MEDIUM_READ_WRITE;
  if (mountCalls().mount(source.c_str(), target.c_str(), "vfat", 0, "utf8=1") != 0) {
    state = mountCalls().mount(source.c_str(), target.c_str(), "vfat", MS_RDONLY, "utf8=1") == 0 ? MEDIUM_READ_ONLY
                                                                                                   : MEDIUM_UNUSABLE;
  }
  const bool mounted = state != MEDIUM_UNUSABLE;
  medium.mounted_.store(mounted);
  if (mounted) {
    char label[sizeof productParams().default_name + 4];
    std::snprintf(label, sizeof label, "%s_SD", productParams().default_name);
    medium.applyVolumeLabel(label);
  }
  medium.setState(state);
  return mounted;
}
