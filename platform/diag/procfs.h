// Where the kernel's process file system is read.
//
// The load sampler, the process list and the interface counters read
// "/proc" through procPath, never through the data root: the figures are
// the running system's own. Tests point the root at a fixture tree.
#ifndef PLATFORM_DIAG_PROCFS_H
#define PLATFORM_DIAG_PROCFS_H

#include <string>

// The root followed by '/' and relative ("stat" gives "/proc/stat").
std::string procPath(const char* relative);

// Reads from root instead of "/proc"; null or "" restores "/proc".
void setProcRootForTesting(const char* root);

#endif
