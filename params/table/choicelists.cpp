/*
 * Expands choicelists.def a second time, here with macros that define each row array and its
 * element count; the header's expansion of the same file only declares them.
 */
#include "params/table/choicelists.h"

#define CHOICE_LIST(name, words) const ChoiceRow kChoices##name[] = {
#define CHOICE(key, display, third) {key, display, third},
#define CHOICE_LIST_END(name)         \
    };                                \
    const int32_t kChoices##name##Count = static_cast<int32_t>(sizeof kChoices##name / sizeof(ChoiceRow));
#include "params/table/choicelists.def"
#undef CHOICE_LIST
#undef CHOICE
#undef CHOICE_LIST_END
