// The holding settings, the held list and its files, and the small readers every part of
// the feature shares.
#include <sys/statvfs.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/record_fields.h"
#include "base/utf8.h"
#include "core/link/comm_log.h"
#include "core/link/loaders.h"
#include "core/link/node.h"
#include "core/link/state_writer.h"
#include "core/link/ui_events.h"
#include "features/boxes/boxes_internal.h"
#include "platform/p2p/ticket.h"

namespace korvel {

namespace box {

const Json* member(const Json& v, std::string_view key) { return json::member_ptr(v, key); }

std::optional<std::string> text(const Json& v, std::string_view key) { return json::member_as<std::string>(v, key); }

// A negative, fractional, text or missing value gives nullopt. The signed branch is needed because
// nlohmann stores a number assigned from a plain int as signed: an in-memory 5 may fail
// is_number_unsigned, yet must still read as 5.
std::optional<uint64_t> whole(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  if (!m || !m->is_number_unsigned()) {
    if (m && m->is_number_integer() && m->get<int64_t>() >= 0) return static_cast<uint64_t>(m->get<int64_t>());
    return std::nullopt;
  }
  return m->get<uint64_t>();
}

bool is_true(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  return m && m->is_boolean() && m->get<bool>();
}

// Accepts 1 to 64 ASCII letters, digits, '_' or '-'. With no '/' or '.' possible, an id that
// passes is a plain file name, which is what box_remove relies on before it deletes anything.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// An empty text passes, and so does one of odd length, so a caller that needs a certain length has
// to check it separately.
bool is_hex_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool valid_device_key(std::string_view id) { return p2p::NodeId::parse(id).has_value(); }

std::optional<std::string> ticket_device(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& t = value.get_ref<const std::string&>();
  // The length is checked before the parser sees the text, so an oversized ticket costs no
  // parsing.
  if (t.size() > kTicketMax) return std::nullopt;
  auto addr = p2p::Ticket::parse(t);
  if (!addr) return std::nullopt;
  return addr->id.to_hex();
}

// The ellipsis is added even when nothing was cut off, so the result is for log lines and not for
// comparing ids.
std::string cut(std::string_view s) { return utf8_cut(clean_peer_text(s, 64), 10) + "…"; }

// With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
// throw, and box_change could not save the list.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace box

using box::Json;

namespace {

constexpr std::string_view kCfgFile = "box_cfg.json";
constexpr std::string_view kListFile = "box.json";

uint64_t clamp_pct(uint64_t pct) { return std::clamp<uint64_t>(pct, 1, 50); }

// The settings file's one field list, in its written order: {"on":true,"pct":10}.
constexpr auto boxcfg_fields() {
  using jrec::Presence;
  return std::tuple{jrec::field("on", &BoxCfg::on, Presence::kRequired),
                    jrec::field("pct", &BoxCfg::pct, Presence::kRequired)};
}

// The list as read from the file (under the store lock).
Result<Json> read_list_locked(BoxesState& st) {
  // After the first successful read the list is served from memory. Callers get a copy, so editing
  // it changes nothing until box_change stores it back.
  if (st.list) return *st.list;
  const auto path = st.data_dir / kListFile;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // Failing to look is not the same as a missing file: taking it for an empty list would let the
    // next save overwrite the copies on record.
    if (ec) return fail(Error::from_errno(ec.value(), "не прочитать box.json"));
    st.list = Json::array();
    return *st.list;
  }
  auto bytes = read_file(path, 64u << 20);
  if (!bytes) return fail(bytes.error().wrap("не прочитать box.json"));
  auto parsed = json::parse(*bytes);
  if (!parsed || !parsed->is_array()) {
    // Kept aside, with its line and journal entry as every state file: the held copies it
    // names must not be lost by the next save.
    const Error why = parsed ? Error(ErrorKind::kParse, "не список") : parsed.error();
    // When the damaged file cannot be moved away, nothing is cached and the call fails, so
    // box_change stops before its save and the file stays as it is.
    if (!state_file_set_aside(path, why, st.env.get())) {
      return fail(Error(ErrorKind::kIo, "box.json повреждён и не отложен").with_cause(why));
    }
    st.broken_seen = true;
    st.list = Json::array();
    return *st.list;
  }
  st.list = std::move(*parsed);
  return *st.list;
}

// The bytes the held copies occupy.
uint64_t held_size(const Json& list) {
  uint64_t used = 0;
  for (const Json& e : list) used += box_entry_size(e);
  return used;
}

}  // namespace

// ---- settings ---------------------------------------------------------------------------------

BoxCfg box_load_config(const std::filesystem::path& data_dir) {
  auto bytes = read_file(data_dir / kCfgFile, 64 * 1024);
  if (!bytes) return BoxCfg{};
  auto parsed = json::parse(*bytes);
  if (!parsed) {
    // Set aside with its journal entry as every broken state file (the step logs its own
    // failure), so the next save does not hide what it held.
    (void)state_file_set_aside(data_dir / kCfgFile, parsed.error());
    return BoxCfg{};
  }
  // The file is ours: anything unexpected in it gives the defaults, as a missing file does.
  BoxCfg cfg;
  // A pct above 255 rejects the whole file, "on" included, while 0 to 255 is only clamped: 200
  // becomes 50, 0 becomes 1, but 300 gives the defaults.
  if (!jrec::read_fields_at(*parsed, std::string(), cfg, boxcfg_fields()) || cfg.pct > 255) return BoxCfg{};
  cfg.pct = clamp_pct(cfg.pct);
  return cfg;
}

std::string boxcfg_to_json(const BoxCfg& cfg) { return json::dump_compact(jrec::write_fields(cfg, boxcfg_fields())); }

uint64_t box_free_space(const std::filesystem::path& dir) {
  struct statvfs s{};
  if (statvfs(dir.c_str(), &s) != 0) return 0;
  // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize, so space
  // reserved for root is left out.
  return static_cast<uint64_t>(s.f_bavail) * static_cast<uint64_t>(s.f_frsize);
}

// The share is taken of used plus available, so the limit does not shrink as the copies themselves
// fill the disk. The sum saturates instead of wrapping, and dividing first keeps the product in
// range for a pct up to 100. With pct 10, used 2,000 and available 8,050, the total 10,050 gives
// 10 · 100 = 1,000.
uint64_t box_limit(uint64_t pct, uint64_t used, uint64_t available) {
  const uint64_t total = used > UINT64_MAX - available ? UINT64_MAX : used + available;
  return pct * (total / 100);
}

// Takes store_mu through box_load, so it is called with that lock released, as box_change does. A
// list that cannot be read shows as count 0 and used 0.
void box_emit_settings(LinkNode& node) {
  BoxesState& st = boxes_of(node);
  const BoxCfg cfg = box_load_config(st.data_dir);
  const Json list = box_load(node);
  const uint64_t used = held_size(list);
  const uint64_t available = st.free_space ? st.free_space(st.data_dir) : 0;
  emit_ui_event(node, Json{{"type", "box_settings"},
                           {"can", !node.env->headless()},
                           {"on", cfg.on},
                           {"pct", cfg.pct},
                           {"count", list.size()},
                           {"used", used},
                           {"limit", box_limit(cfg.pct, used, available)}});
}

Status box_set_config(LinkNode& node, const Json& command) {
  BoxesState& st = boxes_of(node);
  BoxCfg cfg;
  {
    // The lock spans load, edit and save, so two commands at once cannot undo each other's field.
    // A key that is absent or of the wrong type keeps its stored value: {"pct":80} saves 50 and
    // leaves "on" alone.
    std::lock_guard lock(st.cfg_mu);
    cfg = box_load_config(st.data_dir);
    if (const Json* on = box::member(command, "on"); on && on->is_boolean()) cfg.on = on->get<bool>();
    if (auto pct = box::whole(command, "pct")) cfg.pct = clamp_pct(*pct);
    TRY(state_file_save(st.data_dir / kCfgFile, [&cfg] { return boxcfg_to_json(cfg); }));
  }
  comm_log(node, fmt::format("пересылка: настройка — {}, {} % свободного места", cfg.on ? "включена" : "выключена",
                             cfg.pct));
  box_emit_settings(node);
  return {};
}

// ---- the held list ------------------------------------------------------------------------------

Result<Json> box_read(LinkNode& node) {
  BoxesState& st = boxes_of(node);
  std::lock_guard lock(st.store_mu);
  return read_list_locked(st);
}

// A read failure looks like an empty list here, so a caller that must tell the two apart uses
// box_read.
Json box_load(LinkNode& node) {
  auto list = box_read(node);
  return list ? std::move(*list) : Json::array();
}

// Runs `change` on a copy while store_mu is held, so the callback must not call box_read, box_load
// or box_change itself. If it fails, or leaves the list equal to what it was, nothing is written.
Status box_change(LinkNode& node, const BoxChange& change) {
  BoxesState& st = boxes_of(node);
  bool held_changed = false;
  {
    std::lock_guard lock(st.store_mu);
    Json list = TRY(read_list_locked(st));
    const Json before = list;
    TRY(change(list));
    if (list == before) return {};
    // The file is saved before the cached list is replaced: a failed save returns here, and later
    // reads still see the old list.
    TRY(state_file_save(st.data_dir / kListFile, [&list] { return box::dump(list); }));
    // Only a different count or byte total is announced; setting "ready" on a file, for instance,
    // is saved without an event.
    held_changed = list.size() != before.size() || held_size(list) != held_size(before);
    st.list = std::move(list);
  }
  // The pages show what is held now, not what it was when they last asked.
  if (held_changed) box_emit_settings(node);
  return {};
}

std::filesystem::path box_files_dir(LinkNode& node) { return boxes_of(node).data_dir / "box_files"; }

// Characters outside the allowed set are dropped, so "../a" becomes "a" and the path stays inside
// the folder. Different ids can therefore share a path ("a.b" and "ab"), and one with no allowed
// character yields the folder itself; check valid_id before deleting.
std::filesystem::path box_file_path(LinkNode& node, std::string_view id) {
  std::string name;
  for (char c : id) {
    if (name.size() == 64) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') name += c;
  }
  return box_files_dir(node) / name;
}

// Drops every entry with this id, whatever its tag. The list is saved first, so if that fails the
// file is still there for the entry that names it; a failure to delete the file is ignored.
Status box_remove(LinkNode& node, std::string_view id) {
  TRY(box_change(node, [&](Json& list) -> Status {
    Json kept = Json::array();
    for (Json& e : list) {
      if (box::text(e, "id") != std::optional<std::string>(std::string(id))) kept.push_back(std::move(e));
    }
    list = std::move(kept);
    return {};
  }));
  if (box::valid_id(id)) {
    std::error_code ec;
    std::filesystem::remove(box_file_path(node, id), ec);
  }
  return {};
}

// The body text counts as two characters to a byte, and the file by its recorded size, not by what
// is on disk: a body of 2,000 characters and a file of 5,000 bytes give 6,000.
uint64_t box_entry_size(const Json& entry) {
  uint64_t size = 0;
  if (const Json* body = box::member(entry, "body"); body && body->is_string()) size += body->get_ref<const std::string&>().size() / 2;
  if (const Json* file = box::member(entry, "file")) {
    if (auto s = box::whole(*file, "size")) size += *s;
  }
  return size;
}

Json box_holders_keep(const Json& value) {
  Json out = Json::array();
  if (!value.is_array()) return out;
  size_t looked = 0;
  for (const Json& h : value) {
    // Counts the elements looked at, not those kept, so invalid ones use up the allowance too and
    // a long array cannot prolong the loop.
    if (looked++ == box::kHoldersMax) break;
    auto id = box::text(h, "id");
    if (!id || !box::valid_device_key(*id)) continue;
    // Each holder is rebuilt from its id and, if it parses, its ticket; other keys are dropped,
    // and a bad ticket does not cost the holder its place.
    Json ref{{"id", *id}};
    if (const Json* t = box::member(h, "ticket"); t && box::ticket_device(*t)) ref["ticket"] = *t;
    out.push_back(std::move(ref));
  }
  return out;
}

// An unknown id or an entry without a file object leaves the list equal, so box_change writes
// nothing and the call still succeeds.
Status box_mark_file_ready(LinkNode& node, std::string_view id) {
  return box_change(node, [&](Json& list) -> Status {
    for (Json& e : list) {
      if (box::text(e, "id") != std::optional<std::string>(std::string(id))) continue;
      // The contains check comes first because operator[] on a mutable object would insert a null
      // "file" into an entry that has none.
      if (Json* file = e.is_object() && e.contains("file") ? &e["file"] : nullptr; file && file->is_object()) {
        (*file)["ready"] = true;
      }
    }
    return {};
  });
}

// Returns a copy of the first entry with this id, without looking at its tag; editing it does not
// touch the list.
std::optional<Json> box_find(const Json& list, std::string_view id) {
  if (!list.is_array()) return std::nullopt;
  for (const Json& e : list) {
    if (box::text(e, "id") == std::optional<std::string>(std::string(id))) return e;
  }
  return std::nullopt;
}

bool box_to_names(const Json& entry, std::string_view device) {
  const Json* to = box::member(entry, "to");
  if (!to || !to->is_array()) return false;
  return std::any_of(to->begin(), to->end(), [&](const Json& d) { return box::text_or_empty(d, "id") == device; });
}

}  // namespace korvel
