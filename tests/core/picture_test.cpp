/*
 * Covers decoding of raster pictures and SVG drawings into packed RGB, shrinking, and JPEG
 * encoding. Most inputs are made in memory, either by make_picture or as SVG text from svg(), then
 * decoded and compared by size and by chosen pixels. PNG samples serve for exact values, while
 * checks on JPEG samples allow some loss. The refusal tests look at the start of the error message
 * and at its kind, which shows how far decoding got. Several results are decoded a second time or
 * compared with picture_fit, so the decoder, the shrinker and the encoder check one another.
 */
#include "core/picture.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "tests/core/picture_samples.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using testing::Format;
using testing::make_picture;
using testing::pixel_at;
using testing::solid;

// Wraps the body in a root element with both namespaces, since xlink:href would not parse without
// its own. The size text replaces the default attributes completely, so a drawing can name only a
// viewBox.
std::string svg(std::string_view body, std::string_view size = "width='100' height='50'") {
  return fmt::format("<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' {}>{}</svg>",
                     size, body);
}

TEST(IsSvg, RecognisesDrawingsByTheirStart) {
  const std::string bom = "\xEF\xBB\xBF";
  // The comment alone is longer than 4096 bytes, so the tag lies beyond the part that is_svg looks
  // at.
  const std::string late = std::string("<!--") + std::string(4100, 'x') + "--><svg/>";
  struct Case {
    std::string name;
    std::string bytes;
    bool svg;
  } cases[] = {
      {"plain", "<svg xmlns='http://www.w3.org/2000/svg'/>", true},
      {"xml declaration first", "<?xml version='1.0'?>\n<svg/>", true},
      {"byte-order marks and blank lines", bom + bom + "\n\r\n  \t<svg/>", true},
      {"unicode white space", "\xC2\xA0\xE3\x80\x80<svg/>", true},
      {"gzip magic", "\x1F\x8B junk", true},
      {"svg tag after 4096 bytes", late, false},
      {"html without svg", "<html><body>hello</body></html>", false},
      {"text before the tag", "see <svg/>", false},
      {"one gzip byte", "\x1F", false},
      {"empty", "", false},
      {"invalid utf-8 start", "\xFF<svg/>", false},
  };
  // Two gzip bytes are enough to count as a drawing, whatever follows; whether the data unpacks is
  // only found out when it is decoded.
  for (const auto& c : cases) EXPECT_EQ(is_svg(c.bytes), c.svg) << c.name;
}

