/*
 * Connects the group chats to the node and carries out the blocking steps that end a group change.
 * Commands arrive through the table of rows, are parsed into argument structs and passed by small
 * handlers to the group operations; the chat, the contact list and the delivery reach the same
 * operations through published interfaces. All of them share one GroupsState per node, which
 * attach adds. A change ends in group_apply_commit or group_drop_commit, which take mls_lock,
 * obtain the client, finish the pending commit and persist the storage before the lock is
 * released. Record and queue updates follow outside that lock, through the replaceable services.
 */
#include <fmt/format.h>

#include "base/blake3.h"
#include "base/codec.h"
#include "base/runtime.h"
#include "core/link/comm_log.h"
#include "core/link/device_names.h"
#include "core/link/events.h"
#include "core/link/node.h"
#include "core/service/dispatch.h"
#include "core/service/typed_command.h"
#include "features/chat/chat.h"
#include "features/chat/chat_ports.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/delivery/delivery.h"
#include "features/groups/groups.h"
#include "features/groups/groups_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Adapts the record and queue functions to the signatures of GroupServices. A null record becomes
// nullopt, so callers test for presence in one way.
GroupServices real_services() {
  GroupServices s;
  s.get = [](LinkNode& node, const std::string& gid) -> std::optional<Json> {
    Json r = group_get(node, gid);
    if (r.is_null()) return std::nullopt;
    return r;
  };
  s.log_commit = group_log_commit;
  s.update_epoch = group_update_epoch;
  // The slot returns nothing, so a queue failure ends here as a log line. When group_apply_commit
  // queues, the commit is already merged and logged, and an error could not take it back.
  s.outbox_add = [](LinkNode& node, const std::string& gid, const std::string& kind, const mls::Bytes& payload,
                    const std::vector<Json>& devices) { if (Status s = group_outbox_add(node, gid, kind, payload, devices, {}); !s) comm_log(node, fmt::format("группы: {} не поставлено на раздачу: {:#}", kind, s.error())); };
  return s;
}

// In each argument struct fields() ties the key of the command to the member that receives it;
// typed_row pairs the struct with its handler.
struct IdArgs {
  std::string id;
  static constexpr auto fields() { return std::tuple{arg::text("id", &IdArgs::id)}; }
};
struct NameArgs {
  std::string name;
  static constexpr auto fields() { return std::tuple{arg::text("name", &NameArgs::name)}; }
};
// A conversation and one of its messages (an invitation card, a reported message).
struct MessageArgs {
  std::string id;
  std::string msg;
  static constexpr auto fields() { return std::tuple{arg::text("id", &MessageArgs::id), arg::text("msg", &MessageArgs::msg)}; }
};
// `msg` is kept as a JSON value of whatever shape; nothing here checks its contents before
// cmd_comm_send_msg gets it.
struct SendArgs {
  std::string id;
  Json msg;
  static constexpr auto fields() { return std::tuple{arg::text("id", &SendArgs::id), arg::value("msg", &SendArgs::msg)}; }
};

struct ContactArgs {
  std::string id;
  std::string contact;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &ContactArgs::id), arg::text("contact", &ContactArgs::contact)};
  }
};
struct MemberArgs {
  std::string id;
  std::string member;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &MemberArgs::id), arg::text("member", &MemberArgs::member)};
  }
};
// `on` defaults to false, so a command that omits it asks for the moderator role to be off.
struct ModArgs {
  std::string id;
  std::string member;
  bool on = false;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &ModArgs::id), arg::text("member", &ModArgs::member),
                      arg::flag("on", false, &ModArgs::on)};
  }
};
struct PhotoArgs {
  std::string id;
  std::string photo;
  static constexpr auto fields() { return std::tuple{arg::text("id", &PhotoArgs::id), arg::text("photo", &PhotoArgs::photo)}; }
};
struct RenameArgs {
  std::string id;
  std::string name;
  static constexpr auto fields() { return std::tuple{arg::text("id", &RenameArgs::id), arg::text("name", &RenameArgs::name)}; }
};

