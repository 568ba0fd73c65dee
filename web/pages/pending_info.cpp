// Pages that are named placeholders until they are built: result 1 serves
// the row's own template, and a row without one answers 404.
#include "web/pages/pagehandlers.h"

int handleCleanCerts(HttpRequest&) { return 1; }
