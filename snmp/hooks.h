// The hooks through which the program above the SNMP agent installs what
// the agent calls but does not own. Installed once, at start-up.
#ifndef SNMP_HOOKS_H
#define SNMP_HOOKS_H

// The control object's restart and factory reset (privatemib.h) start the
// program's "ShutDown" task with a delay through this starter.
void setSnmpShutDownStarter(bool (*start)(int delaySeconds));

#endif
