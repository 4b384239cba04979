// The microphone and the camera, captured by running ffmpeg: the core never opens a sound
// or video device itself. A voice recording goes into a folder of its own under
// cache/mic/, with a live level ten times a second from a second ffmpeg output of raw
// 8 kHz samples, and is then sent into a chat or saved into the Cloud.
//
// The capture slots belong to the core, not to a node (the commands work before the link
// starts): they live in ServiceState::slots. ffmpeg always gets an argv, never a shell,
// and the output paths are absolute, so no title can read as an option.
//
// Threads: the commands only touch the slots under their mutex and return at once; the
// recording runs as a task on the runtime's workers, its level meter as a second one. No
// lock is held across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/runtime.h"
#include "base/sink.h"
#include "core/environment.h"
#include "core/link/feature.h"
#include "core/qr_read.h"

namespace korvel {

class LinkNode;
struct ServiceState;

std::shared_ptr<const Feature> capture_feature();
std::span<const CommandRow> capture_command_rows();

// ---- ffmpeg, devices and failure texts ----------------------------------------------------

// The codes (Error::code) carried beside the words of the failures that no other way of
// starting mends: no ffmpeg program, no camera, no microphone. The texts and the retries
// go by the words.
inline constexpr std::string_view kNoFfmpegCode = "no_ffmpeg";
inline constexpr std::string_view kNoCameraCode = "no_camera";
inline constexpr std::string_view kNoMicrophoneCode = "no_microphone";

// «ffmpeg not found: {}» with the text of the failed start, code no_ffmpeg.
Error ffmpeg_not_found(const Error& start_error);
// The words of `text` split at Unicode white space (no empty words).
std::vector<std::string> split_whitespace_args(std::string_view text);
// The user texts for a failed microphone or camera start, by the words of the failure's
// whole chain (ours, ffmpeg's and the system's).
std::string mic_error_text(const Error& failure);
std::string camera_error_text(const Error& failure);

// The microphone's input argument lists, tried in order: KORVEL_MIC_INPUT of `vars` split
// at white space; else PulseAudio's default source when a server is there, else ALSA's
// default device when the system has a sound card; else «no microphone: …» (code
// no_microphone).
Result<std::vector<std::vector<std::string>>> mic_find_device(const Variables& vars = process_variables());

struct CameraInput {
  std::vector<std::string> args;
  std::string label;  // "тестовый вход" for KORVEL_CAMERA_INPUT, else the device path
};
// KORVEL_CAMERA_INPUT split at white space; else the first video capture node that sysfs
// names (/dev/videoN, index 0), with the MJPEG 720p options when asked; else «no camera: …»
// (code no_camera).
// `sysfs`: the video4linux class folder (a test's own).
Result<CameraInput> camera_find_device(bool mjpeg, const std::filesystem::path& sysfs = "/sys/class/video4linux",
                                       const Variables& vars = process_variables());

// ---- level meter and titles ---------------------------------------------------------------

inline constexpr size_t kMicLevelBlock = 1600;  // 100 ms of 16-bit mono at 8000 Hz
// The level of one block of signed 16-bit little-endian samples: 6 × RMS, capped at 1,
// rounded to two decimals.
double mic_level_of_block(std::span<const uint8_t> block);
// Emits {"type":"mic_level","v"} for each whole block of `bytes`, the raw samples that
// follow those of the earlier calls; `pending` keeps a partial block between the calls.
void mic_level_feed(std::string& pending, std::string_view bytes, const SharedSink& output);

// The first `n` characters of `title` with " * / : < > ? \ | and the control characters
// (U+0000–U+001F, U+007F–U+009F) replaced by "_", appended to `out`.
void recording_title_chars(std::string_view title, size_t n, std::string& out);
// The title of a recording: the filtered first 120 characters, unchanged; `fallback`
// when they are only white space.
std::string recording_title(std::string_view name, std::string_view fallback);

// ---- microphone ---------------------------------------------------------------------------

// The recording's bounds, on the environment's clock (the keep-alive on the slot's).
struct MicTimings {
  std::chrono::milliseconds first_bytes{5000};  // a start without samples by then fails
  std::chrono::seconds keepalive{120};
  std::chrono::seconds longest{3600};
  // Unused: the keep-alive and the longest length are deadlines of their own, not rounds.
  std::chrono::milliseconds check{1000};
  std::chrono::milliseconds quit_wait{4000};  // for ffmpeg to finish the file after "q"
};

// What a stopped recording answers: the kept file, or nothing.
using MicReply = OneShot<std::optional<std::filesystem::path>>;

struct MicStop {
  bool save = false;
  std::shared_ptr<MicReply> reply;  // null: nobody waits
};

// One recording's side of the stop channel.
struct MicControl {
  std::mutex mu;
  std::optional<MicStop> request;
  bool ended = false;  // the recording task has finished: nobody reads a request any more
  // Notified with a request (and by the recording's own alarms), so that it wakes at once.
  const std::shared_ptr<Notify> wake = std::make_shared<Notify>();
};

// The core's microphone slot.
struct MicSlot {
  std::mutex mu;
  uint64_t owner = 0;  // which recording filled it; 0 when empty
  std::shared_ptr<MicControl> stop;  // taken out by the first stop request
  MonoTime last_keep{};
  uint64_t next_id = 1;
  // The clock of the keep-alive: the environment's, set by mic_slot unless a test set its
  // own first. Tests set the timings too.
  std::shared_ptr<Clock> clock;
  MicTimings timings;
};
std::shared_ptr<MicSlot> mic_slot(ServiceState& state);

// "mic_open": ends a running recording (its file discarded) and starts a new one as a task.
void mic_record_start(ServiceState& state, std::string_view name);
// "mic_stop": sends the stop request; the reply to wait for, or none when no recording
// received it.
std::shared_ptr<MicReply> mic_record_stop(MicSlot& slot, bool save);
void mic_keepalive(MicSlot& slot);

// The ffmpeg output formats of a recording, Ogg/Opus first: (extension, arguments).
struct MicFormat {
  std::string_view ext;
  std::vector<std::string> args;
};
std::vector<MicFormat> mic_ffmpeg_args();

// Delivers a kept recording: into the chat of `contact`, else into the Cloud; then removes
// the recording's folder.
asio::awaitable<void> voice_save_task(std::shared_ptr<LinkNode> node, std::optional<std::string> contact,
                                      nlohmann::json desc, std::shared_ptr<MicReply> reply);

// ---- camera -------------------------------------------------------------------------------

// Complete JPEG frames (FF D8 … FF D9) cut out of the front of `buf`; a partial frame
// stays for the next read, bytes before a start marker are dropped.
std::vector<std::string> mjpeg_take_frames(std::string& buf);
// Width and height from a JPEG's start-of-frame segment, or none.
std::optional<std::pair<uint32_t, uint32_t>> jpeg_dimensions(std::string_view bytes);
// The grey picture for the QR detector: every k-th pixel of every k-th row of the
// width × height plane.
QrFrame qr_sample(std::span<const uint8_t> plane, uint32_t width, uint32_t height, uint32_t k);
// k for a frame `width` pixels wide: width / 640, 1 when that is below 2.
uint32_t qr_step(uint32_t width);
// The first QR code's text in a JPEG frame, or none. Blocking.
std::optional<std::string> qr_scan_jpeg(std::string_view jpeg);
// `jpeg` with an APP1 EXIF segment holding `exif_block` (a TIFF-form block) after its
// start marker or its JFIF segment; unchanged when it is not a JPEG or the block is too big.
std::string jpeg_insert_exif(std::string_view jpeg, std::string_view exif_block);
// The EXIF block of a photo: camera model, program, times, size and description.
std::string photo_exif_block(std::string_view model, std::string_view when, uint32_t width, uint32_t height,
                             std::string_view description);

// The newest preview frame with its number; the capture publishes, the preview
// connections read. Never waits for a reader.
struct FrameCell {
  std::mutex mu;
  uint64_t version = 0;
  std::shared_ptr<const std::string> frame = std::make_shared<const std::string>();
  bool closed = false;
  Notify changed;
  void publish(std::shared_ptr<const std::string> f);
  void close();
};

// The core's camera slot: one capture at a time.
struct CamSlot {
  std::mutex mu;
  uint64_t owner = 0;  // the capture it was filled for; 0 when empty
  std::shared_ptr<TaskSet> task;
  bool note = false;
  std::shared_ptr<MicControl> stop;  // a video note's stop channel
  std::string label;
  bool mjpeg = false;
  std::shared_ptr<const std::string> frame;
  uint32_t width = 0, height = 0;
  MonoTime last_keep{};
  std::chrono::milliseconds timeout{20'000};
  bool qr = false;
  uint64_t next_id = 1;
  // The clock of the keep-alive and of a photo's time: the environment's, set by cam_slot
  // unless a test set its own first. Tests set the rest too.
  std::shared_ptr<Clock> clock;
  std::chrono::milliseconds preview_timeout{20'000};
  std::chrono::milliseconds note_timeout{120'000};
  std::filesystem::path sysfs = "/sys/class/video4linux";
};
std::shared_ptr<CamSlot> cam_slot(ServiceState& state);

// "cam_open": ends a running capture silently and starts the preview.
void camera_open(ServiceState& state, bool qr);
void camera_keepalive(CamSlot& slot);
// Empties the slot and cancels its capture; {"type":"cam_state","on":false} when `out`.
void camera_stop(CamSlot& slot, const SharedSink& out);
// "cam_snap": the newest frame as a data URL, with EXIF when asked.
void camera_snapshot(CamSlot& slot, const SharedSink& out, bool exif);
// "cam_rec": ends a running capture silently and records a video note.
void camera_video_note(ServiceState& state, std::string_view name);
// "cam_rec_stop": the note's stop request; the reply to wait for, or none.
std::shared_ptr<MicReply> camera_record_stop(CamSlot& slot, bool save);
// Sends a kept video note into the chat of `contact`, then removes its folder.
asio::awaitable<void> video_note_send_task(std::shared_ptr<LinkNode> node, std::string contact, nlohmann::json desc,
                                           std::shared_ptr<MicReply> reply);

}  // namespace korvel
