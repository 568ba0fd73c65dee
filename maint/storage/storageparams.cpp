/*
 * Reads single values from the parameter store; a missing parameter reads as off, empty or zero.
 */
#include "maint/storage/storageparams.h"

#include "params/store/paramstore.h"
#include "params/types/intparam.h"
#include "params/types/param.h"
#include "params/types/paramflags.h"

bool storageParamOn(const char* key) {
  IntParam* p = paramStore.findInt(key);
  return p && p->value() != 0;
}

std::string storageParamText(const char* key) {
  Param* p = paramStore.find(key);
  if (!p || !p->hasValue()) return std::string();
  char text[256] = "";
  p->format(text, sizeof text);
  return text;
}

uint32_t storageFeatures() {
  IntParam* p = paramStore.findInt("sw_features");
  return p ? static_cast<uint32_t>(p->value()) : 0;
}

// Both the feature bit in sw_features and the autoSync switch must be set.
bool cardMirroringOn() { return (storageFeatures() & FEATURE_SDBACKUP) && storageParamOn("autoSync"); }
