// Unpacking a software archive into the flash file system.
#ifndef MAINT_ARCHIVE_TAREXTRACT_H
#define MAINT_ARCHIVE_TAREXTRACT_H

#include <atomic>
#include <cstddef>
#include <cstdint>

// Unpacks the archive of length bytes read from inFd, through buffer
// (bufferSize a multiple of 512). Member names are appliance paths taken
// through the data root; the content image and the libraries are diverted
// (maint/archive/tarheader.h). Each accepted header block goes to
// manifestFd unless it is -1. progress moves from 0 to 100 and never back.
//
// 1 when every member was installed. 0 when anything failed: a short read
// or a truncated archive, an open, write, close, mkdir, link, symlink or
// mkfifo failure, a name with "..", a member this extraction cannot
// represent, or a manifest write. Each failure prints its line and the
// extraction goes on with the next member (a short read ends it). Bad
// headers are skipped with one line per run of them, and device and socket
// members are skipped with their line; neither is a failure.
int extractTarToFlash(int inFd, uint64_t length, unsigned char* buffer, size_t bufferSize, int manifestFd,
                      std::atomic<int>* progress);

#endif
