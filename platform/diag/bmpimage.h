// The load picture: a one-bit BMP of the three load rings.
//
// Rows are stored bottom row first, so row 0 is the bottom of the picture;
// pixel d = x + y * width lies in byte d / 8 under the mask 0x80 >> (d % 8).
// Bit 0 is the background colour, bit 1 the drawing colour.
#ifndef PLATFORM_DIAG_BMPIMAGE_H
#define PLATFORM_DIAG_BMPIMAGE_H

#include <cstdint>

constexpr int kBmpHeadersSize = 118;  // file header, information header, colour table
constexpr char kLoadGraphPath[] = "/tmp/tmp.bmp";

class BmpImage {
 public:
  BmpImage(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  // Bytes of pixel data: width * height / 8.
  int byteLength() const { return byteLength_; }

  // XORs the pixel at (x, y); false (nothing drawn) outside the picture.
  bool flipPixel(uint8_t* pixels, int x, int y) const;
  // Sets the row to the dash pattern 0xF0; false outside the picture.
  bool dashRow(uint8_t* pixels, int row) const;
  // Sets a bar of v pixels in column x from row 0 up: 0 draws nothing, a
  // value of the height or more fills the column. False outside.
  bool fillColumn(uint8_t* pixels, int x, int v) const;

  // The 118 header bytes of this picture.
  void writeHeaders(uint8_t* out) const;

  // Draws the rings (length entries each, the column x showing entry
  // (first + x) mod length): a CPU bar per column and one point of each
  // memory ring (values of the height or more on the top row), dashed
  // lines at a quarter, half and three quarters, and writes the picture to
  // the appliance path "/tmp/tmp.bmp" (mode 0744). False when the pixels
  // cannot be had or the arguments are unusable; a file that cannot be
  // written is reported on standard error and still gives true.
  bool writeLoadGraph(const uint8_t* cpu, const uint8_t* mem, const uint8_t* mem2, int length, int first) const;

  // The same picture into out (kBmpHeadersSize + byteLength() bytes).
  bool drawLoadGraph(uint8_t* out, const uint8_t* cpu, const uint8_t* mem, const uint8_t* mem2, int length,
                     int first) const;

 private:
  int width_;
  int height_;
  int byteLength_;
};

#endif
