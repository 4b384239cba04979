// The one writer of the link's whole-file state files.
//
// Each save replaces the file atomically (write_file_atomic: a sibling temporary file,
// fsync, rename, mode 0600), so a crash leaves the old or the new content, never a torn
// one. Saves of one file are serialised: while one runs, a save of the same file that
// comes in marks the file dirty and waits; the running writer then takes a fresh snapshot
// with its own `snapshot` (every saver of one file snapshots the same state) and writes
// again. So the content written last is always a snapshot taken after the last save was
// asked for, two callers never write one file at once, and no save returns before a
// write that holds its state has ended. No lock is held while a snapshot is taken or the
// file is written; a caller must not hold a lock that another saver's `snapshot` of the
// same file takes.
//
// state_file_update is for a file that is its own only copy and is read, changed and
// written again: `update` runs while no other save or update of the file runs, reads the
// file itself and returns the text to write (nothing: leave the file as it is), so two
// changes at once never lose one. Saves and updates of one file share the serialisation.
//
// derived_file_post is for a file that is only a view of state stored elsewhere and
// rebuilt from it at every start: the caller hands over the text and goes on, and the
// process's writer thread replaces the file (write_file_unsynced: nothing waits for the
// disk; after a power cut or a kill the file may be old or empty). Of the texts handed
// over for one file before its write begins only the newest is written, so the order of
// the calls is the order of the contents. A file is either durable or derived, never both.
//
// A failed write's top line is «не сохранить файл <name> на устройстве», the file's name
// without its folder: it may become a peer's answer. The cause keeps the whole path.
//
// Thread safety: any thread. `snapshot` may take the caller's own locks; it must not save
// the same file itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace korvel {

// Writes `snapshot()` to `path` as above. Returns the result of a write that holds this
// caller's state: its own, or one of the running writer's next.
Status state_file_save(const std::filesystem::path& path, const std::function<std::string()>& snapshot);

// Runs `update` and writes the text it returns with `mode`, as above. An error of `update`
// is returned as it is and nothing is written.
using StateFileUpdate = std::function<Result<std::optional<std::string>>()>;
Status state_file_update(const std::filesystem::path& path, const StateFileUpdate& update, mode_t mode = 0600);

// Test hook: while set, every write of a file for which `fails` answers true fails as a full
// disk would, leaving the file as it was. An empty function clears it.
void test_state_file_fault(std::function<bool(const std::filesystem::path&)> fails);

// Hands `text` to the writer of derived files (see above) and returns at once;
// `on_failure`, if set, runs on the writer's thread when the write fails.
void derived_file_post(const std::filesystem::path& path, std::string text,
                       std::function<void(const Error&)> on_failure = {});

// Waits at most `limit` until every text handed over so far is written; true when it is.
bool derived_files_flush(std::chrono::milliseconds limit);

}  // namespace korvel
