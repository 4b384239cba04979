#include "core/service/commands.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "base/json.h"

#include "core/service/command_handlers.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

using namespace rows;

std::vector<CommandRow> build_service_rows() {
  return {
      {"get_state", kOpen, kNone, {}, cmd_get_state},
      {"browser_info", kOpen, kNone, {T(kArgVersion), T(kArgPlatform)}, cmd_browser_info},
      {"core_status", kOpen, kNone, {}, cmd_core_status},
      {"diag_add", kOpen, kNone, {T(kArgText)}, cmd_diag_add},
      {"logs_open", kOpen, kNone, {}, cmd_logs_open},
      {"logs_close", kOpen, kNone, {}, cmd_logs_close},
      {"logs_clear", kOpen, kNone, {}, cmd_logs_clear},
      {"logs_verbose", kOpen, kNone, {F(kArgOn, false)}, cmd_logs_verbose},
      {"journal_open", kBoth, kNone, {}, cmd_journal_open},
      {"journal_close", kBoth, kNone, {}, cmd_journal_close},
      {"journal_clear", kBoth, kNone, {}, cmd_journal_clear},
      {"journal_add", kOpen, kNone, {T(kArgKind), T(kArgText), T(kArgDetail)}, cmd_journal_add},
      {"qr_frame", kBoth, kNone, {C("w", 0), C("h", 0), T("data")}, cmd_qr_frame},
  };
}

