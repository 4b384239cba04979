// The vault's file entries: one Entry per file the vault keeps, listed under "files" of
// the Index (core/vault.h), and the cleaning of file names from users and peers.
//
// Entry, compact JSON, keys in this order:
//   {"id","name","size","at","download","url","mime","content","only","copies","done",
//    "remote","sub","album"}
// "only" is written as null when absent; "sub" and "album" only when not empty; every
// other key always. Reading: "id", "name", "size" and "at" required, the others take
// their empty value when missing, unknown keys are ignored, a repeated key is refused.
// Queued (the Cloud outbox state of one file), keys in this order: {"only","copies","done"},
// every key optional when read.
//
// Content file: <vault root>/files/<id>, where the id is 32 lower-case hexadecimal
// characters. Ids reach us from peers and from the user interface: an id of any other
// form is refused before it is joined to a path (vault_file_id_valid).
//
// Every operation on entries holds the vault lock while it reads or changes the Index
// (the Index save included) and hands back copies, never references into the Index; the
// content file is deleted after the lock is released. A closed vault gives none or an
// empty list to readers and vault_closed_error() to writers. Blocking file I/O: run on
// the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/vault.h"

namespace korvel {

// The Cloud outbox state of one file.
struct Queued {
  std::optional<std::string> only;  // the one storage node the file is to go to
  uint64_t copies = 0;              // copies wanted
  std::vector<std::string> done;    // destinations that hold a copy ("fc:…" for a family cloud)

  bool operator==(const Queued&) const = default;
};

json::OrderedJson queued_to_json(const Queued& q);
Result<Queued> queued_from_json(const json::OrderedJson& v, const std::string& path = {});

// One file of the vault.
struct Entry {
  std::string id;                           // names the content file
  std::string name;                         // unique among the entries with content
  uint64_t size = 0;                        // plaintext bytes
  uint64_t at = 0;                          // Unix ms when recorded
  bool download = false;                    // saved as a browser download
  std::string url;                          // where it came from, at most 2,000 characters
  std::string mime;
  bool content = false;                     // this device holds the content file
  std::optional<std::string> only;          // Cloud outbox state, as in Queued
  uint64_t copies = 0;
  std::vector<std::string> done;
  std::map<std::string, std::string> remote;  // kept for the drain to storage nodes
  std::string sub;                          // Cloud sub-section
  std::string album;

  bool operator==(const Entry&) const = default;
};

json::OrderedJson entry_to_json(const Entry& e);
// The JSON reader's errors for a missing required key or a wrong type.
Result<Entry> entry_from_json(const json::OrderedJson& v, const std::string& path = {});

// 32 lower-case hexadecimal characters: the only ids joined to the files folder.
bool vault_file_id_valid(std::string_view id);
// «неверный идентификатор файла» (kInvalid).
Error vault_file_id_error();

// <root>/files/<id>. No check and no file access: callers check the id first.
std::filesystem::path vault_file_path(const std::filesystem::path& root, std::string_view id);

// A copy of the first entry with this id; none when closed or absent.
std::optional<Entry> vault_file_get(Vault& v, std::string_view id);
// A copy of the first entry with content here whose name equals `name` byte for byte.
std::optional<Entry> vault_file_find_local(Vault& v, std::string_view name);
// Copies of all entries, newest first by "at"; equal times keep their Index order. Empty
// while closed.
std::vector<Entry> vault_files_sorted(Vault& v);
// Takes the entry out of the Index, saves it, then deletes the content file (also when no
// entry had the id). The removed entry, or none. A failed save returns its error, keeps
// the content file and leaves the entry out of the Index in memory. An id of the wrong
// form fails with vault_file_id_error() and touches nothing.
Result<std::optional<Entry>> vault_file_remove(Vault& v, std::string_view id);
// Marks the entry as holding no content here (it stays listed), saves the Index (also
// when no entry matched), then deletes the content file. A failed save keeps the file.
Status vault_file_drop_local(Vault& v, std::string_view id);

// The longest file name safe_file_name gives, in bytes: below the file systems' 255, with
// room left for a " (n)" that keeps names unique.
inline constexpr std::size_t kSafeNameMaxBytes = 240;

// A file name from untrusted text: the first 150 characters with "/", "\", U+0000..U+001F
// and U+007F..U+009F replaced by "_", Unicode white space trimmed at both ends, leading
// dots removed, "file" when nothing is left; then at most kSafeNameMaxBytes bytes, cut on
// a character boundary before the extension, which is kept. Invalid UTF-8 becomes U+FFFD.
std::string safe_file_name(std::string_view text);
// The same replacement over the whole text, nothing cut or trimmed.
std::string sanitize_name_chars(std::string_view text);

// `stem` + `tail` within `max_bytes`: the stem is cut on a character boundary as far as
// needed; the tail (an extension, a " (n)" suffix) is never cut. REQUIRES: valid UTF-8.
std::string fit_name_bytes(std::string_view stem, std::string_view tail, std::size_t max_bytes);

}  // namespace korvel
