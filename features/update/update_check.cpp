// The update task and the check: fetch and verify the manifest, compare versions,
// announce a new version once, download when allowed, then install or hand over to the
// automatic step. One check at a time per node; a request during a check folds into it.
#include <fmt/format.h>

#include "base/utf8.h"
#include "core/link/node.h"
#include "core/link/ui_events.h"
#include "core/version.h"
#include "features/update/update_internal.h"

namespace korvel::update {
namespace {

using namespace std::chrono_literals;

struct Timings {
  MonoDuration first, tick, interval;
};

Timings timings(bool headless) {
  if (headless) return {30s, 60s, 60s};
  return {180s, 300s, 21600s};
}

// A new "announced" is saved (a synced write) and shown before the download begins, so that
// the event never shows a state the download has already left.
void save_settings_of(std::shared_ptr<LinkNode> node) {
  // Unsaved, the version is announced again after a restart: worth a line, not a stop.
  if (Status saved = settings_save(section(*node)); !saved) {
    node->env->log(fmt::format("обновление: настройки не сохранены: {:#}", saved.error()));
  }
}

asio::awaitable<void> announce_version(Link node, std::string version, std::string notes) {
  co_await run_blocking(save_settings_of, node);
  emit_update(*node);
  node->env->journal("app", fmt::format("Доступна версия {}", version), fmt::format("сейчас {}; {}", kCoreVersion, notes));
}

asio::awaitable<Status> run_check(Link node, Ed25519Key key, bool install) {
  node->env->log(install ? "обновление: проверка и установка" : "обновление: проверка");
  set_checking(*node);
  MemorySink manifest, signature;
  auto fetched = co_await with_timeout(update_fetch_manifest(node, manifest, signature), 120s);
  if (!fetched) {
    if (is_timeout_error(fetched.error()))
      co_return fail(ErrorKind::kTimeout, "{} не ответил за {} с — проверьте интернет и попробуйте ещё раз",
                     update_server(node->env->variables()).host, 120);
    co_return fail(std::move(fetched).error());
  }
  const std::string via = *fetched;
  node->env->log(fmt::format("обновление: манифест получен ({})", via));
  const std::string sig_text = utf8_sanitize(signature.text());
  auto checked = verify_manifest_signature(key, manifest.text(), sig_text);
  if (!checked) co_return fail(std::move(checked).error());
  const Manifest& m = *checked;

  const bool headless = node->env->headless();
  std::optional<FileRef> entry;
  if (auto it = m.files.find(artefact_name(headless)); it != m.files.end()) entry = it->second;
  std::string candidate = m.version;
  if (entry && !entry->version.empty()) candidate = entry->version;
  auto cand_v = parse_version(candidate);
  auto mine = parse_version(kCoreVersion);
  const bool newer = cand_v && mine && *cand_v > *mine;
  UpdateSection& s = section(*node);
  set_result(*node, via, candidate, m.notes, newer, entry ? &*entry : nullptr);
  if (!newer) co_return Status{};

  bool is_new;
  {
    std::lock_guard lock(s.settings_mu);
    is_new = s.settings.announced != candidate;
    s.settings.announced = candidate;
  }
  if (is_new) co_await announce_version(node, candidate, m.notes);
  // Read as the check decides: switched on while the offer was shown, it downloads now.
  bool auto_on;
  {
    std::lock_guard lock(s.settings_mu);
    auto_on = s.settings.auto_update;
  }
  if (!entry || !browser_dir_writable(*node) || (!auto_on && !install)) co_return Status{};
  auto path = co_await update_download(node, *entry, candidate);
  if (!path) co_return fail(std::move(path).error());
  set_ready(*node, *path, entry->blake3);
  if (install)
    update_install_ready(node, *path);
  else
    update_auto_step(node);
  co_return Status{};
}

// Takes the request's turn, or, when a check runs already, leaves an installation asked
// here to that check's end: true then.
bool joins_running_check(UpdateSection& s, bool install) {
  std::lock_guard lock(s.request_mu);
  if (!s.busy) {
    s.busy = true;
    return false;
  }
  if (install) s.install_pending = true;
  return true;
}

// The end of a check: true when an installation asked meanwhile runs now, in the same
// turn (only where `may_follow`); otherwise the turn ends. One decision under the lock, so
// that no request comes between looking and letting go.
bool installation_follows(UpdateSection& s, bool may_follow) {
  std::lock_guard lock(s.request_mu);
  const bool follows = may_follow && s.install_pending;
  s.install_pending = false;
  s.busy = follows;
  return follows;
}

}  // namespace

asio::awaitable<void> update_request(Link node, bool install) {
  auto key = update_public_key();
  if (!key) {
    emit_update(*node);
    co_return;
  }
  UpdateSection& s = section(*node);
  if (joins_running_check(s, install)) {
    if (install) emit_toast(*node, "Проверка обновления уже идёт — установка начнётся, когда она закончится");
    emit_update(*node);
    co_return;
  }
  Status outcome;
  for (;;) {
    outcome = co_await run_check(node, *key, install);
    if (s.test_check_ended) s.test_check_ended();
    // After an installing check an installation asked meanwhile was that one.
    if (!installation_follows(s, outcome && !install)) break;
    install = true;
  }
  if (!outcome) {
    node->env->log(fmt::format("обновление: {:#}", outcome.error()));
    set_error(*node, outcome.error());
  }
}

asio::awaitable<void> update_task(std::weak_ptr<LinkNode> weak, std::shared_ptr<Notify> wake, bool headless) {
  // The node is held only during a check or an automatic step, so that it can end.
  const Timings t = timings(headless);
  // Woken early or at the first check's time: the check runs either way.
  (void)co_await wake->wait_for(t.first);
  MonoTime last;
  {
    Link node = weak.lock();
    if (!node) co_return;
    last = node->clock->mono_now();
    co_await update_request(node, false);
  }
  for (;;) {
    auto woken = co_await wake->wait_for(t.tick);
    Link node = weak.lock();
    if (!node) co_return;
    MonoTime now = node->clock->mono_now();
    if (woken || now - last >= t.interval) {
      last = now;
      co_await update_request(node, false);
    } else {
      update_auto_step(node);
    }
  }
}

}  // namespace korvel::update
