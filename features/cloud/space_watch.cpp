#include "features/cloud/space_watch.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/screen.h"
#include "core/link/state_writer.h"
#include "core/link/ui_events.h"
#include "features/cloud/cloud_folder.h"
#include "features/notify/notify.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kSpaceFile = "link_space.json";
constexpr uint64_t kGiB = 1'073'741'824;

std::optional<SpaceLevel> level_of(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string s = v.get<std::string>();
  if (s == "Ok") return SpaceLevel::Ok;
  if (s == "Low") return SpaceLevel::Low;
  if (s == "Crit") return SpaceLevel::Crit;
  return std::nullopt;
}

Status space_records_save(const fs::path& data_dir, const std::map<std::string, SpaceRec>& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [id, rec] : records) {
    out[id] = nlohmann::ordered_json{{"level", space_level_text(rec.level)}, {"at", rec.at}};
  }
  const std::string text = out.dump();
  return state_file_save(data_dir / kSpaceFile, [&text] { return text; });
}

void warn(const SpacePlace& place, SpaceLevel level, const SpaceVolume& vol, std::string_view device,
          const SpaceWorld& world) {
  const std::string title = level == SpaceLevel::Crit ? fmt::format("Место почти закончилось — {}", device)
                                                      : fmt::format("Мало места — {}", device);
  const std::string body = fmt::format("{}: свободно {} из {}", place.display, space_size_text(vol.free),
                                       space_size_text(vol.total));
  world.env->journal("device", title, body);
  if (world.stealth) return;
  if (world.ui_event) {
    world.ui_event(Json{{"type", "desktop_notify"}, {"title", title}, {"body", body}, {"kind", "space"}, {"force", true}});
  }
  if (world.tell_own_devices) world.tell_own_devices(title, body);
}

// The own devices that can take a warning now: paired, active and not removed in the
// device tree, and answering their last check.
std::vector<std::string> reachable_own_devices(LinkNode& node) {
  std::vector<std::string> ids = own_device_ids(node);
  std::map<std::string, DevRec> tree;
  {
    std::lock_guard lock(node.topo_mu);
    tree = node.topo;
  }
  std::map<std::string, LinkCheckView> checks;
  {
    std::lock_guard lock(node.status_mu);
    checks = node.status;
  }
  std::erase_if(ids, [&](const std::string& id) {
    const auto rec = tree.find(id);
    const auto check = checks.find(id);
    return rec == tree.end() || !rec->second.active || rec->second.removed || check == checks.end() ||
           !check->second.online;
  });
  return ids;
}

void tell_own_devices(LinkNode& node, std::string_view title, std::string_view body) {
  if (app_on_screen(node)) return;
  Link link = node.shared_from_this();
  const Notif n = notif_new(node, title, body, "my_devices#storage");
  const std::vector<std::string> targets = reachable_own_devices(node);
  const size_t told = targets.empty() ? notify_own_devices(link, n) : notify_enqueue(link, targets, n);
  node.env->log(fmt::format("место: «{}» — пользователя здесь нет, уведомлено устройств: {}", title, told));
}

}  // namespace

std::string_view space_level_text(SpaceLevel level) {
  switch (level) {
    case SpaceLevel::Low:
      return "Low";
    case SpaceLevel::Crit:
      return "Crit";
    case SpaceLevel::Ok:
      break;
  }
  return "Ok";
}

