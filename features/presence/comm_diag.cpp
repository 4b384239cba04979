// The diagnosis of the delivery chain to one contact ("comm_diag"): this device, the own
// devices, the contact's record, then each of its devices (address, reach, device list,
// the online notice), the presence lines and the contact's lines of comm.log; one event
// per line as soon as it is known, then the end event.
#include <cmath>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/link/comm_log.h"
#include "core/link/device_connect.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/peer_answer.h"
#include "core/link/ui_events.h"
#include "core/version.h"
#include "features/chat/chat.h"
#include "features/contacts/contacts.h"
#include "features/delivery/delivery.h"
#include "features/presence/presence_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kSecSeen = "Видимость";
constexpr size_t kTailLines = 4000;
constexpr size_t kShownLines = 120;

// One report line; `beside` adds the fields a page names things by (a device's "device"
// id, a status line's "pri", the own devices a log line names), never words of the text.
void line(LinkNode& node, std::string_view id, std::string_view sec, std::string text, std::optional<bool> ok,
          Json beside = Json::object()) {
  Json event{
      {"id", id}, {"ok", ok ? Json(*ok) : Json()}, {"sec", sec}, {"text", std::move(text)}, {"type", "comm_diag"}};
  for (auto& [key, value] : beside.items()) event.emplace(key, std::move(value));
  emit_ui_event(node, std::move(event));
}

void device_line(LinkNode& node, std::string_view id, std::string text, bool ok, const std::string& device_id) {
  line(node, id, kSecSeen, std::move(text), ok, Json{{"device", device_id}});
}

void done(LinkNode& node, std::string_view id) {
  emit_ui_event(node, Json{{"done", true}, {"id", id}, {"type", "comm_diag"}});
}

// "{kind} {short id}{suffix}": the kind by the device's "app" in the contact's list.
std::string device_label(const Json& contact, const std::string& device_id) {
  std::string kind = "устройство";
  if (contact.contains("devices") && contact["devices"].is_array()) {
    for (const Json& d : contact["devices"]) {
      if (!d.is_object() || !d.contains("id") || d["id"] != device_id) continue;
      if (d.contains("app") && d["app"].is_string()) kind = d["app"] == "mirel" ? "Mirel" : "Veko";
      break;
    }
  }
  const bool from_qr = contact.contains("endpoint") && contact["endpoint"] == device_id;
  return fmt::format("{} {}{}", kind, short_id(device_id), from_qr ? ", из QR" : "");
}

int64_t ms_since(LinkNode& node, MonoTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(node.clock->mono_now() - start).count();
}

void own_device_lines(LinkNode& node, std::string_view id, const Json& own_devices) {
  if (!own_devices.is_array()) return;
  const std::string me = own_id(node);
  for (const Json& d : own_devices) {
    const std::string dev = json::text_or_empty(d, "id");
    if (dev == me) continue;
    std::optional<LinkCheckView> check;
    {
      std::lock_guard lock(node.status_mu);
      auto it = node.status.find(dev);
      if (it != node.status.end() && it->second.checked_at) check = it->second;
    }
    const std::string name = device_name_of(node, dev);
    if (!check) {
      line(node, id, kSecSeen, fmt::format("Моё «{}» — ещё не проверялось", name), std::nullopt);
    } else if (check->online) {
      const double rtt = std::isfinite(check->rtt_ms) ? check->rtt_ms : 0.0;
      line(node, id, kSecSeen, fmt::format("Моё «{}» — на связи, {:.0f} мс, {}", name, rtt, check->path), true);
    } else {
      line(node, id, kSecSeen, fmt::format("Моё «{}» — нет связи: {}", name, check->error), false);
    }
  }
}

void contact_state_line(LinkNode& node, std::string_view id, const Json& contact) {
  const std::string state = json::text_or_empty(contact, "state");
  const bool active = contact.contains("state") && contact["state"] == "active";
  if (active) {
    if (contact.contains("blocked") && contact["blocked"] == true) {
      line(node, id, kSecSeen, "Контакт заблокирован у вас — ему ничего не отправляется", false);
    }
    return;
  }
  line(node, id, kSecSeen, fmt::format("Контакт не подтверждён (состояние «{}»)", state), false,
       Json{{"state", state}});
}

