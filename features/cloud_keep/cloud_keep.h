// Keeping the local Cloud on the storage devices, and the small views over it.
//
// The drain (tarni_drain) moves the content of the files of this device's local Cloud to
// the storage devices, records in each file's entry which devices hold it ("done",
// "remote") and drops the content here only once that entry is saved and enough devices
// hold the file. The same run keeps sealed copies of the local Cloud's documents and site
// objects on the storage devices, byte for byte as this device stores them, as hidden files
// whose names begin with ".korvel-tarni-"; nothing opens them there.
//   document copy     ".korvel-tarni-" + document name + ".bin"
//   site object copy  the name vault_site_object_name gives
// While stealth mode is on the drain sends nothing at all, site copies included.
//
// The saved browser logins live in the store document "logins" (core/link/logins.h). They
// are listed without their passwords; a password is shown only after the PIN passes the
// device's one counted PIN check, and it never goes into a log, the journal or a
// communication record.
//
// `.watch.json` of a Cloud folder: {file name: {"at","done","dur","h","pos","size","w"}},
// compact, members in byte order, written to ".watch.json.part" and moved over the file.
//
// Locks: the logins lock serialises deletes across load, change and write; the document
// throttle's lock is held for one lookup or one update. Neither is held with another lock,
// across a wait or around file work.
//
// Threads: the commands and requests may come from any thread; the drain runs as one task
// on the node's executor and its file work on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "core/link/feature.h"
#include "core/link/link_state.h"
#include "core/link/logins.h"
#include "core/service/commands.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

std::shared_ptr<const Feature> cloud_keep_feature();

// A document is copied at most once per this long.
inline constexpr std::chrono::seconds kDocCopyPause{600};

struct CloudKeepState {
  std::mutex logins_mu;  // one delete of a saved login at a time
  std::mutex throttle_mu;
  std::map<std::string, MonoTime> doc_tried;  // document name → its last copy attempt
};
// REQUIRES: the node carries this feature.
CloudKeepState& cloud_keep_state(LinkNode& node);

// ---- saved logins ------------------------------------------------------------------------

inline constexpr std::string_view kLoginNotFoundText = "пароль не найден";
inline constexpr std::string_view kLoginDeletedJournal = "Удалён сохранённый пароль";
inline constexpr std::string_view kLoginWrongPinJournal = "Неверный PIN при показе пароля";

// The host of a login's origin: after "://" when there is one, up to "/", "?" or "#",
// after the last "@", a bracketed address up to its "]" (added when missing) or else up to
// the first ":", ASCII letters in small case.
std::string login_host(std::string_view origin);
// {"guid","host","origin","used","username"} per login, ordered by host then user name
// (bytewise, stable). Never a password.
nlohmann::json logins_list_items(const std::vector<Login>& items);
// The saved logins; the closed reason while the local Cloud stays closed, the reader's
// error for a document that does not read. A missing document: none.
Result<std::vector<Login>> tarni_logins_doc(LinkNode& node);
// {"type":"tarni","kind":"logins","items":[…]}, with "error" and no items on a failure.
nlohmann::json tarni_logins_list(LinkNode& node);
// Removes every login with this guid; nothing written when none has it.
Status tarni_login_delete(LinkNode& node, std::string_view guid);
// {"type":"tarni","kind":"login_password","guid","password"} after the PIN (trimmed)
// passes the counted check; a failed check is journalled first.
Result<nlohmann::json> tarni_login_reveal(LinkNode& node, std::string_view guid, std::string_view pin);

// ---- watch positions -----------------------------------------------------------------------

inline constexpr uint64_t kWatchMinPos = 5000;
inline constexpr std::size_t kWatchMaxEntries = 5000;

// Records where the video `name` of `folder` stopped; false when the name is no plain
// video file of the folder or the file was not written.
bool watch_pos_save(const std::filesystem::path& folder, std::string_view name, uint64_t pos, uint64_t dur,
                    uint32_t w, uint32_t h, uint64_t now_ms);

// ---- the drain -------------------------------------------------------------------------------

// One run over the local Cloud (files, then document copies, erased site copies and site
// copies); never fails as a whole. Does nothing while stealth mode is on.
asio::awaitable<void> tarni_drain(Link node);

// The phases of the sealed copies, over the run's storage devices (reachable flags as the
// file moves left them).
asio::awaitable<void> tarni_copy_documents(Link node, std::vector<StorageCandidate> nodes);
asio::awaitable<void> tarni_remove_gone_copies(Link node, std::vector<StorageCandidate> nodes);
asio::awaitable<void> tarni_copy_site_objects(Link node, std::vector<StorageCandidate> nodes);

std::span<const CommandRow> cloud_keep_command_rows();

}  // namespace korvel
