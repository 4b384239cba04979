/*
 * Converts the security settings, paired devices and storage choice between structs and JSON. Each
 * struct has one field table, and both its decode and its to_json go through that table, so the
 * member names for reading and writing cannot drift apart. The text functions at the end add the
 * pretty form for storage on top of these conversions.
 */
#include "core/link/sec.h"

#include "base/record_fields.h"

namespace korvel {

using jrec::Presence;

namespace {

using jrec::field;
using jrec::Write;

// Each member written with kUnlessEmpty is also kDefaulted, never kRequired, because a record that
// leaves it out must still be readable. With fails at 0 the member is missing from the text, and
// reading that text has to succeed.
constexpr auto stealth_fields() {
  return std::tuple{field("since", &Stealth::since, Presence::kRequired), field("share_loc", &Stealth::share_loc),
                    field("fam", &Stealth::fam, Presence::kDefaulted, Write::kUnlessEmpty),
                    field("fails", &Stealth::fails, Presence::kDefaulted, Write::kUnlessEmpty),
                    field("wait_until", &Stealth::wait_until, Presence::kDefaulted, Write::kUnlessEmpty)};
}

// A new field of Sec must be listed here too: one that is missing from the table is neither
// written nor read, so its value is lost on the next save and load. The quoted names are the
// stored format, so renaming one cuts off values already saved under the old name.
constexpr auto sec_fields() {
  return std::tuple{field("pin_hash", &Sec::pin_hash),
                    field("pin_salt", &Sec::pin_salt),
                    field("pin_kdf", &Sec::pin_kdf, Presence::kOptional),
                    field("pin_len", &Sec::pin_len, Presence::kOptional, Write::kUnlessEmpty),
                    field("pin_required", &Sec::pin_required),
                    field("retention_days", &Sec::retention_days),
                    field("auto_lock_min", &Sec::auto_lock_min),
                    field("locked", &Sec::locked),
                    field("locked_by", &Sec::locked_by),
                    field("exit", &Sec::exit, Presence::kOptional),
                    field("via", &Sec::via),
                    field("gw", &Sec::gw, Presence::kDefaulted, Write::kUnlessEmpty),
                    field("kind", &Sec::kind, Presence::kOptional),
                    field("platform_kind", &Sec::platform_kind, Presence::kOptional),
                    field("storage_mode", &Sec::storage_mode, Presence::kOptional),
                    field("storage_node", &Sec::storage_node),
                    field("stealth", &Sec::stealth, Presence::kOptional, Write::kUnlessEmpty)};
}

constexpr auto peer_fields() {
  return std::tuple{field("id", &Peer::id, Presence::kRequired), field("name", &Peer::name, Presence::kRequired),
                    field("platform", &Peer::platform), field("ticket", &Peer::ticket)};
}

// Neither member is marked as required, and the table does not restrict the text of mode.
constexpr auto storage_setting_fields() {
  return std::tuple{field("mode", &StorageSetting::mode), field("node", &StorageSetting::node)};
}

}  // namespace

Status decode(jrec::In in, Stealth& out) { return jrec::read_fields(in, "Stealth", out, stealth_fields()); }
Status decode(jrec::In in, Sec& out) { return jrec::read_fields(in, "Sec", out, sec_fields()); }
Status decode(jrec::In in, Peer& out) { return jrec::read_fields(in, "Peer", out, peer_fields()); }
Status decode(jrec::In in, StorageSetting& out) {
  return jrec::read_fields(in, "StorageSetting", out, storage_setting_fields());
}

nlohmann::ordered_json to_json(const Stealth& v) { return jrec::write_fields(v, stealth_fields()); }
nlohmann::ordered_json to_json(const Sec& v) { return jrec::write_fields(v, sec_fields()); }
nlohmann::ordered_json to_json(const Peer& v) { return jrec::write_fields(v, peer_fields()); }
nlohmann::ordered_json to_json(const StorageSetting& v) { return jrec::write_fields(v, storage_setting_fields()); }

std::string sec_to_text(const Sec& v) { return json::dump_pretty(to_json(v)); }

Result<Sec> de_sec(std::string_view text) { return jrec::from_text<Sec>(text); }

// Plain copy construction, so a field added to Sec is carried over without a change here.
Sec sec_clone(const Sec& v) { return v; }

std::string peers_to_text(const std::vector<Peer>& peers) {
  // Made an array explicitly, since a default-constructed JSON value is null and an empty list
  // would then be written as null.
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const Peer& p : peers) arr.push_back(to_json(p));
  return json::dump_pretty(arr);
}

Result<std::vector<Peer>> peers_from_text(std::string_view text) {
  return jrec::from_text<std::vector<Peer>>(text);
}

}  // namespace korvel
