// sysContact and sysLocation are the parameters `sys_contact` and
// `sys_descr`, written through the private MIB. The library lets a manager
// write its own copy of either while the configuration file gives no value
// (an unset parameter): the value would live only in the library, gone at
// the next change. Its handlers are wrapped so that every write is refused.
#ifndef SNMP_SYSTEMTEXTWRITES_H
#define SNMP_SYSTEMTEXTWRITES_H

// After the library's start (its modules registered). False when one of the
// two objects has no registration to wrap.
bool refuseSystemTextWrites();

#endif