asio::awaitable<void> check_device(Link node, std::string id, const ContactContext& ctx, std::string device_id) {
  const std::string cid = json::text_or_empty(ctx.contact, "id");
  const std::string label = device_label(ctx.contact, device_id);
  const auto say = [&](std::string text, bool ok) { device_line(*node, id, std::move(text), ok, device_id); };
  auto addr = contact_device_addr(ctx.contact, device_id);
  if (!addr) {
    say(fmt::format("{}: {:#}", label, addr.error()), false);
    co_return;
  }
  postman_conn_close(*node, device_id);
  const MonoTime start = node->clock->mono_now();
  auto conn = co_await postman_dial(node, *addr);
  if (!conn) {
    say(fmt::format("{}: не видно — {}. Приложение у собеседника закрыто или телефон спит (push контакту ещё нет)",
                     label, conn.error()),
         false);
    co_return;
  }
  say(fmt::format("{}: видно — соединение за {} мс, {}", label, ms_since(*node, start), conn_path_text(*conn)), true);
  postman_forget_device_list(*node, cid, device_id);
  DeviceListInputs inputs{ctx.contact, ctx.my_id, ctx.own_devices};
  auto listed = co_await postman_send_device_list(node, cid, std::move(inputs), *addr);
  if (!listed) {
    say(fmt::format("{}: список моих устройств не принят — {:#}", label, listed.error()), false);
    co_return;
  }
  const bool old = !*listed;
  if (old) {
    say(fmt::format("{}: старая версия (до 0.60) — знает только моё устройство из QR; с этого устройства сообщения ей "
                     "не дойдут, нужно обновить",
                     label),
         false);
  } else {
    say(fmt::format("{}: версия 0.60 или новее — мои устройства приняты", label), true);
  }
  Json here = {{"t", "here"}};
  if (auto st = presence_status_for(*node, ctx.contact)) here["st"] = std::move(*st);
  const MonoTime asked = node->clock->mono_now();
  PmResult answer = co_await postman_connection(node, std::move(*addr), std::move(here));
  if (answer) {
    say(fmt::format("{}: признаёт это устройство, ответ за {} мс — сообщения отсюда принимаются", label,
                     ms_since(*node, asked)),
         true);
    co_return;
  }
  if (answer.error().has_code(kCodeUnknownRequest)) {
    say(fmt::format("{}: очень старая версия (не знает «я на связи»)", label), false);
    co_return;
  }
  // A version that knows no device list takes messages only from the device of its QR:
  // that explains its refusal of a sender it does not count among the contact's devices.
  const bool note = old && answer.error().has_code(kChatCodeNotContact);
  say(fmt::format("{}: отказ — {:#}{}", label, answer.error(),
                  note ? " (старая версия знает только устройство из QR)" : ""),
      false);
}

// The contact's lines among the last lines of comm.log, at most kShownLines, oldest first.
std::vector<std::string> contact_log_lines(Link node, std::string needle) {
  const std::string tail = comm_log_tail(*node, kTailLines);
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= tail.size() && !tail.empty()) {
    size_t end = tail.find('\n', at);
    if (end == std::string::npos) end = tail.size();
    std::string_view l(tail.data() + at, end - at);
    if (l.find(needle) != std::string_view::npos) out.emplace_back(l);
    at = end + 1;
  }
  if (out.size() > kShownLines) out.erase(out.begin(), out.end() - kShownLines);
  return out;
}

}  // namespace

std::string comm_log_tail(LinkNode& node, size_t n) {
  auto text = read_file(node.data_dir / kCommLogName);
  if (!text) return {};
  // One bad byte must not blank the whole report: it is replaced, not refused.
  const std::string all = utf8_sanitize(*text);
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    std::string_view l(all.data() + at, end - at);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    at = end + 1;
  }
  const size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

