#include "core/link/pairing.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/config.h"
#include "core/crypto.h"
#include "core/journal.h"
#include "core/link/device_connect.h"
#include "core/link/device_names.h"
#include "core/link/devices.h"
#include "core/link/framed.h"
#include "core/link/link_conn.h"
#include "core/link/link_state.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/own_request.h"
#include "core/link/ping.h"
#include "core/link/send_file.h"
#include "core/link/settings.h"
#include "core/link/state_writer.h"
#include "core/link/tarni.h"
#include "core/link/ui_events.h"
#include "core/service/service_helpers.h"
#include "platform/p2p/ticket.h"

namespace korvel {

const std::string_view kPairStaleText = "QR устарел — покажите новый («Система» → «Добавить»)";

namespace {

using Json = nlohmann::json;

constexpr std::string_view kPairMarker = "?pair=";
// How long the client waits for the answer to "hello" once the request is out.
constexpr std::chrono::seconds kHelloAnswerLimit{20};
// Error texts from a peer are shown to the user: cleaned and bounded like names.
constexpr std::size_t kPeerErrorMax = 300;
constexpr std::string_view kPairOutFile = "link_pair_out.json";
constexpr std::string_view kPairInFile = "link_pair_in.json";
constexpr size_t kPairFileMax = 1 << 20;

// ---- the scanner's record of a pairing it started ----

struct PairOut {
  std::string id;
  std::string address;
  uint64_t at_ms = 0;
};

void pair_out_save(LinkNode& node, const PairOut& out) {
  const std::string text = json::dump_compact(Json{{"address", out.address}, {"at", out.at_ms}, {"id", out.id}});
  if (auto st = state_file_save(node.data_dir / kPairOutFile, [&text] { return text; }); !st) {
    node.env->log(fmt::format("link: {} не записан: {:#}", kPairOutFile, st.error()));
  }
}

void pair_out_remove(LinkNode& node) {
  std::error_code ec;
  std::filesystem::remove(node.data_dir / kPairOutFile, ec);
}

std::optional<PairOut> pair_out_load(LinkNode& node) {
  const auto path = node.data_dir / kPairOutFile;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  auto text = read_file(path, kPairFileMax);
  std::optional<PairOut> out;
  if (text) {
    if (auto doc = json::parse(*text); doc) {
      if (auto rd = json::Reader::over(*doc)) {
        auto id = rd->text("id");
        auto address = rd->text("address");
        auto at = rd->integer<uint64_t>("at");
        if (id && address && at) out = PairOut{*id, *address, *at};
      }
    }
  }
  if (!out) {
    node.env->log(fmt::format("link: {} не читается и удалён", kPairOutFile));
    pair_out_remove(node);
  }
  return out;
}

// ---- the accepting side's list of devices not heard from yet ----

// The file text of the list (under node.pair_pending_mu).
std::string pair_in_text(const std::vector<PairPending>& list) {
  Json arr = Json::array();
  for (const auto& p : list) arr.push_back(Json{{"at", p.at_ms}, {"id", p.id}, {"name", p.name}});
  return json::dump_compact(arr);
}

// Through the serialising writer, so that of two saves at once the newer list lands last.
void pair_in_save(LinkNode& node) {
  auto st = state_file_save(node.data_dir / kPairInFile, [&node] {
    std::lock_guard lock(node.pair_pending_mu);
    return pair_in_text(node.pair_pending);
  });
  if (!st) {
    node.env->log(fmt::format("link: {} не записан: {:#}", kPairInFile, st.error()));
  }
}

void pair_pending_add(LinkNode& node, std::string_view id, std::string_view name) {
  {
    std::lock_guard lock(node.pair_pending_mu);
    std::erase_if(node.pair_pending, [&](const PairPending& p) { return p.id == id; });
    node.pair_pending.push_back(PairPending{std::string(id), std::string(name), link_now_ms(node)});
  }
  pair_in_save(node);
}

// Forgets the devices accepted longer than the bound ago that were never heard from.
void pair_pending_expire(const Link& node) {
  const uint64_t now = link_now_ms(*node);
  const uint64_t limit = static_cast<uint64_t>(pair_confirm_limit().count());
  std::vector<PairPending> gone;
  {
    std::lock_guard lock(node->pair_pending_mu);
    auto& list = node->pair_pending;
    for (auto it = list.begin(); it != list.end();) {
      if (now >= it->at_ms && now - it->at_ms >= limit) {
        gone.push_back(std::move(*it));
        it = list.erase(it);
      } else {
        ++it;
      }
    }
    if (gone.empty()) return;
  }
  pair_in_save(*node);
  for (const auto& p : gone) {
    peer_forget(node, p.id);
    {
      std::lock_guard lock(node->topo_mu);
      node->topo.erase(p.id);
    }
    topo_save(*node);
    node->env->log(fmt::format("link: привязка {} отменена: устройство её не подтвердило", short_id(p.id)));
    node->env->journal("device", fmt::format("Привязка устройства «{}» отменена", p.name),
                       "устройство не подтвердило привязку после сбоя");
  }
  publish_link_state(*node);
}

asio::awaitable<void> pair_pending_watch(Link node) {
  const auto limit = pair_confirm_limit();
  const auto tick = std::clamp<std::chrono::milliseconds>(limit / 4, std::chrono::milliseconds(100),
                                                           std::chrono::seconds(30));
  for (;;) {
    pair_pending_expire(node);
    co_await sleep_for(tick);
  }
}

// The name and platform of a device card, cleaned and bounded.
std::pair<std::string, std::string> card_of(const Json& message) {
  Json card = message.is_object() && message.contains("device") ? message.at("device") : Json();
  std::string name = clean_peer_text(json::member_as<std::string>(card, "name").value_or("устройство"), kPeerNameMax);
  if (name.empty()) name = "устройство";
  std::string platform = clean_peer_text(json::member_as<std::string>(card, "platform").value_or(""), kPeerNameMax);
  return {std::move(name), std::move(platform)};
}

// The received records without this device's own one (a device never takes over its own
// record from outside); nothing when "recs" is missing or does not read as a list.
std::optional<std::vector<DevRec>> received_records(LinkNode& node, const Json& message, bool drop_self) {
  if (!message.is_object() || !message.contains("recs") || !message.at("recs").is_array()) return std::nullopt;
  auto recs = devrecs_from_value(message.at("recs"));
  if (!recs) return std::nullopt;
  if (drop_self) {
    const std::string me = own_id(node);
    std::erase_if(*recs, [&](const DevRec& r) { return r.id == me; });
  }
  return std::move(*recs);
}

// The tree goes without the other side's own record: a tombstone of it, from a removal
// that this new pairing undoes, must not tell it that it was removed.
Json hello_request(LinkNode& node, const std::string& code, const std::string& to) {
  std::vector<DevRec> recs = topo_snapshot(node);
  std::erase_if(recs, [&](const DevRec& r) { return r.id == to; });
  return Json{{"t", "hello"},
              {"pair", code},
              {"device", own_device_card(node)},
              {"recs", topo_request_json(recs).at("recs")},
              {"tarni", storage_settings_to_json(tarni_settings(node))},
              {"comm", communicator_summary(node)}};
}

// One request on a connection of its own to the ticket's address: the scanned device is
// not a peer yet, so the cached own-device connections are not used. `*sent` (when
// given) is set once the request has left.
asio::awaitable<Result<Json>> hello_exchange(Link node, p2p::NodeAddr addr, Json request, bool* sent = nullptr) {
  const std::string id = addr.id.to_hex();
  if (Status gate = stealth_gate_request(*node, id, "hello"); !gate) co_return fail(std::move(gate).error());
  p2p::Endpoint endpoint = node->endpoint;
  auto dial = endpoint.connect(std::move(addr), std::string(kLinkAlpn));
  auto conn = co_await with_timeout(std::move(dial), kLinkConnectLimit);
  if (!conn) {
    if (conn.error().is(ErrorKind::kTimeout)) co_return fail(ErrorKind::kTimeout, "устройство не ответило за 15 с");
    co_return fail(err_connect(std::move(conn).error()));
  }
  p2p::Connection connection = std::move(*conn);
  auto exchange = [](p2p::Connection c, Json req, bool* out) -> asio::awaitable<Result<Json>> {
    auto bi = co_await c.open_bi();
    if (!bi) co_return fail(std::move(bi).error());
    Status sent = co_await send_json(bi->first, req);
    if (!sent) co_return fail(std::move(sent).error());
    if (out != nullptr) *out = true;
    (void)bi->first.finish();  // a finish fails only on a stream already broken, which the read below reports
    co_return co_await recv_json(bi->second);
  };
  auto asked = exchange(connection, std::move(request), sent);
  auto answer = co_await with_timeout(std::move(asked), kHelloAnswerLimit);
  connection.close(0, "");
  if (!answer) {
    co_return fail(no_answer_if_timeout(std::move(answer).error()));
  }
  if (auto error = json::member_as<std::string>(*answer, "error")) {
    co_return fail(ErrorKind::kDenied, "{}", clean_peer_text(*error, kPeerErrorMax));
  }
  co_return std::move(*answer);
}

// Stores an accepted answer: only now does the device become a peer, lose an old
// tombstone and become this device's parent. The name of the paired device.
Result<std::string> pair_store(LinkNode& node, const std::string& id, const std::string& address,
                               const Json& answer, bool already) {
  auto [name, platform] = card_of(answer);
  if (!already && answer.is_object() && answer.contains("comm")) {
    Result<bool> choice = communicator_pair_check(node, answer.at("comm"));
    if (!choice) return fail(std::move(choice).error());
    if (*choice) communicator_ask_choice(node, id, name, answer.at("comm"));
  }
  topo_remove(node, id);
  peer_upsert(node, id, name, platform, address);
  topo_set_own_parent(node, id);
  if (auto recs = received_records(node, answer, true)) (void)topo_merge(node, *recs);
  Json tarni = answer.is_object() && answer.contains("tarni") ? answer.at("tarni") : Json();
  (void)tarni_settings_merge(node, tarni);
  return name;
}

// Steps of the client up to the stored result; the name of the paired device on success.
// `*undecided` is set when the request may have reached the other side but no answer
// came: the record of the pairing then stays for pair_finish.
asio::awaitable<Result<std::string>> pair_run(Link node, std::string text, bool* undecided) {
  PairText parts = pair_text_split(text);
  auto addr = p2p::Ticket::parse(parts.address);
  if (!addr) co_return fail(ErrorKind::kInvalid, "тикет не разобран: {}", addr.error().message());
  const std::string id = addr->id.to_hex();
  if (id == own_id(*node)) co_return fail(ErrorKind::kInvalid, "это QR этого же устройства");
  std::string where;
  for (const auto& a : addr->direct) where += (where.empty() ? "" : " ") + p2p::socket_addr_text(a);
  node->env->log(fmt::format("link: добавляю {} адреса [{}]", id, where));
  // Under way until the pairing's own outcome (a toast or an error about "pair") replaces it.
  emit_ui_event(*node, Json{{"about", "pair"}, {"pending", true}, {"text", "Соединяюсь с устройством…"}, {"type", "toast"}});
  const bool already = is_own_device(*node, id);

  if (!already) pair_out_save(*node, PairOut{id, parts.address, link_now_ms(*node)});
  Json request = hello_request(*node, parts.code, id);
  bool sent = false;
  auto asked = hello_exchange(node, *addr, std::move(request), &sent);
  Result<Json> answer = co_await std::move(asked);
  if (!answer) {
    // A refusal in words is final, and so is a request that never left; one lost after
    // it left leaves it open whether the other side took the code.
    if (!already && sent && !answer.error().is(ErrorKind::kDenied)) *undecided = true;
    else pair_out_remove(*node);
    co_return fail(std::move(answer).error());
  }
  test_pair_crash_point("answered");
  auto stored = pair_store(*node, id, parts.address, *answer, already);
  pair_out_remove(*node);
  co_return stored;
}

// What follows a stored pairing on this side.
asio::awaitable<void> pair_done(Link node, const std::string& name) {
  emit_toast(*node, fmt::format("Устройство «{}» добавлено", name), "pair");
  publish_link_state(*node);
  const std::string me = own_id(*node);
  push_topo(*node, me);
  push_tarni_settings(*node, me);
  co_await device_check(node);
}

// Finishes (or undoes) a pairing this device started and whose answer it never stored:
// a hello without a code, which the other side answers as it answers an own device. A
// refusal undoes it; no answer is tried again with growing pauses up to the bound.
asio::awaitable<void> pair_finish(Link node, PairOut out) {
  auto addr = p2p::Ticket::parse(out.address);
  const uint64_t limit = static_cast<uint64_t>(pair_confirm_limit().count());
  std::chrono::milliseconds pause(500);
  for (;;) {
    if (!addr || is_own_device(*node, out.id)) break;
    auto asked = hello_exchange(node, *addr, hello_request(*node, "", out.id));
    Result<Json> answer = co_await std::move(asked);
    if (answer) {
      auto stored = pair_store(*node, out.id, out.address, *answer, false);
      pair_out_remove(*node);
      if (!stored) break;
      node->env->log(fmt::format("link: привязка {} завершена после сбоя", short_id(out.id)));
      node->env->journal("device", fmt::format("Привязка устройства «{}» завершена", *stored),
                         "начата до сбоя, завершена после перезапуска");
      co_await pair_done(node, *stored);
      co_return;
    }
    const uint64_t now = link_now_ms(*node);
    if (answer.error().is(ErrorKind::kDenied) || now < out.at_ms || now - out.at_ms >= limit) {
      pair_out_remove(*node);
      node->env->log(fmt::format("link: привязка {} отменена: {:#}", short_id(out.id), answer.error()));
      node->env->journal("device", "Привязка устройства отменена",
                         fmt::format("{}: {}", short_id(out.id), answer.error().long_text()));
      co_return;
    }
    co_await sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(30));
  }
  pair_out_remove(*node);
}

}  // namespace

