/*
 * Puts the Environment interface over two backends. The process one hands its calls to the
 * process-wide journal, log and watchdog functions, so its instances share that state and differ
 * just in their clock and random source. The in-memory one keeps its records in vectors under one
 * mutex: a writer stores the record and copies the sink in one locked step, then calls the sink
 * after unlocking. Its follow methods swap the sink and copy the records in one locked step too,
 * so a log line lands either in the returned list or at the new sink.
 */
#include "core/environment.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/json.h"
#include "core/config.h"
#include "core/diag.h"
#include "core/journal.h"
#include "core/watchdog.h"

namespace korvel {

std::optional<std::string> ProcessVariables::get(std::string_view name) const {
  // getenv needs a terminated string, which a string_view does not promise. The value is copied
  // out at once because a later change of the environment may invalidate the pointer.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

const Variables& process_variables() {
  static const ProcessVariables vars;
  return vars;
}

std::optional<std::string> MemoryVariables::get(std::string_view name) const {
  {
    std::lock_guard lock(mu_);
    // An entry holding none is returned as found and so hides the process's value: with HOME set
    // to none here, home_folder goes on to USERPROFILE.
    if (auto it = values_.find(name); it != values_.end()) return it->second;
  }
  return process_variables().get(name);
}

void MemoryVariables::set(std::string_view name, std::optional<std::string> value) {
  std::lock_guard lock(mu_);
  // None is stored, not erased, so a name once set here no longer falls through to the process.
  values_.insert_or_assign(std::string(name), std::move(value));
}

std::filesystem::path home_folder(const Variables& vars) {
  std::optional<std::string> home = vars.get("HOME");
  if (!home) home = vars.get("USERPROFILE");
  return home ? std::filesystem::path(*home) : std::filesystem::path();
}

ProcessEnvironment::ProcessEnvironment(std::shared_ptr<Clock> clock, std::shared_ptr<Random> random)
    : clock_(clock ? std::move(clock) : default_clock()), random_(random ? std::move(random) : default_random()) {}

const Variables& ProcessEnvironment::variables() const { return process_variables(); }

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

std::vector<std::string> ProcessEnvironment::log_follow(SharedSink sink) { return diag_sink_set(std::move(sink)); }

void ProcessEnvironment::log_unfollow() { diag_sink_clear(); }

void ProcessEnvironment::log_clear() { diag_clear(); }

void ProcessEnvironment::set_log_verbose(bool on) { diag_set_verbose(on); }

bool ProcessEnvironment::log_verbose() const { return diag_verbose(); }

std::vector<nlohmann::json> ProcessEnvironment::journal_follow(SharedSink sink, std::size_t n) {
  // The sink goes in before the tail is read: an entry written between the two calls may show up
  // twice, while the opposite order could miss it.
  journal_sink_set(std::move(sink));
  return journal_tail(n);
}

void ProcessEnvironment::journal_unfollow() { journal_sink_clear(); }

void ProcessEnvironment::journal_clear() { journal_truncate(); }

// The qualifier matters: inside the class the plain name finds this method, which would call
// itself without end.
void ProcessEnvironment::journal_prune(std::uint32_t days) { korvel::journal_prune(days); }

void ProcessEnvironment::watchdog_start(Runtime& runtime, const std::filesystem::path& data_dir) {
  WatchdogConfig config;
  // The watchdog gets this environment's clock, so a clock passed to the constructor governs it
  // too.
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

void MemoryEnvironment::set_variable(std::string_view name, std::optional<std::string> value) {
  variables_.set(name, std::move(value));
}

namespace {

// Calls a window's sink with one event, outside every lock; a failing sink loses only
// its own copy.
void deliver(const SharedSink& sink, const nlohmann::json& event) {
  if (!sink) return;
  // Covers the dump as well as the sink: the record is already stored, and an exception must not
  // reach code that merely logs.
  try {
    (*sink)(json::dump_compact(event));
  } catch (...) {
  }
}

std::uint64_t wall_ms(const Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  // A time before 1970 is negative, and the cast would turn -1 into 18446744073709551615; as "now"
  // in journal_prune that would drop every entry.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

nlohmann::json MemoryEnvironment::entry_json(const Kept& k) const {
  // Reads nothing but `k`, so it works both under the lock (journal_follow) and outside it
  // (journal).
  return nlohmann::json{{"at", k.at_ms}, {"detail", k.entry.detail}, {"kind", k.entry.kind}, {"text", k.entry.text}};
}

void MemoryEnvironment::journal(std::string_view kind, std::string_view text, std::string_view detail) {
  Kept k{{std::string(kind), std::string(text), std::string(detail)}, wall_ms(*clock_)};
  SharedSink sink;
  {
    std::lock_guard lock(mu_);
    // The vector gets a copy, because the event is built from `k` after unlocking, when another
    // thread may already have moved or cleared the stored entries.
    journal_.push_back(k);
    sink = journal_sink_;
  }
  if (sink) deliver(sink, nlohmann::json{{"item", entry_json(k)}, {"type", "journal_line"}});
}

void MemoryEnvironment::journal_repeat(std::string_view kind, std::string_view text, std::string_view detail,
                                       std::string_view, std::chrono::milliseconds) {
  journal(kind, text, detail);
}

void MemoryEnvironment::log(std::string_view text) {
  SharedSink sink;
  {
    std::lock_guard lock(mu_);
    log_.emplace_back(text);
    sink = log_sink_;
  }
  if (sink) deliver(sink, nlohmann::json{{"line", text}, {"type", "log"}});
}

std::vector<std::string> MemoryEnvironment::log_follow(SharedSink sink) {
  // Declared outside the locked block so that the replaced sink is released after unlocking; a
  // destructor that came back into this object would otherwise deadlock on mu_.
  SharedSink previous;
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(log_sink_, std::move(sink));
    lines = log_;
  }
  return lines;
}

void MemoryEnvironment::log_unfollow() { (void)log_follow(nullptr); }

void MemoryEnvironment::log_clear() {
  std::lock_guard lock(mu_);
  log_.clear();
}

void MemoryEnvironment::set_log_verbose(bool on) {
  std::lock_guard lock(mu_);
  verbose_ = on;
}

bool MemoryEnvironment::log_verbose() const {
  std::lock_guard lock(mu_);
  return verbose_;
}

std::vector<nlohmann::json> MemoryEnvironment::journal_follow(SharedSink sink, std::size_t n) {
  SharedSink previous;
  std::vector<nlohmann::json> out;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(journal_sink_, std::move(sink));
    // Keeps the unsigned subtraction from wrapping: 10 entries with n = 3 start at index 7, 3
    // entries with n = 10 start at 0.
    const std::size_t from = journal_.size() > n ? journal_.size() - n : 0;
    for (std::size_t i = from; i < journal_.size(); ++i) out.push_back(entry_json(journal_[i]));
  }
  return out;
}

void MemoryEnvironment::journal_unfollow() { (void)journal_follow(nullptr, 0); }

void MemoryEnvironment::journal_clear() {
  std::lock_guard lock(mu_);
  journal_.clear();
}

void MemoryEnvironment::journal_prune(std::uint32_t days) {
  // Without this return the cutoff would equal the present time and nearly everything would go.
  if (days == 0) return;
  const std::uint64_t now = wall_ms(*clock_);
  // Widened before multiplying: 50 days are 4,320,000,000 ms, more than 32 bits hold.
  const std::uint64_t span = std::uint64_t{days} * 86'400'000;
  // At ten days after 1970 (864,000,000) with days = 7 the cutoff is 259,200,000, and an entry
  // made exactly then stays. A span longer than the clock's whole time gives 0, which drops
  // nothing.
  const std::uint64_t cutoff = span > now ? 0 : now - span;
  std::lock_guard lock(mu_);
  // Checks the whole list, not just its front: times are read before the lock is taken and a
  // manual clock may be set back, so they need not ascend.
  std::erase_if(journal_, [&](const Kept& k) { return k.at_ms < cutoff; });
}

void MemoryEnvironment::watchdog_start(Runtime&, const std::filesystem::path& data_dir) {
  std::lock_guard lock(mu_);
  watchdog_.push_back(data_dir);
}

std::vector<MemoryEnvironment::JournalEntry> MemoryEnvironment::journal_entries() const {
  std::lock_guard lock(mu_);
  std::vector<JournalEntry> out;
  out.reserve(journal_.size());
  for (const Kept& k : journal_) out.push_back(k.entry);
  return out;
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
