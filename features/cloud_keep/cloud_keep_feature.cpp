// The feature's registration: its state, its rows, the request "watch_set" and the move
// of local files as the first step of the drain task.
#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/send_file.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/typed_command.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud/cloud_ports.h"
#include "features/cloud_keep/cloud_keep.h"
#include "features/delivery/delivery.h"

namespace korvel {

using Json = nlohmann::json;

namespace {

// Serves the saved-login commands and records where a video stopped, on this device or on another
// own device. The login commands find the node, do their work and emit the event before they
// return. A media position instead becomes a task: it is written straight to this device's Cloud
// folder or sent as a "watch_set" request, which kind_watch_set handles on the receiving side with
// the same watch_pos_save. CloudKeepFeature::attach registers that request, the state behind
// cloud_keep_state and the drain that other features can start.
struct LoginArgs {
  std::string guid;
  static constexpr auto fields() { return std::tuple{arg::text("guid", &LoginArgs::guid)}; }
};

// The PIN is passed on exactly as typed; trimming and the counted check belong to
// tarni_login_reveal.
struct LoginRevealArgs {
  std::string guid, pin;
  static constexpr auto fields() {
    return std::tuple{arg::text("guid", &LoginRevealArgs::guid), arg::text("pin", &LoginRevealArgs::pin)};
  }
};

// The sizes arrive as 64-bit counts and are narrowed to 32 bits in handle_media_pos, the width
// watch_pos_save takes.
struct MediaPosArgs {
  std::string device, name;
  uint64_t pos = 0, dur = 0, w = 0, h = 0;
  static constexpr auto fields() {
    return std::tuple{arg::text("device", &MediaPosArgs::device), arg::text("name", &MediaPosArgs::name),
                      arg::count("pos", 0, &MediaPosArgs::pos),   arg::count("dur", 0, &MediaPosArgs::dur),
                      arg::count("w", 0, &MediaPosArgs::w),       arg::count("h", 0, &MediaPosArgs::h)};
  }
};

// Reads a number a peer sent without ever throwing: 5000 gives 5000, while -1, 5000.0, "5000", a
// missing key or a request that is no object give 0.
uint64_t u64_member(const Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  return it != j.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// A clock before 1970 counts as 0; without the clamp, -5 would turn into 18446744073709551611 in
// the cast.
uint64_t now_ms(LinkNode& node) { return static_cast<uint64_t>(std::max<int64_t>(node.clock->unix_ms(), 0)); }

// A missing name or one that is no string stays empty and is left for watch_pos_save to judge. A
// refused position is reported as "ok": false, not as a failed request.
asio::awaitable<Result<Json>> kind_watch_set(LinkRequest& r) {
  const Json& q = r.req;
  std::string name;
  if (q.is_object()) {
    if (auto it = q.find("name"); it != q.end() && it->is_string()) name = it->get<std::string>();
  }
  const bool ok = watch_pos_save(r.node->cloud_dir, name, u64_member(q, "pos"), u64_member(q, "dur"),
                                 static_cast<uint32_t>(u64_member(q, "w")), static_cast<uint32_t>(u64_member(q, "h")),
                                 now_ms(*r.node));
  Json answer = Json::object();
  answer["ok"] = ok;
  co_return answer;
}

// "t" must equal the kind registered in attach, and the other keys must match those kind_watch_set
// reads: a misspelt number would silently arrive as 0.
Json watch_set_request(const std::string& name, uint64_t pos, uint64_t dur, uint32_t w, uint32_t h) {
  return Json{{"t", "watch_set"}, {"name", name}, {"pos", pos}, {"dur", dur}, {"w", w}, {"h", h}};
}

// The request carries no time: whichever device stores the position stamps it with its own clock.
// Failures reach only the log, since the command has already returned.
asio::awaitable<void> media_pos_task(std::shared_ptr<LinkControl> control, std::string device, std::string name,
                                     uint64_t pos, uint64_t dur, uint32_t w, uint32_t h) {
  Link node = link_node_of(control);
  if (!node) co_return;
  if (device == own_id(*node)) {
    if (!watch_pos_save(node->cloud_dir, name, pos, dur, w, h, now_ms(*node))) {
      node->env->log(fmt::format("media_pos: позиция «{}» здесь не сохранена", name));
    }
    co_return;
  }
  auto answer = co_await send_file(node, device, watch_set_request(name, pos, dur, w, h));
  if (!answer) node->env->log(fmt::format("media_pos: позиция не передана на {}: {:#}", short_id(device), answer.error()));
}

Status handle_media_pos(CommandCall& call, const MediaPosArgs& a) {
  const auto w = static_cast<uint32_t>(a.w), h = static_cast<uint32_t>(a.h);
  // `[=]` copies the whole struct behind the reference `a`, so the task does not depend on the
  // handler's arguments.
  return with_link(call.state, "media_pos", [=](std::shared_ptr<LinkControl> control) {
    return media_pos_task(std::move(control), a.device, a.name, a.pos, a.dur, w, h);
  });
}

// A list that cannot be read still makes the command succeed, as the error travels inside the
// event; only a missing node fails it.
Status handle_logins_list(CommandCall& call) {
  Link node = TRY(command_node(call));
  call.emit(tarni_logins_list(*node));
  return {};
}

// Sends the list again after the delete so the view matches what is stored; a failed delete
// returns first and emits nothing.
Status handle_login_delete(CommandCall& call, const LoginArgs& a) {
  Link node = TRY(command_node(call));
  TRY(tarni_login_delete(*node, a.guid));
  call.emit(tarni_logins_list(*node));
  return {};
}

Status handle_login_reveal(CommandCall& call, const LoginRevealArgs& a) {
  Link node = TRY(command_node(call));
  // A wrong PIN leaves here as the command's error, so no event is emitted without a passed check.
  Json event = TRY(tarni_login_reveal(*node, a.guid, a.pin));
  call.emit(std::move(event));
  return {};
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      {"logins_list", kBoth, kShort, {}, handle_logins_list},
      typed_row<LoginRevealArgs, handle_login_reveal>("login_reveal", kBoth, kShort),
      typed_row<LoginArgs, handle_login_delete>("login_delete", kBoth, kShort),
      typed_row<MediaPosArgs, handle_media_pos>("media_pos", kBoth, kLong),
  };
}

class KeepApi final : public CloudKeepApi {
 public:
  // tarni_drain looks at the pause only before each file, so this check is what keeps a paused
  // node from probing the storage devices at all. A pause set during a run still stops the files
  // not yet begun.
  asio::awaitable<void> drain(Link node) const override {
    if (transfer_is_paused(*node)) co_return;
    co_await tarni_drain(node);
  }
};

class CloudKeepFeature final : public Feature {
 public:
  std::string_view name() const override { return "cloud_keep"; }
  std::span<const CommandRow> command_rows() const override { return cloud_keep_command_rows(); }
  Status attach(FeatureSetup& setup) const override {
    // Must be added for cloud_keep_state to find it; the login and throttle locks live in this one
    // object per node.
    setup.add_state(std::make_shared<CloudKeepState>());
    setup.add_kind(LinkKind{"watch_set", KindSender::kOwn, false, kind_watch_set});
    setup.publish<CloudKeepApi>(std::make_shared<KeepApi>());
    return {};
  }
};

}  // namespace

// The reference points at the object attach added, so the caller must keep the node alive while
// using it.
CloudKeepState& cloud_keep_state(LinkNode& node) { return node.feature<CloudKeepState>(); }

// The rows are built once and live until the program ends, which keeps the returned span valid.
std::span<const CommandRow> cloud_keep_command_rows() {
  static const std::vector<CommandRow> rows = build_rows();
  return rows;
}

std::shared_ptr<const Feature> cloud_keep_feature() { return std::make_shared<CloudKeepFeature>(); }

}  // namespace korvel
