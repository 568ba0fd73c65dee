// The choice lists of the P3List parameters (rows in choicelists.def).
//
// For each list NAME there is the row table kChoicesNAME and its row count
// kChoicesNAMECount. The rows hold the English display texts; the pages
// translate them as they show them.
#ifndef PARAMS_TABLE_CHOICELISTS_H
#define PARAMS_TABLE_CHOICELISTS_H

#include <cstdint>

#include "params/types/parambase.h"

#define CHOICE_LIST(name, words)             \
    extern const ChoiceRow kChoices##name[]; \
    extern const int32_t kChoices##name##Count;
#define CHOICE(key, display, third)
#define CHOICE_LIST_END(name)
#include "params/table/choicelists.def"
#undef CHOICE_LIST
#undef CHOICE
#undef CHOICE_LIST_END

#endif
