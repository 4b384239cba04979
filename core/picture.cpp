#include "core/picture.h"

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <vips/vips.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>

#include "base/utf8.h"
#include "base/shared_library.h"

namespace korvel {
namespace {

// libvips and the drawing libraries are opened with the first picture (libvips alone
// maps a hundred libraries, a server that shows no picture has no use for them); GLib
// and GObject are linked.
#define KORVEL_VIPS_FUNCTIONS(X)                                                                             \
  X(vips_init) X(vips_block_untrusted_set) X(vips_cache_set_max) X(vips_concurrency_set)                    \
  X(vips_error_buffer_copy) X(vips_error_clear) X(vips_colourspace_issupported) X(vips_copy)                \
  X(vips_colourspace) X(vips_cast_uchar) X(vips_image_hasalpha) X(vips_extract_band) X(vips_bandjoin2)      \
  X(vips_region_new) X(vips_region_prepare) X(vips_image_new_from_buffer) X(vips_format_sizeof)             \
  X(vips_image_get_orientation) X(vips_image_write_to_memory) X(vips_foreign_map)                         \
  X(vips_image_new_from_memory) X(vips_jpegsave_buffer) X(vips_image_get_width) X(vips_image_get_height)      \
  X(vips_pngload_buffer) X(vips_jpegload_buffer) X(vips_webpload_buffer) X(vips_gifload_buffer)             \
  X(vips_tiffload_buffer) X(vips_heifload_buffer)
#define KORVEL_RSVG_FUNCTIONS(X)                                                                       \
  X(rsvg_handle_get_intrinsic_size_in_pixels) X(rsvg_handle_get_intrinsic_dimensions) \
  X(rsvg_handle_new_from_data) X(rsvg_handle_render_document)
#define KORVEL_CAIRO_FUNCTIONS(X)                                                                            \
  X(cairo_image_surface_create) X(cairo_surface_destroy) X(cairo_surface_status) X(cairo_create)            \
  X(cairo_destroy) X(cairo_set_source_rgb) X(cairo_paint) X(cairo_scale) X(cairo_surface_flush)              \
  X(cairo_image_surface_get_data) X(cairo_image_surface_get_stride)

struct PictureLibrary {
  KORVEL_VIPS_FUNCTIONS(KORVEL_LIB_SLOT)
  KORVEL_RSVG_FUNCTIONS(KORVEL_LIB_SLOT)
  KORVEL_CAIRO_FUNCTIONS(KORVEL_LIB_SLOT)
  static Status load(PictureLibrary& t) {
    TRY(load_shared_library("libvips", {KORVEL_SONAME_VIPS}, {KORVEL_VIPS_FUNCTIONS(KORVEL_LIB_SYMBOL)}));
    TRY(load_shared_library("librsvg", {KORVEL_SONAME_RSVG}, {KORVEL_RSVG_FUNCTIONS(KORVEL_LIB_SYMBOL)}));
    return load_shared_library("cairo", {KORVEL_SONAME_CAIRO}, {KORVEL_CAIRO_FUNCTIONS(KORVEL_LIB_SYMBOL)});
  }
};

// The table once vips_ready_once() said yes. REQUIRES: it did.
const PictureLibrary& lib() { return **lazy_library<PictureLibrary>(); }

// Widest canvas a drawing may get: four bytes per pixel must stay below 2^31 per row.
constexpr uint64_t kSvgMaxWidth = 536'870'911;

// libvips is initialised once per process and never shut down: other threads may still
// be decoding when the process ends. Loaders that libvips itself counts as unsafe for
// outside data (ImageMagick, poppler, OpenSlide and the like) stay blocked, and the
// operation cache is off: a cached load would hold on to a caller's buffer. Each decode
// runs on one thread: the callers already run several at once on the blocking pool, and
// with more threads per image libvips 8.14 now and then loses a decoder's error and
// hands out a blank picture for corrupt data.
bool vips_ready_once() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = lazy_library<PictureLibrary>().has_value() && lib().vips_init("korvel") == 0;
    if (!ok) return;
    lib().vips_block_untrusted_set(TRUE);
    lib().vips_cache_set_max(0);
    lib().vips_concurrency_set(1);
    // What libvips warns about in outside data reaches the caller as an error value.
    g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
                      nullptr);
  });
  return ok;
}

