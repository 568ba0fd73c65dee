#include "web/http/httpserver.h"

#include <sys/epoll.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "params/identity/productparams.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "runtime/socket/connectionsettings.h"
#include "runtime/socket/ipaddress.h"
#include "runtime/tls/tlsconnection.h"
#include "runtime/tls/tlslistener.h"
#include "runtime/tls/tlssettings.h"
#include "web/http/httprequest.h"
#include "web/http/webclients.h"
#include "web/pages/sessionpagetable.h"
#include "web/sessions/sessiontable.h"

std::atomic<int32_t> webConnectionsRefused{0};

namespace {

// Port VLANs the interface knows (its VLAN slots 1 .. 20).
constexpr int kMaxPortVlans = kHttpListenerPairs - 2;

// The program's page table. Request tasks may still use it after the
// listener has ended (they finish alone), so it is never freed; a later
// listener reloads the sessions into it.
SessionPageTable* programTable = nullptr;

bool paramOn(const char* key) {
  Param* p = paramStore.find(key);
  return p != nullptr && p->isOn();
}

int acceptOnHttpListener(TaskEventRecord* record, uint32_t) {
  if (record == nullptr || record->owner == nullptr) return -1;
  auto* server = static_cast<HttpServer*>(record->owner);
  for (int pair = 0; pair < kHttpListenerPairs; ++pair)
    for (int kind = 0; kind < 2; ++kind) {
      TlsConnection* l = server->listener(pair, kind);
      if (l != nullptr && l->fd == record->fd) {
        server->acceptConnection(pair, kind);
        return 0;
      }
    }
  return 0;
}

std::atomic<int> kickOffSeen{-1};

}  // namespace

int webKickOffValue() { return kickOffSeen.load(); }

HttpServer::HttpServer(int httpPort, int httpsPort, InterfaceView* iface, int kickOff)
    : Task("HTTPD"), httpPort_(httpPort), httpsPort_(httpsPort), iface_(iface) {
  kickOffSeen.store(kickOff);
  for (auto& pair : records_)
    for (TaskEventRecord& record : pair) record = TaskEventRecord{nullptr, nullptr, -1};
  if (httpPort < 0 && httpsPort < 0) {
    std::perror("HTTPD stopps, no ports are specified?!");
    return;
  }
  if (programTable == nullptr)
    programTable = new SessionPageTable(kickOff);
  else
    sessionTable.load(kSessionFile, kickOff);
  pageTable = programTable;
}

HttpServer::~HttpServer() { closeListenSockets(); }

int HttpServer::onMessage(const TaskMessage& msg) {
  if (msg.flags & MSG_PARAMS_CHANGED) {
    reinit_ = true;
    return msg.flags & ~MSG_PARAMS_CHANGED;
  }
  return msg.flags;
}

std::string HttpServer::listenerPlan(bool* wanted, int* pairs) const {
  const bool management = paramOn("ip4vlan_mgmt");
  const bool anyPort = paramOn("ip4vlan_mgmt_any");
  int ports = static_cast<int>(productParams().usb_ports_phy);
  if (ports > kMaxPortVlans) ports = kMaxPortVlans;
  if (ports < 0) ports = 0;
  const int count = management || anyPort ? ports + 2 : 1;
  // Per wanted pair what its listeners are bound by: the VLAN and, on a
  // VLAN, the configured address.
  std::string plan;
  for (int pair = 0; pair < count; ++pair) {
    // The interface index of the pair: 0 the main interface, i the VLAN
    // of port i, ports + 1 the management VLAN.
    bool on;
    if (pair == 0)
      on = !management || paramOn("ip4vlan_mgmt_untag");
    else if (pair == count - 1)
      on = management;
    else
      on = anyPort;
    wanted[pair] = on;
    if (!on) continue;
    char text[IpAddress::kTextSize] = "";
    if (pair > 0) {
      IpAddress address;
      if (connectionVlanAddress(pair, address)) address.toText(text, sizeof text);
    }
    const int vlan = pair == 0 ? -1 : pair <= tlsUsbPortsPhy() ? tlsPortVlan(pair) : connectionManagementVlan();
    plan += std::to_string(pair) + ":" + std::to_string(vlan) + ":" + text + ";";
  }
  *pairs = count;
  return plan;
}

