/*
 * Wraps the library's registrations of sysContact.0 and sysLocation.0 with an extra handler. In
 * the first SET phase that handler marks every request as not writable, and it passes all other
 * modes on to the library's own handler, so reads still work.
 */
#include "snmp/systemtextwrites.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

namespace {

int refuseWrites(netsnmp_mib_handler* handler, netsnmp_handler_registration* reginfo,
                 netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  if (reqinfo->mode == MODE_SET_RESERVE1) {
    for (netsnmp_request_info* r = requests; r != nullptr; r = r->next)
      netsnmp_set_request_error(reqinfo, r, SNMP_ERR_NOTWRITABLE);
    return SNMP_ERR_NOERROR;
  }
  return netsnmp_call_next_handler(handler, reginfo, reqinfo, requests);
}

bool wrap(const oid* instance, size_t length) {
  // The empty context name looks up the default context, where the library registers its system
  // group.
  netsnmp_subtree* tree = netsnmp_subtree_find(instance, length, nullptr, "");
  if (tree == nullptr || tree->reginfo == nullptr) return false;
  // Injected at the head of the registration's chain, so it runs before the library's own handler.
  netsnmp_mib_handler* handler = netsnmp_create_handler("refuseSystemTextWrites", refuseWrites);
  return handler != nullptr && netsnmp_inject_handler(tree->reginfo, handler) == SNMPERR_SUCCESS;
}

}  // namespace

bool refuseSystemTextWrites() {
  static const oid kSysContact[] = {1, 3, 6, 1, 2, 1, 1, 4, 0};
  static const oid kSysLocation[] = {1, 3, 6, 1, 2, 1, 1, 6, 0};
  // Both objects are wrapped even when the first fails; the result is true only when both succeed.
  const bool contact = wrap(kSysContact, OID_LENGTH(kSysContact));
  const bool location = wrap(kSysLocation, OID_LENGTH(kSysLocation));
  return contact && location;
}