// The Link is a temporary that lives to the end of the full expression, so the node stays alive
// for the whole call. The one-line handlers below rely on the same.
Status handle_invite(CommandCall& call, const ContactArgs& a) {
  return cmd_comm_group_invite(*TRY(command_node(call)), a.id, a.contact);
}
Status handle_mod(CommandCall& call, const ModArgs& a) {
  return cmd_comm_group_mod(*TRY(command_node(call)), a.id, a.member, a.on);
}
Status handle_photo(CommandCall& call, const PhotoArgs& a) {
  return cmd_comm_group_photo(*TRY(command_node(call)), a.id, a.photo);
}
Status handle_delete(CommandCall& call, const IdArgs& a) { return cmd_comm_group_delete(*TRY(command_node(call)), a.id); }
Status handle_remove(CommandCall& call, const MemberArgs& a) {
  return cmd_comm_group_remove(*TRY(command_node(call)), a.id, a.member);
}
Status handle_rename(CommandCall& call, const RenameArgs& a) {
  return cmd_comm_group_rename(*TRY(command_node(call)), a.id, a.name);
}
Status handle_leave(CommandCall& call, const IdArgs& a) { return cmd_comm_group_leave(*TRY(command_node(call)), a.id); }

Status handle_send(CommandCall& call, const SendArgs& a) {
  Link node = TRY(command_node(call));
  return cmd_comm_send_msg(*node, a.id, a.msg);
}
// The view is emitted as an event; if it fails, the error is returned and nothing is emitted.
Status handle_view(CommandCall& call, const IdArgs& a) {
  Link node = TRY(command_node(call));
  call.emit(TRY(group_view(*node, a.id)));
  return {};
}
// The new chat id exists only after the creation succeeds, so the event is what tells the caller
// which chat to open.
Status handle_create(CommandCall& call, const NameArgs& a) {
  Link node = TRY(command_node(call));
  const std::string chat_id = TRY(cmd_comm_group_create(*node, a.name));
  call.emit(Json{{"type", "comm_group_created"}, {"id", chat_id}});
  return {};
}
Status handle_join(CommandCall& call, const MessageArgs& a) {
  Link node = TRY(command_node(call));
  return cmd_comm_group_join(*node, a.id, a.msg);
}
Status handle_decline(CommandCall& call, const MessageArgs& a) {
  Link node = TRY(command_node(call));
  return cmd_comm_group_decline(*node, a.id, a.msg);
}

// Only the group's administrators and moderators take the report in (on receipt).
Status handle_report(CommandCall& call, const MessageArgs& a) {
  Link node = TRY(command_node(call));
  ChatState* chat = TRY(group_chat(*node));
  // Only the message's id goes to the group, not its text; a receiver has to find the message in
  // its own history.
  return chat_group_forward(*chat, a.id, Json{{"t", "report"}, {"id", a.msg}});
}

// Struct and handler are template arguments, so a handler that takes another struct fails to
// compile instead of failing at run time.
std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      typed_row<SendArgs, handle_send>("comm_send_msg", kBoth, kShort),
      typed_row<IdArgs, handle_view>("comm_group", kBoth, kShort),
      typed_row<NameArgs, handle_create>("comm_group_create", kBoth, kShort),
      typed_row<MessageArgs, handle_join>("comm_group_join", kBoth, kShort),
      typed_row<MessageArgs, handle_decline>("comm_group_decline", kBoth, kShort),
      typed_row<ContactArgs, handle_invite>("comm_group_invite", kBoth, kShort),
      typed_row<IdArgs, handle_leave>("comm_group_leave", kBoth, kShort),
      typed_row<MemberArgs, handle_remove>("comm_group_remove", kBoth, kShort),
      typed_row<RenameArgs, handle_rename>("comm_group_rename", kBoth, kShort),
      typed_row<PhotoArgs, handle_photo>("comm_group_photo", kBoth, kShort),
      typed_row<ModArgs, handle_mod>("comm_group_mod", kBoth, kShort),
      typed_row<IdArgs, handle_delete>("comm_group_delete", kBoth, kShort),
      typed_row<MessageArgs, handle_report>("comm_group_report", kBoth, kShort),
  };
}

