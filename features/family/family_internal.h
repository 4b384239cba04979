// What the files of the family feature share.
//
// family_profile (a JSON object; keys of the wrong type read as absent):
//   "fid" (32 hex), "surname", "name", "gender" ("m"/"f"), "birth_date" ("%Y-%m-%d"),
//   "birth_place", "photo" (a JPEG data URL of 23 to 204,800 bytes), "photo_ts", "lang"
//   (2-3 letters a-z), "langs" (code → {"surname","name","birth_place","locked_at"}, at
//   most 30), "residence" ({"country" (2 letters A-Z),"address","ts"}), "locked_at" (set
//   once it is confirmed; the identity facts never change afterwards), "ts".
// The member-facing form (family_profile_clean) is the only form that leaves the device.
//
// A member record: "key" (32 hex, the family QR's code; the same on both sides), "state"
// ("pending", "incoming", "active", "declined", "removed"), "relation", "profile",
// "entered", "mismatch", "lang", "endpoint" (the device it was added through), "ticket",
// "endpoints" (at most 16 more of its devices, newest first), "added", "ts",
// "confirmed_at", "stealth" ({"since"}), "msgs". Writers change only their keys.
//
// Locks: FamilyState::lock guards every read-change-write of the family documents; it is
// never held across a network wait, an event, a toast, a journal line or a contacts
// update. FamilyState::offer_mu guards the QR offer; it is held only for short sections
// and never together with the family lock.
//
// Threads: any thread, under the lock rules above.
#pragma once

#include <array>
#include <chrono>
#include <ctime>
#include <map>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "features/family/family.h"

