// The per-contact delivery loop, the delivery pass over a contact's devices and the phone
// wake-up.
#include <algorithm>

#include <fmt/format.h>

#include "core/link/comm_log.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "features/chat/chat.h"
#include "features/contacts/contacts.h"
#include "features/delivery/postman_internal.h"
#include "features/notify/notify.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// The returned pointer looks into the object passed in, so it holds only while that object lives
// unchanged. A non-object, a missing key and a value that is not a string all give null, so
// callers need just one check.
const std::string* text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The aliasing constructor makes a pointer to the chat that shares ownership of the node: a job
// holding it keeps the node, and with it the chat, alive across its suspensions.
std::shared_ptr<ChatState> shared_chat(const Link& node) {
  ChatState* chat = chat_of(*node);
  return chat ? std::shared_ptr<ChatState>(node, chat) : nullptr;
}

void emit_outbox(LinkNode& node) {
  if (const auto* boxes = node.published<PostmanBoxesApi>()) boxes->emit_outbox(node, false);
}

// A closed vault gives the same empty result as an empty queue, so the delivery loop ends in both
// cases. The periodic queue check starts it again once the vault is open and items still wait.
std::vector<Json> read_queue(Link node, std::string contact) {
  emit_outbox(*node);
  ChatState* chat = chat_of(*node);
  if (!chat || !postman_cloud_open(*node)) return {};
  return postman_queue_of(chat_outbox_items(*chat), contact);
}

std::vector<std::string> qids_of(const std::vector<Json>& queue) {
  std::vector<std::string> out;
  for (const Json& item : queue) out.push_back(outbox_item_qid(item));
  return out;
}

// The contact's queue as read and, when it holds anything to deliver, the contact's record:
// one trip to the blocking pool for both.
struct QueueRead {
  std::vector<std::string> read_qids;
  std::vector<Json> queue;
  // Set only when the queue holds something; the loop must pass its empty check before it
  // dereferences this.
  std::optional<Result<ContactContext>> looked;
};

QueueRead read_queue_and_contact(Link node, std::string contact) {
  QueueRead r;
  r.queue = read_queue(node, contact);
  r.read_qids = qids_of(r.queue);
  if (!r.queue.empty()) r.looked = postman_contact_context(*node, contact);
  return r;
}

bool has_items(Link node, std::string contact) { return !read_queue(std::move(node), std::move(contact)).empty(); }

// The queue as it stands after the pass, with the changes made during it: a text removed
// meanwhile is never handed to holders.
asio::awaitable<void> deposit(Link node, std::string contact) {
  if (const auto* boxes = node->published<PostmanBoxesApi>()) {
    std::vector<Json> queue = co_await run_blocking(read_queue, node, contact);
    co_await boxes->deposit(node, contact, std::move(queue));
    co_await run_blocking([](Link n, const PostmanBoxesApi* b) { b->emit_outbox(*n, false); }, node, boxes);
  } else {
    postman_seam_missing(*node, "копии в ящиках");
  }
}

}  // namespace

std::chrono::seconds postman_pause(uint64_t tries) {
  // The count of failures in a row picks the pause, and the clamp keeps the index inside the
  // table: 0 gives 2 s, 3 gives 16 s, and 5 or 40 both give 60 s.
  static constexpr int kPauses[] = {2, 4, 8, 16, 32, 60};
  return std::chrono::seconds(kPauses[std::min<uint64_t>(tries, 5)]);
}

std::vector<Json> postman_queue_of(const std::vector<Json>& items, std::string_view contact) {
  std::vector<Json> out;
  for (const Json& item : items) {
    // An item whose contact is missing or not a string belongs to nobody here and is skipped. The
    // outbox order is kept.
    const std::string* c = text_member(item, "contact");
    if (c && *c == contact) out.push_back(item);
  }
  return out;
}