// What the chat asks of the groups.
class ChatGroups final : public ChatGroupsApi {
 public:
  Status send_message(LinkNode& node, std::string_view chat_id, Json message) const override {
    return group_send_message(node, chat_id, std::move(message));
  }
  Result<Json> invite_parse(std::string_view id, uint64_t ts, const Json& msg) const override {
    return group_invite_clean(id, ts, msg);
  }
  // An inactive group is refused before anything is posted. The first member of the pair is the
  // gid that group_post expects.
  Status forward(LinkNode& node, std::string_view chat_id, Json payload) const override {
    auto active = TRY(group_require_active(node, chat_id));
    return group_post(node, active.first, payload, std::nullopt);
  }
  // A malformed chat id or a record without a roster gives false, so the right to moderate is
  // never assumed.
  bool can_moderate(LinkNode& node, std::string_view chat_id) const override {
    auto gid = group_id_from_chat(chat_id);
    if (!gid) return false;
    // Taken as written, as the view and the commands take it: an upper-case gid names no
    // stored group, so nobody moderates it.
    const Json record = group_get(node, *gid);
    const Json* state = gfield(record, "state");
    return state && group_can_moderate(*state, group_my_id(node));
  }
};

// What the communicator list asks of the groups.
class ContactsGroups final : public ContactsGroupsApi {
 public:
  Json list_items(LinkNode& node) const override { return group_list_items(node); }
};

// What the delivery asks of the groups: the worker kicked by every announcement, and the
// groups this device is in or joining (their wake pairs are kept).
class PostmanGroups final : public PostmanGroupsApi {
 public:
  void kick_worker(LinkNode& node) const override { group_kick_worker(node); }
  // Only "left" excludes a group. One that is still "leaving" is returned here although
  // group_list_items already hides it, so its wake pairs last until the leave is done.
  std::vector<std::string> group_ids(LinkNode& node) const override {
    std::vector<std::string> out;
    const Json all = group_load_all(node);
    for (const auto& [gid, record] : all.items())
      if (!gflag(record, "left")) out.push_back(gid);
    return out;
  }
};

class GroupsFeature final : public Feature {
 public:
  std::string_view name() const override { return "groups"; }
  // The span does not own the rows, so they sit in a function static, built once on the first
  // call.
  std::span<const CommandRow> command_rows() const override {
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  // add_state is what lets groups_state(node) find the section. The published objects have no
  // fields of their own and reach everything through the node they are given.
  Status attach(FeatureSetup& setup) const override {
    setup.add_state(std::make_shared<GroupsState>());
    setup.publish<ChatGroupsApi>(std::make_shared<ChatGroups>());
    setup.publish<ContactsGroupsApi>(std::make_shared<ContactsGroups>());
    setup.add_protocol(FeatureProtocol{std::string(kGroupAlpn), true, group_protocol_handler, {}});
    setup.publish<PostmanGroupsApi>(std::make_shared<PostmanGroups>());
    return {};
  }
};

}  // namespace

// Every new section starts with the real services; a test overwrites the members of `services`
// afterwards.
GroupsState::GroupsState() : services(real_services()) {}

// Callers with the same gid get the same mutex, created on first use. change_mu covers only the
// lookup and is free again before anyone waits on the group's mutex, so a slow change in one group
// does not hold up another. The key is the gid as written, so two spellings would give two locks.
std::shared_ptr<AsyncMutex> GroupsState::change_lock(const std::string& gid) {
  std::lock_guard lock(change_mu);
  auto& slot = change_locks[gid];
  if (!slot) slot = std::make_shared<AsyncMutex>();
  return slot;
}

std::shared_ptr<const Feature> groups_feature() { return std::make_shared<GroupsFeature>(); }

GroupsState& groups_state(LinkNode& node) { return node.feature<GroupsState>(); }

