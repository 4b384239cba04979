// Time to turn a 12-megapixel JPEG into a 400-pixel JPEG thumbnail with the core's decoder
// (full decode, area-average shrink, orientation, JPEG encoding at quality 75), beside the
// vipsthumbnail program (libvips-tools) on the same file in the same run. One figure a
// line as name=value, medians of several runs. vipsthumbnail_start_ms is the same program
// on a 16-pixel picture: its start-up, which vipsthumbnail_ms includes. thumbs_per_s is
// the Cloud's thumbnail fill (320 pixels, quality 70, cached as Base64 text) over a folder
// of 100 such photos, beside vipsthumbnail_thumbs_per_s, one vipsthumbnail run over the same
// 100 files. Run by hand: bench_picture [runs, default 5].
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "core/picture.h"
#include "features/cloud/cloud_caches.h"
#include "features/cloud/cloud_thumbs.h"
#include "platform/os/spawn.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double ms(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A camera-like picture: smooth gradients with fine noise, saved at quality 90.
std::string make_photo(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t n = (x * 2654435761u) ^ (y * 40503u);
      n ^= n >> 13;
      uint8_t* p = px.data() + (static_cast<size_t>(y) * w + x) * 3;
      p[0] = static_cast<uint8_t>(x * 255 / w + (n & 15));
      p[1] = static_cast<uint8_t>(y * 255 / h + ((n >> 4) & 15));
      p[2] = static_cast<uint8_t>(((x / 7 + y / 5) & 255) ^ ((n >> 8) & 15));
    }
  VipsImage* img = vips_image_new_from_memory(px.data(), px.size(), static_cast<int>(w), static_cast<int>(h), 3,
                                              VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  size_t len = 0;
  if (!img || vips_jpegsave_buffer(img, &buf, &len, "Q", 90, nullptr) != 0) {
    std::fprintf(stderr, "making the sample failed: %s\n", vips_error_buffer());
    std::exit(1);
  }
  g_object_unref(img);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvel;
  const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 5);
  constexpr uint32_t kW = 4000, kH = 3000, kSide = 400;
  (void)decode_picture("", 1);  // sets libvips up the way the core does

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bench_picture." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path in = dir / "photo.jpg";
  const std::string photo = make_photo(kW, kH);
  const std::filesystem::path tiny = dir / "tiny.jpg";
  if (!write_file_atomic(in, photo) || !write_file_atomic(tiny, make_photo(4, 4))) return 1;

  std::vector<double> thumb, decode, vipsthumbnail, start;
  uint32_t tw = 0, th = 0;
  for (int i = 0; i < runs; ++i) {
    bool ok = true;
    thumb.push_back(ms([&] {
      auto bytes = read_file(in);
      auto p = bytes ? decode_picture(*bytes, kSide) : Result<Picture>(std::unexpected(bytes.error()));
      auto jpeg = p ? encode_jpeg(*p, 75) : Result<std::string>(std::unexpected(p.error()));
      ok = jpeg.has_value();
      if (p) tw = p->width, th = p->height;
    }));
    decode.push_back(ms([&] { ok = ok && decode_picture(photo, kSide).has_value(); }));
    const std::vector<std::string> argv{"vipsthumbnail", in.string(), "-s", std::to_string(kSide), "-o",
                                        (dir / "tn.jpg").string() + "[Q=75]"};
    Result<CaptureResult> r, t;
    vipsthumbnail.push_back(ms([&] { r = run_capture(argv, std::chrono::seconds(60)); }));
    std::vector<std::string> tiny_argv = argv;
    tiny_argv[1] = tiny.string();
    start.push_back(ms([&] { t = run_capture(tiny_argv, std::chrono::seconds(60)); }));
    if (!ok || !r || r->exit_code != 0 || !t || t->exit_code != 0) {
      std::fprintf(stderr, "run %d failed\n", i);
      return 1;
    }
  }
  // 100 photos in a Cloud folder, each a file of its own so that nothing is cached.
  constexpr int kPhotos = 100;
  const std::filesystem::path cloud = dir / "Cloud";
  std::filesystem::create_directories(cloud);
  std::vector<std::string> names;
  for (int i = 0; i < kPhotos; ++i) {
    names.push_back("IMG_" + std::to_string(1000 + i) + ".jpg");
    if (!write_file_atomic(cloud / names.back(), photo)) return 1;
  }
  CloudCaches caches;
  size_t made = 0;
  // The samples carry no camera facts, so the Cloud files them under "image".
  const double cloud_ms = ms([&] {
    cloud_thumbs_fill(caches, cloud, dir / "cache" / "cloud-thumbs", "image",
                      [&](const CloudRow&, const std::string& thumb) { made += !thumb.empty(); });
  });
  std::vector<std::string> many{"vipsthumbnail"};
  for (const std::string& n : names) many.push_back((cloud / n).string());
  for (const std::string& a : {std::string("-s"), std::to_string(kThumbSide), std::string("-o"),
                               (dir / "tn_%s.jpg").string() + "[Q=70]"}) {
    many.push_back(a);
  }
  Result<CaptureResult> all;
  const double vips_ms = ms([&] { all = run_capture(many, std::chrono::seconds(600)); });
  if (made != names.size() || !all || all->exit_code != 0) {
    std::fprintf(stderr, "the 100 thumbnails failed\n");
    return 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  std::printf("photo_px=%ux%u\n", kW, kH);
  std::printf("photo_bytes=%zu\n", photo.size());
  std::printf("thumb_px=%ux%u\n", tw, th);
  std::printf("runs=%d\n", runs);
  std::printf("thumb_ms=%.1f\n", median(thumb));
  std::printf("decode_ms=%.1f\n", median(decode));
  std::printf("vipsthumbnail_ms=%.1f\n", median(vipsthumbnail));
  std::printf("vipsthumbnail_start_ms=%.1f\n", median(start));
  std::printf("thumbs_per_s=%.2f\n", kPhotos / (cloud_ms / 1000));
  std::printf("vipsthumbnail_thumbs_per_s=%.2f\n", kPhotos / (vips_ms / 1000));
  return 0;
}
