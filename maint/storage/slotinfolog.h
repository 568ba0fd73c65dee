// The information file of the card: "<directory>/<default name>.log", a
// banner of 13 lines ending in CR LF that names the device, its address,
// versions and the time of the last mirror write.
#ifndef MAINT_STORAGE_SLOTINFOLOG_H
#define MAINT_STORAGE_SLOTINFOLOG_H

// Writes the file at most once per 6000 ticks of the program clock (the
// first call always writes; calls in between do nothing and succeed). The
// directory is an appliance path. False when the file cannot be created.
bool writeSlot1InfoLog(const char* directory);

// The file's text as it would be written now.
bool formatSlot1InfoLog(char* buffer, int size);

// Tests: the next call writes again.
void resetSlot1InfoLogForTesting();

#endif