std::vector<CommandRow> build_not_built_rows() {
  return {
      // State, logs, journal, security, stealth and update.
      {"screen", kOpen, kSilent, {F("on", true), F("unlocked", true), F("app", false)}},
      {"power_event", kOpen, kSilent, {T("ev")}},
      {"live_pulse", kOpen, kSilent, {}},
      {"device_state", kOpen, kNone, {OC("battery"), F("charging", false), OT("link")}},
      {"device_kind", kOpen, kSilent, {T("kind")}},
      {"badges_state", kBoth, kSilent, {}},
      {"notify_shown", kOpen, kSilent, {T("nid")}},
      {"notify_pull", kOpen, kWaits, {}},
      {"wake_token", kOpen, kWaits, {T("token")}, cmd_wake_token},
      {"stealth_enter", kBoth, kShort, {F("share_location", false)}},
      {"stealth_info", kBoth, kShort, {}},
      {"stealth_state", kStealth, kSilent, {}, cmd_stealth_state},
      {"stealth_request", kStealth, kLong, {T("to")}},
      {"stealth_asks", kStealth, kLong, {}},
      {"stealth_answer", kBoth, kLong, {T("nonce"), F("allow", false), OT("pin")}},
      {"stealth_lift", kBoth, kLong, {T("id"), T("pin")}},
      {"stealth_pin", kStealth, kSilent, {T("pin")}},
      {"stealth_location", kStealth, kSilent, {NUM(kArgLat), NUM(kArgLon), NUM("acc")},
       cmd_stealth_location},
      {"update_state", kBoth, kSelf, {}, cmd_update_state},
      {"update_check", kBoth, kShort, {}},
      {"update_install", kBoth, kShort, {}},
      {"update_auto", kBoth, kShort, {F("on", true)}},

      // Contacts, chat and message holding.
      {"comm_contacts", kBoth, kShort, {}},
      {"comm_get", kBoth, kShort, {}},
      {"comm_add_cancel", kBoth, kSilent, {}},
      {"comm_answer", kBoth, kShort, {T("key"), F("accept", false)}},
      {"comm_contact_set", kBoth, kShort, {T("id"), CMD()}},
      {"comm_contact_remove", kBoth, kShort, {T("id")}},
      {"comm_family_show", kBoth, kShort, {T("id"), CMD()}},
      {"comm_folds", kBoth, kShort, {CMD()}},
      {"comm_put", kBoth, kShort, {V("data")}},
      {"comm_profile_pick", kBoth, kShort, {T("which")}},
      {"comm_qr", kBoth, kShort, {}},
      {"comm_chat", kBoth, kShort, {T("id"), F("read", true)}},
      {"comm_chat_clear", kBoth, kShort, {T("id")}},
      {"comm_send", kBoth, kShort, {T("id"), T("text"), T("reply")}},
      {"comm_send_msg", kBoth, kShort, {T("id"), V("msg")}},
      {"comm_send_cloud", kBoth, kShort, {T("id"), T("device"), T("name")}},
      {"comm_edit", kBoth, kShort, {T("id"), T("msg"), CMD()}},
      {"comm_delete", kBoth, kShort, {T("id"), T("msg"), F("all", false)}},
      {"comm_react", kBoth, kShort, {T("id"), T("msg"), T("emoji")}},
      {"comm_read", kBoth, kShort, {T("id")}},
      {"comm_rcpt", kBoth, kShort, {LIST("msgs", 500), T("id"), T("what")}},
      {"comm_events", kBoth, kShort, {LIST("ids")}},
      {"comm_resend", kBoth, kShort, {T("id"), T("msg")}},
      {"comm_act", kBoth, kShort, {T("id"), T("what")}},
      {"comm_outbox", kBoth, kShort, {}},
      {"comm_file_get", kBoth, kShort, {T("id"), T("msg")}},
      {"comm_file_open", kBoth, kShort, {T("id"), T("msg")}},
      {"comm_file_play", kBoth, kShort, {T("id"), T("msg")}},
      {"comm_file_data", kBoth, kShort, {T("id"), T("msg")}},
      {"comm_devices", kBoth, kShort, {T("id")}},
      {"comm_diag", kBoth, kShort, {T("id")}},
      {"box_settings", kBoth, kShort, {}},
      {"box_settings_set", kBoth, kShort, {CMD()}},

      // Own devices, network, codes and transfers.
      {"link_open", kBoth, kNone, {T("path")}},
      {"link_rename", kBoth, kLong, {T("id"), T("name")}},
      {"link_kind", kBoth, kLong, {T("id"), T("kind")}},
      {"dev_report", kBoth, kLong, {}},
      {"dev_send", kBoth, kLong, {T(kArgContact), T(kArgText)}, nullptr, check_dev_send},
      {"dev_probe", kBoth, kShort, {T("id")}},
      {"dev_live_all", kBoth, kShort, {}},
      {"device_scan", kBoth, kSilent, {CMD()}},
      {"place_set", kBoth, kShort, {T("id"), T("country")}},
      {"lan_set", kBoth, kShort, {T("net"), T("kind"), T("name")}},
      {"exit_set", kBoth, kShort, {F("allow", false)}},
      {"route_set", kBoth, kShort, {T("via")}},
      {"storage_set", kBoth, kShort, {T("mode"), T("node")}},
      {"proxy_state", kOpen, kSilent, {}},
      {"netstats", kBoth, kLong, {T("id")}},
      {"transfer_state", kOpen, kLong, {}},
      {"transfer_pause", kOpen, kLong, {F("on", true)}},
      {"transfer_cancel", kOpen, kLong, {}},
      {"xfer_list", kBoth, kShort, {}},
      {"xfer_clear", kBoth, kShort, {}},
      {"xfer_cancel", kBoth, kShort, {T("id")}},
      {"xfer_retry", kBoth, kShort, {T("id")}},
      {"file_picked", kStealth, kSelf, {T("purpose"), T("path"), CMD()}},

      // Cloud, kept downloads, saved logins, sites and media.
      {"cloud_list", kBoth, kLong, {T("cat")}},
      {"cloud_get", kBoth, kLong, {T("device"), T("name")}},
      {"cloud_open", kBoth, kLong, {}},
      {"cloud_preview", kBoth, kLong, {T("device"), T("name")}},
      {"cloud_turn", kBoth, kLong, {T("device"), T("name"), T("cat"), INT("by")}},
      {"cloud_label", kBoth, kLong, {PN("items"), OT("cat"), OT("sub")}},
      {"cloud_set", kBoth, kLong,
       {PN("items"), T("op"), T("kind"), T("name"), T("to"), F("files", false)}},
      {"cloud_sets", kBoth, kLong, {}},
      {"cloud_share", kBoth, kWaits, {V(kArgPaths), T("target")}, cmd_cloud_share},
      {"cloud_upload", kBoth, kSelf, {CMD()}},
      {"cloud_import", kBoth, kWaits, {PATHS("paths")}},
      {"cloud_delete", kBoth, kLong, {PN("items")}},
      {"cloud_trash", kBoth, kLong, {}},
      {"cloud_purge", kBoth, kLong, {OPI("items")}},
      {"cloud_restore", kBoth, kLong, {OPI("items")}},
      {"tarni_open", kBoth, kLong, {T("id")}},
      {"tarni_delete", kBoth, kLong, {T("id")}},
      {"tarni_download", kBoth, kWaits, {T(kArgPath), T("url"), T("name"), T("mime")},
       cmd_tarni_download},
      {"tarni_downloads", kBoth, kShort, {}},
      {"tarni_notify_files", kBoth, kShort, {F("on", false)}},
      {"tarni_sites", kBoth, kShort, {}},
      {"tarni_site_revoke", kBoth, kShort, {T("site")}},
      {"tarni_site_clear", kBoth, kShort, {T("site")}},
      {"logins_list", kBoth, kShort, {}},
      {"login_reveal", kBoth, kShort, {T("guid"), T("pin")}},
      {"login_delete", kBoth, kShort, {T("guid")}},
      {"site_answer", kBoth, kSilent, {F("allow", false), F("dismissed", false), C("id", 0)}},
      {"media_open", kBoth, kLong, {T("device"), T("name"), V("decoders"), F("doc", false)}},
      {"media_pos", kBoth, kLong,
       {T("device"), T("name"), C("pos", 0), C("dur", 0), C("w", 0), C("h", 0)}},

      // Groups, contact sharing, family and home node.
      {"comm_group", kBoth, kShort, {T("id")}},
      {"comm_group_create", kBoth, kShort, {T("name")}},
      {"comm_group_invite", kBoth, kShort, {T("id"), T("contact")}},
      {"comm_group_join", kBoth, kShort, {T("id"), T("msg")}},
      {"comm_group_decline", kBoth, kShort, {T("id"), T("msg")}},
      {"comm_group_leave", kBoth, kShort, {T("id")}},
      {"comm_group_remove", kBoth, kShort, {T("id"), T("member")}},
      {"comm_group_rename", kBoth, kShort, {T("id"), T("name")}},
      {"comm_group_photo", kBoth, kShort, {T("id"), T("photo")}},
      {"comm_group_mod", kBoth, kShort, {T("id"), T("member"), F("on", false)}},
      {"comm_group_delete", kBoth, kShort, {T("id")}},
      {"comm_group_report", kBoth, kShort, {T("id"), T("msg")}},
      {"comm_share_contact", kBoth, kShort, {T("id"), T("contact")}},
      {"comm_share_answer", kBoth, kShort,
       {T("id"), T("sid"), F("allow", false), T("rule")}},
      {"family_get", kBoth, kShort, {}},
      {"family_add", kBoth, kShort, {T("code"), T("relation"), V("entered"), T("lang")}},
      {"family_answer", kBoth, kShort, {T("key"), F("accept", false)}},
      {"family_qr", kBoth, kShort, {}},
      {"family_msgs", kBoth, kShort, {T("key")}},
      {"family_fix_age", kBoth, kShort, {T("birth_date")}},
      {"family_lang_add", kBoth, kShort, {V("data")}},
      {"family_photo_put", kBoth, kShort, {T("photo")}},
      {"family_profile_put", kBoth, kShort, {V("data")}},
      {"family_profile_set", kBoth, kShort, {V("data")}},
      {"home_watch", kBoth, kShort, {T("node")}},
      {"home_unwatch", kBoth, kShort, {T("node")}},
      {"home_cmd", kBoth, kShort, {T("node"), V("cmd")}},

      // Gateway, zones and sites.
      {"gw_state", kBoth, kShort, {}},
      {"gw_enable", kBoth, kShort, {F("on", false)}},
      {"gw_mains_only", kBoth, kShort, {F("on", true)}},
      {"gw_caps", kBoth, kShort, {OC32("down_kbps"), OC32("up_kbps")}},
      {"gw_pass_save", kBoth, kShort, {V("pass")}},
      {"gw_pass_pause", kBoth, kShort, {T("id"), F("paused", false)}},
      {"gw_pass_revoke", kBoth, kShort, {T("id")}},
      {"gw_device", kBoth, kShort, {T("id"), T("dev"), T("action")}},
      {"gw_ticket", kBoth, kShort, {T("id")}},
      {"gw_offer", kBoth, kShort, {T("id"), T("contact"), T("node")}},
      {"gw_leave", kBoth, kShort, {T("id")}},
      {"gw_refresh", kBoth, kShort, {}},
      {"zone_state", kBoth, kShort, {}},
      {"zone_create", kBoth, kShort, {}},
      {"zone_node", kBoth, kShort, {T("id"), F("on", false)}},
      {"zone_lookup", kBoth, kShort, {T("name"), F("net", false)}},
      {"zone_name_set", kBoth, kShort, {T("name"), T("host"), T("title"), C("until", 0)}},
      {"zone_name_del", kBoth, kShort, {T("name")}},
      {"web_state", kBoth, kShort, {}},
      {"web_enable", kBoth, kShort, {F("on", false)}},
      {"web_publish", kBoth, kShort, {T("name"), V("files")}},

      // Terminal, tabs, location trail, calls, camera and microphone.
      {"term_enable", kBoth, kShort, {T("proto"), F("on", false), F("ack", false)}},
      {"term_state", kBoth, kShort, {}},
      {"term_open", kBoth, kShort, {T("node"), SZ("cols", 80), SZ("rows", 24)}},
      {"term_connect", kBoth, kShort,
       {T("host"), PORT("port"), T("user"), T("password"), SZ("cols", 80), SZ("rows", 24)}},
      {"term_input", kBoth, kShort, {T("sid"), T("data")}},
      {"term_resize", kBoth, kShort, {T("sid"), SZ("cols", 80), SZ("rows", 24)}},
      {"term_close", kBoth, kShort, {T("sid")}},
      {"tabs_op", kBoth, kSilent, {V("op")}},
      {"tabs_sets", kBoth, kWaits, {T(kArgFor)}, cmd_tabs_sets},
      {"tabs_pull", kBoth, kWaits, {}, cmd_tabs_pull},
      {"tabs_snapshot", kBoth, kLong, {T("hash")}},
      {"tabs_ask", kBoth, kLong, {OF("here"), OF("all")}},
      {"track_point", kOpen, kSilent, {CMD()}},
      {"trip_state", kOpen, kSilent, {CMD()}},
      {"trip_get", kBoth, kShort, {}},
      {"trip_enable", kBoth, kShort, {F(kArgOn, false)}, cmd_trip_enable},
      {"dev_track", kBoth, kShort, {T("id"), OT("day")}},
      {"call_state", kBoth, kSilent, {}},
      {"call_answer", kBoth, kShort, {F("accept", false)}},
      {"call_hangup", kBoth, kSilent, {}},
      {"call_mute", kBoth, kSilent, {F("on", false)}},
      {"comm_call", kBoth, kShort, {T("id")}},
      {"cam_open", kBoth, kNone, {F("qr", false)}},
      {"cam_keep", kBoth, kNone, {}},
      {"cam_close", kBoth, kNone, {}},
      {"cam_snap", kBoth, kNone, {F("exif", false)}},
      {"cam_rec", kBoth, kNone, {T("name")}},
      {"cam_rec_stop", kBoth, kSelf, {F("save", false), T("to"), V("duration")}},
      {"mic_open", kBoth, kNone, {T("name")}},
      {"mic_keep", kBoth, kNone, {}},
      {"mic_stop", kBoth, kSelf, {F("save", false), T("to"), V("duration"), V("wave")}},
  };
}

