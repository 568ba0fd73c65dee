// The two mount calls of the memory card. On the appliance they are the
// system's mount and umount2; where the kernel has no vfat (a development
// host, the tests) a stand-in takes their place: the simulated board's
// card (simboard.h) and the tests' doubles.
#ifndef PLATFORM_MOUNT_MOUNTCALLS_H
#define PLATFORM_MOUNT_MOUNTCALLS_H

struct MountCalls {
  int (*mount)(const char* source, const char* target, const char* type, unsigned long flags, const void* data);
  int (*umount2)(const char* target, int flags);
};

// The calls in use (the system's until others are installed).
const MountCalls& mountCalls();
// Installs a stand-in; null restores the system's calls. Install before
// the storage task starts.
void setMountCalls(const MountCalls* calls);

#endif
