// What the sender records about the copies of its queued messages ("held"), the notice
// that a copy reached the recipient ("box_done", both roles), the resend command and the
// count of what still waits to go out.
#include <chrono>

#include <fmt/format.h>

#include "core/link/comm_log.h"
#include "core/link/node.h"
#include "core/link/ui_events.h"
#include "features/boxes/boxes_internal.h"
#include "features/chat/chat.h"
#include "features/chat/chat_ports.h"

namespace korvel {
namespace {

using box::Json;

bool holder_listed(const Json* holders, std::string_view peer) {
  if (!holders || !holders->is_array()) return false;
  return std::any_of(holders->begin(), holders->end(),
                     [&](const Json& h) { return box::text_or_empty(h, "id") == peer; });
}

bool is_request_item(const Json& item) {
  const Json* req = box::member(item, "req");
  return req && req->is_object();
}


}  // namespace

void chat_update_set_box_state(LinkNode& node, std::string_view contact, const std::vector<std::string>& ids,
                               uint64_t held) {
  if (ids.empty()) return;
  ChatState* chat = chat_of(node);
  if (!chat) return;
  bool changed = false;
  Status written = chat_update(*chat, contact, [&](Json& messages, uint64_t&, Json&) -> Status {
    for (Json& m : messages) {
      if (!chat_msg_is_pending_out(ids, m)) continue;
      const Json* nohold = box::member(m, "nohold");
      if (box::whole(m, "held") == std::optional<uint64_t>(held) && (!nohold || nohold->is_null())) continue;
      m["held"] = held;
      m.erase("nohold");
      changed = true;
    }
    return {};
  });
  if (written && changed) chat_emit_update(*chat, contact);
}

Result<Json> box_done_received(LinkNode& node, std::string_view peer, const Json& request) {
  const std::string id = box::text_or_empty(request, "id");
  const std::string tag = box::text_or_empty(request, "tag");
  if (id.empty() || tag.empty()) return fail(ErrorKind::kInvalid, "неверный запрос");

  // Holder: only the copy's owner or one of its holders closes it.
  bool removed = false;
  TRY(box_change(node, [&](Json& list) -> Status {
    Json kept = Json::array();
    for (Json& e : list) {
      const bool match = box::text(e, "id") == std::optional<std::string>(id) &&
                         box::text(e, "tag") == std::optional<std::string>(tag) &&
                         (box::text_or_empty(e, "owner") == peer || holder_listed(box::member(e, "holders"), peer));
      if (match) {
        removed = true;
        continue;
      }
      kept.push_back(std::move(e));
    }
    list = std::move(kept);
    return {};
  }));
  if (removed) {
    if (box::valid_id(id)) {
      std::error_code ec;
      std::filesystem::remove(box_file_path(node, id), ec);
    }
    comm_log(node, fmt::format("пересылка: сообщение {} доставлено другим — копия убрана", box::cut(id)));
  }

  // Sender: only a holder of the message's copies says it was delivered.
  ChatState* chat = chat_of(node);
  if (!chat) return Json{{"ok", true}};
  auto item = chat_outbox_find_boxed(chat_outbox_items(*chat), id, tag);
  if (!item || !holder_listed(box::member(*box::member(*item, "box"), "holders"), peer)) return Json{{"ok", true}};
  const std::string contact = box::text_or_empty(*item, "contact");
  if (box::text_or_empty(*box::member(*item, "msg"), "kind") == "share_ask") {
    if (const auto* sharing = node.published<ChatSharingApi>()) {
      sharing->set_chat_state(node, id);
    } else {
      chat->feature_missing("обмен контактами");
    }
  }
  // The conversation first: a failure here leaves the item queued, so nothing is lost.
  TRY(chat_update(*chat, contact, [&](Json& messages, uint64_t&, Json&) -> Status {
    for (Json& m : messages) {
      if (box::text(m, "id") != std::optional<std::string>(id) || !box::is_true(m, "out")) continue;
      m["state"] = "sent";
      m.erase("held");
      m.erase("nohold");
      break;
    }
    return {};
  }));
  TRY(chat_outbox_update(*chat, [&](std::vector<Json>& items) {
    std::erase_if(items, [&](const Json& it) {
      const Json* msg = box::member(it, "msg");
      return !is_request_item(it) && msg && box::text(*msg, "id") == std::optional<std::string>(id);
    });
  }));
  {
    BoxesState& st = boxes_of(node);
    std::lock_guard lock(st.deposit_mu);
    st.tags.erase(id);
  }
  chat_emit_update(*chat, contact);
  comm_log(node, fmt::format("{}: сообщение {} — доставлено через Veko", box::cut(contact), box::cut(id)));
  return Json{{"ok", true}};
}

Status box_resend(LinkNode& node, std::string_view contact, std::string_view msg) {
  ChatState* chat = chat_of(node);
  if (!chat) return fail(ErrorKind::kUnsupported, "переписка ещё не поддерживается в этой сборке");
  const auto items = chat_outbox_items(*chat);
  const bool queued = std::any_of(items.begin(), items.end(), [&](const Json& it) {
    const Json* m = box::member(it, "msg");
    return box::text_or_empty(it, "contact") == contact && !is_request_item(it) && m &&
           box::text(*m, "id") == std::optional<std::string>(std::string(msg));
  });
  if (!queued) return fail(ErrorKind::kNotFound, "это сообщение уже не ждёт отправки");
  TRY(chat_update(*chat, contact, [&](Json& messages, uint64_t&, Json&) -> Status {
    for (Json& m : messages) {
      if (box::text(m, "id") != std::optional<std::string>(std::string(msg)) || !box::is_true(m, "out")) continue;
      m.erase("nohold");
      break;
    }
    return {};
  }));
  {
    BoxesState& st = boxes_of(node);
    std::lock_guard lock(st.deposit_mu);
    st.attempts.erase(std::string(msg));
  }
  chat_emit_update(*chat, contact);
  comm_log(node, fmt::format("{}: сообщение {} — отправить повторно", box::cut(contact), box::cut(msg)));
  if (const auto* postman = node.published<ChatPostmanApi>()) {
    postman->kick(node, contact, "отправить повторно", true);
  } else {
    chat->feature_missing("доставка сообщений");
  }
  return {};
}

void chat_emit_outbox(LinkNode& node, bool force) {
  ChatState* chat = chat_of(node);
  uint64_t n = 0;
  if (chat) {
    for (const Json& it : chat_outbox_items(*chat)) {
      const Json* msg = box::member(it, "msg");
      const auto contact = box::text(it, "contact");
      if (is_request_item(it) || !msg || !box::text(*msg, "id") || !contact || chat_is_group_id(*contact)) continue;
      const Json* boxrec = box::member(it, "box");
      const Json* holders = boxrec ? box::member(*boxrec, "holders") : nullptr;
      if (holders && holders->is_array() && !holders->empty()) continue;
      ++n;
    }
    const auto now = node.clock->wall_now();
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(chat_files_out_dir(*chat), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::error_code tec;
      const auto written = it->last_write_time(tec);
      if (tec) continue;
      const auto at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::file_clock::to_sys(written));
      if (at <= now && now - at < std::chrono::seconds(900)) ++n;
    }
  }
  BoxesState& st = boxes_of(node);
  {
    std::lock_guard lock(st.count_mu);
    if (!force && st.count_emitted && st.count_last == n) return;
    st.count_emitted = true;
    st.count_last = n;
  }
  emit_ui_event(node, Json{{"type", "comm_outbox"}, {"n", n}});
}

}  // namespace korvel
