// The update state, its settings file and the "update" event.
#include <unistd.h>

#include <cstdlib>
#include <fcntl.h>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json_record.h"
#include "base/record_fields.h"
#include "base/utf8.h"
#include "core/config.h"
#include "core/link/loaders.h"
#include "core/link/node.h"
#include "core/link/state_writer.h"
#include "core/link/ui_events.h"
#include "core/version.h"
#include "features/notify/notify.h"
#include "features/update/update_internal.h"

namespace korvel {
namespace update {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The file's one field list, in its written order.
constexpr auto settings_fields() {
  return std::tuple{jrec::field("auto", &UpdSettings::auto_update), jrec::field("announced", &UpdSettings::announced)};
}

Result<UpdSettings> settings_from_text(std::string_view text) { return jrec::from_text<UpdSettings>(text); }

// `inner` lies inside `outer`, component by component.
bool path_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

}  // namespace

Status decode(jrec::In in, UpdSettings& out) { return jrec::read_fields(in, "UpdSettings", out, settings_fields()); }

UpdSettings settings_read(const fs::path& file, Environment& env) {
  return json_file_or_default<UpdSettings>(file, settings_from_text, UpdSettings{}, nullptr, &env);
}

std::string settings_text(const UpdSettings& s) {
  const nlohmann::ordered_json out = jrec::write_fields(s, settings_fields());
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status settings_write(const fs::path& file, const UpdSettings& s) {
  return state_file_save(file, [&s] { return settings_text(s); });
}

ServerPlace update_server(const Variables& vars) {
  ServerPlace place;
  const std::optional<std::string> host = vars.get("KORVEL_UPDATE_HOST");
  place.host = host && !host->empty() ? *host : KORVEL_UPDATE_HOST_DEFAULT;
#ifdef KORVEL_TEST_UPDATE
  if (auto port = vars.get("KORVEL_TEST_UPDATE_PORT"); port && !port->empty()) {
    int p = std::atoi(port->c_str());
    if (p > 0 && p < 65536) place.port = static_cast<uint16_t>(p);
  }
#endif
  return place;
}

std::chrono::milliseconds resume_pause([[maybe_unused]] const Variables& vars) {
#ifdef KORVEL_TEST_UPDATE
  if (auto ms = vars.get("KORVEL_TEST_UPDATE_PAUSE_MS"); ms && !ms->empty()) {
    return std::chrono::milliseconds(std::atoll(ms->c_str()));
  }
#endif
  return std::chrono::seconds(3);
}

UpdateSection& section(LinkNode& node) { return node.feature<UpdateSection>(); }

Result<fs::path> program_path(LinkNode& node) {
  if (fs::path set = section(node).program_file; !set.empty()) return set;
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from_errno(ec.value(), "путь программы не найден"));
  return p;
}

bool browser_dir_writable(LinkNode& node) {
  auto program = program_path(node);
  if (!program) return false;
  if (node.env->headless()) {
    fs::path dir = program->parent_path();
    if (dir.empty()) return false;
    fs::path probe = dir / ".korvel-write-test";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    std::error_code ec;
    fs::remove(probe, ec);
    return true;
  }
  // The program lies in the data directory's "app" folder when this build installed it.
  return path_inside(*program, browser_data_dir() / "app");
}

Json update_state_json(LinkNode& node) {
  UpdateSection& s = section(node);
  StateRecord rec;
  {
    std::lock_guard lock(s.state_mu);
    rec = s.rec;
  }
  bool auto_on;
  {
    std::lock_guard lock(s.settings_mu);
    auto_on = s.settings.auto_update;
  }
  Json out{{"type", "update"},
           {"state", !update_public_key() ? "off" : rec.state.empty() ? "idle" : rec.state},
           {"current", kCoreVersion},
           {"latest", rec.latest},
           {"notes", rec.notes},
           {"via", rec.via},
           {"error", rec.error},
           {"auto", auto_on},
           {"checked_at", rec.checked_at},
           {"size", rec.size},
           {"got", rec.got},
           {"can_install", browser_dir_writable(node)}};
  if (node.env->headless()) {
    std::lock_guard lock(s.waiting_mu);
    out["waiting"] = Json{{"guests", s.waiting_guests}, {"devices", s.waiting_devices}};
  }
  return out;
}

void emit_update(LinkNode& node) { emit_ui_event(node, update_state_json(node)); }

namespace {

// Recomputes the badges until no change came in meanwhile; one job per node at a time, so
// that an older pass never writes over a newer one.
void rebadge(std::weak_ptr<LinkNode> weak) {
  Link node = weak.lock();
  if (!node) return;
  UpdateSection& s = section(*node);
  for (;;) {
    {
      std::lock_guard lock(s.badges_mu);
      s.badges_again = false;
    }
    badges_write(node);
    std::lock_guard lock(s.badges_mu);
    if (!s.badges_again) {
      s.badges_running = false;
      return;
    }
  }
}

asio::awaitable<void> rebadge_soon(std::weak_ptr<LinkNode> weak) { co_await run_blocking(rebadge, std::move(weak)); }

}  // namespace

// The badge and title bar files are synced to disk: they are written on the blocking pool,
// off the path of the check and the download. The event goes at once.
void changed(LinkNode& node) {
  emit_update(node);
  UpdateSection& s = section(node);
  {
    std::lock_guard lock(s.badges_mu);
    if (s.badges_running) {
      s.badges_again = true;
      return;
    }
    s.badges_running = true;
  }
  spawn(node.executor, rebadge_soon(node.weak_from_this()), "update badges");
}

namespace {
template <typename F>
void change(LinkNode& node, F&& f) {
  UpdateSection& s = section(node);
  {
    std::lock_guard lock(s.state_mu);
    f(s.rec);
  }
  changed(node);
}
}  // namespace

void set_checking(LinkNode& node) {
  change(node, [](StateRecord& r) {
    r.state = "checking";
    r.error.clear();
  });
}

void set_result(LinkNode& node, std::string via, std::string latest, std::string notes, bool newer,
                const FileRef* entry) {
  int64_t now = node.clock->unix_ms();
  change(node, [&](StateRecord& r) {
    // A ready file is kept only for the very version and file this manifest offers: the
    // installation checks it against this size and hash.
    const bool same_file = newer && entry && r.latest == latest && r.size == entry->size &&
                           r.ready_blake3 == entry->blake3;
    if (!same_file) {
      r.ready.reset();
      r.ready_blake3.clear();
    }
    r.checked_at = now > 0 ? static_cast<uint64_t>(now) : 0;
    r.via = std::move(via);
    r.latest = std::move(latest);
    r.notes = std::move(notes);
    r.state = newer ? "available" : "latest";
    r.size = entry ? entry->size : 0;
  });
}

void set_downloading(LinkNode& node, uint64_t offset) {
  change(node, [&](StateRecord& r) {
    r.state = "downloading";
    r.got = offset;
  });
}

void set_got(LinkNode& node, uint64_t got) {
  change(node, [&](StateRecord& r) { r.got = got; });
}

void set_ready(LinkNode& node, fs::path path, std::string blake3) {
  change(node, [&](StateRecord& r) {
    r.state = "ready";
    r.ready = std::move(path);
    r.ready_blake3 = std::move(blake3);
  });
}

void set_error(LinkNode& node, const Error& e) {
  change(node, [&](StateRecord& r) {
    r.state = "error";
    r.error = e.long_text();
  });
}

Status settings_save(UpdateSection& s) {
  // The one writer snapshots the values again for a save that comes in while it writes.
  return state_file_save(s.settings_file, [&s] {
    std::lock_guard lock(s.settings_mu);
    return settings_text(s.settings);
  });
}

Status set_auto(LinkNode& node, bool on) {
  UpdateSection& s = section(node);
  {
    std::lock_guard lock(s.settings_mu);
    s.settings.auto_update = on;
  }
  // The choice holds for this run even when the file is not written; the user is told it
  // will not survive a restart. The cause names a local path: only the log gets it.
  Status saved = settings_save(s);
  emit_update(node);
  if (!saved) {
    node.env->log(fmt::format("обновление: настройка не сохранена: {:#}", saved.error()));
    return fail(Error(saved.error().kind(), "не удалось сохранить настройку автоматического обновления"));
  }
  return {};
}

}  // namespace update
}  // namespace korvel
