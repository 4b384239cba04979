/*
 * Draws QR codes with libqrencode and reads them back at three levels: grey frames, picture bytes
 * and picture files. QrMaker gives a grid of modules, which frame_of or make_picture turns into
 * pixels, and the decoded text is compared with the original content. The remaining cases cover
 * pictures without a code, files that do not decode and frame sizes that do not match their bytes.
 * Tests that draw codes need the library installed and stop at once when the maker is not ready.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/qr_read.h"
#include "tests/core/picture_samples.h"
#include "tests/support/qr_maker.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using testing::Format;
using testing::make_picture;
using testing::frame_of;
using testing::kModulePx;
using testing::QrMaker;

TEST(QrRead, ReadsCodesMadeByLibqrencode) {
  QrMaker maker;
  ASSERT_TRUE(maker.ready()) << "libqrencode.so.4 is not installed";
  // The last content has a zero byte inside, so its length of 7 is given; without it the string
  // would end after the first byte.
  const std::string contents[] = {
      "endpointabc234xyz",
      "korvel:вход?код=123456",
      std::string("\xFF\x00\x01 raw", 7),  // bytes that are no text come back unchanged
  };
  for (const std::string& content : contents) {
    auto grid = maker.modules(content);
    ASSERT_FALSE(grid.empty());
    uint32_t side = 0;
    // Each row is followed by 13 spare bytes, so a reader that stepped by the width instead of the
    // stride would get slanted rows.
    const size_t stride = grid.size() * kModulePx + 13;
    std::vector<uint8_t> bytes = frame_of(grid, stride, &side);
    QrFrame frame = qr_scan_gray(side, side, bytes, stride);
    // A refused frame has width 0, so this tells a refusal apart from a code that was not found.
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
  // Maps a pixel to its module by whole division, the row index first, then the column.
  auto dark = [&](uint32_t x, uint32_t y) { return grid[y / kModulePx][x / kModulePx]; };
  // Dark modules on a transparent ground: the ground reads as white paper.
  std::string clear = make_picture(Format::kPng, side, side, 4, [&](uint32_t x, uint32_t y) {
    // Ground and modules are both black here and differ only in alpha, so dropping the alpha
    // channel without compositing would leave one black square.
    return dark(x, y) ? std::vector<uint8_t>{0, 0, 0, 255} : std::vector<uint8_t>{0, 0, 0, 0};
  });
  // Neither colour is pure black or white, so the code has to be found by the difference in
  // brightness, after JPEG loss.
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

// The picked picture's code as text: the first code that is UTF-8 text, the reader's
// error for a file that is no picture.
TEST(QrRead, PictureFileGivesTheFirstTextCode) {
  QrMaker maker;
  ASSERT_TRUE(maker.ready()) << "libqrencode.so.4 is not installed";
  // Codes side by side on white.
  auto picture = [&](const std::vector<std::string>& contents) {
    std::vector<std::vector<std::vector<bool>>> grids;
    uint32_t w = 0, h = 0;
    for (const auto& c : contents) {
      grids.push_back(maker.modules(c));
      w += static_cast<uint32_t>(grids.back().size()) * kModulePx;
      h = std::max(h, static_cast<uint32_t>(grids.back().size()) * kModulePx);
    }
    return make_picture(Format::kPng, w, h, 1, [&](uint32_t x, uint32_t y) {
      for (const auto& g : grids) {
        const uint32_t side = static_cast<uint32_t>(g.size()) * kModulePx;
        if (x < side) return std::vector<uint8_t>{static_cast<uint8_t>(y < side && g[y / kModulePx][x / kModulePx] ? 0 : 255)};
        // Moves x into the next code's own coordinates; x is a copy, so this affects one pixel
        // only. With codes 100 and 80 wide, x = 130 passes the first and lands at 30 in the
        // second. Rows below a shorter code are white.
        x -= side;
      }
      return std::vector<uint8_t>{255};
    });
  };
  testing::TempDir dir;
  const std::string text = "endpointabc234 код с пробелом & знаками";
  testing::write_file(dir / "code.png", picture({text}));
  // The byte FF never occurs in UTF-8, so the first code is not text and must be passed over for
  // the second.
  testing::write_file(dir / "mixed.png", picture({std::string("\xFF\xFE\x80 binary", 10), "text"}));
  testing::write_file(dir / "blank.png", make_picture(Format::kPng, 64, 64, 1, testing::solid({128})));
  testing::write_file(dir / "fake.png", "this is not a picture");
  EXPECT_EQ(qr_text_from_picture_file(dir / "code.png").value_or(""), text);
  EXPECT_EQ(qr_text_from_picture_file(dir / "mixed.png").value_or(""), "text");
  auto blank = qr_text_from_picture_file(dir / "blank.png");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "QR-код на картинке не найден");
  // An unreadable or missing file must not be reported as a picture without a code.
  for (const char* name : {"fake.png", "missing.png"}) {
    auto r = qr_text_from_picture_file(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().message(), "QR-код на картинке не найден") << name;
  }
  // The name's extension chooses the format: the same PNG bytes read as another format,
  // or under no known extension, give the decoder's error.
  const std::string png = picture({text});
  for (const char* name : {"code.PNG", "code.Png"}) {
    testing::write_file(dir / name, png);
    EXPECT_EQ(qr_text_from_picture_file(dir / name).value_or(""), text) << name;
  }
  for (const char* name : {"code.jpg", "code.gif", "code.webp", "code", "code.txt", "code.svg"}) {
    // The content is the same valid PNG each time, so a failure can only come from the name.
    testing::write_file(dir / name, png);
    auto r = qr_text_from_picture_file(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().message().starts_with("картинку не прочитать: ") ||
                r.error().message().starts_with("SVG не прочитать: "))
        << name << ": " << r.error().message();
  }
}

// The picked picture is read at its own size: a small code in a very wide picture,
// which a picture cut down to 2,000 px would shrink below one pixel a module, is found.
TEST(QrRead, PictureFileIsReadAtItsOwnSize) {
  QrMaker maker;
  ASSERT_TRUE(maker.ready()) << "libqrencode.so.4 is not installed";
  const std::string text = "endpointwide";
  auto grid = maker.modules(text);
  // Reduced from 9000 to 2000 px, a module of 3 px would be left with 3 / 4.5, about 0.67 px.
  constexpr uint32_t kPx = 3;
  const auto side = static_cast<uint32_t>(grid.size()) * kPx;
  testing::TempDir dir;
  testing::write_file(dir / "wide.png", make_picture(Format::kPng, 9000, side, 1, [&](uint32_t x, uint32_t y) {
    return std::vector<uint8_t>{static_cast<uint8_t>(x < side && grid[y / kPx][x / kPx] ? 0 : 255)};
  }));
  auto got = qr_text_from_picture_file(dir / "wide.png");
  ASSERT_TRUE(got) << got.error().long_text();
  EXPECT_EQ(*got, text);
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
    // A refused frame can still be passed on to the reader, which finds no codes in it.
    EXPECT_TRUE(qr_read_codes(f).empty()) << c.name;
  }
  // The last row may end before the stride does.
  QrFrame tail = qr_scan_gray(50, 2, std::span<const uint8_t>(blank.data(), 150), 100);
  EXPECT_EQ(tail.height, 2u);
}

}  // namespace
}  // namespace korvel
