// The member side's road to storage nodes: one cached connection per node, one request
// per stream within 30 s, the node's notices, and the operations on a whole joined cloud.
#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/dropped.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/link/device_connect.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/ui_events.h"
#include "features/cloud/cloud.h"
#include "features/famcloud/famcloud.h"
#include "features/famcloud/famcloud_internal.h"
#include "platform/p2p/ticket.h"

namespace korvel::famcloud {
namespace {

using namespace std::chrono_literals;

// The caller holds node_conns_mu, since this may erase as well as read. An entry whose connection
// already has a close reason is dropped on sight, so the next caller dials again instead of
// opening streams on a dead connection.
std::optional<p2p::Connection> cached(FamcloudState& st, const std::string& host) {
  auto it = st.node_conns.find(host);
  if (it == st.node_conns.end()) return std::nullopt;
  if (it->second.close_reason()) {
    st.node_conns.erase(it);
    return std::nullopt;
  }
  return it->second;
}

// Hands back a copy of the handle, so the map lock is held for the lookup alone and not while the
// caller talks to the node.
asio::awaitable<std::optional<p2p::Connection>> cached_locked(FamcloudState& st, const std::string& host) {
  auto guard = co_await st.node_conns_mu.lock();
  co_return cached(st, host);
}

// Removes the map entry and nothing more: no close is called here, and code that already holds a
// copy of the handle goes on using it. The host comes by value because forget_connection spawns
// this and returns before it has run.
asio::awaitable<void> conns_erase(Link node, std::string host) {
  FamcloudState& st = famcloud_state(*node);
  auto guard = co_await st.node_conns_mu.lock();
  st.node_conns.erase(host);
}

// Prefers the ticket, which may carry ways to reach the node, and falls back to the bare id in
// host. A ticket that fails to parse or names another node is passed over without an error; only a
// malformed host makes this fail.
Result<p2p::NodeAddr> address_of(const Joined& j) {
  // A ticket only says where the node is when it names that node.
  if (auto addr = p2p::Ticket::parse(j.ticket); addr && addr->id.to_hex() == j.host) return std::move(*addr);
  auto id = p2p::NodeId::parse(j.host);
  if (!id) return fail(ErrorKind::kInvalid, "ключ узла: {}", id.error().message());
  p2p::NodeAddr addr;
  addr.id = *id;
  return addr;
}

asio::awaitable<Result<Json>> exchange(Link node, Joined record, Json request) {
  auto bi = co_await node_stream(node, std::move(record), std::move(request));
  if (!bi) co_return std::unexpected(std::move(bi).error());
  // Finishing the sending side marks the end of the request; the answer then arrives on the other
  // half of the same stream, read up to kAnswerMax.
  CO_TRY(bi->first.finish());
  co_return co_await recv_json(bi->second, kAnswerMax);
}

// Exactly 16 characters, digits or a to f: "0123456789abcdef" passes, the same text in capitals
// does not.
bool lower_hex16(std::string_view s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Always yields a Listed with its record, so a failure stays tied to the cloud it came from. A
// timeout gets a short text of its own; other errors pass through unchanged.
asio::awaitable<Listed> list_one(Joined record, Link node, std::chrono::seconds limit) {
  Listed out{record, Json::array()};
  auto rows = co_await with_timeout(list(node, record.id), limit);
  if (!rows && rows.error().is(ErrorKind::kTimeout)) {
    out.rows = fail(ErrorKind::kTimeout, "нет ответа");
  } else {
    out.rows = std::move(rows);
  }
  co_return out;
}

}  // namespace

// Looks in the cache twice, around a per-host slot lock. When two callers need the same node at
// once, the first dials while the second waits on the slot, then finds the new connection at the
// second look. The map lock is not held while dialing, so a slow node does not block lookups for
// others.
asio::awaitable<Result<p2p::Connection>> node_connect(Link node, Joined record) {
  FamcloudState& st = famcloud_state(*node);
  if (auto c = co_await cached_locked(st, record.host)) co_return *c;
  std::shared_ptr<ConnSlot> slot = conn_slot(*node, "fc:" + record.host);
  auto connecting = co_await slot->lock.lock();
  if (auto c = co_await cached_locked(st, record.host)) co_return *c;
  p2p::NodeAddr addr = CO_TRY(address_of(record));
  if (node->stealth_is_on()) co_return fail(ErrorKind::kDenied, "режим невидимки — связи с устройствами нет");
  p2p::Endpoint endpoint = node->endpoint;
  auto conn = co_await with_timeout(endpoint.connect(std::move(addr), std::string(kFamcloudAlpn)),
                                    std::chrono::duration_cast<MonoDuration>(kConnectLimit));
  if (!conn) {
    if (conn.error().is(ErrorKind::kTimeout)) co_return fail(ErrorKind::kTimeout, "узел не ответил за 15 с");
    co_return fail(ErrorKind::kClosed, "нет связи с узлом или у него старая версия Korvel ({})", conn.error().long_text());
  }
  {
    // Overwrites any entry for this host. The scope ends before the notice task is spawned, so the
    // map lock covers just the insertion.
    auto guard = co_await st.node_conns_mu.lock();
    st.node_conns.insert_or_assign(record.host, *conn);
  }
  // Started once per dialed connection, because both cached returns above leave earlier. The host
  // passed here is what notice_handle later compares with the records, so a notice is tied to the
  // connection it came over.
  spawn(node->executor, serve_pushes(node, *conn, record.host, kNoticeBounds, notice_handle, "famcloud push"),
        "famcloud notices");
  co_return *conn;
}

// Returns the stream with the request sent but the sending side still open, so the caller decides
// when to finish it, as exchange does. It leaves the cache alone on failure; node_call is the one
// that evicts.
asio::awaitable<Result<p2p::BiStream>> node_stream(Link node, Joined record, Json request) {
  auto conn = co_await node_connect(node, record);
  if (!conn) co_return std::unexpected(std::move(conn).error());
  auto bi = co_await conn->open_bi();
  if (!bi) co_return std::unexpected(std::move(bi).error());
  if (auto sent = co_await send_json(bi->first, request); !sent) co_return std::unexpected(std::move(sent).error());
  co_return std::move(*bi);
}

asio::awaitable<Result<Json>> node_call(Link node, Joined record, Json request) {
  // The limit spans the whole exchange, including the dial inside node_connect, so a slow connect
  // eats into the time left for the answer.
  auto answer = co_await with_timeout(exchange(node, record, std::move(request)),
                                      std::chrono::duration_cast<MonoDuration>(kCallLimit));
  if (!answer) {
    // Any failure of the exchange evicts the cached connection, so the next call dials afresh. An
    // error reported inside the JSON does not pass through here, as the exchange itself succeeded.
    const bool timed_out = is_timeout_error(answer.error());
    co_await conns_erase(node, record.host);
    if (timed_out) co_return fail(ErrorKind::kTimeout, "узел не ответил");
    co_return std::unexpected(std::move(answer).error());
  }
  if (answer->is_object()) {
    // A string under "error" is the node's refusal and is shown to the user as it came. The one
    // text with a meaning of its own is "revoked", which also changes the saved record.
    if (auto e = answer->find("error"); e != answer->end() && e->is_string()) {
      const std::string text = e->get<std::string>();
      if (text == "revoked") {
        // The connection stays cached: a refusal is an answer, not a broken road.
        joined_mark_revoked(*node, record.id);
        co_return fail(ErrorKind::kRefused, "Облако на «{}» забрано", shown_name(record.node_name));
      }
      co_return fail(ErrorKind::kRefused, "{}", text);
    }
    // Every successful answer with a "cloud" object updates the saved record here. That is why
    // refresh can throw its answer away and still leave new figures behind.
    if (auto c = answer->find("cloud"); c != answer->end() && c->is_object()) joined_apply_cloud(*node, record.id, *c);
  }
  co_return std::move(*answer);
}

// Announces the owner's request to free space only when the release flag turns from false to true
// across a refresh. If it was true before, a later "changed" notice, say for a new quota, shows no
// second toast.
asio::awaitable<void> after_change(Link node, std::string cloud_id) {
  // Loads the records anew at each call, because refresh rewrites them through node_call. Empty
  // means the record is gone, which both uses treat as not released.
  auto release_of = [&]() -> std::optional<bool> {
    for (const Joined& j : joined_load(*node)) {
      if (j.id == cloud_id) return j.release;
    }
    return std::nullopt;
  };
  const bool before = release_of().value_or(false);
  Status refreshed = co_await refresh(node, cloud_id);
  drop_failure(*node->env, refreshed, "прежние цифры Облака остаются до следующего обновления");
  if (release_of().value_or(false) && !before) {
    std::string name;
    for (const Joined& j : joined_load(*node)) {
      if (j.id == cloud_id) name = j.node_name;
    }
    emit_toast(*node, fmt::format("Владелец «{}» просит освободить его Облако: удалите свои файлы", shown_name(name)));
  }
}

// Activates the code on the node first and saves a record only after a valid answer, so a failed
// call leaves nothing in the joined list.
asio::awaitable<Result<std::string>> join(Link node, std::string code) {
  Code parsed = CO_TRY(code_parse(code));
  const std::string host = parsed.addr.id.to_hex();
  if (host == own_id(*node) || is_own_device(*node, host)) {
    co_return fail(ErrorKind::kRefused, "это ваше устройство — у него своё Облако");
  }
  const CloudApi& local = cloud_api(*node);
  // Checked before anything is sent, so a closed local Cloud stops the join without the node
  // having activated the key.
  if (!local.ensure_open(*node)) co_return fail(ErrorKind::kLocked, "{}", local.closed_reason(*node));
  const std::string kind = device_kind_current(sec_copy(*node), node->env->headless());
  // Host and ticket are enough for node_connect. The id is still empty at this point, since the
  // node gives it in its answer.
  Joined record;
  record.host = host;
  record.ticket = p2p::Ticket::format(parsed.addr);
  record.key = parsed.key;
  record.state = "ok";
  Json request{{"t", "activate"}, {"key", parsed.key}, {"device", {{"kind", kind}, {"name", device_name(*node)}}}};
  auto answer_r = co_await node_call(node, record, std::move(request));
  if (!answer_r) co_return std::unexpected(std::move(answer_r).error());
  Json answer = std::move(*answer_r);
  const Json cloud = answer.is_object() && answer.contains("cloud") ? answer["cloud"] : Json();
  const std::string id = json::text_or_empty(cloud, "id");
  // The id names a folder on this device later on: only the form the node makes is taken.
  if (!lower_hex16(id)) co_return fail(ErrorKind::kRefused, "узел ответил без Облака");
  record.id = id;
  record.node_name = json::text_or_empty(cloud, "node_name");
  record.quota = json_u64(cloud, "quota").value_or(0);
  record.used = json_u64(cloud, "used").value_or(0);
  auto r = cloud.find("release");
  record.release = r != cloud.end() && r->is_boolean() && r->get<bool>();
  record.updated = link_now_ms(*node);
  // Name and quota are copied out now, because the record is moved into joined_upsert before the
  // journal line is written.
  const std::string name = shown_name(record.node_name);
  const std::uint64_t quota = record.quota;
  CO_TRY(joined_upsert(*node, std::move(record)));
  node->env->journal("cloud", fmt::format("Облако на «{}» подключено", name), fmt::format("квота {}", size_text(quota)));
  emit_state(*node);
  // Runs in the background after the record is saved; join returns without waiting for it.
  spawn(node->executor, local.drain(node), "famcloud drain");
  co_return fmt::format("Облако на «{}» подключено", name);
}

// The figures are saved by node_call when the answer carries "cloud", so only success matters
// here. The state event goes out after that, and so shows the new numbers.
asio::awaitable<Status> refresh(Link node, std::string cloud_id) {
  Found f = CO_TRY(joined_find(*node, cloud_id));
  Json request{{"t", "stats"}};
  if (auto r = co_await node_call(node, f.record, std::move(request)); !r) co_return std::unexpected(std::move(r).error());
  emit_state(*node);
  co_return Status{};
}

// Leaves in a fixed order: ask the node, remove the record, then drop the connection, which the
// "leave" request still needs.
asio::awaitable<Result<std::string>> leave(Link node, std::string cloud_id) {
  std::optional<Joined> found;
  for (Joined& j : joined_load(*node)) {
    if (j.id == cloud_id) {
      found = std::move(j);
      break;
    }
  }
  if (!found) co_return fail(ErrorKind::kNotFound, "такого Облака нет");
  // A revoked cloud skips both the check for remaining files and the message, so its record can be
  // removed even with a nonzero used figure.
  if (found->state != "revoked") {
    // Compares the last saved figure, with no fresh request to the node; a single byte is enough
    // to refuse.
    if (found->used > 0) {
      co_return fail(ErrorKind::kRefused,
                     "в Облаке на «{}» остались ваши файлы ({}) — сначала удалите или перенесите их",
                     shown_name(found->node_name), size_text(found->used));
    }
    Json request{{"t", "leave"}};
    // The user leaves either way; the line says the owner may still list this device.
    if (auto told = co_await node_call(node, *found, std::move(request)); !told) {
      node->env->log(fmt::format("famcloud: уход не сообщён владельцу Облака: {:#}", told.error()));
    }
  }
  CO_TRY(joined_remove(*node, cloud_id));
  co_await conns_erase(node, found->host);
  emit_state(*node);
  co_return std::string("Облако отключено");
}

asio::awaitable<Result<std::uint64_t>> delete_objects(Link node, std::string cloud_id, std::vector<std::string> ids) {
  Found f = CO_TRY(joined_find(*node, cloud_id));
  Json request{{"t", "del"}, {"ids", ids}};
  auto answer_r = co_await node_call(node, f.record, std::move(request));
  if (!answer_r) co_return std::unexpected(std::move(answer_r).error());
  Json answer = std::move(*answer_r);
  // For an answer that is not an object, end() is only a placeholder; the repeated is_object()
  // test below keeps it from being dereferenced.
  auto revoked = answer.is_object() ? answer.find("revoked") : answer.end();
  // One answer may hold both results: {"deleted": 3, "revoked": true} marks the record revoked and
  // still returns 3.
  if (answer.is_object() && revoked != answer.end() && revoked->is_boolean() && revoked->get<bool>()) {
    joined_mark_revoked(*node, cloud_id);
  } else {
    emit_state(*node);
  }
  co_return json_u64(answer, "deleted").value_or(0);
}

// For callers that cannot await the map lock. The entry may still be there when this returns; the
// shared pointer keeps the node alive until the task is done.
void forget_connection(LinkNode& node, const std::string& host) {
  Link self = node.shared_from_this();
  spawn(node.executor, conns_erase(self, host), "famcloud forget");
}

void notice_handle(const Link& node, const std::string& host, const Json& notice) {
  if (!notice.is_object()) return;
  const std::string id = json::text_or_empty(notice, "id");
  const std::string t = json::text_or_empty(notice, "t");
  // A node speaks only for its own grants.
  auto of_host = [&] {
    for (const Joined& j : joined_load(*node)) {
      if (j.id == id) return j.host == host;
    }
    return false;
  };
  if (t == "revoked") {
    if (of_host()) joined_mark_revoked(*node, id);
    // Runs even when the id did not match: dropping the sender's own connection costs no more than
    // a new dial.
    forget_connection(*node, host);
  } else if (t == "changed") {
    if (id.empty() || of_host()) spawn(node->executor, after_change(node, id), "famcloud changed");
  }
}

// Asks all clouds in state "ok" at once and returns them in the order they finish, not in record
// order. A slow node delays the end by at most its own limit, as list_one turns a timeout into a
// row with an error.
asio::awaitable<std::vector<Listed>> list_all(Link node, std::chrono::seconds limit) {
  std::vector<Joined> records;
  for (Joined& j : joined_load(*node)) {
    if (j.state == "ok") records.push_back(std::move(j));
  }
  std::vector<Listed> out;
  if (records.empty()) co_return out;
  // Shared between this coroutine and the tasks, so a task that outlives the call still has
  // somewhere to report. The mutex is a plain one and is never held across a co_await.
  struct Gather {
    std::mutex mu;
    std::deque<std::optional<Listed>> done;
    Notify wake;
  };
  auto gather = std::make_shared<Gather>();
  TaskSet set;
  for (Joined& j : records) {
    set.spawn(
        node->executor,
        [gather, j, node, limit]() -> asio::awaitable<void> {
          // A task that ends without its output (cancelled, thrown) still reports, empty.
          struct Report {
            std::shared_ptr<Gather> g;
            std::optional<Listed> out;
            ~Report() {
              {
                std::lock_guard lock(g->mu);
                g->done.push_back(std::move(out));
              }
              // Wakes the collector after the lock is released, when the entry is already in the
              // queue.
              g->wake.notify_one();
            }
          } report{gather, std::nullopt};
          Listed l = co_await list_one(j, node, limit);
          report.out = std::move(l);
        },
        "famcloud list");
  }
  // Each task reports once through its destructor, so the number of records is also the number of
  // reports to wait for.
  for (std::size_t n = 0; n < records.size(); ++n) {
    std::optional<Listed> l;
    // The queue is checked before every wait, so a result already there is taken at once, and a
    // wake that finds it empty just waits again.
    for (;;) {
      {
        std::lock_guard lock(gather->mu);
        if (!gather->done.empty()) {
          l = std::move(gather->done.front());
          gather->done.pop_front();
          break;
        }
      }
      co_await gather->wake.wait();
    }
    if (!l) break;
    out.push_back(std::move(*l));
  }
  set.cancel_all();
  co_return out;
}

}  // namespace korvel::famcloud
