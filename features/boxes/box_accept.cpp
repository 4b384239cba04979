// A holder takes a deposited copy ("box_put"): who may leave one, what it must look like,
// and how much room it may take.
#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/link/comm_log.h"
#include "core/link/node.h"
#include "core/link/own_devices.h"
#include "features/boxes/boxes_internal.h"
#include "features/contacts/contacts.h"

namespace korvel {
namespace {

using box::Json;

// The text is passed as an argument, not as the format string, so braces in it are harmless.
auto refuse(std::string_view text) { return fail(ErrorKind::kRefused, "{}", text); }

// Accepts 1 to 128 bytes of letters, digits, '_' and '-'; a value that is not a string fails
// before its text is touched.
bool token_ok(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Leaves out the entry about to be replaced, so depositing the same message again is not charged
// twice. An entry without a readable id still counts.
uint64_t used_without(const Json& list, std::string_view id) {
  uint64_t used = 0;
  for (const Json& e : list) {
    if (box::text(e, "id") != std::optional<std::string>(std::string(id))) used += box_entry_size(e);
  }
  return used;
}

// A depositor is an own device when the device tree holds a live record of it and it is
// paired: a paired device the tree does not know yet deposits as a contact's would.
bool own_depositor(LinkNode& node, std::string_view peer) {
  {
    // Held for the tree lookup only; the block ends, and the lock with it, before is_own_device is
    // called.
    std::lock_guard lock(node.topo_mu);
    auto it = node.topo.find(std::string(peer));
    if (it == node.topo.end() || it->second.removed) return false;
  }
  return is_own_device(node, peer);
}

}  // namespace

// Rebuilds each recipient from the known fields, so unknown ones never reach the stored entry. An
// element without a valid device key is skipped, a bad ticket or wake is dropped while its
// recipient stays, and a list that ends up empty, or was no array at all, is refused.
Result<Json> box_clean_recipients(const Json& value) {
  Json out = Json::array();
  if (value.is_array()) {
    size_t looked = 0;
    for (const Json& d : value) {
      // Counts elements looked at, not kept: invalid ones use up the limit too, which bounds the
      // work a long list can cause.
      if (looked++ == box::kRecipientsMax) break;
      auto id = box::text(d, "id");
      if (!id || !box::valid_device_key(*id)) continue;
      const std::string app = box::text_or_empty(d, "app");
      Json entry{{"id", *id}, {"app", app == "veko" || app == "mirel" ? app : std::string()}};
      if (const Json* t = box::member(d, "ticket"); t && box::ticket_device(*t)) entry["ticket"] = *t;
      if (const Json* w = box::member(d, "wake"); w && w->is_object()) {
        const Json* wid = box::member(*w, "id");
        const Json* wkey = box::member(*w, "key");
        // Kept whole or not at all: an id without its key, or the reverse, leaves the recipient
        // without "wake".
        if (wid && wkey && token_ok(*wid) && token_ok(*wkey)) entry["wake"] = Json{{"id", *wid}, {"key", *wkey}};
      }
      out.push_back(std::move(entry));
    }
  }
  if (out.empty()) return refuse("нет устройств получателя");
  return out;
}

// Checks the depositor first, then the request, then the room; only then is the entry stored
// through box_change, and the file bytes already on disk are compared last. "off" and "full" are
// ordinary answers, while a bad request or an unknown depositor gets an error.
Result<Json> box_accept_copy(LinkNode& node, std::string_view peer, const Json& request) {
  BoxesState& st = boxes_of(node);
  const BoxCfg cfg = box_load_config(st.data_dir);
  if (node.env->headless() || !cfg.on) return Json{{"off", true}};

  std::string kind;
  if (own_depositor(node, peer)) {
    kind = "своё устройство";
  } else {
    auto list = contacts_load(node);
    // When the contacts cannot be loaded, nobody can be told from a stranger, so the answer is
    // "off" rather than a refusal.
    if (!list) return Json{{"off", true}};
    if (!contact_find_by_device(*list, peer)) return refuse("вы не в контактах");
    kind = "контакт";
  }

  const std::string id = box::text_or_empty(request, "id");
  const std::string tag = box::text_or_empty(request, "tag");
  if (!box::valid_id(id) || !box::valid_id(tag)) return refuse("неверный запрос");
  const auto from = box::text(request, "from");
  if (!from || from->empty() || from->size() > 128) return refuse("неверный запрос");
  const auto body = box::text(request, "body");
  if (!body || body->empty() || body->size() > box::kBodyMax || !box::is_hex_text(*body)) {
    return refuse("неверное сообщение");
  }
  // A missing "to" is passed on as null, which box_clean_recipients refuses like an empty list.
  Json to = TRY(box_clean_recipients(box::member(request, "to") ? request["to"] : Json()));

  // A clock before 1970 is raised to 0 first; cast directly, a negative value would become a huge
  // one.
  const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(0, node.clock->unix_ms()));
  const uint64_t stated = box::whole(request, "ts").value_or(0);
  // A stamp from the future is cut to this device's time, and a missing or zero one becomes it. At
  // now = 5000, a stated 7000 gives 5000 and 3000 stays.
  const uint64_t ts = stated == 0 ? now : std::min(stated, now);

