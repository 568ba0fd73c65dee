#include "web/settings/pendingvalues.h"

void addUsbTable(HttpRequest&) {}

WlanStatus readWlanStatus() { return WlanStatus(); }

std::vector<WlanScanEntry> copyWlanScanList() { return {}; }

MailStatus readMailStatus() { return MailStatus(); }

std::string recordedCipherDescription(int) { return std::string(); }
