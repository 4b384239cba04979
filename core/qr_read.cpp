/*
 * Packs camera frames and decoded pictures into grey buffers and runs zbar over them. A camera
 * buffer goes through qr_scan_gray, which only drops the row padding, while a decoded picture goes
 * through codes_in, which computes luminance from its RGB bytes. Both forms are read by
 * qr_read_codes, which builds a scanner and an image for that one call and keeps nothing
 * afterwards.
 */
#include "core/qr_read.h"

#include <zbar.h>

#include <algorithm>
#include <memory>

#include "base/fs.h"
#include "base/utf8.h"
#include "core/picture.h"

namespace korvel {
namespace {

using namespace zbar;  // the C interface of zbar.h sits in this namespace under C++

struct ScannerFree {
  void operator()(zbar_image_scanner_t* s) const { zbar_image_scanner_destroy(s); }
};
struct ImageFree {
  void operator()(zbar_image_t* i) const { zbar_image_destroy(i); }
};

}  // namespace

QrFrame qr_scan_gray(uint32_t width, uint32_t height, std::span<const uint8_t> frame, size_t stride) {
  QrFrame out;
  if (width == 0 || height == 0 || stride < width) return out;
  // The last row needs no padding after it: width 4, height 3 and stride 6 need 2 × 6 + 4 = 16
  // bytes, not 18.
  const uint64_t need = static_cast<uint64_t>(height - 1) * stride + width;
  if (need > frame.size()) return out;
  out.width = width;
  out.height = height;
  out.grey.resize(static_cast<size_t>(width) * height);
  for (uint32_t r = 0; r < height; ++r)
    std::copy_n(frame.data() + r * stride, width, out.grey.data() + static_cast<size_t>(r) * width);
  return out;
}

std::vector<std::string> qr_read_codes(const QrFrame& frame) {
  std::vector<std::string> codes;
  // zbar gets a bare pointer plus the sizes, so a frame filled by hand must match them exactly.
  if (frame.width == 0 || frame.height == 0 || frame.grey.size() != static_cast<size_t>(frame.width) * frame.height)
    return codes;
  std::unique_ptr<zbar_image_scanner_t, ScannerFree> scanner(zbar_image_scanner_create());
  // ZBAR_NONE addresses every symbology at once, so this must come before QR is enabled; the other
  // way round would switch QR off too.
  zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
  std::unique_ptr<zbar_image_t, ImageFree> image(zbar_image_create());
  zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image.get(), frame.width, frame.height);
  // zbar only reads the pixels; it takes no ownership (no cleanup handler).
  zbar_image_set_data(image.get(), frame.grey.data(), frame.grey.size(), nullptr);
  // Zero means no symbols and a negative value an error; both give the empty list.
  if (zbar_scan_image(scanner.get(), image.get()) <= 0) return codes;
  for (const zbar_symbol_t* s = zbar_image_first_symbol(image.get()); s; s = zbar_symbol_next(s)) {
    if (zbar_symbol_get_type(s) != ZBAR_QRCODE) continue;
    // The explicit length keeps NUL bytes inside a code, and the copy outlives the image that owns
    // the data.
    codes.emplace_back(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
  }
  return codes;
}

namespace {

std::vector<std::string> codes_in(const Picture& p) {
  QrFrame frame;
  frame.width = p.width;
  frame.height = p.height;
  frame.grey.resize(static_cast<size_t>(p.width) * p.height);
  for (size_t i = 0; i < frame.grey.size(); ++i) {
    const uint8_t* c = p.rgb.data() + i * 3;
    // The weights add up to 1000 and 500 rounds to nearest: pure red gives (76245 + 500) / 1000 =
    // 76, and white gives exactly 255, so the cast loses nothing.
    frame.grey[i] = static_cast<uint8_t>((299u * c[0] + 587u * c[1] + 114u * c[2] + 500u) / 1000u);
  }
  return qr_read_codes(frame);
}

}  // namespace

Result<std::vector<std::string>> qr_read_picture(std::string_view bytes) {
  return codes_in(TRY(decode_picture(bytes, kQrPictureSide)));
}

Result<std::string> qr_text_from_picture_file(const std::filesystem::path& path) {
  std::string bytes = TRY(read_file(path, kQrPictureFileMax));
  // The file's name says what it is, as a picture dialog's filter shows it.
  std::vector<std::string> codes = codes_in(TRY(decode_picture_file_unchanged(bytes, path.filename().string())));
  for (std::string& text : codes) {
    if (utf8_valid(text)) return std::move(text);
  }
  return fail(ErrorKind::kNotFound, "QR-код на картинке не найден");
}

}  // namespace korvel
