#include "base/json.h"
#include "features/tabs/tabs_server.h"

#include <fmt/format.h>

#include "base/codec.h"
#include "base/runtime.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/peer_answer.h"
#include "core/link/peer_edge.h"
#include "features/tabs/tabs_sets.h"
#include "features/tabs/tabs_store.h"

namespace korvel::tabs {
namespace {

using Json = nlohmann::json;

constexpr size_t kBlobHasMax = 256;

Json error_json(std::string text) { return Json{{"error", std::move(text)}}; }

Json serve_get(LinkNode& node, bool v2, const std::string& device) {
  TabsState& st = node.feature<TabsState>();
  if (v2) {
    std::lock_guard lock(st.store_mu);
    return Json::parse(node_store_to_json(st.store).dump());
  }
  TabSet set;
  {
    std::lock_guard lock(st.store_mu);
    if (auto it = st.store.sets.find(device); it != st.store.sets.end()) set = it->second;
  }
  return Json{{"set", Json::parse(tabset_to_json_v1(set, device).dump())}};
}

Json serve_put(LinkNode& node, bool v2, const std::string& device, const Json& req) {
  TabSet set;
  auto it = req.find(v2 ? "tabs" : "set");
  if (it == req.end()) return error_json(fmt::format("набор вкладок: {}", json::missing_field_text(v2 ? "tabs" : "set")));
  if (v2) {
    auto tabs = jrec::from_value<std::vector<Tab>>(*it);
    if (!tabs) return error_json(fmt::format("набор вкладок: {}", tabs.error().message()));
    set.tabs = std::move(*tabs);
  } else {
    auto read = jrec::from_value<TabSet>(*it);
    if (!read) return error_json(fmt::format("набор вкладок: {}", read.error().message()));
    set = std::move(*read);
  }
  tabs_node_put_set(node, device, std::move(set));
  return Json{{"ok", true}};
}

Json serve_op(LinkNode& node, bool v2, const std::string& device, const Json& req) {
  auto it = req.find("op");
  Result<Op> op = it == req.end() ? Result<Op>(std::unexpected(Error(ErrorKind::kParse, json::missing_field_text("op"))))
                                  : jrec::from_value<Op>(*it);
  if (!op) return error_json(fmt::format("изменение вкладки: {}", op.error().message()));
  std::optional<uint64_t> count;
  if (v2) {
    if (auto n = req.find("n"); n != req.end() && n->is_number_integer() &&
                                (n->is_number_unsigned() || n->get<int64_t>() >= 0))
      count = n->get<uint64_t>();
  }
  auto ts = tabs_node_apply_op(node, device, *op, count);
  if (!ts) return error_answer_of(ts.error());
  return Json{{"ok", true}, {"ts", *ts}};
}

Json serve_settings(LinkNode& node, const Json& req) {
  auto value = req.find("ask_open_active");
  if (value == req.end() || !value->is_boolean()) return error_json("настройка: нет ask_open_active");
  uint64_t ts = 0;
  if (auto t = req.find("ts"); t != req.end() && t->is_number_integer() && (t->is_number_unsigned() || t->get<int64_t>() > 0))
    ts = t->get<uint64_t>();
  if (ts == 0) ts = link_now_ms(node);
  tabs_node_put_settings(node, ts, value->get<bool>());
  return Json{{"ok", true}};
}

Json serve_blob_has(LinkNode& node, const Json& req) {
  const TabsState& st = node.feature<TabsState>();
  Json missing = Json::array();
  auto it = req.find("hashes");
  if (it != req.end() && it->is_array() &&
      std::all_of(it->begin(), it->end(), [](const Json& h) { return h.is_string(); })) {
    size_t looked = 0;
    for (const auto& h : *it) {
      if (looked++ == kBlobHasMax) break;
      const std::string& name = h.get_ref<const std::string&>();
      if (is_picture_name(name) && !tabs_blob_exists(st, name)) missing.push_back(name);
    }
  }
  return Json{{"missing", std::move(missing)}};
}

Json serve_blob_put(LinkNode& node, const std::string& device, const Json& req) {
  auto bytes = base64_decode_text(json::text_or_empty(req, "data"));
  if (!bytes) return error_json(fmt::format("файл не принят: {}", bytes.error().message()));
  auto stored = tabs_blob_store(node.feature<TabsState>(), json::text_or_empty(req, "kind"), *bytes);
  if (!stored) return edge_error_answer(node, "tabs", device, std::move(stored).error().wrap("файл не принят"));
  return Json{{"ok", true}, {"hash", stored->hash}};
}

Json serve_blob_get(LinkNode& node, const Json& req) {
  auto bytes = tabs_blob_read(node.feature<TabsState>(), json::text_or_empty(req, "hash"));
  if (!bytes) return error_json("файла нет на этом устройстве");
  return Json{{"data", base64_encode(*bytes)}};
}

}  // namespace

Json tabs_serve_request(LinkNode& node, bool v2, const std::string& device, const Json& req) {
  if (!is_own_device(node, device)) return error_json("устройство не добавлено — отсканируйте QR заново");
  if (!this_device_is_stationary(node))
    return error_json("наборы вкладок хранятся на персональном компьютере, сервере или NAS");
  const std::string t = req.is_object() ? json::text_or_empty(req, "t") : std::string();
  if (t == "get") return serve_get(node, v2, device);
  if (t == "put") return serve_put(node, v2, device, req);
  if (t == "op") return serve_op(node, v2, device, req);
  if (t == "settings" && v2) return serve_settings(node, req);
  if (t == "blob_has") return serve_blob_has(node, req);
  if (t == "blob_put") return serve_blob_put(node, device, req);
  if (t == "blob_get") return serve_blob_get(node, req);
  return error_answer_of(unknown_request(t));
}

Result<uint64_t> tabs_node_apply_op(LinkNode& node, const std::string& device, const Op& op,
                                    std::optional<uint64_t> count) {
  const uint64_t now = link_now_ms(node);
  TabsState& st = node.feature<TabsState>();
  {
    std::lock_guard lock(st.store_mu);
    TabSet& set = st.store.sets[device];
    if ((count && *count != set.tabs.size()) || !tabset_apply(set, op, now))
      return fail(Error(ErrorKind::kRefused, std::string(kDriftedText)).with_code(std::string(kDriftedCode)));
  }
  tabs_node_save(st);
  tabs_cleanup(node);
  return now;
}

void tabs_node_put_set(LinkNode& node, const std::string& device, TabSet set) {
  const uint64_t now = link_now_ms(node);
  for (auto& t : set.tabs)
    if (t.ts == 0) t.ts = now;
  set.ts = now == 0 ? 1 : now;
  tabset_normalize(set);
  TabsState& st = node.feature<TabsState>();
  {
    std::lock_guard lock(st.store_mu);
    st.store.sets[device] = std::move(set);
  }
  tabs_node_save(st);
  tabs_cleanup(node);
}

void tabs_node_put_settings(LinkNode& node, uint64_t ts, bool ask_open_active) {
  TabsState& st = node.feature<TabsState>();
  {
    std::lock_guard lock(st.store_mu);
    if (ts < st.store.settings.ts) return;
    st.store.settings = Settings{ask_open_active, ts};
  }
  tabs_node_save(st);
}

void tabs_cleanup(LinkNode& node) {
  CleanupView view;
  view.stationary = this_device_is_stationary(node);
  view.own_id = own_id(node);
  for (std::string& id : own_device_ids(node)) view.own_devices.insert(std::move(id));
  view.mono_now = node.clock->mono_now();
  view.wall_now = node.clock->wall_now();
  tabs_cleanup(node.feature<TabsState>(), view);
}

// The bounds of the request edge (core/link/peer_edge.h).
constexpr EdgeBounds kEdgeBounds{kFrameMax, kUnpairedFrameMax, kEdgeReadLimit,
                                 kEdgeStreams, kUnpairedStreams, kAnswerDrainLimit};

std::shared_ptr<p2p::ProtocolHandler> make_tabs_handler(const Link& node, bool v2) {
  PeerEdge edge{"tabs", "TabsHandler", kEdgeBounds};
  edge.known = [](LinkNode& n, const std::string& peer) { return is_live_own_device(n, peer); };
  edge.answer = [v2](LinkNode& n, const EdgeRequest& r) -> Result<Json> {
    return tabs_serve_request(n, v2, r.peer, r.value);
  };
  return make_edge_handler(node, std::move(edge));
}

}  // namespace korvel::tabs
