// Requests that change the device must come from the device's own pages:
// a foreign page can make a browser send any request to the device (an
// image, a link, a form), but it cannot make the browser name the device
// in the Origin or Referer header.
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "runtime/socket/ipaddress.h"
#include "runtime/tls/tlsconnection.h"
#include "web/http/httprequest.h"
#include "web/http/httptext.h"
#include "web/pages/pagetable.h"

bool HttpRequest::changesState() {
  if (method == HTTP_POST) return true;
  if (pageTable != nullptr && pageTable->rowActs(pageIndex)) return true;
  const char* action = getFormValue("action");
  if (action != nullptr && std::strcmp(action, "set") == 0) return true;
  // Buttons of settings pages that act at once, the start page's release
  // of a port, the load page's sampling period and the deletes of the
  // certificate page.
  for (const char* field : {"clear", "checknow", "EAProot", "disconnect", "pollI", "delete_cert", "delete_forg",
                            "delete_mime", "delete_ca", "delete_requ"})
    if (getFormValue(field) != nullptr) return true;
  return false;
}

bool HttpRequest::comesFromOwnPages() {
  // The host the client addressed: its Host header, else the address it
  // connected to.
  std::string addressed = hostHeader != nullptr ? hostHeader : "";
  if (addressed.empty() && connection != nullptr && connection->local.isSet()) {
    IpAddress local;
    local.assign(connection->local);
    // A dual-stack listener sees IPv4 clients at IPv4-mapped addresses.
    if (local.isIp6() && IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(local.ip6Bytes())))
      local.fromIp4Word(connection->local.ip4Word());
    char text[IpAddress::kTextSize];
    local.toText(text, sizeof text);
    addressed = local.isIp6() ? std::string("[") + text + "]" : std::string(text);
  }
  if (addressed.empty()) return false;
  const char* source = originHeader != nullptr ? originHeader : refererHeader;
  return urlNamesHost(source, addressed.c_str());
}
