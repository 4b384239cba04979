// Name resolution of the zone: the client of "korvel/svc/1", the lookup through the
// table, the cache and the zone nodes, the site connection and the lookup command.
#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/link/default_server.h"
#include "core/link/device_connect.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/state_writer.h"
#include "core/link/ui_events.h"
#include "features/zone/sites_internal.h"
#include "features/zone/zone_table.h"

namespace korvel {

namespace {

using Json = nlohmann::json;

constexpr std::chrono::seconds kSvcRelayLimit{5};
// The discovery attempt runs under the cache lock: bounded, so one dead device cannot
// hold every other lookup.
constexpr std::chrono::seconds kSvcDiscoveryLimit{15};
constexpr std::chrono::seconds kNodeQueryLimit{8};
constexpr std::chrono::seconds kCacheFound{300};
constexpr std::chrono::seconds kCacheMissing{29};
constexpr std::size_t kBatch = 3;

bool fresh_entry(const LookupEntry& e, MonoTime now) {
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - e.stored_at);
  return e.rec ? age < kCacheFound : age <= kCacheMissing;
}

std::optional<std::string> error_text(const Json& answer) { return json::member_as<std::string>(answer, "error"); }

// One zone node asked about one domain.
asio::awaitable<Result<LookupAnswer>> node_query(Link node, std::string id, std::string domain, std::string key) {
  Result<p2p::Connection> conn = co_await svc_call_default(node, id);
  if (!conn) co_return fail(std::move(conn).error());
  Result<p2p::BiStream> bi = co_await conn->open_bi();
  if (!bi) co_return fail(std::move(bi).error());
  const Json request{{"name", domain}, {"t", "name"}};
  Status sent = co_await send_json(bi->first, request);
  if (!sent) co_return fail(std::move(sent).error());
  (void)bi->first.finish();  // a finish fails only on a stream already broken, which the read below reports
  Result<Json> answer = co_await recv_json(bi->second, kSvcRequestMax * 64);
  if (!answer) co_return fail(std::move(answer).error());
  if (auto refusal = error_text(*answer)) co_return fail(ErrorKind::kRefused, "{}", *refusal);

  zone::Nodes nodes;
  if (const Json* n = json::member_ptr(*answer, "nodes")) {
    if (auto read = jrec::from_value<zone::Nodes>(*n)) nodes = std::move(*read);
  }
  if (!zone_nodes_verify(nodes, key)) co_return fail(ErrorKind::kDenied, "список узлов без подписи ключа зоны");
  ZoneState& st = zone_state(*node);
  bool newer = false;
  {
    std::lock_guard lock(st.known_mu);
    if (nodes.n > st.known.n || !zone_nodes_verify(st.known, key)) {
      st.known = nodes;
      newer = true;
    }
  }
  if (newer) {
    // Unsaved, the next start asks for the list again: worth a line, not the lookup.
    Status saved = state_file_save(st.data_dir / "zone_nodes.json", [&st] {
      std::lock_guard lock(st.known_mu);
      return json::dump_compact(to_json(st.known));
    });
    if (!saved) node->env->log(fmt::format("zone: список узлов не сохранён: {:#}", saved.error()));
  }
  const Json* rec_value = json::member_ptr(*answer, "rec");
  if (rec_value && !rec_value->is_null()) {
    Result<zone::Rec> rec = jrec::from_value<zone::Rec>(*rec_value);
    if (!rec) co_return fail(std::move(rec).error());
    if (rec->name != domain || !zone_record_valid(*rec, key, nodes)) {
      co_return fail(ErrorKind::kDenied, "запись домена не прошла проверку подписи");
    }
    const uint64_t now = zone_now_secs(*node);
    if (rec->removed || (rec->until != 0 && rec->until < now)) co_return LookupAnswer{std::nullopt, false};
    co_return LookupAnswer{std::move(*rec), false};
  }
  const Json* free = json::member_ptr(*answer, "free");
  co_return LookupAnswer{std::nullopt, free && *free == true};
}

// The results of one batch of node queries, filled by its tasks.
struct BatchState {
  std::mutex mu;
  std::vector<Result<LookupAnswer>> results;
  std::size_t ended = 0;
  Notify wake;
};

// Marks its query as ended even when the task is cancelled or throws.
struct QueryEnd {
  std::shared_ptr<BatchState> batch;
  std::optional<Result<LookupAnswer>> result;
  ~QueryEnd() {
    {
      std::lock_guard lock(batch->mu);
      if (result) batch->results.push_back(std::move(*result));
      ++batch->ended;
    }
    batch->wake.notify_one();
  }
};

asio::awaitable<void> query_task(Link node, std::string id, std::string domain, std::string key,
                                 std::shared_ptr<BatchState> batch) {
  QueryEnd end{batch, std::nullopt};
  auto query = node_query(std::move(node), std::move(id), std::move(domain), std::move(key));
  Result<LookupAnswer> got = co_await with_timeout(std::move(query), kNodeQueryLimit);
  if (!got && got.error().is(ErrorKind::kTimeout)) got = fail(ErrorKind::kTimeout, "нет ответа");
  end.result = std::move(got);
}

}  // namespace

