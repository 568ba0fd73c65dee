/*
 * Holds the installed storage hooks in an atomic pointer; null until set.
 */
#include <atomic>

#include "maint/hooks.h"

namespace {

std::atomic<const StorageHooks*> installedHooks{nullptr};

}  // namespace

void setStorageHooks(const StorageHooks* hooks) { installedHooks.store(hooks); }

const StorageHooks* storageHooks() { return installedHooks.load(); }
