// "/info/usb": the port counters and the USB device table.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "params/identity/productparams.h"
#include "usbserver/connections/usbconnection.h"
#include "usbserver/devices/publishedparams.h"
#include "usbserver/devices/usbdevicetable.h"
#include "usbserver/discovery/usbscan.h"
#include "usbserver/transfers/urbengine.h"
#include "web/pages/htmlstreamer.h"
#include "web/pages/infocontent.h"
#include "web/pages/pagewriter.h"

namespace {

// This is only the denominator of the "Conns" figure; nothing here limits connections.
constexpr int kMaxUsbConnections = 60;

// What the page shows of a row, copied under the table lock.
struct RowView {
  // Index into usbDeviceTable, shown as USB[n] and passed to getUsbDeviceInfo.
  int index;
  int port, busnum, devnum, level, parent, devpathHash;
  bool video;
  int idVendor, idProduct;
  std::string manufacturer, product, serial;
  int versionMajor, versionMinor, bcdHigh, bcdLow;
  int speed, maxPower;
  int configs, interfaces;
  // Endpoint counts by transfer type, in the page's order: control, isochronous, bulk, interrupt.
  int in[4], out[4];
};

const char* speedText(int speed) {
  switch (speed) {
    case USB_SPEED_LOW: return "1.5MBit/s (low)";
    case USB_SPEED_FULL: return "12MBit/s (full)";
    case USB_SPEED_HIGH: return "480MBit/s (high)";
    case USB_SPEED_SUPER: return "5000MBit/s (super)";
    default: return "Unknown";
  }
}

// Copies every present row while the table is locked and unlocks before returning, so the writing
// of the page, which may block on the pipe, never holds the lock. Name fields are fixed arrays and
// are copied up to their size or their first zero byte, so an unterminated name cannot run past
// its field.
std::vector<RowView> presentRows() {
  std::vector<RowView> rows;
  lockUsbDeviceTable(1);
  for (int i = 0; i < USB_MAXDEVS && i < USB_TABLE_ROWS; ++i) {
    const UsbDeviceRow& r = usbDeviceTable[i];
    if (!r.isPresent()) continue;
    RowView v;
    v.index = i;
    v.port = r.port;
    v.busnum = r.busnum;
    v.devnum = r.devnum.load();
    v.level = r.level;
    v.parent = r.parent;
    v.devpathHash = r.devpathHash;
    v.video = r.descriptors.videoDevice != 0;
    v.idVendor = r.idVendor;
    v.idProduct = r.idProduct;
    v.manufacturer.assign(r.manufacturer, strnlen(r.manufacturer, sizeof r.manufacturer));
    v.product.assign(r.product, strnlen(r.product, sizeof r.product));
    v.serial.assign(r.serial, strnlen(r.serial, sizeof r.serial));
    v.versionMajor = r.versionMajor;
    v.versionMinor = r.versionMinor;
    v.bcdHigh = r.bcdDeviceHigh;
    v.bcdLow = r.bcdDeviceLow;
    v.speed = r.speed;
    v.maxPower = r.maxPower;
    v.configs = r.descriptors.configCount;
    v.interfaces = r.descriptors.interfaceCount;
    for (int t = 0; t < 4; ++t) {
      v.in[t] = r.descriptors.endpointsIn[t];
      v.out[t] = r.descriptors.endpointsOut[t];
    }
    rows.push_back(std::move(v));
  }
  lockUsbDeviceTable(0);
  return rows;
}

}  // namespace

std::string usbPortTableHtml() {
  int ports = static_cast<int>(productParams().usb_ports_phy);
  // At most 20 columns, whatever the product parameter says.
  if (ports > 20) ports = 20;
  std::string html = "<table class=\"info\" border=\"1\">\n<tr><th>Devs/Slot</th>";
  char cell[48];
  for (int p = 1; p <= ports; ++p) {
    std::snprintf(cell, sizeof cell, "<th>%d</th>", p);
    html += cell;
  }
  html += "</tr>\n<tr><td>attached</td>";
  for (int p = 1; p <= ports; ++p) {
    // Each counter packs two figures: the hundreds are shown as attached and the remainder as
    // connected, so 305 shows 3 attached and 5 connected.
    std::snprintf(cell, sizeof cell, "<td>%d</td>", usbPortUseCounters[p - 1].load() / 100);
    html += cell;
  }
  html += "</tr>\n<tr><td>connected</td>";
  for (int p = 1; p <= ports; ++p) {
    std::snprintf(cell, sizeof cell, "<td>%d</td>", usbPortUseCounters[p - 1].load() % 100);
    html += cell;
  }
  html += "</tr>\n</table>\n";
  return html;
}

