/*
 * Holds the installed update hooks in an atomic pointer; null until set.
 */
#include "maint/hooks.h"

#include <atomic>

namespace {

std::atomic<const UpdateHooks*> installedHooks{nullptr};

}  // namespace

void setUpdateHooks(const UpdateHooks* hooks) { installedHooks.store(hooks); }

const UpdateHooks* updateHooks() { return installedHooks.load(); }
