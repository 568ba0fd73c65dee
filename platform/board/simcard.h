// The simulated memory card of host mode: "card insert [ro|bad]" and
// "card remove" on the simulated board's control socket.
//
// An inserted card lays the files the card reader's driver shows under
// "/sys/block/mmcblk0/device/" (cid, name) and installs mount calls that
// stand in for the vfat mount, which the host's kernel lacks: a writable
// card mounts, a write-protected one ("ro") mounts only read-only, an
// unusable one ("bad") never mounts. Nothing is mounted for real: the
// card's files are those of the data root's "/var/slot1". The label is
// not written (the host's /proc/partitions has no mmcblk0).
#ifndef PLATFORM_BOARD_SIMCARD_H
#define PLATFORM_BOARD_SIMCARD_H

#include <string>

// kind: "" writable, "ro" write-protected, "bad" unusable. False for
// another kind or when the files cannot be laid.
bool insertSimulatedCard(const std::string& kind);
void removeSimulatedCard();

#endif
