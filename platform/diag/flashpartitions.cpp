/*
 * Scans the product parameters file line by line for one partition's name and size entries,
 * matching the exact index. It fills only the outputs whose lines it finds, and when a key appears
 * twice the last line wins.
 */
#include "platform/diag/flashpartitions.h"

#include "runtime/file/paths.h"
#include "runtime/text/textutil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// After "mtd0_part<index>_": the rest, or null when the line is not of
// that partition.
const char* partitionField(const char* line, int index) {
  static const char kStem[] = "mtd0_part";
  if (std::strncmp(line, kStem, sizeof kStem - 1) != 0) return nullptr;
  const char* p = line + sizeof kStem - 1;
  // A digit is required before strtol, which would otherwise skip blanks or take a sign;
  // "mtd0_part12_size=..." still does not match index 1, because n is 12.
  if (*p < '0' || *p > '9') return nullptr;
  char* end = nullptr;
  long n = std::strtol(p, &end, 10);
  if (n != index || *end != '_') return nullptr;
  return end + 1;
}

}  // namespace

bool readFlashPartitionInfo(int index, uint32_t* sizeKb, char* name, size_t nameSize) {
  std::FILE* file = std::fopen(mapPath("/proc/product_params").c_str(), "re");
  if (!file) file = std::fopen(mapPath("/conf.d/product_params").c_str(), "re");
  if (!file) return false;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, file)) > 0) {
    // Strips the line feed, so a name copied from the rest of the line carries none.
    if (line[length - 1] == '\n') line[--length] = 0;
    const char* field = partitionField(line, index);
    if (!field) continue;
    if (std::strncmp(field, "name=", 5) == 0) {
      if (name && nameSize > 0) copyBounded(name, field + 5, static_cast<int>(nameSize));
    } else if (std::strncmp(field, "size=", 5) == 0) {
      char* end = nullptr;
      errno = 0;
      unsigned long long bytes = std::strtoull(field + 5, &end, 16);
      // The size is in hexadecimal bytes: "200000" gives 2097152 / 1024 = 2048 KB. An empty or
      // overflowing value leaves sizeKb unchanged.
      if (end != field + 5 && errno == 0 && sizeKb) *sizeKb = static_cast<uint32_t>(bytes / 1024);
    }
  }
  std::free(line);
  std::fclose(file);
  return true;
}
