// QR codes made for tests: libqrencode loaded at run time (the programs never make codes
// from pictures, so it is not linked into them) and grey camera frames that hold a code.
#pragma once

#include <dlfcn.h>
#include <qrencode.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::testing {

class QrMaker {
 public:
  QrMaker() : lib_(dlopen("libqrencode.so.4", RTLD_NOW | RTLD_LOCAL)) {
    if (!lib_) return;
    encode_ = reinterpret_cast<decltype(encode_)>(dlsym(lib_, "QRcode_encodeData"));
    free_ = reinterpret_cast<decltype(free_)>(dlsym(lib_, "QRcode_free"));
  }
  ~QrMaker() {
    if (lib_) dlclose(lib_);
  }
  bool ready() const { return encode_ && free_; }

  // The code's modules, true for dark, row by row, with a quiet zone of 4 modules.
  std::vector<std::vector<bool>> modules(std::string_view content) const {
    QRcode* code = encode_(static_cast<int>(content.size()), reinterpret_cast<const unsigned char*>(content.data()),
                           0, QR_ECLEVEL_M);
    std::vector<std::vector<bool>> grid;
    if (!code) return grid;
    const int n = code->width, quiet = 4;
    grid.assign(n + 2 * quiet, std::vector<bool>(n + 2 * quiet, false));
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) grid[y + quiet][x + quiet] = code->data[y * n + x] & 1;
    free_(code);
    return grid;
  }

 private:
  void* lib_;
  QRcode* (*encode_)(int, const unsigned char*, int, QRecLevel) = nullptr;
  void (*free_)(QRcode*) = nullptr;
};

inline constexpr uint32_t kModulePx = 5;

// A grey camera frame holding the code, each row padded to `stride` bytes with noise
// that must not reach the detector.
inline std::vector<uint8_t> frame_of(const std::vector<std::vector<bool>>& grid, size_t stride, uint32_t* side) {
  *side = static_cast<uint32_t>(grid.size()) * kModulePx;
  std::vector<uint8_t> frame(stride * *side, 0x5A);
  for (uint32_t y = 0; y < *side; ++y)
    for (uint32_t x = 0; x < *side; ++x) frame[y * stride + x] = grid[y / kModulePx][x / kModulePx] ? 0 : 255;
  return frame;
}

// A grey picture (PGM) of the code holding `text`, as a camera stand-in reads it from a file.
inline std::string pgm_of_code(const QrMaker& maker, std::string_view text) {
  auto grid = maker.modules(text);
  if (grid.empty()) return {};
  uint32_t side = 0;
  auto grey = frame_of(grid, grid.size() * kModulePx, &side);
  return "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n" + std::string(grey.begin(), grey.end());
}

// A white picture of the size of the PGM `picture`: a camera that sees no code yet. The
// camera stand-in keeps one size for its whole stream.
inline std::string blank_like_pgm(const std::string& picture) {
  // The header is three lines: "P5", the size, the largest value.
  size_t body = 0;
  for (int line = 0; line < 3; ++line) {
    const size_t end = picture.find('\n', body);
    if (end == std::string::npos) return {};
    body = end + 1;
  }
  return picture.substr(0, body) + std::string(picture.size() - body, '\xff');
}

}  // namespace korvel::testing