PairText pair_text_split(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  auto at = t.find(kPairMarker);
  if (at == std::string_view::npos) return PairText{std::string(t), ""};
  return PairText{std::string(t.substr(0, at)), std::string(trim_unicode_space(t.substr(at + kPairMarker.size())))};
}

Json own_device_card(LinkNode& node) { return Json{{"name", device_name(node)}, {"platform", kStatePlatform}}; }

void peer_upsert(LinkNode& node, std::string_view id, std::string_view name, std::string_view platform,
                 std::string_view ticket) {
  {
    std::lock_guard lock(node.peers_mu);
    auto it = std::find_if(node.peers.begin(), node.peers.end(), [&](const Peer& p) { return p.id == id; });
    if (it != node.peers.end()) {
      if (!name.empty()) it->name = std::string(name);
      if (!platform.empty()) it->platform = std::string(platform);
      if (!ticket.empty()) it->ticket = std::string(ticket);
    } else {
      node.peers.push_back(Peer{std::string(id), name.empty() ? short_id(id) : std::string(name),
                                std::string(platform), std::string(ticket)});
    }
  }
  peers_save(node);
}

void topo_set_own_parent(LinkNode& node, std::string_view id) {
  const std::string me = own_id(node);
  {
    std::lock_guard lock(node.topo_mu);
    auto it = node.topo.find(me);
    if (it != node.topo.end()) {
      if (it->second.parent == id) return;
      it->second.parent = std::string(id);
      it->second.ver = next_ver(it->second.ver, link_now_ms(node));
    }
  }
  topo_save(node);
}