std::string space_size_text(uint64_t bytes) {
  if (bytes < kGiB) return fmt::format("{} МБ", bytes / 1'048'576);
  std::string text = fmt::format("{:.1f} ГБ", static_cast<double>(bytes) / static_cast<double>(kGiB));
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

SpaceLevel space_target(SpaceLevel previous, uint64_t free, uint64_t total) {
  if (total == 0) return SpaceLevel::Ok;
  const uint64_t crit = std::min<uint64_t>(total / 50, 2 * kGiB);
  const uint64_t low = std::min<uint64_t>(total / 10, 10 * kGiB);
  if (free < crit) return SpaceLevel::Crit;
  if (previous == SpaceLevel::Crit && free < crit + crit / 4) return SpaceLevel::Crit;
  if (free < low) return SpaceLevel::Low;
  if (previous == SpaceLevel::Ok) return SpaceLevel::Ok;
  return free >= low + low / 4 ? SpaceLevel::Ok : SpaceLevel::Low;
}

std::map<std::string, SpaceRec> space_records_load(const fs::path& data_dir) {
  std::map<std::string, SpaceRec> records;
  std::ifstream in(data_dir / kSpaceFile, std::ios::binary);
  if (!in) return records;
  std::ostringstream ss;
  ss << in.rdbuf();
  const Json v = Json::parse(ss.str(), nullptr, false);
  if (!v.is_object()) return {};
  for (const auto& [id, rec] : v.items()) {
    if (!rec.is_object() || !rec.contains("level") || !rec.contains("at")) return {};
    const auto level = level_of(rec["level"]);
    if (!level || !rec["at"].is_number_unsigned()) return {};
    records[id] = SpaceRec{*level, rec["at"].get<uint64_t>()};
  }
  return records;
}

void space_check(const fs::path& data_dir, const std::vector<SpacePlace>& places, std::string_view device_name,
                 uint64_t now, const SpaceWorld& world) {
  std::map<std::string, SpaceRec> records = space_records_load(data_dir);
  const auto loaded = records;
  std::vector<uint64_t> disks;
  for (const SpacePlace& place : places) {
    const auto disk = world.disk(place.path);
    if (!disk || std::find(disks.begin(), disks.end(), *disk) != disks.end()) continue;
    disks.push_back(*disk);
    const auto vol = world.volume(place.path);
    if (!vol) continue;
    const auto found = records.find(place.id);
    const SpaceRec prev = found != records.end() ? found->second : SpaceRec{};
    const SpaceLevel target = space_target(prev.level, vol->free, vol->total);
    const uint64_t since = now > prev.at ? now - prev.at : 0;
    bool warn_now = false;
    if (target > prev.level) {
      warn_now = true;
    } else if (target == SpaceLevel::Crit) {
      warn_now = since >= kSpaceCritRepeatMs;
    } else if (target == SpaceLevel::Low) {
      if (since >= kSpaceLowRepeatMs) {
        warn_now = true;
      } else if (prev.level == SpaceLevel::Crit) {
        records[place.id] = SpaceRec{SpaceLevel::Low, prev.at};
      }
    } else if (prev.level != SpaceLevel::Ok) {
      records[place.id] = SpaceRec{SpaceLevel::Ok, prev.at};
    }
    if (warn_now) {
      records[place.id] = SpaceRec{target, now};
      warn(place, target, *vol, device_name, world);
    }
  }
  if (records == loaded) return;
  // Unsaved, a warning already given may be given again after a restart.
  if (Status saved = space_records_save(data_dir, records); !saved) {
    world.env->log(fmt::format("место на диске: отметки предупреждений не сохранены: {:#}", saved.error()));
  }
}

std::vector<SpacePlace> space_places(LinkNode& node) {
  std::vector<SpacePlace> places;
  std::error_code ec;
  if (this_device_is_stationary(node) && fs::is_directory(node.cloud_dir, ec)) {
    places.push_back({"cloud", "Диск Облака", node.cloud_dir});
  }
  if (fs::path home = home_folder(node.env->variables()); !home.empty()) {
    places.push_back({"home", "Домашний диск", std::move(home)});
  }
  places.push_back({"app", "Диск с данными Korvel", node.data_dir});
  return places;
}

void space_watch(LinkNode& node) {
  SpaceWorld world;
  world.volume = [](const fs::path& p) -> std::optional<SpaceVolume> {
    struct statvfs st {};
    if (::statvfs(p.c_str(), &st) != 0) return std::nullopt;
    return SpaceVolume{static_cast<uint64_t>(st.f_bavail) * st.f_frsize, static_cast<uint64_t>(st.f_blocks) * st.f_frsize};
  };
  world.disk = [](const fs::path& p) -> std::optional<uint64_t> {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_dev);
  };
  world.env = node.env;
  world.ui_event = [&node](Json event) { emit_ui_event(node, std::move(event)); };
  world.tell_own_devices = [&node](std::string_view title, std::string_view body) {
    tell_own_devices(node, title, body);
  };
  world.stealth = node.stealth_is_on();
  space_check(node.data_dir, space_places(node), device_name(node), link_now_ms(node), world);
}

}  // namespace korvel
