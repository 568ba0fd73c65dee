// The content image: the read-only cramfs file system with the web
// templates and catalogues, "/flash/pel.cramfs", mounted on "/romfs". An
// image received by an update waits as "/tmp/tmp.cramfs" and takes the
// installed one's place at the next mount or unmount.
#ifndef MAINT_CONTENT_CONTENTIMAGE_H
#define MAINT_CONTENT_CONTENTIMAGE_H

// Installs a waiting image: copied to a temporary name on the flash,
// synced and renamed over "/flash/pel.cramfs"; only then are the old name
// "/flash/live.cramfs" and the waiting image removed. On failure the
// installed image stays as it was and the waiting one waits. 1 installed,
// 0 nothing waiting, -1 failed.
int installPendingContentImage();

// Installs a waiting image, then mounts "/flash/pel.cramfs" on "/romfs"
// through the next loop device ("/dev/loop%d", counting up from 0 per
// call). 1 mounted, 0 failed.
int mountRomfs();

// Unmounts "/romfs" and releases the loop device when the last mount
// worked, then installs a waiting image. 1 when the unmount worked.
int unmountRomfs();

#endif
