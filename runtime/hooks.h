// The hooks through which the folders above install what the runtime
// reads but does not own. Each is installed once, at start-up.
#ifndef RUNTIME_HOOKS_H
#define RUNTIME_HOOKS_H

#include <cstdint>

// The program clock (task/uptime.h), installed by the board device.
// Installs the board's tick counter (1/100 s); null removes it. The reader
// is called without any lock of the clock held, so it may take the board
// device's lock. A false return means the read failed: the clock then uses
// the process clock for the rest of the run (until another reader is
// installed).
void setBoardTickSource(bool (*readTicks)(int64_t* cs));

// Message translation (text/gettext.h), installed by the parameters.
// Where the device's language comes from, for threads without a language
// of their own while no process language is set: source returns a locale
// name (or null/""), is called under the lookup mutex and must not
// translate. Null removes it.
void setDeviceLanguageSource(const char* (*source)());

// The resolver (socket/resolver_settings.h) reads the parameters `dns` and
// `ipv6` through these, installed by the parameters; a null reader counts
// as "off", which is also the state before anything is installed.
void setResolverSettingsSource(bool (*dnsOn)(), bool (*ipv6On)());

#endif
