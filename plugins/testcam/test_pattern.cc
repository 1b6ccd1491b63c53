/*
 * Draws a numbered test picture into an RGB buffer and compresses it to JPEG. Encode calls Render,
 * which paints bars, then the square, then the caption, each over the last, and hands the pixels
 * to TurboJPEG. Both buffers are allocated once in the constructor and reused, so each call
 * overwrites the previous picture.
 */
#include "test_pattern.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

namespace dvr::rec {
namespace {

// 5x7 glyphs, one byte a row, bit 4 the leftmost column.
struct Glyph {
  char c;
  uint8_t rows[7];
};
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
};

const Glyph* Find(char c) {
  for (const Glyph& g : kFont) {
    if (g.c == c) return &g;
  }
  return nullptr;
}

constexpr uint8_t kBars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                 {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};

}  // namespace

// Sizes are rounded down to even and raised to at least 16: 321 becomes 320, 15 becomes 16. jpeg_
// gets TurboJPEG's worst-case size, which Encode relies on.
TestPattern::TestPattern(int width, int height, int quality)
    : width_(std::max(16, width & ~1)),
      height_(std::max(16, height & ~1)),
      quality_(std::clamp(quality, 1, 100)),
      handle_(tjInitCompress()),
      rgb_(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 3),
      jpeg_(tjBufSize(width_, height_, TJSAMP_420)) {}

TestPattern::~TestPattern() {
  if (handle_ != nullptr) tjDestroy(handle_);
}

void TestPattern::Render(uint64_t frame, const std::string& caption) {
  const int barWidth = std::max(1, width_ / 8);
  const int shift = static_cast<int>((frame * 4) % static_cast<uint64_t>(width_));
  uint8_t* p = rgb_.data();
  // One row of sliding bars, copied down the picture.
  for (int x = 0; x < width_; ++x) {
    // x + shift can reach nearly twice the width, so the index wraps: at width 320, x 319 and
    // shift 316 give 635 / 40 = 15, bar 7.
    const uint8_t* c = kBars[((x + shift) / barWidth) % 8];
    std::memcpy(p + 3 * x, c, 3);
  }
  const size_t row = static_cast<size_t>(width_) * 3;
  for (int y = 1; y < height_; ++y) std::memcpy(p + y * row, p, row);
  // A grey square bouncing between the corners.
  const int side = height_ / 4;
  const int spanX = width_ - side, spanY = height_ - side;
  const int t = static_cast<int>(frame % static_cast<uint64_t>(2 * spanY));
  // t runs up and back over 2 * spanY frames. At 320x240 side is 60 and spanY 180, so frame 200
  // gives sy 160 and sx 260 * 160 / 180 = 231.
  const int sy = t < spanY ? t : 2 * spanY - t;
  const int sx = spanX * sy / std::max(1, spanY);
  for (int y = sy; y < sy + side; ++y) std::memset(p + y * row + 3 * sx, 128, 3 * side);
  // The caption, white on black, top left.
  const int scale = std::max(1, width_ / 160);
  // A cell is the 5x7 glyph plus spacing: at width 320 scale is 2, so cells are 12 by 18 pixels.
  const int cw = 6 * scale, chH = 9 * scale;
  const int boxW = std::min(width_, cw * static_cast<int>(caption.size()) + 2 * scale);
  for (int y = 0; y < std::min(height_, chH); ++y) std::memset(p + y * row, 0, 3 * boxW);
  for (size_t i = 0; i < caption.size(); ++i) {
    const Glyph* g = Find(caption[i]);
    // A character without a glyph, such as a space, still takes up its black cell, since x0
    // depends on i alone.
    if (g == nullptr) continue;
    const int x0 = scale + static_cast<int>(i) * cw;
    for (int gy = 0; gy < 7; ++gy) {
      for (int gx = 0; gx < 5; ++gx) {
        if ((g->rows[gy] & (0x10 >> gx)) == 0) continue;
        for (int dy = 0; dy < scale; ++dy) {
          const int y = scale + gy * scale + dy;
          const int x = x0 + gx * scale;
          // Dots beyond the right or bottom edge are skipped, so a long caption is cut off rather
          // than written outside the row.
          if (y >= height_ || x + scale > width_) continue;
          std::memset(p + y * row + 3 * x, 255, 3 * scale);
        }
      }
    }
  }
}

bool TestPattern::Encode(uint64_t frame, const std::string& caption, std::string& out,
                         std::string& error) {
  if (handle_ == nullptr) {
    error = "no JPEG encoder";
    return false;
  }
  Render(frame, caption);
  unsigned char* buffer = jpeg_.data();
  // Goes in as the buffer's capacity and comes back as the JPEG's length.
  unsigned long size = static_cast<unsigned long>(jpeg_.size());
  // TJFLAG_NOREALLOC makes TurboJPEG write into jpeg_'s own memory, which the vector must keep
  // owning. Pitch 0 means tightly packed rows.
  if (tjCompress2(handle_, rgb_.data(), width_, 0, height_, TJPF_RGB, &buffer, &size, TJSAMP_420,
                  quality_, TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
    error = tjGetErrorStr2(handle_);
    return false;
  }
  out.assign(reinterpret_cast<const char*>(buffer), size);
  return true;
}

}  // namespace dvr::rec
