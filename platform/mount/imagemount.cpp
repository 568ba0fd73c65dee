/*
 * Pairs a loop device with an image and a read-only mount, passing every path through mapPath
 * first; unmountImage undoes both steps.
 */
#include "platform/mount/imagemount.h"

#include <cstdio>
#include <string>
#include <sys/mount.h>

#include "runtime/file/paths.h"
#include "runtime/system/loopdev.h"

int mountImageReadOnly(const char* loopDevice, const char* image, const char* mountPoint, const char* type) {
  const std::string loop = mapPath(loopDevice);
  if (!attachLoopDevice(loop.c_str(), mapPath(image).c_str(), 0)) return 0;
  // A failed mount prints the error under the unmapped mount point's name and detaches the loop
  // device again.
  if (::mount(loop.c_str(), mapPath(mountPoint).c_str(), type, MS_RDONLY, nullptr) != 0) {
    std::perror(mountPoint);
    detachLoopDevice(loop.c_str());
    return 0;
  }
  return 1;
}

int unmountImage(const char* loopDevice, const char* mountPoint) {
  const bool unmounted = ::umount(mapPath(mountPoint).c_str()) == 0;
  // Detach is tried even when the unmount failed, because both results are computed before they
  // are tested.
  const bool detached = detachLoopDevice(mapPath(loopDevice).c_str()) == 1;
  return unmounted && detached ? 1 : 0;
}