// Why the picture library is not there: the loader's text, or libvips' refusal to start.
std::string library_failure_text() {
  auto loaded = lazy_library<PictureLibrary>();
  return loaded ? std::string("библиотека картинок не запустилась") : loaded.error().long_text();
}

// The text libvips left for the last failure, cleared for the next one.
std::string vips_error_text() {
  char* raw = lib().vips_error_buffer_copy();
  std::string_view all = raw ? raw : "";
  std::string text;
  // One line per message; the long form wants them on one line.
  while (!all.empty()) {
    std::string_view line = all.substr(0, all.find('\n'));
    all.remove_prefix(std::min(all.size(), line.size() + 1));
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (line.empty()) continue;
    if (!text.empty()) text += "; ";
    text += line;
  }
  g_free(raw);
  if (text.empty()) text = "неизвестная ошибка библиотеки картинок";
  return text;
}

struct ImageUnref {
  void operator()(VipsImage* p) const { g_object_unref(p); }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

struct GObjectUnref {
  void operator()(void* p) const { g_object_unref(p); }
};

struct GFree {
  void operator()(void* p) const { g_free(p); }
};

Error not_read(std::string_view why) {
  return Error::make(ErrorKind::kInvalid, "картинку не прочитать: {}", why);
}

// An 8-bit picture with 3 (RGB) or 4 (RGBA) interleaved channels; the pixels may be
// borrowed from a buffer that outlives the view.
struct Raster {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 3;
  const uint8_t* px = nullptr;
  std::vector<uint8_t> own;

