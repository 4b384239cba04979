// Picture helpers: one decoder for every picture the core shows or re-encodes, and the
// JPEG encoder.
//
// Decoded picture: 8-bit RGB, three bytes per pixel, rows top to bottom with no padding,
// width and height each at least 1. It never has an alpha channel: transparency is
// composited onto white.
//
// decode_picture accepts the raster formats that libvips loads from memory with its
// untrusted loaders blocked (JPEG, PNG, GIF, WebP, TIFF, HEIF/AVIF) and SVG drawings,
// which librsvg renders from memory with no base address: images that a drawing names by
// file name or address are never loaded, images embedded as data are drawn. The size of
// a raster picture is checked against kDecodeMemoryLimit from its header, before any
// pixel is decoded.
//
// Every function is stateless and may run on any thread; libvips is set up once per
// process on first use. Decoding and encoding hold a thread for long: the core runs them
// on the blocking pool, never on a worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel {

struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3 bytes
};

// The most working memory one decode may take: the decoded pixels of a raster picture at
// its full size, or the canvas of a drawing.
inline constexpr uint64_t kDecodeMemoryLimit = 512ull << 20;
// Drawings longer than this are refused before parsing.
inline constexpr size_t kSvgMaxBytes = 20u << 20;

// Whether `bytes` are taken as an SVG drawing: gzip data (0x1F 0x8B, a compressed
// drawing), or text whose first 4096 bytes, after any byte-order marks and white space,
// begin with "<" and contain "<svg".
bool is_svg(std::string_view bytes);

// Decodes a picture and bounds it to `largest_side`.
// - A raster picture larger than the bound is shrunk by area averaging so that it fits
//   (sides rounded, each at least 1); a smaller one keeps its size. Its EXIF orientation
//   is applied after the scaling.
// - A drawing is rendered so that its longer side equals the bound, also when that
//   enlarges it.
// Errors (kind kInvalid, or kLimit for sizes): «SVG слишком большой», «SVG не прочитать: …»,
// «SVG: неверный размер», «картинку не прочитать: …»; a largest side of 0 is refused.
Result<Picture> decode_picture(std::string_view bytes, uint32_t largest_side);
// Decodes a picture as it is stored, for a reader that must see its pixels unchanged: a
// raster picture at its full size with its EXIF orientation not applied, a drawing at
// the size it names. The same limits and errors as decode_picture.
Result<Picture> decode_picture_unchanged(std::string_view bytes);
// As decode_picture_unchanged, the format chosen by the extension of `file_name` (any
// case): png, jpg, jpeg, webp, gif, tif, tiff, heic, heif, avif, svg, svgz. Bytes of
// another format fail with that format's loader's message; any other extension, or none,
// with «картинку не прочитать: формат картинки не распознан».
Result<Picture> decode_picture_file_unchanged(std::string_view bytes, std::string_view file_name);

// Sets the picture library up once per process (as every function here does first); false
// when it did not start. For code that calls the library directly.
bool picture_library_ready();

struct PictureSize {
  int width = 0;
  int height = 0;
};
// The size a raster picture's header gives, without decoding a pixel, or «картинку не
// прочитать: …» with the library's text.
Result<PictureSize> picture_header_size(std::string_view bytes);

// JPEG bytes of `picture` from libvips' baseline encoder at `quality` (1 to 100), without
// metadata. The encoder's refusal (a quality out of range, a size JPEG cannot hold, a
// pixel buffer that does not match the sides) is the error; no partial output.
Result<std::string> encode_jpeg(const Picture& picture, int quality);

// `picture` as it is when both sides are at most `max_side`, else a copy that fits in
// max_side × max_side with the aspect kept: factor = min(max_side / width,
// max_side / height), sides rounded to the nearest whole number and at least 1, each
// target pixel the average of the source area that falls into it. REQUIRES: max_side > 0.
Picture picture_fit(const Picture& picture, uint32_t max_side);

}  // namespace korvel
