// The one writer of the link's whole-file state files.
//
// Each save replaces the file atomically (write_file_atomic: a sibling temporary file,
// fsync, rename, mode 0600), so a crash leaves the old or the new content, never a torn
// one. Saves of one file are serialised: while one runs, a save of the same file that
// comes in only marks the file dirty and returns; the running writer then takes a fresh
// snapshot with its own `snapshot` (every saver of one file snapshots the same state) and
// writes again. So the content written last is always a snapshot taken after
// the last save was asked for, and two callers never write one file at once. No lock is
// held while a snapshot is taken or the file is written.
//
// derived_file_save is the same for a file that is only a view of state stored
// elsewhere and rebuilt from it at every start (write_file_unsynced: nothing waits for the
// disk; after a power cut the file may be old or empty). It shares the serialisation
// above; a durable save handed to a running derived one makes the next write durable.
//
// Thread safety: any thread. `snapshot` may take the caller's own locks; it must not save
// the same file itself.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"

namespace korvel {

// Writes `snapshot()` to `path` as above. The failure of this caller's own write, if it
// wrote; a save handed to the running writer reports success.
Status state_file_save(const std::filesystem::path& path, const std::function<std::string()>& snapshot);

// state_file_save without the flushes, for derived files only (see above).
Status derived_file_save(const std::filesystem::path& path, const std::function<std::string()>& snapshot);

}  // namespace korvel
