#include "web/settings/pendingvalues.h"

void countLiveSessions(int* administrators, int* users) {
  if (administrators != nullptr) *administrators = 0;
  if (users != nullptr) *users = 0;
}

void addUsbTable(HttpRequest&) {}

WlanStatus readWlanStatus() { return WlanStatus(); }

std::vector<WlanScanEntry> copyWlanScanList() { return {}; }

std::string recordedUsbServerCipher() { return std::string(); }
