#include "core/picture_jobs.h"

#include <asio/post.hpp>

#include <exception>
#include <new>

#include "base/codec.h"
#include "base/fs.h"
#include "base/json.h"

namespace korvel {
namespace {

constexpr std::string_view kDataUrlPrefix = "data:image/jpeg;base64,";
// A picture file is read whole; one larger than the decoder's working memory cannot be
// a picture it accepts, and would only exhaust memory.
constexpr size_t kMaxPictureFile = kDecodeMemoryLimit;

Result<std::string> fit_file_unguarded(const std::filesystem::path& path, std::span<const JpegStep> ladder,
                                       std::string* bytes_out) {
  std::string bytes = TRY(read_file(path, kMaxPictureFile));
  Picture picture = TRY(decode_picture(bytes, kJobPictureSide));
  std::string text = TRY(picture_jpeg_fit(picture, ladder, kLadderBudget));
  if (bytes_out) *bytes_out = std::move(bytes);
  return text;
}

// The Base64 JPEG of the picture at `path`, with the bytes read when asked for. Any
// failure, also running out of memory, ends in an error value: a job on the blocking
// pool must never let an exception out.
Result<std::string> fit_file(const std::filesystem::path& path, std::span<const JpegStep> ladder,
                             std::string* bytes_out = nullptr) {
  try {
    return fit_file_unguarded(path, ladder, bytes_out);
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::kLimit, "не хватило памяти");
  } catch (const std::exception& e) {
    return fail(ErrorKind::kOther, "внутренняя ошибка: {}", e.what());
  }
}

Result<std::string> picked_data_url(const std::filesystem::path& path) {
  std::string text = TRY(fit_file(path, kPickedLadder));
  return std::string(kDataUrlPrefix) + text;
}

void emit(const SharedSink& out, const json::Json& event) {
  if (out && *out) (*out)(json::dump_compact(event));
}

void picked_job(const std::filesystem::path& path, const SharedSink& out, json::Json success,
                std::string_view failure_prefix) {
  Result<std::string> url = picked_data_url(path);
  if (url) {
    success["data"] = std::move(*url);
    emit(out, success);
  } else {
    emit(out, json::Json{{"type", "error"}, {"text", std::string(failure_prefix) + url.error().long_text()}});
  }
}

}  // namespace

Result<std::string> picture_jpeg_fit(const Picture& picture, std::span<const JpegStep> steps, size_t budget) {
  std::string text;
  for (const JpegStep& step : steps) {
    if (step.max_side == 0) return fail(ErrorKind::kInvalid, "JPEG не записать: наибольшая сторона равна 0");
    // Every step starts again from the original: a copy of a copy would lose detail.
    const bool fits = picture.width <= step.max_side && picture.height <= step.max_side;
    Result<std::string> jpeg = fits ? encode_jpeg(picture, step.quality)
                                    : encode_jpeg(picture_fit(picture, step.max_side), step.quality);
    if (!jpeg) return fail(std::move(jpeg).error());
    text = base64_encode(*jpeg);
    if (text.size() <= budget) return text;
  }
  return text;
}

void family_shot_job(const std::filesystem::path& path, const SharedSink& out) {
  picked_job(path, out, json::Json{{"type", "family_shot"}}, "Снимок не получился: ");
}

void comm_picture_job(const std::filesystem::path& path, const std::string& tag, const SharedSink& out) {
  picked_job(path, out, json::Json{{"type", "comm_picture"}, {"tag", tag}}, "Картинка не прочиталась: ");
}

Result<CloudView> cloud_view_job(const std::filesystem::path& path, const PictureFacts& facts) {
  std::string bytes;
  std::string picture = TRY(fit_file(path, kViewLadder, &bytes));
  CloudView view{std::move(picture), facts ? facts(bytes) : nlohmann::json::object()};
  return view;
}

void start_family_shot_job(const Executor& blocking, std::filesystem::path path, SharedSink out) {
  asio::post(blocking, [path = std::move(path), out = std::move(out)] { family_shot_job(path, out); });
}

void start_comm_picture_job(const Executor& blocking, std::filesystem::path path, std::string tag, SharedSink out) {
  asio::post(blocking, [path = std::move(path), tag = std::move(tag), out = std::move(out)] {
    comm_picture_job(path, tag, out);
  });
}

}  // namespace korvel
