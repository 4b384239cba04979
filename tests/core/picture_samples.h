// Pictures made inside the tests with libvips, so that no binary sample is committed.
#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/picture.h"

namespace korvel::testing {

// Pixel colour by position, with as many channels as the sample has.
using PixelFn = std::function<std::vector<uint8_t>(uint32_t x, uint32_t y)>;

enum class Format { kPng, kJpeg };

// A picture file of w × h pixels with `bands` channels (1 grey, 2 grey+alpha, 3 RGB, 4
// RGBA), optionally carrying an EXIF orientation. JPEG samples are written at quality 95.
inline std::string make_picture(Format format, uint32_t w, uint32_t h, int bands, const PixelFn& pixel,
                                int orientation = 0) {
  (void)decode_picture("", 1);  // sets libvips up the way the core does
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * bands);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      std::vector<uint8_t> c = pixel(x, y);
      for (int k = 0; k < bands; ++k) px[(static_cast<size_t>(y) * w + x) * bands + k] = c[k];
    }
  VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), static_cast<int>(w), static_cast<int>(h),
                                                   bands, VIPS_FORMAT_UCHAR);
  EXPECT_NE(img, nullptr);
  if (!img) return {};
  img->Type = bands < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (orientation) vips_image_set_int(img, VIPS_META_ORIENTATION, orientation);
  void* buf = nullptr;
  size_t len = 0;
  int rc = format == Format::kPng ? vips_pngsave_buffer(img, &buf, &len, nullptr)
                                  : vips_jpegsave_buffer(img, &buf, &len, "Q", 95, nullptr);
  g_object_unref(img);
  EXPECT_EQ(rc, 0) << vips_error_buffer();
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

inline PixelFn solid(std::vector<uint8_t> c) {
  return [c](uint32_t, uint32_t) { return c; };
}

// A photograph-like JPEG: smooth colour gradients with fine noise, which costs a real
// decoder as much as a camera picture of the same size.
inline std::string make_photo(uint32_t w, uint32_t h) {
  return make_picture(Format::kJpeg, w, h, 3, [w, h](uint32_t x, uint32_t y) {
    uint32_t n = (x * 2654435761u) ^ (y * 40503u);
    n ^= n >> 13;
    return std::vector<uint8_t>{static_cast<uint8_t>(x * 255 / w + (n & 15)),
                                static_cast<uint8_t>(y * 255 / h + ((n >> 4) & 15)),
                                static_cast<uint8_t>(((x + y) & 255) ^ ((n >> 8) & 31))};
  });
}

// The RGB value of the decoded pixel (x, y).
inline std::vector<int> pixel_at(const Picture& p, uint32_t x, uint32_t y) {
  const uint8_t* c = p.rgb.data() + (static_cast<size_t>(y) * p.width + x) * 3;
  return {c[0], c[1], c[2]};
}

}  // namespace korvel::testing
