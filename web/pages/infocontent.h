// Content functions of the information pages under "/info/", each run by
// a producer of its own. Every text from elsewhere (file names, process
// names and command lines, device texts, filter texts) is written escaped.
#ifndef WEB_PAGES_INFOCONTENT_H
#define WEB_PAGES_INFOCONTENT_H

#include <string>

class HtmlStreamer;

// "/info/dir": the directory named by the producer's path ("/" without
// one), an appliance path. Works on the directory's descriptor: the
// process's working directory is never changed.
void streamDirectoryListing(HtmlStreamer& streamer);
// "/info/threads": the process list with the program's tasks.
void writeThreadTable(HtmlStreamer& streamer);
// "/info/filter": the packet filter entries and the web port's state.
void writeIpFilterTable(HtmlStreamer& streamer);
// "/info/net": the counters of the Ethernet and WLAN interfaces.
void writeNetInterfaceStats(HtmlStreamer& streamer);
// "/info/dev": the load picture, the web statistics, the partitions.
void writeDeviceLoadPage(HtmlStreamer& streamer);
// "/info/usb" after its port table: the USB device table.
void writeUsbStatusPage(HtmlStreamer& streamer);
// "/info/wlan": the wireless status.
void writeWlanInfoPage(HtmlStreamer& streamer);

// A path made of its names alone: repeated '/', "." and ".." are taken
// out (".." never climbs above "/"); always absolute, "/" at the least.
std::string normaliseListingPath(const std::string& path);

// The page head of "/info/usb": one column per USB port with its
// attached and connected counts.
std::string usbPortTableHtml();

#endif
