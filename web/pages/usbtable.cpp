/*
 * Turns the USB device table into indexed template variables, one or more lines for every physical
 * port, numbered by a running line counter shared across ports. addUsbTable first copies each row
 * under its row lock, then walks the ports from 1 and, within a port, its rows in table order,
 * handing each copy to addLines. A port with no device gets one placeholder line. addLines reads
 * the per-port parameters and sets slot-wide variables only on a port's first line. addUsbSlotRows
 * does the same for a single row, with the caller keeping the counter.
 */
#include "web/pages/usbtable.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "params/identity/productparams.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "params/types/paramflags.h"
#include "runtime/text/gettext.h"
#include "runtime/text/textutil.h"
#include "usbserver/access/accesscontrol.h"
#include "usbserver/devices/publishedparams.h"
#include "usbserver/devices/usbdevicetable.h"
#include "web/http/httprequest.h"
#include "web/settings/settingsform.h"

namespace {

// Upper bound on the port count, whatever the product parameter says.
constexpr int kMaxPorts = 20;
constexpr const char* kNoDevice = "No device connected";
constexpr const char* kPortOff = "Port deactivated";
constexpr const char* kDash = "&ndash;";
constexpr const char* kUnknownText = "???";

// What a line shows of a device row, copied under the row's lock.
struct RowCopy {
  // True only when the row was present and every field read succeeded; otherwise the other fields
  // may hold partial reads, which are never shown.
  bool present = false;
  int port = 0;
  bool inUse = false;
  char manufacturer[USB_NAME_SIZE] = {};
  char product[USB_NAME_SIZE] = {};
  char serial[USB_NAME_SIZE] = {};
  char vendorId[12] = {};   // "0x%04X"
  char productId[12] = {};
};

// Clears the copy first, so a false return never leaves a stale present flag. The row lock is held
// through all six reads, so the fields come from one device. Any read that fails returns false
// with present still false.
bool copyRow(int row, RowCopy* out) {
  *out = RowCopy();
  if (!isUsbRowIndexValid(row)) return false;
  RowMutex hold(row);
  const UsbDeviceRow& r = usbDeviceTable[row];
  if (!r.isPresent()) return false;
  out->port = r.port;
  char inUse[4] = "";
  if (getUsbDeviceInfo(row, 1, out->manufacturer, sizeof out->manufacturer) < 0 ||
      getUsbDeviceInfo(row, 2, out->product, sizeof out->product) < 0 ||
      getUsbDeviceInfo(row, 3, out->serial, sizeof out->serial) < 0 ||
      getUsbDeviceInfo(row, 5, inUse, sizeof inUse) < 0 ||
      getUsbDeviceInfo(row, 6, out->productId, sizeof out->productId) < 0 ||
      getUsbDeviceInfo(row, 7, out->vendorId, sizeof out->vendorId) < 0)
    return false;  // gone meanwhile
  out->inUse = inUse[0] == '1';
  out->present = true;
  return true;
}

// Null when no parameter has the key that nameWithNumber builds from the stem and index.
Param* portParam(const char* stem, int index) {
  char key[48];
  nameWithNumber(key, sizeof key, stem, index);
  return paramStore.find(key);
}

bool portOn(const char* stem, int port) {
  Param* p = portParam(stem, port);
  return p != nullptr && p->isOn();
}

// Empty both when the parameter is missing and when it has no value, so callers cannot tell the
// two apart.
std::string portText(const char* stem, int port) {
  Param* p = portParam(stem, port);
  if (p == nullptr || !p->hasValue()) return std::string();
  return p->displayText();
}

// modes is a null-terminated list; a port without the access-control parameter matches none of
// them.
bool accessModeIs(int port, const char* const* modes) {
  Param* p = portParam("zov_accctrl_", port);
  if (p == nullptr) return false;
  P3List* list = paramStore.findList(p->key());
  return list != nullptr && list->equalsAny(modes);
}

void setIndexedMarkup(HttpRequest& request, const char* name, int index, const char* value) {
  char full[64];
  nameWithNumber(full, sizeof full, name, index);
  request.setMarkupVariable(full, value);
}

// "0x1A2B" as "1a2b".
std::string lowerHexId(const char* text) {
  // Only a lowercase "0x" prefix is stripped, and only A to F are lowered, so "0X1A" becomes
  // "0X1a".
  std::string id = std::strncmp(text, "0x", 2) == 0 ? text + 2 : text;
  for (char& c : id)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return id;
}

// The translated "Occupied by %s" with the owner put in place of "%s" (the
// owner text never becomes a format).
std::string occupiedBy(const std::string& owner) {
  std::string text = getmuText("Occupied by %s");
  const size_t at = text.find("%s");
  // A translation without "%s" still shows the owner, after a space: owner "host1" gives the
  // translation followed by " host1".
  if (at == std::string::npos) return text + " " + owner;
  return text.replace(at, 2, owner);
}

// "SLOTHDR_P", and "UTAB_hdr_k" for the templates' loop over the lines.
void setSlotHeader(HttpRequest& request, int port, int k, const char* text) {
  request.setIndexedVariable("SLOTHDR_", port, text);
  request.setIndexedVariable("UTAB_hdr_", k, text);
}

const char* orUnknown(const char* text) { return text[0] != '\0' ? text : kUnknownText; }

// Sets the variables of line k, the counter's next value, and of a second line for a tagged device
// on the start or encrypt page. first marks the port's first line, the only one that carries
// slot-wide variables; more says another device on the same port follows. Returns 1 only when a
// present device on a port that is not deactivated reports being in use.
int addLines(HttpRequest& request, int row, const RowCopy& device, int port, int* counter, bool first, bool more) {
  const bool hasRow = row >= 0 && device.present;
  const int k = ++*counter;
  // Lines of odd-numbered ports get UTAB_odd_; lines of even-numbered ports get nothing.
  if (port & 1) request.setIndexedVariable("UTAB_odd_", k, "1");

  if (hasRow) {
    request.setIndexedVariable("UTAB_manu_", k, orUnknown(device.manufacturer));
    request.setIndexedVariable("UTAB_prod_", k, orUnknown(device.product));
    request.setIndexedVariable("UTAB_sern_", k, orUnknown(device.serial));
  } else {
    setIndexedMarkup(request, "UTAB_manu_", k, kDash);
    // Without a device, the product cell says "No device connected", except on the device access
    // page, where it gets a dash like the other cells.
    if (request.isPage("/security/devacc.html"))
      setIndexedMarkup(request, "UTAB_prod_", k, kDash);
    else
      request.setIndexedVariable("UTAB_prod_", k, getmuText(kNoDevice));
    setIndexedMarkup(request, "UTAB_sern_", k, kDash);
  }
  char portNumber[12];
  nameWithNumber(portNumber, sizeof portNumber, "", port);
  request.setIndexedVariable("UTAB_slotnr_", k, portNumber);

  // State text.
  const bool portOff = portOn("zov_poff_", port);
  bool inUse = false;
  std::string state;
  bool hasState = false;
  if (portOff) {
    request.setIndexedVariable("UTAB_devs_", k, getmuText(kPortOff));
  } else if (hasRow) {
    request.setIndexedVariable("UTAB_prodID_", k, lowerHexId(device.productId).c_str());
    request.setIndexedVariable("UTAB_vendID_", k, lowerHexId(device.vendorId).c_str());
    inUse = device.inUse;
    // Owner parameters are numbered by table row from 1, not by port: row 0 reads the owner
    // parameter with index 1.
    const std::string owner = portText("usb_owner_", row + 1);
    // The owner "Available" is translated; otherwise an in-use device shows "Occupied by" the
    // owner, and an idle one shows the owner text itself. With no owner text, no state is set on
    // the line.
    if (!owner.empty()) {
      if (owner == "Available")
        state = getmuText("Available");
      else if (inUse)
        state = occupiedBy(owner);
      else
        state = owner;
      hasState = true;
      request.setIndexedVariable("UTAB_devs_", k, state.c_str());
    }
  } else {
    request.setIndexedVariable("UTAB_devs_", k, getmuText(kNoDevice));
  }

  static const char* const kFiltered[] = {"ids", "keyids", nullptr};
  if (accessModeIs(port, kFiltered)) {
    // In the "ids" and "keyids" modes a line gets UTAB_chain_ when the device's ID is allowed on
    // the port, and UTAB_chainred_ when it is not or when no device is present.
    if (hasRow && isDeviceIdAllowedOnPort(row, port))
      request.setIndexedVariable("UTAB_chain_", k, "1");
    else
      request.setIndexedVariable("UTAB_chainred_", k, "1");
  }

  if (first) {
    request.setIndexedVariable("UTAB_slot_", k, portNumber);
    // The slot header is chosen first-wins: the deactivated text, then the tag, then the device's
    // product name, then "No device connected".
    bool header = false;
    if (portOff) {
      request.setIndexedVariable("UTAB_poff_", k, "1");
      setSlotHeader(request, port, k, getmuText(kPortOff));
      header = true;
    }
    if (portOn("zov_sec_", port)) request.setIndexedVariable("UTAB_sec_", k, "1");
    if ((modelFeatureBits() & FEATURE_UCOMP) && portOn("zov_comp_", port))
      request.setIndexedVariable("UTAB_comp_", k, "1");
    const std::string tag = portText("zov_tag_", port);
    if (!tag.empty()) {
      request.setIndexedVariable("UTAB_tag_", k, tag.c_str());
      if (!header) setSlotHeader(request, port, k, tag.c_str());
      header = true;
    }
    if (IntParam* vlan = paramStore.findInt(("zov_2vlan_" + std::to_string(port)).c_str())) {
      const int v = vlan->value();
      // The VLAN cell shows an asterisk below 1 and a dash above the port count; otherwise it
      // shows the number with the matching ip4vlan_id_ value, so 2 with ip4vlan_id_2 = 100 gives
      // "2:100", or "2:-1" when that parameter is missing.
      if (v < 1) {
        setIndexedMarkup(request, "UTAB_VLan_", k, "&lowast;");
      } else if (v > usbTablePortCount()) {
        setIndexedMarkup(request, "UTAB_VLan_", k, "&mdash;");
      } else {
        IntParam* id = paramStore.findInt(("ip4vlan_id_" + std::to_string(v)).c_str());
        request.printfIndexedVariable("UTAB_VLan_", k, "%d:%d", v, id != nullptr ? static_cast<int>(id->value()) : -1);
      }
    }
    static const char* const kKeyed[] = {"key", "keyids", nullptr};
    Param* key = portParam("zov_keyval_", port);
    // The key mark needs both a stored key value and a key-using access mode.
    if (key != nullptr && key->hasValue() && accessModeIs(port, kKeyed))
      request.setIndexedVariable("UTAB_key_", k, "1");
    if (!header)
      setSlotHeader(request, port, k, hasRow && device.product[0] != '\0' ? device.product : getmuText(kNoDevice));

    // On the start and encrypt pages, a present and tagged device gets a second line carrying its
    // product name and state, while the first line's header shows the tag.
    const bool tagged = hasRow && !tag.empty() &&
                        (request.isPage("/start.html") || request.isPage("/security/encrypt.html"));
    // A port's only line, when untagged, gets no UTAB_succs_ at all.
    if (!more && !tagged) return inUse ? 1 : 0;
    request.setIndexedVariable("UTAB_succs_", k, "1");
    if (tagged) {
      const int second = ++*counter;
      request.setIndexedVariable("UTAB_prod_", second, orUnknown(device.product));
      if (hasState) request.setIndexedVariable("UTAB_devs_", second, state.c_str());
    }
  }
  // The last line of a multi-line port gets UTAB_succs_ 0. When a tagged single device added a
  // second line, that second line is the one marked, since *counter now points at it.
  if (!more) request.setIndexedVariable("UTAB_succs_", *counter, "0");
  return inUse ? 1 : 0;
}

}  // namespace

