// Pictures for the tabs tests, written by libvips.
#pragma once

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <string>

namespace korvel::testing {

// A w × h picture in the format of `suffix` (".png", ".jpg"), written by libvips.
inline std::string picture(int w, int h, const char* suffix) {
  static const bool ready = VIPS_INIT("korvel-test") == 0;
  EXPECT_TRUE(ready);
  VipsImage* black = nullptr;
  EXPECT_EQ(vips_black(&black, w, h, "bands", 3, nullptr), 0);
  VipsImage* img = nullptr;
  EXPECT_EQ(vips_cast_uchar(black, &img, nullptr), 0);
  g_object_unref(black);
  void* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_image_write_to_buffer(img, suffix, &buf, &len, nullptr), 0) << vips_error_buffer();
  g_object_unref(img);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace korvel::testing
