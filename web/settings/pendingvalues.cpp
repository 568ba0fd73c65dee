#include "web/settings/pendingvalues.h"

WlanStatus readWlanStatus() { return WlanStatus(); }

std::vector<WlanScanEntry> copyWlanScanList() { return {}; }

std::string recordedUsbServerCipher() { return std::string(); }
