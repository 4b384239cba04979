// The Cloud copy of each profile photo: the picture stamped with photo metadata, written
// under the data directory's cache and saved into the Cloud album «Мои фото профиля».
#include <array>
#include <ctime>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/fs.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/crypto.h"
#include "core/link/node.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/family/family_internal.h"

namespace korvel {
namespace family {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAlbum = "Мои фото профиля";

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// One directory of a little-endian TIFF structure; values longer than four bytes go to
// the data area that follows it.
struct Ifd {
  struct Field {
    uint16_t tag, type;
    uint32_t count;
    std::string value;
  };
  std::vector<Field> fields;  // in ascending tag order

  void ascii(uint16_t tag, std::string_view text) {
    std::string v(text);
    v.push_back('\0');
    fields.push_back({tag, 2, static_cast<uint32_t>(v.size()), v});
  }
  void undefined(uint16_t tag, std::string v) { fields.push_back({tag, 7, static_cast<uint32_t>(v.size()), v}); }
  void long_value(uint16_t tag, uint32_t n) {
    std::string v;
    put32(v, n);
    fields.push_back({tag, 4, 1, v});
  }
  size_t size() const {
    size_t n = 2 + 12 * fields.size() + 4;
    for (const Field& f : fields) n += f.value.size() > 4 ? f.value.size() + (f.value.size() & 1) : 0;
    return n;
  }
  // Written at offset `at` of the TIFF structure; `next` is the offset of the next
  // directory (0: none).
  std::string write(uint32_t at) const {
    std::string out, data;
    const uint32_t data_at = at + 2 + 12 * static_cast<uint32_t>(fields.size()) + 4;
    put16(out, static_cast<uint16_t>(fields.size()));
    for (const Field& f : fields) {
      put16(out, f.tag);
      put16(out, f.type);
      put32(out, f.count);
      if (f.value.size() <= 4) {
        std::string v = f.value;
        v.resize(4, '\0');
        out += v;
      } else {
        put32(out, data_at + static_cast<uint32_t>(data.size()));
        data += f.value;
        if (data.size() & 1) data.push_back('\0');
      }
    }
    put32(out, 0);
    return out + data;
  }
};

std::string exif_block(std::string_view taken, uint32_t width, uint32_t height) {
  Ifd exif;
  exif.ascii(0x9003, taken);  // DateTimeOriginal
  exif.ascii(0x9004, taken);  // DateTimeDigitized
  exif.undefined(0x9286, std::string(8, '\0') + fmt::format("Фото профиля Семьи, {}×{}", width, height));
  exif.long_value(0xA002, width);
  exif.long_value(0xA003, height);

  Ifd main;
  main.ascii(0x0110, "Камера устройства");  // Model
  main.ascii(0x0131, "Korvel Veko");        // Software
  main.ascii(0x0132, taken);                // DateTime
  main.long_value(0x8769, 0);               // the Exif directory, placed right after this one
  const uint32_t main_at = 8;
  const uint32_t exif_at = main_at + static_cast<uint32_t>(main.size());
  main.fields.back().value.clear();
  put32(main.fields.back().value, exif_at);

  std::string tiff = "II*";
  tiff.push_back('\0');
  put32(tiff, main_at);
  tiff += main.write(main_at);
  tiff += exif.write(exif_at);
  return std::string("Exif\0\0", 6) + tiff;
}

std::string local_time(const std::tm& t, const char* format) {
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, format, &t);
  return std::string(buf, n);
}

struct PhotoCopy {
  fs::path folder;
  std::string name;  // the name the Cloud shows
  std::string bytes;
  // Two photos within one second share their name: each copy's own file keeps one
  // task's removal from taking the other's file.
  fs::path path() const { return folder / (file_tag + " " + name); }
  std::string file_tag;
};

Status write_copy(PhotoCopy copy) {
  std::error_code ec;
  fs::create_directories(copy.folder, ec);
  if (ec) return fail(ErrorKind::kIo, "{}: {}", path_to_text(copy.folder), ec.message());
  return write_file_atomic(copy.path(), copy.bytes);
}

void remove_copy(fs::path path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

asio::awaitable<void> photo_cloud_task(Link node, PhotoCopy copy) {
  const fs::path path = copy.path();
  const std::string name = copy.name;
  if (Status written = co_await run_blocking(write_copy, std::move(copy)); !written) {
    co_await run_blocking(remove_copy, path);
    node->env->log(fmt::format("family: фото профиля не сохранено в Облако: {:#}", written.error()));
    co_return;
  }
  FileMeta meta;
  meta.name = name;
  meta.mime = "image/jpeg";
  meta.album = std::string(kAlbum);
  LocalSave saved = co_await local_cloud_save_task(node, path, meta);
  // The Cloud keeps its own copy (or its queue does, while it is closed).
  if (saved.failed) {
    co_await run_blocking(remove_copy, path);
    node->env->log(fmt::format("family: фото профиля не сохранено в Облако: {}", saved.error));
  } else if (saved.stored) {
    co_await run_blocking(remove_copy, path);
  }
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> jpeg_frame_size(std::string_view jpeg) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(jpeg[i]); };
  if (jpeg.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return std::nullopt;
  size_t i = 2;
  while (i + 4 <= jpeg.size()) {
    if (byte(i) != 0xFF) return std::nullopt;
    const uint8_t marker = byte(i + 1);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end of image, start of scan
    const size_t len = static_cast<size_t>(byte(i + 2)) << 8 | byte(i + 3);
    if (len < 2 || i + 2 + len > jpeg.size()) return std::nullopt;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (len < 7) return std::nullopt;
      const uint32_t height = static_cast<uint32_t>(byte(i + 5)) << 8 | byte(i + 6);
      const uint32_t width = static_cast<uint32_t>(byte(i + 7)) << 8 | byte(i + 8);
      return std::pair{width, height};
    }
    i += 2 + len;
  }
  return std::nullopt;
}

std::string exif_stamp(std::string_view jpeg, const std::tm& local) {
  if (jpeg.size() < 2 || static_cast<uint8_t>(jpeg[0]) != 0xFF || static_cast<uint8_t>(jpeg[1]) != 0xD8) {
    return std::string(jpeg);
  }
  const auto [width, height] = jpeg_frame_size(jpeg).value_or(std::pair<uint32_t, uint32_t>{0, 0});
  const std::string block = exif_block(local_time(local, "%Y:%m:%d %H:%M:%S"), width, height);
  std::string segment = "\xFF\xE1";
  segment.push_back(static_cast<char>(((block.size() + 2) >> 8) & 0xFF));
  segment.push_back(static_cast<char>((block.size() + 2) & 0xFF));
  segment += block;
  size_t at = 2;
  // After an APP0 segment when the picture starts with one.
  if (jpeg.size() >= 6 && static_cast<uint8_t>(jpeg[2]) == 0xFF && static_cast<uint8_t>(jpeg[3]) == 0xE0) {
    const size_t len = static_cast<size_t>(static_cast<uint8_t>(jpeg[4])) << 8 | static_cast<uint8_t>(jpeg[5]);
    if (4 + len <= jpeg.size()) at = 2 + 2 + len;
  }
  return std::string(jpeg.substr(0, at)) + segment + std::string(jpeg.substr(at));
}

void photo_to_cloud(LinkNode& node, const Json& photo) {
  if (!photo_valid(photo)) return;
  auto decoded = base64_decode_text(std::string_view(photo.get_ref<const std::string&>()).substr(kPhotoPrefix.size()));
  if (!decoded) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::array<uint8_t, 8> tag{};
  random_bytes(tag);
  PhotoCopy copy{node.data_dir / "cache" / "family-photo",
                 fmt::format("Фото профиля {}.jpg", local_time(local, "%Y-%m-%d %H-%M-%S")), exif_stamp(*decoded, local),
                 hex_encode(tag)};
  spawn(node.executor, photo_cloud_task(node.shared_from_this(), std::move(copy)), "family photo to cloud");
}

}  // namespace family
}  // namespace korvel
