#include "core/link/loaders.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/diag.h"
#include "core/journal.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

template <typename T>
Result<T> record_from_text(std::string_view text) {
  return jrec::from_text<T>(text);
}

}  // namespace

Result<std::optional<std::string>> state_file_text(const fs::path& path) {
  auto text = read_file(path, kStateFileMaxBytes);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().kind() == ErrorKind::kLimit) return std::unexpected(std::move(text).error());
  return std::optional<std::string>();  // missing, locked, no access: the default, silently
}

std::optional<fs::path> state_file_set_aside(const fs::path& path, const Error& why) {
  auto moved = move_aside(path, "broken");
  std::string name = path_to_text(path.filename());
  if (!moved) {
    diag_log(fmt::format("link: файл {} повреждён ({:#}), отложить не удалось: {:#} — взяты значения по умолчанию",
                         name, why, moved.error()));
    journal_append("error", fmt::format("Файл {} повреждён — взяты значения по умолчанию", name),
                   fmt::format("{:#}", why));
    return std::nullopt;
  }
  std::string aside = path_to_text(moved->filename());
  diag_log(fmt::format("link: файл {} повреждён ({:#}) — сохранён как {}, взяты значения по умолчанию", name, why,
                       aside));
  journal_append("error", fmt::format("Файл {} повреждён — сохранён как {}", name, aside), fmt::format("{:#}", why));
  return *moved;
}

Sec sec_load(const fs::path& data_dir, LoadOutcome* outcome) {
  return json_file_or_default<Sec>(data_dir / "link_sec.json", [](std::string_view t) { return de_sec(t); }, Sec{},
                                   outcome);
}

// ---- the other feature files ------------------------------------------------------------------

Status decode(jrec::In in, UpdSettings& out) {
  static constexpr jrec::Field kFields[] = {{"auto"}, {"announced"}};
  auto set = [&](size_t i, jrec::In v) -> Status {
    return i == 0 ? jrec::decode(v, out.auto_update) : jrec::decode(v, out.announced);
  };
  return jrec::read_record(in, "UpdSettings", kFields, set);
}

UpdSettings update_settings_read(const fs::path& path) {
  return json_file_or_default<UpdSettings>(path, record_from_text<UpdSettings>);
}

std::shared_ptr<UpdateState> update_state_load(const fs::path& data_dir) {
  auto state = std::make_shared<UpdateState>();
  state->settings = update_settings_read(data_dir / "link_update.json");
  return state;
}

std::shared_ptr<TermState> term_state_load(const fs::path& data_dir) {
  auto state = std::make_shared<TermState>();
  state->access = json_file_or_default<Access>(data_dir / "link_term.json", record_from_text<Access>);
  return state;
}

FeatureStates feature_states_load(const fs::path& data_dir, uint64_t now_ms) {
  FeatureStates out;
  out.stats = netstats_load(data_dir, now_ms);
  out.update = update_state_load(data_dir);
  out.term = term_state_load(data_dir);
  return out;
}

}  // namespace korvel
