// The environment: what the core and every link node reach of the process they run in,
// as one object handed to core start and to each node (LinkNode::env): the wall and
// monotonic clock, the random source, the process's variables, the journal (with its
// window and its pruning), the diagnostic log (with its window), the headless flag and
// the watchdog. Code below a node reads these only through it, so a test replaces them
// all at once and two nodes in one process may run in different environments.
//
// ProcessEnvironment is the real one: it forwards to the process-wide services of the
// core (core/journal.h, core/diag.h, core/watchdog.h, the headless flag of core/config.h)
// and gives the clock and random source it was made with. MemoryEnvironment is the test
// double: a manual clock, a seeded random source, variables of its own over the
// process's (so that the overrides a test sets in the process still reach the code
// under test), a headless flag of its own, and the journal entries (with their times by
// its clock), log lines and watchdog starts kept in memory, and the windows' sinks
// called as the process's are.
//
// Thread safety: every member may be called from any thread. MemoryEnvironment's lock is
// held only to store or copy a record, never while calling out (a sink included).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/sink.h"

namespace korvel {

class Runtime;

// The variables of a process environment (HOME, the overrides of test builds).
// ProcessVariables reads the process's own; MemoryVariables holds a test's values over
// the process's.
class Variables {
 public:
  virtual ~Variables() = default;
  // The value of `name`; none when it is not set.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

class ProcessVariables final : public Variables {
 public:
  std::optional<std::string> get(std::string_view name) const override;
};
// One ProcessVariables for the whole process: the default of the functions a test may
// call without an environment.
const Variables& process_variables();

class MemoryVariables final : public Variables {
 public:
  // A value set here wins; one set to none reads as unset; any other name is the process's.
  std::optional<std::string> get(std::string_view name) const override;
  void set(std::string_view name, std::optional<std::string> value);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::optional<std::string>, std::less<>> values_;
};

// The user's home folder: HOME when it is set, else USERPROFILE; empty when the one found
// is empty or neither is set.
std::filesystem::path home_folder(const Variables& vars);

class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::shared_ptr<Clock> clock() const = 0;
  virtual std::shared_ptr<Random> random() const = 0;
  virtual const Variables& variables() const = 0;
  // True on a run without a desktop (the tray server's "--headless").
  virtual bool headless() const = 0;
  // One journal entry (core/journal.h for the kinds); never fails.
  virtual void journal(std::string_view kind, std::string_view text, std::string_view detail) = 0;
  // A journal entry whose repeats of one `key` within `window` fold into the first
  // (journal_append_repeat of core/journal.h); never fails.
  virtual void journal_repeat(std::string_view kind, std::string_view text, std::string_view detail,
                              std::string_view key, std::chrono::milliseconds window) = 0;
  // One line of the diagnostic log; never fails.
  virtual void log(std::string_view text) = 0;
  // The newest lines of the diagnostic log, oldest first (for the device report).
  virtual std::vector<std::string> log_lines() const = 0;

  // The log window: `sink` (replacing an earlier one) receives each later line as the
  // compact JSON text {"line":…,"type":"log"}; returns log_lines(). A line logged
  // meanwhile is in the list, in the stream or in both, never lost.
  virtual std::vector<std::string> log_follow(SharedSink sink) = 0;
  virtual void log_unfollow() = 0;
  // Empties the newest lines.
  virtual void log_clear() = 0;
  // While on, the detailed lines of the network and media layers are logged too.
  virtual void set_log_verbose(bool on) = 0;
  virtual bool log_verbose() const = 0;