asio::awaitable<void> comm_diag_run(Link node, std::string contact_id) {
  Result<ContactContext> ctx =
      co_await run_blocking([](Link n, std::string id) { return comm_diag_context(*n, id); }, node, contact_id);
  if (!ctx) {
    line(*node, contact_id, kSecSeen, fmt::format("{:#}", ctx.error()), false);
    done(*node, contact_id);
    co_return;
  }
  const std::string cid = json::text_or_empty(ctx->contact, "id");
  comm_log(*node, fmt::format("{}: проверка связи (журнал переписки)", short_id(cid)));
  const std::string me = own_id(*node);
  line(*node, contact_id, kSecSeen,
       fmt::format("Это устройство: {} ({}, Veko {}), «Почтальон» работает", device_name_of(*node, me), short_id(me),
                   kCoreVersion),
       true);
  own_device_lines(*node, contact_id, ctx->own_devices);
  contact_state_line(*node, contact_id, ctx->contact);
  const std::vector<std::string> ids = contact_device_ids(ctx->contact);
  if (ctx->contact.contains("devices") && ctx->contact["devices"].is_array() && !ctx->contact["devices"].empty()) {
    line(*node, contact_id, kSecSeen, fmt::format("Устройств собеседника известно: {} (из его списка)", ids.size()),
         std::nullopt);
  } else {
    line(*node, contact_id, kSecSeen,
         "Списка устройств собеседника нет — известно только устройство, которым обменялись QR", std::nullopt);
  }
  for (const std::string& device_id : ids) co_await check_device(node, contact_id, *ctx, device_id);
  // The lines follow the record just read, also when no view of it was asked for yet.
  presence_note_contact(*node, ctx->contact, presence_is_family(*node, ctx->contact));
  for (PresenceLine& l : presence_device_lines(*node, cid)) {
    Json beside{{"device", l.device["id"]}};
    if (l.device.contains("pri")) beside["pri"] = l.device["pri"];
    line(*node, contact_id, kSecSeen, std::move(l.text), std::nullopt, std::move(beside));
  }
  std::vector<std::string> logged = co_await run_blocking(contact_log_lines, node, short_id(cid));
  // The devices the lines may name by short id: the contact's, and the own ones with their
  // names, so that a page can name them beside a line that stays as it was logged.
  std::vector<std::pair<std::string, Json>> known;
  for (const std::string& device_id : ids) known.emplace_back(short_id(device_id), Json{{"id", device_id}});
  for (const Json& d : ctx->own_devices) {
    const std::string dev = json::text_or_empty(d, "id");
    if (dev.empty()) continue;
    known.emplace_back(short_id(dev), Json{{"id", dev}, {"name", device_name_of(*node, dev)}, {"own", true}});
  }
  std::vector<std::pair<std::string, Json>> messages, notices;
  for (std::string& l : logged) {
    Json named = Json::array();
    for (const auto& [short_form, device] : known) {
      if (l.find(short_form) != std::string::npos) named.push_back(device);
    }
    // comm.log gives text only: a line about a notice is known by its word.
    auto& to = l.find(kCommLogNoticeWord) != std::string::npos ? notices : messages;
    to.emplace_back(std::move(l), named.empty() ? Json::object() : Json{{"devices", std::move(named)}});
  }
  if (messages.empty()) line(*node, contact_id, "Сообщения", "Записей о сообщениях нет", std::nullopt);
  for (auto& [l, beside] : messages) {
    line(*node, contact_id, "Сообщения", std::move(l), std::nullopt, std::move(beside));
  }
  if (notices.empty()) line(*node, contact_id, "Уведомления", "Записей об уведомлениях нет", std::nullopt);
  for (auto& [l, beside] : notices) {
    line(*node, contact_id, "Уведомления", std::move(l), std::nullopt, std::move(beside));
  }
  done(*node, contact_id);
}

}  // namespace korvel
