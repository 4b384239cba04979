// What the Cloud management tasks share.
//
// Threads: the tasks run on the node's executor, their file work on the blocking pool;
// nothing here holds a lock across a wait.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "features/cloud_manage/cloud_manage.h"

namespace korvel {

// An "fc:" id of a joined family cloud.
bool is_family_place(std::string_view device);

// Item names grouped by device, devices in the order they first appear.
std::vector<std::pair<std::string, std::vector<std::string>>> group_by_device(const std::vector<CloudItem>& items);

// "«{device name}»: {error with causes}".
std::string device_failure(LinkNode& node, std::string_view device, const Error& e);

// The options of a file sent into a chat from a command: {"media","duration","wave"} when
// its "media" is a text, else null.
nlohmann::json chat_send_options(const nlohmann::json& command);
// Sends a file into the chat with `contact` through the chat-files feature (absent:
// kChatMissingText).
asio::awaitable<Status> send_into_chat(Link node, std::string contact, std::filesystem::path path,
                                       nlohmann::json options);
// Puts a file into the joined family cloud `cloud_id` and tells the user interface ("fc"
// "put", or the error); a file inside the data directory's cache folder is the core's own
// copy and is removed afterwards.
asio::awaitable<void> put_picked(Link node, std::string cloud_id, std::string path);
// The folder of the core's own copies of files that came in pieces from the user interface
// (one subfolder per upload); the browser's downloads lie elsewhere in the cache.
std::filesystem::path upload_cache_dir(const std::filesystem::path& data_dir);
// Removes `path` when it lies inside `folder`, links of both resolved, so that a path
// handed in from outside never removes a file elsewhere; a failure to remove is ignored.
void remove_if_inside(const std::filesystem::path& path, const std::filesystem::path& folder);


}  // namespace korvel
