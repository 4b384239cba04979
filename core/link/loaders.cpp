/*
 * Reads state files so that a damaged one yields default values instead of an error.
 * state_file_text tells an absent file from an oversized one, state_file_set_aside moves a damaged
 * file away and reports it, and the header's json_file_or_default joins the two around a record
 * reader such as the one sec_load passes.
 */
#include "core/link/loaders.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/environment.h"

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
  // Only the size limit is passed on as an error, which makes the caller treat the file as broken
  // and move it aside; any other read failure leaves the file where it is.
  if (text.error().kind() == ErrorKind::kLimit) return std::unexpected(std::move(text).error());
  return std::optional<std::string>();  // missing, locked, no access: the default, silently
}

std::optional<fs::path> state_file_set_aside(const fs::path& path, const Error& why, Environment* env) {
  // Used only when `env` is null; it lives until the function returns, so the reference `to` stays
  // valid throughout.
  ProcessEnvironment process;
  Environment& to = env ? *env : process;
  auto moved = move_aside(path, "broken", to.clock()->unix_ms());
  std::string name = path_to_text(path.filename());
  if (!moved) {
    to.log(fmt::format("link: файл {} повреждён ({:#}), отложить не удалось: {:#} — взяты значения по умолчанию", name,
                       why, moved.error()));
    to.journal("error", fmt::format("Файл {} повреждён — взяты значения по умолчанию", name), fmt::format("{:#}", why));
    // An empty result means the broken file is still at its original path; the defaults are used
    // either way.
    return std::nullopt;
  }
  std::string aside = path_to_text(moved->filename());
  to.log(fmt::format("link: файл {} повреждён ({:#}) — сохранён как {}, взяты значения по умолчанию", name, why, aside));
  to.journal("error", fmt::format("Файл {} повреждён — сохранён как {}", name, aside), fmt::format("{:#}", why));
  return *moved;
}

Sec sec_load(const fs::path& data_dir, LoadOutcome* outcome, Environment* env) {
  return json_file_or_default<Sec>(data_dir / "link_sec.json", [](std::string_view t) { return de_sec(t); }, Sec{},
                                   outcome, env);
}

// ---- the other feature files ------------------------------------------------------------------

FeatureStates feature_states_load(const fs::path& data_dir, uint64_t now_ms, Environment* env) {
  FeatureStates out;
  out.stats = netstats_load(data_dir, now_ms, env);
  return out;
}

}  // namespace korvel