// One loop serves one contact: postman_kick starts it only after putting the contact into the
// running set, and the loop takes it out when the queue is empty. It holds the node weakly between
// rounds, so a waiting loop does not keep the node alive.
asio::awaitable<void> postman_deliver_loop(std::weak_ptr<LinkNode> weak, std::string contact,
                                           std::shared_ptr<Notify> kick) {
  const std::string c = short_id(contact);
  uint64_t tries = 0;
  // The qids of the queue the last successful pass was given: a pass that reports success
  // but leaves them all in place (its bookkeeping could not be written) must not spin.
  std::optional<std::vector<std::string>> after_success;
  for (;;) {
    Link node = weak.lock();
    if (!node) co_return;
    QueueRead read = co_await run_blocking(read_queue_and_contact, node, contact);
    std::vector<Json> queue = std::move(read.queue);
    // Compared as read: an item whose bookkeeping failed stays in the outbox.
    const std::vector<std::string> read_qids = std::move(read.read_qids);
    if (queue.empty()) {
      PostmanState* st = postman_state(*node);
      {
        // The mark is dropped first and the queue read again after it. A kick that came between
        // the first read and this erase still saw a running loop and started none; without the
        // second read its item would wait for the next periodic check.
        std::lock_guard lock(st->running_mu);
        st->running.erase(contact);
      }
      if (co_await run_blocking(has_items, node, contact)) {
        bool ours = false;
        {
          std::lock_guard lock(st->running_mu);
          // Whoever inserts the contact owns the delivery. If a kick has already started a new
          // loop since the erase, the insert fails and this loop leaves, so two loops do not serve
          // one contact.
          ours = st->running.emplace(contact).second;
        }
        if (ours) continue;
      }
      comm_log(*node, fmt::format("{}: доставка — очередь пуста", c));
      co_return;
    }
    std::string failure;
    // Example: a pass given items A and B reports success, and the next read gives A and B again,
    // so this round counts as failed and pauses. Had C been added meanwhile, the lists would
    // differ and a new pass would run at once.
    if (after_success && *after_success == read_qids) {
      failure = "очередь не изменилась после доставки — запись не удалась";
    } else {
      auto passed = co_await postman_deliver_contact(node, contact, queue, std::move(*read.looked));
      if (passed) {
        // Success does not end the loop; it goes round to read the queue again, which picks up
        // items added during the pass and leaves through the empty-queue branch.
        tries = 0;
        after_success = read_qids;
        continue;
      }
      failure = std::move(passed).error();
    }
    // Cleared so that the round after the pause makes a real pass. Left set, an unchanged queue
    // would match again each time and no delivery would be tried.
    after_success.reset();
    co_await deposit(node, contact);
    // Taken before the count goes up, so the first failure waits 2 s and the second 4 s.
    const std::chrono::seconds pause = postman_pause(tries);
    ++tries;
    comm_log(*node, fmt::format("{}: не доставлено ({}) — повтор через {} с или когда контакт будет на связи", c,
                                failure, pause.count()));
    node->env->log(fmt::format("chat: сообщение не доставлено: {}", failure));
    // The strong reference must go before the wait, or a sleeping loop would hold the node for up
    // to a minute.
    node.reset();
    queue.clear();
    // A kick and a timeout both lead to the next round; only the kick is logged. The failure count
    // stays as it is, so a kick shortens this pause but not the one after the next failure.
    Status woken = co_await kick->wait_for(pause);
    if (woken) {
      if (Link n = weak.lock()) comm_log(*n, fmt::format("{}: повтор сразу (контакт на связи или новое в очереди)", c));
    }
  }
}

