// Detection of the memory card (sysfs) and of USB disks (the board
// kernel's SCSI list).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "maint/storage/removablemedium.h"
#include "runtime/file/fileutil.h"
#include "runtime/file/paths.h"

namespace {

const char kCardDevice[] = "/sys/block/mmcblk0/device/";

// Up to size - 1 bytes of the file, terminated; the count read (-1 when
// the file cannot be opened).
int readSmallFile(const std::string& path, char* buffer, size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = ::read(fd, buffer, size - 1);
  ::close(fd);
  buffer[n > 0 ? n : 0] = '\0';
  return static_cast<int>(n);
}

void dropLineEnd(char* text) {
  size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
}

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// "Host: ... UsbId: <n> ...: <disk>": the number and the disk name.
void parseHostLine(const char* line, MediumRecord& record) {
  const char* id = std::strstr(line, "UsbId: ");
  if (!id) return;
  id += 7;
  record.type = std::atoi(id);
  const char* colon = std::strchr(id, ':');
  if (!colon || std::strlen(colon) < 5) return;
  std::snprintf(record.disk, sizeof record.disk, "%.3s", colon + 2);
  std::snprintf(record.partition, sizeof record.partition, "1");
}

// "  Vendor: <vendor> Model: <model> Rev: ...".
void parseVendorLine(const char* line, MediumRecord& record) {
  const char* vendor = line + std::strlen("  Vendor: ");
  const size_t vendorLength = std::min<size_t>(std::strcspn(vendor, " \n"), 30);
  std::snprintf(record.vendor, sizeof record.vendor, "%.*s", static_cast<int>(vendorLength), vendor);
  record.product[0] = '\0';
  const char* colon = std::strchr(vendor, ':');
  if (colon && colon[1] != '\0') {
    std::snprintf(record.product, sizeof record.product, "%.17s", colon[2] ? colon + 2 : "");
    dropLineEnd(record.product);
    size_t n = std::strlen(record.product);
    while (n > 0 && record.product[n - 1] == ' ') record.product[--n] = '\0';
  }
  record.type = MEDIUM_USB_DISK;
}

}  // namespace

bool detectSdCard(MediumRecord& record) {
  const std::string device = mapPath(kCardDevice);
  if (fileSize(device.c_str(), nullptr, 0, nullptr) <= 0) return false;
  if (readSmallFile(device + "cid", record.serial, 33) < 1) return false;
  dropLineEnd(record.serial);
  char name[29];
  if (readSmallFile(device + "name", name, sizeof name) < 1) {
    record.product[0] = '\0';
    return false;
  }
  // The kernel ends the name with a line end, which is no part of it.
  dropLineEnd(name);
  std::snprintf(record.product, sizeof record.product, "SD %s", name);
  record.type = MEDIUM_CARD;
  std::snprintf(record.disk, sizeof record.disk, "mmcblk0");
  std::snprintf(record.partition, sizeof record.partition, "p1");
  std::snprintf(record.vendor, sizeof record.vendor, "mvsdio");
  return true;
}

bool detectRemovableMedium(MediumRecord* records, int extra) {
  int next = detectSdCard(records[0]) ? 1 : 0;
  FILE* f = std::fopen(mapPath("/proc/scsi/scsi").c_str(), "re");
  if (!f) return false;
  // The USB disks fill the records after the card, never past the last.
  const int count = 1 + (extra > 0 ? extra : 0);
  char line[128];
  while (next < count && std::fgets(line, sizeof line, f)) {
    if (startsWith(line, "Host:") && std::strstr(line, "UsbId:")) {
      parseHostLine(line, records[next]);
    } else if (startsWith(line, "  Vendor:")) {
      parseVendorLine(line, records[next]);
      ++next;
    }
  }
  std::fclose(f);
  return true;
}
