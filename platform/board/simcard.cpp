/*
 * Stands in for a memory card on the host. insertSimulatedCard records the card's kind in a shared
 * atomic, installs mount calls that answer according to that kind, and lays the card's sysfs files
 * under the mapped data root. removeSimulatedCard deletes that sysfs tree and leaves the installed
 * mount calls in place.
 */
#include "platform/board/simcard.h"

#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/mount/mountcalls.h"
#include "runtime/file/paths.h"

namespace {

enum Kind { WRITABLE, PROTECTED, UNUSABLE };
// Set by insertSimulatedCard and read by the mount calls; being atomic, the two need no lock
// between them.
std::atomic<int> kind{WRITABLE};

int simulatedMount(const char*, const char*, const char*, unsigned long flags, const void*) {
  // A protected card fails only writable mounts, with EROFS, so a read-only retry succeeds; an
  // unusable card fails every mount with EINVAL.
  if (kind == UNUSABLE || (kind == PROTECTED && !(flags & MS_RDONLY))) {
    errno = kind == UNUSABLE ? EINVAL : EROFS;
    return -1;
  }
  return 0;
}

int simulatedUmount2(const char*, int) { return 0; }

const MountCalls kSimulated = {simulatedMount, simulatedUmount2};

}  // namespace

bool insertSimulatedCard(const std::string& name) {
  if (name == "")
    kind = WRITABLE;
  else if (name == "ro")
    kind = PROTECTED;
  else if (name == "bad")
    kind = UNUSABLE;
  else
    return false;
  setMountCalls(&kSimulated);
  const std::string device = mapPath("/sys/block/mmcblk0/device");
  std::error_code error;
  std::filesystem::create_directories(device, error);
  std::ofstream(device + "/cid") << "035344534430314780a1b2c3d400a3a1\n";
  std::ofstream(device + "/name") << "SIM01\n";
  // Success means only that the name file exists; the cid and name writes are not checked
  // themselves.
  return std::filesystem::exists(device + "/name", error);
}

void removeSimulatedCard() {
  std::error_code error;
  std::filesystem::remove_all(mapPath("/sys/block/mmcblk0"), error);
}