  static Raster owned(uint32_t w, uint32_t h, int c, std::vector<uint8_t> bytes) {
    Raster r{w, h, c, nullptr, std::move(bytes)};
    r.px = r.own.data();
    return r;
  }
};

// For each target coordinate, the run of source coordinates it covers and how much of
// each falls into it.
struct Coverage {
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<uint32_t> offset;  // into weights
  std::vector<float> weights;
  std::vector<float> total;
};

Coverage coverage(uint32_t src, uint32_t dst) {
  Coverage c;
  c.first.resize(dst);
  c.count.resize(dst);
  c.offset.resize(dst);
  c.total.resize(dst);
  const double scale = static_cast<double>(src) / dst;
  for (uint32_t i = 0; i < dst; ++i) {
    double lo = i * scale;
    double hi = std::min<double>(src, (i + 1) * scale);
    auto a = static_cast<uint32_t>(std::floor(lo));
    auto b = std::min<uint32_t>(src, static_cast<uint32_t>(std::ceil(hi)));
    if (b <= a) b = a + 1;
    c.first[i] = a;
    c.count[i] = b - a;
    c.offset[i] = static_cast<uint32_t>(c.weights.size());
    double sum = 0;
    for (uint32_t j = a; j < b; ++j) {
      double w = std::min<double>(hi, j + 1) - std::max<double>(lo, j);
      if (w < 0) w = 0;
      c.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    c.total[i] = static_cast<float>(sum > 0 ? sum : 1);
  }
  return c;
}

// One source row reduced to the target width: per target pixel, the weighted sum of
// the source pixels it covers.
template <int C>
void reduce_row(const uint8_t* row, const Coverage& cx, float* out) {
  const size_t n = cx.first.size();
  for (size_t x = 0; x < n; ++x) {
    const uint8_t* p = row + static_cast<size_t>(cx.first[x]) * C;
    const float* w = cx.weights.data() + cx.offset[x];
    float acc[C] = {};
    for (uint32_t j = 0; j < cx.count[x]; ++j, p += C)
      for (int k = 0; k < C; ++k) acc[k] += w[j] * p[k];
    for (int k = 0; k < C; ++k) out[x * C + k] = acc[k];
  }
}

// Area averaging: every target pixel is the mean of the source area it covers, partial
// source pixels counted by the share that falls into it. Separable, so the source is
// read row by row, top to bottom, and each row is reduced once: `row_at(sy)` hands out
// source row sy (never an earlier one than the last), or nullptr when it cannot be read,
// which ends the shrink with nothing.
template <int C, typename Rows>
std::vector<uint8_t> area_shrink_rows(Rows&& row_at, uint32_t w, uint32_t h, uint32_t nw, uint32_t nh) {
  const Coverage cx = coverage(w, nw);
  const Coverage cy = coverage(h, nh);
  const size_t out_row = static_cast<size_t>(nw) * C;
  std::vector<uint8_t> out(out_row * nh);
  std::vector<float> reduced(out_row), acc(out_row);
  int64_t reduced_row = -1;
  for (uint32_t y = 0; y < nh; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* wy = cy.weights.data() + cy.offset[y];
    for (uint32_t j = 0; j < cy.count[y]; ++j) {
      const uint32_t sy = cy.first[y] + j;
      if (reduced_row != sy) {
        const uint8_t* row = row_at(sy);
        if (!row) return {};
        reduce_row<C>(row, cx, reduced.data());
        reduced_row = sy;
      }
      const float f = wy[j];
      for (size_t i = 0; i < out_row; ++i) acc[i] += f * reduced[i];
    }
    uint8_t* o = out.data() + y * out_row;
    for (uint32_t x = 0; x < nw; ++x) {
      const float inv = 1.0f / (cx.total[x] * cy.total[y]);
      for (int k = 0; k < C; ++k) {
        float v = std::floor(acc[x * C + k] * inv + 0.5f);
        o[x * C + k] = static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
      }
    }
  }
  return out;
}

template <int C>
std::vector<uint8_t> area_shrink(const uint8_t* src, uint32_t w, uint32_t h, uint32_t nw, uint32_t nh) {
  const size_t row_bytes = static_cast<size_t>(w) * C;
  return area_shrink_rows<C>([&](uint32_t sy) { return src + sy * row_bytes; }, w, h, nw, nh);
}

// The sides of a picture that fits in max_side × max_side, or the same sides when it
// fits already.
std::pair<uint32_t, uint32_t> fit_sides(uint32_t w, uint32_t h, uint32_t max_side) {
  max_side = std::max<uint32_t>(max_side, 1);
  if (w <= max_side && h <= max_side) return {w, h};
  const double ratio = std::min(static_cast<double>(max_side) / w, static_cast<double>(max_side) / h);
  auto side = [&](uint32_t s) {
    double v = std::round(s * ratio);
    return static_cast<uint32_t>(std::clamp(v, 1.0, static_cast<double>(max_side)));
  };
  return {side(w), side(h)};
}

// Applies an EXIF orientation (2 to 8; anything else leaves the picture as it is).
Raster orient(Raster in, int orientation) {
  if (orientation < 2 || orientation > 8) return in;
  const bool swap = orientation >= 5;
  const uint32_t w = in.width, h = in.height;
  const uint32_t ow = swap ? h : w, oh = swap ? w : h;
  const int c = in.channels;
  std::vector<uint8_t> out(static_cast<size_t>(ow) * oh * c);
  for (uint32_t y = 0; y < oh; ++y) {
    for (uint32_t x = 0; x < ow; ++x) {
      uint32_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;                     // mirrored left to right
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;     // half turn
        case 4: sy = h - 1 - y; break;                     // mirrored top to bottom
        case 5: sx = y; sy = x; break;                     // transposed
        case 6: sx = y; sy = h - 1 - x; break;             // quarter turn clockwise
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;     // transversed
        case 8: sx = w - 1 - y; sy = x; break;             // quarter turn anticlockwise
      }
      const uint8_t* s = in.px + (static_cast<size_t>(sy) * w + sx) * c;
      std::copy(s, s + c, out.data() + (static_cast<size_t>(y) * ow + x) * c);
    }
  }
  return Raster::owned(ow, oh, c, std::move(out));
}

// The decoded picture: RGB as it is, RGBA composited onto white with integer rounding.
Picture to_picture(const Raster& in) {
  Picture p{in.width, in.height, {}};
  const size_t n = static_cast<size_t>(in.width) * in.height;
  if (in.channels == 3) {
    p.rgb.assign(in.px, in.px + n * 3);
    return p;
  }
  p.rgb.resize(n * 3);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = in.px + i * 4;
    const unsigned a = s[3];
    for (int k = 0; k < 3; ++k)
      p.rgb[i * 3 + k] = static_cast<uint8_t>((255u * (255u - a) + s[k] * a + 127u) / 255u);
  }
  return p;
}

