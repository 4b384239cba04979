// The pending queue of the closed vault: a file that is to be stored in this device's
// vault while the vault is closed waits here, unsealed, and is sealed into the vault the
// next time it opens.
//
// Queue folder <data dir>/cache/tarni-pending (0700; core start keeps it), one item
// folder (0700) per queued file, named by 32 lower-case hexadecimal characters of 16
// random bytes:
//   data        the file's bytes, as they were
//   meta.json   the FileMeta, compact JSON, keys in this order:
//                 {"name","download","url","mime","sub","album"}
//               "sub" and "album" only when not empty. Reading: the one JSON value and
//               white space after it; "name" required, the others empty or false when
//               missing, unknown keys ignored, a repeated key or a wrong type (null
//               included) refused.
// meta.json is written atomically after data is complete, so an item counts as queued
// exactly when its meta.json is a regular file; an import never takes an item whose data
// is still being written.
//
// The folder <data dir>/cache/tarni-send (0700, emptied at every core start) holds plain
// copies of vault files on their way to another place.
//
// Everything here is blocking file I/O: run it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/vault.h"
#include "core/vault_content.h"
#include "core/vault_files.h"

namespace korvel {

std::string file_meta_to_text(const FileMeta& meta);
// The JSON reader's errors.
Result<FileMeta> file_meta_from_text(std::string_view text);

// Queues `source` with `meta`. With `move` the source is renamed into the item (on
// another volume: copied, and deleted once the item is complete; a failed delete leaves
// both); without it, copied. When meta.json cannot be written the item goes and the data
// is back where it came from. Errors as the file system gives them.
Status vault_pending_add(const Vault& v, const std::filesystem::path& source, const FileMeta& meta, bool move);

// The number of queued items (0 when the folder cannot be listed).
uint64_t vault_pending_count(const Vault& v);

// Imports every queued item into the open vault, in listing order, and deletes each one
// that was stored; the entries stored, in that order. Never fails: an item that cannot be
// read or imported is logged («tarni: файл из очереди не прочитан: …», «tarni: файл из
// очереди не перенесён: …») and kept for a later import. Calls that overlap run the queue
// once: a call made while another runs leaves the work to it (which then walks the queue
// again) and returns an empty list.
std::vector<Entry> vault_pending_import(const std::shared_ptr<Vault>& v);

// <data dir>/cache/tarni-send/<name>, created with its parents, the last two 0700.
// `name` must be one plain path component.
Result<std::filesystem::path> vault_send_dir(const Vault& v, std::string_view name);

}  // namespace korvel
