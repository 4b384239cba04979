// The local Cloud operations that track the sealed copies on the storage devices. Each
// holds the vault lock for its whole run; blocking, run on the blocking pool.
//
// Threads: any thread of the blocking pool; the vault lock serialises them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/vault.h"
#include "core/vault_files.h"

namespace korvel {

// The stored bytes of a document or site object, still sealed, and the version read.
struct RawCopy {
  std::string bytes;
  uint64_t ver = 0;
};

// Every document with a copy of its record; empty while closed.
std::vector<std::pair<std::string, DocMeta>> vault_docs_list(Vault& v);
// Nothing when closed, when the index lacks the document or its file does not read.
std::optional<RawCopy> vault_doc_raw(Vault& v, std::string_view name);
// sent[device] = ver, then the index is saved (also for a document not in the index).
Status vault_doc_mark_sent(Vault& v, std::string_view name, std::string_view device, uint64_t ver);
std::optional<RawCopy> vault_site_object_raw(Vault& v, std::string_view area, std::string_view name);
// Marks only while the object's ver still equals `ver`; saves the area index, then the index.
Status vault_site_object_mark_sent(Vault& v, std::string_view area, std::string_view name, std::string_view device,
                                   uint64_t ver);
// Takes the device off the erased copy's list, dropping the entry once empty.
Status vault_gone_copy_done(Vault& v, std::string_view copy_name, std::string_view device);
// Writes the drain's outcome for one file into its record and saves the index; false
// when no record has the id (nothing saved).
Result<bool> vault_file_placed(Vault& v, std::string_view id, const std::optional<std::string>& only, uint64_t copies,
                               const std::vector<std::string>& done, const std::map<std::string, std::string>& renames);

}  // namespace korvel