std::vector<CommandRow> build_family_cloud() {
  std::vector<CommandRow> rows;
  for (std::string_view name :
       {"fc_state", "fc_grant", "fc_quota", "fc_ticket", "fc_device", "fc_release",
        "fc_release_cancel", "fc_offer", "fc_join", "fc_leave", "fc_list", "fc_put", "fc_get",
        "fc_del", "fc_meta", "fc_refresh"}) {
    rows.push_back({name, kBoth, kShort, {CMD()}});
  }
  return rows;
}

// Reading helpers. A key of another type reads as if it were missing.
const Json* member(const Json& command, std::string_view key) {
  if (!command.is_object()) return nullptr;
  auto it = command.find(key);
  return it == command.end() ? nullptr : &*it;
}

// A non-negative JSON integer, by the strict reader's rules.
std::optional<uint64_t> count_of(const Json* v) {
  if (v == nullptr) return std::nullopt;
  auto c = json::read_unsigned(*v, "");
  if (!c) return std::nullopt;
  return *c;
}

std::vector<std::string> string_items(const Json* v, size_t limit) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const Json& item : *v) {
    if (limit != 0 && out.size() >= limit) break;
    if (auto text = json::read_text(item, "")) out.push_back(std::move(*text));
  }
  return out;
}

std::vector<DevicePair> pair_items(const Json& array, std::string_view other) {
  std::vector<DevicePair> out;
  out.reserve(array.size());
  for (const Json& item : array) {
    out.push_back({json::member_as<std::string>(item, "device").value_or(""),
                   json::member_as<std::string>(item, other).value_or("")});
  }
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

std::span<const CommandRow> service_command_rows() {
  static const std::vector<CommandRow> rows = build_service_rows();
  return rows;
}

std::span<const CommandRow> not_built_command_rows() {
  static const std::vector<CommandRow> rows = build_not_built_rows();
  return rows;
}

std::span<const CommandRow> family_cloud_commands() {
  static const std::vector<CommandRow> rows = build_family_cloud();
  return rows;
}

Result<CommandIndex> CommandIndex::build(std::span<const std::span<const CommandRow>> rows) {
  auto by_name = [](const CommandRow* a, const CommandRow* b) { return a->name < b->name; };
  auto first_duplicate = [](const std::vector<const CommandRow*>& sorted) -> const CommandRow* {
    auto it = std::adjacent_find(sorted.begin(), sorted.end(),
                                 [](const CommandRow* a, const CommandRow* b) { return a->name == b->name; });
    return it == sorted.end() ? nullptr : *it;
  };
  std::vector<const CommandRow*> real;
  for (const CommandRow& row : service_command_rows()) real.push_back(&row);
  for (std::span<const CommandRow> span : rows) {
    for (const CommandRow& row : span) real.push_back(&row);
  }
  std::sort(real.begin(), real.end(), by_name);
  if (const CommandRow* dup = first_duplicate(real)) {
    return fail(ErrorKind::kInvalid, "команда «{}» задана дважды", dup->name);
  }
  std::vector<const CommandRow*> pending;
  for (const CommandRow& row : not_built_command_rows()) pending.push_back(&row);
  std::sort(pending.begin(), pending.end(), by_name);
  if (const CommandRow* dup = first_duplicate(pending)) {
    return fail(ErrorKind::kInvalid, "команда «{}» задана дважды", dup->name);
  }
  CommandIndex index;
  index.rows_ = real;
  for (const CommandRow* row : pending) {
    if (!std::binary_search(real.begin(), real.end(), row, by_name)) index.rows_.push_back(row);
  }
  std::sort(index.rows_.begin(), index.rows_.end(), by_name);
  return index;
}

const CommandRow* CommandIndex::find(std::string_view name) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), name,
                             [](const CommandRow* row, std::string_view n) { return row->name < n; });
  if (it == rows_.end() || (*it)->name != name) return nullptr;
  return *it;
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
      return count_of(v).value_or(static_cast<uint64_t>(arg_spec.def));
    case ArgKind::kOptCount:
      if (auto c = count_of(v)) return *c;
      return std::monostate{};
    case ArgKind::kOptCount32:
      if (auto c = count_of(v)) return std::min<uint64_t>(*c, std::numeric_limits<uint32_t>::max());
      return std::monostate{};
    case ArgKind::kTermSize: {
      auto c = count_of(v);
      if (!c) return static_cast<uint64_t>(arg_spec.def);
      return std::clamp<uint64_t>(*c, 1, 1000);
    }
    case ArgKind::kPort: {
      auto c = count_of(v);
      if (!c || *c == 0 || *c > 65535) return static_cast<uint64_t>(22);
      return *c;
    }
    case ArgKind::kSigned:
      if (v != nullptr) {
        if (auto i = json::read_signed(*v, "")) return *i;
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
  return fmt::format("{} | {} | {} | {}", row.name, gate_word(row.gate), before_word(row.before),
                     readers.empty() ? std::string_view("-") : readers);
}

const CommandArgs::Value* CommandArgs::find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  throw std::logic_error(fmt::format("the row reads no argument «{}»", key));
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
