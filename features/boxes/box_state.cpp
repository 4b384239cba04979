// What the sender records about the copies of its queued messages ("held"), the notice
// that a copy reached the recipient ("box_done", both roles), the resend command and the
// count of what still waits to go out.
#include <sys/stat.h>

#include <algorithm>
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

  // Holder: only the copy's owner or one of its holders closes it. A failed write is
  // ignored: the copy is removed in what was read. A list that cannot be read now removes
  // nothing (and is not written over). Either way the sender's role still runs.
  bool removed = false;
  (void)box_change(node, [&](Json& list) -> Status {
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
  });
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

namespace {

int64_t ns_of(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }


// The entries of `dir` whose last write is not in the future and less than 900 s old (a
// missing or unreadable folder counts 0), from the last listing while it still holds.
uint64_t recent_out_files(LinkNode& node, const std::filesystem::path& dir) {
  constexpr auto kRecent = std::chrono::seconds(900);
  // Read before the folder is, against the system's own clock, which stamps the folder
  // (the node's may be a test's).
  const int64_t real_now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  struct stat seen {};
  if (::stat(dir.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode)) return 0;
  const WallTime now = node.clock->wall_now();
  BoxesState& st = boxes_of(node);
  const auto same_folder = [&](const BoxesState::OutFilesSeen& f) {
    return f.valid && f.dev == seen.st_dev && f.ino == seen.st_ino && f.mtime_ns == ns_of(seen.st_mtim) &&
           f.ctime_ns == ns_of(seen.st_ctim) && now >= f.from && now < f.until;
  };
  {
    std::lock_guard lock(st.out_files_mu);
    if (same_folder(st.out_files)) return st.out_files.count;
  }
  BoxesState::OutFilesSeen out;
  out.from = now;
  out.until = WallTime::max();
  // Kept only for plain files (a subfolder or a link changes without the folder) and a
  // folder whose last change lies clearly before this listing: the file system's times
  // are coarse, and a change within the same tick would leave them as they are.
  bool keep = true;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code tec;
    if (!it->is_regular_file(tec) || it->is_symlink(tec)) keep = false;
    const auto written = it->last_write_time(tec);
    if (tec) {
      keep = false;
      continue;
    }
    const auto at = std::chrono::time_point_cast<WallTime::duration>(std::chrono::file_clock::to_sys(written));
    if (at > now) {
      out.until = std::min(out.until, at);
    } else if (now - at < kRecent) {
      ++out.count;
      out.until = std::min(out.until, at + kRecent);
    }
  }
  if (ec || std::max(ns_of(seen.st_mtim), ns_of(seen.st_ctim)) > real_now - st.out_files_settle.count()) keep = false;
  out.valid = keep;
  out.dev = static_cast<uint64_t>(seen.st_dev);
  out.ino = static_cast<uint64_t>(seen.st_ino);
  out.mtime_ns = ns_of(seen.st_mtim);
  out.ctime_ns = ns_of(seen.st_ctim);
  const uint64_t count = out.count;
  std::lock_guard lock(st.out_files_mu);
  st.out_files = out;
  return count;
}

}  // namespace

void chat_emit_outbox(LinkNode& node, bool force) {
  ChatState* chat = chat_of(node);
  uint64_t n = 0;
  if (chat) {
    chat_outbox_each(*chat, [&](const Json& it) {
      const Json* msg = box::member(it, "msg");
      const auto contact = box::text(it, "contact");
      if (is_request_item(it) || !msg || !box::text(*msg, "id") || !contact || chat_is_group_id(*contact)) return;
      const Json* boxrec = box::member(it, "box");
      const Json* holders = boxrec ? box::member(*boxrec, "holders") : nullptr;
      if (holders && holders->is_array() && !holders->empty()) return;
      ++n;
    });
    n += recent_out_files(node, chat_files_out_dir(*chat));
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