TEST(DecodePicture, BoundsRasterPicturesToTheLargestSide) {
  struct Case {
    // Sides are scaled in proportion: 4000 × 1000 at 1280 gives 1000 * 1280 / 4000 = 320. For 3000
    // × 1 at 800 the short side would be 0.27 and is raised to 1.
    uint32_t w, h, side, want_w, want_h;
  } cases[] = {
      {4000, 3000, 1600, 1600, 1200},  // a photograph
      {300, 200, 1600, 300, 200},      // within the bound: never enlarged
      {1600, 1200, 1600, 1600, 1200},  // exactly at the bound
      {4000, 1000, 1280, 1280, 320},   // a panorama
      {3000, 1, 800, 800, 1},          // the short side stays at least 1
      {1, 3000, 800, 1, 800},
  };
  for (const auto& c : cases) {
    std::string jpeg = make_picture(Format::kJpeg, c.w, c.h, 3, solid({40, 80, 120}));
    auto p = decode_picture(jpeg, c.side);
    ASSERT_OK(p);
    EXPECT_EQ(p->width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(p->height, c.want_h) << c.w << "x" << c.h;
    // Rows follow one another without padding, three bytes to a pixel; pixel_at relies on this.
    EXPECT_EQ(p->rgb.size(), size_t{c.want_w} * c.want_h * 3);
  }
}

TEST(DecodePicture, AveragesTheAreaWhenShrinking) {
  // Four columns shrunk to three: each target column covers 4/3 source columns, partial
  // ones counted by their share.
  const uint8_t col[] = {0, 60, 180, 240};
  // PNG keeps the four column values exact, so the averages can be compared without a tolerance.
  std::string png = make_picture(Format::kPng, 4, 1, 3, [&](uint32_t x, uint32_t) {
    return std::vector<uint8_t>{col[x], col[x], col[x]};
  });
  auto p = decode_picture(png, 3);
  ASSERT_OK(p);
  ASSERT_EQ(p->width, 3u);
  ASSERT_EQ(p->height, 1u);
  // (0 + 60/3) * 3/4 = 15; (60 * 2/3 + 180 * 2/3) * 3/4 = 120; (180/3 + 240) * 3/4 = 225
  EXPECT_EQ(pixel_at(*p, 0, 0)[0], 15);
  EXPECT_EQ(pixel_at(*p, 1, 0)[0], 120);
  EXPECT_EQ(pixel_at(*p, 2, 0)[0], 225);
}

// A 40 × 20 picture in four coloured quarters, and where each quarter's centre lands for
// every EXIF orientation.
TEST(DecodePicture, AppliesTheExifOrientationAfterScaling) {
  const std::vector<uint8_t> red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, black{0, 0, 0};
  auto quarters = [&](uint32_t x, uint32_t y) {
    // The four quarters differ in colour, so each turn or mirroring gives a different arrangement.
    return y < 10 ? (x < 20 ? red : green) : (x < 20 ? blue : black);
  };
  // Orientation 6 asks for a quarter turn clockwise: the stored bottom-left corner, blue, comes to
  // the top left, and red moves from the top left to the top right.
  struct Case {
    int orientation;
    // colours at the top-left, top-right, bottom-left and bottom-right of the result
    std::vector<uint8_t> tl, tr, bl, br;
  } cases[] = {
      {1, red, green, blue, black},   {2, green, red, black, blue},  {3, black, blue, green, red},
      {4, blue, black, red, green},   {5, red, blue, green, black},  {6, blue, red, black, green},
      {7, black, green, blue, red},   {8, green, black, red, blue},
  };
  for (const auto& c : cases) {
    // Scaled by half first (largest side 20), then turned.
    std::string jpeg = make_picture(Format::kJpeg, 40, 20, 3, quarters, c.orientation);
    auto p = decode_picture(jpeg, 20);
    ASSERT_OK(p);
    // Orientations 5 to 8 exchange the axes, so the 20 × 10 picture left by scaling becomes 10 ×
    // 20.
    const bool swapped = c.orientation >= 5;
    EXPECT_EQ(p->width, swapped ? 10u : 20u) << c.orientation;
    EXPECT_EQ(p->height, swapped ? 20u : 10u) << c.orientation;
    const uint32_t w = p->width, h = p->height;
    // The samples are taken at the quarter centres, away from the edges where JPEG and scaling mix
    // colours; the tolerance of 40 absorbs the rest. In a 20 × 10 result they are (5, 2), (15, 2),
    // (5, 7) and (15, 7).
    auto near = [&](uint32_t x, uint32_t y, const std::vector<uint8_t>& want) {
      auto got = pixel_at(*p, x, y);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 40) << "orientation " << c.orientation << " at " << x << "," << y;
    };
    near(w / 4, h / 4, c.tl);
    near(w * 3 / 4, h / 4, c.tr);
    near(w / 4, h * 3 / 4, c.bl);
    near(w * 3 / 4, h * 3 / 4, c.br);
  }
}

// Decoded as stored: a raster picture keeps its size and its rows as written, whatever
// its EXIF orientation; a drawing comes at the size it names.
TEST(DecodePicture, UnchangedKeepsTheStoredSizeAndOrientation) {
  const std::vector<uint8_t> red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, black{0, 0, 0};
  auto quarters = [&](uint32_t x, uint32_t y) { return y < 10 ? (x < 20 ? red : green) : (x < 20 ? blue : black); };
  for (int orientation : {1, 3, 6, 8}) {
    auto p = decode_picture_unchanged(make_picture(Format::kJpeg, 40, 20, 3, quarters, orientation));
    ASSERT_OK(p);
    EXPECT_EQ(p->width, 40u) << orientation;
    EXPECT_EQ(p->height, 20u) << orientation;
    // This is the centre of the stored top-left quarter. It stays red for each orientation tried
    // only if the tag is ignored.
    auto got = pixel_at(*p, 10, 5);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], red[k], 40) << "orientation " << orientation;
  }
  auto wide = decode_picture_unchanged(make_picture(Format::kPng, 5000, 3, 1, solid({0})));
  ASSERT_OK(wide);
  EXPECT_EQ(wide->width, 5000u);
  auto drawing = decode_picture_unchanged(svg("", "width='300' height='120'"));
  ASSERT_OK(drawing);
  EXPECT_EQ(drawing->width, 300u);
  EXPECT_EQ(drawing->height, 120u);
}