// 8-bit sRGB with an alpha band when the picture has one.
Result<ImagePtr> to_rgb8(VipsImage* in) {
  g_object_ref(in);
  ImagePtr cur(in);
  VipsImage* next = nullptr;
  // Takes the result of one libvips call that wrote `next`.
  auto take = [&](int rc) -> Status {
    if (rc != 0) return fail(not_read(vips_error_text()));
    cur.reset(next);
    next = nullptr;
    return {};
  };
  if (!lib().vips_colourspace_issupported(cur.get())) {
    // Bands without a known meaning: grey when there are fewer than three, else RGB.
    VipsInterpretation as = cur->Bands < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    TRY(take(lib().vips_copy(cur.get(), &next, "interpretation", as, nullptr)));
  }
  if (cur->Type != VIPS_INTERPRETATION_sRGB || cur->BandFmt != VIPS_FORMAT_UCHAR)
    TRY(take(lib().vips_colourspace(cur.get(), &next, VIPS_INTERPRETATION_sRGB, nullptr)));
  if (cur->BandFmt != VIPS_FORMAT_UCHAR) TRY(take(lib().vips_cast_uchar(cur.get(), &next, nullptr)));
  const bool alpha = lib().vips_image_hasalpha(cur.get());
  const int want = alpha ? 4 : 3;
  if (cur->Bands < 3) return fail(not_read("неожиданное число каналов"));
  if (cur->Bands != want) {
    if (alpha) {
      // Colour bands and the last band as alpha; extra bands between them are dropped.
      VipsImage* rgb = nullptr;
      VipsImage* a = nullptr;
      if (lib().vips_extract_band(cur.get(), &rgb, 0, "n", 3, nullptr) != 0) return fail(not_read(vips_error_text()));
      ImagePtr rgb_keep(rgb);
      if (lib().vips_extract_band(cur.get(), &a, cur->Bands - 1, nullptr) != 0) return fail(not_read(vips_error_text()));
      ImagePtr a_keep(a);
      TRY(take(lib().vips_bandjoin2(rgb, a, &next, nullptr)));
    } else {
      TRY(take(lib().vips_extract_band(cur.get(), &next, 0, "n", 3, nullptr)));
    }
  }
  return cur;
}

// Rows decoded per step of a streamed shrink: a few JPEG block rows, well inside the caches.
constexpr int kStripRows = 64;

// The picture `img` (3 or 4 bands of 8 bits) shrunk by area averaging to nw × nh, read
// from the decoder kStripRows rows at a time, top to bottom.
Result<std::vector<uint8_t>> shrink_strips(VipsImage* img, uint32_t nw, uint32_t nh) {
  VipsRegion* region = lib().vips_region_new(img);
  if (!region) return fail(not_read(vips_error_text()));
  std::unique_ptr<VipsRegion, GObjectUnref> keep(region);
  const int w = img->Xsize, h = img->Ysize;
  int end = 0;  // the row after the strip the region holds
  auto row_at = [&](uint32_t sy) -> const uint8_t* {
    const int y = static_cast<int>(sy);
    if (y >= end) {
      VipsRect strip{0, y, w, std::min(kStripRows, h - y)};
      if (lib().vips_region_prepare(region, &strip) != 0) return nullptr;
      end = y + strip.height;
    }
    // VIPS_REGION_ADDR at x 0, spelt out: the macro calls into libvips for the pixel size,
    // which would link the library at start. The region holds whole rows from x 0.
    const std::size_t pel = static_cast<std::size_t>(img->Bands);  // one byte a band
    return reinterpret_cast<const uint8_t*>(region->data + static_cast<std::size_t>(y - region->valid.top) *
                                                               VIPS_REGION_LSKIP(region) -
                                            static_cast<std::size_t>(region->valid.left) * pel);
  };
  std::vector<uint8_t> px = img->Bands == 4 ? area_shrink_rows<4>(row_at, w, h, nw, nh)
                                            : area_shrink_rows<3>(row_at, w, h, nw, nh);
  if (px.empty()) return fail(not_read(vips_error_text()));
  return px;
}

// How raster bytes become an image, read sequentially; corrupt or cut data is an error,
// not a picture with grey parts. Nothing (the library's error set) on failure.
using RasterLoad = VipsImage* (*)(std::string_view bytes);

VipsImage* load_by_content(std::string_view bytes) {
  return lib().vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                          VIPS_FAIL_ON_ERROR, nullptr);
}

