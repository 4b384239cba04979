// The sender's side: holder choice for a contact, and the deposit of sealed copies of the
// contact's waiting messages (and their files) with up to two holders.
#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/dropped.h"
#include "core/crypto.h"
#include "core/file_seal.h"
#include "core/link/comm_log.h"
#include "core/link/device_connect.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/own_devices.h"
#include "features/boxes/boxes_internal.h"
#include "features/chat/chat.h"
#include "features/contacts/contacts.h"
#include "features/delivery/delivery.h"

namespace korvel {
namespace {

using box::Json;
using namespace std::chrono_literals;

// pick leaves out a message that already has this many holders, and the candidate loop in
// box_deposit stops at the same number, so a message with one recorded holder gets at most one
// more.
constexpr size_t kHoldersWanted = 2;
// Bounds only the connecting; the transfer and the holder's final answer run under kUploadLimit.
constexpr std::chrono::seconds kUploadConnect{10};
constexpr std::chrono::seconds kUploadLimit{3600};
// Only answers that move the offset use these up. A failed connect, a timeout or a refusal ends
// upload_to on the spot.
constexpr int kUploadAttempts = 3;

// The view borrows the string's memory, so the string has to outlive it.
ByteView bytes_of(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// A lower number is offered first, as box_holder_candidates sorts ascending. With no presence API
// published every device gets 9, and the contact order then decides.
uint8_t priority_of(LinkNode& node, std::string_view id) {
  if (const auto* presence = node.published<PostmanPresenceApi>()) return presence->device_priority(node, id);
  return 9;
}

// A device that was never checked counts as offline, even if its online flag is set. This locks
// status_mu, so the caller must not hold it.
bool own_online(LinkNode& node, const std::string& id) {
  std::lock_guard lock(node.status_mu);
  auto it = node.status.find(id);
  return it != node.status.end() && it->second.checked_at && it->second.online;
}

// 16 random bytes give 32 hex characters.
std::string new_tag(LinkNode& node) {
  std::array<uint8_t, 16> raw{};
  node.env->random()->fill(raw);
  return hex_encode(std::span<const uint8_t>(raw));
}

const Json* box_of(const Json& item) { return box::member(item, "box"); }

// Returns a copy, and an empty array when the box record or its list is missing, so callers can
// take its size and append to it without checks.
Json holders_of(const Json& item) {
  const Json* b = box_of(item);
  const Json* h = b ? box::member(*b, "holders") : nullptr;
  return h && h->is_array() ? *h : Json::array();
}

std::string failure_text(const Error& e) { return e.long_text(); }

// One upload of the copy to a holder, resumed from what it reports to have.
asio::awaitable<Status> upload_to(Link node, p2p::NodeAddr address, std::filesystem::path path, std::string id,
                                  std::string tag, uint64_t offset) {
  // Each pass opens a new connection, as the last one was closed after its answer. A holder that
  // has 4096 bytes answers offset 0 with have 4096 and takes nothing; the second pass then sends
  // from 4096.
  for (int attempt = 1;; ++attempt) {
    // Asked again on each pass, because stealth may be switched on during an upload that can last
    // up to an hour.
    if (node->stealth_is_on()) co_return fail(ErrorKind::kDenied, "{}", kBoxStealth);
    p2p::Endpoint endpoint = node->endpoint;
    auto conn = co_await with_timeout(endpoint.connect(address, std::string(kBoxAlpn)), kUploadConnect);
    if (!conn) {
      if (conn.error().is(ErrorKind::kTimeout)) {
        co_return fail(ErrorKind::kTimeout, "держатель не ответил за {} с", kUploadConnect.count());
      }
      co_return fail(ErrorKind::kClosed, "нет связи с держателем: {:#}", conn.error());
    }
    // The hour covers one attempt, sending and answer together, and starts anew with the next.
    auto answer = co_await with_timeout(box_upload_file(*conn, path, id, tag, offset), kUploadLimit);
    conn->close(0, "done");
    if (!answer) {
      if (answer.error().is(ErrorKind::kTimeout)) co_return fail(ErrorKind::kTimeout, "файл не передан за час");
      co_return fail(std::move(answer).error());
    }
    if (!answer->is_object()) co_return fail(ErrorKind::kInvalid, "держатель ответил непонятно");
    if (auto e = box::text(*answer, "error")) co_return fail(ErrorKind::kRefused, "{}", *e);
    if (box::is_true(*answer, "ok")) co_return Status{};
    auto have = box::whole(*answer, "have");
    if (!have) co_return fail(ErrorKind::kInvalid, "держатель ответил непонятно");
    // Neither an error nor ok: the holder has only part of the file, and its own count becomes the
    // next starting point.
    offset = *have;
    // The third such answer ends the call, and the offset just stored goes unused.
    if (attempt >= kUploadAttempts) co_return fail(ErrorKind::kLimit, "файл не передан с трёх попыток");
  }
}

// The messages this run works on, and the deposit memory brought up to date.
std::vector<Json> pick(LinkNode& node, std::string_view contact, const std::vector<Json>& items) {
  BoxesState& st = boxes_of(node);
  // A clock before 1970 is clamped to 0; a negative value would turn into a huge unsigned one and
  // make every message look old enough.
  const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(0, node.clock->unix_ms()));
  // Message age needs the wall clock, since ts is wall time. The pause between attempts uses the
  // monotonic one, which a changed system time does not move.
  const MonoTime mono = node.clock->mono_now();
  std::vector<Json> picked;
  std::set<std::string, std::less<>> queued;
  for (const Json& item : items) {
    const Json* req = box::member(item, "req");
    const Json* msg = box::member(item, "msg");
    const auto id = msg ? box::text(*msg, "id") : std::nullopt;
    // An item with a req object is a request and not a message, and a message without an id could
    // not be tracked in tags or attempts.
    if ((req && req->is_object()) || !id) continue;
    // Entered before the filters below, so a message that is merely too young or already has its
    // holders still keeps its tag in the cleanup.
    queued.insert(*id);
    if (holders_of(item).size() >= kHoldersWanted) continue;
    const auto ts = box::whole(*msg, "ts");
    // The test for a future ts must come before the subtraction: with ts five milliseconds ahead,
    // the unsigned difference would wrap and pass as a great age.
    if (!ts || *ts > now || now - *ts < kDepositMinAgeMs) continue;
    std::lock_guard lock(st.deposit_mu);
    auto it = st.attempts.find(*id);
    if (it != st.attempts.end() && mono - it->second < kDepositPause) continue;
    picked.push_back(item);
  }
  std::lock_guard lock(st.deposit_mu);
  // Tags are kept only while their message waits in this contact's queue.
  std::erase_if(st.tags, [&](const auto& kv) { return kv.second.first == contact && !queued.contains(kv.first); });
  // Comes after the tag cleanup, so a contact whose queue has emptied loses its remembered tags
  // even when nothing is picked.
  if (picked.empty()) return picked;
  // Entries this old no longer hold any message back, so dropping them only keeps the map small.
  std::erase_if(st.attempts, [&](const auto& kv) { return mono - kv.second >= kDepositPause; });
  // The time is set at picking and not at the outcome, so a deposit that fails also waits out
  // kDepositPause. Indexing a const item needs the msg key to exist, which the id test above has
  // made sure of.
  for (const Json& item : picked) st.attempts[box::text_or_empty(item["msg"], "id")] = mono;
  return picked;
}

// Looks for the tag in the item's box record, then in the remembered tags, and makes a new one
// only when both lack it. Holders match id and tag together in serve_file and serve_upd, so a
// retry must use the same tag to reach a copy left by an earlier attempt.
std::string tag_for(LinkNode& node, std::string_view contact, const Json& item) {
  const Json* b = box_of(item);
  if (auto t = b ? box::text(*b, "tag") : std::nullopt) return *t;
  const std::string id = box::text_or_empty(item["msg"], "id");
  BoxesState& st = boxes_of(node);
  std::lock_guard lock(st.deposit_mu);
  auto it = st.tags.find(id);
  if (it != st.tags.end()) return it->second.second;
  std::string tag = new_tag(node);
  // The contact is stored beside the tag so that pick can clear one contact's tags without
  // touching those of others.
  st.tags[id] = {std::string(contact), tag};
  return tag;
}

// Hands the full holder list to the delivery code as an outcome. It is run through run_blocking
// and owns its arguments; without a chat nothing is recorded.
void record_held(Link node, std::string contact, std::string id, std::string tag, Json holders) {
  ChatState* chat = chat_of(*node);
  if (!chat) return;
  delivery_outcome_box_held(*chat, BoxHeld{std::move(id), std::move(tag), std::move(holders), 1}, std::move(contact));
}

// Meant for messages with no holder at all: box_deposit calls it when there is no candidate, and
// when the offers brought none to a message that had none before.
void record_unheld(Link node, std::string contact, std::vector<std::string> ids) {
  chat_update_set_box_state(*node, contact, ids, 1);
}

// The message item `id` as it stands in the outbox now, marked as taken in the same write:
// a change made before this goes into the sealed copy, one made after it follows as a
// request of its own. Nullopt when it left the outbox meanwhile (or there is no chat).
Result<std::optional<Json>> take_for_deposit(Link node, std::string id) {
  ChatState* chat = chat_of(*node);
  // A missing chat is a success with an empty value, which box_deposit handles like a message that
  // has left the queue.
  if (!chat) return std::optional<Json>();
  return chat_outbox_take_leaving(*chat, id);
}

// No holder can have taken the copy: the message is back in the queue as it was.
void untake(Link node, std::string id) {
  if (ChatState* chat = chat_of(*node)) {
    (void)chat_outbox_update(*chat, chat_outbox_clear_leaving(std::move(id)));
  }
}

// Holders took a copy of a message that left the outbox while they did (removed, or
// delivered on another way): they are told to drop it, as after a delivery.
void drop_if_gone(Link node, std::string contact, std::string id, std::string tag, Json holders) {
  ChatState* chat = chat_of(*node);
  if (!chat) return;
  bool queued = false;
  chat_outbox_each(*chat, [&](const Json& item) {
    const Json* msg = box::member(item, "msg");
    // Both contact and id must match, and once a match is found the later items cannot undo it.
    queued = queued || (msg && box::text_or_empty(item, "contact") == contact && box::text(*msg, "id") == std::optional(id));
  });
  if (queued) return;
  // Builds just the parts of an outbox item that box_done_request reads: the message id, the tag
  // and the holders.
  box_done_request(*node, Json{{"msg", {{"id", id}}}, {"box", {{"tag", tag}, {"holders", std::move(holders)}}}});
}

}  // namespace

// Nullopt means that the contact, its key or the contact list could not be had. A result with
// empty holders is a different case: the contact is fine but nobody can keep a copy, and
// box_deposit records that.
std::optional<BoxTargets> box_holder_candidates(LinkNode& node, std::string_view contact_id) {
  auto contact = contact_get_writable(node, contact_id);
  if (!contact) return std::nullopt;
  BoxTargets out;
  out.key = box::text_or_empty(*contact, "key");
  if (out.key.empty()) return std::nullopt;
  out.from = comm_my_id_for(node, *contact);
  const std::vector<std::string> ids = contact_device_ids(*contact);
  const Json* devices = box::member(*contact, "devices");
  const std::string endpoint = box::text_or_empty(*contact, "endpoint");
  // The id list decides who the recipients are, and the devices array only adds details. An id
  // without an entry there is still sent, with null app, ticket and wake.
  for (const std::string& id : ids) {
    const Json* entry = nullptr;
    if (devices && devices->is_array()) {
      for (const Json& d : *devices) {
        if (box::text(d, "id") == std::optional<std::string>(id)) {
          entry = &d;
          break;
        }
      }
    }
    auto value = [&](std::string_view k) { return entry && box::member(*entry, k) ? (*entry)[std::string(k)] : Json(); };
    Json ticket = value("ticket");
    // The device that is the contact's endpoint may have its ticket on the contact itself, so that
    // one fills the gap.
    if (id == endpoint && ticket.is_null()) ticket = box::member(*contact, "ticket") ? (*contact)["ticket"] : Json();
    out.to.push_back(Json{{"id", id}, {"app", value("app")}, {"ticket", ticket}, {"wake", value("wake")}});
  }
  const std::string me = own_id(node);
  std::vector<std::string> own;
  {
    // The ids are collected in a block of their own so that topo_mu is free again before
    // own_online locks status_mu; the two are not held together here.
    std::lock_guard topo(node.topo_mu);
    for (const std::string& id : own_device_ids(node)) {
      auto it = node.topo.find(id);
      if (it == node.topo.end() || it->second.removed || it->second.headless || it->second.platform == "Android") continue;
      own.push_back(id);
    }
  }
  // Ids already listed as holders, so a device found under two contacts is offered once.
  std::set<std::string, std::less<>> taken;
  for (const std::string& id : own) {
    if (!own_online(node, id)) continue;
    auto addr = own_device_addr(node, id);
    // Own devices go in first and stay outside the sort below, so they are preferred to those of
    // contacts.
    out.holders.push_back(Json{{"id", id}, {"ticket", addr ? Json(p2p::Ticket::format(*addr)) : Json()}, {"whose", "свой"}});
    taken.insert(id);
  }
  auto list = contacts_load(node);
  if (!list) return std::nullopt;
  // The rank is read once per device, before sorting. A comparator that asked for it live could
  // get changing answers, which the sort does not allow.
  struct Ranked {
    uint8_t key;
    Json candidate;
  };
  std::vector<Ranked> ranked;
  for (const Json& c : *list) {
    // The recipient's own contact is no source of holders; its devices are the ones the message is
    // for.
    if (!contact_is_active(c) || box::text(c, "id") == std::optional<std::string>(std::string(contact_id))) continue;
    const Json* devs = box::member(c, "devices");
    if (!devs || !devs->is_array()) continue;
    const auto nick = box::text(c, "nick");
    for (const Json& d : *devs) {
      if (!device_is_veko(d)) continue;
      auto id = box::text(d, "id");
      // The last test covers a recipient device that is also listed under another contact.
      if (!id || *id == me || taken.contains(*id) || std::find(ids.begin(), ids.end(), *id) != ids.end()) continue;
      taken.insert(*id);
      ranked.push_back({priority_of(node, *id),
                        Json{{"id", *id},
                             {"ticket", box::member(d, "ticket") ? d["ticket"] : Json()},
                             {"whose", fmt::format("контакта «{}»", nick.value_or("?"))}}});
    }
  }
  // Ranks 2, 0, 2 become 0, 2, 2 with the first 2 still ahead, so devices of equal rank keep the
  // contact list's order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.key < b.key; });
  for (Ranked& r : ranked) out.holders.push_back(std::move(r.candidate));
  return out;
}

// Works through the messages one after another: take, seal, offer to candidates until two hold it,
// tell the earlier holder, record. Storage work goes through run_blocking so that the coroutine's
// thread is not held up.
asio::awaitable<void> box_deposit(Link node, std::string contact, std::vector<Json> items) {
  if (node->stealth_is_on() || chat_is_group_id(contact)) co_return;
  std::vector<Json> picked = co_await run_blocking(
      [](Link n, std::string c, std::vector<Json> all) { return pick(*n, c, all); }, node, contact, std::move(items));
  if (picked.empty()) co_return;
  std::optional<BoxTargets> targets = co_await run_blocking(
      [](Link n, std::string c) { return box_holder_candidates(*n, c); }, node, contact);
  // pick has already noted the attempt, so these messages wait out the pause in this case too.
  if (!targets) co_return;
  const std::string c = box::cut(contact);
  if (targets->holders.empty()) {
    comm_log(*node, fmt::format("{}: пересылка через Veko — ни своего Veko на связи, ни Veko у других контактов", c));
    std::vector<std::string> ids;
    for (const Json& item : picked) {
      // A message with one holder from an earlier run is still held and must not be recorded as
      // unheld.
      if (holders_of(item).empty()) ids.push_back(box::text_or_empty(item["msg"], "id"));
    }
    co_await run_blocking(record_unheld, node, contact, std::move(ids));
    co_return;
  }
  const std::string owner = p2p::Ticket::format(node->endpoint.node_addr());
  // Lasts for the whole run, across messages: a holder that fails or declines once is not asked
  // again, so with three messages a dead device costs one timeout and not three.
  std::set<std::string, std::less<>> skip;
  const SecretKey key = box_key(bytes_of(targets->key));
  for (const Json& read : picked) {
    const std::string id = box::text_or_empty(read["msg"], "id");
    auto taken = co_await run_blocking(take_for_deposit, node, id);
    if (!taken || !*taken) continue;  // unwritten, or gone since the queue was read
    const Json item = std::move(**taken);
    // Read from the item as it was before this run took it. A mark that was there already belongs
    // to an earlier attempt, and this run must not clear it.
    const bool marked_before = outbox_item_leaving(read);
    // Whether a holder may keep a copy though none said it took one.
    bool may_hold = false;
    // Captures by reference, so it may only be awaited inside this loop pass, while the closure
    // and the two flags are alive.
    auto back_in_queue = [&]() -> asio::awaitable<void> {
      if (!marked_before && !may_hold) co_await run_blocking(untake, node, id);
    };
    const Json& msg = item["msg"];
    const std::string tag = tag_for(*node, contact, item);
    Json holders = holders_of(item);
    // Compared at the end to tell whether this run added a holder.
    const size_t start_count = holders.size();
    const std::string body = box_seal(bytes_of(targets->key), msg);
    // Measured after sealing, since serve_msg applies the same limit to the sealed body; a larger
    // copy could be held but not handed over.
    if (body.size() > box::kBodyMax) {
      co_await back_in_queue();
      continue;
    }
    const bool with_file = box::text_or_empty(msg, "kind") == "file";
    std::filesystem::path attachment;
    if (with_file) {
      ChatState* chat = chat_of(*node);
      // The id becomes a file name for the attachment and for the sealed copy, so it is checked
      // before either file is touched.
      if (!chat || !box::valid_id(id)) {
        co_await back_in_queue();
        continue;
      }
      attachment = chat_files_out_dir(*chat) / id;
      std::error_code ec;
      if (!std::filesystem::is_regular_file(attachment, ec)) {
        co_await back_in_queue();
        continue;
      }
    }
    const auto copy_path = node->data_dir / "chat_files" / "box" / (id + ".enc");
    // Zero stands for not sealed yet.
    uint64_t copy_size = 0;
    for (const Json& candidate : targets->holders) {
      if (holders.size() >= kHoldersWanted) break;
      const std::string hid = box::text_or_empty(candidate, "id");
      if (skip.contains(hid) ||
          std::any_of(holders.begin(), holders.end(), [&](const Json& h) { return box::text_or_empty(h, "id") == hid; })) {
        continue;
      }
      auto address = device_addr_from_json(candidate);
      // No address means no network attempt, so the device is passed over without being put in
      // skip.
      if (!address) continue;
      // The list as it will stand if this candidate takes the copy. It goes out with the request
      // and replaces holders only after success.
      Json with = holders;
      with.push_back(Json{{"id", hid}, {"ticket", box::member(candidate, "ticket") ? candidate["ticket"] : Json()}});
      // pos is 0 for the first holder and 1 for the second. box_wake_due_s adds 90 seconds per
      // position, so two holders do not wake the recipient's phone at the same moment.
      Json request{{"t", "box_put"},   {"id", id},         {"tag", tag},        {"ts", msg["ts"]},
                   {"from", targets->from}, {"to", targets->to}, {"body", body},  {"pos", holders.size()},
                   {"holders", with},  {"owner", owner}};
      if (with_file) {
        // Sealed only once a candidate with an address is found, and the same sealed file then
        // serves the second holder.
        if (copy_size == 0) {
          FileSealJob job{copy_path, id, attachment, key};
          auto sealed = co_await famcloud_seal_file_job(std::move(job));
          // Another holder would not help when sealing fails, so the loop ends, and the cleanup
          // and the outcome below still run.
          if (!sealed) break;
          copy_size = *sealed;
        }
        request["file"] = Json{{"size", copy_size}};
      }
      const MonoTime started = node->clock->mono_now();
      auto answer = co_await box_holder_connection(node, *address, request);
      // A lost answer may hide a copy taken; only a holder's own no takes none.
      if (!answer || box::is_true(*answer, "ok")) may_hold = true;
      // Starts as a success, so a message without a file passes the check below.
      Status uploaded;
      if (answer && with_file && box::is_true(*answer, "ok")) {
        const uint64_t have = box::whole(*answer, "have").value_or(0);
        // With 1000 bytes sealed and 300 reported, the upload starts at 300; with all 1000
        // reported nothing is sent. A missing count means starting from 0.
        if (have < copy_size) {
          uploaded = co_await upload_to(node, *address, copy_path, id, tag, have);
          if (!uploaded) uploaded = fail(uploaded.error().wrap("файл не передан"));
        }
      }
      const std::string h = box::cut(hid);
      // A holder that said ok but did not get the whole file is not counted as one. may_hold stays
      // set, so the message keeps its mark.
      if (!answer || !uploaded) {
        const std::string why = !answer ? failure_text(answer.error()) : failure_text(uploaded.error());
        comm_log(*node, fmt::format("{}: Veko {} не на связи или прежней версии ({})", c, h, why));
        skip.insert(hid);
        continue;
      }
      if (box::is_true(*answer, "ok")) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(node->clock->mono_now() - started).count();
        comm_log(*node, fmt::format("{}: сообщение {} — копия на Veko {} ({}) за {} мс", c, box::cut(id), h,
                                    box::text_or_empty(candidate, "whose"), ms));
        // The only place where the list grows: by now the body and any file have been handed over.
        holders = std::move(with);
        continue;
      }
      comm_log(*node, fmt::format("{}: Veko {} копию не взял ({})", c, h,
                                  box::is_true(*answer, "full") ? "нет места" : "пересылка выключена"));
      skip.insert(hid);
    }
    // Only a file message (its id checked as a file name above) ever made a copy.
    if (with_file) {
      // Waits until all candidates are done, because a second upload reads the same sealed file.
      std::error_code ec;
      std::filesystem::remove(copy_path, ec);
    }
    if (holders.size() == start_count) {
      co_await back_in_queue();
      // With a holder from before, the recorded state still holds and is left alone.
      if (start_count == 0) {
        std::vector<std::string> ids{id};
        co_await run_blocking(record_unheld, node, contact, std::move(ids));
      }
      continue;
    }
    Json update{{"t", "box_upd"}, {"id", id}, {"tag", tag}, {"holders", holders}};
    // The last holder got the full list in its box_put, so only those before it need the update.
    // For holders A and B just A is told; with a single holder the loop does not run.
    for (size_t i = 0; i + 1 < holders.size(); ++i) {
      auto address = device_addr_from_json(holders[i]);
      if (!address) continue;
      auto told = co_await box_holder_connection(node, std::move(*address), update);
      drop_failure(*node->env, told, "остальные держатели и запись хранения обновляются дальше");
    }
    co_await run_blocking(record_held, node, contact, id, tag, holders);
    // Comes after the record is written, so that a message which left the outbox at any point up
    // to then is noticed.
    co_await run_blocking(drop_if_gone, node, contact, id, tag, holders);
  }
}

}  // namespace korvel