// An empty string means there is no usable profile id, while an error means the store could not be
// read. group_mls_client turns only the first into the request to fill in the profile.
Result<std::string> communicator_my_id(LinkNode& node) {
  Json profile = TRY(kv_get(node, "communicator"));
  if (!profile.is_object()) return std::string();
  auto it = profile.find("id");
  return it != profile.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The profile id is checked before the slot is touched, so a device without a profile loads no
// storage. Callers that change MLS state hold mls_lock around this call and the persist after it;
// slot_mu protects the pointer alone.
Result<MlsContext> group_mls_client(LinkNode& node) {
  const std::string id = TRY(communicator_my_id(node));
  if (id.empty()) return fail(Error(ErrorKind::kInvalid, std::string(kNoProfileText)));
  GroupsState& st = groups_state(node);
  std::shared_ptr<MlsStore> store;
  {
    // Held across the read as well, so two first callers cannot each build a storage and later
    // overwrite one another's document.
    std::lock_guard lock(st.slot_mu);
    if (!st.store) {
      // The read error must leave here before the slot is filled: a storage started empty in its
      // place would replace the stored MLS layer at the next persist.
      Json doc = TRY(kv_get(node, kMlsDoc));
      st.store = MlsStore::from_document(doc);
    }
    // The shared pointer is copied out so that the storage can be used after slot_mu is released.
    store = st.store;
  }
  return mls_identity_json(std::move(store), id, own_id(node), node.clock, node.env->random());
}

// Does nothing before the first client or when the storage has not changed since it was last
// taken. It returns no error, so a caller that must not go on without the write needs
// group_mls_persist_along.
void group_mls_persist(LinkNode& node) {
  GroupsState& st = groups_state(node);
  std::shared_ptr<MlsStore> store;
  {
    std::lock_guard lock(st.slot_mu);
    store = st.store;
  }
  if (!store) return;
  auto copy = store->take_dirty();
  if (!copy) return;
  Status written = kv_put(node, kMlsDoc, MlsStore::to_document(*copy));
  // The copy carries MLS key material, so its values are wiped on success and failure alike, and
  // only after to_document has read them.
  for (auto& [key, value] : *copy) mls::wipe(value);
  if (!written) {
    // Written again whole by the next persist, not only after the next change.
    store->mark_changed();
    comm_log(node, fmt::format("группы: слой MLS не записан в Облако: {:#}", written.error()));
  }
}

// One commit keeps `doc` and the MLS layer in step. With two writes, a stop between them would
// leave one document ahead of the other, such as a queued message whose key state was never
// stored.
Status group_mls_persist_along(LinkNode& node, std::string_view name, const Json& doc) {
  GroupsState& st = groups_state(node);
  std::shared_ptr<MlsStore> store;
  {
    std::lock_guard lock(st.slot_mu);
    store = st.store;
  }
  auto copy = store ? store->take_dirty() : std::nullopt;
  // With no storage yet, or an unchanged one, there is nothing to pair and `doc` is written alone.
  if (!copy) return kv_put(node, name, doc);
  const Json layer = MlsStore::to_document(*copy);
  for (auto& [key, value] : *copy) mls::wipe(value);
  // The array holds pointers, so `doc` and `layer` have to stay alive until kv_put_many returns.
  const std::pair<std::string_view, const Json*> docs[] = {{name, &doc}, {kMlsDoc, &layer}};
  Status written = kv_put_many(node, docs);
  // take_dirty has already cleared the mark, so without this the changes would wait for some later
  // change. `store` is not null here, because a copy was taken from it.
  if (!written) store->mark_changed();
  return written;
}

// Members that are not objects or have no "devs" array are skipped. The device entries are copied
// unchecked, so duplicates and entries without an id can be in the result.
std::vector<Json> group_all_devices(const Json* members) {
  std::vector<Json> out;
  if (!members || !members->is_object()) return out;
  for (const auto& [id, member] : members->items()) {
    if (!member.is_object()) continue;
    auto devs = member.find("devs");
    if (devs == member.end() || !devs->is_array()) continue;
    for (const auto& d : *devs) out.push_back(d);
  }
  return out;
}

namespace {
// Null stands for a missing id, so two entries without an id compare as equal in devices_without.
Json id_of(const Json& device) {
  if (!device.is_object()) return Json();
  auto it = device.find("id");
  return it == device.end() ? Json() : *it;
}
// The pointer leads into `roster`, which must outlive its use.
const Json* members_of(const Json& roster) {
  if (!roster.is_object()) return nullptr;
  auto it = roster.find("members");
  return it == roster.end() ? nullptr : &*it;
}
}  // namespace

// Keeps the order of `devices` and any duplicates in it: [A, B, B] without [A, C] gives [B, B].
// Only ids are compared, so entries that differ in name or ticket still match.
std::vector<Json> devices_without(const std::vector<Json>& devices, const std::vector<Json>& excluded) {
  std::vector<Json> out;
  for (const auto& d : devices) {
    const Json id = id_of(d);
    if (std::none_of(excluded.begin(), excluded.end(), [&](const Json& e) { return id_of(e) == id; })) out.push_back(d);
  }
  return out;
}

// Twenty hex digits are the first 10 bytes of the hash. The id depends on the commit bytes alone,
// so each device derives the same one for the same commit.
std::string group_commit_id(mls::ByteView commit) { return blake3_hex(as_text(commit)).substr(0, 20); }

// The order matters: the merge is persisted first, then logged, then the record is refreshed, and
// only then are devices told. An error before the merge leaves the pending commit in place; an
// error from log_commit returns with the merge already kept and nothing queued.
Status group_apply_commit(LinkNode& node, const ApplyCommit& change) {
  GroupsState& st = groups_state(node);
  {
    std::lock_guard lock(st.mls_lock);
    MlsContext ctx = TRY(group_mls_client(node));
    mls::Bytes group_id = TRY(hex_decode(change.gid));
    // True merges the pending commit and moves the group to its next epoch; group_drop_commit
    // passes false to discard it.
    TRY(group_mls_finish_commit(ctx, group_id, true));
    group_mls_persist(node);
  }
  const std::string id = group_commit_id(change.commit);
  TRY(st.services.log_commit(node, change.gid, change.commit, change.epoch, id));
  st.services.update_epoch(node, change.gid);
  if (change.distribute) {
    // Read after update_epoch, so "state" is the roster that the commit produced.
    std::optional<Json> record = st.services.get(node, change.gid);
    const Json state = record && record->is_object() ? record->value("state", Json()) : Json();
    std::vector<Json> devices = group_all_devices(members_of(state));
    std::vector<Json> before = group_all_devices(members_of(change.previous_roster));
    // Removed devices are only in the previous roster and must still learn of their removal.
    // Before [A, B, C], now [A, B, D]: C is appended, which gives [A, B, D, C].
    for (auto& d : devices_without(before, devices)) devices.push_back(std::move(d));
    // A welcomed device enters at the new epoch and cannot process the commit that led to it. With
    // D welcomed, the commit goes to A, B and C.
    devices = devices_without(devices, change.welcome_recipients);
    st.services.outbox_add(node, change.gid, "mls", change.commit, devices);
  }
  // Not tied to `distribute`: a newcomer has no other way into the group, so its Welcome is queued
  // either way.
  if (change.welcome) st.services.outbox_add(node, change.gid, "welcome", *change.welcome, change.welcome_recipients);
  return {};
}

// The discard is persisted under the same lock as the operation; otherwise a restart could bring
// the dropped commit back as pending and block the next change.
Status group_drop_commit(LinkNode& node, const std::string& gid) {
  GroupsState& st = groups_state(node);
  std::lock_guard lock(st.mls_lock);
  MlsContext ctx = TRY(group_mls_client(node));
  mls::Bytes group_id = TRY(hex_decode(gid));
  TRY(group_mls_finish_commit(ctx, group_id, false));
  group_mls_persist(node);
  return {};
}

// Both values come from one copy of the record, so the roster and the epoch belong together even
// if another job saves the record meanwhile.
std::pair<Json, uint64_t> group_roster_epoch(LinkNode& node, const std::string& gid) {
  std::optional<Json> record = groups_state(node).services.get(node, gid);
  if (!record || !record->is_object()) return {Json(), 0};
  Json state = record->value("state", Json());
  auto e = record->find("epoch");
  uint64_t epoch = 0;
  // A signed value is accepted when it is not negative, since JSON built in code may hold 7 as a
  // signed integer. -1, 7.0 and "7" all leave the epoch at 0.
  if (e != record->end() && e->is_number_integer() && (e->is_number_unsigned() || e->get<int64_t>() >= 0))
    epoch = e->get<uint64_t>();
  return {std::move(state), epoch};
}

// The arguments are taken by value, so they outlive the caller's scope while the job waits.
// Mutexes and store writes would stall the executor, hence the blocking pool.
asio::awaitable<Status> group_apply_commit_job(Link node, ApplyCommit change) {
  co_return co_await run_blocking_on(std::move(node), group_apply_commit, std::move(change));
}

asio::awaitable<Status> group_drop_commit_job(Link node, std::string gid) {
  co_return co_await run_blocking_on(std::move(node), group_drop_commit, std::move(gid));
}

// The service is looked up when the job runs, not when it is queued, so a replaced `get` is
// honoured.
asio::awaitable<std::optional<Json>> group_get_job(Link node, std::string gid) {
  auto get = [](LinkNode& n, std::string g) { return groups_state(n).services.get(n, g); };
  co_return co_await run_blocking_on(std::move(node), get, std::move(gid));
}

asio::awaitable<std::pair<Json, uint64_t>> group_roster_epoch_job(Link node, std::string gid) {
  co_return co_await run_blocking_on(std::move(node), group_roster_epoch, std::move(gid));
}

}  // namespace korvel
