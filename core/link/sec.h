// This device's security settings Sec (with the stealth-mode record Stealth), the paired
// device Peer and the Cloud storage choice StorageSetting.
//
// Files: "link_sec.json" holds one Sec, "link_peers.json" the array of Peer in pairing
// order ("[]" when empty); both pretty with two-space indent. StorageSetting appears only
// as the value of the shared "storage" register.
//
// Sec writing: "pin_kdf", "exit", "kind", "platform_kind" and "storage_mode" are written
// as null when absent; "pin_len", "gw" (when empty) and "stealth" are left out. Reading: a
// missing member is absent (for "gw": empty); null is absent for all of those but "gw".
// Stealth writing leaves out "fam" when empty and "fails"/"wait_until" when 0; "since" is
// required. Peer requires "id" and "name". Kdf requires all five members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "core/pin_kdf.h"

namespace korvel {

// The stealth-mode record; present exactly while stealth mode is on.
struct Stealth {
  uint64_t since = 0;       // Unix ms when the mode was turned on
  bool share_loc = false;   // location shared with the family meanwhile
  std::string fam;          // sealed keys of the active family members, Base64
  uint32_t fails = 0;       // wrong PINs in a row
  uint64_t wait_until = 0;  // no PIN is checked before this Unix ms

  bool operator==(const Stealth&) const = default;
};

struct Sec {
  std::string pin_hash;                      // empty: no PIN
  std::string pin_salt;                      // older verifier form only
  std::optional<Kdf> pin_kdf;
  std::optional<uint8_t> pin_len;
  bool pin_required = false;                 // the Cloud stays closed until the PIN (the idle lock)
  uint32_t retention_days = 0;
  uint32_t auto_lock_min = 0;
  bool locked = false;
  std::string locked_by;
  std::optional<bool> exit;                  // absent: never set
  std::string via;
  std::string gw;
  std::optional<std::string> kind;
  std::optional<std::string> platform_kind;  // "tablet", "phone", "server", "nas"
  std::optional<std::string> storage_mode;   // kept from before the shared settings
  std::string storage_node;
  std::optional<Stealth> stealth;

  bool operator==(const Sec&) const = default;
};

// One paired own device.
struct Peer {
  std::string id;        // 64 lower-case hex
  std::string name;
  std::string platform;  // empty when unknown
  std::string ticket;    // endpoint ticket text; empty when unknown

  bool operator==(const Peer&) const = default;
};

// Where the Cloud keeps its files: mode "auto", "default" or "mirror" (any text is kept
// by the reader), and the storage device for "default".
struct StorageSetting {
  std::string mode;
  std::string node;

  bool operator==(const StorageSetting&) const = default;
};

Status decode(jrec::In in, Stealth& out);
Status decode(jrec::In in, Sec& out);
Status decode(jrec::In in, Peer& out);
Status decode(jrec::In in, StorageSetting& out);

nlohmann::ordered_json to_json(const Stealth& v);
nlohmann::ordered_json to_json(const Sec& v);
nlohmann::ordered_json to_json(const Peer& v);
nlohmann::ordered_json to_json(const StorageSetting& v);

// "link_sec.json".
std::string sec_to_text(const Sec& v);
Result<Sec> de_sec(std::string_view text);
// A deep copy (Sec owns all its parts).
Sec sec_clone(const Sec& v);

// "link_peers.json": one bad entry fails the whole list.
std::string peers_to_text(const std::vector<Peer>& peers);
Result<std::vector<Peer>> peers_from_text(std::string_view text);

}  // namespace korvel
