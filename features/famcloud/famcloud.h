// The family Cloud, the storage node's side: this device (a computer, server or NAS)
// grants Cloud space with a quota to family members, hands out the code by which their
// devices attach, and keeps what those devices send as objects it cannot read (they are
// sealed on the member's device, core/file_seal.h). The owner manages the grants through
// the home node's management requests of section "cloud"; member devices speak
// "korvel/famcloud/1", a wire form of the feature's own that no other feature speaks.
//
// Every function may be called from any worker thread; none holds a lock across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/feature.h"
#include "features/cloud/cloud_ports.h"

namespace korvel {

std::shared_ptr<const Feature> famcloud_feature();

inline constexpr std::string_view kFamcloudAlpn = "korvel/famcloud/1";

// One joined family cloud as the Cloud views list it: its id and figures, and its rows
// (decrypted descriptions with "id" and "stored") or the error text.
struct FamilyListing {
  std::string id;
  std::string node_name;
  std::uint64_t quota = 0;
  std::uint64_t used = 0;
  bool release = false;
  Result<nlohmann::json> rows = nlohmann::json::array();
};

// What the Cloud features use of the member side; published per node, absent when this
// feature is not in the build. Places of a family cloud are "fc:" + its id. The family
// part of the Cloud drain (drain) is the Cloud's port.
class FamcloudApi : public CloudFamcloudApi {
 public:
  // A joined cloud takes new files.
  virtual bool any_joined(LinkNode& node) const = 0;
  // Every usable joined cloud is among `node_ids`.
  virtual bool all_usable_listed(LinkNode& node, const std::vector<std::string>& node_ids) const = 0;
  // «Облако на «{}»» for an "fc:" id, the device's name otherwise.
  virtual std::string node_label(LinkNode& node, std::string_view node_id) const = 0;
  // The local copy of `name` of a family cloud, under cache/open/famcloud (fetched once).
  virtual asio::awaitable<Result<std::filesystem::path>> fetch(Link node, std::string node_id,
                                                               std::string name) const = 0;
  // Uploads `path` into the joined cloud `cloud_id`: the new object's id.
  virtual asio::awaitable<Result<std::string>> put(Link node, std::string cloud_id, std::string path) const = 0;
  // Deletes the files `names` of a family cloud: how many the node removed.
  virtual asio::awaitable<Result<std::uint64_t>> delete_files(Link node, std::string node_id,
                                                              std::vector<std::string> names) const = 0;
  // Every joined cloud in state "ok", each bounded by `limit`, in the order they answered.
  virtual asio::awaitable<std::vector<FamilyListing>> list_all(Link node, std::chrono::seconds limit) const = 0;
  // Folds the family rows (`second`) into the own rows (`first`) by (name, size) and
  // remembers where copies lie (copies_of).
  virtual nlohmann::json rows_merge(LinkNode& node, nlohmann::json first, nlohmann::json second) const = 0;
  virtual std::vector<std::string> copies_of(LinkNode& node, const std::string& device,
                                             const std::string& name) const = 0;
  // At most `n` {"name","size","at","thumb":""} of the rows whose "cat" is "photo".
  virtual nlohmann::json photo_rows(const nlohmann::json& rows, std::size_t n) const = 0;
};

}  // namespace korvel
