// Labels and playback data of a Cloud folder.
//
// `.labels.json`: one JSON object keyed by file name; each value {"cat": text, "sub": text}
// (the category and sub-kind the user chose; either may be empty). Written as compact JSON
// with keys in byte order, replaced whole and atomically. A missing or unreadable file,
// one that is not JSON or not an object reads as no labels; a value that is not an object
// reads as a label with two empty texts.
//
// `.watch.json`: one JSON object keyed by file name; of each value this module reads
// "size" (the file's size when recorded), "dur" (duration in ms), "w" and "h" (pixels).
//
// The labels of the last folder read stay in the node's cache (CloudCaches), shared
// read-only with every caller, checked against the file's stamp on each load; a save empties it.
// The cache lock is held while a missing entry is read from disk, so concurrent loads of
// one folder read the file once.
//
// A change of labels is a read-modify-write of the whole file: callers hold the folder's
// CloudFolderLock (cloud_folder.h) from the load to the save, or use cloud_labels_update.
//
// Threads: any thread may call these; file work blocks, so callers run them on the
// blocking pool. The cache lock is the only lock taken here and never with another.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvel {

class Environment;

struct CloudCaches;

struct CloudLabel {
  std::string cat;
  std::string sub;
  friend bool operator==(const CloudLabel&, const CloudLabel&) = default;
};
using CloudLabelMap = std::map<std::string, CloudLabel>;

// The folder's labels, shared; never null. Callers never change it: they copy it, change
// the copy and pass that to cloud_labels_save.
std::shared_ptr<const CloudLabelMap> cloud_labels_load(CloudCaches& caches, const std::filesystem::path& folder);

// Replaces `.labels.json` of `folder` with `labels`. The file error on failure; the old
// file then stays as it was.
Status cloud_labels_save(CloudCaches& caches, const std::filesystem::path& folder, const CloudLabelMap& labels);

// Under the folder's lock: loads the labels, lets `change` edit a copy, and saves the copy
// when `change` returns true. True when it saved; the save's error otherwise.
Result<bool> cloud_labels_update(CloudCaches& caches, const std::filesystem::path& folder,
                                 const std::function<bool(CloudLabelMap& labels)>& change);

// The sub-kind of `name`: its saved "sub" when not empty, else cloud_subkind of the name,
// else the empty text.
std::string cloud_label_lookup(const CloudLabelMap& labels, std::string_view name, std::string_view category);

// Sets the label of each named file of the folder: `cat` given replaces the category
// (and the sub-kind, with `sub` or empty), else only a given `sub` changes. A move that
// does not fit the file (by its extension) or a sub-kind the section does not allow is
// skipped; a picture moved to "doc" becomes "photodoc". How many labels changed; 0 when
// the label file could not be saved.
uint64_t cloud_relabel_files(CloudCaches& caches, const std::filesystem::path& folder,
                             const std::vector<std::string>& names, const std::optional<std::string>& cat,
                             const std::optional<std::string>& sub);

// The folder's watch data: the object of `.watch.json`, or an empty object.
nlohmann::json cloud_watch_load(const std::filesystem::path& folder);

// The sub-kind a Cloud view shows for a file: the label or the name's rule, and for a
// video without one its playback data ("clip": portrait and shorter than a minute;
// "film": 40 minutes or more), when they were recorded for the file's current size.
std::string cloud_file_sub(const CloudLabelMap& labels, const nlohmann::json& watch, std::string_view name,
                           uint64_t size, std::string_view category);

// Reads a bookkeeping file of a Cloud folder for a change: the parsed value when it
// parses and has the wanted type (an array when `want_array`, else an object), nothing
// when the file is missing. A file that exists but does not read so is moved aside as
// "<name>.broken-<ms>" first, with a log line and a journal entry, so the save that
// follows never destroys the only copy; when even that fails, the error (and no change).
// The line and the entry go to `env`. REQUIRES: the folder's lock is held.
Result<std::optional<nlohmann::json>> cloud_bookkeeping_read_for_change(const std::filesystem::path& path,
                                                                        bool want_array, Environment& env);

// Reads a bookkeeping file for looking only: the parsed value of the wanted type, else
// nothing. Never changes a file.
std::optional<nlohmann::json> cloud_bookkeeping_read(const std::filesystem::path& path, bool want_array);

// Writes a bookkeeping value as compact JSON (keys in byte order) over `path`, atomically.
Status cloud_bookkeeping_write(const std::filesystem::path& path, const nlohmann::json& value);

}  // namespace korvel
