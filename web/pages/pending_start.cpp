// What the start page shows of services not built yet.
#include "web/pages/startpage.h"

std::string removableMediumLabel() { return std::string(); }