// One loader of the library, whatever the bytes are: bytes of another format fail with
// that loader's own message.
template <auto Loader>
VipsImage* load_with(std::string_view bytes) {
  VipsImage* out = nullptr;
  if ((lib().*Loader)(const_cast<char*>(bytes.data()), bytes.size(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                      VIPS_FAIL_ON_ERROR, nullptr) != 0) {
    return nullptr;
  }
  return out;
}

// A largest side of 0 keeps the picture at its size and as stored, its EXIF orientation
// not applied.
Result<Picture> decode_raster(std::string_view bytes, uint32_t largest_side, RasterLoad load = load_by_content) {
  VipsImage* raw = load(bytes);
  if (!raw) return fail(not_read(vips_error_text()));
  ImagePtr header(raw);
  // Only the header has been read so far; no pixel is decoded for a picture too large.
  const uint64_t need = static_cast<uint64_t>(raw->Xsize) * static_cast<uint64_t>(raw->Ysize) *
                        static_cast<uint64_t>(raw->Bands) * lib().vips_format_sizeof(raw->BandFmt);
  if (raw->Xsize < 1 || raw->Ysize < 1 || need > kDecodeMemoryLimit)
    return fail(Error::make(ErrorKind::kLimit, "картинку не прочитать: размер {}×{} больше допустимого",
                            raw->Xsize, raw->Ysize));
  const int orientation = lib().vips_image_get_orientation(raw);
  ImagePtr rgb = TRY(to_rgb8(raw));
  const auto w = static_cast<uint32_t>(rgb->Xsize), h = static_cast<uint32_t>(rgb->Ysize);
  const auto [nw, nh] = largest_side == 0 ? std::pair{w, h} : fit_sides(w, h, largest_side);
  Raster r;
  std::unique_ptr<void, GFree> pixels;
  if (nw != w || nh != h) {
    // Shrunk strip by strip as the decoder hands out the rows, so the full-size pixels are
    // never all held at once; the result is the same as shrinking the whole decode.
    r = Raster::owned(nw, nh, rgb->Bands, TRY(shrink_strips(rgb.get(), nw, nh)));
  } else {
    size_t size = 0;
    pixels.reset(lib().vips_image_write_to_memory(rgb.get(), &size));
    if (!pixels) return fail(not_read(vips_error_text()));
    if (size != static_cast<size_t>(w) * h * rgb->Bands) return fail(not_read("неверный размер пикселей"));
    r = Raster{w, h, rgb->Bands, static_cast<const uint8_t*>(pixels.get()), {}};
  }
  if (largest_side != 0) r = orient(std::move(r), orientation);
  return to_picture(r);
}

Error svg_not_read(GError* err) {
  std::string why = err && err->message ? err->message : "неизвестная ошибка";
  if (err) g_error_free(err);
  while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
  return Error::make(ErrorKind::kInvalid, "SVG не прочитать: {}", why);
}

// The drawing's own size in pixels: its width and height, else its viewBox, else the
// 100 × 100 that a drawing naming no size is taken to be.
bool svg_size(RsvgHandle* handle, double* w, double* h) {
  if (!lib().rsvg_handle_get_intrinsic_size_in_pixels(handle, w, h)) {
    gboolean has_w = FALSE, has_h = FALSE, has_box = FALSE;
    RsvgLength lw{}, lh{};
    RsvgRectangle box{};
    lib().rsvg_handle_get_intrinsic_dimensions(handle, &has_w, &lw, &has_h, &lh, &has_box, &box);
    if (has_box) {
      *w = box.width;
      *h = box.height;
    } else {
      *w = *h = 100;
    }
  }
  return std::isfinite(*w) && std::isfinite(*h) && *w > 0 && *h > 0;
}

Result<Picture> decode_svg(std::string_view bytes, uint32_t largest_side) {
  if (bytes.size() > kSvgMaxBytes) return fail(ErrorKind::kLimit, "SVG слишком большой");
  GError* err = nullptr;
  // No base file: librsvg then refuses every reference but embedded data.
  RsvgHandle* raw = lib().rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), &err);
  if (!raw) return fail(svg_not_read(err));
  std::unique_ptr<RsvgHandle, GObjectUnref> handle(raw);
  double w = 0, h = 0;
  if (!svg_size(raw, &w, &h)) return fail(ErrorKind::kInvalid, "SVG не прочитать: у рисунка нет размера");
  // A largest side of 0 draws the picture at the size it names; the limits below bound it.
  const double s = largest_side == 0 ? 1.0 : largest_side / std::max(w, h);
  const double most = largest_side == 0 ? static_cast<double>(kSvgMaxWidth) + 1 : static_cast<double>(largest_side);
  auto side = [&](double v) { return static_cast<uint64_t>(std::clamp(std::round(v * s), 1.0, most)); };
  const uint64_t tw = side(w), th = side(h);
  // The canvas counts against the same working-memory bound as a raster decode.
  if (tw > kSvgMaxWidth || tw * th * 4 > kDecodeMemoryLimit)
    return fail(ErrorKind::kLimit, "SVG: неверный размер");
  cairo_surface_t* surface = lib().cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(tw), static_cast<int>(th));
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface_keep(surface, lib().cairo_surface_destroy);
  if (lib().cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return fail(ErrorKind::kLimit, "SVG: неверный размер");
  cairo_t* cr = lib().cairo_create(surface);
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr_keep(cr, lib().cairo_destroy);
  lib().cairo_set_source_rgb(cr, 1, 1, 1);
  lib().cairo_paint(cr);
  lib().cairo_scale(cr, static_cast<double>(tw) / w, static_cast<double>(th) / h);
  const RsvgRectangle viewport{0, 0, w, h};
  if (!lib().rsvg_handle_render_document(raw, cr, &viewport, &err)) return fail(svg_not_read(err));
  lib().cairo_surface_flush(surface);
  const uint8_t* data = lib().cairo_image_surface_get_data(surface);
  const int stride = lib().cairo_image_surface_get_stride(surface);
  Picture p{static_cast<uint32_t>(tw), static_cast<uint32_t>(th), {}};
  p.rgb.resize(tw * th * 3);
  for (uint64_t y = 0; y < th; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    uint8_t* o = p.rgb.data() + y * tw * 3;
    for (uint64_t x = 0; x < tw; ++x) {
      const uint32_t v = row[x];  // 0x00RRGGBB in native order
      o[x * 3] = static_cast<uint8_t>(v >> 16);
      o[x * 3 + 1] = static_cast<uint8_t>(v >> 8);
      o[x * 3 + 2] = static_cast<uint8_t>(v);
    }
  }
  return p;
}

