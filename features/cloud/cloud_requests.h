// The own-device requests of "korvel/link/1" that work on this device's Cloud folder: the
// sets ("sets", "set_add", "set_rm", "set_rename", "set_del") and the Trash
// ("trash_list", "trash_purge", "trash_restore"). They come only from paired own devices
// and are refused in stealth mode (the request server's rules); their file work runs on
// the blocking pool.
//
// Answers:
//   "sets"           {"sets": [sets with their missing files left out]}
//   "set_add"        {"ok": true, "changed": n} | {"error": «такое имя набора не годится»}
//                    | {"error": «набор не сохранён»} when `.sets.json` could not be written
//   "set_rm"         {"ok": true, "changed": n}
//   "set_rename"     {"ok": true} | {"error": «набор не переименован: такого нет или имя занято»}
//   "set_del"        {"ok": true, "deleted": n} (n files moved to the Trash when "files")
//   "trash_list"     {"items": [records newest first], "keep_ms": 432000000}
//   "trash_purge"    {"purged": n}; "ids" not a list of texts erases the whole Trash
//   "trash_restore"  {"restored": n}; "ids" not a list of texts restores nothing
//
// Threads: the handlers run on the node's executor and hand their file work to the
// blocking pool; they take the folder locks of cloud_folder.h only there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvel {

class LinkNode;
class FeatureSetup;

inline constexpr std::string_view kSetNameRefusedText = "такое имя набора не годится";
inline constexpr std::string_view kSetRenameFailedText = "набор не переименован: такого нет или имя занято";
inline constexpr std::string_view kSetNotSavedText = "набор не сохранён";
inline constexpr std::string_view kUnknownActionText = "неизвестное действие";

// One set edit on this device's Cloud folder, as the "set_…" requests and the Cloud views
// of this device run it; `t` is the request kind, `requester` the display name of the
// device that asked.
nlohmann::json album_set_edit(LinkNode& node, std::string_view t, std::string_view kind, std::string_view name,
                              std::string_view to, const std::vector<std::string>& names, bool files,
                              std::string_view requester);

// Registers the request kinds above on a node.
Status cloud_folder_attach(FeatureSetup& setup);

// Moves the named files of this device's Cloud folder into its Trash, journalled as done
// at `requester`'s request; how many it moved. A name the folder does not hold is not
// counted, and nothing else is deleted in its place.
size_t cloud_delete_local(LinkNode& node, const std::vector<std::string>& names, std::string_view requester);

// This device's own deletion of the files it shows: each distinct name goes to the Trash
// of the Cloud folder when the folder holds it, else removes the local Cloud's file of
// that name whose content is here (for good, with {"type":"tarni","kind":"changed"}).
// How many were removed.
size_t cloud_delete_here(LinkNode& node, const std::vector<std::string>& names, std::string_view requester);

}  // namespace korvel
