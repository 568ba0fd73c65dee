/*
 * Every task starter here returns false, the supplicant start returns 0, and the other two calls
 * do nothing.
 */
#include "app/start/pending.h"

bool startStorageTask() { return false; }

int startWpaSupplicant(int, const char*) { return 0; }
bool startWlanTask(NetInterface&, int) { return false; }
bool startWpaCfgTask() { return false; }

void sampleSystemLoad() {}

void reannounceStorageMedium() {}
