// Camera frames: cutting the MJPEG stream, measuring JPEGs, QR sampling and photo EXIF.
#include <algorithm>

#include "core/picture.h"
#include "features/capture/capture.h"

namespace korvel {

// Handles JPEG bytes in memory and keeps no state between calls; the unfinished part of a stream
// stays in the caller's buffer. mjpeg_take_frames cuts whole images off that buffer, while
// jpeg_dimensions and jpeg_insert_exif work on segments without decoding the picture. qr_scan_jpeg
// does decode it, turns it grey and thins it out before looking for codes. photo_exif_block builds
// the block that jpeg_insert_exif puts into a photo.
std::vector<std::string> mjpeg_take_frames(std::string& buf) {
  std::vector<std::string> frames;
  static constexpr std::string_view kStart("\xFF\xD8", 2), kEnd("\xFF\xD9", 2);
  while (buf.size() >= 2) {
    const auto start = buf.find(kStart);
    if (start == std::string::npos) {
      buf.clear();
      return frames;
    }
    const auto end = buf.find(kEnd, start + 2);
    if (end == std::string::npos) {
      // Keeps the unfinished image from its start marker on, so the caller can append the next
      // bytes and call again.
      buf.erase(0, start);
      return frames;
    }
    // With the start at 3 and the end marker at 10, the frame is bytes 3 to 11, nine in all, and
    // the buffer then loses its first 12.
    frames.push_back(buf.substr(start, end + 2 - start));
    buf.erase(0, end + 2);
  }
  buf.clear();
  return frames;
}

std::optional<std::pair<uint32_t, uint32_t>> jpeg_dimensions(std::string_view b) {
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  auto be16 = [&](size_t i) { return static_cast<uint32_t>(u8(i) << 8 | u8(i + 1)); };
  size_t i = 2;
  // The reads below reach i + 8 at most, so this bound covers them all.
  while (i + 9 < b.size()) {
    if (u8(i) != 0xFF) {
      ++i;
      continue;
    }
    const uint8_t m = u8(i + 1);
    // The frame headers that carry the size lie in C0 to CF; C4, C8 and CC in that range are other
    // segments.
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      // Height comes before width in the file, so the pair is swapped: FF C0 00 11 08 02 D0 05 00
      // gives 1280 and 720.
      return std::pair{be16(i + 7), be16(i + 5)};
    }
    if (m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) {
      i += 2;
    } else {
      // The length counts its own two bytes but not the marker: FF E0 00 10 moves on by 2 + 16 =
      // 18.
      i += 2 + be16(i + 2);
    }
  }
  return std::nullopt;
}

// Whole division: 1279 gives 1, 1280 gives 2 and 1920 gives 3, so wide pictures are thinned to at
// least 640 columns.
uint32_t qr_step(uint32_t width) { return width / 640 < 2 ? 1 : width / 640; }

QrFrame qr_sample(std::span<const uint8_t> plane, uint32_t width, uint32_t height, uint32_t k) {
  QrFrame out;
  // A zero step or a plane too short for its stated size gives an empty frame.
  if (k == 0 || plane.size() < static_cast<size_t>(width) * height) return out;
  out.width = width / k;
  out.height = height / k;
  out.grey.resize(static_cast<size_t>(out.width) * out.height);
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) {
      // Takes every k-th pixel of every k-th row: with k = 2 and width 1280, output (1, 1) reads
      // index (1 + 1280) * 2 = 2562, which is column 2 of row 2.
      out.grey[static_cast<size_t>(y) * out.width + x] = plane[(static_cast<size_t>(x) + static_cast<size_t>(y) * width) * k];
    }
  }
  return out;
}

