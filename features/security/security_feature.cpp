/*
 * Connects the PIN, lock and settings functions to the two places that call them: user interface
 * commands and requests from own devices. A command row parses its arguments into a struct and
 * passes it to a handler, which finds the node and then calls the rule directly or starts a task
 * that may wait for another device. A request kind moves its work to the blocking pool and returns
 * the result as the answer. Both ways read the settings through security_args_read, so a change
 * means the same here and on the other device. SecurityFeature registers the rows, kinds, per-node
 * state and published interfaces.
 */
#include "features/security/security.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/lock_state.h"
#include "core/link/node.h"
#include "core/link/own_request.h"
#include "core/link/request_server.h"
#include "core/link/ui_events.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/typed_command.h"
#include "features/security/pin.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// The arguments of the rows.
struct PinArgs {
  // Handed on as typed; trimming and the test of its form are left to the functions of pin.h.
  std::string pin;
  static constexpr auto fields() { return std::tuple{arg::text("pin", &PinArgs::pin)}; }
};
struct PinCheckArgs {
  std::string pin, purpose;
  static constexpr auto fields() {
    return std::tuple{arg::text("pin", &PinCheckArgs::pin), arg::text("purpose", &PinCheckArgs::purpose)};
  }
};
// The rest of the command is read by security_args_read.
struct LinkSecurityArgs {
  // An absent id becomes an empty text in the handler; it is not replaced by this device's own id.
  std::optional<std::string> id;
  static constexpr auto fields() {
    return std::tuple{arg::opt_text("id", &LinkSecurityArgs::id), arg::whole_command<LinkSecurityArgs>()};
  }
};
struct LinkLockArgs {
  std::string id;
  // The default is the locking side: a command that leaves out "locked" asks for a lock, not for
  // an unlock.
  bool locked = true;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &LinkLockArgs::id), arg::flag("locked", true, &LinkLockArgs::locked)};
  }
};

// How long a security change waits for the other device's answer.
constexpr std::chrono::seconds kSecurityRequestLimit{20};

// A non-negative integer saturated to 32 bits; nothing for any other value.
std::optional<uint32_t> saturated_u32(const Json& object, std::string_view key) {
  auto v = json::member_as<uint64_t>(object, key);
  if (!v) return std::nullopt;
  // The clamp comes before the cast: 4294967296 becomes 4294967295, far above the limits of
  // security_apply, while a bare cast would wrap it to 0, which for auto-lock means never.
  return static_cast<uint32_t>(std::min<uint64_t>(*v, std::numeric_limits<uint32_t>::max()));
}

Json or_null(const std::optional<uint32_t>& v) { return v ? Json(*v) : Json(nullptr); }

asio::awaitable<void> link_lock_task_of(std::shared_ptr<LinkControl> control, std::string id, bool lock) {
  Link node = link_node_of(control);
  if (!node) co_return;
  co_await device_lock_task(node, std::move(id), lock);
}

// Request handlers: the work touches files and derives keys, so it runs on the blocking pool.
Result<Json> serve_lock(Link node, Json request) { return link_lock_serve(*node, request); }
Result<Json> serve_security(Link node, Json request) { return link_security_serve(*node, request); }

asio::awaitable<Result<Json>> kind_lock(LinkRequest& r) {
  co_return co_await run_blocking(serve_lock, r.node, r.req);
}
asio::awaitable<Result<Json>> kind_security(LinkRequest& r) {
  co_return co_await run_blocking(serve_security, r.node, r.req);
}

// A refused PIN while a pause runs: the error carries the seconds left beside its text, so
// that a page counts its notice down instead of showing the seconds it was sent with.
Status pin_refusal(CommandCall& call, Status refused, uint32_t left) {
  // Success, or a failure with no pause running, passes through unchanged. Otherwise the event
  // emitted here is the report, and returning success keeps the same refusal from also going back
  // as a failed Status.
  if (refused || left == 0) return refused;
  call.emit(Json{{"text", refused.error().message()}, {"type", "error"}, {"wait_s", left}});
  return {};
}

Status handle_unlock(CommandCall& call, const PinArgs& a) {
  Link node = TRY(command_node(call));
  Status unlocked = pin_unlock(*node, a.pin);
  // During a pause after wrong PINs the login says how long it lasts and takes no PIN
  // until it ends; the lock state carries it to every login, also one opened later.
  if (unlocked) return unlocked;
  // Read after the attempt, so it includes a pause that this very PIN started: the fifth wrong PIN
  // in a row already reports about 60 s.
  const uint32_t left = pin_pause_now(*node);
  if (left > 0) {
    call.emit(Json{{"type", "pin_wait"}, {"purpose", "unlock"}, {"wait_s", left}});
    lock_state_save(*node);
  }
  return pin_refusal(call, std::move(unlocked), left);
}

Status handle_pin_setup(CommandCall& call, const PinArgs& a) {
  Link node = TRY(command_node(call));
  return cmd_pin_setup(*node, a.pin);
}

