// A holder carries each held copy to the recipient: one task per message id offers it to
// the recipient's devices pass after pass and wakes their phones; after a hand-over the
// owner and the other holders are told; the minutely expiry pass drops old copies and
// restarts the forwarding of the rest.
#include <chrono>

#include <fmt/format.h>

#include "core/link/comm_log.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "features/boxes/boxes_internal.h"
#include "features/notify/notify.h"

namespace korvel {
namespace {

using box::Json;
using namespace std::chrono_literals;

// The clamp keeps a clock before 1970 from turning into a huge unsigned time.
uint64_t now_ms(const LinkNode& node) { return static_cast<uint64_t>(std::max<int64_t>(0, node.clock->unix_ms())); }

// With now at 1000, a time of 400 gives 600 and a time of 1500 gives 0. A missing time gives the
// full 1000, so an entry without one counts as very old and expires.
uint64_t age_of(uint64_t now, const std::optional<uint64_t>& t) {
  if (!t) return now;
  return *t > now ? 0 : now - *t;
}

// A recipient that will never take the copy: it is no use holding it any longer.
bool is_final_refusal(const Error& e) { return e.has_code(box::kCodeNotContact) || e.has_code(box::kCodeUnreadable); }

void forward_done(LinkNode& node, std::string_view id) {
  BoxesState& st = boxes_of(node);
  std::lock_guard lock(st.forward_mu);
  st.forwarding.erase(std::string(id));
}

// Leaves the forwarding set however the task ends.
struct ForwardMark {
  // Weak, so the mark does not keep the node alive; when the node is gone there is no set left to
  // clean.
  std::weak_ptr<LinkNode> node;
  std::string id;
  ~ForwardMark() {
    if (Link n = node.lock()) forward_done(*n, id);
  }
};

std::string own_addr_text(LinkNode& node) { return p2p::Ticket::format(node.endpoint.node_addr()); }

// A copy that stays held after its end: its forwarding is tried again, and the recipient
// keeps one; worth a line, since the holder's space stays taken.
void removed_logged(LinkNode& node, const Status& s, std::string_view id) {
  if (!s) comm_log(node, fmt::format("пересылка: копия {} не убрана: {:#}", box::cut(id), s.error()));
}

}  // namespace

std::vector<Json> veko_devices(const Json& list) {
  std::vector<Json> out;
  if (!list.is_array()) return out;
  for (const Json& d : list) {
    if (device_is_veko(d)) out.push_back(d);
  }
  return out;
}

// A device without an app text does not count as one.
bool device_is_veko(const Json& device) { return box::text(device, "app") == std::optional<std::string>("veko"); }

// n is the number of wakes already sent. At position 0 the due times are 0, 300, 1800, 12600 and
// 23400 seconds, then one every three hours; the subtraction cannot go below zero, as it first
// applies at n = 3. Position 1 moves each by 90, so its second wake is due at 390.
uint64_t box_wake_due_s(uint64_t n, uint64_t pos) {
  uint64_t due = n == 0 ? 0 : n == 1 ? 300 : n == 2 ? 1800 : n * 10'800 - 19'800;
  return due + pos * 90;
}

// Passes come every 5 seconds for three minutes after the task starts and after each wake, when a
// device is likeliest to appear, and otherwise once a minute. At 2000 seconds, with the last wake
// 200 seconds ago, the pause is 60.
std::chrono::seconds box_forward_pause(uint64_t elapsed_s, std::optional<uint64_t> since_wake_s) {
  const bool fast = elapsed_s < 180 || (since_wake_s && *since_wake_s < 180);
  return fast ? 5s : 60s;
}

void box_forward_start(LinkNode& node, std::string_view id) {
  BoxesState& st = boxes_of(node);
  {
    std::lock_guard lock(st.forward_mu);
    // The insertion is test and mark in one step under the lock, so two callers cannot both start
    // a task for the same id. A repeated start, as from each expiry pass, does nothing.
    if (!st.forwarding.emplace(std::string(id)).second) return;
  }
  // Outside the lock, because ForwardMark takes the same mutex when the task ends.
  spawn(node.executor, box_forward(node.weak_from_this(), std::string(id)), "box forward");
}

asio::awaitable<void> box_forward(std::weak_ptr<LinkNode> weak, std::string id) {
  // Created before the first return, so that every way out frees the id. An id left in the set
  // would block all later starts for its copy.
  ForwardMark mark{weak, id};
  MonoTime start;
  {
    Link node = weak.lock();
    if (!node) co_return;
    // Counts from the start of this task and not from the arrival of the copy, so a restarted task
    // begins the wake schedule again.
    start = node->clock->mono_now();
  }
  uint64_t wakes = 0;
  std::optional<MonoTime> last_wake;
  for (;;) {
    // The strong reference is held for one pass and given up before the sleep.
    Link node = weak.lock();
    if (!node) co_return;
    // Read anew on each pass, since the copy may have been removed, marked or given new holders
    // during the pause or by another request.
    const Json list = co_await run_blocking([](Link n) { return box_load(*n); }, node);
    auto entry = box_find(list, id);
    if (!entry) co_return;
    // The task only stops here; box_expire removes the entry at the same age.
    if (age_of(now_ms(*node), box::whole(*entry, "ts")) >= box::kThirtyDaysMs) co_return;
    // box_expire does nothing in stealth either, and its first pass after stealth ends starts the
    // task again.
    if (node->stealth_is_on()) co_return;
    const Json* file = box::member(*entry, "file");
    const bool with_file = file && file->is_object();
    // The body is not offered before its file is complete. serve_file starts the forwarding once
    // it has marked the file ready.
    if (with_file && !box::is_true(*file, "ready")) co_return;
    // Such an entry stays only so that the recipient can fetch its file, and there is nothing more
    // to offer.
    if (box::whole(*entry, "delivered")) co_return;

    Json request{{"t", "box_msg"},
                 {"from", box::text_or_empty(*entry, "from")},
                 {"id", id},
                 {"body", box::member(*entry, "body") ? (*entry)["body"] : Json()}};
    // Tells the recipient where to fetch the file from: serve_msg keeps this address if it names
    // the device it is talking to.
    if (with_file) request["holder"] = own_addr_text(*node);
    const Json* to_ptr = box::member(*entry, "to");
    const Json to = to_ptr && to_ptr->is_array() ? *to_ptr : Json::array();
    // The veko devices are tried first and the others after them, each group in its listed order.
    std::vector<Json> targets = veko_devices(to);
    for (const Json& d : to) {
      if (!device_is_veko(d)) targets.push_back(d);
    }
    for (const Json& target : targets) {
      auto addr = device_addr_from_json(target);
      if (!addr) continue;
      auto answer = co_await box_holder_connection(node, std::move(*addr), request);
      if (answer) {
        comm_log(*node, fmt::format("пересылка: сообщение {} от {} — доставлено устройству {} получателя", box::cut(id),
                                    box::cut(box::text_or_empty(*entry, "from")),
                                    box::cut(box::text_or_empty(target, "id"))));
        // The first device that takes the message ends the task. A copy with a file is kept, as
        // the recipient has yet to fetch it with box_get; box_got or the expiry removes it later.
        co_await run_blocking([](Link n, Json e, bool keep) { box_mark_delivered(*n, e, keep); }, node, *entry, with_file);
        co_return;
      }
      const std::string why = answer.error().message();
      // Only the two refusal codes end the forwarding. Any other failure, such as a device that is
      // away, moves on to the next target.
      if (is_final_refusal(answer.error())) {
        comm_log(*node, fmt::format("пересылка: сообщение {} — получатель отказал ({}), копия убрана", box::cut(id), why));
        co_await run_blocking([](Link n, std::string i) { removed_logged(*n, box_remove(*n, i), i); }, node, id);
        co_return;
      }
    }

    // Read after the offers, which may themselves take long, so the wake and the pause are
    // measured from the end of the pass.
    const MonoTime now = node->clock->mono_now();
    const uint64_t elapsed = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
    const uint64_t pos = box::whole(*entry, "pos").value_or(0);
    // At most one step of the schedule per pass. The second holder, at position 1, sends its first
    // wake only after 90 seconds, and a delivery before that spares it.
    if (elapsed >= box_wake_due_s(wakes, pos)) {
      ++wakes;
      // Set even when no device below has wake data, so the quick passes follow in that case too.
      last_wake = now;
      for (const Json& d : to) {
        if (box::text(d, "app") != std::optional<std::string>("mirel")) continue;
        const Json* wake = box::member(d, "wake");
        auto wid = wake ? box::text(*wake, "id") : std::nullopt;
        auto wkey = wake ? box::text(*wake, "key") : std::nullopt;
        // A push needs both the id and the key; a phone without them is only reached by the
        // regular offers.
        if (!wid || !wkey) continue;
        (void)co_await wake_push(node, box::text_or_empty(*entry, "from"), box::text_or_empty(d, "id"), *wid, *wkey);
      }
    }
    std::optional<uint64_t> since_wake;
    if (last_wake) since_wake = std::chrono::duration_cast<std::chrono::seconds>(now - *last_wake).count();
    MonoTime wake_at = now + box_forward_pause(elapsed, since_wake);
    if (const auto& hook = boxes_of(*node).test_on_pause) hook(id, wake_at);
    // Without this the sleeping task would keep the node alive. If the node goes away meanwhile,
    // the next lock fails and the task ends.
    node.reset();
    co_await sleep_until(wake_at);
  }
}

void box_mark_delivered(LinkNode& node, const Json& entry, bool keep_file) {
  const std::string id = box::text_or_empty(entry, "id");
  if (keep_file) {
    const uint64_t now = now_ms(node);
    Status marked = box_change(node, [&](Json& list) -> Status {
      for (Json& e : list) {
        if (box::text(e, "id") == std::optional<std::string>(id)) e["delivered"] = now;
      }
      return {};
    });
    // Unmarked, the copy is only forwarded once more; the recipient keeps one.
    if (!marked) comm_log(node, fmt::format("пересылка: сообщение {} — отметка доставки не сохранена: {:#}", box::cut(id), marked.error()));
  } else {
    removed_logged(node, box_remove(node, id), id);
  }
  // Built from the caller's copy of the entry, so it does not matter that the stored one may just
  // have been removed.
  const Json notice{{"t", "box_done"}, {"id", id}, {"tag", box::member(entry, "tag") ? entry["tag"] : Json()}};
  std::vector<Json> targets;
  const std::string me = own_id(node);
  if (const Json* holders = box::member(entry, "holders"); holders && holders->is_array()) {
    for (const Json& h : *holders) {
      if (box::text(h, "id") != std::optional<std::string>(me)) targets.push_back(h);
    }
  }
  // The owner is stored as an id with a separate ticket, and is put into the shape of a device
  // entry so that the loop below can treat it like a holder.
  Json owner{{"id", box::member(entry, "owner") ? entry["owner"] : Json()}};
  if (const Json* t = box::member(entry, "owner_ticket"); t && t->is_string()) owner["ticket"] = *t;
  targets.push_back(std::move(owner));
  for (const Json& t : targets) {
    auto addr = device_addr_from_json(t);
    if (addr) box_notify_task(node, std::move(*addr), notice);
  }
}

// Sends nothing unless the item has both a message id and a tag. drop_if_gone uses it with an item
// it builds itself.
void box_done_request(LinkNode& node, const Json& item) {
  const Json* msg = box::member(item, "msg");
  const Json* boxrec = box::member(item, "box");
  const auto id = msg ? box::text(*msg, "id") : std::nullopt;
  const auto tag = boxrec ? box::text(*boxrec, "tag") : std::nullopt;
  if (!id || !tag) return;
  const Json notice{{"t", "box_done"}, {"id", *id}, {"tag", *tag}};
  const Json* holders = box::member(*boxrec, "holders");
  if (!holders || !holders->is_array()) return;
  for (const Json& h : *holders) {
    auto addr = device_addr_from_json(h);
    if (addr) box_notify_task(node, std::move(*addr), notice);
  }
}

// Goes in a fixed order: drop old entries, read the list again, remove files no entry names, start
// the forwarding. The files of entries dropped in the first step are thus removed in the same
// pass.
void box_expire(LinkNode& node) {
  if (node.stealth_is_on()) return;
  const uint64_t now = now_ms(node);
  size_t dropped = 0;
  // A failed write is ignored: the pass goes on as if it had been written (the list kept
  // on disk goes at a later pass), and every held copy is still forwarded below. A list
  // that could not be read dropped nothing.
  (void)box_change(node, [&](Json& list) -> Status {
    Json kept = Json::array();
    for (Json& e : list) {
      // An entry without a ts has the greatest possible age and goes here.
      if (age_of(now, box::whole(e, "ts")) >= box::kThirtyDaysMs) continue;
      kept.push_back(std::move(e));
    }
    Json second = Json::array();
    for (Json& e : kept) {
      const Json* file = box::member(e, "file");
      // An upload that has not finished within a day of arrival is given up; without an arrival
      // time it goes at once.
      if (file && file->is_object() && !box::is_true(*file, "ready") && age_of(now, box::whole(e, "at")) > box::kDayMs) {
        continue;
      }
      second.push_back(std::move(e));
    }
    Json third = Json::array();
    for (Json& e : second) {
      auto d = box::whole(e, "delivered");
      // The presence test comes first, because age_of would take a missing time for a very old one
      // and drop every undelivered copy.
      if (d && age_of(now, d) > box::kFourteenDaysMs) continue;
      third.push_back(std::move(e));
    }
    // Has to come before the assignment: ten entries with seven kept gives three. Moving entries
    // out does not change the size of their old array.
    dropped = list.size() - third.size();
    list = std::move(third);
    return {};
  });
  if (dropped > 0) comm_log(node, fmt::format("пересылка: срок вышел — убрано копий: {}", dropped));

  auto list = box_read(node);
  // A failed read ends the pass here; taken for an empty list, it would make the sweep remove
  // every file.
  if (!list) return;
  bool sweep = false;
  {
    BoxesState& st = boxes_of(node);
    std::lock_guard lock(st.store_mu);
    // The sweep relies on the list naming every held copy, so it is left out once broken_seen is
    // set.
    sweep = !st.broken_seen;
  }
  if (sweep) {
    std::set<std::string, std::less<>> held;
    for (const Json& e : *list) {
      if (auto id = box::text(e, "id")) held.insert(*id);
    }
    std::error_code ec;
    // The error code form makes a missing folder an ordinary end: ec is set and the loop does not
    // start.
    for (auto it = std::filesystem::directory_iterator(box_files_dir(node), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // A file stays only when its whole name equals a held id.
      if (!held.contains(name)) {
        std::error_code rm;
        std::filesystem::remove(it->path(), rm);
      }
    }
  }
  for (const Json& e : *list) {
    // A copy already being forwarded is left as it is. A delivered copy, or one whose file is not
    // ready, gets a task that ends in its first pass.
    if (auto id = box::text(e, "id")) box_forward_start(node, *id);
  }
}

}  // namespace korvel
