/*
 * Holds an atomic pointer to the table of mount functions in use; it starts at the system's own
 * wrappers.
 */
#include "platform/mount/mountcalls.h"

#include <sys/mount.h>

#include <atomic>

namespace {

int systemMount(const char* source, const char* target, const char* type, unsigned long flags, const void* data) {
  return ::mount(source, target, type, flags, data);
}

int systemUmount2(const char* target, int flags) { return ::umount2(target, flags); }

const MountCalls kSystemCalls = {systemMount, systemUmount2};
std::atomic<const MountCalls*> installed{&kSystemCalls};

}  // namespace

const MountCalls& mountCalls() { return *installed.load(); }

// Stores the pointer, not a copy, so an installed table must stay alive while it is in use.
void setMountCalls(const MountCalls* calls) { installed.store(calls ? calls : &kSystemCalls); }