TEST(DecodePicture, CompositesTransparencyOntoWhite) {
  // Each channel becomes colour * a + 255 * (1 - a), with a = alpha / 255. Black at alpha 128
  // gives 255 - 128 = 127, and red at 64 keeps 255 in red and gets 255 - 64 = 191 in the others.
  // The second row has a colour under alpha 0, which must not show.
  struct Case {
    std::vector<uint8_t> rgba;
    std::vector<int> rgb;
  } cases[] = {
      {{0, 0, 0, 0}, {255, 255, 255}},        // fully transparent
      {{10, 20, 30, 0}, {255, 255, 255}},
      {{0, 0, 0, 128}, {127, 127, 127}},      // half-transparent black
      {{255, 0, 0, 64}, {255, 191, 191}},
      {{10, 20, 30, 255}, {10, 20, 30}},      // opaque stays as it is
  };
  for (const auto& c : cases) {
    // The bound is far above 3 × 2, so no scaling mixes into the values.
    auto p = decode_picture(make_picture(Format::kPng, 3, 2, 4, solid(c.rgba)), 1600);
    ASSERT_OK(p);
    ASSERT_EQ(p->width, 3u);
    EXPECT_EQ(pixel_at(*p, 2, 1), c.rgb) << int(c.rgba[0]) << "," << int(c.rgba[3]);
  }
  // Grey with alpha takes the same road.
  auto grey = decode_picture(make_picture(Format::kPng, 2, 2, 2, solid({0, 128})), 1600);
  ASSERT_OK(grey);
  EXPECT_EQ(pixel_at(*grey, 0, 0), (std::vector<int>{127, 127, 127}));
}