  std::optional<uint64_t> file_size;
  if (const Json* file = box::member(request, "file")) {
    if (auto s = box::whole(*file, "size")) {
      if (*s < 1 || *s > box::kFileMax) return refuse("неверный размер файла");
      file_size = *s;
    }
  }

  // The body is hexadecimal, two characters per byte: 200 characters and a file of 1000 bytes need
  // 1100.
  const uint64_t need = body->size() / 2 + file_size.value_or(0);
  auto over_quota = [&](const Json& list) {
    const uint64_t used = used_without(list, id);
    // Without a free-space function the available room counts as 0.
    const uint64_t available = st.free_space ? st.free_space(st.data_dir) : 0;
    return used + need > box_limit(cfg.pct, used, available);
  };
  // An early answer without the change lock; the check inside box_change is the one that decides.
  if (over_quota(box_load(node))) return Json{{"full", true}};

  // "owner" is the connected peer, not a value from the request; "from" is only what the depositor
  // states.
  Json entry{{"id", id},
             {"tag", tag},
             {"from", *from},
             {"to", to},
             {"body", *body},
             {"ts", ts},
             {"pos", std::min(box::whole(request, "pos").value_or(0), box::kPosMax)},
             {"holders", box_holders_keep(box::member(request, "holders") ? request["holders"] : Json())},
             {"owner", std::string(peer)},
             {"owner_ticket", nullptr},
             {"at", now}};
  // The ticket is kept only when it names the depositing peer itself; otherwise "owner_ticket"
  // stays null.
  if (const Json* owner = box::member(request, "owner");
      owner && box::ticket_device(*owner) == std::optional<std::string>(std::string(peer))) {
    entry["owner_ticket"] = *owner;
  }
  if (file_size) entry["file"] = Json{{"size", *file_size}};

  // Carries the decision out of the callback, which returns success with the list untouched when
  // the deposit is turned down.
  enum class Outcome { kStored, kOtherTag, kFull } outcome = Outcome::kStored;
  TRY(box_change(node, [&](Json& list) -> Status {
    // Checked again under the lock: two deposits side by side must not both fit.
    if (over_quota(list)) {
      outcome = Outcome::kFull;
      return {};
    }
    for (Json& old : list) {
      if (box::text(old, "id") != std::optional<std::string>(id)) continue;
      // The same id under another tag is a different message, and the stored one is not
      // overwritten.
      if (box::text(old, "tag") != std::optional<std::string>(tag)) {
        outcome = Outcome::kOtherTag;
        return {};
      }
      const Json* old_file = box::member(old, "file");
      // A repeated deposit keeps the file's ready mark only if the size is unchanged, since the
      // mark speaks for a file of that size.
      if (file_size && old_file && box::whole(*old_file, "size") == file_size && box::is_true(*old_file, "ready")) {
        entry["file"]["ready"] = true;
      }
      // Carried over because the whole entry is replaced below and the delivery mark would be lost
      // with it.
      if (auto d = box::whole(old, "delivered")) entry["delivered"] = *d;
      old = entry;
      return {};
    }
    // Reached only by a new id, so a full list still accepts a repeat of a message it holds.
    if (list.size() >= box::kMaxEntries) {
      outcome = Outcome::kFull;
      return {};
    }
    list.push_back(entry);
    return {};
  }));
  if (outcome == Outcome::kFull) return Json{{"full", true}};
  if (outcome == Outcome::kOtherTag) return refuse("такое сообщение уже лежит");

  const Json* to_in = box::member(request, "to");
  comm_log(node, fmt::format("пересылка: принято сообщение {} от {} ({}) для {} устройств получателя", box::cut(id),
                             box::cut(*from), kind, to_in && to_in->is_array() ? to_in->size() : 0));

  // `have` tells the depositor where to continue the upload. For a stated size of 1000, 400 bytes
  // on disk give 400; exactly 1000 mark the file ready; 1200 cannot be the start of this file, so
  // it is removed and the answer is 0.
  uint64_t have = 0;
  if (file_size) {
    const auto path = box_file_path(node, id);
    have = box_file_length(path);
    if (have > *file_size) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      have = 0;
    } else if (have == *file_size) {
      TRY(box_mark_file_ready(node, id));
    }
  }
  box_forward_start(node, id);
  return Json{{"ok", true}, {"have", have}};
}

}  // namespace korvel
