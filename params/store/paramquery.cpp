/*
 * Answers two frequent store questions: whether a parameter exists and is on, and the feature bits
 * (0 when `sw_features` is absent).
 */
#include "params/store/paramquery.h"

#include "params/store/paramstore.h"
#include "params/types/intparam.h"
#include "params/types/param.h"

bool paramIsOn(const char* key) {
  Param* p = paramStore.find(key);
  return p != nullptr && p->isOn();
}

uint32_t modelFeatures() {
  IntParam* p = paramStore.findInt("sw_features");
  return p ? static_cast<uint32_t>(p->value()) : 0u;
}
