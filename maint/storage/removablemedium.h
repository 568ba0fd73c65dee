// The removable medium of the card mirror: a memory card (or a USB disk)
// mounted as vfat at "/var/slot1".
//
// The storage task writes the record; the parameter store's save, the
// certificate writers, the web pages and the notification task read it
// from other threads. The state is atomic and the texts are copied out
// under the record's lock, so a reader never sees a torn label.
#ifndef MAINT_STORAGE_REMOVABLEMEDIUM_H
#define MAINT_STORAGE_REMOVABLEMEDIUM_H

#include <atomic>
#include <mutex>
#include <string>

// Medium types.
constexpr int MEDIUM_NONE = 0;
constexpr int MEDIUM_CARD = 2;
constexpr int MEDIUM_USB_DISK = 3;

// Medium states.
constexpr int MEDIUM_ABSENT = 0;
constexpr int MEDIUM_UNUSABLE = 1;
constexpr int MEDIUM_READ_ONLY = 2;
constexpr int MEDIUM_READ_WRITE = 3;

// What the detection finds about one medium.
struct MediumRecord {
  int type = MEDIUM_NONE;
  char disk[16] = {};       // "mmcblk0", or the disk name of the SCSI list
  char partition[16] = {};  // "p1" for the card, "1" for a USB disk
  char vendor[32] = {};     // "mvsdio", or the SCSI vendor
  char product[32] = {};    // "SD " and the card's name, or the SCSI model
  char serial[33] = {};     // the card's identification register (cid)
};

class RemovableMedium {
 public:
  explicit RemovableMedium(const char* mountPoint);

  // The effects of the state (notification event, display codes when
  // disp_sdc is on, relay event), then the state itself. A repeated state 1
  // does nothing; the others repeat their effects. 0 for a state above 3.
  int setState(int state);
  // Announces the present state again (the notification task's start):
  // the state becomes 0, then setState with the state it had.
  int reannounce();
  // Announces the removal (once: a medium already in state 0 is not
  // announced again) and unmounts: forced, and when that fails detached
  // lazily. False (the record kept) only when neither works.
  bool unmount();
  // Type, disk, vendor and product are all equal.
  bool isSameMedium(const MediumRecord& detected) const;
  // Adopts and mounts a detected medium (none may be adopted yet); false
  // when it could not be mounted (it then stays adopted, in state 1).
  bool mountDetected(const MediumRecord& detected);
  // Writes the label onto the medium's FAT volume; on success the label
  // field holds it (at most 11 characters, trailing blanks removed), on
  // failure it is empty.
  bool applyVolumeLabel(const char* label);

  const char* mountPoint() const { return mountPoint_; }
  int state() const { return state_.load(); }
  int type() const { return type_.load(); }
  bool mounted() const { return mounted_.load(); }
  // Copies taken under the lock.
  MediumRecord record() const;
  std::string label() const;

  // Tests: forget the medium without unmounting or announcing anything.
  void resetForTesting();

 private:
  friend bool mountMediumVfat(RemovableMedium& medium, const char* suffix);

  // No medium: record, label and type cleared, not mounted, absent.
  void forgetMedium();

  const char* const mountPoint_;
  mutable std::mutex mutex_;  // guards record_ and label_
  MediumRecord record_;
  char label_[12] = {};
  std::atomic<int> type_{MEDIUM_NONE};
  std::atomic<bool> mounted_{false};
  std::atomic<int> state_{MEDIUM_ABSENT};
};

// The medium at "/var/slot1".
extern RemovableMedium removableMedium;

// Mounts "/dev/" + disk + suffix as vfat ("utf8=1", then read-only),
// labels a mounted medium with the device's default name and "_SD", and
// sets the state (3 read-write, 2 read-only, 1 neither). Whether it is
// mounted.
bool mountMediumVfat(RemovableMedium& medium, const char* suffix);

// The card of "/sys/block/mmcblk0/device/" (cid and name); false without
// one.
bool detectSdCard(MediumRecord& record);
// The card into the first record, and the USB disks of "/proc/scsi/scsi"
// into the next ones (into the first when there is no card); records holds
// 1 + extra entries. False when the SCSI list is missing.
bool detectRemovableMedium(MediumRecord* records, int extra);

#endif