bool pair_code_take(LinkNode& node, std::string_view code) {
  if (code.empty()) return false;
  const MonoTime now = node.clock->mono_now();
  std::lock_guard lock(node.pairing_mu);
  if (!node.pairing) return false;
  const MonoDuration age = now > node.pairing->made ? now - node.pairing->made : MonoDuration::zero();
  if (age >= kPairCodeLife) return false;
  if (!equal_ct(node.pairing->code, code)) return false;
  node.pairing.reset();
  return true;
}

std::optional<std::string> pair_ticket_file(LinkNode& node) {
  if (!node.env->headless() || !own_device_ids(node).empty()) return std::nullopt;
  auto text = read_file(node.data_dir / "pair.txt", 4096);
  if (!text) return std::nullopt;
  std::string_view t = *text;
  auto at = t.find(kPairMarker);
  if (at == std::string_view::npos) return std::nullopt;
  // The file's code as it stands: one carried over from an earlier run need not be of
  // the form this device makes.
  std::string code(trim_unicode_space(t.substr(at + kPairMarker.size())));
  if (code.empty()) return std::nullopt;
  return code;
}

asio::awaitable<void> pair_by_ticket(Link node, std::string text) {
  bool undecided = false;
  auto run = pair_run(node, std::move(text), &undecided);
  Result<std::string> paired = co_await std::move(run);
  if (!paired) {
    node->env->log(fmt::format("link: не добавлено: {:#}", paired.error()));
    node->env->journal("error", "Устройство не добавлено", paired.error().long_text());
    emit_error(*node, fmt::format("Не удалось добавить устройство: {:#}", paired.error()), "pair");
    if (undecided) {
      if (auto out = pair_out_load(*node)) co_await pair_finish(node, std::move(*out));
    }
    co_return;
  }
  const std::string& name = *paired;
  node->env->log(fmt::format("link: устройство «{}» добавлено", name));
  node->env->journal("device", fmt::format("Добавлено устройство «{}»", name), "сканирован QR");
  co_await pair_done(node, name);
}

