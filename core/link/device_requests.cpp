/*
 * Serves the kernel's requests from other devices. Each kind name is bound to a coroutine; those
 * that change state pass copies of the node handle, the peer id and the request to a job on the
 * blocking pool, and the rest answer directly. The serve functions lock shared data only briefly
 * and do saving, pushing and feature calls after the lock is released. link_kernel_install binds
 * the kinds and then fills the hook for own-device requests.
 */
#include "core/link/device_requests.h"

#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/link/connector.h"
#include "core/link/device_names.h"
#include "core/link/devices.h"
#include "core/link/netstats.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/pairing.h"
#include "core/link/ping.h"
#include "core/link/request_server.h"
#include "core/link/send_file.h"
#include "core/link/tarni.h"
#include "core/service/service_helpers.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Exactly 32 hex digits in either case. The type test must come first, since get_ref throws on a
// value that is not a string.
bool is_hex32(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() != 32) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Handlers: the work writes state files, so it runs on the blocking pool.
Json job_hello(Link node, std::string peer, Json req) { return pair_hello_serve(*node, peer, req); }
Json job_topo(Link node, std::string peer, Json req) { return topo_serve(*node, peer, req); }
Json job_rename(Link node, std::string peer, Json req) { return rename_serve(*node, peer, req); }
Json job_family(Link node, std::string peer, Json req) { return family_relay_serve(*node, peer, req); }

asio::awaitable<Result<Json>> kind_hello(LinkRequest& r) { co_return co_await run_blocking(job_hello, r.node, r.peer, r.req); }
asio::awaitable<Result<Json>> kind_topo(LinkRequest& r) { co_return co_await run_blocking(job_topo, r.node, r.peer, r.req); }
asio::awaitable<Result<Json>> kind_rename(LinkRequest& r) {
  co_return co_await run_blocking(job_rename, r.node, r.peer, r.req);
}
asio::awaitable<Result<Json>> kind_family(LinkRequest& r) {
  co_return co_await run_blocking(job_family, r.node, r.peer, r.req);
}
asio::awaitable<Result<Json>> kind_kind(LinkRequest&) {
  co_return Json{{"error", "тип устройства определяется автоматически"}};
}
asio::awaitable<Result<Json>> kind_netstats(LinkRequest& r) { co_return netstats_serve(*r.node); }
// Returns a Result, unlike the jobs above, so tarni_serve can fail as an error and not only
// through its JSON.
Result<Json> job_tarni(Link node, std::string peer, Json req) { return tarni_serve(*node, peer, req); }
asio::awaitable<Result<Json>> kind_tarni(LinkRequest& r) { co_return co_await run_blocking(job_tarni, r.node, r.peer, r.req); }
asio::awaitable<Result<Json>> kind_ping(LinkRequest& r) {
  // The features learn that the device is reachable again; the answer is the same either way.
  r.node->emit(PingArrived{r.peer});
  co_return Json{{"t", "pong"}};
}

}  // namespace

std::shared_ptr<p2p::ProtocolHandler> make_own_link_handler(const Link& node) { return make_link_handler(node); }

Json rename_serve(LinkNode& node, std::string_view from_id, const Json& request) {
  // A request without a usable name falls back to "", which validation refuses; the answer is then
  // still ok, with nothing changed.
  Result<std::string> name = device_name_validate(json::member_as<std::string>(request, "name").value_or(""));
  if (!name) return Json{{"ok", true}};
  const std::string me = own_id(node);
  const uint64_t now = link_now_ms(node);
  bool changed = false;
  {
    // The lock covers only the write into the names. Saving and pushing get the whole node and run
    // after this scope ends.
    std::lock_guard lock(node.tarni_mu);
    changed = lww_set_in(node.tarni.names, me, *name, from_id, now);
  }
  if (changed) {
    tarni_settings_save(node);
    push_tarni_settings(node, std::string(from_id));
  }
  // The result of the send is dropped, so a failed send does not alter the answer.
  if (node.name_sender) (void)node.name_sender.send(*name);
  return Json{{"ok", true}};
}