TEST(DecodePicture, RendersDrawingsToTheLargestSide) {
  // Drawings are scaled up as well as down, unlike raster pictures: 100 × 50 at 1600 becomes 1600
  // × 800. With only a viewBox its proportions count, so 30 × 60 at 600 gives 300 × 600.
  struct Case {
    std::string name;
    std::string bytes;
    uint32_t side, want_w, want_h;
  } cases[] = {
      {"enlarged", svg("<rect width='50' height='50' fill='red'/>"), 1600, 1600, 800},
      {"reduced", svg("", "width='4000' height='1000'"), 1280, 1280, 320},
      {"viewBox only", svg("", "viewBox='0 0 30 60'"), 600, 300, 600},
      {"thin", svg("", "width='10000' height='1'"), 1600, 1600, 1},
      {"byte-order mark", "\xEF\xBB\xBF\n" + svg(""), 200, 200, 100},
  };
  for (const auto& c : cases) {
    auto p = decode_picture(c.bytes, c.side);
    ASSERT_OK(p) << c.name;
    EXPECT_EQ(p->width, c.want_w) << c.name;
    EXPECT_EQ(p->height, c.want_h) << c.name;
  }
  // The left half is the red square, the rest the white canvas.
  auto p = decode_picture(cases[0].bytes, 1600);
  ASSERT_OK(p);
  // The scale is 16, so the square of 50 covers the first 800 columns: x = 400 lies inside it and
  // x = 1200 outside.
  EXPECT_EQ(pixel_at(*p, 400, 400), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(pixel_at(*p, 1200, 400), (std::vector<int>{255, 255, 255}));
}

TEST(DecodePicture, DrawingsLoadOnlyEmbeddedImages) {
  testing::TempDir dir;
  std::string red_png = make_picture(Format::kPng, 4, 4, 3, solid({255, 0, 0}));
  // The file really exists, so for the cases that name its full path a white result means that it
  // was not loaded, not that it was missing.
  testing::write_file(dir / "red.png", red_png);
  const std::string file_url = "file://" + (dir / "red.png").string();
  struct Case {
    std::string name;
    std::string href;
    bool drawn;
  } cases[] = {
      {"file url", file_url, false},
      {"plain path", (dir / "red.png").string(), false},
      {"relative name", "red.png", false},
      {"network address", "http://127.0.0.1:9/red.png", false},
      {"embedded data", "data:image/png;base64," + base64_encode(red_png), true},
  };
  for (const auto& c : cases) {
    // The image is stretched over the whole canvas, so the centre pixel tells whether it was
    // drawn.
    std::string bytes = svg(fmt::format("<image x='0' y='0' width='100' height='50' xlink:href='{}'/>", c.href));
    auto p = decode_picture(bytes, 100);
    // A reference that is not loaded does not fail the drawing; the rest is still rendered.
    ASSERT_OK(p) << c.name;
    EXPECT_EQ(pixel_at(*p, 50, 25), c.drawn ? (std::vector<int>{255, 0, 0}) : (std::vector<int>{255, 255, 255}))
        << c.name;
  }
  // Markup pulled in from files (an external entity, an XInclude) is not read either: the
  // drawing either renders without it or does not parse.
  testing::write_file(dir / "part.xml", "<rect xmlns='http://www.w3.org/2000/svg' width='100' height='50' fill='red'/>");
  const std::string part = (dir / "part.xml").string();
  // Both drawings would pull in a red rectangle that covers the canvas, so reading the file would
  // turn the centre red.
  const std::string pulled[] = {
      "<?xml version='1.0'?><!DOCTYPE svg [<!ENTITY part SYSTEM 'file://" + part + "'>]>" + svg("&part;"),
      svg("<xi:include xmlns:xi='http://www.w3.org/2001/XInclude' href='file://" + part + "' parse='xml'/>"),
  };
  for (const std::string& bytes : pulled) {
    auto p = decode_picture(bytes, 100);
    // Either outcome is accepted, because the parser may drop the reference or reject the markup.
    if (p) {
      EXPECT_EQ(pixel_at(*p, 50, 25), (std::vector<int>{255, 255, 255})) << bytes;
    } else {
      EXPECT_TRUE(p.error().message().starts_with("SVG не прочитать: ")) << p.error().message();
    }
  }
}

TEST(DecodePicture, RefusesWhatItCannotRead) {
  // The tag comes first, so the bytes are taken for a drawing, and the padding alone reaches
  // kSvgMaxBytes, so the markup around it exceeds the limit.
  std::string big_svg = "<svg xmlns='http://www.w3.org/2000/svg' width='1' height='1'><!--" +
                        std::string(kSvgMaxBytes, ' ') + "--></svg>";
  // Valid as a drawing, but its tag comes too late to be recognised, so it goes the raster way and
  // gets that error text.
  std::string late_svg = std::string("<!--") + std::string(5000, 'x') + "-->" + svg("");
  struct Case {
    std::string name;
    std::string bytes;
    uint32_t side;
    std::string prefix;
  } cases[] = {
      {"gzip magic with junk", "\x1F\x8B\x08 this is not gzip", 1600, "SVG не прочитать: "},
      {"broken drawing", "<svg xmlns='http://www.w3.org/2000/svg'><rect", 1600, "SVG не прочитать: "},
      {"drawing over 20 MiB", big_svg, 1600, "SVG слишком большой"},
      {"svg tag after 4096 bytes", late_svg, 1600, "картинку не прочитать: "},
      {"html page", "<html><body>hello</body></html>", 1600, "картинку не прочитать: "},
      {"empty", "", 1600, "картинку не прочитать: "},
      {"truncated png", make_picture(Format::kPng, 8, 8, 3, solid({1, 2, 3})).substr(0, 40), 1600,
       "картинку не прочитать: "},
      {"canvas too wide", svg(""), 600'000'000, "SVG: неверный размер"},
      {"canvas too large", svg("", "width='10' height='10'"), 30'000, "SVG: неверный размер"},
      {"raster with side 0", make_picture(Format::kPng, 8, 8, 3, solid({1, 2, 3})), 0, "картинку не прочитать: "},
      {"drawing with side 0", svg(""), 0, "картинку не прочитать: "},
  };
  for (const auto& c : cases) {
    auto p = decode_picture(c.bytes, c.side);
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(p.error().message().starts_with(c.prefix)) << c.name << ": " << p.error().message();
  }
}

// Bytes no allowed loader takes are never shown to the loaders libvips blocks: asking
// the ImageMagick one would load ImageMagick's format modules into the process.
TEST(DecodePicture, BytesOfNoAllowedFormatNeverReachTheBlockedLoaders) {
  // Starts like a BMP file, and the other inputs are plain text and the start of a PDF; none of
  // them is a format the decoder accepts.
  const std::string bmp = std::string("BM") + std::string(60, '\0');
  for (const std::string& bytes : {std::string("это не картинка\n"), bmp, std::string("%PDF-1.4\n")}) {
    auto p = decode_picture(bytes, 64);
    ASSERT_FALSE(p);
    // The full message is compared, since its wording shows that the format was not recognised, as
    // opposed to a loader failing on the data.
    EXPECT_EQ(p.error().message(), "картинку не прочитать: формат картинки не распознан");
  }
  std::ifstream maps("/proc/self/maps");
  // On Linux this file lists what is mapped into the process, libraries included. ImageMagick
  // keeps its format modules in a directory named coders, so a loaded one would show up in a path.
  const std::string mapped{std::istreambuf_iterator<char>(maps), {}};
  EXPECT_EQ(mapped.find("/coders/"), std::string::npos) << "an ImageMagick format module was loaded";
}

// A PNG whose header claims `w` × `h` RGBA pixels, followed by a broken data chunk: a
// decoder that read pixels would fail on the data, so the limit error shows that the
// size was checked from the header alone.
std::string png_header_only(uint32_t w, uint32_t h) {
  // PNG stores its numbers with the highest byte first.
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto crc32 = [](std::string_view s) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
      c ^= b;
      // Works through one bit a round. The mask 0 - (c & 1) is all ones when the low bit is set
      // and zero otherwise, so the polynomial is applied only when a 1 is shifted out.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  auto chunk = [&](std::string type, std::string data) {
    // The checksum covers the type and the data but not the length. It is computed properly, so a
    // decoder cannot refuse the file for a bad checksum and gets as far as the data itself.
    std::string body = type + data;
    return be32(static_cast<uint32_t>(data.size())) + body + be32(crc32(body));
  };
  // After width and height come 8 bits a channel and colour type 6, which is RGBA; the zeros are
  // the standard compression and filter methods and no interlacing.
  std::string ihdr = be32(w) + be32(h) + std::string{8, 6, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", "garbage") + chunk("IEND", "");
}

TEST(DecodePicture, ChecksTheSizeBeforeDecodingPixels) {
  auto start = std::chrono::steady_clock::now();
  auto p = decode_picture(png_header_only(20000, 20000), 1600);  // 1.6 GB of RGBA
  ASSERT_FALSE(p);
  // The error kind matters here, because broken data would give a message with the same start.
  EXPECT_TRUE(p.error().is(ErrorKind::kLimit)) << p.error().long_text();
  EXPECT_TRUE(p.error().message().starts_with("картинку не прочитать: ")) << p.error().message();
  // A generous bound that only catches an attempt to work through the claimed pixels.
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::scaled(std::chrono::seconds(20)));
  // Within the limit the same broken data reaches the decoder, which refuses it.
  auto small = decode_picture(png_header_only(64, 64), 1600);
  ASSERT_FALSE(small);
  EXPECT_FALSE(small.error().is(ErrorKind::kLimit)) << small.error().long_text();
  // Read as stored, the same bound holds.
  EXPECT_FALSE(decode_picture_unchanged(png_header_only(20000, 20000)));
}

// A shrinking decode reads the picture strip by strip; its pixels are those of the whole
// picture decoded at full size and then shrunk, and a picture cut short is still refused.
TEST(DecodePicture, ShrinksWhileDecodingToTheSamePixelsAsAFullDecode) {
  // The odd height leaves a partial strip at the end, where an error in carrying rows over would
  // show.
  const std::string photo = testing::make_photo(1000, 701);  // not a whole number of strips
  const std::string grey = make_picture(Format::kJpeg, 333, 900, 1, [](uint32_t x, uint32_t y) {
    return std::vector<uint8_t>{static_cast<uint8_t>((x * 7 + y * 3) & 255)};
  });
  const std::string png = make_picture(Format::kPng, 640, 130, 3, [](uint32_t x, uint32_t y) {
    return std::vector<uint8_t>{static_cast<uint8_t>(x), static_cast<uint8_t>(y * 2), static_cast<uint8_t>(x ^ y)};
  });
  struct Case {
    std::string name;
    // Refers to the samples above without copying them, so they must outlive the table.
    const std::string& bytes;
    uint32_t side;
  } cases[] = {
      {"photo to a thumbnail", photo, 320}, {"photo by a little", photo, 999}, {"photo to one pixel", photo, 1},
      {"grey jpeg", grey, 100},             {"png", png, 64},
  };
  for (const auto& c : cases) {
    // The bound exceeds each sample's sides, so this decode does not shrink and can serve as the
    // reference for the streamed one.
    auto full = decode_picture(c.bytes, 100'000);
    auto streamed = decode_picture(c.bytes, c.side);
    ASSERT_OK(full);
    ASSERT_OK(streamed);
    const Picture want = picture_fit(*full, c.side);
    EXPECT_EQ(streamed->width, want.width) << c.name;
    EXPECT_EQ(streamed->height, want.height) << c.name;
    // Compared inside EXPECT_TRUE so that a mismatch does not print whole pixel buffers.
    EXPECT_TRUE(streamed->rgb == want.rgb) << c.name;
  }
  // The headers are intact and only the later rows are missing. The decoder must report this and
  // not hand back a picture that is partly filled.
  for (const std::string& cut : {photo.substr(0, photo.size() / 2), png.substr(0, png.size() * 2 / 3)}) {
    auto p = decode_picture(cut, 320);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().message().starts_with("картинку не прочитать: ")) << p.error().message();
  }
}

// The first decodes of a process start on several threads at once: libvips is set up
// once, whichever thread comes first.
TEST(DecodePicture, FirstUseFromManyThreadsAtOnce) {
  const std::string drawing = svg("<rect width='50' height='50' fill='red'/>");
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // Six threads with five rounds each make 30 rounds, and the count at the end must show that none
  // of them failed.
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto p = decode_picture(drawing, 64);
        auto junk = decode_picture("junk", 64);
        // Both branches need the same type, so the decoding error is wrapped in a Result of the
        // encoder's type.
        auto jpeg = p ? encode_jpeg(*p, 80) : Result<std::string>(std::unexpected(p.error()));
        // A round counts only if the drawing decodes, the junk is refused, and the encoded JPEG
        // decodes again, so both the drawing and the raster path run on each thread.
        if (p && p->width == 64 && !junk && jpeg && decode_picture(*jpeg, 64)) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 30);
}

