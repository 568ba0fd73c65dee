// Questions the program asks of the parameter store again and again:
// whether an on/off setting is on, and the model's feature bits.
#ifndef PARAMS_STORE_PARAMQUERY_H
#define PARAMS_STORE_PARAMQUERY_H

#include <cstdint>

// True when the parameter exists and is on.
bool paramIsOn(const char* key);

// The current value of `sw_features` (FEATURE_... bits); 0 when missing.
uint32_t modelFeatures();

#endif