Status handle_pin_check(CommandCall& call, const PinCheckArgs& a) {
  Link node = TRY(command_node(call));
  Result<Json> event = cmd_pin_check(*node, a.pin, a.purpose);
  // As in handle_unlock, the pause is read after the check. No pin_wait event and no saving of the
  // lock state follow here.
  if (!event) return pin_refusal(call, fail(std::move(event).error()), pin_pause_now(*node));
  call.emit(*event);
  return {};
}

Status handle_link_security(CommandCall& call, const LinkSecurityArgs& a) {
  Link node = TRY(command_node(call));
  std::string id = a.id.value_or("");
  // The row hands over the whole command; its keys are read here.
  SecurityArgs args = security_args_read(call.command);
  // The lambda holds copies because the handler returns at once, while call and a are references
  // that the task must not depend on.
  start_command_task(call.state, "link_security", [node, id, args]() { return link_security_task(node, id, args); });
  return {};
}

Status handle_link_lock(CommandCall& call, const LinkLockArgs& a) {
  return with_link(call.state, "link_lock", [id = a.id, lock = a.locked](std::shared_ptr<LinkControl> control) {
    return link_lock_task_of(std::move(control), id, lock);
  });
}

}  // namespace

SecurityArgs security_args_read(const Json& object) {
  SecurityArgs args;
  // Anything but an object gives three absent fields. For the PIN, absent and empty differ: absent
  // leaves it as it is, an empty text removes it.
  if (!object.is_object()) return args;
  args.retention_days = saturated_u32(object, "retention_days");
  args.auto_lock_min = saturated_u32(object, "auto_lock_min");
  args.pin = json::member_as<std::string>(object, "pin");
  return args;
}

Json security_request_json(const SecurityArgs& args) {
  return Json{{"t", "security"},
              {"retention_days", or_null(args.retention_days)},
              {"auto_lock_min", or_null(args.auto_lock_min)},
              {"pin", args.pin ? Json(*args.pin) : Json(nullptr)}};
}

asio::awaitable<void> link_security_task(Link node, std::string device_id, SecurityArgs args) {
  if (device_id == own_id(*node)) {
    std::optional<std::string_view> pin;
    // The view points into args, which lives in this coroutine's frame, so args must stay unmoved
    // until security_apply returns.
    if (args.pin) pin = *args.pin;
    Status s = security_apply(*node, args.retention_days, args.auto_lock_min, pin);
    if (s) {
      emit_toast(*node, "Безопасность сохранена");
    } else {
      emit_error(*node, fmt::format("{:#}", s.error()));
    }
    co_return;
  }
  Json request = security_request_json(args);
  auto answer = co_await own_device_request_within(node, device_id, std::move(request), kSecurityRequestLimit);
  const std::string other = device_name_of(*node, device_id);
  if (!answer) {
    emit_error(*node, fmt::format("«{}»: {:#}", other, answer.error()));
    co_return;
  }
  emit_toast(*node, fmt::format("«{}»: безопасность сохранена", other));
}

Result<Json> link_security_serve(LinkNode& node, const Json& request) {
  SecurityArgs args = security_args_read(request);
  std::optional<std::string_view> pin;
  if (args.pin) pin = *args.pin;
  // A failure leaves as the request's own error, not inside an answer object; link_security_task
  // on the asking side shows a failed request behind the device's name.
  TRY(security_apply(node, args.retention_days, args.auto_lock_min, pin));
  return Json{{"ok", true}};
}

namespace {

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      typed_row<PinArgs, handle_unlock>("unlock", kOpen, kSilent),
      typed_row<PinArgs, handle_pin_setup>("pin_setup", kOpen, kShort),
      typed_row<PinCheckArgs, handle_pin_check>("pin_check", kBoth, kShort),
      typed_row<LinkSecurityArgs, handle_link_security>("link_security", kBoth, kLong),
      typed_row<LinkLockArgs, handle_link_lock>("link_lock", kBoth, kLong),
  };
}

class PublishedSecurity final : public SecurityApi {
 public:
  bool idle_lock(LinkNode& node, MonoDuration idle_for) const override { return korvel::idle_lock(node, idle_for); }
};

class PublishedLockNotes final : public LockNotes {
 public:
  uint32_t pause_left(LinkNode& node) const override { return pin_pause_now(node); }
  std::optional<bool> locked_here(LinkNode& node) const override { return lock_set_here(node); }
};

class SecurityFeature final : public Feature {
 public:
  std::string_view name() const override { return "security"; }
  std::span<const CommandRow> command_rows() const override {
    // Built once, at the first call. The returned span points into this vector, so it must outlive
    // the call and must not change later.
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    setup.add_state(std::make_shared<SecurityState>());
    setup.publish<SecurityApi>(std::make_shared<PublishedSecurity>());
    setup.publish<LockNotes>(std::make_shared<PublishedLockNotes>());
    // Admitting own devices alone is what link_lock_serve requires of its caller; the sender is
    // not tested again in kind_lock or serve_lock.
    setup.add_kind(LinkKind{"lock", KindSender::kOwn, false, kind_lock});
    setup.add_kind(LinkKind{"security", KindSender::kOwn, false, kind_security});
    return {};
  }
};

}  // namespace

std::shared_ptr<const Feature> security_feature() { return std::make_shared<SecurityFeature>(); }

}  // namespace korvel
