#include "platform/diag/bmpimage.h"

#include "runtime/file/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <string>

namespace {

constexpr int kFileHeaderSize = 14;
constexpr int kInfoHeaderSize = 40;
constexpr int kPixelsPerMetre = 3780;
constexpr mode_t kGraphMode = 0744;

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
  put16(p, v & 0xffff);
  put16(p + 2, v >> 16);
}

}  // namespace

BmpImage::BmpImage(int width, int height)
    : width_(width > 0 ? width : 0),
      height_(height > 0 ? height : 0),
      byteLength_(static_cast<int>(static_cast<int64_t>(width_) * height_ / 8)) {}

bool BmpImage::flipPixel(uint8_t* pixels, int x, int y) const {
  if (!pixels || x < 0 || x >= width_ || y < 0 || y >= height_) return false;
  const int64_t d = x + static_cast<int64_t>(y) * width_;
  if (d / 8 >= byteLength_) return false;
  pixels[d / 8] ^= static_cast<uint8_t>(0x80 >> (d % 8));
  return true;
}

bool BmpImage::dashRow(uint8_t* pixels, int row) const {
  if (!pixels || row < 0 || row >= height_) return false;
  const int64_t start = static_cast<int64_t>(row) * width_ / 8;
  const int64_t bytes = width_ / 8;
  if (start + bytes > byteLength_) return false;
  std::memset(pixels + start, 0xF0, static_cast<size_t>(bytes));
  return true;
}

bool BmpImage::fillColumn(uint8_t* pixels, int x, int v) const {
  if (!pixels || x < 0 || x >= width_) return false;
  if (v > height_) v = height_;
  for (int y = 0; y < v; ++y) {
    const int64_t d = x + static_cast<int64_t>(y) * width_;
    if (d / 8 >= byteLength_) break;
    pixels[d / 8] |= static_cast<uint8_t>(0x80 >> (d % 8));
  }
  return true;
}

void BmpImage::writeHeaders(uint8_t* out) const {
  std::memset(out, 0, kBmpHeadersSize);
  // File header.
  out[0] = 'B';
  out[1] = 'M';
  put32(out + 2, static_cast<uint32_t>(byteLength_) + kBmpHeadersSize);
  put32(out + 10, kBmpHeadersSize);
  // Information header.
  uint8_t* info = out + kFileHeaderSize;
  put32(info + 0, kInfoHeaderSize);
  put32(info + 4, static_cast<uint32_t>(width_));
  put32(info + 8, static_cast<uint32_t>(height_));
  put16(info + 12, 1);
  put16(info + 14, 1);
  put32(info + 24, kPixelsPerMetre);
  put32(info + 28, kPixelsPerMetre);
  // Colour table: blue, green, red, reserved; entries 2 to 15 stay zero.
  uint8_t* colours = info + kInfoHeaderSize;
  const uint8_t background[4] = {250, 8, 2, 0};
  const uint8_t drawing[4] = {8, 255, 244, 0};
  std::memcpy(colours, background, 4);
  std::memcpy(colours + 4, drawing, 4);
}

bool BmpImage::drawLoadGraph(uint8_t* out, const uint8_t* cpu, const uint8_t* mem, const uint8_t* mem2, int length,
                             int first) const {
  if (!out || !cpu || !mem || !mem2 || length <= 0 || byteLength_ == 0) return false;
  writeHeaders(out);
  uint8_t* pixels = out + kBmpHeadersSize;
  if (first < 0) first = 0;
  // The ring entry of each column, oldest first.
  std::unique_ptr<int[]> entries(new (std::nothrow) int[width_]);
  if (!entries) return false;
  for (int x = 0, i = first % length; x < width_; ++x, i = i + 1 < length ? i + 1 : 0) entries[x] = i;
  auto entry = [&](int x) { return entries[x]; };
  if (width_ % 8 == 0) {
    // The bars row by row: a row differs from the one below it only in the
    // columns whose bar ends there, so each row is the running row copied.
    const int rowBytes = width_ / 8;
    std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[rowBytes]());
    std::unique_ptr<int[]> endsAt(new (std::nothrow) int[height_ + 1]);
    std::unique_ptr<int[]> next(new (std::nothrow) int[width_]);
    if (!row || !endsAt || !next) return false;
    for (int y = 0; y <= height_; ++y) endsAt[y] = -1;
    int tallest = 0;
    for (int x = 0; x < width_; ++x) {
      int v = cpu[entry(x)];
      if (v > height_) v = height_;
      if (v == 0) continue;
      row[x >> 3] = static_cast<uint8_t>(row[x >> 3] | (0x80 >> (x & 7)));
      next[x] = endsAt[v];
      endsAt[v] = x;
      if (v > tallest) tallest = v;
    }
    for (int y = 0; y < tallest; ++y) {
      for (int x = endsAt[y]; x >= 0; x = next[x]) row[x >> 3] = static_cast<uint8_t>(row[x >> 3] & ~(0x80 >> (x & 7)));
      std::memcpy(pixels + static_cast<size_t>(y) * rowBytes, row.get(), static_cast<size_t>(rowBytes));
    }
    // Above the tallest bar nothing is drawn yet.
    std::memset(pixels + static_cast<size_t>(tallest) * rowBytes, 0,
                static_cast<size_t>(byteLength_) - static_cast<size_t>(tallest) * rowBytes);
    // The dashes under the bars, as if drawn first.
    for (int row : {height_ / 4, height_ / 2, 3 * height_ / 4})
      if (row >= 0 && row < height_)
        for (int g = 0; g < rowBytes; ++g) pixels[row * rowBytes + g] |= 0xF0;
  } else {
    std::memset(pixels, 0, static_cast<size_t>(byteLength_));
    dashRow(pixels, height_ / 4);
    dashRow(pixels, height_ / 2);
    dashRow(pixels, 3 * height_ / 4);
    for (int x = 0; x < width_; ++x) fillColumn(pixels, x, cpu[entry(x)]);
  }
  const int top = height_ - 1;
  for (int x = 0; x < width_; ++x) {
    const int i = entry(x);
    for (int v : {mem[i] < top ? mem[i] : top, mem2[i] < top ? mem2[i] : top}) {
      const int64_t d = x + static_cast<int64_t>(v) * width_;
      pixels[d >> 3] ^= static_cast<uint8_t>(0x80 >> (d & 7));
    }
  }
  return true;
}

bool BmpImage::writeLoadGraph(const uint8_t* cpu, const uint8_t* mem, const uint8_t* mem2, int length,
                              int first) const {
  const size_t size = kBmpHeadersSize + static_cast<size_t>(byteLength_);
  std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[size]);
  if (!image) return false;
  if (!drawLoadGraph(image.get(), cpu, mem, mem2, length, first)) return false;

  const std::string path = mapPath(kLoadGraphPath);
  // The mode is given to the file itself when it is made: the process
  // umask is shared by every thread and is left alone.
  int fd;
  do fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOENT) {
    do fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kGraphMode);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0 && fchmod(fd, kGraphMode) != 0)
      std::fprintf(stderr, "writeLoadGraph: chmod %s: %s\n", path.c_str(), std::strerror(errno));
    if (fd < 0 && errno == EEXIST) fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);  // made meanwhile
  }
  if (fd < 0) {
    std::fprintf(stderr, "writeLoadGraph: %s: %s\n", path.c_str(), std::strerror(errno));
    return true;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, image.get() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "writeLoadGraph: write %s: %s\n", path.c_str(), std::strerror(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return true;
}
