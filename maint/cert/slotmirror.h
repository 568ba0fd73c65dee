// The memory-card copy of the certificate files. The storage task owns the
// card; until it offers its mirror here there is no medium: nothing is
// mirrored and no card copy exists.
#ifndef MAINT_CERT_SLOTMIRROR_H
#define MAINT_CERT_SLOTMIRROR_H

// Copies the appliance path to the card; true when it was copied.
bool mirrorFileToSlot1(const char* path);

// True while the card is mirrored (read-write medium, autoSync on).
bool slot1MirrorActive();

#endif