bool is_builtin_node_id(std::string_view id) {
  const std::string builtin = default_server_id();
  return !builtin.empty() && normalize_host(id) == builtin;
}

std::vector<std::string> zone_node_candidates(LinkNode& node, std::string_view key) {
  ZoneState& st = zone_state(node);
  std::optional<zone::Nodes> best;
  // A list is usable when the zone key signed it and it names a node; on a tie of
  // versions the list fetched last (known) wins over the table's.
  auto consider = [&](const zone::Nodes& n, bool wins_tie) {
    if (n.nodes.empty() || !zone_nodes_verify(n, key)) return;
    if (!best || n.n > best->n || (wins_tie && n.n == best->n)) best = n;
  };
  {
    std::lock_guard lock(st.table_mu);
    consider(st.table.nodes, false);
  }
  {
    std::lock_guard lock(st.known_mu);
    consider(st.known, true);
  }
  std::vector<std::string> out;
  if (best) {
    out = best->nodes;
  } else if (key == zone_preset_key()) {
    out = zone_preset_nodes();
  }
  const std::string me = own_id(node);
  std::erase(out, me);
  if (out.size() > 1) {
    uint32_t r = 0;
    node.env->random()->fill(std::span(reinterpret_cast<uint8_t*>(&r), sizeof r));
    std::rotate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r % out.size()), out.end());
  }
  return out;
}

asio::awaitable<Result<p2p::Connection>> svc_call_default(Link node, std::string id) {
  ZoneState& st = zone_state(*node);
  AsyncMutex::Guard guard = co_await st.svc_mu.lock();
  if (auto it = st.svc_conns.find(id); it != st.svc_conns.end()) {
    if (!it->second.is_closed()) co_return it->second;
    st.svc_conns.erase(it);
  }
  auto key = p2p::NodeId::parse(id);
  if (!key) co_return fail(key.error().kind(), "id устройства: {:#}", key.error());
  p2p::NodeAddr first;
  first.id = *key;
  first.relay_url = p2p::default_relay_url();
  if (first.relay_url && first.relay_url->empty()) first.relay_url.reset();
  // An own device's ticket carries its direct addresses too.
  if (auto own = own_device_addr(*node, id)) {
    first.direct = own->direct;
    if (!first.relay_url) first.relay_url = own->relay_url;
  }
  auto by_relay = service_connect_attempt(node->endpoint, std::move(first));
  Result<ServiceAttempt> a = co_await with_timeout(std::move(by_relay), kSvcRelayLimit);
  std::optional<p2p::Connection> conn;
  if (a && a->conn) {
    conn = std::move(*a->conn);
  } else {
    p2p::NodeAddr id_only;
    id_only.id = *key;
    auto by_key = service_connect_attempt(node->endpoint, std::move(id_only));
    Result<ServiceAttempt> b = co_await with_timeout(std::move(by_key), kSvcDiscoveryLimit);
    if (!b) co_return fail(std::move(b).error());
    if (!b->conn) co_return fail(std::move(b->conn).error());
    conn = std::move(*b->conn);
  }
  st.svc_conns.insert_or_assign(id, *conn);
  co_return std::move(*conn);
}

asio::awaitable<void> svc_forget(Link node, std::string id) {
  ZoneState& st = zone_state(*node);
  AsyncMutex::Guard guard = co_await st.svc_mu.lock();
  st.svc_conns.erase(id);
}