std::chrono::milliseconds pair_confirm_limit() {
  static const std::chrono::milliseconds limit = [] {
    std::chrono::milliseconds out = kPairConfirmLimit;
    if (const char* v = std::getenv("KORVEL_TEST_PAIR_CONFIRM_MS"); v != nullptr && *v != '\0') {
      char* end = nullptr;
      unsigned long long ms = std::strtoull(v, &end, 10);
      // Only shorter: a test never makes the bound weaker.
      if (end != v && *end == '\0' && ms > 0 && std::chrono::milliseconds(ms) < out) out = std::chrono::milliseconds(ms);
    }
    return out;
  }();
  return limit;
}

void test_pair_crash_point(std::string_view step) {
  const char* v = std::getenv("KORVEL_TEST_PAIR_CRASH");
  if (v == nullptr || step != v) return;
  std::fflush(nullptr);
  ::raise(SIGKILL);
}

void pair_pending_load(LinkNode& node) {
  const auto path = node.data_dir / kPairInFile;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  std::vector<PairPending> list;
  bool ok = false;
  if (auto text = read_file(path, kPairFileMax)) {
    if (auto doc = json::parse(*text); doc && doc->is_array()) {
      ok = true;
      for (const auto& item : *doc) {
        auto rd = json::Reader::over(item);
        if (!rd) continue;
        auto id = rd->text("id");
        auto name = rd->text("name");
        auto at = rd->integer<uint64_t>("at");
        if (id && name && at) list.push_back(PairPending{*id, *name, *at});
      }
    }
  }
  if (!ok) {
    // Unreadable: the devices in it stay paired, as before this list existed.
    node.env->log(fmt::format("link: {} не читается и удалён", kPairInFile));
    std::filesystem::remove(path, ec);
    return;
  }
  std::lock_guard lock(node.pair_pending_mu);
  node.pair_pending = std::move(list);
}

