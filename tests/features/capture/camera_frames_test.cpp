/*
 * Checks the pure byte-level helpers behind the camera: cutting an MJPEG stream into frames,
 * reading a JPEG's size, thinning a grey plane for QR search and placing an EXIF block in a photo.
 * The inputs are tiny JPEG-like strings built by hand, so a marker, length or offset can be
 * checked byte by byte without a camera or ffmpeg. Where a block is built and inserted, libexif
 * reads the result back as an independent judge. Bad input is expected to come back as no value or
 * unchanged data.
 */
#include <libexif/exif-data.h>

#include <gtest/gtest.h>

#include "features/capture/capture.h"

namespace korvel {
namespace {

// Takes ints because a braced list of char would reject 0xFF as a narrowing conversion. Bytes are
// appended one at a time, so zeros stay in the string instead of ending it.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

TEST(MjpegFrames, CutsCompleteFramesAndKeepsThePartOne) {
  const std::string f1 = bytes({0xFF, 0xD8, 1, 2, 0xFF, 0xD9});
  const std::string f2 = bytes({0xFF, 0xD8, 0xFF, 0xD9, 0xFF, 0xD9});  // the first end marker 2 bytes after the start
  const std::string half = bytes({0xFF, 0xD8, 7, 7});
  const struct {
    std::string in;
    std::vector<std::string> frames;
    // The second FF D9 of f2 lies between two frames with no start marker before it, so it is
    // dropped like "junk"; the unfinished half stays in the buffer for the next read.
    std::string left;
  } cases[] = {
      {"junk" + f1 + f2 + half, {f1, bytes({0xFF, 0xD8, 0xFF, 0xD9})}, half},
      {"no marker at all", {}, ""},
      {"xx" + half, {}, half},
      {bytes({0xFF}), {}, ""},
      {bytes({0xFF, 0xD8, 0xFF, 0xD9}), {bytes({0xFF, 0xD8, 0xFF, 0xD9})}, ""},
      {f1, {f1}, ""},
  };
  for (const auto& c : cases) {
    // The call consumes its argument: complete frames leave the buffer and the unfinished rest
    // remains, so each case works on a copy.
    std::string buf = c.in;
    EXPECT_EQ(mjpeg_take_frames(buf), c.frames);
    EXPECT_EQ(buf, c.left);
  }
  // An end marker before the start is junk.
  std::string buf = bytes({0xFF, 0xD9}) + half + bytes({8, 0xFF, 0xD9});
  EXPECT_EQ(mjpeg_take_frames(buf), std::vector<std::string>{half + bytes({8, 0xFF, 0xD9})});
}

TEST(JpegDimensions, FindsTheStartOfFrameSegment) {
  // SOI, APP0 of 16 bytes, DHT (C4, skipped as a segment), SOF0 with height 720, width 1280.
  std::string jpeg = bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 16});
  // A segment length counts its own two bytes, so a length of 16 leaves 14 bytes to fill.
  jpeg += std::string(14, 'j');
  jpeg += bytes({0xFF, 0xC4, 0, 4, 0xC0, 0xC0});
  // Height comes before width here: 0x02D0 is 720 and 0x0500 is 1280, while the result pair has
  // the width first. The declared length of 17 runs past the end of this string, so the size must
  // be accepted once its own bytes are present.
  jpeg += bytes({0xFF, 0xC0, 0, 17, 8, 0x02, 0xD0, 0x05, 0x00, 3, 0, 0, 0, 0});
  EXPECT_EQ(jpeg_dimensions(jpeg), (std::pair<uint32_t, uint32_t>{1280, 720}));
  // Progressive (C2) counts too; C8 and CC do not.
  std::string prog = bytes({0xFF, 0xD8, 0xFF, 0xC2, 0, 17, 8, 0, 10, 0, 20, 3, 0, 0, 0});
  EXPECT_EQ(jpeg_dimensions(prog), (std::pair<uint32_t, uint32_t>{20, 10}));
  EXPECT_EQ(jpeg_dimensions(bytes({0xFF, 0xD8, 0xFF, 0xCC, 0, 4, 0, 0, 0, 0, 0, 0})), std::nullopt);
  EXPECT_EQ(jpeg_dimensions("not a jpeg at all"), std::nullopt);
  EXPECT_EQ(jpeg_dimensions(""), std::nullopt);
}

TEST(QrSampling, StepAndDecimation) {
  EXPECT_EQ(qr_step(1920), 3u);
  // One pixel below 1280 still means every pixel is used. The expected values fit whole division
  // by 640 with a minimum of 1: 1920 gives 3, 1279 gives 1 and 320 gives 1, not 0.
  EXPECT_EQ(qr_step(1279), 1u);
  EXPECT_EQ(qr_step(1280), 2u);
  EXPECT_EQ(qr_step(320), 1u);
  std::vector<uint8_t> plane(1920 * 1080);
  // 251 does not divide the row width (1920 % 251 is 163), so neighbouring rows differ in the same
  // column and a wrong row offset shows up.
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(i % 251);
  QrFrame f = qr_sample(plane, 1920, 1080, 3);
  ASSERT_EQ(f.width, 640u);
  ASSERT_EQ(f.height, 360u);
  EXPECT_EQ(f.grey[0], plane[0]);
  // Index 641 is row 1, column 1 of a 640-wide result. The source index is 3 + 3 * 1920 = 5763,
  // whose value is 5763 % 251 = 241.
  EXPECT_EQ(f.grey[641], plane[(1 + 1 * 1920) * 3]);  // pixel (1,1) is source (3,3)
  QrFrame full = qr_sample(plane, 1920, 1080, 1);
  EXPECT_EQ(full.grey, plane);
}

