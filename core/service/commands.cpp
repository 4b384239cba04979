#include "core/service/commands.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/service/command_handlers.h"
#include "core/link/device_commands.h"
#include "core/link/link_commands.h"
#include "core/link/state_commands.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Short constructors, so that each row reads like its line in the table.
ArgSpec T(std::string_view key) { return {key, ArgKind::kText}; }
ArgSpec OT(std::string_view key) { return {key, ArgKind::kOptText}; }
ArgSpec F(std::string_view key, bool def) { return {key, ArgKind::kFlag, def ? 1 : 0}; }
ArgSpec OF(std::string_view key) { return {key, ArgKind::kOptFlag}; }
ArgSpec C(std::string_view key, int64_t def) { return {key, ArgKind::kCount, def}; }
ArgSpec OC(std::string_view key) { return {key, ArgKind::kOptCount}; }
ArgSpec OC32(std::string_view key) { return {key, ArgKind::kOptCount32}; }
ArgSpec SZ(std::string_view key, int64_t def) { return {key, ArgKind::kTermSize, def}; }
ArgSpec PORT(std::string_view key) { return {key, ArgKind::kPort, 22}; }
ArgSpec INT(std::string_view key) { return {key, ArgKind::kSigned}; }
ArgSpec NUM(std::string_view key) { return {key, ArgKind::kOptNumber}; }
ArgSpec LIST(std::string_view key, int64_t limit = 0) { return {key, ArgKind::kTextList, limit}; }
ArgSpec PATHS(std::string_view key) { return {key, ArgKind::kPathList}; }
ArgSpec PN(std::string_view key) { return {key, ArgKind::kPairsName}; }
ArgSpec OPI(std::string_view key) { return {key, ArgKind::kOptPairsId}; }
ArgSpec V(std::string_view key) { return {key, ArgKind::kValue}; }
ArgSpec CMD() { return {"*", ArgKind::kCommand}; }

constexpr Gate kOpen = Gate::kLockOpen;
constexpr Gate kStealth = Gate::kStealthOpen;
constexpr Gate kBoth = Gate::kBoth;
constexpr BeforeLink kNone = BeforeLink::kNone;
constexpr BeforeLink kSilent = BeforeLink::kSilent;
constexpr BeforeLink kShort = BeforeLink::kShort;
constexpr BeforeLink kLong = BeforeLink::kLong;
constexpr BeforeLink kWaits = BeforeLink::kWaits;
constexpr BeforeLink kSelf = BeforeLink::kHandler;
constexpr RunMode kInline = RunMode::kInline;
constexpr RunMode kEmit = RunMode::kInlineEmit;
constexpr RunMode kTask = RunMode::kTask;
constexpr RunMode kLauncher = RunMode::kLauncher;
constexpr RunMode kRoute = RunMode::kRoute;

