#include "maint/content/contentimage.h"

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include "platform/mount/imagemount.h"
#include "runtime/file/filecopy.h"
#include "runtime/file/fileutil.h"
#include "runtime/file/paths.h"

namespace {

const char kInstalledImage[] = "/flash/pel.cramfs";
const char kInstalledImageNew[] = "/flash/pel.cramfs.~new";
const char kOldImage[] = "/flash/live.cramfs";
const char kPendingImage[] = "/tmp/tmp.cramfs";
const char kMountPoint[] = "/romfs";

std::mutex loopMutex;
int nextLoop = 0;
char lastLoop[32];
bool mounted = false;

bool syncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  return ::close(fd) == 0 && synced;
}

void syncDirectoryOf(const std::string& path) {
  const std::string directory = path.substr(0, path.rfind('/'));
  const int fd = ::open(directory.empty() ? "/" : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

int installPendingContentImage() {
  const std::string pending = mapPath(kPendingImage);
  if (fileSize(pending.c_str(), nullptr, 0, nullptr) <= 0) return 0;
  const std::string installed = mapPath(kInstalledImage);
  const std::string fresh = mapPath(kInstalledImageNew);
  if (!copyFile(pending.c_str(), fresh.c_str(), nullptr) || !syncFile(fresh) ||
      ::rename(fresh.c_str(), installed.c_str()) != 0) {
    std::perror("installPendingContentImage");
    ::unlink(fresh.c_str());
    return -1;
  }
  syncDirectoryOf(installed);
  ::unlink(mapPath(kOldImage).c_str());
  ::unlink(pending.c_str());
  return 1;
}

int mountRomfs() {
  installPendingContentImage();
  std::lock_guard<std::mutex> lock(loopMutex);
  std::snprintf(lastLoop, sizeof lastLoop, "/dev/loop%d", nextLoop++);
  mounted = mountImageReadOnly(lastLoop, kInstalledImage, kMountPoint, "cramfs") == 1;
  return mounted ? 1 : 0;
}

int unmountRomfs() {
  int result;
  {
    std::lock_guard<std::mutex> lock(loopMutex);
    result = mounted ? unmountImage(lastLoop, kMountPoint) : 0;
    mounted = false;
  }
  installPendingContentImage();
  return result;
}
