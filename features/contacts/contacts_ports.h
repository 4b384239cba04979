// The contacts' ports: the interfaces that the features built on the contacts implement
// for them (the chat and the family). Each such feature publishes its port on the node
// while it attaches; the contacts look it up by type on each use, so every
// implementation may be called from any worker thread. An absent port is a feature not
// in the build (see contact_seams.cpp for what the contacts do then).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "features/notify/notify_ports.h"

namespace korvel {

class LinkNode;

// Published by the chat.
class ContactsChatApi {
 public:
  virtual ~ContactsChatApi() = default;
  // The automatic line of `kind` ("added", "share_out", "share_in", "share_by").
  virtual void add_share_event(LinkNode& node, std::string_view chat_id, std::string_view key, std::string_view kind,
                               std::string_view a, std::string_view b) const = 0;
  virtual Status clear(LinkNode& node, std::string_view chat_id) const = 0;
  virtual void fail_queued(LinkNode& node, std::string_view contact_id, std::string_view text) const = 0;
  virtual Status post(LinkNode& node, std::string_view contact_id, const nlohmann::json& message) const = 0;
  // The conversation's last message (or null) and its unread count.
  virtual std::pair<nlohmann::json, uint64_t> summary(LinkNode& node, std::string_view chat_id) const = 0;
};

// Published by the family feature: the family part of the contact list and of its sync
// between own devices, and a member's removal; the member records (members_load) as the
// badges read them.
class ContactsFamilyApi : public NotifyFamilySource {
 public:
  // This user's confirmed family profile; fails while none is confirmed.
  virtual Result<nlohmann::json> profile_confirmed(LinkNode& node) const = 0;
  // {"family": profile|null, "members": [...]}.
  virtual nlohmann::json profile_load(LinkNode& node) const = 0;
  // Merges the family part of an own device's sync message; true when something changed.
  virtual Result<bool> sync_merge(LinkNode& node, const nlohmann::json& message) const = 0;
  virtual Status remove_member(LinkNode& node, std::string_view key) const = 0;
  // The contact record of an active member, or nothing.
  virtual std::optional<nlohmann::json> member_contact(LinkNode& node, const nlohmann::json& member,
                                                       uint64_t now_ms) const = 0;
  // The age fields of a communicator profile from the family profile.
  virtual Result<nlohmann::json> profile_age(LinkNode& node, const nlohmann::json& profile) const = 0;
};

}  // namespace korvel