// The checks run in a fixed order: paired device, tombstone, shape of the ask, signed proof,
// nonce. Nothing is shown until all have passed. An accepted request has the form {"from": id,
// "req": {"t": "unlock_ask", "rel": …, "nonce": 32 hex digits}}.
Json family_relay_serve(LinkNode& node, std::string_view from_id, const Json& request) {
  // Only an own device passes a family member's ask on to its owner.
  if (!is_own_device(node, from_id)) {
    return error_answer_of(Error(ErrorKind::kDenied, std::string(kNotOwnRefusal)).with_code(std::string(kCodeNotOwnDevice)));
  }
  if (device_removed(node, from_id)) {
    removed_device_refused(node, from_id, "family_relay");
    return Json{{"error", std::string(kRemovedDeviceRefusal)}};
  }
  const Json req = request.is_object() && request.contains("req") ? request.at("req") : Json();
  // The order of the tests matters, because at() throws for a missing key. A missing "req" became
  // null above and fails at is_object.
  bool asks = req.is_object() && req.contains("t") && req.at("t") == "unlock_ask" && req.contains("rel") &&
              !req.at("rel").is_null();
  if (!asks) return Json{{"error", "передаётся только подписанная просьба снять режим"}};
  const std::string from = json::member_as<std::string>(request, "from").value_or("");
  // Looked up on each request, so the answer follows what the features have published by then.
  const auto* prover = node.published<RequestProver>();
  if (!prover) return Json{{"error", "Семья ещё не поддерживается в этой сборке"}};
  auto member = prover->verify(node, from, req);
  if (!member) {
    node.env->log(fmt::format("family_relay: от {}: {:#}", short_id(from), member.error()));
    return Json{{"error", member.error().long_text()}};
  }
  // A missing nonce is passed as null and refused like a malformed one.
  if (!is_hex32(req.contains("nonce") ? req.at("nonce") : Json())) return Json{{"error", "просьба без ключа"}};
  if (const auto* ask = node.published<RelayedAskShow>()) {
    // show needs a shared handle, but only a reference is at hand. If no owner is left the lock
    // gives an empty handle, and the ask is acknowledged without being shown.
    if (Link self = node.weak_from_this().lock()) ask->show(self, from, req, *member);
  }
  return Json{{"ok", true}};
}

// Without counters the answer still has "id", "name" and an empty "exit_clients". The members are
// set after the snapshot, so they replace any of the same name in it.
Json netstats_serve(LinkNode& node) {
  Json out = node.stats ? netstats_snapshot(*node.stats) : Json::object();
  out["id"] = own_id(node);
  out["name"] = device_name(node);
  Json clients = Json::array();
  if (node.stats) {
    for (const auto& id : netstats_exit_clients(*node.stats, node.clock->mono_now())) {
      clients.push_back(device_name_of(node, id));
    }
  }
  out["exit_clients"] = std::move(clients);
  return out;
}

void link_kernel_kinds(LinkKinds& kinds) {
  (void)kinds.set("hello", kind_hello);
  (void)kinds.set("topo", kind_topo);
  (void)kinds.set("kind", kind_kind);
  (void)kinds.set("rename", kind_rename);
  (void)kinds.set("family_relay", kind_family);
  (void)kinds.set("netstats", kind_netstats);
  (void)kinds.set("tarni", kind_tarni);
  (void)kinds.set("ping", kind_ping);
}

void link_kernel_install(LinkNode& node) {
  link_kernel_kinds(node.kinds);
  // The hooks are taken out, completed and set back as a whole. One that is already present is
  // kept, so a caller that wants its own must set it before this runs.
  LinkHooks hooks = node.hooks();
  if (!hooks.own_request) {
    // The lambda captures nothing and gets the node as an argument; capturing the handle would
    // make the node own itself through its hooks.
    hooks.own_request = [](Link node, std::string device_id, Json request) {
      return send_file(std::move(node), std::move(device_id), std::move(request));
    };
  }
  node.set_hooks(std::move(hooks));
}

}  // namespace korvel
