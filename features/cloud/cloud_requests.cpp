/*
 * Answers the requests of this device's other paired devices about album sets and the Trash, and
 * deletes local Cloud files. Each request kind has a small coroutine that passes the node and the
 * request to a plain function on the blocking pool, whose JSON becomes the answer; a refusal is an
 * "error" field in that JSON. Set edits go through one dispatcher that local views share.
 * Deletions report how many files were really removed and are journalled only after they succeed.
 */
#include "features/cloud/cloud_requests.h"

#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/feature.h"
#include "core/link/node.h"
#include "core/vault_files.h"
#include "features/cloud/cloud_folder.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud/cloud_sets.h"
#include "features/cloud/cloud_trash.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kTrashIdsInvalidText = "неверный список записей Корзины — ничего не стёрто";

// The texts of an array whose every element is a text; nothing for any other value.
std::optional<std::vector<std::string>> text_list(const Json& req, std::string_view key) {
  // An empty array gives an empty list, which differs from nothing. A single element that is not a
  // text voids the whole list, so ["a", 5] gives nothing rather than "a".
  if (!req.is_object()) return std::nullopt;
  auto it = req.find(key);
  if (it == req.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const Json& v : *it) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// When the flag cannot be read the answer is false, so "set_del" leaves the files in place unless
// asked clearly.
bool true_flag(const Json& req, std::string_view key) { return json::member_as<bool>(req, key).value_or(false); }

Json serve_sets(Link node) { return Json{{"sets", cloud_sets_drop_file(node->cloud_dir)}}; }

// Serves all four set edits. It collects the fields of each kind, and album_set_edit uses those
// that its `t` needs; a missing or malformed "names" becomes an empty list.
Json serve_set_edit(Link node, std::string peer, Json req) {
  std::string t = json::text_or_empty(req, "t");
  return album_set_edit(*node, t, json::text_or_empty(req, "kind"), json::text_or_empty(req, "name"), json::text_or_empty(req, "to"),
                        text_list(req, "names").value_or(std::vector<std::string>{}), true_flag(req, "files"),
                        device_name_of(*node, peer));
}

// The node's wall clock in Unix ms; 0 before 1970.
uint64_t node_now_ms(const LinkNode& node) {
  int64_t ms = node.clock->unix_ms();
  // A plain cast would turn -1 into 18446744073709551615, a time in the far future.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

Json serve_trash_list(Link node) {
  return Json{{"items", cloud_trash_view(cloud_caches(*node), node->cloud_dir, node_now_ms(*node))},
              {"keep_ms", kTrashKeepMs}};
}

Json serve_trash_purge(Link node, std::string peer, Json req) {
  // Only a missing or null list means the whole Trash: a malformed one must never erase it.
  std::optional<std::vector<std::string>> ids = text_list(req, "ids");
  // The order of the tests matters: operator[] throws on a value such as a text and would insert a
  // missing key. {"ids": null} selects the whole Trash, while {"ids": ["a", 5]} leaves both `ids`
  // and `all` unset and is refused below.
  const bool all = !req.is_object() || !req.contains("ids") || req["ids"].is_null();
  if (!ids && !all) return Json{{"error", std::string(kTrashIdsInvalidText)}};
  size_t purged = cloud_trash_erase(cloud_caches(*node), node->cloud_dir, ids);
  if (purged > 0) {
    node->env->journal("cloud", fmt::format("Стёрто из Корзины: {}", purged),
                       fmt::format("по команде с «{}»", device_name_of(*node, peer)));
  }
  return Json{{"purged", purged}};
}

Json serve_trash_restore(Link node, std::string peer, Json req) {
  // Unlike in a purge, an unusable "ids" becomes an empty list here and never stands for the whole
  // Trash.
  size_t restored = cloud_trash_restore(cloud_caches(*node), node->cloud_dir,
                                        text_list(req, "ids").value_or(std::vector<std::string>{}));
  if (restored > 0) {
    node->env->journal("cloud", fmt::format("Возвращено из Корзины: {}", restored),
                       fmt::format("по команде с «{}»", device_name_of(*node, peer)));
  }
  return Json{{"restored", restored}};
}

// The serve functions take their arguments by value, so the work on the pool uses its own copies
// and does not reach back into the request.
asio::awaitable<Result<Json>> kind_sets(LinkRequest& r) { co_return co_await run_blocking(serve_sets, r.node); }
asio::awaitable<Result<Json>> kind_set_edit(LinkRequest& r) {
  co_return co_await run_blocking(serve_set_edit, r.node, r.peer, r.req);
}
asio::awaitable<Result<Json>> kind_trash_list(LinkRequest& r) {
  co_return co_await run_blocking(serve_trash_list, r.node);
}
asio::awaitable<Result<Json>> kind_trash_purge(LinkRequest& r) {
  co_return co_await run_blocking(serve_trash_purge, r.node, r.peer, r.req);
}
asio::awaitable<Result<Json>> kind_trash_restore(LinkRequest& r) {
  co_return co_await run_blocking(serve_trash_restore, r.node, r.peer, r.req);
}

}  // namespace

// Picks the edit by `t`; an unknown one changes nothing and gets an error. `to` matters only to a
// rename and `files` only to a deletion.
Json album_set_edit(LinkNode& node, std::string_view t, std::string_view kind, std::string_view name,
                    std::string_view to, const std::vector<std::string>& names, bool files,
                    std::string_view requester) {
  const fs::path& folder = node.cloud_dir;
  CloudCaches& caches = cloud_caches(node);
  if (t == "set_add") {
    if (!cloud_set_name_check(kind, name)) return Json{{"error", kSetNameRefusedText}};
    SetAdded r = cloud_set_add_files(caches, folder, kind, name, names);
    if (!r.written) return Json{{"error", kSetNotSavedText}};
    return Json{{"ok", true}, {"changed", r.added}};
  }
  if (t == "set_rm") return Json{{"ok", true}, {"changed", cloud_set_remove_files(caches, folder, kind, name, names)}};
  if (t == "set_rename") {
    if (!cloud_set_rename(caches, folder, kind, name, to)) return Json{{"error", kSetRenameFailedText}};
    return Json{{"ok", true}};
  }
  if (t == "set_del") {
    auto held = cloud_set_delete(caches, folder, kind, name);
    // The set is deleted first, and the names it held then drive the file deletion. An unknown set
    // still answers ok with 0 deleted, and files that could not be moved are left out of the
    // count.
    size_t deleted = held && files ? cloud_delete_local(node, *held, requester) : 0;
    return Json{{"ok", true}, {"deleted", deleted}};
  }
  return Json{{"error", kUnknownActionText}};
}

Status cloud_folder_attach(FeatureSetup& setup) {
  setup.add_kind(LinkKind{"sets", KindSender::kOwn, false, kind_sets});
  // These kinds share one handler that tells them apart by the request's own "t", so a further
  // kind needs both a name here and a branch in album_set_edit.
  for (const char* k : {"set_add", "set_rm", "set_rename", "set_del"}) {
    setup.add_kind(LinkKind{k, KindSender::kOwn, false, kind_set_edit});
  }
  setup.add_kind(LinkKind{"trash_list", KindSender::kOwn, false, kind_trash_list});
  setup.add_kind(LinkKind{"trash_purge", KindSender::kOwn, false, kind_trash_purge});
  setup.add_kind(LinkKind{"trash_restore", KindSender::kOwn, false, kind_trash_restore});
  return {};
}

namespace {

bool delete_into_trash(LinkNode& node, const std::string& name, std::string_view requester) {
  CloudCaches& caches = cloud_caches(node);
  if (!trash_put(caches, node.cloud_dir, name, requester, cloud_now_ms(caches))) return false;
  node.env->journal("cloud", fmt::format("В Корзину: «{}»", name), fmt::format("по команде с «{}»", requester));
  return true;
}

// Removes the vault's local file without passing through the Trash. Both a failed removal and one
// that found nothing return false, so neither is journalled or announced.
bool delete_from_vault(LinkNode& node, const std::string& name) {
  if (!node.vault) return false;
  auto entry = vault_file_find_local(*node.vault, name);
  if (!entry) return false;
  auto removed = vault_file_remove(*node.vault, entry->id);
  if (!removed || !*removed) return false;
  node.env->journal("cloud", fmt::format("Удалён из Облака: «{}»", name), "Облако этого устройства");
  emit_tarni_changed(node);
  return true;
}

}  // namespace

size_t cloud_delete_local(LinkNode& node, const std::vector<std::string>& names, std::string_view requester) {
  size_t count = 0;
  for (const std::string& name : names) {
    if (cloud_file_path(node.cloud_dir, name) && delete_into_trash(node, name, requester)) ++count;
  }
  return count;
}

size_t cloud_delete_here(LinkNode& node, const std::vector<std::string>& names, std::string_view requester) {
  size_t count = 0;
  std::set<std::string> seen;
  for (const std::string& name : names) {
    // Without this, a name given twice could go to the Trash on the first pass and, no longer in
    // the folder, remove the vault's file of the same name on the second.
    if (!seen.insert(name).second) continue;
    if (cloud_file_path(node.cloud_dir, name)) {
      // A failed move to the Trash ends here and does not fall through to the vault, so its file
      // of that name is kept.
      if (delete_into_trash(node, name, requester)) ++count;
    } else if (delete_from_vault(node, name)) {
      ++count;
    }
  }
  return count;
}

}  // namespace korvel
