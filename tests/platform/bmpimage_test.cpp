// The load picture: its header bytes, the dashed lines, the columns drawn
// from known rings, and the file it is written to.
#include "platform/diag/bmpimage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "support/scratch_root.h"

namespace {

constexpr int kWidth = 768;
constexpr int kHeight = 128;
constexpr int kFileSize = 12406;

class BmpImageTest : public ScratchRoot {
 protected:
  void SetUp() override {
    ScratchRoot::SetUp();
    std::filesystem::create_directories(path("tmp"));
  }
  static bool pixel(const std::string& file, int x, int y) {
    const int d = x + y * kWidth;
    return (static_cast<uint8_t>(file[kBmpHeadersSize + d / 8]) & (0x80 >> (d % 8))) != 0;
  }
  std::string draw(const std::vector<uint8_t>& cpu, const std::vector<uint8_t>& mem, const std::vector<uint8_t>& mem2,
                   int first) {
    BmpImage image(kWidth, kHeight);
    EXPECT_TRUE(image.writeLoadGraph(cpu.data(), mem.data(), mem2.data(), static_cast<int>(cpu.size()), first));
    return readFile("tmp/tmp.bmp");
  }
};

TEST_F(BmpImageTest, HeaderBytesAreExact) {
  std::vector<uint8_t> zero(kWidth, 0);
  const std::string file = draw(zero, zero, zero, 0);
  ASSERT_EQ(file.size(), static_cast<size_t>(kFileSize));
  const uint8_t expected[kBmpHeadersSize] = {
      'B', 'M', 0x76, 0x30, 0, 0, 0, 0, 0, 0, 118, 0, 0, 0,  // file header: size 12406, offset 118
      40, 0, 0, 0,                                          // information header size
      0x00, 0x03, 0, 0,                                     // width 768
      128, 0, 0, 0,                                         // height 128, bottom row first
      1, 0, 1, 0,                                           // one plane, one bit per pixel
      0, 0, 0, 0, 0, 0, 0, 0,                               // no compression, image size 0
      0xc4, 0x0e, 0, 0, 0xc4, 0x0e, 0, 0,                   // 3780 pixels per metre
      0, 0, 0, 0, 0, 0, 0, 0,                               // colours used, important
      250, 8, 2, 0,                                         // background
      8, 255, 244, 0,                                       // drawing colour
  };
  for (int i = 0; i < kBmpHeadersSize; ++i)
    EXPECT_EQ(static_cast<uint8_t>(file[i]), expected[i]) << "byte " << i;
}

TEST_F(BmpImageTest, DashedLinesAtQuarterHalfAndThreeQuarters) {
  std::vector<uint8_t> zero(kWidth, 0);
  const std::string file = draw(zero, zero, zero, 0);
  ASSERT_EQ(file.size(), static_cast<size_t>(kFileSize));
  for (int row = 0; row < kHeight; ++row) {
    const bool dashed = row == 32 || row == 64 || row == 96;
    for (int b = 0; b < kWidth / 8; ++b) {
      const uint8_t byte = static_cast<uint8_t>(file[kBmpHeadersSize + row * kWidth / 8 + b]);
      ASSERT_EQ(byte, dashed ? 0xF0 : 0x00) << "row " << row << " byte " << b;
    }
  }
}

TEST_F(BmpImageTest, ColumnsShowTheRingFromTheOldestSample) {
  std::vector<uint8_t> cpu(kWidth, 0), mem(kWidth, 0), mem2(kWidth, 0);
  const int first = 767;  // the oldest sample is the last slot: the ring wraps after column 0
  cpu[767] = 128, mem[767] = 128, mem2[767] = 50;  // column 0: busy throughout
  cpu[0] = 0, mem[0] = 10, mem2[0] = 20;           // column 1: idle
  cpu[1] = 3, mem[1] = 5, mem2[1] = 5;             // column 2: two equal points cancel
  const std::string file = draw(cpu, mem, mem2, first);
  ASSERT_EQ(file.size(), static_cast<size_t>(kFileSize));
  for (int y = 0; y < kHeight; ++y) {
    const bool dash = y == 32 || y == 64 || y == 96;  // columns 0 to 3 lie in the dash
    EXPECT_EQ(pixel(file, 0, y), y != 127 && y != 50) << "busy column, row " << y;
    EXPECT_EQ(pixel(file, 1, y), y == 10 || y == 20 || dash) << "idle column, row " << y;
    EXPECT_EQ(pixel(file, 2, y), y < 3 || dash) << "low column, row " << y;
  }
}

TEST_F(BmpImageTest, BarsOfEveryHeightMatchTheColumnOperations) {
  // Every height next to every other within a byte, drawn by the picture
  // writer and by fillColumn, flipPixel and dashRow one column at a time.
  std::vector<uint8_t> cpu(kWidth), mem(kWidth), mem2(kWidth);
  for (int x = 0; x < kWidth; ++x) {
    cpu[x] = static_cast<uint8_t>((x * 37 + (x / 8) * 11) % 131);  // 0 .. 130: also above the height
    mem[x] = static_cast<uint8_t>((x * 5) % 129);
    mem2[x] = static_cast<uint8_t>((x * 3 + 1) % 129);
  }
  const std::string file = draw(cpu, mem, mem2, 100);
  ASSERT_EQ(file.size(), static_cast<size_t>(kFileSize));
  BmpImage image(kWidth, kHeight);
  std::vector<uint8_t> pixels(image.byteLength(), 0);
  for (int row : {32, 64, 96}) image.dashRow(pixels.data(), row);
  for (int x = 0; x < kWidth; ++x) {
    const int i = (100 + x) % kWidth;
    image.fillColumn(pixels.data(), x, cpu[i]);
    image.flipPixel(pixels.data(), x, mem[i] < 127 ? mem[i] : 127);
    image.flipPixel(pixels.data(), x, mem2[i] < 127 ? mem2[i] : 127);
  }
  EXPECT_EQ(file.substr(kBmpHeadersSize), std::string(pixels.begin(), pixels.end()));
}

// The picture drawn pixel by pixel: pixel d = x + y * width in byte d / 8
// (pixels of a last, partly used byte left out), a bar below the CPU value,
// the dash bytes 0xF0 of the rows at a quarter, half and three quarters
// (width / 8 bytes from byte row * width / 8), and the two memory points
// (at most the top row) flipped over them.
std::vector<uint8_t> referencePixels(int width, int height, const std::vector<uint8_t>& cpu,
                                     const std::vector<uint8_t>& mem, const std::vector<uint8_t>& mem2, int first) {
  const int64_t bytes = static_cast<int64_t>(width) * height / 8;
  std::vector<uint8_t> pixels(static_cast<size_t>(bytes), 0);
  const int length = static_cast<int>(cpu.size());
  for (int x = 0; x < width; ++x) {
    const int i = (first + x) % length;
    for (int y = 0; y < height; ++y) {
      const int64_t d = x + static_cast<int64_t>(y) * width;
      if (d / 8 >= bytes) continue;
      bool on = y < cpu[i];
      for (int row : {height / 4, height / 2, 3 * height / 4}) {
        const int64_t start = static_cast<int64_t>(row) * width / 8;
        if (d / 8 >= start && d / 8 < start + width / 8 && d % 8 < 4) on = true;
      }
      if (y == std::min<int>(mem[i], height - 1)) on = !on;
      if (y == std::min<int>(mem2[i], height - 1)) on = !on;
      if (on) pixels[d / 8] |= static_cast<uint8_t>(0x80 >> (d % 8));
    }
  }
  return pixels;
}

TEST(BmpImageDrawing, RandomRingsMatchThePixelByPixelDrawing) {
  struct Case {
    int width, height, length, first;
  };
  const Case cases[] = {
      {768, 128, 768, 0},    {768, 128, 768, 767}, {768, 128, 768, 1000},  // the oldest slot anywhere
      {768, 128, 300, 0},    {768, 128, 1000, 900},                          // shorter and longer rings
      {64, 8, 64, 3},        {8, 1, 5, 2},         {24, 200, 24, 7},         // small and tall pictures
      {16, 300, 16, 0},      {40, 3, 40, 39},      {136, 9, 50, 20},         // very tall; rows of 5 and 17 bytes
      {10, 5, 10, 3},        {12, 7, 9, 4},        {13, 13, 13, 12},         // rows not whole bytes
  };
  int seed = 0;
  for (const Case& c : cases)
    for (const int most : {255, c.height + 1}) {
      std::mt19937 random(static_cast<unsigned>(++seed));
      std::uniform_int_distribution<int> value(0, std::min(most, 255));
      std::vector<uint8_t> cpu(c.length), mem(c.length), mem2(c.length);
      for (int i = 0; i < c.length; ++i) {
        cpu[i] = static_cast<uint8_t>(value(random));
        mem[i] = static_cast<uint8_t>(value(random));
        mem2[i] = static_cast<uint8_t>(i % 3 == 0 ? mem[i] : value(random));  // some points cancel
      }
      const BmpImage image(c.width, c.height);
      std::vector<uint8_t> out(kBmpHeadersSize + image.byteLength());
      ASSERT_TRUE(image.drawLoadGraph(out.data(), cpu.data(), mem.data(), mem2.data(), c.length, c.first));
      EXPECT_EQ(std::vector<uint8_t>(out.begin() + kBmpHeadersSize, out.end()),
                referencePixels(c.width, c.height, cpu, mem, mem2, c.first))
          << c.width << "x" << c.height << ", ring of " << c.length << " from " << c.first << ", values to "
          << most;
    }
}

TEST_F(BmpImageTest, PixelOperationsStayInsideThePicture) {
  BmpImage image(16, 8);
  std::vector<uint8_t> pixels(image.byteLength(), 0);
  EXPECT_EQ(image.byteLength(), 16);
  EXPECT_FALSE(image.flipPixel(pixels.data(), 16, 0));
  EXPECT_FALSE(image.flipPixel(pixels.data(), 0, 8));
  EXPECT_FALSE(image.flipPixel(pixels.data(), -1, 0));
  EXPECT_FALSE(image.dashRow(pixels.data(), 8));
  EXPECT_FALSE(image.fillColumn(pixels.data(), 16, 3));
  EXPECT_TRUE(image.fillColumn(pixels.data(), 15, 200));  // cut at the height
  EXPECT_EQ(std::vector<uint8_t>(pixels.begin(), pixels.end()),
            std::vector<uint8_t>({0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
  EXPECT_TRUE(image.flipPixel(pixels.data(), 0, 7));
  EXPECT_EQ(pixels[14], 0x80);
}

TEST_F(BmpImageTest, FileGetsItsModeAndTheUmaskIsLeftAlone) {
  const mode_t saved = umask(077);
  std::vector<uint8_t> zero(kWidth, 0);
  draw(zero, zero, zero, 0);
  const mode_t during = umask(saved);
  EXPECT_EQ(during, 077u);
  struct stat st{};
  ASSERT_EQ(stat(path("tmp/tmp.bmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0744u);
  EXPECT_EQ(st.st_size, kFileSize);

  // Written again in place, with the same length.
  std::vector<uint8_t> full(kWidth, 128);
  draw(full, zero, zero, 0);
  ASSERT_EQ(stat(path("tmp/tmp.bmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kFileSize);

  // No directory to write into: reported, and still no failure.
  std::filesystem::remove_all(path("tmp"));
  BmpImage image(kWidth, kHeight);
  EXPECT_TRUE(image.writeLoadGraph(zero.data(), zero.data(), zero.data(), kWidth, 0));
}

}  // namespace
