// The diagnosis of the delivery chain to one contact ("comm_diag"): this device, the own
// devices, the contact's record, then each of its devices (address, reach, device list,
// the online notice), the presence lines and the contact's lines of comm.log; one event
// per line as soon as it is known, then the end event.
#include <algorithm>
#include <cmath>
#include <map>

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

void line(LinkNode& node, std::string_view id, std::string_view sec, std::string text, std::optional<bool> ok) {
  emit_ui_event(node, Json{{"id", id},
                           {"ok", ok ? Json(*ok) : Json()},
                           {"sec", sec},
                           {"text", std::move(text)},
                           {"type", "comm_diag"}});
}

void done(LinkNode& node, std::string_view id) {
  emit_ui_event(node, Json{{"done", true}, {"id", id}, {"type", "comm_diag"}});
}

std::string device_label(const Json& contact, const std::map<std::string, std::string>& names,
                         const std::string& device_id) {
  auto it = names.find(device_id);
  const std::string name = it != names.end() ? it->second : std::string("устройство");
  const bool from_qr = contact.contains("endpoint") && contact["endpoint"] == device_id;
  return fmt::format("{} собеседника{}", presence_capitalized(name), from_qr ? ", из QR" : "");
}

bool short_hex_at(std::string_view text, size_t at) {
  constexpr std::string_view kEllipsis = "…";
  if (at + 10 + kEllipsis.size() > text.size()) return false;
  for (size_t i = at; i < at + 10; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return text.substr(at + 10, kEllipsis.size()) == kEllipsis;
}

// A line of comm.log as a person reads it: the contact and the devices by name, other
// ids (of messages and queued items) left out; the words around them still read whole.
std::string in_words(std::string_view line, const std::map<std::string, std::string>& names) {
  std::string out;
  for (size_t at = 0; at < line.size();) {
    const bool starts = at == 0 || line[at - 1] == ' ' || line[at - 1] == '(';
    if (starts && short_hex_at(line, at)) {
      const std::string_view id = line.substr(at, 10 + std::string_view("…").size());
      if (auto it = names.find(std::string(id)); it != names.end()) {
        out += it->second;
      } else if (!out.empty() && out.back() == ' ') {
        out.pop_back();
      }
      at += id.size();
      continue;
    }
    out += line[at++];
  }
  return out;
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
  std::string_view words = "запись контакта неполная";
  if (state == "incoming") words = "его заявка ждёт вашего ответа";
  if (state == "pending") words = "ваша заявка ждёт его ответа";
  if (state == "declined") words = "заявка отклонена";
  if (state == "removed") words = "контакт удалён";
  line(node, id, kSecSeen, fmt::format("Контакт не подтверждён: {}", words), false);
}

asio::awaitable<void> check_device(Link node, std::string id, const ContactContext& ctx,
                                   const std::map<std::string, std::string>& device_names, std::string device_id) {
  const std::string cid = json::text_or_empty(ctx.contact, "id");
  const std::string label = device_label(ctx.contact, device_names, device_id);
  auto addr = contact_device_addr(ctx.contact, device_id);
  if (!addr) {
    line(*node, id, kSecSeen, fmt::format("{}: {:#}", label, addr.error()), false);
    co_return;
  }
  postman_conn_close(*node, device_id);
  const MonoTime start = node->clock->mono_now();
  auto conn = co_await postman_dial(node, *addr);
  if (!conn) {
    line(*node, id, kSecSeen,
         fmt::format("{}: не видно — {}. Приложение у собеседника закрыто или телефон спит (push контакту ещё нет)",
                     label, conn.error()),
         false);
    co_return;
  }
  line(*node, id, kSecSeen,
       fmt::format("{}: видно — соединение за {} мс, {}", label, ms_since(*node, start), conn_path_text(*conn)), true);
  postman_forget_device_list(*node, cid, device_id);
  DeviceListInputs inputs{ctx.contact, ctx.my_id, ctx.own_devices};
  auto listed = co_await postman_send_device_list(node, cid, std::move(inputs), *addr);
  if (!listed) {
    line(*node, id, kSecSeen, fmt::format("{}: список моих устройств не принят — {}", label, listed.error().message()),
         false);
    co_return;
  }
  const bool old = !*listed;
  if (old) {
    line(*node, id, kSecSeen,
         fmt::format("{}: старая версия (до 0.60) — знает только моё устройство из QR; с этого устройства сообщения ей "
                     "не дойдут, нужно обновить",
                     label),
         false);
  } else {
    line(*node, id, kSecSeen, fmt::format("{}: версия 0.60 или новее — мои устройства приняты", label), true);
  }
  Json here = {{"t", "here"}};
  if (auto st = presence_status_for(*node, ctx.contact)) here["st"] = std::move(*st);
  const MonoTime asked = node->clock->mono_now();
  PmResult answer = co_await postman_connection(node, std::move(*addr), std::move(here));
  if (answer) {
    line(*node, id, kSecSeen,
         fmt::format("{}: признаёт это устройство, ответ за {} мс — сообщения отсюда принимаются", label,
                     ms_since(*node, asked)),
         true);
    co_return;
  }
  const std::string& e = answer.error().message();
  if (answer.error().has_code(kCodeUnknownRequest)) {
    line(*node, id, kSecSeen, fmt::format("{}: очень старая версия (не знает «я на связи»)", label), false);
    co_return;
  }
  // A version that knows no device list takes messages only from the device of its QR:
  // that explains its refusal of a sender it does not count among the contact's devices.
  const bool note = old && answer.error().has_code(kChatCodeNotContact);
  line(*node, id, kSecSeen,
       fmt::format("{}: отказ — {}{}", label, e, note ? " (старая версия знает только устройство из QR)" : ""), false);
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
       fmt::format("Это устройство: «{}» (Veko {}), «Почтальон» работает", device_name_of(*node, me), kCoreVersion),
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
  // One naming for the checks, the presence lines and the log lines.
  const std::map<std::string, std::string> device_names = presence_device_names_by_id(presence_device_list(ctx->contact));
  for (const std::string& device_id : ids) co_await check_device(node, contact_id, *ctx, device_names, device_id);
  // The lines follow the record just read, also when no view of it was asked for yet.
  presence_note_contact(*node, ctx->contact, presence_is_family(*node, ctx->contact));
  for (std::string& text : presence_device_lines(*node, cid, device_names)) {
    line(*node, contact_id, kSecSeen, std::move(text), std::nullopt);
  }
  std::vector<std::string> logged = co_await run_blocking(contact_log_lines, node, short_id(cid));
  std::map<std::string, std::string> names;
  for (const auto& [device, name] : device_names) names.emplace(short_id(device), "«" + name + "»");
  for (const Json& d : ctx->own_devices) {
    const std::string dev = json::text_or_empty(d, "id");
    if (!dev.empty()) names.emplace(short_id(dev), "«" + device_name_of(*node, dev) + "»");
  }
  const std::string nick = contact_shown_nick(json::text_or_empty(ctx->contact, "nick"));
  std::vector<std::string> messages, notices;
  for (std::string& l : logged) {
    // Each line names the contact by its short id, which its nick replaces.
    std::string shown = l;
    if (const size_t at = shown.find(short_id(cid)); at != std::string::npos) {
      shown.replace(at, short_id(cid).size(), "«" + nick + "»");
    }
    shown = in_words(shown, names);
    // comm.log gives text only: a line about a notice is known by its word.
    (l.find(kCommLogNoticeWord) != std::string::npos ? notices : messages).push_back(std::move(shown));
  }
  if (messages.empty()) line(*node, contact_id, "Сообщения", "Записей о сообщениях нет", std::nullopt);
  for (std::string& l : messages) line(*node, contact_id, "Сообщения", std::move(l), std::nullopt);
  if (notices.empty()) line(*node, contact_id, "Уведомления", "Записей об уведомлениях нет", std::nullopt);
  for (std::string& l : notices) line(*node, contact_id, "Уведомления", std::move(l), std::nullopt);
  done(*node, contact_id);
}

}  // namespace korvel
