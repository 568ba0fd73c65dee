// "Bootp": taking a reply's values, binding the lease, and the fall-back
// to a link-local address.
#include <cstdio>
#include <cstring>

#include "net/address/addresssetters.h"
#include "net/address/zeroconf.h"
#include "net/dhcp/bootptask.h"
#include "net/dhcp/dhcpapply.h"
#include "net/dhcp/dhcplease.h"
#include "net/interface/netinterface.h"
#include "params/store/paramstore.h"
#include "params/types/ip4param.h"
#include "params/types/p3list.h"
#include "params/types/paramflags.h"

namespace {

// Every task gets MSG_PARAMS_CHANGED, which among other things ends a bound DHCP wait.
void broadcastParamsChanged() {
  TaskMessage changed{0, MSG_PARAMS_CHANGED, 0, 0};
  broadcastToTasks(changed);
}

// Bits from an earlier unannounced store are ORed in, so saved options from applyOptions(…, false)
// still cause one announcement here even when this commit saves nothing.
void commitAndAnnounce(bool announce, int earlierBits = 0) {
  const int result = paramStore.commitAndSave() | earlierBits;
  if (announce && (result & CHANGE_SAVE)) broadcastParamsChanged();
}

IpAddress ip4(uint32_t word) {
  IpAddress value;
  value.fromIp4Word(word);
  return value;
}

}  // namespace

int BootpTask::applyOptions(int length, bool announce) {
  DhcpReplyInfo reply;
  parseDhcpReply(buffer_, static_cast<size_t>(length), reply);
  offeredNetmask_ = ip4(reply.netmask);
  offeredRouter_ = ip4(reply.router);
  dhcpRelayAddress.store(reply.giaddr);
  // A reply with yiaddr 0, such as an ACK to a renewal, keeps the address of the earlier offer.
  if (reply.yiaddr) dhcpOfferedAddress.store(reply.yiaddr);
  // The server identifier option wins over siaddr (the next server).
  dhcpServerIdentifier.store(reply.serverId ? reply.serverId : reply.siaddr);
  // When the option is absent the fields are cleared; domain_ holds 260 bytes against the reply's
  // 256, so it is never cut.
  std::snprintf(hostName_, sizeof hostName_, "%s", reply.hasHostName ? reply.hostName : "");
  std::snprintf(domain_, sizeof domain_, "%s", reply.hasDomain ? reply.domain : "");
  messageType_ = reply.messageType;
  // Without option 51 the lease timers from the previous reply stay in force.
  if (reply.hasLease) {
    const DhcpLeaseTimes times = dhcpLeaseTimes(reply.leaseRaw, reply.t1Raw, reply.t2Raw);
    lease_ = times.lease;
    t1_ = times.t1;
    t2_ = times.t2;
    dhcpLeaseSeconds.store(lease_);
  }
  const int bits = storeDhcpReplyOptions(reply);
  if (announce && (bits & CHANGE_SAVE)) broadcastParamsChanged();
  return bits;
}

void BootpTask::bindLease(const char* source, int optionBits) {
  const IpAddress offered = ip4(dhcpOfferedAddress.load());
  // The stored lease makes the next start open with a REQUEST for this address instead of a
  // DISCOVER.
  if (Ip4Param* stored = paramStore.findIp4("ip_bootp_addr")) stored->setAddress(offered);
  setAsInterfaceAddress(offered, *nif_, source, 1);
  if (offeredNetmask_.isSet()) setAsNetmask(offeredNetmask_, *nif_, 1);
  if (offeredRouter_.isSet()) {
    setAsDefaultGateway(offeredRouter_, *nif_, 1);
  } else {
    // With no router offered, the gateway comes from ip_gate, or is cleared when that parameter
    // does not exist.
    Ip4Param* gate = paramStore.findIp4("ip_gate");
    setAsDefaultGateway(gate ? gate->address() : IpAddress(), *nif_, 1);
  }
  commitAndAnnounce(true, optionBits);
}

void BootpTask::fallBackToZeroConf() {
  // An address set by hand stays.
  P3List* setBy = paramStore.findList("ip_setby");
  // Only a dhcp- or bootp-set address is replaced; the task also returns when ip_setby is missing.
  if (!setBy || !(setBy->equals("dhcp") || setBy->equals("bootp"))) return;
  // The stored lease is cleared so that the next start discovers anew.
  if (Ip4Param* stored = paramStore.findIp4("ip_bootp_addr")) stored->setAddress(IpAddress());
  IpAddress address;
  makeZeroconfAddress(address, *nif_);
  if (Ip4Param* addr = paramStore.findIp4("ip_addr")) addr->setAddress(address);
  setAsInterfaceAddress(address, *nif_, "zconf", 1);
  nif_->routeLinkLocal();
  std::fprintf(stderr, "### DHCP RESET ZeroConf IP:%s and linklocal configuration ###\n", ipText(address));
  commitAndAnnounce(false);
}