TEST(PhotoExif, TheBlockGoesAfterJfifAndReadsBack) {
  // The APP0 length of 4 covers itself and 'J', 'F', so SOI and this segment take 8 bytes and the
  // new block belongs at offset 8.
  const std::string jfif = bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 'J', 'F', 0xFF, 0xDB, 0, 2, 0xFF, 0xD9});
  const std::string block = photo_exif_block("Веб-камера USB", "2026:12:28 10:11:12", 1280, 720, "Веб-камера, 1280×720, 30 к/с");
  const std::string photo = jpeg_insert_exif(jfif, block);
  // After SOI and the JFIF segment: FF E1, length, "Exif\0\0".
  ASSERT_EQ(photo.substr(0, 8), jfif.substr(0, 8));
  EXPECT_EQ(photo.substr(8, 2), bytes({0xFF, 0xE1}));
  // The big-endian length counts its own 2 bytes, the 6-byte "Exif" header and the block, hence
  // the 8.
  EXPECT_EQ((static_cast<uint8_t>(photo[10]) << 8) | static_cast<uint8_t>(photo[11]), static_cast<int>(block.size() + 8));
  EXPECT_EQ(photo.substr(12, 6), std::string("Exif\0\0", 6));
  // The rest of the photo resumes at 18: 8 bytes kept, 2 of marker, 2 of length and 6 of header
  // come before the block.
  EXPECT_EQ(photo.substr(18 + block.size()), jfif.substr(8));

  // Read as stored: without the library's own fix-ups of the tags.
  ExifData* data = exif_data_new();
  // The option has to go before the load, because loading is when the library applies its
  // corrections.
  exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(data, reinterpret_cast<const unsigned char*>(photo.data()), static_cast<unsigned int>(photo.size()));
  ASSERT_NE(data, nullptr);
  auto text = [&](ExifIfd ifd, ExifTag tag) {
    ExifEntry* e = exif_content_get_entry(data->ifd[ifd], tag);
    if (!e) return std::string("<none>");
    // Built from the stored size, not up to the first zero, so the terminating NUL of the text
    // tags is part of the comparison.
    return std::string(reinterpret_cast<const char*>(e->data), e->size);
  };
  EXPECT_EQ(text(EXIF_IFD_0, EXIF_TAG_MODEL), std::string("Веб-камера USB") + '\0');
  EXPECT_EQ(text(EXIF_IFD_0, EXIF_TAG_SOFTWARE), std::string("Korvel Veko") + '\0');
  EXPECT_EQ(text(EXIF_IFD_0, EXIF_TAG_DATE_TIME), std::string("2026:12:28 10:11:12") + '\0');
  EXPECT_EQ(text(EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL), std::string("2026:12:28 10:11:12") + '\0');
  // A user comment starts with an 8-byte character code; zeros mean undefined, and the UTF-8 text
  // follows without a closing NUL.
  EXPECT_EQ(text(EXIF_IFD_EXIF, EXIF_TAG_USER_COMMENT), std::string(8, '\0') + "Веб-камера, 1280×720, 30 к/с");
  ExifEntry* w = exif_content_get_entry(data->ifd[EXIF_IFD_EXIF], EXIF_TAG_PIXEL_X_DIMENSION);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(exif_get_long(w->data, exif_data_get_byte_order(data)), 1280u);
  // The entries belong to this object, so it is released after the last read through w.
  exif_data_unref(data);

  // Straight after SOI without JFIF; unchanged when not a JPEG, too short or too big.
  const std::string bare = bytes({0xFF, 0xD8, 0xFF, 0xD9});
  EXPECT_EQ(jpeg_insert_exif(bare, "B").substr(0, 4), bytes({0xFF, 0xD8, 0xFF, 0xE1}));
  EXPECT_EQ(jpeg_insert_exif("PNG.", "B"), "PNG.");
  EXPECT_EQ(jpeg_insert_exif(bytes({0xFF, 0xD8}), "B"), bytes({0xFF, 0xD8}));
  // 65528 + 8 is 65536, one more than the 16-bit length can hold; 65527 bytes would be the largest
  // block to fit.
  EXPECT_EQ(jpeg_insert_exif(bare, std::string(65528, 'x')), bare);
  const std::string broken = bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x40, 0});  // APP0 past the end
  EXPECT_EQ(jpeg_insert_exif(broken, "B"), broken);
}

}  // namespace
}  // namespace korvel
