/*
 * Keeps the procfs root in one mutex-guarded string and builds every path from it; procPath copies
 * the root under the lock and appends outside it.
 */
#include "platform/diag/procfs.h"

#include <mutex>

namespace {

std::mutex rootMutex;

std::string& rootStorage() {
  static std::string root = "/proc";
  return root;
}

}  // namespace

std::string procPath(const char* relative) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(rootMutex);
    path = rootStorage();
  }
  path += '/';
  if (relative) path += relative;
  return path;
}

void setProcRootForTesting(const char* root) {
  std::lock_guard<std::mutex> lock(rootMutex);
  // Trailing slashes are then stripped, so "/tmp/fx//" becomes "/tmp/fx", but a lone "/" stays.
  rootStorage() = (root && *root) ? root : "/proc";
  while (rootStorage().size() > 1 && rootStorage().back() == '/') rootStorage().pop_back();
}