std::vector<CommandRow> build_table() {
  return {
      // State, logs, journal, security, stealth and update.
      {"get_state", kOpen, kNone, kInline, {}, cmd_get_state},
      {"browser_info", kOpen, kNone, kInline, {T("version"), T("platform")}, cmd_browser_info},
      {"core_status", kOpen, kNone, kInline, {}, cmd_core_status},
      {"ui_active", kOpen, kSilent, kInline, {F("active", true), F("system", false)}, cmd_ui_active},
      {"ui_focus", kOpen, kSilent, kInline, {F("focused", false)}, cmd_ui_focus},
      {"app_resume", kOpen, kSilent, kInline, {C("away_ms", 0), F("busy", false)}, cmd_app_resume},
      {"screen", kOpen, kSilent, kInline, {F("on", true), F("unlocked", true), F("app", false)}},
      {"power_event", kOpen, kSilent, kTask, {T("ev")}},
      {"live_pulse", kOpen, kSilent, kTask, {}},
      {"device_state", kOpen, kNone, kInline, {OC("battery"), F("charging", false), OT("link")}},
      {"device_kind", kOpen, kSilent, kInline, {T("kind")}},
      {"badges_state", kBoth, kSilent, kEmit, {}},
      {"notify_shown", kOpen, kSilent, kInline, {T("nid")}},
      {"notify_pull", kOpen, kWaits, kTask, {}},
      {"wake_token", kOpen, kWaits, kTask, {T("token")}, cmd_wake_token},
      {"diag_add", kOpen, kNone, kInline, {T("text")}, cmd_diag_add},
      {"logs_open", kOpen, kNone, kInline, {}, cmd_logs_open},
      {"logs_close", kOpen, kNone, kInline, {}, cmd_logs_close},
      {"logs_clear", kOpen, kNone, kInline, {}, cmd_logs_clear},
      {"logs_verbose", kOpen, kNone, kInline, {F("on", false)}, cmd_logs_verbose},
      {"journal_open", kBoth, kNone, kInline, {}, cmd_journal_open},
      {"journal_close", kBoth, kNone, kInline, {}, cmd_journal_close},
      {"journal_clear", kBoth, kNone, kInline, {}, cmd_journal_clear},
      {"journal_add", kOpen, kNone, kInline, {T("kind"), T("text"), T("detail")}, cmd_journal_add},
      {"unlock", kOpen, kSilent, kInline, {T("pin")}, handle_unlock},
      {"pin_setup", kOpen, kShort, kInline, {T("pin")}, handle_pin_setup},
      {"pin_check", kBoth, kShort, kEmit, {T("pin"), T("purpose")}, handle_pin_check},
      {"link_security", kBoth, kLong, kTask, {OT("id"), CMD()}, handle_link_security},
      {"stealth_enter", kBoth, kShort, kInline, {F("share_location", false)}},
      {"stealth_info", kBoth, kShort, kEmit, {}},
      {"stealth_state", kStealth, kSilent, kInline, {}, cmd_stealth_state},
      {"stealth_request", kStealth, kLong, kLauncher, {T("to")}},
      {"stealth_asks", kStealth, kLong, kLauncher, {}},
      {"stealth_answer", kBoth, kLong, kLauncher, {T("nonce"), F("allow", false), OT("pin")}},
      {"stealth_lift", kBoth, kLong, kLauncher, {T("id"), T("pin")}},
      {"stealth_pin", kStealth, kSilent, kInline, {T("pin")}},
      {"stealth_location", kStealth, kSilent, kInline, {NUM("lat"), NUM("lon"), NUM("acc")},
       cmd_stealth_location},
      {"update_state", kBoth, kSelf, kEmit, {}, cmd_update_state},
      {"update_check", kBoth, kShort, kInline, {}},
      {"update_install", kBoth, kShort, kTask, {}},
      {"update_auto", kBoth, kShort, kInline, {F("on", true)}},

      // Contacts, chat and message holding.
      {"comm_contacts", kBoth, kShort, kEmit, {}},
      {"comm_get", kBoth, kShort, kInline, {}},
      {"comm_add_cancel", kBoth, kSilent, kInline, {}},
      {"comm_answer", kBoth, kShort, kInline, {T("key"), F("accept", false)}},
      {"comm_contact_set", kBoth, kShort, kInline, {T("id"), CMD()}},
      {"comm_contact_remove", kBoth, kShort, kInline, {T("id")}},
      {"comm_family_show", kBoth, kShort, kInline, {T("id"), CMD()}},
      {"comm_folds", kBoth, kShort, kInline, {CMD()}},
      {"comm_put", kBoth, kShort, kInline, {V("data")}},
      {"comm_profile_pick", kBoth, kShort, kTask, {T("which")}},
      {"comm_qr", kBoth, kShort, kTask, {}},
      {"comm_chat", kBoth, kShort, kEmit, {T("id"), F("read", true)}},
      {"comm_chat_clear", kBoth, kShort, kInline, {T("id")}},
      {"comm_send", kBoth, kShort, kInline, {T("id"), T("text"), T("reply")}},
      {"comm_send_msg", kBoth, kShort, kInline, {T("id"), V("msg")}},
      {"comm_send_cloud", kBoth, kShort, kTask, {T("id"), T("device"), T("name")}},
      {"comm_edit", kBoth, kShort, kInline, {T("id"), T("msg"), CMD()}},
      {"comm_delete", kBoth, kShort, kInline, {T("id"), T("msg"), F("all", false)}},
      {"comm_react", kBoth, kShort, kInline, {T("id"), T("msg"), T("emoji")}},
      {"comm_read", kBoth, kShort, kInline, {T("id")}},
      {"comm_rcpt", kBoth, kShort, kInline, {LIST("msgs", 500), T("id"), T("what")}},
      {"comm_events", kBoth, kShort, kInline, {LIST("ids")}},
      {"comm_resend", kBoth, kShort, kInline, {T("id"), T("msg")}},
      {"comm_act", kBoth, kShort, kInline, {T("id"), T("what")}},
      {"comm_outbox", kBoth, kShort, kInline, {}},
      {"comm_file_get", kBoth, kShort, kInline, {T("id"), T("msg")}},
      {"comm_file_open", kBoth, kShort, kTask, {T("id"), T("msg")}},
      {"comm_file_play", kBoth, kShort, kTask, {T("id"), T("msg")}},
      {"comm_file_data", kBoth, kShort, kTask, {T("id"), T("msg")}},
      {"comm_devices", kBoth, kShort, kInline, {T("id")}},
      {"comm_diag", kBoth, kShort, kInline, {T("id")}},
      {"box_settings", kBoth, kShort, kInline, {}},
      {"box_settings_set", kBoth, kShort, kInline, {CMD()}},

      // Own devices, network, codes and transfers.
      {"link_state", kOpen, kSilent, kInline, {}, cmd_link_state},
      {"link_ping", kOpen, kSilent, kInline, {}, cmd_link_ping},
      {"link_qr", kBoth, kLong, kTask, {}, cmd_link_qr},
      {"link_open", kBoth, kNone, kInline, {T("path")}},
      {"link_remove", kBoth, kLong, kLauncher, {T("id")}, cmd_link_remove},
      {"link_rename", kBoth, kLong, kLauncher, {T("id"), T("name")}},
      {"link_kind", kBoth, kLong, kLauncher, {T("id"), T("kind")}},
      {"link_lock", kBoth, kLong, kLauncher, {T("id"), F("locked", true)}, handle_link_lock},
      {"dev_report", kBoth, kLong, kLauncher, {}},
      {"dev_send", kBoth, kLong, kLauncher, {T("contact"), T("text")}, nullptr, check_dev_send},
      {"dev_probe", kBoth, kShort, kInline, {T("id")}},
      {"dev_live_all", kBoth, kShort, kInline, {}},
      {"device_scan", kBoth, kSilent, kInline, {CMD()}},
      {"place_set", kBoth, kShort, kInline, {T("id"), T("country")}},
      {"lan_set", kBoth, kShort, kInline, {T("net"), T("kind"), T("name")}},
      {"exit_set", kBoth, kShort, kInline, {F("allow", false)}},
      {"route_set", kBoth, kShort, kInline, {T("via")}},
      {"route_for", kBoth, kLong, kLauncher, {T("id"), T("via")}},
      {"storage_set", kBoth, kShort, kInline, {T("mode"), T("node")}},
      {"proxy_state", kOpen, kSilent, kInline, {}},
      {"netstats", kBoth, kLong, kLauncher, {T("id")}},
      {"qr_scanned", kBoth, kSelf, kRoute, {T("text")}, cmd_route_code},
      {"use_code", kBoth, kSelf, kRoute, {T("text")}, cmd_route_code},
      {"comm_add", kBoth, kSelf, kRoute, {T("code")}, cmd_route_code},
      {"gw_join", kBoth, kSelf, kRoute, {T("code")}, cmd_route_code},
      {"qr_frame", kBoth, kNone, kInline, {C("w", 0), C("h", 0), T("data")}},
      {"transfer_state", kOpen, kLong, kLauncher, {}},
      {"transfer_pause", kOpen, kLong, kLauncher, {F("on", true)}},
      {"transfer_cancel", kOpen, kLong, kLauncher, {}},
      {"xfer_list", kBoth, kShort, kEmit, {}},
      {"xfer_clear", kBoth, kShort, kInline, {}},
      {"xfer_cancel", kBoth, kShort, kTask, {T("id")}},
      {"xfer_retry", kBoth, kShort, kTask, {T("id")}},
      {"file_picked", kStealth, kSelf, kInline, {T("purpose"), T("path"), CMD()}},

      // Cloud, kept downloads, saved logins, sites and media.
      {"cloud_list", kBoth, kLong, kLauncher, {T("cat")}},
      {"cloud_get", kBoth, kLong, kLauncher, {T("device"), T("name")}},
      {"cloud_open", kBoth, kLong, kLauncher, {}},
      {"cloud_preview", kBoth, kLong, kLauncher, {T("device"), T("name")}},
      {"cloud_turn", kBoth, kLong, kLauncher, {T("device"), T("name"), T("cat"), INT("by")}},
      {"cloud_label", kBoth, kLong, kLauncher, {PN("items"), OT("cat"), OT("sub")}},
      {"cloud_set", kBoth, kLong, kLauncher,
       {PN("items"), T("op"), T("kind"), T("name"), T("to"), F("files", false)}},
      {"cloud_sets", kBoth, kLong, kLauncher, {}},
      {"cloud_share", kBoth, kWaits, kTask, {V("paths"), T("target")}, cmd_cloud_share},
      {"cloud_upload", kBoth, kSelf, kInline, {CMD()}},
      {"cloud_import", kBoth, kWaits, kTask, {PATHS("paths")}},
      {"cloud_delete", kBoth, kLong, kLauncher, {PN("items")}},
      {"cloud_trash", kBoth, kLong, kLauncher, {}},
      {"cloud_purge", kBoth, kLong, kLauncher, {OPI("items")}},
      {"cloud_restore", kBoth, kLong, kLauncher, {OPI("items")}},
      {"tarni_open", kBoth, kLong, kLauncher, {T("id")}},
      {"tarni_delete", kBoth, kLong, kLauncher, {T("id")}},
      {"tarni_download", kBoth, kWaits, kTask, {T("path"), T("url"), T("name"), T("mime")},
       cmd_tarni_download},
      {"tarni_downloads", kBoth, kShort, kEmit, {}},
      {"tarni_notify_files", kBoth, kShort, kInline, {F("on", false)}},
      {"tarni_sites", kBoth, kShort, kEmit, {}},
      {"tarni_site_revoke", kBoth, kShort, kInline, {T("site")}},
      {"tarni_site_clear", kBoth, kShort, kInline, {T("site")}},
      {"logins_list", kBoth, kShort, kEmit, {}},
      {"login_reveal", kBoth, kShort, kEmit, {T("guid"), T("pin")}},
      {"login_delete", kBoth, kShort, kInline, {T("guid")}},
      {"site_answer", kBoth, kSilent, kInline, {F("allow", false), F("dismissed", false), C("id", 0)}},
      {"media_open", kBoth, kLong, kLauncher, {T("device"), T("name"), V("decoders"), F("doc", false)}},
      {"media_pos", kBoth, kLong, kLauncher,
       {T("device"), T("name"), C("pos", 0), C("dur", 0), C("w", 0), C("h", 0)}},

      // Groups, contact sharing, family and home node.
      {"comm_group", kBoth, kShort, kEmit, {T("id")}},
      {"comm_group_create", kBoth, kShort, kInline, {T("name")}},
      {"comm_group_invite", kBoth, kShort, kInline, {T("id"), T("contact")}},
      {"comm_group_join", kBoth, kShort, kInline, {T("id"), T("msg")}},
      {"comm_group_decline", kBoth, kShort, kInline, {T("id"), T("msg")}},
      {"comm_group_leave", kBoth, kShort, kInline, {T("id")}},
      {"comm_group_remove", kBoth, kShort, kInline, {T("id"), T("member")}},
      {"comm_group_rename", kBoth, kShort, kInline, {T("id"), T("name")}},
      {"comm_group_photo", kBoth, kShort, kInline, {T("id"), T("photo")}},
      {"comm_group_mod", kBoth, kShort, kInline, {T("id"), T("member"), F("on", false)}},
      {"comm_group_delete", kBoth, kShort, kInline, {T("id")}},
      {"comm_group_report", kBoth, kShort, kInline, {T("id"), T("msg")}},
      {"comm_share_contact", kBoth, kShort, kInline, {T("id"), T("contact")}},
      {"comm_share_answer", kBoth, kShort, kInline,
       {T("id"), T("sid"), F("allow", false), T("rule")}},
      {"family_get", kBoth, kShort, kEmit, {}},
      {"family_add", kBoth, kShort, kTask, {T("code"), T("relation"), V("entered"), T("lang")}},
      {"family_answer", kBoth, kShort, kInline, {T("key"), F("accept", false)}},
      {"family_qr", kBoth, kShort, kTask, {}},
      {"family_msgs", kBoth, kShort, kEmit, {T("key")}},
      {"family_fix_age", kBoth, kShort, kInline, {T("birth_date")}},
      {"family_lang_add", kBoth, kShort, kInline, {V("data")}},
      {"family_photo_put", kBoth, kShort, kInline, {T("photo")}},
      {"family_profile_put", kBoth, kShort, kInline, {V("data")}},
      {"family_profile_set", kBoth, kShort, kInline, {V("data")}},
      {"home_watch", kBoth, kShort, kInline, {T("node")}},
      {"home_unwatch", kBoth, kShort, kInline, {T("node")}},
      {"home_cmd", kBoth, kShort, kTask, {T("node"), V("cmd")}},

      // Gateway, zones and sites.
      {"gw_state", kBoth, kShort, kEmit, {}},
      {"gw_enable", kBoth, kShort, kInline, {F("on", false)}},
      {"gw_mains_only", kBoth, kShort, kInline, {F("on", true)}},
      {"gw_caps", kBoth, kShort, kInline, {OC32("down_kbps"), OC32("up_kbps")}},
      {"gw_pass_save", kBoth, kShort, kInline, {V("pass")}},
      {"gw_pass_pause", kBoth, kShort, kInline, {T("id"), F("paused", false)}},
      {"gw_pass_revoke", kBoth, kShort, kInline, {T("id")}},
      {"gw_device", kBoth, kShort, kInline, {T("id"), T("dev"), T("action")}},
      {"gw_ticket", kBoth, kShort, kTask, {T("id")}},
      {"gw_offer", kBoth, kShort, kTask, {T("id"), T("contact"), T("node")}},
      {"gw_leave", kBoth, kShort, kTask, {T("id")}},
      {"gw_refresh", kBoth, kShort, kTask, {}},
      {"zone_state", kBoth, kShort, kEmit, {}},
      {"zone_create", kBoth, kShort, kInline, {}},
      {"zone_node", kBoth, kShort, kInline, {T("id"), F("on", false)}},
      {"zone_lookup", kBoth, kShort, kTask, {T("name"), F("net", false)}},
      {"zone_name_set", kBoth, kShort, kInline, {T("name"), T("host"), T("title"), C("until", 0)}},
      {"zone_name_del", kBoth, kShort, kInline, {T("name")}},
      {"web_state", kBoth, kShort, kEmit, {}},
      {"web_enable", kBoth, kShort, kInline, {F("on", false)}},
      {"web_publish", kBoth, kShort, kTask, {T("name"), V("files")}},

      // Terminal, tabs, location trail, calls, camera and microphone.
      {"term_enable", kBoth, kShort, kInline, {T("proto"), F("on", false), F("ack", false)}},
      {"term_state", kBoth, kShort, kEmit, {}},
      {"term_open", kBoth, kShort, kInline, {T("node"), SZ("cols", 80), SZ("rows", 24)}},
      {"term_connect", kBoth, kShort, kInline,
       {T("host"), PORT("port"), T("user"), T("password"), SZ("cols", 80), SZ("rows", 24)}},
      {"term_input", kBoth, kShort, kInline, {T("sid"), T("data")}},
      {"term_resize", kBoth, kShort, kInline, {T("sid"), SZ("cols", 80), SZ("rows", 24)}},
      {"term_close", kBoth, kShort, kInline, {T("sid")}},
      {"tabs_op", kBoth, kSilent, kInline, {V("op")}},
      {"tabs_sets", kBoth, kWaits, kTask, {T("for")}, cmd_tabs_sets},
      {"tabs_pull", kBoth, kWaits, kTask, {}, cmd_tabs_pull},
      {"tabs_snapshot", kBoth, kLong, kLauncher, {T("hash")}},
      {"tabs_ask", kBoth, kLong, kLauncher, {OF("here"), OF("all")}},
      {"track_point", kOpen, kSilent, kInline, {CMD()}},
      {"trip_state", kOpen, kSilent, kInline, {CMD()}},
      {"trip_get", kBoth, kShort, kInline, {}},
      {"trip_enable", kBoth, kShort, kInline, {F("on", false)}, cmd_trip_enable},
      {"dev_track", kBoth, kShort, kInline, {T("id"), OT("day")}},
      {"call_state", kBoth, kSilent, kInline, {}},
      {"call_answer", kBoth, kShort, kTask, {F("accept", false)}},
      {"call_hangup", kBoth, kSilent, kInline, {}},
      {"call_mute", kBoth, kSilent, kInline, {F("on", false)}},
      {"comm_call", kBoth, kShort, kTask, {T("id")}},
      {"cam_open", kBoth, kNone, kInline, {F("qr", false)}},
      {"cam_keep", kBoth, kNone, kInline, {}},
      {"cam_close", kBoth, kNone, kInline, {}},
      {"cam_snap", kBoth, kNone, kInline, {F("exif", false)}},
      {"cam_rec", kBoth, kNone, kInline, {T("name")}},
      {"cam_rec_stop", kBoth, kSelf, kInline, {F("save", false), T("to"), V("duration")}},
      {"mic_open", kBoth, kNone, kInline, {T("name")}},
      {"mic_keep", kBoth, kNone, kInline, {}},
      {"mic_stop", kBoth, kSelf, kInline, {F("save", false), T("to"), V("duration"), V("wave")}},
  };
}

