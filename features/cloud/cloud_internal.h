// The local Cloud's internals, shared by its parts (the feature itself and cloud_browse,
// cloud_keep, cloud_manage, cloud_nodes, which are one Cloud split into folders); other
// features see only cloud.h. Opening and closing the local Cloud on the link node's side.
//
// The node opens the local Cloud by itself once at link start (cloud_open_at_start) and
// on demand before any store document is used (cloud_ensure_open). Without a PIN it is
// opened through the device copy of its master key, or created with a device copy only.
// The device copy follows stealth mode (cloud_keywrap_sync): none while stealth mode is
// on, one otherwise. Every opening sets off on_cloud_opened; a lock of the browser and
// stealth mode close the Cloud with cloud_close.
//
// Opening and creating are serialised by the Cloud-open lock of the feature's state, so two first callers
// never both try to create the Cloud; the lock covers only the key-file and vault work,
// never a log line, an event or a journal entry. The security settings are copied under
// their lock and released before any file or key work.
//
// Every operation does blocking file and key work on the caller's thread (the vault is
// synchronous); all may be called from any worker thread or the blocking pool.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "core/link/feature.h"
#include "core/service/commands.h"
#include "core/vault.h"
#include "core/vault_pending.h"
#include "features/cloud/cloud.h"
#include "features/cloud/cloud_caches.h"
#include "features/cloud/cloud_folder.h"
#include "features/cloud/cloud_labels.h"
#include "features/cloud/cloud_overview.h"
#include "features/cloud/cloud_photo_facts.h"
#include "features/cloud/cloud_requests.h"
#include "features/cloud/cloud_sets.h"
#include "features/cloud/cloud_thumbs.h"
#include "features/cloud/cloud_trash.h"
#include "features/cloud/import_commands.h"
#include "features/cloud/space_watch.h"
#include <nlohmann/json.hpp>

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

// The feature's state on one node.
struct CloudState {
  // Serialises opening and creating the local Cloud (file and key work, no network).
  std::mutex open_mu;
  // One move of local files to the storage devices at a time (CloudKeepApi::drain).
  std::atomic<bool> drain_running{false};
  // The Cloud folders' caches, locks and counters; shared with the blocking jobs that use
  // them, so a job may end after the node.
  const std::shared_ptr<CloudCaches> caches = std::make_shared<CloudCaches>();
  // The «Перенос с компьютера» state.
  ImportScan import_scan;
};

// The Cloud-open lock of the node. REQUIRES: the node carries this feature.
std::mutex& cloud_open_lock(LinkNode& node);
// The node's Cloud caches. REQUIRES: the node carries this feature.
CloudCaches& cloud_caches(LinkNode& node);
std::shared_ptr<CloudCaches> cloud_caches_shared(LinkNode& node);

// Opens the Cloud with its device copy when stealth is off, the browser is not locked
// and the Cloud exists but is closed. True when it opened now. A key file that does not
// read or has no device copy answers false silently; a failed opening logs
// «tarni: без PIN не открыт (…) — нужен PIN». Takes the node's Cloud-open lock.
bool cloud_open_device_key(LinkNode& node, bool locked, bool stealth_off);

// Link start's one opening: through the device copy, or creation when the Cloud does not
// exist yet (cloud_ensure_open), or one log line saying why the PIN is needed; always
// ends with cloud_keywrap_sync.
void cloud_open_at_start(LinkNode& node);

// True when the Cloud is open or could be opened or created now without a PIN. An open
// Cloud answers true at once (one vault lock, nothing else). In stealth mode, while
// locked, and on a headless run it answers false without touching the Cloud.
bool cloud_ensure_open(LinkNode& node);

// The text that tells the user why the Cloud is closed (first match wins): stealth,
// locked, headless run, device copy present, PIN set, otherwise the plain PIN text.
std::string cloud_closed_reason(LinkNode& node);

// What every opening sets off when the Cloud is open: the event CloudOpened (the
// postman's on-line notice and queue check), and the flush of files that waited for the
// Cloud. Nothing when closed.
// Only starts tasks.
void on_cloud_opened(LinkNode& node);

// Moves the files queued while the Cloud was closed into it (on the blocking pool), one
// journal entry "cloud" per file, then {"type":"tarni","kind":"changed"} and the
// family-cloud drain when at least one moved. Never reports a failure.
asio::awaitable<void> flush_after_pin(Link node);

// Keeps the device copy in line with stealth mode: removed while stealth is on, added
// otherwise (only while the Cloud is open). Journals a change; a failure is one log line
// and is retried by the next call. Nothing when the Cloud does not exist.
void cloud_keywrap_sync(LinkNode& node);

// Closes the Cloud (wiping the master key), emits CloudClosed (the chat empties its
// caches) and removes <data dir>/cache/open; a failed removal is ignored. Also on a
// closed Cloud.
void cloud_close(LinkNode& node);

// ---- files of the local Cloud ---------------------------------------------------------

// The command rows on files of the local Cloud ("tarni_delete", "tarni_downloads").
std::span<const CommandRow> vault_files_command_rows();
// {"type":"tarni","kind":"changed"}: the Cloud views refresh.
void emit_tarni_changed(LinkNode& node);
// The downloads event {"type":"tarni","kind":"downloads","items":[…],"open","pending"}:
// the newest 500 downloads kept in the local Cloud (empty while it is closed), whether it
// is open and how many files wait for it in the pending queue.
nlohmann::json tarni_downloads_list(LinkNode& node);
// Removes the file `id` from the local Cloud («Не удалено: …» as an error event when that
// fails; nothing for an id no entry has), then asks every device that holds a copy to
// delete it, one after the other (one error event per copy left), and sends the
// downloads list again in every case.
asio::awaitable<void> tarni_delete_task(Link node, std::string id);

// ---- steps of features this build does not carry yet ---------------------------------
// Seams with stand-ins in cloud_open.cpp; the feature that carries a step fills it in.

// The drain task: nothing while the local Cloud is closed or another run works; else the
// move of local files to the storage devices (CloudKeepApi, when published), then on to
// the joined family clouds (CloudFamcloudApi, when published).
asio::awaitable<void> famcloud_drain(Link node);

}  // namespace korvel
