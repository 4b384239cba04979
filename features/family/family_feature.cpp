// The profile commands, the command rows and handlers, and the feature's registration.
#include <fmt/format.h>

#include "base/codec.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/crypto.h"
#include "core/link/device_requests.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_record.h"
#include "core/link/ui_events.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/typed_command.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/family/family_internal.h"

namespace korvel {
namespace family {
namespace {

// fields() ties each JSON argument name to the member that receives it. "entered" stays raw JSON
// here and is handed on to add_task as it came.
struct AddArgs {
  std::string code;
  std::string relation;
  Json entered;
  std::string lang;
  static constexpr auto fields() {
    return std::tuple{arg::text("code", &AddArgs::code), arg::text("relation", &AddArgs::relation),
                      arg::value("entered", &AddArgs::entered), arg::text("lang", &AddArgs::lang)};
  }
};

// accept starts as false, so an answer becomes an acceptance only when the flag is explicitly set.
struct AnswerArgs {
  std::string key;
  bool accept = false;
  static constexpr auto fields() {
    return std::tuple{arg::text("key", &AnswerArgs::key), arg::flag("accept", false, &AnswerArgs::accept)};
  }
};

struct MsgsArgs {
  std::string key;
  static constexpr auto fields() { return std::tuple{arg::text("key", &MsgsArgs::key)}; }
};

struct FixAgeArgs {
  std::string birth_date;
  static constexpr auto fields() { return std::tuple{arg::text("birth_date", &FixAgeArgs::birth_date)}; }
};

struct DataArgs {
  Json data;
  static constexpr auto fields() { return std::tuple{arg::value("data", &DataArgs::data)}; }
};

struct PhotoPutArgs {
  std::string photo;
  static constexpr auto fields() { return std::tuple{arg::text("photo", &PhotoPutArgs::photo)}; }
};

// 16 random bytes become the 32 hex digits that a "fid" consists of.
std::string new_fid() {
  std::array<uint8_t, 16> raw{};
  random_bytes(raw);
  return hex_encode(raw);
}

// The profile under the family lock, for a change of a confirmed profile.
Result<Json> confirmed_doc_locked(LinkNode& node) {
  // This function takes no lock itself. The caller must already hold FamilyState::lock and keep it
  // until its kv_put, or a change written in between would be lost. Locking here as well would
  // deadlock, because std::mutex is not recursive.
  Json doc = TRY(kv_get(node, kProfileDoc));
  if (!doc.is_object() || !is_confirmed(doc)) return fail(ErrorKind::kNotFound, "{}", kNotConfirmedText);
  return doc;
}

// The version of a change: the clock's time, but always past the one it replaces. The
// outbox sends a version it has not delivered and a relative's device takes only a newer
// photo, so a change stamped in the millisecond of the last one (or after the clock went
// back) would otherwise never reach the relatives.
uint64_t version_after(const Json& doc, std::string_view field, uint64_t now) {
  // With a stored 1000, a clock at 1500 gives 1500, while a clock at 1000 or 900 gives 1001. A
  // missing field reads as 0, so the clock's time is then used as it is.
  const uint64_t before = uint_or_zero(doc, field);
  return now > before ? now : before + 1;
}

// Call this only after the new profile is stored and the family lock is released: it raises events
// and updates contacts, which must not happen under that lock. profile_fill passes deliver as
// false; the changes to an already confirmed profile pass true and wake the outbox.
void after_profile_change(LinkNode& node, bool deliver) {
  changed_notify(node);
  // shared_from_this needs a node that is already owned by a shared_ptr.
  comm_sync_spawn(node.shared_from_this());
  node.refresh_own_record();
  if (deliver) outbox_kick(node);
}

}  // namespace

// Confirms the profile once and for all. The input is cleaned and compared with the anonymous
// profile without the lock, then the stored profile is read again and written under it, and the
// side effects follow. Null data counts as an empty object and is left to profile_clean to judge.
Status profile_fill(LinkNode& node, const Json& data) {
  if (!data.is_null() && !data.is_object()) return fail(ErrorKind::kInvalid, "нет данных профиля");
  auto stored = kv_get(node, kProfileDoc);
  // This early refusal saves the work below but does not decide anything. A failed read is passed
  // over here because the second read, under the lock, stops on it.
  if (stored && is_confirmed(*stored)) return fail(ErrorKind::kDenied, "профиль Семьи уже подтверждён — изменить его нельзя");
  Json input = data.is_object() ? data : Json::object();
  // Set after the copy, so a "fid" supplied by the caller is replaced.
  input["fid"] = new_fid();
  // The date is taken once, so the check of the birth date and the age computed from it agree even
  // if midnight passes in between.
  const Date today = node_today(node);
  Json profile = TRY(profile_clean(input, today));
  Json comm = TRY(kv_get(node, "communicator"));
  if (text_or_empty(comm, "gender") != text_or_empty(profile, "gender")) {
    return fail(ErrorKind::kInvalid, "пол в профиле Семьи должен совпадать с полом анонимного профиля");
  }
  // Relies on profile_clean having let through a birth date that date_parse accepts.
  const uint64_t want = age_years(*date_parse(text_or_empty(profile, "birth_date")), today);
  const uint64_t have = comm_profile_age(comm, link_now_ms(node));
  if (want != have) {
    // The event carries both ages as numbers, such as have 30 and want 31, beside the error text.
    // fix_comm_age is the way to bring the anonymous age in line before trying again.
    emit_ui_event(node, Json{{"type", "family_age_mismatch"}, {"have", have}, {"want", want}});
    return fail(ErrorKind::kInvalid,
                "возраст в анонимном профиле ({}) не совпадает с датой рождения ({}) — исправьте возраст анонимного профиля",
                have, want);
  }
  const uint64_t now = link_now_ms(node);
  // One clock reading serves all the stamps, so the first version of the profile, its photo and
  // its residence carry the same time.
  profile["locked_at"] = now;
  profile["ts"] = now;
  profile["photo_ts"] = now;
  // The contains check matters: indexing a missing key would create a residence holding nothing
  // but a timestamp.
  if (profile.contains("residence")) profile["residence"]["ts"] = now;
  // Language variants enter only through profile_add_lang, which checks the code and the limit and
  // stamps "locked_at".
  profile.erase("langs");
  {
    // The block ends the lock before the journal line, the Cloud copy and the notifications below.
    FamilyState& st = family_state(node);
    std::lock_guard lock(st.lock);
    // Read again under the lock: a profile confirmed meanwhile (here or by the sync) is
    // never overwritten, and a read that fails for another reason than "missing" stops.
    Json again = TRY(kv_get(node, kProfileDoc));
    if (is_confirmed(again)) return fail(ErrorKind::kDenied, "профиль Семьи уже подтверждён — изменить его нельзя");
    TRY(kv_put(node, kProfileDoc, profile));
  }
  node.env->journal("comm", "Профиль Семьи заполнен и подтверждён",
                    "фамилию, имя, дату и место рождения изменить больше нельзя");
  photo_to_cloud(node, profile["photo"]);
  after_profile_change(node, false);
  return {};
}

// Adds the main language, the residence or both to a confirmed profile, each only while it is
// still unset. All checks come before the single kv_put, so when one part is refused the other is
// not stored either.
Status profile_complete(LinkNode& node, const Json& data) {
  std::string lang(trim_unicode_space(text_or_empty(data, "lang")));
  std::optional<Json> res;
  const Json r = field_or_null(data, "residence");
  // A residence that is not an object counts as absent: it is ignored when a language is given,
  // and otherwise there is nothing to save.
  if (r.is_object()) {
    res = residence_clean(r);
    if (!res) return fail(ErrorKind::kInvalid, "выберите страну");
  } else if (lang.empty()) {
    return fail(ErrorKind::kInvalid, "нечего сохранять");
  }
  {
    FamilyState& st = family_state(node);
    std::lock_guard lock(st.lock);
    Json doc = TRY(confirmed_doc_locked(node));
    const uint64_t now = link_now_ms(node);
    if (!lang.empty()) {
      if (!is_lang_code(lang)) return fail(ErrorKind::kInvalid, "неизвестный язык");
      if (!text_or_empty(doc, "lang").empty()) return fail(ErrorKind::kInvalid, "язык профиля уже указан");
      // A code may be the main language or a variant, not both. profile_add_lang keeps the same
      // rule from the other side.
      if (doc.contains("langs") && doc["langs"].is_object() && doc["langs"].contains(lang)) {
        return fail(ErrorKind::kInvalid, "на этом языке у вас уже есть вариант профиля");
      }
      // Only the local copy changes here, so a refusal of the residence further down leaves the
      // stored profile untouched.
      doc["lang"] = lang;
    }
    if (res) {
      if (field_or_null(doc, "residence").is_object()) {
        return fail(ErrorKind::kInvalid, "место жительства уже указано — его смена появится позже, в событиях Семьи");
      }
      (*res)["ts"] = now;
      doc["residence"] = *res;
    }
    doc["ts"] = version_after(doc, "ts", now);
    TRY(kv_put(node, kProfileDoc, doc));
  }
  after_profile_change(node, true);
  node.env->journal("comm", "Профиль Семьи дополнен", "");
  return {};
}

// Adds one more language variant, which cannot be replaced afterwards. The code and the variant
// are checked before the lock because neither depends on the stored profile.
Status profile_add_lang(LinkNode& node, const Json& data) {
  std::string code(trim_unicode_space(text_or_empty(data, "lang")));
  if (!is_lang_code(code)) return fail(ErrorKind::kInvalid, "выберите язык");
  Json variant = TRY(lang_variant_clean(data));
  {
    FamilyState& st = family_state(node);
    std::lock_guard lock(st.lock);
    Json doc = TRY(confirmed_doc_locked(node));
    const std::string main = text_or_empty(doc, "lang");
    // Without a main language the comparison below could not tell whether the new variant
    // duplicates it.
    if (main.empty()) return fail(ErrorKind::kInvalid, "сначала укажите язык основного профиля");
    // A "langs" of the wrong type reads as absent and is replaced by a fresh object.
    Json langs = field_or_null(doc, "langs").is_object() ? doc["langs"] : Json::object();
    if (code == main || langs.contains(code)) {
      return fail(ErrorKind::kDenied, "профиль на этом языке уже есть — изменить его нельзя");
    }
    // The main language is not counted: with 29 variants stored a 30th is accepted, with 30 the
    // next is refused.
    if (langs.size() >= kMaxLangs) return fail(ErrorKind::kLimit, "слишком много языков");
    const uint64_t now = link_now_ms(node);
    variant["locked_at"] = now;
    langs[code] = std::move(variant);
    doc["langs"] = std::move(langs);
    doc["ts"] = version_after(doc, "ts", now);
    TRY(kv_put(node, kProfileDoc, doc));
  }
  after_profile_change(node, true);
  node.env->journal("comm", fmt::format("Профиль Семьи: добавлен язык «{}»", code),
                    "изменить этот вариант больше нельзя");
  return {};
}

// The photo is the one part of a confirmed profile that can be replaced repeatedly here, so there
// is no check for an existing one.
Status profile_set_photo(LinkNode& node, std::string_view photo) {
  if (!photo_valid(Json(std::string(photo)))) return fail(ErrorKind::kInvalid, "нужно фото — снимок камерой");
  {
    FamilyState& st = family_state(node);
    std::lock_guard lock(st.lock);
    Json doc = TRY(confirmed_doc_locked(node));
    const uint64_t now = link_now_ms(node);
    doc["photo"] = std::string(photo);
    // The two versions advance separately, each past its own predecessor. With photo_ts 500, ts
    // 900 and a clock at 800, photo_ts becomes 800 and ts becomes 901.
    doc["photo_ts"] = version_after(doc, "photo_ts", now);
    doc["ts"] = version_after(doc, "ts", now);
    TRY(kv_put(node, kProfileDoc, doc));
  }
  after_profile_change(node, true);
  node.env->journal("comm", "Фото профиля Семьи заменено", "прежнее — в Облаке, альбом «Мои фото профиля»");
  photo_to_cloud(node, Json(std::string(photo)));
  return {};
}

// Sets the anonymous profile's age from a birth date so that profile_fill can pass its age
// comparison. It is refused once the family profile is confirmed. It takes no family lock because
// it writes the communicator document, not a family one.
Status fix_comm_age(LinkNode& node, std::string_view birth_date) {
  auto stored = kv_get(node, kProfileDoc);
  if (stored && is_confirmed(*stored)) return fail(ErrorKind::kDenied, "профиль Семьи уже подтверждён");
  const Date today = node_today(node);
  Date birth = TRY(birth_date_parse(birth_date, today));
  const uint64_t age = age_years(birth, today);
  Json comm = TRY(kv_get(node, "communicator"));
  // Without this check, assigning to a null document would create an anonymous profile made of an
  // age alone.
  if (!comm.is_object()) return fail(ErrorKind::kNotFound, "сначала заполните анонимный профиль");
  // The age and the time it was set are written together, since comm_profile_age works out the age
  // for a given moment.
  comm["age"] = age;
  comm["age_at"] = link_now_ms(node);
  TRY(comm_profile_put(node, comm));
  node.env->journal("comm", fmt::format("Возраст анонимного профиля исправлен: {}", age),
                    "по дате рождения в профиле Семьи");
  comm_emit_profile(node);
  return {};
}

// A chat document without a proper "messages" array gives an empty list, not an error; only a
// failed read is passed on.
Result<Json> chat_get(LinkNode& node, std::string_view key) {
  Json doc = TRY(kv_get(node, chat_key(key)));
  Json messages = Json::array();
  // find on a JSON value that is not an object returns end(), so it may run before the is_object
  // test.
  if (auto it = doc.find("messages"); doc.is_object() && it != doc.end() && it->is_array()) messages = *it;
  return Json{{"type", "family_msgs"}, {"key", std::string(key)}, {"messages", std::move(messages)}};
}

// attach adds one FamilyState to the node, so everyone who asks through this function shares the
// same two mutexes.
FamilyState& family_state(LinkNode& node) { return node.feature<FamilyState>(); }

namespace {

Status cmd_get(CommandCall& call) {
  Link node = TRY(command_node(call));
  call.emit(state_event(*node));
  return {};
}

Status cmd_msgs(CommandCall& call, const MsgsArgs& a) {
  Link node = TRY(command_node(call));
  Json messages = TRY(chat_get(*node, a.key));
  call.emit(std::move(messages));
  return {};
}

// Success means only that the task was started. The task holds its own Link, so the node outlives
// this handler.
Status cmd_qr(CommandCall& call) {
  Link node = TRY(command_node(call));
  start_command_task(call.state, "family_qr", [node]() { return qr_task(node); });
  return {};
}

Status cmd_add(CommandCall& call, const AddArgs& a) {
  Link node = TRY(command_node(call));
  // The arguments are copied because the task runs on after the handler's references have ended.
  // add_task in turn takes them by value, so its coroutine does not depend on the lambda's
  // captures.
  std::string code = a.code, relation = a.relation, lang = a.lang;
  Json entered = a.entered;
  start_command_task(call.state, "family_add",
                     [node, code, relation, entered, lang]() { return add_task(node, code, relation, entered, lang); });
  return {};
}

Status cmd_answer(CommandCall& call, const AnswerArgs& a) {
  Link node = TRY(command_node(call));
  return answer_request(*node, a.key, a.accept);
}

// The profile change runs while this function's argument is evaluated, so both events below follow
// a finished save. A failure is returned unchanged and emits nothing.
Status saved(CommandCall& call, Status s) {
  if (!s) return s;
  call.emit(Json{{"type", "family_saved"}});
  // The family profile is part of the state the own devices share.
  if (auto node = command_node(call)) (*node)->emit(SharedStateChanged{});
  return s;
}

Status cmd_profile_put(CommandCall& call, const DataArgs& a) {
  Link node = TRY(command_node(call));
  return saved(call, profile_fill(*node, a.data));
}

Status cmd_profile_set(CommandCall& call, const DataArgs& a) {
  Link node = TRY(command_node(call));
  return saved(call, profile_complete(*node, a.data));
}

Status cmd_lang_add(CommandCall& call, const DataArgs& a) {
  Link node = TRY(command_node(call));
  return saved(call, profile_add_lang(*node, a.data));
}

Status cmd_photo_put(CommandCall& call, const PhotoPutArgs& a) {
  Link node = TRY(command_node(call));
  return saved(call, profile_set_photo(*node, a.photo));
}

// Does not go through saved(): this changes the anonymous profile, not the family one.
Status cmd_fix_age(CommandCall& call, const FixAgeArgs& a) {
  Link node = TRY(command_node(call));
  return fix_comm_age(*node, a.birth_date);
}

// typed_row binds an argument struct to its handler at compile time; the two commands without
// arguments name their handler directly. Every row is kShort, which is why family_qr and
// family_add hand their work to tasks.
std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      {"family_get", kBoth, kShort, {}, cmd_get},
      typed_row<AddArgs, cmd_add>("family_add", kBoth, kShort),
      typed_row<AnswerArgs, cmd_answer>("family_answer", kBoth, kShort),
      {"family_qr", kBoth, kShort, {}, cmd_qr},
      typed_row<MsgsArgs, cmd_msgs>("family_msgs", kBoth, kShort),
      typed_row<FixAgeArgs, cmd_fix_age>("family_fix_age", kBoth, kShort),
      typed_row<DataArgs, cmd_lang_add>("family_lang_add", kBoth, kShort),
      typed_row<PhotoPutArgs, cmd_photo_put>("family_photo_put", kBoth, kShort),
      typed_row<DataArgs, cmd_profile_put>("family_profile_put", kBoth, kShort),
      typed_row<DataArgs, cmd_profile_set>("family_profile_set", kBoth, kShort),
  };
}

// The kernel's "family_relay" checks the passed-on ask by the member's proof.
class RelayedProver final : public RequestProver {
 public:
  Result<Json> verify(LinkNode& n, std::string_view from, const Json& req) const override {
    return family_verify_relayed(n, from, req);
  }
};

// A stateless adapter over the namespace functions. The family:: prefix is needed where a method
// has the same name, because the unqualified name would find the method itself.
class PublishedApi final : public FamilyApi {
 public:
  Result<Json> profile_confirmed(LinkNode& n) const override { return family::profile_confirmed(n); }
  std::vector<Json> members_load(LinkNode& n) const override { return family::members_load(n); }
  Json profile_load(LinkNode& n) const override { return family::profile_load(n); }
  Result<bool> sync_merge(LinkNode& n, const Json& m) const override { return family::sync_merge(n, m); }
  Status remove_member(LinkNode& n, std::string_view key) const override { return family::remove_member(n, key); }
  std::optional<Json> member_contact(LinkNode& n, const Json& m, uint64_t now) const override {
    return family::member_contact(m, node_today(n), now);
  }
  Result<Json> profile_age(LinkNode& n, const Json& p) const override { return family::profile_age(p, node_today(n)); }
  std::vector<Json> member_addrs(LinkNode& n) const override { return family_member_addrs(n); }
  Result<Json> verify_device(LinkNode& n, std::string_view device_id, const Json& request) const override {
    return family_verify_device(n, device_id, request);
  }
  // Not a coroutine itself: it moves its by-value parameters into family_member_deliver and
  // returns that awaitable.
  asio::awaitable<Result<Json>> member_deliver(Link node, Json addr, Json request,
                                               FamilyDeliverOptions options) const override {
    return family_member_deliver(std::move(node), std::move(addr), std::move(request), std::move(options));
  }
};

class FamilyFeature final : public Feature {
 public:
  std::string_view name() const override { return "family"; }
  std::span<const CommandRow> command_rows() const override {
    // Built on the first call and kept for the life of the program, so the returned span stays
    // valid.
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    setup.add_state(std::make_shared<FamilyState>());
    // Not gated: the stealth gate is applied per request.
    setup.add_protocol(FeatureProtocol{std::string(kFamilyAlpn), false, make_family_handler});
    // One object serves all three interfaces, so contacts and notifications see the same family
    // data as the other callers.
    auto api = std::make_shared<PublishedApi>();
    setup.publish<FamilyApi>(api);
    setup.publish<ContactsFamilyApi>(api);
    setup.publish<NotifyFamilySource>(api);
    setup.publish<RequestProver>(std::make_shared<RelayedProver>());
    // The relatives' devices get in also while strangers fill their slots.
    setup.add_known_peers([](LinkNode& n) {
      std::vector<std::string> ids;
      for (const Json& m : members_load(n)) {
        // Only active members count; pending, incoming, declined and removed ones add no device.
        if (!is_active(m)) continue;
        // The device the member was added through comes first, so it is kept even when "endpoints"
        // is missing or malformed.
        if (auto e = text_of(m, "endpoint")) ids.push_back(device_addr_id(*e));
        const Json& more = field_or_null(m, "endpoints");
        if (!more.is_array()) continue;
        for (const Json& e : more) {
          if (e.is_string()) ids.push_back(device_addr_id(e.get<std::string>()));
        }
      }
      return ids;
    });
    // The loop is started by the start hook, not during attach, and receives the Link it works
    // with.
    setup.on_start([](const Link& node) { spawn(node->executor, outbox_loop(node), "family_outbox_loop"); });
    return {};
  }
};

}  // namespace
}  // namespace family

// The feature object holds no state of its own; attach creates that for the node.
std::shared_ptr<const Feature> family_feature() { return std::make_shared<family::FamilyFeature>(); }

}  // namespace korvel
