// QR reading: camera frames and pictures made ready for the QR detector, and the codes
// found in them.
//
// A grey frame is width × height bytes of 8-bit luminance, rows top to bottom. The
// detector is libzbar with only QR codes enabled, reading their content as raw bytes: it
// never guesses a text encoding, so callers decide what a code's bytes mean.
//
// Every function is stateless and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel {

// A grey image ready for the detector: width × height bytes with no row padding.
struct QrFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> grey;
};

// Copies, for each row r below `height`, the `width` bytes that begin at r × `stride`
// of `frame` into a frame for the detector. A frame too short for those rows, or a
// stride below the width, gives an empty frame (0 × 0), in which nothing is found.
QrFrame qr_scan_gray(uint32_t width, uint32_t height, std::span<const uint8_t> frame, size_t stride);

// The content of every QR code the detector finds in `frame`, in the order it found
// them; codes whose content does not decode are left out.
std::vector<std::string> qr_read_codes(const QrFrame& frame);

// The codes of a picture given as file bytes: decoded with decode_picture (largest side
// kQrPictureSide, transparency on white, orientation applied) and turned to luminance.
// The decoder's errors are returned unchanged.
inline constexpr uint32_t kQrPictureSide = 2000;
Result<std::vector<std::string>> qr_read_picture(std::string_view bytes);

// The text of the first code in the picture file at `path` that holds valid UTF-8 (the
// user picked the file); «QR-код на картинке не найден» when there is none. The picture
// is read as it is stored, its format chosen by the file name's extension
// (decode_picture_file_unchanged): not scaled, not turned. A file
// that cannot be read or decoded gives that error. Files above kQrPictureFileMax are
// refused.
inline constexpr std::size_t kQrPictureFileMax = 64u << 20;
Result<std::string> qr_text_from_picture_file(const std::filesystem::path& path);

}  // namespace korvel
