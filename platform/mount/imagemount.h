// A file system image mounted read-only through a loop device. On the
// appliance and in the VM these are the kernel's loop devices and mount;
// in host mode the loop device paths lie under the data root, where none
// exist, so the attach fails and nothing is mounted.
#ifndef PLATFORM_MOUNT_IMAGEMOUNT_H
#define PLATFORM_MOUNT_IMAGEMOUNT_H

// Attaches image (an appliance path) to the loop device and mounts it on
// mountPoint with the type, read-only. 1, or 0 with the loop device
// released again.
int mountImageReadOnly(const char* loopDevice, const char* image, const char* mountPoint, const char* type);

// Unmounts mountPoint and releases the loop device. 1 when both worked.
int unmountImage(const char* loopDevice, const char* mountPoint);

#endif
