// Picture jobs: a picture file turned into a JPEG carried as Base64 text to the user
// interface, made small enough by a ladder of quality and size steps.
//
// Base64 is the standard alphabet with "=" padding. A picture data URL is
// "data:image/jpeg;base64," followed by that text.
//
// Each job reads and decodes a whole file and runs for long: it belongs on the
// runtime's blocking pool (the start_ functions post it there), never on a worker. Jobs
// keep no state between runs and may run at the same time. The event sink must accept
// calls from any thread; events are handed to it from the job's own thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/runtime.h"
#include "base/sink.h"
#include "core/picture.h"

namespace korvel {

struct JpegStep {
  uint8_t quality = 85;
  uint32_t max_side = 1600;
};

// Pictures the user picked for the family photo or a conversation.
inline constexpr JpegStep kPickedLadder[] = {{85, 1600}, {75, 1600}, {70, 1280}, {60, 1024}, {55, 800}};
// The large view of a picture kept in a family cloud.
inline constexpr JpegStep kViewLadder[] = {{78, 1600}, {65, 1600}, {60, 1280}, {55, 1024}};
// Both ladders stop at the first step whose Base64 text has at most this many characters.
inline constexpr size_t kLadderBudget = 716'800;
// The side a drawing is rendered to, and the bound of every decoded picture here.
inline constexpr uint32_t kJobPictureSide = 1600;

// The Base64 text of the JPEG of the first step whose text fits in `budget` characters,
// or of the last step when none does. Every step starts from `picture` itself, reduced
// (picture_fit) only when a side exceeds the step's max side. An encoder error ends the
// ladder and is the result; a step with a max side of 0 is refused. Runs on the calling
// thread.
Result<std::string> picture_jpeg_fit(const Picture& picture, std::span<const JpegStep> steps, size_t budget);

// The family photo: hands {"type":"family_shot","data":<data URL>} to `out`, or
// {"type":"error","text":"Снимок не получился: …"} with the whole cause chain. Exactly one
// event per run.
void family_shot_job(const std::filesystem::path& path, const SharedSink& out);
// A picture for a conversation: {"type":"comm_picture","tag":tag,"data":<data URL>}, or
// the error event with "Картинка не прочиталась: …". Exactly one event per run.
void comm_picture_job(const std::filesystem::path& path, const std::string& tag, const SharedSink& out);

// The facts of a picture file, read from its bytes; never fails ({} for nothing). The
// local encrypted cloud provides it.
using PictureFacts = std::function<nlohmann::json(std::string_view bytes)>;

struct CloudView {
  std::string picture;  // Base64 JPEG text, no prefix
  nlohmann::json facts;
};

// The view of a family-cloud picture: the file decoded, fitted with kViewLadder, and
// `facts` of the same bytes. A failure to read, decode or encode is returned unchanged.
// The file is left in place.
Result<CloudView> cloud_view_job(const std::filesystem::path& path, const PictureFacts& facts);

// Post the picked-picture jobs to `blocking` (the runtime's blocking pool) without
// waiting for them.
void start_family_shot_job(const Executor& blocking, std::filesystem::path path, SharedSink out);
void start_comm_picture_job(const Executor& blocking, std::filesystem::path path, std::string tag, SharedSink out);

}  // namespace korvel