void HttpServer::openListenSockets() {
  bool wanted[kHttpListenerPairs] = {};
  plan_ = listenerPlan(wanted, &entryCount_);
  for (int pair = 0; pair < entryCount_; ++pair) {
    if (!wanted[pair]) continue;
    const int port[2] = {httpPort_, httpsPort_};
    for (int kind = 0; kind < 2; ++kind) {
      TlsConnection* l = openTcpListener(this, port[kind], iface_, pair);
      if (l == nullptr) continue;
      TaskEventRecord& record = records_[pair][kind];
      record = TaskEventRecord{this, acceptOnHttpListener, l->fd};
      if (addEvent(&record, EPOLLIN) != 0) {
        record = TaskEventRecord{nullptr, nullptr, -1};
        l->close();
        delete l;
        continue;
      }
      listeners_[pair][kind] = l;
    }
  }
}

void HttpServer::closeListenSockets() {
  for (int pair = 0; pair < kHttpListenerPairs; ++pair)
    for (int kind = 0; kind < 2; ++kind) {
      TlsConnection*& l = listeners_[pair][kind];
      if (l == nullptr) continue;
      removeEvent(l->fd);
      l->close();
      delete l;
      l = nullptr;
      records_[pair][kind] = TaskEventRecord{nullptr, nullptr, -1};
    }
}

int HttpServer::openListenerCount() const {
  int count = 0;
  for (const auto& pair : listeners_) count += (pair[0] != nullptr ? 1 : 0) + (pair[1] != nullptr ? 1 : 0);
  return count;
}

void HttpServer::acceptConnection(int pair, int kind) {
  TlsConnection* l = listeners_[pair][kind];
  if (l == nullptr) return;
  // Accepted plainly: a TLS client's handshake runs on its own task, so a
  // silent client never holds up the others.
  TlsConnection* client = l->accept(0);
  if (client == nullptr) {
    // Out of descriptors the listener stays readable: pause instead of
    // spinning on it.
    if (errno == EMFILE || errno == ENFILE) wait(kHttpAcceptPauseCs);
    return;
  }
  // The web's share of the task table, and one address's share of that.
  const WebClientSlot slot = takeWebClientSlot(client->peer);
  if (slot.index < 0 || !taskTableHasRoomForClient()) {
    releaseWebClientSlot(slot);
    webConnectionsRefused.fetch_add(1, std::memory_order_relaxed);
    client->close();
    delete client;
    return;
  }
  HttpRequest* request = new (std::nothrow) HttpRequest(client);
  if (request == nullptr) {
    std::fprintf(stderr, "%s:%d memerr\n", "httpd", __LINE__);
    releaseWebClientSlot(slot);
    client->close();
    delete client;
    return;
  }
  request->clientSlot = slot;
  request->tlsHandshakePending = kind == 1 ? 1 : 0;
  if (request->start(kHttpFirstStack) < 0) delete request;  // closes the connection
}

void HttpServer::run() {
  if (pageTable == nullptr || (httpPort_ < 0 && httpsPort_ < 0)) {
    // Nothing to listen on: serve messages until told to quit.
    for (;;) receiveMessage();
  }
  setWebListenPorts(httpPort_, httpsPort_);
  openListenSockets();
  reinit_ = false;
  for (;;) {
    const int n = pollEvents(languageSaveWaiting() ? kLanguageSavePollMs : -1);
    if (n < 0 && errno != EINTR) {
      std::perror("HTTPD");
      return;
    }
    saveLanguageChoiceIfDue();
    if (reinit_) {
      reinit_ = false;
      // Rebuilt only when what they are bound by changed (or one of them is
      // missing): a connection arriving meanwhile would be refused.
      bool wanted[kHttpListenerPairs] = {};
      int pairs = 0;
      const std::string plan = listenerPlan(wanted, &pairs);
      int expected = 0;
      for (int pair = 0; pair < pairs; ++pair) expected += wanted[pair] ? 2 : 0;
      if (httpPort_ < 0 || httpsPort_ < 0) expected /= 2;
      if (plan != plan_ || openListenerCount() != expected) {
        closeListenSockets();
        openListenSockets();
      }
    }
  }
}

void HttpServer::onEnd() {
  closeListenSockets();
  const bool listened = httpPort_ >= 0 || httpsPort_ >= 0;
  if (listened && programTable != nullptr) programTable->saveSessions();
}

int startHttpListener(int httpPort, int httpsPort, InterfaceView* iface, int kickOff) {
  auto* server = new HttpServer(httpPort, httpsPort, iface, kickOff);
  const int id = server->start(kHttpServerStack);
  if (id < 0) delete server;
  return id;
}
