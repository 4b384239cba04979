// The steps of the contacts feature that other features carry out: the chat's, the
// family's and the groups' through what those features publish (ContactsChatApi,
// ContactsFamilyApi, ContactsGroupsApi), and the wake and badge steps of the notify
// feature. Without the publishing feature, background steps write one log line and do
// nothing; reads give what an empty feature would hold.
#include <fmt/format.h>

#include "core/link/device_names.h"
#include "core/link/node.h"
#include "features/contacts/contacts.h"
#include "features/contacts/contacts_internal.h"
#include "features/contacts/contacts_ports.h"
#include "features/notify/notify.h"

namespace korvel::contacts {
namespace {

// The shared log line for steps skipped because their feature is not published. It only logs; the
// caller chooses what to return.
void not_built(LinkNode& node, std::string_view what) {
  node.env->log(fmt::format("contact: {} — ещё нет в этой сборке", what));
}

}  // namespace

// Passes the fixed kind "added" along with the two texts. The published interface is looked up
// anew on each call here, so nothing is cached and a feature published later is used from the next
// call on.
void chat_add_share_event(LinkNode& node, std::string_view contact_id, std::string_view key, std::string_view first,
                          std::string_view second) {
  if (const ContactsChatApi* c = node.published<ContactsChatApi>()) return c->add_share_event(node, contact_id, key, "added", first, second);
  not_built(node, fmt::format("строка «добавили друг друга» для {}", short_id(contact_id)));
}

// Without the chat there is nothing to clear, so this reports success and the caller's remaining
// steps can go on.
Status chat_clear(LinkNode& node, std::string_view contact_id) {
  if (const ContactsChatApi* c = node.published<ContactsChatApi>()) return c->clear(node, contact_id);
  not_built(node, fmt::format("очистка переписки с {}", short_id(contact_id)));
  return {};
}

void chat_fail_queued(LinkNode& node, std::string_view contact_id, std::string_view error) {
  if (const ContactsChatApi* c = node.published<ContactsChatApi>()) return c->fail_queued(node, contact_id, error);
  not_built(node, fmt::format("очередь сообщений для {}", short_id(contact_id)));
}

// Unlike clearing, posting fails when there is no chat: reporting success would make the caller
// believe that the message was taken.
Status chat_post(LinkNode& node, std::string_view contact_id, const Json& message) {
  if (const ContactsChatApi* c = node.published<ContactsChatApi>()) return c->post(node, contact_id, message);
  return fail(ErrorKind::kUnsupported, "переписка ещё не поддерживается в этой сборке");
}

// The fallback pair is a null summary and the number 0.
std::pair<Json, uint64_t> chat_summary(LinkNode& node, std::string_view contact_id) {
  if (const ContactsChatApi* c = node.published<ContactsChatApi>()) return c->summary(node, contact_id);
  return {nullptr, 0};
}

// Without the family feature the caller gets an ordinary "not found" error asking to fill in the
// profile, so it needs no separate case for a missing feature.
Result<Json> family_profile_confirmed(LinkNode& node) {
  if (const ContactsFamilyApi* f = node.published<ContactsFamilyApi>()) return f->profile_confirmed(node);
  return fail(ErrorKind::kNotFound, "сначала заполните и подтвердите профиль Семьи");
}

std::vector<Json> family_members_load(LinkNode& node) {
  if (const ContactsFamilyApi* f = node.published<ContactsFamilyApi>()) return f->members_load(node);
  return {};
}

// The fallback keeps both keys, "family" as null and "members" as an empty array, so a reader can
// look them up without checking first.
Json family_profile_load(LinkNode& node) {
  if (const ContactsFamilyApi* f = node.published<ContactsFamilyApi>()) return f->profile_load(node);
  return Json{{"family", nullptr}, {"members", Json::array()}};
}

// False without an error: the message was not merged, yet the sync that brought it need not fail.
Result<bool> family_sync_merge(LinkNode& node, const Json& message) {
  if (const ContactsFamilyApi* f = node.published<ContactsFamilyApi>()) return f->sync_merge(node, message);
  return false;
}

// An error and not a quiet success, because the member has not been removed.
Status family_remove_member(LinkNode& node, std::string_view key) {
  if (const ContactsFamilyApi* f = node.published<ContactsFamilyApi>()) return f->remove_member(node, key);
  return fail(ErrorKind::kUnsupported, "Семья ещё не поддерживается в этой сборке");
}

std::optional<Json> family_member_contact(LinkNode& node, const Json& member, uint64_t now_ms) {
  if (const ContactsFamilyApi* f = node.published<ContactsFamilyApi>()) return f->member_contact(node, member, now_ms);
  return std::nullopt;
}

Result<Json> family_profile_age(LinkNode& node, const Json& profile) {
  if (const ContactsFamilyApi* f = node.published<ContactsFamilyApi>()) return f->profile_age(node, profile);
  return fail(ErrorKind::kInvalid, "профиль Семьи не заполнен");
}

// The leading ::korvel:: names the outer function of the same name, not this one. It takes a
// shared handle, so the node must already be owned by a shared_ptr; otherwise shared_from_this
// throws.
void wake_revoke_contact(LinkNode& node, std::string_view contact_id) {
  ::korvel::wake_revoke_contact(node.shared_from_this(), contact_id);
}

// Needs a node owned by a shared_ptr, as above, and has no fallback, since it calls the notify
// step directly.
void badges_write(LinkNode& node) { ::korvel::badges_write(node.shared_from_this()); }

// An empty array rather than null, so the caller can loop over the result either way.
Json group_list_entries(LinkNode& node) {
  if (const ContactsGroupsApi* g = node.published<ContactsGroupsApi>()) return g->list_items(node);
  return Json::array();
}

}  // namespace korvel::contacts