int usbTablePortCount() {
  const int ports = static_cast<int>(productParams().usb_ports_phy);
  // Clamped to the range 0..20.
  return ports < 0 ? 0 : ports > kMaxPorts ? kMaxPorts : ports;
}

int addUsbSlotRows(HttpRequest& request, int row, int port, int* counter, bool first, bool more) {
  RowCopy device;
  // copyRow's result is not needed: a failed copy leaves present false, and addLines then fills
  // the line as empty.
  if (row >= 0) copyRow(row, &device);
  return addLines(request, row, device, port, counter, first, more);
}

int addUsbTable(HttpRequest& request) {
  Param* keys = paramStore.find("sessKeys");
  // Without active session keys, every caller counts as level 3.
  const int level = keys != nullptr && keys->isOn() ? request.sessionLevel : 3;
  // One consistent copy of every row: a device that comes or goes while
  // the page is built changes no line count half-way.
  std::unique_ptr<RowCopy[]> copies(new RowCopy[USB_TABLE_ROWS]);  // 9 KiB: not on the task's stack
  // Failed copies keep present false, so those rows are skipped below.
  for (int r = 0; r < USB_TABLE_ROWS; ++r) copyRow(r, &copies[r]);
  int counter = 0;
  int plugged = 0;
  const int ports = usbTablePortCount();
  for (int port = 1; port <= ports; ++port) {
    const int before = counter;
    bool hot = false;
    bool first = true;
    for (int r = 0; r < USB_TABLE_ROWS; ++r) {
      if (!copies[r].present || copies[r].port != port) continue;
      bool more = false;
      // more is true when any later present row has the same port: with devices on rows 1 and 4 of
      // port 2, row 1 gets more and row 4 does not.
      for (int later = r + 1; later < USB_TABLE_ROWS && !more; ++later)
        more = copies[later].present && copies[later].port == port;
      if (addLines(request, r, copies[r], port, &counter, first, more) == 1 && level == 3) hot = true;
      first = false;
      ++plugged;
    }
    // A port with no device still gets one placeholder line.
    if (first) addLines(request, -1, RowCopy(), port, &counter, true, false);
    if (hot) request.setIndexedVariable("UTAB_hot_", before + 1, "1");
  }
  request.printfVariable("UTAB#", "%d", counter);
  request.printfVariable("USB_MAXDEVS", "%d", static_cast<int>(USB_MAXDEVS));
  // USB_PLUGGED counts only devices on ports up to the port count; rows on higher ports are
  // neither listed nor counted.
  request.printfVariable("USB_PLUGGED", "%d", plugged);
  return 1;
}