std::vector<CommandRow> build_family_cloud() {
  std::vector<CommandRow> rows;
  for (std::string_view name :
       {"fc_state", "fc_grant", "fc_quota", "fc_ticket", "fc_device", "fc_release",
        "fc_release_cancel", "fc_offer", "fc_join", "fc_leave", "fc_list", "fc_put", "fc_get",
        "fc_del", "fc_meta", "fc_refresh"}) {
    rows.push_back({name, kBoth, kShort, RunMode::kHandOver, {CMD()}});
  }
  return rows;
}

// Reading helpers. A key of another type reads as if it were missing.
const Json* member(const Json& command, std::string_view key) {
  if (!command.is_object()) return nullptr;
  auto it = command.find(key);
  return it == command.end() ? nullptr : &*it;
}

std::optional<uint64_t> as_count(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

std::vector<std::string> string_items(const Json* v, size_t limit) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const Json& item : *v) {
    if (limit != 0 && out.size() >= limit) break;
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::string text_of(const Json& item, std::string_view key) {
  const Json* v = member(item, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::vector<DevicePair> pair_items(const Json& array, std::string_view other) {
  std::vector<DevicePair> out;
  out.reserve(array.size());
  for (const Json& item : array) out.push_back({text_of(item, "device"), text_of(item, other)});
  return out;
}

std::string_view gate_word(Gate g) {
  switch (g) {
    case Gate::kLockOpen: return "open";
    case Gate::kStealthOpen: return "stealth";
    case Gate::kBoth: break;
  }
  return "-";
}

std::string_view before_word(BeforeLink b) {
  switch (b) {
    case BeforeLink::kNone: return "none";
    case BeforeLink::kSilent: return "silent";
    case BeforeLink::kShort: return "short";
    case BeforeLink::kLong: return "long";
    case BeforeLink::kWaits: return "waits";
    case BeforeLink::kHandler: break;
  }
  return "self";
}

std::string_view mode_word(RunMode m) {
  switch (m) {
    case RunMode::kInline: return "inline";
    case RunMode::kInlineEmit: return "emit";
    case RunMode::kTask: return "task";
    case RunMode::kLauncher: return "launcher";
    case RunMode::kRoute: return "route";
    case RunMode::kHandOver: break;
  }
  return "handover";
}

std::string reader_word(const ArgSpec& a) {
  switch (a.kind) {
    case ArgKind::kText: return "text";
    case ArgKind::kOptText: return "text?";
    case ArgKind::kFlag: return a.def != 0 ? "flag=true" : "flag=false";
    case ArgKind::kOptFlag: return "flag?";
    case ArgKind::kCount: return fmt::format("count={}", a.def);
    case ArgKind::kOptCount: return "count?";
    case ArgKind::kOptCount32: return "count32?";
    case ArgKind::kTermSize: return fmt::format("size={}", a.def);
    case ArgKind::kPort: return fmt::format("port={}", a.def);
    case ArgKind::kSigned: return "int=0";
    case ArgKind::kOptNumber: return "number?";
    case ArgKind::kTextList: return a.def > 0 ? fmt::format("list<={}", a.def) : "list";
    case ArgKind::kPathList: return "paths";
    case ArgKind::kPairsName: return "pairs(name)";
    case ArgKind::kOptPairsId: return "pairs(id)?";
    case ArgKind::kValue: return "value";
    case ArgKind::kCommand: return "command";
  }
  return "?";
}

const std::string kEmptyText;
const std::vector<std::string> kEmptyList;
const Json kNull;

}  // namespace

std::span<const CommandRow> command_table() {
  static const std::vector<CommandRow> rows = build_table();
  return rows;
}

std::span<const CommandRow> family_cloud_commands() {
  static const std::vector<CommandRow> rows = build_family_cloud();
  return rows;
}

const CommandRow* find_command(std::string_view name) {
  for (const CommandRow& row : command_table()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

CommandArgs::Value read_arg(const ArgSpec& arg_spec, const Json& command) {
  const Json* v = member(command, arg_spec.key);
  switch (arg_spec.kind) {
    case ArgKind::kText:
      return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
    case ArgKind::kOptText:
      if (v != nullptr && v->is_string()) return v->get<std::string>();
      return std::monostate{};
    case ArgKind::kFlag:
      return v != nullptr && v->is_boolean() ? v->get<bool>() : arg_spec.def != 0;
    case ArgKind::kOptFlag:
      if (v != nullptr && v->is_boolean()) return v->get<bool>();
      return std::monostate{};
    case ArgKind::kCount:
      return as_count(v).value_or(static_cast<uint64_t>(arg_spec.def));
    case ArgKind::kOptCount:
      if (auto c = as_count(v)) return *c;
      return std::monostate{};
    case ArgKind::kOptCount32:
      if (auto c = as_count(v)) return std::min<uint64_t>(*c, std::numeric_limits<uint32_t>::max());
      return std::monostate{};
    case ArgKind::kTermSize: {
      auto c = as_count(v);
      if (!c) return static_cast<uint64_t>(arg_spec.def);
      return std::clamp<uint64_t>(*c, 1, 1000);
    }
    case ArgKind::kPort: {
      auto c = as_count(v);
      if (!c || *c == 0 || *c > 65535) return static_cast<uint64_t>(22);
      return *c;
    }
    case ArgKind::kSigned:
      if (v != nullptr && v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
      if (v != nullptr && v->is_number_unsigned() &&
          v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(v->get<uint64_t>());
      }
      return int64_t{0};
    case ArgKind::kOptNumber:
      if (v != nullptr && v->is_number()) return v->get<double>();
      return std::monostate{};
    case ArgKind::kTextList:
      return string_items(v, arg_spec.def > 0 ? static_cast<size_t>(arg_spec.def) : 0);
    case ArgKind::kPathList:
      return string_items(v, 0);
    case ArgKind::kPairsName:
      if (v != nullptr && v->is_array()) return pair_items(*v, "name");
      return std::vector<DevicePair>{};
    case ArgKind::kOptPairsId:
      if (v != nullptr && v->is_array()) return pair_items(*v, "id");
      return std::monostate{};
    case ArgKind::kValue:
      return v != nullptr ? *v : Json();
    case ArgKind::kCommand:
      return std::monostate{};  // the handler reads the command itself
  }
  return std::monostate{};
}

CommandArgs read_command_args(const CommandRow& row, const Json& command) {
  CommandArgs args;
  for (const ArgSpec& arg_spec : row.args) args.set(arg_spec.key, read_arg(arg_spec, command));
  return args;
}

std::string describe_command(const CommandRow& row) {
  std::string readers;
  for (const ArgSpec& a : row.args) {
    if (!readers.empty()) readers += ' ';
    readers += fmt::format("{}:{}", a.key, reader_word(a));
  }
  return fmt::format("{} | {} | {} | {} | {}", row.name, gate_word(row.gate), before_word(row.before),
                     mode_word(row.mode), readers.empty() ? std::string_view("-") : readers);
}

const CommandArgs::Value* CommandArgs::find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

const std::string& CommandArgs::text(std::string_view key) const {
  const Value* v = find(key);
  const auto* s = v != nullptr ? std::get_if<std::string>(v) : nullptr;
  return s != nullptr ? *s : kEmptyText;
}

std::optional<std::string> CommandArgs::opt_text(std::string_view key) const {
  const Value* v = find(key);
  const auto* s = v != nullptr ? std::get_if<std::string>(v) : nullptr;
  if (s == nullptr) return std::nullopt;
  return *s;
}

bool CommandArgs::flag(std::string_view key) const { return opt_flag(key).value_or(false); }

std::optional<bool> CommandArgs::opt_flag(std::string_view key) const {
  const Value* v = find(key);
  const auto* b = v != nullptr ? std::get_if<bool>(v) : nullptr;
  if (b == nullptr) return std::nullopt;
  return *b;
}

uint64_t CommandArgs::count(std::string_view key) const { return opt_count(key).value_or(0); }

std::optional<uint64_t> CommandArgs::opt_count(std::string_view key) const {
  const Value* v = find(key);
  const auto* c = v != nullptr ? std::get_if<uint64_t>(v) : nullptr;
  if (c == nullptr) return std::nullopt;
  return *c;
}

int64_t CommandArgs::signed_int(std::string_view key) const {
  const Value* v = find(key);
  const auto* i = v != nullptr ? std::get_if<int64_t>(v) : nullptr;
  return i != nullptr ? *i : 0;
}

std::optional<double> CommandArgs::opt_number(std::string_view key) const {
  const Value* v = find(key);
  const auto* d = v != nullptr ? std::get_if<double>(v) : nullptr;
  if (d == nullptr) return std::nullopt;
  return *d;
}

const std::vector<std::string>& CommandArgs::list(std::string_view key) const {
  const Value* v = find(key);
  const auto* l = v != nullptr ? std::get_if<std::vector<std::string>>(v) : nullptr;
  return l != nullptr ? *l : kEmptyList;
}

std::optional<std::vector<DevicePair>> CommandArgs::pairs(std::string_view key) const {
  const Value* v = find(key);
  const auto* p = v != nullptr ? std::get_if<std::vector<DevicePair>>(v) : nullptr;
  if (p == nullptr) return std::nullopt;
  return *p;
}

const Json& CommandArgs::value(std::string_view key) const {
  const Value* v = find(key);
  const auto* j = v != nullptr ? std::get_if<Json>(v) : nullptr;
  return j != nullptr ? *j : kNull;
}

}  // namespace korvel
