// The communicator sync between own devices (the own-device request "comm_sync") and
// the profile choice after pairing.
//
// Request {"t":"comm_sync","profile","contacts","adopt","family","members"}; the answer
// carries "profile", "contacts", "family" and "members" of the serving device after its
// merge. A profile of the same "id" goes by its "ts" (its "folds" by their own "ts"), a
// complete profile beats an incomplete one, profiles of different ids merge nothing at
// all, and contact records go by "key" and "ts".
#include <fmt/format.h>

#include "base/runtime.h"
#include "core/config.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/own_request.h"
#include "core/link/ui_events.h"
#include "core/vault.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/contacts/contacts_internal.h"

namespace korvel {

using contacts::field_or_null;
using contacts::Json;
using contacts::text_of;

namespace {

constexpr std::chrono::seconds kPushLimit{20};

// Missing folds or a missing stamp count as 0, so stamped folds win over unstamped ones and a tie
// changes nothing.
uint64_t folds_ts(const Json& profile) { return contacts::stamp_of(field_or_null(profile, "folds"), "ts").value_or(0); }

// An unreadable contact list ends the push, while an unreadable profile goes out as null.
Result<Json> push_request(Link node, bool adopt) {
  ContactList list = TRY(contacts_load(*node));
  Json fam = contacts::family_profile_load(*node);
  return Json{{"t", "comm_sync"},
              {"profile", kv_get(*node, contacts::kProfileDoc).value_or(Json())},
              {"contacts", list},
              {"adopt", adopt},
              {"family", fam["family"]},
              {"members", fam["members"]}};
}

// Adopt is false even when the request asked the peer to adopt: the answer to a push is merged by
// the ordinary rules. The Link is held by value so the node lives as long as the blocking job.
Result<bool> apply_blocking(Link node, Json message) { return comm_sync_apply(*node, message, false); }

void after_change(LinkNode& node) {
  comm_emit_profile(node);
  contacts_refresh(node);
  node.refresh_own_record();
}

}  // namespace

void comm_sync_spawn(const Link& node, std::optional<std::string> left_out) {
  spawn(node->executor, comm_sync_push_all(node, std::move(left_out)), "comm_sync_push_all");
}

asio::awaitable<void> comm_sync_push_all(Link node, std::optional<std::string> left_out) {
  if (!vault_is_open(*node->vault)) co_return;
  for (const std::string& id : live_own_device_ids(*node)) {
    // `left_out` names a device that has just exchanged its state with this one. Devices are
    // handled one after another, and a failed push is logged without stopping the rest.
    if ((left_out && *left_out == id) || device_is_headless(*node, id)) continue;
    Status pushed = co_await comm_sync_push(node, id, false);
    if (!pushed) node->env->log(fmt::format("contact: синхронизация с {}: {:#}", short_id(id), pushed.error()));
  }
}

// One exchange brings both sides level: the peer merges the request and answers with its merged
// state, which is then merged here. The reads and the profile merge run as blocking jobs. The
// family part is merged last, so an error from it can come after the profile and contacts were
// already stored.
asio::awaitable<Status> comm_sync_push(Link node, std::string device_id, bool adopt) {
  auto request = co_await run_blocking(push_request, node, adopt);
  if (!request) co_return fail(std::move(request).error());
  auto answer = co_await own_device_request_within(node, device_id, std::move(*request), kPushLimit);
  if (!answer) co_return fail(std::move(answer).error());
  auto changed = co_await run_blocking(apply_blocking, node, *answer);
  if (!changed) co_return fail(std::move(changed).error());
  if (*changed) after_change(*node);
  auto family = contacts::family_sync_merge(*node, *answer);
  if (!family) co_return fail(std::move(family).error());
  if (*family) node->refresh_own_record();
  co_return Status{};
}

Json comm_sync_serve(LinkNode& node, std::string_view device_id, const Json& request) {
  if (node.env->headless()) return Json{{"error", "у сервера нет Коммуникатора"}};
  if (!vault_is_open(*node.vault)) return Json{{"error", "Облако закрыто — введите PIN"}};
  // A failed family merge counts as no change and the request goes on, whereas a failed profile or
  // contact merge is answered with an error.
  const bool family = contacts::family_sync_merge(node, request).value_or(false);
  auto changed = comm_sync_apply(node, request, contacts::flag_true(request, "adopt"));
  if (!changed) return Json{{"error", changed.error().long_text()}};
  // Passing on only real changes is what ends the spreading: once devices agree, their merges
  // report false and nothing more is sent. The asking device is left out because the answer below
  // already gives it the merged state.
  if (family || *changed) {
    after_change(node);
    comm_sync_spawn(node.shared_from_this(), std::string(device_id));
  }
  Json fam = contacts::family_profile_load(node);
  return Json{{"profile", kv_get(node, contacts::kProfileDoc).value_or(Json())},
              {"contacts", contacts_load(node).value_or(ContactList{})},
              {"family", fam["family"]},
              {"members", fam["members"]}};
}

// Returns true when something was written, which callers use to decide on events and further
// pushes. The lock covers reading, comparing and writing, so a profile save cannot slip in
// between.
Result<bool> comm_sync_apply(LinkNode& node, const Json& message, bool adopt) {
  ContactsState& st = contacts_state(node);
  std::lock_guard lock(st.mu);
  const Json local = kv_get(node, contacts::kProfileDoc).value_or(Json());
  const Json incoming = field_or_null(message, "profile");
  const bool in_ok = comm_profile_complete(incoming), local_ok = comm_profile_complete(local);
  bool changed = false;
  // Newer local folds survive even when the incoming profile wins. With profile stamps 200 against
  // a local 100, but folds stamps 40 against a local 50, the stored document is the incoming
  // profile with the local folds.
  auto take = [&]() -> Status {
    Json doc = incoming;
    if (folds_ts(local) > folds_ts(incoming)) doc["folds"] = local["folds"];
    TRY(kv_put(node, contacts::kProfileDoc, doc));
    changed = true;
    return {};
  };
  // If neither profile is complete, the contacts are not merged either. If only the local one is
  // complete, it stays and the contacts are still merged.
  if (!in_ok) {
    if (!local_ok) return false;
  } else if (adopt) {
    // Adopting skips the comparison of ids and stamps. Equal documents are not written, so that
    // `changed` stays false and no needless round of pushes starts.
    if (local != incoming) TRY(take());
  } else if (!local_ok) {
    TRY(take());
  } else if (field_or_null(local, "id") != field_or_null(incoming, "id")) {
    return false;
  } else if (contacts::stamp_of(incoming, "ts").value_or(0) > contacts::stamp_of(local, "ts").value_or(0)) {
    TRY(take());
  } else if (folds_ts(incoming) > folds_ts(local)) {
    // Here the local profile is as new or newer and only its folds are older, so the rest of the
    // document, its "ts" included, stays.
    Json doc = local;
    doc["folds"] = incoming["folds"];
    TRY(kv_put(node, contacts::kProfileDoc, doc));
    changed = true;
  }
  if (message.is_object() && message.contains("contacts") && message["contacts"].is_array()) {
    ContactList list = TRY(contacts_load(node));
    if (contacts_merge(list, message["contacts"])) {
      TRY(contacts_save(node, list));
      changed = true;
    }
  }
  return changed;
}

// ---- the profile choice after pairing --------------------------------------------------------

Json contacts::communicator_summary(LinkNode& node) {
  // The flags matter to communicator_pair_check: "none" ends its check with nothing to choose,
  // while "locked" can make it refuse.
  if (node.env->headless()) return Json{{"none", true}};
  if (!vault_is_open(*node.vault)) return Json{{"locked", true}};
  uint64_t active = 0;
  for (const auto& r : contacts_load(node).value_or(ContactList{})) {
    if (text_of(r, "state") == "active") ++active;
  }
  return Json{{"profile", kv_get(node, contacts::kProfileDoc).value_or(Json())}, {"contacts", active}};
}

// True means two complete profiles with different ids that comm_profiles_match accepts, so one has
// to be chosen. False means there is nothing to choose, and an error carries the reason for
// refusing.
Result<bool> contacts::communicator_pair_check(LinkNode& node, const Json& theirs) {
  const Json mine = contacts::communicator_summary(node);
  if (contacts::flag_true(mine, "none") || contacts::flag_true(theirs, "none")) return false;
  const Json mp = field_or_null(mine, "profile"), tp = field_or_null(theirs, "profile");
  // A locked summary carries no profile, so a complete one on the open side is enough to refuse,
  // because the two cannot be compared. When neither side shows a complete profile, the result is
  // false.
  if (contacts::flag_true(mine, "locked") || contacts::flag_true(theirs, "locked")) {
    if (comm_profile_complete(mp) || comm_profile_complete(tp)) {
      return fail(ErrorKind::kLocked, "Облако на одном из устройств закрыто — введите PIN и повторите");
    }
    return false;
  }
  if (!comm_profile_complete(mp) || !comm_profile_complete(tp)) return false;
  if (mp["id"] == tp["id"]) return false;
  if (comm_profiles_match(mp, tp, link_now_ms(node))) return true;
  return fail(ErrorKind::kDenied,
              "на устройствах разные профили Коммуникатора (ник, пол или возраст не совпадают). Подключение "
              "невозможно: удалите Korvel Mirel или сбросьте его данные и подключитесь с чистым профилем");
}

void contacts::communicator_ask_choice(LinkNode& node, std::string_view peer, std::string_view name,
                                       const Json& theirs) {
  const Json mine = contacts::communicator_summary(node);
  Json doc{{"peer", peer},
           {"name", name},
           {"mine", field_or_null(mine, "profile")},
           {"mine_contacts", field_or_null(mine, "contacts")},
           {"theirs", field_or_null(theirs, "profile")},
           {"theirs_contacts", field_or_null(theirs, "contacts")}};
  // The event goes out only once the document is stored, because pick_run reads the choice back
  // from there.
  if (!kv_put(node, contacts::kChoiceDoc, doc)) return;
  emit_ui_event(node, Json{{"type", "comm_choice"}, {"choice", doc}});
}

Json communicator_choice_get(LinkNode& node) {
  Json doc = kv_get(node, contacts::kChoiceDoc).value_or(Json());
  // A choice without a "peer" text counts as none; this covers the null that pick_write leaves
  // behind.
  return text_of(doc, "peer") ? doc : Json(nullptr);
}

namespace {

Status pick_write(Link node, Json chosen) {
  ContactsState& st = contacts_state(*node);
  std::lock_guard lock(st.mu);
  // The profile is written before the choice is cleared, so a failed write leaves the choice open
  // for another try.
  TRY(kv_put(*node, contacts::kProfileDoc, chosen));
  return kv_put(*node, contacts::kChoiceDoc, Json(nullptr));
}

asio::awaitable<Status> pick_run(Link node, std::string which) {
  const Json choice = communicator_choice_get(*node);
  if (choice.is_null()) co_return fail(ErrorKind::kNotFound, "выбирать нечего");
  const bool theirs = which == "theirs";
  Json chosen = field_or_null(choice, theirs ? "theirs" : "mine");
  if (!comm_profile_complete(chosen)) co_return fail(ErrorKind::kInvalid, "профиль неполный");
  // The new stamp lets the pick win over older copies with the same id on the other own devices.
  chosen["ts"] = link_now_ms(*node);
  Status written = co_await run_blocking(pick_write, node, chosen);
  if (!written) co_return written;
  node->env->journal("comm", "Выбран профиль Коммуникатора для всех устройств",
                     theirs ? "профиль другого устройства" : "профиль этого устройства");
  const std::string peer = contacts::text_or_empty(choice, "peer");
  // Picking this device's profile sends adopt as true, since the peer holds a different id and
  // would otherwise merge nothing. After picking "theirs" both sides share an id, and the new
  // stamp decides.
  Status pushed = co_await comm_sync_push(node, peer, !theirs);
  if (!pushed) co_return pushed;
  comm_emit_profile(*node);
  contacts_refresh(*node);
  // The peer was synced just above, so only the remaining own devices are pushed to.
  comm_sync_spawn(node, peer);
  co_return Status{};
}

}  // namespace

asio::awaitable<void> comm_profile_pick_task(Link node, std::string which) {
  // The task returns nothing to its caller, so a failure reaches the user only as an error event.
  Status done = co_await pick_run(node, std::move(which));
  if (!done) emit_error(*node, fmt::format("Профиль не выбран: {}", done.error().long_text()));
}

}  // namespace korvel