// The row list is taken once, after rescanUsbDevices, so rows that appear or leave while the page
// is written do not change it.
void writeUsbStatusPage(HtmlStreamer& streamer) {
  rescanUsbDevices();
  PageWriter page(streamer);
  page.printf("<h4> ZOV Population Urbs:%d Conns:%d/%d</h4><br>\n", urbCount.load(), usbConnectionCount.load(),
              kMaxUsbConnections);
  page.put("<TABLE BORDER=\"0\" WIDTH=\"100%\" CELLPADDING=\"2\">\n<tbody valign=\"top\" align=\"left\">\n");
  for (const RowView& v : presentRows()) {
    // Once a write has failed, the remaining rows are skipped; the closing tags are still passed
    // to the writer.
    if (page.failed()) break;
    page.printf("<tr><th colspan=\"2\">USB[%2d] slot:%02d addr:%02d:%03d lev:%d parent:%02d:%02d %s</th></tr>\n",
                v.index, v.port, v.busnum, v.devnum, v.level, v.parent, v.devpathHash,
                v.video ? " **Video stream device**" : "");
    // Device strings are HTML-escaped before they go into the markup.
    page.printf("<TR><TD>Manufacturer</TD><TD> [%04x] %s</TD></TR>\n", v.idVendor,
                htmlEscaped(v.manufacturer.c_str()).c_str());
    page.printf("<TR><TD>Product</TD><TD> [%04x] %s</TD></TR>\n", v.idProduct, htmlEscaped(v.product.c_str()).c_str());
    page.printf("<TR><TD>Serial number</TD><TD>%s</TD></TR>\n", htmlEscaped(v.serial.c_str()).c_str());
    // The version is printed as two two-digit decimals and the device release as two hex bytes:
    // major 2, minor 0 with 0x01, 0x10 shows "0200 / 0110".
    page.printf("<TR><TD>Version / Revision</TD><TD>%02d%02d / %02X%02X</TD></TR>\n", v.versionMajor, v.versionMinor,
                v.bcdHigh, v.bcdLow);
    page.printf("<TR><TD>Speed / MaxPower</TD><TD>%s / %dmA</TD></TR>\n", speedText(v.speed), v.maxPower);
    page.printf("<TR><TD>Configs, Interfaces</TD><TD>%d, %d</TD></TR>\n", v.configs, v.interfaces);
    page.printf("<TR><TD>Endpoints I:O</TD><TD>Ctrl:%d:%d Isoc:%d:%d Bulk:%d:%d Int:%d:%d</TD></TR>\n", v.in[0],
                v.out[0], v.in[1], v.out[1], v.in[2], v.out[2], v.in[3], v.out[3]);
    // The address from field 4 is shown only when field 5 begins with '1' and field 4 is neither
    // empty nor "----". In use without such an address shows "----", and an inUse that stays empty
    // shows "unused".
    char inUse[8] = "";
    char address[32] = "";
    if (getUsbDeviceInfo(v.index, 5, inUse, sizeof inUse) > 0 && inUse[0] == '1' &&
        getUsbDeviceInfo(v.index, 4, address, sizeof address) > 0 && std::strcmp(address, "----") != 0)
      page.printf("<TR><TD>Owner</TD><TD>%s</TD></TR>\n", htmlEscaped(address).c_str());
    else if (inUse[0] == '1')
      page.put("<TR><TD>Owner</TD><TD>----</TD></TR>\n");
    else
      page.put("<TR><TD>Owner</TD><TD>unused</TD></TR>\n");
    // A grey empty row separates one device from the next.
    page.put("<tr height=\"0\" bgcolor=\"grey\"><td colspan=\"2\"></td></tr>\n");
  }
  page.put("</tbody></TABLE>\n");
  page.endPage();
}