TEST(EncodeJpeg, EncodesAndRefusesBadInput) {
  Picture p{64, 32, std::vector<uint8_t>(64 * 32 * 3, 200)};
  auto jpeg = encode_jpeg(p, 70);
  ASSERT_OK(jpeg);
  EXPECT_TRUE(jpeg->starts_with("\xFF\xD8\xFF"));
  auto back = decode_picture(*jpeg, 1600);
  ASSERT_OK(back);
  EXPECT_EQ(back->width, 64u);
  EXPECT_EQ(back->height, 32u);
  // A flat picture survives JPEG almost unchanged, so a tolerance of 2 is enough.
  EXPECT_NEAR(pixel_at(*back, 10, 10)[1], 200, 2);

  // 64 × 32 pixels need 6144 bytes, so 100 would make an encoder read past the end if the size
  // were not checked first.
  Picture short_buffer{64, 32, std::vector<uint8_t>(100)};
  Picture empty{};
  // The buffer is complete; the refusal is due to the width, since JPEG holds sides of at most
  // 65535.
  Picture too_wide{70000, 1, std::vector<uint8_t>(70000 * 3)};
  // Qualities 0 and 101 lie just outside the range of 1 to 100 and are refused, not moved to the
  // nearest valid value.
  for (const auto& [picture, quality] : {std::pair{p, 0}, {p, 101}, {short_buffer, 70}, {empty, 70}, {too_wide, 70}}) {
    auto r = encode_jpeg(picture, quality);
    ASSERT_FALSE(r) << picture.width << " q" << quality;
    EXPECT_TRUE(r.error().message().starts_with("JPEG не записать: ")) << r.error().message();
  }
}