void pair_pending_confirm(LinkNode& node, std::string_view peer) {
  std::optional<PairPending> confirmed;
  {
    std::lock_guard lock(node.pair_pending_mu);
    auto it = std::find_if(node.pair_pending.begin(), node.pair_pending.end(),
                           [&](const PairPending& p) { return p.id == peer; });
    if (it == node.pair_pending.end()) return;
    confirmed = std::move(*it);
    node.pair_pending.erase(it);
  }
  // The request may be the hello that finishes a pairing cut by a crash: the device
  // stores it only once the answer is in, and tells this side's checks «устройство не
  // добавлено» until then. Heard from just now, it is not checked for a while.
  device_fresh_stamp(node, peer);
  // A check that asked it before it had stored the pairing found «устройство не добавлено»
  // and shows it off line: the next check runs now rather than a minute later.
  node.connector_wake.notify_one();
  pair_in_save(node);
  node.env->log(fmt::format("link: привязка {} подтверждена", short_id(confirmed->id)));
  node.env->journal("device", fmt::format("Привязка устройства «{}» подтверждена", confirmed->name),
                    "устройство отозвалось как своё");
}

bool pair_pending_has(LinkNode& node, std::string_view peer) {
  std::lock_guard lock(node.pair_pending_mu);
  return std::any_of(node.pair_pending.begin(), node.pair_pending.end(),
                     [&](const PairPending& p) { return p.id == peer; });
}