asio::awaitable<Result<LookupAnswer>> zone_lookup_name(Link node, std::string host, bool fresh) {
  const std::string key = zone_effective_key(*node);
  if (key.empty()) co_return fail(ErrorKind::kNotFound, "зона не настроена");
  std::optional<std::string> found = zone_host_name(host);
  if (!found) co_return fail(ErrorKind::kInvalid, "имя должно быть в зоне {}", kZoneSuffix);
  const std::string domain = *found;
  ZoneState& st = zone_state(*node);
  if (!fresh) {
    const uint64_t now = zone_now_secs(*node);
    std::lock_guard lock(st.table_mu);
    if (!st.table.names.empty()) {
      LookupAnswer answer;
      answer.rec = zone_table_lookup(st.table, domain, now);
      auto it = st.table.names.find(domain);
      answer.free = it == st.table.names.end() || it->second.removed ||
                    (it->second.until != 0 && it->second.until + kZoneNameGraceSecs < now);
      co_return answer;
    }
  }
  if (!fresh) {
    const MonoTime now = node->clock->mono_now();
    std::lock_guard lock(st.cache_mu);
    auto it = st.lookup_cache.find(domain);
    if (it != st.lookup_cache.end() && fresh_entry(it->second, now)) {
      co_return LookupAnswer{it->second.rec, it->second.free};
    }
  }
  std::vector<std::string> ids = zone_node_candidates(*node, key);
  if (ids.empty()) co_return fail(ErrorKind::kNotFound, "узлы зоны неизвестны");
  Error last(ErrorKind::kTimeout, "узлы зоны не ответили");
  std::size_t next = 0;
  while (next < ids.size()) {
    const std::size_t size = std::min(kBatch, ids.size() - next);
    auto batch = std::make_shared<BatchState>();
    TaskSet tasks;
    for (std::size_t i = 0; i < size; ++i) {
      tasks.spawn(node->executor, query_task(node, ids[next + i], domain, key, batch), "zone node query");
    }
    next += size;
    std::size_t taken = 0;
    for (;;) {
      std::vector<Result<LookupAnswer>> results;
      std::size_t ended = 0;
      {
        std::lock_guard lock(batch->mu);
        results.assign(std::make_move_iterator(batch->results.begin() + static_cast<std::ptrdiff_t>(taken)),
                       std::make_move_iterator(batch->results.end()));
        taken = batch->results.size();
        ended = batch->ended;
      }
      for (Result<LookupAnswer>& r : results) {
        if (r) {
          tasks.cancel_all();
          {
            std::lock_guard lock(st.cache_mu);
            st.lookup_cache.insert_or_assign(domain, LookupEntry{r->rec, r->free, node->clock->mono_now()});
          }
          co_return std::move(*r);
        }
        last = std::move(r).error();
      }
      if (ended >= size) break;
      co_await batch->wake.wait();
    }
  }
  co_return fail(std::move(last));
}

asio::awaitable<Result<p2p::BiStream>> zone_resolve(Link node, std::string host, uint16_t port) {
  Result<LookupAnswer> looked = co_await zone_lookup_name(node, host, false);
  if (looked && looked->rec && !is_builtin_node_id(looked->rec->host)) {
    const zone::Rec rec = *looked->rec;
    auto site = [&]() -> asio::awaitable<Result<p2p::BiStream>> {
      Result<p2p::Connection> conn = co_await svc_call_default(node, rec.host);
      if (!conn) co_return fail(std::move(conn).error());
      Result<p2p::BiStream> bi = co_await conn->open_bi();
      if (!bi) co_return fail(std::move(bi).error());
      const Json request{{"name", host}, {"port", port}, {"t", "site"}};
      Status sent = co_await send_json(bi->first, request);
      if (!sent) co_return fail(std::move(sent).error());
      Result<Json> answer = co_await recv_json(bi->second, kSvcRequestMax);
      if (!answer) co_return fail(std::move(answer).error());
      if (auto refusal = error_text(*answer)) co_return fail(ErrorKind::kRefused, "{}", *refusal);
      co_return std::move(*bi);
    };
    Result<p2p::BiStream> stream = co_await site();
    if (stream) co_return stream;
    co_await svc_forget(node, rec.host);
    co_return fail(stream.error().kind(), "{}: устройство с сайтом не ответило ({:#})", rec.name, stream.error());
  }
  co_return co_await servers_site_query(node->server_conns, node->endpoint, std::move(host), port);
}

Json lookup_fields(const LookupAnswer& answer) {
  Json out = Json::object();
  out["found"] = answer.rec.has_value();
  out["free"] = answer.free;
  out["host"] = answer.rec ? Json(answer.rec->host) : Json(nullptr);
  out["title"] = answer.rec ? Json(answer.rec->title) : Json(nullptr);
  out["until"] = answer.rec ? Json(answer.rec->until) : Json(nullptr);
  return out;
}

asio::awaitable<void> cmd_zone_lookup(Link node, std::string name, bool net) {
  std::string norm;
  if (auto domain = zone_host_name(name)) {
    norm = *domain;
  } else {
    std::string_view t = name;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    norm = ascii_lower(t);
  }
  Json event{{"name", norm}, {"type", "zone_lookup"}};
  if (Status ok = zone_check_name(norm); !ok) {
    event["error"] = ok.error().long_text();
    emit_ui_event(*node, std::move(event));
    co_return;
  }
  Result<LookupAnswer> answer = co_await zone_lookup_name(node, norm, net);
  if (!answer) {
    event["error"] = answer.error().long_text();
  } else {
    event.update(lookup_fields(*answer));
  }
  emit_ui_event(*node, std::move(event));
}

}  // namespace korvel
