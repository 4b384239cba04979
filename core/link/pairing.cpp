#include "core/link/pairing.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/config.h"
#include "core/crypto.h"
#include "core/diag.h"
#include "core/journal.h"
#include "core/link/common.h"
#include "core/link/devices.h"
#include "core/link/framed.h"
#include "core/link/link_conn.h"
#include "core/link/link_state.h"
#include "core/link/own_request.h"
#include "core/link/ping.h"
#include "core/link/send_file.h"
#include "core/link/settings.h"
#include "core/link/tarni.h"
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

Json hello_request(LinkNode& node, const std::string& code) {
  return Json{{"t", "hello"},
              {"pair", code},
              {"device", own_device_card(node)},
              {"recs", topo_request_json(topo_snapshot(node)).at("recs")},
              {"tarni", storage_settings_to_json(tarni_settings(node))},
              {"comm", communicator_summary(node)}};
}

// One request on a connection of its own to the ticket's address: the scanned device is
// not a peer yet, so the cached own-device connections are not used.
asio::awaitable<Result<Json>> hello_exchange(Link node, p2p::NodeAddr addr, Json request) {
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
  auto exchange = [](p2p::Connection c, Json req) -> asio::awaitable<Result<Json>> {
    auto bi = co_await c.open_bi();
    if (!bi) co_return fail(std::move(bi).error());
    Status sent = co_await send_json(bi->first, req);
    if (!sent) co_return fail(std::move(sent).error());
    (void)bi->first.finish();
    co_return co_await recv_json(bi->second);
  };
  auto asked = exchange(connection, std::move(request));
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

// Steps of the client up to the stored result; the name of the paired device on success.
asio::awaitable<Result<std::string>> pair_run(Link node, std::string text) {
  PairText parts = pair_text_split(text);
  auto addr = p2p::Ticket::parse(parts.address);
  if (!addr) co_return fail(ErrorKind::kInvalid, "тикет не разобран: {}", addr.error().message());
  const std::string id = addr->id.to_hex();
  if (id == own_id(*node)) co_return fail(ErrorKind::kInvalid, "это QR этого же устройства");
  std::string where;
  for (const auto& a : addr->direct) where += (where.empty() ? "" : " ") + p2p::socket_addr_text(a);
  diag_log(fmt::format("link: добавляю {} адреса [{}]", id, where));
  emit_toast(*node, "Соединяюсь с устройством…");
  const bool already = is_own_device(*node, id);

  Json request = hello_request(*node, parts.code);
  auto asked = hello_exchange(node, *addr, std::move(request));
  Result<Json> answer = co_await std::move(asked);
  if (!answer) co_return fail(std::move(answer).error());

  auto [name, platform] = card_of(*answer);
  if (!already && answer->is_object() && answer->contains("comm")) {
    Result<bool> choice = communicator_pair_check(*node, answer->at("comm"));
    if (!choice) co_return fail(std::move(choice).error());
    if (*choice) communicator_ask_choice(*node, id, name, answer->at("comm"));
  }
  // Accepted: only now does the device become a peer, lose an old tombstone and become
  // this device's parent.
  topo_remove(*node, id);
  peer_upsert(*node, id, name, platform, parts.address);
  topo_set_own_parent(*node, id);
  if (auto recs = received_records(*node, *answer, true)) (void)topo_merge(*node, *recs);
  Json tarni = answer->is_object() && answer->contains("tarni") ? answer->at("tarni") : Json();
  (void)tarni_settings_merge(*node, tarni);
  co_return name;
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
  if (!is_headless() || !own_device_ids(node).empty()) return std::nullopt;
  auto text = read_file(node.data_dir / "pair.txt", 4096);
  if (!text) return std::nullopt;
  std::string_view t = *text;
  auto at = t.find(kPairMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string code(trim_unicode_space(t.substr(at + kPairMarker.size())));
  if (code.empty()) return std::nullopt;
  return code;
}

asio::awaitable<void> pair_by_ticket(Link node, std::string text) {
  auto run = pair_run(node, std::move(text));
  Result<std::string> paired = co_await std::move(run);
  if (!paired) {
    journal_append("error", "Устройство не добавлено", paired.error().long_text());
    emit_failure(*node, "Не удалось добавить устройство", paired.error());
    co_return;
  }
  const std::string& name = *paired;
  diag_log(fmt::format("link: устройство «{}» добавлено", name));
  journal_append("device", fmt::format("Добавлено устройство «{}»", name), "сканирован QR");
  emit_toast(*node, fmt::format("Устройство «{}» добавлено", name));
  publish_link_state(*node);
  const std::string me = own_id(*node);
  push_topo(*node, me);
  push_tarni_settings(*node, me);
  co_await device_check(node);
}

Json pair_hello_serve(LinkNode& node, std::string_view peer, const Json& request) {
  const std::string who = short_id(peer);
  const bool already = is_own_device(node, peer);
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
      diag_log(fmt::format("link: знакомство от {} отклонено: ключ привязки неверный или устарел", who));
      journal_append_security("Отклонено подключение по устаревшему QR", who);
      return Json{{"error", kPairStaleText}};
    }
    Json comm = request.is_object() && request.contains("comm") ? request.at("comm") : Json();
    Result<bool> checked = communicator_pair_check(node, comm);
    if (!checked) {
      const std::string why = checked.error().long_text();
      diag_log(fmt::format("link: знакомство от {} отклонено: {}", who, why));
      journal_append_security("Отклонено подключение устройства: разные профили Коммуникатора", who);
      return Json{{"error", why}};
    }
  }
  auto [name, platform] = card_of(request);
  diag_log(fmt::format("link: знакомство от «{}» ({}) {}", name, platform, who));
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
    journal_append_security(fmt::format("Владелец сервера привязан: «{}»", name), "");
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
  }
  return Json{{"device", own_device_card(node)},
              {"recs", topo_request_json(topo_snapshot(node)).at("recs")},
              {"tarni", storage_settings_to_json(tarni_settings(node))},
              {"comm", communicator_summary(node)}};
}

// ---- stand-ins ------------------------------------------------------------------------------

Json communicator_summary(LinkNode& node) {
  if (is_headless()) return Json{{"none", true}};
  if (auto summary = node.hooks().pairing.summary) return summary(node);
  return Json::object();
}

Result<bool> communicator_pair_check(LinkNode& node, const Json& other) {
  if (auto check = node.hooks().pairing.check) return check(node, other);
  return false;
}

void communicator_ask_choice(LinkNode& node, std::string_view id, std::string_view name, const Json& other) {
  if (auto ask = node.hooks().pairing.ask_choice) ask(node, id, name, other);
}

}  // namespace korvel
