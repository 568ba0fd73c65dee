#include "platform/diag/bmpimage.h"

#include "runtime/file/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
// Bytes of a row the bars are drawn for at a time (see drawLoadGraph).
constexpr size_t kGroupBytes = 16;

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
  // The three rings in column order, oldest first: column x shows entry
  // (first + x) mod length.
  const size_t width = static_cast<size_t>(width_);
  // After them, the table the bars are drawn with.
  const size_t table = (static_cast<size_t>(height_) + 1) * kGroupBytes;
  std::unique_ptr<uint8_t[]> columns(new (std::nothrow) uint8_t[3 * width + table]);
  if (!columns) return false;
  uint8_t* bars = columns.get();
  uint8_t* points = bars + width;
  uint8_t* points2 = points + width;
  for (size_t x = 0, i = static_cast<size_t>(first % length); x < width; i = 0) {
    const size_t n = std::min(width - x, static_cast<size_t>(length) - i);
    std::memcpy(bars + x, cpu + i, n);
    std::memcpy(points + x, mem + i, n);
    std::memcpy(points2 + x, mem2 + i, n);
    x += n;
  }
  // Memory values of the height or more are drawn on the top row.
  const uint8_t highest = static_cast<uint8_t>(std::min(height_ - 1, 255));
  if (width_ % 8 == 0) {
    // A bar of height v covers the rows below v. The bars are drawn
    // kGroupBytes bytes of a row at a time: each marks the row above its
    // top in a small table, then the rows are written from the top down,
    // each being the marks of every row above it.
    const size_t rowBytes = width / 8;
    const size_t rows = static_cast<size_t>(height_);
    uint8_t* endsBelow = points2 + width;  // kGroupBytes for each value 0 .. height
    // Where each value marks: the end of a bar in the table, a point in
    // the picture.
    size_t barEnd[256], pointRow[256];
    for (size_t v = 0; v < 256; ++v) {
      barEnd[v] = std::min<size_t>(v, rows) * kGroupBytes;
      pointRow[v] = std::min<size_t>(v, highest) * rowBytes;
    }
    for (size_t g = 0; g < rowBytes; g += kGroupBytes) {
      const size_t bytes = std::min(kGroupBytes, rowBytes - g);
      std::memset(endsBelow, 0, table);
      for (size_t b = 0; b < bytes; ++b) {
#pragma GCC unroll 8
        for (size_t j = 0; j < 8; ++j) {
          uint8_t& mark = endsBelow[barEnd[bars[8 * (g + b) + j]] + b];
          mark = static_cast<uint8_t>(mark | (0x80 >> j));
        }
      }
      uint64_t covered[kGroupBytes / 8] = {};
      for (size_t y = rows; y-- > 0;) {
        uint64_t marks[kGroupBytes / 8];
        std::memcpy(marks, endsBelow + kGroupBytes * (y + 1), kGroupBytes);
        for (size_t w = 0; w < kGroupBytes / 8; ++w) covered[w] |= marks[w];
        uint8_t* row = pixels + y * rowBytes + g;
        if (bytes == kGroupBytes)
          std::memcpy(row, covered, kGroupBytes);
        else
          std::memcpy(row, covered, bytes);
      }
    }
    // The dashes under the bars, as if drawn first.
    for (int row : {height_ / 4, height_ / 2, 3 * height_ / 4})
      if (row >= 0 && row < height_)
        for (size_t g = 0; g < rowBytes; ++g) pixels[static_cast<size_t>(row) * rowBytes + g] |= 0xF0;
    // The memory points over everything.
    for (size_t g = 0; g < rowBytes; ++g) {
#pragma GCC unroll 8
      for (size_t j = 0; j < 8; ++j) {
        const uint8_t bit = static_cast<uint8_t>(0x80 >> j);
        pixels[pointRow[points[8 * g + j]] + g] ^= bit;
        pixels[pointRow[points2[8 * g + j]] + g] ^= bit;
      }
    }
    return true;
  }
  std::memset(pixels, 0, static_cast<size_t>(byteLength_));
  dashRow(pixels, height_ / 4);
  dashRow(pixels, height_ / 2);
  dashRow(pixels, 3 * height_ / 4);
  for (int x = 0; x < width_; ++x) fillColumn(pixels, x, bars[x]);
  // A point in the last, partly used byte lies outside the pixel data.
  for (int x = 0; x < width_; ++x)
    for (int v : {std::min(points[x], highest), std::min(points2[x], highest)}) {
      const int64_t d = x + static_cast<int64_t>(v) * width_;
      if (d >> 3 < byteLength_) pixels[d >> 3] ^= static_cast<uint8_t>(0x80 >> (d & 7));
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
