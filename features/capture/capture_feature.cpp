// The camera and microphone command rows, the delivery tasks and the feature's registration.
#include <fmt/format.h>

#include "base/utf8.h"
#include "core/link/node.h"
#include "core/link/ui_events.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/typed_command.h"
#include "features/capture/capture.h"
#include "features/chat_files/chat_files.h"
#include "features/cloud_nodes/cloud_nodes.h"

namespace korvel {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Turns camera and microphone commands into calls on the core's capture slots and delivers what a
// stopped recording leaves behind. The handlers never wait for a recording to finish: a stop
// request yields a MicReply, and only a wanted save starts a delivery task through with_link. That
// task waits for the reply, hands the file to a chat or the Cloud and then deletes its folder. The
// stop must therefore be sent before the delivery is started, as the reply comes from that call. A
// table built once ties the command names to the handlers.
asio::awaitable<void> voice_save_task(Link node, std::optional<std::string> contact, Json desc,
                                      std::shared_ptr<MicReply> reply) {
  std::optional<fs::path> file = co_await reply->wait();
  if (!file) {
    // A missing file is reported only when the target was a chat; a recording meant for the Cloud
    // ends here silently.
    if (contact) {
      node->env->log("голосовое: записи нет — файл пуст");
      emit_ui_event(*node, Json{{"type", "error"}, {"text", "Голосовое не записалось: с микрофона не пришёл звук"}});
    }
    co_return;
  }
  if (contact) {
    std::error_code ec;
    const auto size = fs::file_size(*file, ec);
    // On failure file_size returns the largest uintmax_t value, so the log shows 0 instead of that
    // huge number.
    node->env->log(fmt::format("голосовое: запись готова ({} байт) — в переписку", ec ? 0 : size));
    // This failure stands unless a ChatFilesSendApi is published on the node, so a build without
    // one reaches the same error event as a send that failed.
    Status sent = fail(ErrorKind::kUnsupported, "отправка файлов в переписку ещё не поддерживается в этой сборке");
    if (const auto* api = node->published<ChatFilesSendApi>()) {
      sent = co_await api->send(node, *contact, *file, desc);
    }
    if (!sent) {
      emit_ui_event(*node, Json{{"type", "error"}, {"text", fmt::format("Голосовое не отправлено: {:#}", sent.error())}});
    }
  } else {
    const std::string name = path_to_text(file->filename());
    node->env->journal("fs", fmt::format("Запись с микрофона → Облако: «{}»", name), "с этого компьютера");
    co_await cloud_save_task(node, *file, std::nullopt);
  }
  std::error_code ec;
  // The parent folder holds this one recording, so it goes as a whole. Send and save have both
  // been awaited by now, and neither may still need the file. The error_code overload keeps a
  // failed removal from throwing.
  fs::remove_all(file->parent_path(), ec);
}

asio::awaitable<void> video_note_send_task(Link node, std::string contact, Json desc, std::shared_ptr<MicReply> reply) {
  std::optional<fs::path> file = co_await reply->wait();
  // The handler starts this task only for a wanted save with a contact, so a missing file is
  // always reported, unlike in voice_save_task.
  if (!file) {
    emit_ui_event(*node, Json{{"type", "error"}, {"text", "Видеосообщение не записалось"}});
    co_return;
  }
  std::error_code ec;
  const auto size = fs::file_size(*file, ec);
  node->env->log(fmt::format("видеосообщение: запись готова ({} байт) — в переписку", ec ? 0 : size));
  Status sent = fail(ErrorKind::kUnsupported, "отправка файлов в переписку ещё не поддерживается в этой сборке");
  if (const auto* api = node->published<ChatFilesSendApi>()) sent = co_await api->send(node, contact, *file, desc);
  if (!sent) {
    emit_ui_event(*node, Json{{"type", "error"}, {"text", fmt::format("Видеосообщение не отправлено: {:#}", sent.error())}});
  }
  fs::remove_all(file->parent_path(), ec);
}

namespace {

struct FlagArgs {
  bool qr = false;
  static constexpr auto fields() { return std::tuple{arg::flag("qr", false, &FlagArgs::qr)}; }
};
struct SnapArgs {
  bool exif = false;
  static constexpr auto fields() { return std::tuple{arg::flag("exif", false, &SnapArgs::exif)}; }
};
struct RecStopArgs {
  bool save = false;
  std::string to;
  // Kept as raw Json and copied into the description as it came, with no check of its type here.
  Json duration;
  static constexpr auto fields() {
    return std::tuple{arg::flag("save", false, &RecStopArgs::save), arg::text("to", &RecStopArgs::to),
                      arg::value("duration", &RecStopArgs::duration)};
  }
};

// Serves "cam_rec" as well as "mic_open", so a field added here reaches both commands.
struct MicOpenArgs {
  std::string name;
  static constexpr auto fields() { return std::tuple{arg::text("name", &MicOpenArgs::name)}; }
};
struct MicStopArgs {
  bool save = false;
  std::string to;
  Json duration, wave;
  static constexpr auto fields() {
    return std::tuple{arg::flag("save", false, &MicStopArgs::save), arg::text("to", &MicStopArgs::to),
                      arg::value("duration", &MicStopArgs::duration), arg::value("wave", &MicStopArgs::wave)};
  }
};

// The contact id of a "chat:" target, else none.
std::optional<std::string> chat_target(std::string_view to) {
  if (!to.starts_with("chat:")) return std::nullopt;
  // "chat:42" gives "42", and 5 is the length of the prefix. A bare "chat:" gives an empty id,
  // which still counts as a contact to the callers.
  return std::string(to.substr(5));
}

Status handle_mic_open(CommandCall& call, const MicOpenArgs& a) {
  mic_record_start(call.state, a.name);
  return {};
}

Status handle_mic_keep(CommandCall& call) {
  mic_keepalive(*mic_slot(call.state));
  return {};
}

Status handle_mic_stop(CommandCall& call, const MicStopArgs& a) {
  auto contact = chat_target(a.to);
  Json desc{{"media", "voice"}, {"duration", a.duration}, {"wave", a.wave}};
  auto reply = mic_record_stop(*mic_slot(call.state), a.save);
  // No reply means that no recording received the request, for instance because an earlier stop
  // had taken the channel. Only a voice message for a chat turns this into an error; a cancel or a
  // Cloud save still answers success.
  if (!reply) {
    if (a.save && contact) {
      call.state.env->log("голосовое: «Отправить», а записи уже нет");
      return fail(ErrorKind::kNotFound, "голосовое не записалось: запись оборвалась");
    }
    return {};
  }
  // The request already told the recording to discard its file, so nothing is left to deliver and
  // the reply is not waited for.
  if (!a.save) return {};
  // The captures are copies because the task outlives this handler's arguments. voice_save_task
  // also takes its parameters by value, so its coroutine frame owns them once the lambda has
  // returned.
  return with_link(call.state, "voice save", [contact, desc, reply](std::shared_ptr<LinkControl> control) {
    return voice_save_task(link_node_of(control), contact, desc, reply);
  });
}

Status handle_cam_open(CommandCall& call, const FlagArgs& a) {
  camera_open(call.state, a.qr);
  return {};
}
Status handle_cam_keep(CommandCall& call) {
  camera_keepalive(*cam_slot(call.state));
  return {};
}
Status handle_cam_close(CommandCall& call) {
  camera_stop(*cam_slot(call.state), call.state.output);
  return {};
}
Status handle_cam_snap(CommandCall& call, const SnapArgs& a) {
  camera_snapshot(*cam_slot(call.state), call.state.output, a.exif);
  return {};
}
Status handle_cam_rec(CommandCall& call, const MicOpenArgs& a) {
  camera_video_note(call.state, a.name);
  return {};
}
Status handle_cam_rec_stop(CommandCall& call, const RecStopArgs& a) {
  auto contact = chat_target(a.to);
  auto reply = camera_record_stop(*cam_slot(call.state), a.save);
  // Without a chat a video note has nowhere to go: it is discarded.
  if (!reply || !a.save || !contact) return {};
  Json desc{{"media", "video_note"}, {"duration", a.duration}};
  return with_link(call.state, "video note send", [contact = *contact, desc, reply](std::shared_ptr<LinkControl> control) {
    return video_note_send_task(link_node_of(control), contact, desc, reply);
  });
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      typed_row<FlagArgs, handle_cam_open>("cam_open", kBoth, kNone),
      {"cam_keep", kBoth, kNone, {}, handle_cam_keep},
      {"cam_close", kBoth, kNone, {}, handle_cam_close},
      typed_row<SnapArgs, handle_cam_snap>("cam_snap", kBoth, kNone),
      typed_row<MicOpenArgs, handle_cam_rec>("cam_rec", kBoth, kNone),
      typed_row<RecStopArgs, handle_cam_rec_stop>("cam_rec_stop", kBoth, kSelf),
      typed_row<MicOpenArgs, handle_mic_open>("mic_open", kBoth, kNone),
      {"mic_keep", kBoth, kNone, {}, handle_mic_keep},
      typed_row<MicStopArgs, handle_mic_stop>("mic_stop", kBoth, kSelf),
  };
}

class CaptureFeature final : public Feature {
 public:
  std::string_view name() const override { return "capture"; }
  std::span<const CommandRow> command_rows() const override { return capture_command_rows(); }
  Status attach(FeatureSetup&) const override { return {}; }
};

}  // namespace

std::span<const CommandRow> capture_command_rows() {
  // Built on the first call and never changed afterwards, so the returned span stays valid for as
  // long as the program runs.
  static const std::vector<CommandRow> rows = build_rows();
  return rows;
}

std::shared_ptr<const Feature> capture_feature() { return std::make_shared<CaptureFeature>(); }

}  // namespace korvel