// The first buffer loader, in libvips' own order, that libvips lets run and that takes
// `bytes`; null when none does. libvips' own search also asks the blocked loaders, and
// the ImageMagick one answers by loading ImageMagick and its modules for outside bytes
// (which once crashed the process in the loader); the drawings libvips recognises itself
// are blocked too, so they go the way of every drawing.
const char* usable_loader(std::string_view bytes) {
  auto take = [](void* item, void* a, void*) -> void* {
    auto* cls = static_cast<VipsForeignLoadClass*>(item);
    const auto* op = reinterpret_cast<const VipsOperationClass*>(cls);
    const std::string_view nick = reinterpret_cast<const VipsObjectClass*>(cls)->nickname;
    if ((op->flags & VIPS_OPERATION_BLOCKED) != 0 || !cls->is_a_buffer || !nick.ends_with("_buffer")) return nullptr;
    const auto* in = static_cast<const std::string_view*>(a);
    return cls->is_a_buffer(in->data(), in->size()) ? item : nullptr;
  };
  void* found = lib().vips_foreign_map("VipsForeignLoad", take, &bytes, nullptr);
  return found ? G_OBJECT_CLASS_NAME(found) : nullptr;
}

// The next character of valid UTF-8 text at `i`, and where the one after it starts.
char32_t next_char(std::string_view s, size_t* i) {
  const auto b = static_cast<unsigned char>(s[*i]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
  for (int k = 1; k < len && *i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[*i + k]) & 0x3F);
  *i += len;
  return c;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_svg(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F && static_cast<unsigned char>(bytes[1]) == 0x8B)
    return true;
  const std::string text = utf8_sanitize(bytes.substr(0, 4096));
  size_t i = 0;
  while (i < text.size()) {
    size_t next = i;
    if (next_char(text, &next) != 0xFEFF) break;
    i = next;
  }
  while (i < text.size()) {
    size_t next = i;
    if (!is_white_space(next_char(text, &next))) break;
    i = next;
  }
  return i < text.size() && text[i] == '<' && text.find("<svg") != std::string::npos;
}

namespace {

Result<Picture> decode_any(std::string_view bytes, uint32_t largest_side) {
  if (!vips_ready_once()) return fail(not_read(library_failure_text()));
  if (usable_loader(bytes)) return decode_raster(bytes, largest_side);
  if (is_svg(bytes)) return decode_svg(bytes, largest_side);
  return fail(not_read("формат картинки не распознан"));
}

}  // namespace