std::optional<std::string> qr_scan_jpeg(std::string_view jpeg) {
  auto picture = decode_picture(jpeg, 8192);
  if (!picture) return std::nullopt;
  std::vector<uint8_t> grey(static_cast<size_t>(picture->width) * picture->height);
  for (size_t i = 0; i < grey.size(); ++i) {
    const uint8_t* p = &picture->rgb[i * 3];
    // The weights add up to 1000, so white stays 255 and the result always fits a byte.
    grey[i] = static_cast<uint8_t>((299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000);
  }
  auto codes = qr_read_codes(qr_sample(grey, picture->width, picture->height, qr_step(picture->width)));
  if (codes.empty()) return std::nullopt;
  return codes.front();
}

namespace {

// A little-endian TIFF writer for the few tags a photo carries.
struct IfdEntry {
  uint16_t tag;
  uint16_t type;  // 2 ASCII, 4 LONG, 7 UNDEFINED
  std::string data;  // ASCII with its NUL, or the value bytes
  // TIFF counts values, not bytes: a four-byte LONG counts as 1, a 19-character date with its NUL
  // as 20.
  uint32_t count() const { return type == 4 ? static_cast<uint32_t>(data.size() / 4) : static_cast<uint32_t>(data.size()); }
};

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::string long_bytes(uint32_t v) {
  std::string s;
  put32(s, v);
  return s;
}
std::string ascii(std::string_view s) { return std::string(s) + '\0'; }

// One IFD at `offset` of the block (entries sorted by tag), its long values after it.
std::string write_ifd(std::vector<IfdEntry> entries, uint32_t offset) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.tag < b.tag; });
  std::string ifd, extra;
  // Long values start after the entry count, 12 bytes per entry and the next-IFD field: four
  // entries at offset 8 give 8 + 2 + 48 + 4 = 62.
  const uint32_t extra_at = offset + 2 + static_cast<uint32_t>(entries.size()) * 12 + 4;
  put16(ifd, static_cast<uint16_t>(entries.size()));
  for (const auto& e : entries) {
    put16(ifd, e.tag);
    put16(ifd, e.type);
    put32(ifd, e.count());
    // A value of up to four bytes sits in the entry itself; a longer one is replaced by its
    // offset.
    if (e.data.size() <= 4) {
      std::string v = e.data;
      v.resize(4, '\0');
      ifd += v;
    } else {
      put32(ifd, extra_at + static_cast<uint32_t>(extra.size()));
      extra += e.data;
      // Padding keeps the next value at an even offset; the count written above leaves it out.
      if (extra.size() % 2) extra += '\0';
    }
  }
  put32(ifd, 0);  // no next IFD
  return ifd + extra;
}

}  // namespace

std::string photo_exif_block(std::string_view model, std::string_view when, uint32_t width, uint32_t height,
                             std::string_view description) {
  std::string comment(8, '\0');  // undefined character code
  comment += description;
  std::vector<IfdEntry> exif = {{0x9003, 2, ascii(when)},
                                {0x9004, 2, ascii(when)},
                                {0x9286, 7, comment},
                                {0xA002, 4, long_bytes(width)},
                                {0xA003, 4, long_bytes(height)}};
  std::vector<IfdEntry> ifd0 = {{0x0110, 2, ascii(model)},
                                {0x0131, 2, ascii("Korvel Veko")},
                                {0x0132, 2, ascii(when)},
                                {0x8769, 4, long_bytes(0)}};
  // IFD0 at 8; the EXIF IFD right after it, so IFD0 is written twice: once to learn its size.
  const uint32_t ifd0_size = static_cast<uint32_t>(write_ifd(ifd0, 8).size());
  // The pointer is four bytes whatever its value, so filling it in does not change the measured
  // size. write_ifd sorts its own copy, so the last entry here is still the pointer.
  ifd0.back().data = long_bytes(8 + ifd0_size);
  std::string block = "II*";
  block += '\0';
  put32(block, 8);
  block += write_ifd(ifd0, 8);
  block += write_ifd(exif, 8 + ifd0_size);
  return block;
}

std::string jpeg_insert_exif(std::string_view jpeg, std::string_view block) {
  if (jpeg.size() < 4 || static_cast<uint8_t>(jpeg[0]) != 0xFF || static_cast<uint8_t>(jpeg[1]) != 0xD8 ||
      block.size() >= 65528) {
    return std::string(jpeg);
  }
  size_t at = 2;
  if (static_cast<uint8_t>(jpeg[2]) == 0xFF && static_cast<uint8_t>(jpeg[3]) == 0xE0) {
    if (jpeg.size() < 6) return std::string(jpeg);
    const size_t len = static_cast<size_t>(static_cast<uint8_t>(jpeg[4]) << 8 | static_cast<uint8_t>(jpeg[5]));
    if (2 + 2 + len > jpeg.size()) return std::string(jpeg);
    // The new segment goes behind a leading APP0: with a length of 16 it is inserted at byte 20,
    // otherwise right after the two-byte start marker.
    at = 2 + 2 + len;
  }
  // Two length bytes and the six of "Exif\0\0". The limit on the block above keeps the sum at
  // 65535 or less, the most two bytes can hold.
  const size_t seg_len = block.size() + 8;
  std::string out;
  out.reserve(jpeg.size() + seg_len + 2);
  out.append(jpeg.substr(0, at));
  out += '\xFF';
  out += '\xE1';
  out += static_cast<char>(seg_len >> 8);
  out += static_cast<char>(seg_len & 0xFF);
  out.append("Exif\0\0", 6);
  out.append(block);
  out.append(jpeg.substr(at));
  return out;
}

}  // namespace korvel
