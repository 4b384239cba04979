#include "platform/os/desktop.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <zbar.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/utf8.h"
#include "platform/os/spawn.h"

using namespace zbar;  // the C interface of zbar.h sits in this namespace under C++

namespace korvel {
namespace {

constexpr std::string_view kPictureFilterName = "Картинки";
constexpr std::string_view kPicturePatterns = "*.png *.jpg *.jpeg *.webp *.gif";
// A picture file larger than this is not read into memory.
constexpr size_t kMaxPictureBytes = 256u << 20;

// The dialog's argv for the first dialog program on PATH.
std::optional<std::vector<std::string>> dialog_argv(bool folder, bool pictures_only) {
  if (find_program("zenity")) {
    std::vector<std::string> a{"zenity", "--file-selection"};
    if (folder) a.push_back("--directory");
    if (pictures_only) a.push_back(fmt::format("--file-filter={} | {}", kPictureFilterName, kPicturePatterns));
    return a;
  }
  if (find_program("kdialog")) {
    if (folder) return std::vector<std::string>{"kdialog", "--getexistingdirectory"};
    std::vector<std::string> a{"kdialog", "--getopenfilename"};
    if (pictures_only) {
      a.push_back("");
      a.push_back(fmt::format("{}|{}", kPicturePatterns, kPictureFilterName));
    }
    return a;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> run_dialog(bool folder, bool pictures_only) {
  auto argv = dialog_argv(folder, pictures_only);
  if (!argv) return fail(ErrorKind::kUnsupported, "нет программы для диалога выбора: нужен zenity или kdialog");
  auto r = run_capture(*argv,
                       std::chrono::duration_cast<std::chrono::milliseconds>(kDialogTimeout));
  if (!r) return fail(std::move(r).error());
  if (r->timed_out || r->exit_code == 1) return std::optional<std::string>();
  if (r->exit_code != 0) {
    return fail(ErrorKind::kOther, "диалог выбора завершился с ошибкой (код {})", r->exit_code);
  }
  std::string out = std::move(r->out);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.empty()) return std::optional<std::string>();
  return std::optional<std::string>(utf8_sanitize(out));
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The gdk-pixbuf loader for the file name's extension.
std::optional<const char*> loader_for(const std::filesystem::path& path) {
  std::string ext = lower_ascii(path.extension().string());
  struct Row {
    std::string_view ext;
    const char* loader;
  };
  static constexpr Row kRows[] = {
      {".png", "png"},  {".jpg", "jpeg"}, {".jpeg", "jpeg"}, {".gif", "gif"}, {".webp", "webp"},
      {".bmp", "bmp"},  {".pgm", "pnm"},  {".ppm", "pnm"},   {".pnm", "pnm"}, {".tif", "tiff"},
      {".tiff", "tiff"},
  };
  for (const auto& r : kRows) {
    if (r.ext == ext) return r.loader;
  }
  return std::nullopt;
}

Error gerror_to_error(GError* err, std::string_view fallback) {
  std::string msg = err && err->message ? utf8_sanitize(err->message) : std::string(fallback);
  if (err) g_error_free(err);
  return Error(ErrorKind::kInvalid, std::move(msg));
}

struct Grey {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> bytes;
};

Result<Grey> decode_grey(const std::filesystem::path& path) {
  auto loader_name = loader_for(path);
  if (!loader_name) {
    return fail(ErrorKind::kInvalid, "неизвестный формат картинки: {}", path_to_text(path.filename()));
  }
  std::string data = TRY(read_file(path, kMaxPictureBytes));
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(*loader_name, &err);
  if (!loader) return fail(gerror_to_error(err, "формат картинки не поддерживается"));
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data.data()), data.size(), &err);
  // close must run even after a failed write, to release the loader's state.
  GError* close_err = nullptr;
  bool closed = gdk_pixbuf_loader_close(loader, ok ? &close_err : nullptr);
  if (!ok) {
    g_object_unref(loader);
    return fail(gerror_to_error(err, "картинка не читается"));
  }
  if (!closed) {
    g_object_unref(loader);
    return fail(gerror_to_error(close_err, "картинка не читается"));
  }
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pb || gdk_pixbuf_get_bits_per_sample(pb) != 8 || gdk_pixbuf_get_n_channels(pb) < 3) {
    g_object_unref(loader);
    return fail(ErrorKind::kInvalid, "картинка не читается");
  }
  Grey g;
  g.width = gdk_pixbuf_get_width(pb);
  g.height = gdk_pixbuf_get_height(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  int channels = gdk_pixbuf_get_n_channels(pb);
  bool alpha = gdk_pixbuf_get_has_alpha(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  g.bytes.resize(static_cast<size_t>(g.width) * g.height);
  for (int y = 0; y < g.height; ++y) {
    const guchar* row = px + static_cast<size_t>(y) * stride;
    for (int x = 0; x < g.width; ++x) {
      const guchar* p = row + static_cast<size_t>(x) * channels;
      unsigned lum = (299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u;
      // Transparent parts read as white paper, the usual background of a printed code.
      if (alpha) lum = (p[3] * lum + (255u - p[3]) * 255u) / 255u;
      g.bytes[static_cast<size_t>(y) * g.width + x] = static_cast<unsigned char>(lum);
    }
  }
  g_object_unref(loader);
  return g;
}

}  // namespace

Result<std::optional<std::string>> pick_folder() { return run_dialog(true, false); }

Result<std::optional<std::string>> pick_image_file(bool pictures_only) { return run_dialog(false, pictures_only); }

Result<std::string> qr_from_image(const std::filesystem::path& path) {
  Grey grey = TRY(decode_grey(path));
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  // Raw bytes: the reader must not guess a text encoding; we accept UTF-8 only.
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
  zbar_image_t* image = zbar_image_create();
  zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image, static_cast<unsigned>(grey.width), static_cast<unsigned>(grey.height));
  zbar_image_set_data(image, grey.bytes.data(), grey.bytes.size(), nullptr);
  std::optional<std::string> text;
  if (zbar_scan_image(scanner, image) > 0) {
    for (const zbar_symbol_t* s = zbar_image_first_symbol(image); s; s = zbar_symbol_next(s)) {
      if (zbar_symbol_get_type(s) != ZBAR_QRCODE) continue;
      std::string_view data(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
      if (!utf8_valid(data)) continue;
      text = std::string(data);
      break;
    }
  }
  zbar_image_destroy(image);
  zbar_image_scanner_destroy(scanner);
  if (!text) return fail(ErrorKind::kNotFound, "QR-код на картинке не найден");
  return *text;
}

void host_open_path(std::string_view path) {
  if (path.empty()) {
    std::fputs("не открыть : путь пуст\n", stderr);
    return;
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) abs = std::filesystem::path(path);
  auto r = spawn_detached({"xdg-open", abs.string()});
  if (!r) {
    const Error& e = r.error();
    std::string why = e.sys_errno() ? errno_text(e.sys_errno()) : e.long_text();
    std::string line = fmt::format("не открыть {}: {}\n", utf8_sanitize(path), why);
    std::fputs(line.c_str(), stderr);
  }
}

Result<std::optional<std::string>> MemoryDesktop::pick_folder() {
  std::lock_guard lock(mu_);
  return picked_;
}

Result<std::optional<std::string>> MemoryDesktop::pick_image_file(bool) {
  std::lock_guard lock(mu_);
  return picked_;
}

Result<std::string> MemoryDesktop::qr_from_image(const std::filesystem::path&) {
  std::lock_guard lock(mu_);
  return qr_;
}

void MemoryDesktop::open_path(std::string_view path) {
  std::lock_guard lock(mu_);
  opened_.emplace_back(path);
}

void MemoryDesktop::set_picked(std::optional<std::string> path) {
  std::lock_guard lock(mu_);
  picked_ = std::move(path);
}

void MemoryDesktop::set_qr(Result<std::string> text) {
  std::lock_guard lock(mu_);
  qr_ = std::move(text);
}

std::vector<std::string> MemoryDesktop::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

}  // namespace korvel
