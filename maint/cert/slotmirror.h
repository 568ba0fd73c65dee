// The memory-card copy of the certificate files and of the CA store. The
// card is mirrored while the model has FEATURE_SDBACKUP, autoSync is on
// and the medium is mounted read-write ("/var/slot1").
#ifndef MAINT_CERT_SLOTMIRROR_H
#define MAINT_CERT_SLOTMIRROR_H

// Copies the "/flash/..." appliance path to the same name below
// "/var/slot1" and writes the card's information file; true when copied.
bool mirrorFileToSlot1(const char* path);

// Mirrors the key and certificate files that exist (every table entry but
// the own pair and the CA staging file) and every file of the CA store.
// True when every copy worked, and also when mirroring is off.
bool mirrorCertStoreToSlot1();

// True while the card is mirrored (read-write medium, autoSync on).
bool slot1MirrorActive();

#endif