// Success tells the loop to read the queue again at once, an error tells it to deposit copies and
// pause. The devices are tried one after another, and the first that finishes the queue ends the
// pass.
asio::awaitable<std::expected<void, std::string>> postman_deliver_contact(Link node, std::string contact,
                                                                         std::vector<Json> queue,
                                                                         Result<ContactContext> looked) {
  const std::string c = short_id(contact);
  if (!looked) {
    const Error& why = looked.error();
    // Only these two codes drop the queue. Any other lookup error may pass, so it goes back as a
    // failure and the items stay for the retry.
    if (why.has_code(kContactCodeMissing) || why.has_code(kContactCodeBlocked)) {
      Status removed;
      if (auto chat = shared_chat(node)) {
        removed = co_await delivery_contact_gone_job(chat, contact, fmt::format("{:#}", why));
      }
      // Unwritten, the queue stays and the next round looks the contact up again.
      if (removed) {
        comm_log(*node, fmt::format("{}: контакта нет — очередь к нему убрана", c));
      } else {
        comm_log(*node, fmt::format("{}: контакта нет — очередь к нему не убрана: {:#}", c, removed.error()));
      }
      // Success is reported even when the removal was not written: the loop then finds the same
      // qids in place and turns that into a pause.
      co_return std::expected<void, std::string>{};
    }
    co_return std::unexpected(fmt::format("{:#}", why));
  }
  ContactContext ctx = std::move(*looked);
  std::vector<std::string> ids = contact_device_ids(ctx.contact);
  if (ids.empty()) {
    comm_log(*node, fmt::format("{}: {} — у контакта нет ни одного адреса устройства", c, contact_label(ctx.contact)));
    co_return std::unexpected(std::string("у контакта нет адреса"));
  }
  // Priority and cached state are read once per device before sorting. Both can change while the
  // sort runs, and a comparator with shifting answers would break its ordering rules.
  struct Ranked {
    std::string id;
    uint8_t priority;
    bool cached;
  };
  std::vector<Ranked> ranked;
  for (const std::string& id : ids) {
    ranked.push_back({id, pm_device_priority(*node, id), postman_cached_conn(*node, id).has_value()});
  }
  // A lower priority number goes first, a cached connection breaks a tie, and the stable sort
  // keeps the contact's own order otherwise. Example: A (1, not cached), B (0, not cached), C (1,
  // cached) become B, C, A.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.cached && !b.cached;
  });
  ids.clear();
  for (const Ranked& r : ranked) ids.push_back(r.id);
  comm_log(*node, fmt::format("{}: доставка {} — в очереди {}, я для него «{}», устройства по порядку: {}", c,
                              contact_label(ctx.contact), queue.size(), short_id(ctx.my_id),
                              device_reach_summary(ctx.contact, ids, [&](std::string_view d) {
                                return pm_device_priority(*node, d);
                              })));
  std::string last = "у контакта нет адреса";
  for (const std::string& id : ids) {
    auto addr = contact_device_addr(ctx.contact, id);
    // A device key that does not read ends the pass with its failure: no other device is
    // tried and no phone is woken.
    if (!addr) co_return std::unexpected(fmt::format("{:#}", addr.error()));
    DeviceListInputs inputs{ctx.contact, ctx.my_id, ctx.own_devices};
    DeliveryOutcome out =
        co_await postman_deliver_to_device(node, contact, std::move(*addr), queue, std::move(inputs));
    if (out.done) co_return std::expected<void, std::string>{};
    // Something reached this device but the pass is not done. The device is evidently reachable,
    // so the others are not tried and no phone is woken; the loop retries after its pause.
    if (out.delivered_any) co_return std::unexpected(out.error);
    comm_log(*node, fmt::format("{}: устройство {} не на связи ({})", c, short_id(id), out.error));
    last = out.error;
  }
  // Reached only when no device took anything. The wake-up delivers nothing itself, so the pass
  // still fails and the loop keeps retrying.
  co_await postman_push_wake(node, contact, ctx.contact);
  co_return std::unexpected(last);
}

asio::awaitable<void> postman_push_wake(Link node, std::string contact, Json record) {
  const std::string c = short_id(contact);
  std::vector<Json> phones;
  size_t unknown = 0;
  if (record.is_object() && record.contains("devices") && record["devices"].is_array()) {
    for (const Json& d : record["devices"]) {
      const std::string* app = text_member(d, "app");
      if (app && *app == "mirel") phones.push_back(d);
      // Devices with no app named are counted only to explain in the log why there was no phone to
      // wake.
      if (!app || app->empty()) ++unknown;
    }
  }
  if (phones.empty()) {
    std::string reason = unknown > 0
                             ? fmt::format("собеседник ещё не сообщил свои устройства (известно {} из Семьи, вид неизвестен)",
                                           unknown)
                             : std::string("телефона у собеседника в списке нет");
    comm_log(*node, fmt::format("{}: push некому — {}", c, reason));
    co_return;
  }
  for (const Json& phone : phones) {
    const std::string* id = text_member(phone, "id");
    const Json* wake = phone.contains("wake") ? &phone["wake"] : nullptr;
    const std::string* wid = wake ? text_member(*wake, "id") : nullptr;
    const std::string* wkey = wake ? text_member(*wake, "key") : nullptr;
    // Waking needs both halves of the pair. A phone lacking either is logged and passed over, and
    // the remaining phones still get their turn.
    if (wid && wkey) {
      std::string phone_id = id ? *id : std::string();
      (void)co_await wake_push(node, c, std::move(phone_id), *wid, *wkey);  // logs its own outcome
      continue;
    }
    comm_log(*node, fmt::format("{}: push телефону {} невозможен — собеседник не сообщил пару пробуждения (у него нет "
                                "FCM, служба пробуждения ещё не подтвердила пару или у него старая версия)",
                                c, id ? short_id(*id) : std::string()));
  }
}

asio::awaitable<void> postman_fail_queue(Link node, std::string contact, std::string text) {
  if (auto chat = shared_chat(node)) co_await chat_fail_queued_job(chat, std::move(contact), std::move(text));
}

}  // namespace korvel
