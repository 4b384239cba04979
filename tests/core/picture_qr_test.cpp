#include <dlfcn.h>
#include <qrencode.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/qr_read.h"
#include "tests/core/picture_samples.h"

namespace korvel {
namespace {

using testing::Format;
using testing::make_picture;

// The programs never make QR codes from pictures, so libqrencode is not linked into
// them; the tests load it at run time.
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

constexpr uint32_t kModulePx = 5;

// A grey camera frame holding the code, each row padded to `stride` bytes with noise
// that must not reach the detector.
std::vector<uint8_t> frame_of(const std::vector<std::vector<bool>>& grid, size_t stride, uint32_t* side) {
  *side = static_cast<uint32_t>(grid.size()) * kModulePx;
  std::vector<uint8_t> frame(stride * *side, 0x5A);
  for (uint32_t y = 0; y < *side; ++y)
    for (uint32_t x = 0; x < *side; ++x) frame[y * stride + x] = grid[y / kModulePx][x / kModulePx] ? 0 : 255;
  return frame;
}

TEST(QrRead, ReadsCodesMadeByLibqrencode) {
  QrMaker maker;
  ASSERT_TRUE(maker.ready()) << "libqrencode.so.4 is not installed";
  const std::string contents[] = {
      "endpointabc234xyz",
      "korvel:вход?код=123456",
      std::string("\xFF\x00\x01 raw", 7),  // bytes that are no text come back unchanged
  };
  for (const std::string& content : contents) {
    auto grid = maker.modules(content);
    ASSERT_FALSE(grid.empty());
    uint32_t side = 0;
    const size_t stride = grid.size() * kModulePx + 13;
    std::vector<uint8_t> bytes = frame_of(grid, stride, &side);
    QrFrame frame = qr_scan_gray(side, side, bytes, stride);
    ASSERT_EQ(frame.width, side);
    EXPECT_EQ(qr_read_codes(frame), std::vector<std::string>{content});
  }
}

TEST(QrRead, ReadsCodesInPictures) {
  QrMaker maker;
  ASSERT_TRUE(maker.ready()) << "libqrencode.so.4 is not installed";
  const std::string content = "korvel-pair:0123456789abcdef";
  auto grid = maker.modules(content);
  const auto side = static_cast<uint32_t>(grid.size() * kModulePx);
  auto dark = [&](uint32_t x, uint32_t y) { return grid[y / kModulePx][x / kModulePx]; };
  // Dark modules on a transparent ground: the ground reads as white paper.
  std::string clear = make_picture(Format::kPng, side, side, 4, [&](uint32_t x, uint32_t y) {
    return dark(x, y) ? std::vector<uint8_t>{0, 0, 0, 255} : std::vector<uint8_t>{0, 0, 0, 0};
  });
  std::string photo = make_picture(Format::kJpeg, side, side, 3, [&](uint32_t x, uint32_t y) {
    return dark(x, y) ? std::vector<uint8_t>{20, 20, 60} : std::vector<uint8_t>{230, 240, 210};
  });
  for (const std::string& bytes : {clear, photo}) {
    auto codes = qr_read_picture(bytes);
    ASSERT_TRUE(codes.has_value()) << codes.error().long_text();
    EXPECT_EQ(*codes, std::vector<std::string>{content});
  }
  auto not_picture = qr_read_picture("просто текст");
  ASSERT_FALSE(not_picture.has_value());
  EXPECT_TRUE(not_picture.error().message().starts_with("картинку не прочитать: "));
}

TEST(QrRead, FramesThatHoldNothingOrDoNotFit) {
  std::vector<uint8_t> blank(100 * 100, 255);
  EXPECT_TRUE(qr_read_codes(qr_scan_gray(100, 100, blank, 100)).empty());
  struct Case {
    const char* name;
    uint32_t w, h;
    size_t stride;
  } cases[] = {
      {"rows beyond the bytes", 100, 101, 100},
      {"stride beyond the bytes", 100, 100, 101},
      {"stride below the width", 100, 100, 99},
      {"no width", 0, 100, 100},
      {"no height", 100, 0, 100},
  };
  for (const auto& c : cases) {
    QrFrame f = qr_scan_gray(c.w, c.h, blank, c.stride);
    EXPECT_EQ(f.width, 0u) << c.name;
    EXPECT_TRUE(f.grey.empty()) << c.name;
    EXPECT_TRUE(qr_read_codes(f).empty()) << c.name;
  }
  // The last row may end before the stride does.
  QrFrame tail = qr_scan_gray(50, 2, std::span<const uint8_t>(blank.data(), 150), 100);
  EXPECT_EQ(tail.height, 2u);
}

}  // namespace
}  // namespace korvel
