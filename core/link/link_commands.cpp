#include "core/link/link_commands.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/runtime.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/link/common.h"
#include "core/link/node.h"
#include "core/link/own_request.h"
#include "core/link/pin_lock.h"
#include "core/link/request_server.h"
#include "core/link/tarni.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// How long a security change waits for the other device's answer.
constexpr std::chrono::seconds kSecurityRequestLimit{20};

Result<Link> node_of(const CommandCall& call) {
  Link node = link_node_of(call.link);
  if (!node) return fail(unsupported_command(call.name));
  return node;
}

std::optional<uint32_t> u32_of(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
  }
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    return static_cast<uint32_t>(std::min<int64_t>(it->get<int64_t>(), std::numeric_limits<uint32_t>::max()));
  }
  return std::nullopt;
}

Json or_null(const std::optional<uint32_t>& v) { return v ? Json(*v) : Json(nullptr); }

asio::awaitable<void> link_lock_task_of(std::shared_ptr<LinkControl> control, std::string id, bool lock) {
  Link node = link_node_of(control);
  if (!node) co_return;
  co_await device_lock_task(node, std::move(id), lock);
}

// Request handlers: the work touches files and derives keys, so it runs on the blocking pool.
Result<Json> serve_lock(Link node, Json request) { return link_lock_serve(*node, request); }
Result<Json> serve_tarni(Link node, std::string peer, Json request) { return tarni_serve(*node, peer, request); }
Result<Json> serve_security(Link node, Json request) { return link_security_serve(*node, request); }

asio::awaitable<Result<Json>> kind_lock(LinkRequest& r) {
  co_return co_await run_blocking(serve_lock, r.node, r.req);
}
asio::awaitable<Result<Json>> kind_tarni(LinkRequest& r) {
  co_return co_await run_blocking(serve_tarni, r.node, r.peer, r.req);
}
asio::awaitable<Result<Json>> kind_security(LinkRequest& r) {
  co_return co_await run_blocking(serve_security, r.node, r.req);
}

}  // namespace

Status handle_unlock(CommandCall& call) {
  Link node = TRY(node_of(call));
  return pin_unlock(*node, call.args.text("pin"));
}

Status handle_pin_setup(CommandCall& call) {
  Link node = TRY(node_of(call));
  return cmd_pin_setup(*node, call.args.text("pin"));
}

Status handle_pin_check(CommandCall& call) {
  Link node = TRY(node_of(call));
  Json event = TRY(cmd_pin_check(*node, call.args.text("pin"), call.args.text("purpose")));
  call.emit(event);
  return {};
}

Status handle_link_security(CommandCall& call) {
  Link node = TRY(node_of(call));
  std::string id = call.args.opt_text("id").value_or("");
  // The row hands over the whole command; its keys are read here.
  SecurityArgs args = security_args_read(call.command);
  start_command_task(call.state, "link_security", [node, id, args]() { return link_security_task(node, id, args); });
  return {};
}

Status handle_link_lock(CommandCall& call) {
  std::string id = call.args.text("id");
  bool lock = call.args.flag("locked");
  return with_link(call.state, "link_lock", [id, lock](std::shared_ptr<LinkControl> control) {
    return link_lock_task_of(std::move(control), id, lock);
  });
}

SecurityArgs security_args_read(const Json& object) {
  SecurityArgs args;
  if (!object.is_object()) return args;
  args.retention_days = u32_of(object, "retention_days");
  args.auto_lock_min = u32_of(object, "auto_lock_min");
  if (auto it = object.find("pin"); it != object.end() && it->is_string()) args.pin = it->get<std::string>();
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
    if (args.pin) pin = *args.pin;
    Status s = security_apply(*node, args.retention_days, args.auto_lock_min, pin);
    if (s) {
      emit_toast(*node, "Безопасность сохранена");
    } else {
      emit_error(*node, s.error().long_text());
    }
    co_return;
  }
  Json request = security_request_json(args);
  auto answer =
      co_await with_timeout(own_device_request(node, device_id, std::move(request)), kSecurityRequestLimit);
  const std::string other = device_name_of(*node, device_id);
  if (!answer) {
    Error why = answer.error().is(ErrorKind::kTimeout) ? Error(ErrorKind::kTimeout, "нет ответа") : answer.error();
    emit_error(*node, fmt::format("«{}»: {:#}", other, why));
    co_return;
  }
  emit_toast(*node, fmt::format("«{}»: безопасность сохранена", other));
}

Result<Json> link_security_serve(LinkNode& node, const Json& request) {
  SecurityArgs args = security_args_read(request);
  std::optional<std::string_view> pin;
  if (args.pin) pin = *args.pin;
  TRY(security_apply(node, args.retention_days, args.auto_lock_min, pin));
  return Json{{"ok", true}};
}

void link_own_kinds_install() {
  (void)link_kind_set("lock", kind_lock);
  (void)link_kind_set("tarni", kind_tarni);
  (void)link_kind_set("security", kind_security);
}

}  // namespace korvel
