// The journal: the user-visible history of what the system did, kept in the file
// "journal.jsonl" of the data directory.
//
// File format: one entry per line, compact JSON with its keys in byte order
// {"at":<ms since 1970 UTC>,"detail":"…","kind":"…","text":"…"}, strings in UTF-8 written as
// themselves (invalid UTF-8 from a caller becomes U+FFFD), each line ended by a line feed
// alone. Readers accept a carriage return before the line feed and skip lines that are not
// JSON. Kinds in use: app, security, cloud, comm, network, device, fs, file, error.
//
// The file is bounded: an append that finds it larger than 4 MiB first drops the older
// half of its entries.
//
// Several threads and several processes (the tray server, a host, the launcher) may use
// the file at once. Every file operation holds an exclusive flock on journal.jsonl itself
// (journal_tail a shared one). Halving and pruning write the new content to a
// sibling temporary file, fsync it and rename it over the journal while still holding the
// lock on the old file; whoever then gets a lock checks that its descriptor is still the
// file at the path and reopens it otherwise, so no line lands in a replaced file.
//
// No operation reports an error: a file problem leaves the entry out of the file, and the
// sink still receives it. The path and the sink are process-wide; every function may be
// called from any thread, and the sink is called on the appending thread with no lock held
// (it may append entries or replace the sink itself).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sink.h"

namespace korvel {

inline constexpr std::uint64_t kJournalMaxBytes = 4'194'304;

// Sets the journal to data_dir/journal.jsonl, replacing an earlier path. Creates nothing.
void journal_init(const std::filesystem::path& data_dir);

// Appends one entry and passes {"item":<entry>,"type":"journal_line"} to the sink. Before
// journal_init only the sink receives it.
void journal_append(std::string_view kind, std::string_view text, std::string_view detail);

// The kind of entries about keys, identities and access, for callers that name it
// (an environment's journal, say).
inline constexpr std::string_view kJournalSecurity = "security";

// journal_append with the kind kJournalSecurity.
void journal_append_security(std::string_view text, std::string_view detail);

// How long repeats of one event fold into one entry.
inline constexpr std::chrono::milliseconds kJournalRepeatWindow{10 * 60 * 1000};

// Like journal_append, but the repeats of one `key` (an event of one peer, say) within
// `window` of the first fold into that first entry, whose text then ends with
// " (попыток: N)", N counting the first too. An entry is rewritten only while it is still
// the last line of the file; repeats that find other lines after it are counted, and the
// count shows on the next rewrite. So a peer repeating a refused request leaves one entry
// and cannot push the others out. Only the first entry goes to the sink. The keys are
// kept for the last kJournalRepeatKeys events.
inline constexpr std::size_t kJournalRepeatKeys = 256;
void journal_append_repeat(std::string_view kind, std::string_view text, std::string_view detail,
                           std::string_view key, std::chrono::milliseconds window = kJournalRepeatWindow);

// The last n readable entries in file order (oldest first); lines that are not JSON and
// objects of kind "page" are skipped, other values are returned as they are. A line that
// is not valid UTF-8 is read with its broken bytes as U+FFFD; the lines after it are read
// too. Empty without a path or a file.
std::vector<nlohmann::json> journal_tail(std::size_t n);

// Empties the file, creating it when missing. Nothing without a path.
void journal_truncate();

// Drops entries whose unsigned integer "at" is older than `days` days (a missing or
// non-integer "at" counts as 0) and lines that are not JSON. 0 days does nothing; a missing
// or non-UTF-8 file is left alone.
void journal_prune(std::uint32_t days);

// Installs the sink, releasing the previous one; a call in progress keeps its reference.
void journal_sink_set(SharedSink sink);
void journal_sink_clear();

// Test hook: the size above which an append halves the file; 0 restores kJournalMaxBytes.
void test_journal_set_max_bytes(std::uint64_t max_bytes);

}  // namespace korvel
