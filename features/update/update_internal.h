// Inside the update feature: its state section, settings and the steps the check, the
// download and the installation share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_record.h"
#include "base/runtime.h"
#include "core/module_sig.h"
#include "features/update/update_http.h"

namespace korvel {

class Environment;
class LinkNode;
using Link = std::shared_ptr<LinkNode>;

namespace update {

// "link_update.json".
struct UpdSettings {
  bool auto_update = true;  // "auto"
  std::string announced;
  bool operator==(const UpdSettings&) const = default;
};
Status decode(jrec::In in, UpdSettings& out);
// The defaults when missing or broken; a broken file is set aside with its line and
// journal entry in `env`, the node's environment.
UpdSettings settings_read(const std::filesystem::path& file, Environment& env);
// Through a temporary file and a rename: a torn file would turn automatic mode back on.
Status settings_write(const std::filesystem::path& file, const UpdSettings& s);

struct StateRecord {
  std::string state;  // empty: no check yet ("idle")
  std::string latest, notes, via, error;
  uint64_t checked_at = 0;
  uint64_t size = 0, got = 0;
  std::optional<std::filesystem::path> ready;
  std::string ready_blake3;  // the manifest's hash of the ready artefact, checked again before installing
};

// Where the update server is and how long the download pauses before resuming.
struct ServerPlace {
  std::string host;
  uint16_t port = 443;
};
ServerPlace update_server(const Variables& vars);
std::chrono::milliseconds resume_pause(const Variables& vars);

// The update section of one node.
struct UpdateSection {
  std::mutex settings_mu;
  UpdSettings settings;
  std::mutex state_mu;
  StateRecord rec;
  std::mutex waiting_mu;
  uint64_t waiting_guests = 0, waiting_devices = 0;
  std::mutex last_waiting_mu;
  std::string last_waiting;
  // One check at a time: `busy` while one runs, `install_pending` when an installation was
  // asked meanwhile. Both change together under `request_mu`, so that an installation asked
  // at any moment of a check is either seen by that check's end or starts a check itself.
  std::mutex request_mu;
  bool busy = false, install_pending = false;
  // Runs when a check has ended, before its request decides what follows (tests only).
  std::function<void()> test_check_ended;
  std::atomic<bool> install_scheduled{false};
  std::atomic<bool> gateway_logged{false};
  // Shared with the update task, which holds the node only while it runs a step.
  std::shared_ptr<Notify> wake = std::make_shared<Notify>();
  std::filesystem::path settings_file;
  // Ends the process once an installation is under way, and the program file an
  // installation replaces when empty: the running one (tests put their own).
  std::function<void()> end_process;
  std::filesystem::path program_file;
  std::shared_ptr<TlsContextCache> tls = tls_context_cache();  // the roots, parsed once
  // A badge pass runs (and another change came in meanwhile).
  std::mutex badges_mu;
  bool badges_running = false, badges_again = false;
};
UpdateSection& section(LinkNode& node);

// ---- state (update_state.cpp) ----
nlohmann::json update_state_json(LinkNode& node);
void emit_update(LinkNode& node);
// Emits the event and recomputes the badges soon, on the blocking pool.
void changed(LinkNode& node);
void set_checking(LinkNode& node);
void set_result(LinkNode& node, std::string via, std::string latest, std::string notes, bool newer,
                const FileRef* entry);
void set_downloading(LinkNode& node, uint64_t offset);
void set_got(LinkNode& node, uint64_t got);
void set_ready(LinkNode& node, std::filesystem::path path, std::string blake3);
void set_error(LinkNode& node, const Error& e);
// Sets automatic installation; fails (with the choice kept for this run) when the
// settings file cannot be written.
Status set_auto(LinkNode& node, bool on);
// Writes the settings as they are now (blocking: the file is synced) through the one
// writer of state files.
Status settings_save(UpdateSection& s);
bool browser_dir_writable(LinkNode& node);
// The running program's file (the section's program_file when set).
Result<std::filesystem::path> program_path(LinkNode& node);

// ---- reaching the server (update_fetch.cpp) ----
asio::awaitable<Result<std::string>> update_fetch(Link node, std::string path, ByteSink& sink,
                                                  std::chrono::seconds limit, uint64_t size_limit);
asio::awaitable<Result<std::string>> update_fetch_manifest(Link node, MemorySink& manifest, MemorySink& signature);

// ---- download (update_download.cpp) ----
// `entry` by reference: the caller's frame outlives the download (an aggregate by value
// would meet g++ 12's double destruction of coroutine arguments).
asio::awaitable<Result<std::filesystem::path>> update_download(Link node, const FileRef& entry, std::string version);

// ---- task and check (update_check.cpp) ----
asio::awaitable<void> update_task(std::weak_ptr<LinkNode> weak, std::shared_ptr<Notify> wake, bool headless);
asio::awaitable<void> update_request(Link node, bool install);

// ---- installing (update_install.cpp) ----
asio::awaitable<void> update_check_now(Link node);
void update_install_ready(const Link& node, const std::filesystem::path& path);
void update_auto_step(const Link& node);
// The gateway's guests, through its published interface; without the gateway in the
// build no guests, nothing sent, one log line.
uint64_t gw_active_guests(LinkNode& node);
std::vector<std::string> gw_open_guest_ids(LinkNode& node);
void gw_notify_guests(LinkNode& node, const std::vector<std::string>& ids, const nlohmann::json& message);

}  // namespace update
}  // namespace korvel
