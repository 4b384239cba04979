// Pictures made on the spot for the Cloud browse tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/picture.h"

namespace korvel::testing {

// A JPEG of pseudo-random pixels: its thumbnails stay large, so they fill batches.
inline std::string noise_jpeg(uint32_t w, uint32_t h, uint32_t seed) {
  Picture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  uint32_t x = seed * 2654435761u + 7;
  for (auto& b : p.rgb) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  auto jpeg = encode_jpeg(p, 90);
  return jpeg ? *jpeg : std::string();
}

// A JPEG of smooth colour ramps, which compresses well at any size.
inline std::string gradient_jpeg(uint32_t w, uint32_t h) {
  Picture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* px = &p.rgb[(static_cast<size_t>(y) * w + x) * 3];
      px[0] = static_cast<uint8_t>(x * 255 / w);
      px[1] = static_cast<uint8_t>(y * 255 / h);
      px[2] = static_cast<uint8_t>((x + y) % 256);
    }
  }
  auto jpeg = encode_jpeg(p, 90);
  return jpeg ? *jpeg : std::string();
}

// A JPEG of one shade.
inline std::string plain_jpeg(uint32_t w, uint32_t h, uint8_t shade) {
  Picture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3, shade)};
  auto jpeg = encode_jpeg(p, 90);
  return jpeg ? *jpeg : std::string();
}

}  // namespace korvel::testing