  // The journal window: `sink` (replacing an earlier one) receives each later entry as
  // the compact JSON text {"item":<entry>,"type":"journal_line"}; returns the newest `n`
  // entries, oldest first, each {"at","detail","kind","text"}.
  virtual std::vector<nlohmann::json> journal_follow(SharedSink sink, std::size_t n) = 0;
  virtual void journal_unfollow() = 0;
  // Empties the journal.
  virtual void journal_clear() = 0;
  // Drops the entries older than `days` days by this environment's time; 0 drops none.
  virtual void journal_prune(std::uint32_t days) = 0;
  // Starts the watchdog of `runtime`, whose reports go to `data_dir`.
  virtual void watchdog_start(Runtime& runtime, const std::filesystem::path& data_dir) = 0;
};

class ProcessEnvironment final : public Environment {
 public:
  // nullptr: the process defaults (default_clock, default_random), read once here.
  explicit ProcessEnvironment(std::shared_ptr<Clock> clock = nullptr, std::shared_ptr<Random> random = nullptr);
  std::shared_ptr<Clock> clock() const override { return clock_; }
  std::shared_ptr<Random> random() const override { return random_; }
  // process_variables().
  const Variables& variables() const override;
  bool headless() const override;
  void journal(std::string_view kind, std::string_view text, std::string_view detail) override;
  void journal_repeat(std::string_view kind, std::string_view text, std::string_view detail, std::string_view key,
                      std::chrono::milliseconds window) override;
  void log(std::string_view text) override;
  // The process's ring (core/diag.h), each line with its time of day.
  std::vector<std::string> log_lines() const override;
  // The process's ring, sink and verbose switch (core/diag.h).
  std::vector<std::string> log_follow(SharedSink sink) override;
  void log_unfollow() override;
  void log_clear() override;
  void set_log_verbose(bool on) override;
  bool log_verbose() const override;
  // The process's journal file and sink (core/journal.h), whose entries carry the
  // process's time: pruning counts by it too.
  std::vector<nlohmann::json> journal_follow(SharedSink sink, std::size_t n) override;
  void journal_unfollow() override;
  void journal_clear() override;
  void journal_prune(std::uint32_t days) override;
  void watchdog_start(Runtime& runtime, const std::filesystem::path& data_dir) override;

 private:
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<Random> random_;
};

class MemoryEnvironment final : public Environment {
 public:
  struct JournalEntry {
    std::string kind, text, detail;
    friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
  };
  // nullptr: a ManualClock at its default start; seed 1 for the random source.
  explicit MemoryEnvironment(std::shared_ptr<Clock> clock = nullptr, std::uint64_t seed = 1);
  std::shared_ptr<Clock> clock() const override { return clock_; }
  std::shared_ptr<Random> random() const override { return random_; }
  const Variables& variables() const override { return variables_; }
  bool headless() const override;
  void journal(std::string_view kind, std::string_view text, std::string_view detail) override;
  // Keeps each call as an entry of its own, unfolded, so a test counts the repeats.
  void journal_repeat(std::string_view kind, std::string_view text, std::string_view detail, std::string_view key,
                      std::chrono::milliseconds window) override;
  void log(std::string_view text) override;
  std::vector<std::string> log_follow(SharedSink sink) override;
  void log_unfollow() override;
  void log_clear() override;
  void set_log_verbose(bool on) override;
  bool log_verbose() const override;
  std::vector<nlohmann::json> journal_follow(SharedSink sink, std::size_t n) override;
  void journal_unfollow() override;
  void journal_clear() override;
  // Counts each entry's age from the clock's wall time when it was made.
  void journal_prune(std::uint32_t days) override;
  // Records the start; no heartbeat or thread is started.
  void watchdog_start(Runtime& runtime, const std::filesystem::path& data_dir) override;

  void set_headless(bool on);
  // A variable of this environment alone (none: unset here, whatever the process has).
  void set_variable(std::string_view name, std::optional<std::string> value);
  std::vector<JournalEntry> journal_entries() const;
  // Every line logged since the last log_clear, as given.
  std::vector<std::string> log_lines() const override;
  std::vector<std::filesystem::path> watchdog_starts() const;

 private:
  struct Kept {
    JournalEntry entry;
    std::uint64_t at_ms = 0;
  };
  nlohmann::json entry_json(const Kept& k) const;

  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<Random> random_;
  MemoryVariables variables_;
  mutable std::mutex mu_;
  bool headless_ = false;
  bool verbose_ = false;
  std::vector<Kept> journal_;
  std::vector<std::string> log_;
  std::vector<std::filesystem::path> watchdog_;
  SharedSink log_sink_;
  SharedSink journal_sink_;
};

}  // namespace korvel
