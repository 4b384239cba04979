// Moving or copying files of this computer into the Cloud: the import state of one node
// shown on the «Перенос с компьютера» page (event "device_scan", ImportScan) and the
// transfer that hands the chosen files one by one to the Cloud saving operation.
//
// Only one listing or transfer owns the state at a time; other imports run beside it
// without progress there. A run that takes the state clears a stop request left by an
// earlier one. Every transfer of more than one file tells the saving side when it begins
// and ends (ImportWorld::bulk), so saves stay quiet while any such transfer runs.
// Transfers block (each file is saved and waited for): run them on the blocking pool.
//
// Threads: every ImportScan member may be called from any thread; its lock is held only
// to copy or change the state, and the callbacks of ImportWorld are called without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/environment.h"
#include "features/cloud/import_select.h"

namespace korvel {

inline constexpr uint64_t kImportSpareBytes = 209'715'200;
inline constexpr uint64_t kImportProgressEveryMs = 500;
inline constexpr size_t kImportNamesKept = 5;

inline constexpr std::string_view kImportStopped = "Остановлено. Перенесённое уже в Облаке, остальное осталось на диске.";
inline constexpr std::string_view kImportNoSpace = "Мало места для Облака — перенос остановлен.";

// «файл», «файла» or «файлов» after the count `c`.
std::string_view import_files_word(uint64_t c);
// «{} ГБ» (one decimal), «{} МБ» or «{} КБ» (at least 1).
std::string import_size_text(uint64_t bytes);

// The import state of one node (the Cloud feature's state keeps it).
class ImportScan {
 public:
  // True when the run now owns the state (which it then resets, stop request included).
  bool try_begin(std::string_view title, std::string_view note);
  void finish(std::string_view note);
  // The "device_scan" event of the current state.
  nlohmann::json state_json() const;
  // Sets the stop request.
  void stop_request();
  // True when a stop was asked for since the state was last taken.
  bool stop_asked() const;
  // Begins a listing: false while a listing or transfer runs.
  bool listing_begin();
  void listing_end(std::vector<ScanDir> dirs);
  // The listed folders whose paths are among `wanted`, in listing order, with the
  // recursive flag (false for the home folder itself).
  std::vector<std::pair<ScanDir, bool>> chosen(const std::vector<std::string>& wanted,
                                               const std::filesystem::path& home) const;
  void dirs_clear();
  // A transfer's totals so far.
  void set_total(uint64_t total);
  void set_counts(uint64_t moved, uint64_t failed);

 private:
  mutable std::mutex mu_;
  std::vector<ScanDir> dirs_;
  std::string note_;
  std::string what_;
  uint64_t total_ = 0, moved_ = 0, failed_ = 0;
  bool scanning_ = false, running_ = false, stop_ = false;
};

// What a transfer uses of the world; the Cloud gives the real ones, tests their own.
struct ImportWorld {
  // The node's import state; never null.
  ImportScan* scan = nullptr;
  // The node's environment: the journal (kind "fs") and the monotonic clock that spaces
  // the progress events; never null.
  std::shared_ptr<Environment> env;
  // Saves one file into the Cloud with the run's batch id; true when it was stored.
  std::function<bool(const std::filesystem::path& file, const std::string& batch)> save;
  // Bytes available on the Cloud's volume; nothing when the query fails (no check then).
  std::function<std::optional<uint64_t>()> available;
  std::function<void()> refresh;
  // A transfer of more than one file begins (true) or ends (false); may be empty.
  std::function<void(bool on)> bulk;
  std::function<void(std::string text)> error;
  std::function<void(nlohmann::json event)> ui_event;
};

struct ImportCounts {
  uint64_t moved = 0;
  uint64_t failed = 0;
};

ImportCounts import_run(const std::vector<ImportFile>& files, std::string_view title, bool move, bool progress,
                        const ImportWorld& world);

// A folder import: collects the files of `folder` (recursively) and transfers them; the
// toast text it ends with is returned.
std::string import_folder(const std::filesystem::path& folder, bool move,
                          const std::vector<std::filesystem::path>& roots, const ImportWorld& world);
// A file import of `paths`; nothing happens when none is a usable file.
void import_files(const std::vector<std::filesystem::path>& paths, bool move,
                  const std::vector<std::filesystem::path>& roots, const ImportWorld& world);

}  // namespace korvel