void pairing_recover_start(const Link& node) {
  spawn(node->executor, pair_pending_watch(node), "link pairing confirm watch");
  if (auto out = pair_out_load(*node)) spawn(node->executor, pair_finish(node, std::move(*out)), "link pairing finish");
}

Json pair_hello_serve(LinkNode& node, std::string_view peer, const Json& request) {
  const std::string who = short_id(peer);
  // A removed device is still listed as a peer, but only a new code pairs it again.
  const bool already = is_live_own_device(node, peer);
  bool by_file = false;
  if (!already) {
    std::optional<std::string> file_code = pair_ticket_file(node);
    const std::string given = json::member_as<std::string>(request, "pair").value_or("");
    bool accepted = pair_code_take(node, given);
    if (!accepted && file_code && !given.empty() && equal_ct(*file_code, given)) {
      accepted = true;
      by_file = true;
    }
    if (!accepted) {
      node.env->log(fmt::format("link: знакомство от {} отклонено: ключ привязки неверный или устарел", who));
      // Folded per peer, so that a stranger's flood cannot push the other entries out.
      node.env->journal_repeat("security", "Отклонено подключение по устаревшему QR", who, "hello:" + std::string(peer),
                               kJournalRepeatWindow);
      return Json{{"error", kPairStaleText}};
    }
    Json comm = request.is_object() && request.contains("comm") ? request.at("comm") : Json();
    Result<bool> checked = communicator_pair_check(node, comm);
    if (!checked) {
      const std::string why = checked.error().long_text();
      node.env->log(fmt::format("link: знакомство от {} отклонено: {}", who, why));
      node.env->journal_repeat("security", "Отклонено подключение устройства: разные профили Коммуникатора", who,
                               "hello-profile:" + std::string(peer), kJournalRepeatWindow);
      return Json{{"error", why}};
    }
  }
  auto [name, platform] = card_of(request);
  node.env->log(fmt::format("link: знакомство от «{}» ({}) {}", name, platform, who));
  // Until it is heard from as an own device, the device stays on the list of those that
  // may never have stored this pairing.
  if (!already) pair_pending_add(node, peer, name);
  if (!already) topo_remove(node, peer);
  peer_upsert(node, peer, name, platform, "");
  if (auto recs = received_records(node, request, !already)) (void)topo_merge(node, *recs);
  Json tarni = request.is_object() && request.contains("tarni") ? request.at("tarni") : Json();
  if (tarni_settings_merge(node, tarni)) push_tarni_settings(node, std::string(peer));
  publish_link_state(node);
  push_topo(node, std::string(peer));
  if (by_file) {
    std::error_code ec;
    std::filesystem::remove(node.data_dir / "pair.txt", ec);
    node.env->journal(kJournalSecurity, fmt::format("Владелец сервера привязан: «{}»", name), "");
    const std::string own_name = clean_peer_text(device_name(node), kPeerNameMax);
    std::string line = fmt::format(
        "Korvel Veko: сервер привязан к устройству «{}». Управление — в Korvel Veko: «Устройства» → «{}» → "
        "«Управлять домом».\n",
        name, own_name);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (!already) {
    emit_toast(node, fmt::format("Устройство «{}» добавлено", name));
    node.connector_wake.notify_one();
    test_pair_crash_point("accepted");
  }
  return Json{{"device", own_device_card(node)},
              {"recs", topo_request_json(topo_snapshot(node)).at("recs")},
              {"tarni", storage_settings_to_json(tarni_settings(node))},
              {"comm", communicator_summary(node)}};
}

// ---- the communicator's part ------------------------------------------------------------------

Json communicator_summary(LinkNode& node) {
  if (node.env->headless()) return Json{{"none", true}};
  if (const auto* profiles = node.published<PairingPeerSummary>()) return profiles->summary(node);
  return Json::object();
}

Result<bool> communicator_pair_check(LinkNode& node, const Json& other) {
  if (const auto* profiles = node.published<PairingPeerSummary>()) return profiles->check(node, other);
  return false;
}

void communicator_ask_choice(LinkNode& node, std::string_view id, std::string_view name, const Json& other) {
  if (const auto* profiles = node.published<PairingPeerSummary>()) profiles->ask_choice(node, id, name, other);
}

}  // namespace korvel
