// The few parameters the card mirror asks for. A parameter the model
// hides reads as off or empty.
#ifndef MAINT_STORAGE_STORAGEPARAMS_H
#define MAINT_STORAGE_STORAGEPARAMS_H

#include <cstdint>
#include <string>

bool storageParamOn(const char* key);
// The value's text; "" without a value.
std::string storageParamText(const char* key);
uint32_t storageFeatures();
// FEATURE_SDBACKUP and autoSync on: the card is mirrored.
bool cardMirroringOn();

#endif