namespace korvel {

struct CommandCall;

namespace family {

using Json = nlohmann::json;

inline constexpr std::string_view kProfileDoc = "family_profile";
inline constexpr std::string_view kMembersDoc = "family_members";
inline constexpr std::string_view kOutboxDoc = "family_outbox";
inline constexpr std::string_view kPsentDoc = "family_psent";
inline constexpr std::string_view kBlockDoc = "family_block";

inline constexpr std::string_view kNotConfirmedText = "сначала заполните и подтвердите профиль Семьи";
inline constexpr std::string_view kNotFamilyText = "это устройство не из вашей Семьи";
inline constexpr std::string_view kStealthText = "устройство в режиме невидимки";
inline constexpr std::chrono::seconds kOfferLife{300};
inline constexpr std::chrono::seconds kExchangeLimit{20};
inline constexpr uint64_t kBarMs = 3'600'000;
inline constexpr size_t kMaxDevices = 16;
// Every family message fits: a profile with its photo and variants stays below it.
inline constexpr size_t kFamilyFrameMax = 320 * 1024;
inline constexpr size_t kMaxLangs = 30;
inline constexpr size_t kMaxPhotoBytes = 204'800;
inline constexpr std::string_view kPhotoPrefix = "data:image/jpeg;base64,";

// ---- the feature's state --------------------------------------------------------------

// The family QR on show.
struct QrOffer {
  std::string code;
  std::string scanner;
  std::string lang;
  MonoTime issued{};
  uint8_t step = 0;
};

struct FamilyState {
  std::mutex lock;  // the family lock (see the file comment)
  std::mutex offer_mu;
  std::optional<QrOffer> offer;
  // Kinds served by other features; filled while the node is built, read-only afterwards.
  std::map<std::string, FamilyKindHandler, std::less<>> kinds;
};
FamilyState& family_state(LinkNode& node);

// ---- tolerant reads -------------------------------------------------------------------

std::optional<std::string> text_of(const Json& v, std::string_view key);
using json::text_or_empty;
// A JSON integer of 0 or more, else nothing.
std::optional<uint64_t> uint_of(const Json& v, std::string_view key);
uint64_t uint_or_zero(const Json& v, std::string_view key);
Json field_or_null(const Json& v, std::string_view key);
bool is_lang_code(std::string_view s);
bool is_hex(std::string_view s, size_t len);

// ---- calendar -------------------------------------------------------------------------

struct Date {
  int year = 0;
  int month = 0;
  int day = 0;
  bool operator==(const Date&) const = default;
};
// Today's date in the local time zone at `at`.
Date local_date(WallTime at);
Date node_today(LinkNode& node);

// ---- the relation table ---------------------------------------------------------------

struct Relation {
  std::string_view id;
  std::string_view gender;
  std::string_view inverse_m;  // empty: impossible
  std::string_view inverse_f;
};
const std::vector<Relation>& relation_table();
std::optional<std::string> relation_find(std::string_view id);
std::optional<std::string> relation_inverse(std::string_view id, std::string_view gender);
bool relation_fits(std::string_view id, std::string_view relative_gender, std::string_view own_gender);
// BLAKE3 key derivation over "<member key>|<lower fid>|<higher fid>".
std::array<uint8_t, 32> relation_key(std::string_view member_key, std::string_view fid_a, std::string_view fid_b);

// ---- records --------------------------------------------------------------------------

std::vector<Json> members_load(LinkNode& node);
// {"family": profile or null, "members": [...]}.
Json profile_load(LinkNode& node);
bool is_confirmed(const Json& profile);
// The confirmed own profile in its member-facing form.
Result<Json> profile_confirmed(LinkNode& node);
Json members_view(const std::vector<Json>& members);
std::vector<Json> items_drop_key(const std::vector<Json>& items, std::string_view key);
// The items of a document {"items": [...]}: empty when it is not of that form.
std::vector<Json> items_of(const Json& doc);
Json items_doc(const std::vector<Json>& items);
bool is_active(const Json& member);
std::string display_name(const Json& profile);
// "family_chat_" + 16 hex of the BLAKE3 hash of the member key.
std::string chat_key(std::string_view member_key);

// ---- the profile checks ---------------------------------------------------------------

Result<std::string> text_field(const Json& obj, std::string_view key, std::string_view label);
// "%Y-%m-%d" (month and day of one or two digits) naming a real date.
Result<Date> date_parse(std::string_view text);
// date_parse, not after today and at most 120 years back.
Result<Date> birth_date_parse(std::string_view text, Date today);
std::string date_text(Date d);
uint64_t age_years(Date birth, Date today);
std::optional<Json> residence_clean(const Json& value);
Result<Json> lang_variant_clean(const Json& value);
Result<Json> profile_clean(const Json& profile, Date today);
Result<Json> identity_clean(const Json& profile, Date today);
Result<Json> profile_age(const Json& profile, Date today);
uint64_t comm_profile_age(const Json& communicator, uint64_t now_ms);
std::vector<std::string> identity_diff(const Json& a, const Json& b);
std::string lower_full(std::string_view s);
std::optional<Json> profile_variant(const Json& profile, std::string_view code);
// The variant for `lang` when it has one, else the profile itself.
Json profile_select(const Json& profile, std::string_view lang);
bool photo_valid(const Json& photo);

// ---- the photo's Cloud copy (family_photo.cpp) ----------------------------------------

// Width and height from the first frame header of a JPEG; nothing when it has none.
std::optional<std::pair<uint32_t, uint32_t>> jpeg_frame_size(std::string_view jpeg);
// The JPEG with an EXIF block (camera, software, the local time `local`, the picture's
// size and a comment) after its start marker or its APP0 segment; other data unchanged.
std::string exif_stamp(std::string_view jpeg, const std::tm& local);
// Starts the stamped copy of a profile photo into the Cloud album and returns at once;
// anything but a decodable JPEG data URL is ignored.
void photo_to_cloud(LinkNode& node, const Json& photo);
// A device name or text from a relative: invalid UTF-8 replaced, control and bidi
// override characters removed, trimmed, at most `max_chars`.
std::string peer_text(std::string_view s, size_t max_chars);

// ---- proofs ---------------------------------------------------------------------------

std::string rel_id(const std::array<uint8_t, 32>& key);
std::string proof_mac(const std::array<uint8_t, 32>& key, const Json& message);
// True when the message's "mac" decodes to the expected MAC (constant-time comparison).
bool mac_matches(const std::array<uint8_t, 32>& key, const Json& message);
std::optional<std::array<uint8_t, 32>> member_secret(const Json& addr);
Json signed_devices(LinkNode& node, const Json& addr, Json message);
Json sign_reply(LinkNode& node, const Json& request, Json answer);
std::vector<std::string> accept_member_devices(LinkNode& node, const Json& addr, std::string_view dialled,
                                               const Json& answer);
void note_member_devices(LinkNode& node, std::string_view member_key, std::string_view device_id,
                         const Json& devices, std::optional<std::string> ticket);
// The pure part of note_member_devices: the new "endpoints" of a record, or nothing when
// they stay as they are.
std::optional<Json> endpoints_with(const Json& record, const std::vector<std::string>& list);
Json member_devices(const Json& endpoints);
std::string own_ticket(LinkNode& node);

// ---- refreshing after a change ----------------------------------------------------------

Json state_event(LinkNode& node);
// The "family" event, the contacts and the badges.
void changed_notify(LinkNode& node);
// The same and the sync to the own devices.
void changed_spread(LinkNode& node);

// ---- the protocol ----------------------------------------------------------------------

std::shared_ptr<p2p::ProtocolHandler> make_family_handler(const Link& node);
Result<Json> serve_request_kind(LinkNode& node, std::string_view device, const Json& request);
Result<Json> serve_check(LinkNode& node, std::string_view device, const Json& request);
Result<Json> serve_request(LinkNode& node, std::string_view device, const Json& request);
Result<Json> serve_answer(LinkNode& node, std::string_view device, const Json& request);
Result<Json> serve_stealth(LinkNode& node, std::string_view device, const Json& request);
Result<Json> serve_loc(LinkNode& node, std::string_view device, const Json& request);
Result<Json> serve_profile_update(LinkNode& node, std::string_view device, const Json& request);
uint64_t block_requester(LinkNode& node, std::string_view device);
// One exchange with one device within `limit`: «нет связи: {}», «нет ответа».
asio::awaitable<Result<Json>> request_io(Link node, p2p::NodeAddr addr, Json request,
                                         std::chrono::milliseconds limit);

// ---- adding, answering, removing --------------------------------------------------------

asio::awaitable<Result<Json>> add_run(Link node, std::string code, std::string relation, Json entered,
                                      std::string lang);
asio::awaitable<void> add_task(Link node, std::string code, std::string relation, Json entered, std::string lang);
struct QrText {
  p2p::NodeAddr addr;
  std::string code;
};
Result<QrText> qr_parse(std::string_view text);
asio::awaitable<void> qr_task(Link node);
Status answer_request(LinkNode& node, std::string_view key, bool accept);
Status remove_member(LinkNode& node, std::string_view key);

// ---- the outbox ------------------------------------------------------------------------

asio::awaitable<void> outbox_pass(Link node);
void outbox_kick(LinkNode& node);
asio::awaitable<void> outbox_loop(Link node);

// ---- the profile commands, the view and the sync ------------------------------------------

Status profile_fill(LinkNode& node, const Json& data);
Status profile_complete(LinkNode& node, const Json& data);
Status profile_add_lang(LinkNode& node, const Json& data);
Status profile_set_photo(LinkNode& node, std::string_view photo);
Status fix_comm_age(LinkNode& node, std::string_view birth_date);
Result<Json> chat_get(LinkNode& node, std::string_view key);
Result<bool> sync_merge(LinkNode& node, const Json& message);
bool profile_should_adopt(const Json& local, const Json& received, Date today);
std::optional<Json> profile_merge_additions(const Json& local, const Json& received);
bool members_merge(std::vector<Json>& local, const Json& received);
std::optional<Json> member_contact(const Json& member, Date today, uint64_t now_ms);

}  // namespace family
}  // namespace korvel
