// Test pictures that carry an EXIF block: the block built with the EXIF library, the
// pictures written by libvips.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <vips/vips.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

namespace korvel::testing {

inline void put_rational(Exiv2::ExifData& d, const char* key, const char* values) {
  Exiv2::URationalValue v;
  v.read(values);
  d.add(Exiv2::ExifKey(key), &v);
}

inline void put_short(Exiv2::ExifData& d, const char* key, uint16_t value) {
  Exiv2::UShortValue v;
  v.value_.push_back(value);
  d.add(Exiv2::ExifKey(key), &v);
}

// A bare TIFF structure holding `d`: both an EXIF block and a TIFF file.
inline std::string exif_block(const Exiv2::ExifData& d) {
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, d);
  return std::string(blob.begin(), blob.end());
}

// A 64 × 64 picture (a size that needs no tile grid in HEIF) in the container of
// `suffix`, carrying the EXIF block `exif`.
inline std::string picture_with_exif(const std::string& suffix, const std::string& exif) {
  static const bool ready = VIPS_INIT("korvel-test") == 0;
  EXPECT_TRUE(ready);
  VipsImage* black = nullptr;
  EXPECT_EQ(vips_black(&black, 64, 64, "bands", 3, nullptr), 0);
  VipsImage* uchar = nullptr;
  EXPECT_EQ(vips_cast_uchar(black, &uchar, nullptr), 0);
  g_object_unref(black);
  // A copy of its own: operation results are cached and shared, their metadata with them.
  VipsImage* img = nullptr;
  EXPECT_EQ(vips_copy(uchar, &img, nullptr), 0);
  g_object_unref(uchar);
  const std::string app1 = std::string("Exif\0\0", 6) + exif;
  vips_image_set_blob_copy(img, VIPS_META_EXIF_NAME, app1.data(), app1.size());
  void* buf = nullptr;
  size_t len = 0;
  const int rc = vips_image_write_to_buffer(img, suffix.c_str(), &buf, &len, nullptr);
  g_object_unref(img);
  EXPECT_EQ(rc, 0) << vips_error_buffer();
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// A JPEG photo with camera data: maker, time taken and exposure.
inline std::string camera_photo_jpeg() {
  Exiv2::ExifData d;
  d["Exif.Image.Make"] = "Canon";
  d["Exif.Photo.DateTimeOriginal"] = "2021:06:05 14:03:59";
  put_rational(d, "Exif.Photo.ExposureTime", "1/250");
  return picture_with_exif(".jpg", exif_block(d));
}

}  // namespace korvel::testing