TEST(PictureFit, ReducesByAreaAverageAndKeepsSmallPictures) {
  // Three columns 0, 90, 180 into two: (0 + 90/2) / 1.5 = 30 and (90/2 + 180) / 1.5 = 150.
  Picture row{3, 1, {0, 0, 0, 90, 90, 90, 180, 180, 180}};
  Picture two = picture_fit(row, 2);
  ASSERT_EQ(two.width, 2u);
  // The height would shrink to 2/3 of a pixel and is kept at 1.
  ASSERT_EQ(two.height, 1u);
  EXPECT_EQ(pixel_at(two, 0, 0), (std::vector<int>{30, 30, 30}));
  EXPECT_EQ(pixel_at(two, 1, 0), (std::vector<int>{150, 150, 150}));
  // A 2 × 2 block of 0, 1, 2, 3 averages to 1.5, rounded to 2.
  Picture block{2, 2, {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3}};
  Picture one = picture_fit(block, 1);
  EXPECT_EQ(pixel_at(one, 0, 0), (std::vector<int>{2, 2, 2}));

  Picture small{5, 4, std::vector<uint8_t>(5 * 4 * 3, 9)};
  // The bound equals the larger side, so the picture comes back with the same bytes.
  Picture same = picture_fit(small, 5);
  EXPECT_EQ(same.width, 5u);
  EXPECT_EQ(same.rgb, small.rgb);
}

}  // namespace
}  // namespace korvel
