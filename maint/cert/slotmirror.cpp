#include "maint/cert/slotmirror.h"

bool mirrorFileToSlot1(const char*) { return false; }

bool slot1MirrorActive() { return false; }
