// Values the settings pages show that come from services not built yet.
// Each stands for one named operation and answers "nothing yet"; the
// module that builds the service replaces it here.
#ifndef WEB_SETTINGS_PENDINGVALUES_H
#define WEB_SETTINGS_PENDINGVALUES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class HttpRequest;

// The cipher description recorded for the last TLS session of the USB
// server (0); "" none. The mail client's (1 POP3, 2 SMTP) are its own.
std::string recordedUsbServerCipher();

#endif