Result<Picture> decode_picture(std::string_view bytes, uint32_t largest_side) {
  if (largest_side == 0) return fail(ErrorKind::kInvalid, "картинку не прочитать: наибольшая сторона равна 0");
  return decode_any(bytes, largest_side);
}

Result<Picture> decode_picture_unchanged(std::string_view bytes) { return decode_any(bytes, 0); }

Result<Picture> decode_picture_file_unchanged(std::string_view bytes, std::string_view file_name) {
  if (!vips_ready_once()) return fail(not_read(library_failure_text()));
  const size_t dot = file_name.rfind('.');
  const std::string ext = dot == std::string_view::npos ? std::string() : ascii_lower(file_name.substr(dot + 1));
  struct Row {
    std::string_view ext;
    RasterLoad load;
  };
  static constexpr Row kLoaders[] = {
      {"png", load_with<&PictureLibrary::vips_pngload_buffer>},
      {"jpg", load_with<&PictureLibrary::vips_jpegload_buffer>},
      {"jpeg", load_with<&PictureLibrary::vips_jpegload_buffer>},
      {"webp", load_with<&PictureLibrary::vips_webpload_buffer>},
      {"gif", load_with<&PictureLibrary::vips_gifload_buffer>},
      {"tif", load_with<&PictureLibrary::vips_tiffload_buffer>},
      {"tiff", load_with<&PictureLibrary::vips_tiffload_buffer>},
      {"heic", load_with<&PictureLibrary::vips_heifload_buffer>},
      {"heif", load_with<&PictureLibrary::vips_heifload_buffer>},
      {"avif", load_with<&PictureLibrary::vips_heifload_buffer>},
  };
  if (ext == "svg" || ext == "svgz") return decode_svg(bytes, 0);
  for (const Row& row : kLoaders) {
    if (row.ext == ext) return decode_raster(bytes, 0, row.load);
  }
  return fail(not_read("формат картинки не распознан"));
}

Result<std::string> encode_jpeg(const Picture& picture, int quality) {
  auto refuse = [](std::string_view why) {
    return fail(Error::make(ErrorKind::kInvalid, "JPEG не записать: {}", why));
  };
  if (picture.width < 1 || picture.height < 1 || picture.width > INT_MAX || picture.height > INT_MAX ||
      picture.rgb.size() != static_cast<size_t>(picture.width) * picture.height * 3)
    return refuse("размеры картинки не совпадают с её пикселями");
  // libvips would only warn about a quality out of range and encode at its default.
  if (quality < 1 || quality > 100) return refuse(fmt::format("качество {} вне диапазона 1–100", quality));
  if (!vips_ready_once()) return refuse(library_failure_text());
  VipsImage* raw = lib().vips_image_new_from_memory(picture.rgb.data(), picture.rgb.size(), static_cast<int>(picture.width),
                                              static_cast<int>(picture.height), 3, VIPS_FORMAT_UCHAR);
  if (!raw) return refuse(vips_error_text());
  ImagePtr image(raw);
  void* buf = nullptr;
  size_t len = 0;
  if (lib().vips_jpegsave_buffer(raw, &buf, &len, "Q", quality, "strip", TRUE, "interlace", FALSE, nullptr) != 0)
    return refuse(vips_error_text());
  std::unique_ptr<void, GFree> keep(buf);
  return std::string(static_cast<const char*>(buf), len);
}

Picture picture_fit(const Picture& picture, uint32_t max_side) {
  auto [nw, nh] = fit_sides(picture.width, picture.height, max_side);
  if (nw == picture.width && nh == picture.height) return picture;
  return Picture{nw, nh, area_shrink<3>(picture.rgb.data(), picture.width, picture.height, nw, nh)};
}

bool picture_library_ready() { return vips_ready_once(); }

Result<PictureSize> picture_header_size(std::string_view bytes) {
  if (!vips_ready_once()) return fail(not_read(library_failure_text()));
  // Only the header is read here; no pixel is decoded.
  VipsImage* img = lib().vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                                    nullptr);
  if (!img) return fail(not_read(vips_error_text()));
  const PictureSize size{lib().vips_image_get_width(img), lib().vips_image_get_height(img)};
  g_object_unref(img);
  return size;
}

}  // namespace korvel
