#include "core/environment.h"

#include "core/config.h"
#include "core/diag.h"
#include "core/journal.h"
#include "core/watchdog.h"

namespace korvel {

ProcessEnvironment::ProcessEnvironment(std::shared_ptr<Clock> clock, std::shared_ptr<Random> random)
    : clock_(clock ? std::move(clock) : default_clock()), random_(random ? std::move(random) : default_random()) {}

bool ProcessEnvironment::headless() const { return is_headless(); }

void ProcessEnvironment::journal(std::string_view kind, std::string_view text, std::string_view detail) {
  journal_append(kind, text, detail);
}

void ProcessEnvironment::journal_repeat(std::string_view kind, std::string_view text, std::string_view detail,
                                        std::string_view key, std::chrono::milliseconds window) {
  journal_append_repeat(kind, text, detail, key, window);
}

void ProcessEnvironment::log(std::string_view text) { diag_log(text); }

std::vector<std::string> ProcessEnvironment::log_lines() const { return diag_lines(); }

void ProcessEnvironment::watchdog_start(Runtime& runtime, const std::filesystem::path& data_dir) {
  WatchdogConfig config;
  config.wall = clock_;
  korvel::watchdog_start(runtime, data_dir, std::move(config));
}

MemoryEnvironment::MemoryEnvironment(std::shared_ptr<Clock> clock, std::uint64_t seed)
    : clock_(clock ? std::move(clock) : std::make_shared<ManualClock>()),
      random_(std::make_shared<SeededRandom>(seed)) {}

bool MemoryEnvironment::headless() const {
  std::lock_guard lock(mu_);
  return headless_;
}

void MemoryEnvironment::set_headless(bool on) {
  std::lock_guard lock(mu_);
  headless_ = on;
}

void MemoryEnvironment::journal(std::string_view kind, std::string_view text, std::string_view detail) {
  std::lock_guard lock(mu_);
  journal_.push_back({std::string(kind), std::string(text), std::string(detail)});
}

void MemoryEnvironment::journal_repeat(std::string_view kind, std::string_view text, std::string_view detail,
                                       std::string_view, std::chrono::milliseconds) {
  journal(kind, text, detail);
}

void MemoryEnvironment::log(std::string_view text) {
  std::lock_guard lock(mu_);
  log_.emplace_back(text);
}

void MemoryEnvironment::watchdog_start(Runtime&, const std::filesystem::path& data_dir) {
  std::lock_guard lock(mu_);
  watchdog_.push_back(data_dir);
}

std::vector<MemoryEnvironment::JournalEntry> MemoryEnvironment::journal_entries() const {
  std::lock_guard lock(mu_);
  return journal_;
}

std::vector<std::string> MemoryEnvironment::log_lines() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<std::filesystem::path> MemoryEnvironment::watchdog_starts() const {
  std::lock_guard lock(mu_);
  return watchdog_;
}

}  // namespace korvel
