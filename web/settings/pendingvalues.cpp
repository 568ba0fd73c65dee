/*
 * Answers the USB server's cipher query with an empty string: none recorded.
 */
#include "web/settings/pendingvalues.h"

std::string recordedUsbServerCipher() { return std::string(); }
