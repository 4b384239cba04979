// The communicator profile: "comm_get", "comm_put", "comm_folds", the profile event and
// the id by which a contact knows this user.
#include <fmt/format.h>

#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/ui_events.h"
#include "core/vault.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/contacts/contacts_internal.h"

namespace korvel {

using contacts::Json;
using contacts::text_of;

namespace {

// A "photo" text wins over "avatar", and without either the result is an empty string, so callers
// can compare pictures directly.
std::string picture_of(const Json& p) {
  if (auto photo = text_of(p, "photo")) return *photo;
  return text_of(p, "avatar").value_or("");
}

// Groups are not sorted out here; post_to_contacts does that once it has the id.
bool avatar_message_target(const Json& c) {
  return text_of(c, "state") == "active" && !text_of(c, "family") && !contacts::flag_true(c, "blocked");
}

// The "avatar" message: this user's status and, when contacts may take it, the picture.
Json avatar_message(LinkNode& node, const std::string& picture) {
  // The status is computed from the stored profile, so a caller that changes the profile must
  // store it before building this message.
  Json message{{"kind", "avatar"}, {"status", comm_my_status(node, kv_get(node, contacts::kProfileDoc).value_or(Json()))}};
  // 23 is the length of the prefix itself and 98304 is 96 KiB. A larger picture or one of another
  // format is left out, and the message then carries the status alone.
  if (picture.size() >= 23 && picture.size() <= 98304 && picture.starts_with("data:image/jpeg;base64,")) {
    message["photo"] = picture;
  }
  return message;
}

// Posts `message` to every contact that takes it; the number posted.
int post_to_contacts(LinkNode& node, const Json& message, std::string_view what) {
  // An unreadable contact list counts as empty. A failed post is logged and the loop goes on, so
  // the number covers only messages that were really queued.
  int sent = 0;
  for (const auto& c : contacts_load(node).value_or(ContactList{})) {
    if (!avatar_message_target(c)) continue;
    auto id = text_of(c, "id");
    if (!id || contacts::is_group_id(*id)) continue;
    if (Status posted = contacts::chat_post(node, *id, message); !posted) {
      korvel::comm_log(node, fmt::format("{}: {} не поставлена в очередь — {}", short_id(*id), what,
                                           posted.error().long_text()));
    } else {
      ++sent;
    }
  }
  return sent;
}

}  // namespace

Status comm_profile_put(LinkNode& node, const Json& data) {
  // A save without profile data would wipe the profile on every own device.
  if (!data.is_object()) return fail(ErrorKind::kInvalid, "нет данных профиля");
  Json fresh = data;
  fresh["ts"] = link_now_ms(node);
  Json old;
  {
    // The old profile is read and the new one written under one lock, the same one comm_folds_save
    // and comm_sync_apply take; otherwise a change of theirs landing in between would be
    // overwritten. The posts to contacts come after it is released.
    ContactsState& st = contacts_state(node);
    std::lock_guard lock(st.mu);
    old = kv_get(node, contacts::kProfileDoc).value_or(Json());
    // A save without folds keeps the stored ones, so an edit of the name does not reset which
    // sections are folded.
    if (contacts::field_or_null(fresh, "folds").is_null() && contacts::field_or_null(old, "folds").is_object()) {
      fresh["folds"] = old["folds"];
    }
    TRY(kv_put(node, contacts::kProfileDoc, fresh));
  }
  // The first save has no old profile and therefore sends contacts nothing; later saves post only
  // when the picture differs.
  if (old.is_object() && picture_of(fresh) != picture_of(old)) {
    const int sent = post_to_contacts(node, avatar_message(node, picture_of(fresh)), "смена миниатюры");
    korvel::comm_log(node, fmt::format("смена миниатюры: сообщение {} контактам", sent));
  }
  comm_sync_spawn(node.shared_from_this());
  node.refresh_own_record();
  node.emit(SharedStateChanged{});
  return {};
}

void comm_status_announce(LinkNode& node) {
  const Json profile = kv_get(node, contacts::kProfileDoc).value_or(Json());
  // This tests the status stored in the document, while the message below carries the computed
  // one.
  if (!profile.is_object() || text_of(profile, "status") == "verified") return;
  Json message = avatar_message(node, picture_of(profile));
  // The picture stays as the contacts have it: what they hear is a refresh of the status,
  // no new miniature and no line of the conversation.
  message["refresh"] = true;
  const int sent = post_to_contacts(node, message, "весть о статусе профиля");
  korvel::comm_log(node, fmt::format("статус профиля «{}»: сообщение {} контактам",
                                       contacts::text_or_empty(message, "status"), sent));
}

Status comm_folds_save(LinkNode& node, const Json& command) {
  {
    ContactsState& st = contacts_state(node);
    std::lock_guard lock(st.mu);
    Json profile = TRY(kv_get(node, contacts::kProfileDoc));
    // With no profile stored there is nothing to attach folds to, so the call succeeds without
    // writing; a failed read is returned as an error instead.
    if (!profile.is_object()) return {};
    Json folds = profile.contains("folds") && profile["folds"].is_object() ? profile["folds"] : Json::object();
    for (std::string_view k : {"family", "groups"}) {
      Json v = contacts::field_or_null(command, k);
      // Only booleans are taken, so a command may name one fold and keep the other:
      // {"family":true} over {"family":false,"groups":true} leaves both true.
      if (v.is_boolean()) folds[std::string(k)] = v;
    }
    // Only the folds get a new stamp. The profile's own "ts" stays, so comm_sync_apply on another
    // device can take the folds without treating the whole profile as newer.
    folds["ts"] = link_now_ms(node);
    profile["folds"] = std::move(folds);
    TRY(kv_put(node, contacts::kProfileDoc, profile));
  }
  comm_emit_profile(node);
  comm_sync_spawn(node.shared_from_this());
  return {};
}

void comm_emit_profile(LinkNode& node) {
  auto profile = kv_get(node, contacts::kProfileDoc);
  if (!profile) {
    node.env->log(fmt::format("contact: профиль не прочитан: {:#}", profile.error()));
    return;
  }
  if (!profile->is_object()) return;
  (*profile)["status"] = comm_my_status(node, *profile);
  // Only the event's copy carries the computed status; the stored document is not written.
  emit_ui_event(node, Json{{"type", "comm"}, {"data", std::move(*profile)}});
}

Json comm_get_event(LinkNode& node) {
  auto profile = kv_get(node, contacts::kProfileDoc);
  if (!profile) {
    return Json{{"type", "comm"},
                {"error", profile.error().long_text()},
                {"locked", !vault_is_open(*node.vault)},
                {"setup", false}};
  }
  // Must be read before the next statement moves the document away.
  const bool none = profile->is_null();
  return Json{{"type", "comm"}, {"data", std::move(*profile)}, {"none", none}, {"choice", communicator_choice_get(node)}};
}

// A family contact knows this user by "fam" plus the family profile's "fid", so a fid of "12"
// gives "fam12"; other contacts know the communicator profile's "id". An unreadable document
// counts as an empty one.
std::string comm_my_id_for(LinkNode& node, const Json& contact) {
  if (text_of(contact, "family")) {
    Json fam = kv_get(node, "family_profile").value_or(Json());
    return "fam" + contacts::text_or_empty(fam, "fid");
  }
  return contacts::text_or_empty(kv_get(node, contacts::kProfileDoc).value_or(Json()), "id");
}

Result<ContactContext> postman_contact_context(LinkNode& node, std::string_view id) {
  Json contact = TRY(contact_get_writable(node, id));
  // Worked out before the contact is moved into the result, since the id depends on the contact's
  // fields.
  std::string my_id = comm_my_id_for(node, contact);
  return ContactContext{std::move(contact), std::move(my_id), comm_own_devices(node)};
}

// Searches the loaded list directly instead of using contact_get_writable, so the id match is the
// only condition on the contact.
Result<ContactContext> comm_diag_context(LinkNode& node, std::string_view id) {
  ContactList list = TRY(contacts_load(node));
  for (auto& r : list) {
    if (text_of(r, "id") != id) continue;
    std::string my_id = comm_my_id_for(node, r);
    return ContactContext{std::move(r), std::move(my_id), comm_own_devices(node)};
  }
  return fail(ErrorKind::kNotFound, "такого контакта нет");
}

}  // namespace korvel
