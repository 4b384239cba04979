#include "features/cloud_keep/vault_copies.h"

#include <algorithm>

#include "base/fs.h"
#include "features/sites/sites.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyMaxBytes = 64 << 20;

std::optional<RawCopy> read_raw(const fs::path& path, uint64_t ver) {
  auto bytes = read_file(path, kCopyMaxBytes);
  if (!bytes) return std::nullopt;
  return RawCopy{std::move(*bytes), ver};
}

}  // namespace

std::vector<std::pair<std::string, DocMeta>> vault_docs_list(Vault& v) {
  using List = std::vector<std::pair<std::string, DocMeta>>;
  auto r = v.with_open([&](OpenVault& st) -> Result<List> { return List(st.index.docs.begin(), st.index.docs.end()); });
  return r ? std::move(*r) : List{};
}

std::optional<RawCopy> vault_doc_raw(Vault& v, std::string_view name) {
  if (!vault_doc_name_valid(name)) return std::nullopt;
  auto r = v.with_open([&](OpenVault& st) -> Result<std::optional<RawCopy>> {
    auto it = st.index.docs.find(std::string(name));
    if (it == st.index.docs.end()) return std::optional<RawCopy>();
    auto bytes = vault_doc_sealed(v, st, name, kCopyMaxBytes);
    if (!bytes || !*bytes) return std::optional<RawCopy>();
    return std::optional<RawCopy>(RawCopy{std::move(**bytes), it->second.ver});
  });
  return r ? std::move(*r) : std::nullopt;
}

Status vault_doc_mark_sent(Vault& v, std::string_view name, std::string_view device, uint64_t ver) {
  return v.with_open([&](OpenVault& st) -> Status {
    if (auto it = st.index.docs.find(std::string(name)); it != st.index.docs.end()) {
      it->second.sent[std::string(device)] = ver;
    }
    return vault_save_index(v, st);
  });
}

std::optional<RawCopy> vault_site_object_raw(Vault& v, std::string_view area, std::string_view name) {
  auto r = v.with_open([&](OpenVault& st) -> Result<std::optional<RawCopy>> {
    AreaIndex* index = TRY(vault_area_index_load(v.root(), st, area));
    auto it = index->objs.find(std::string(name));
    if (it == index->objs.end()) return std::optional<RawCopy>();
    const KeyView mk = st.master_key.view();
    const fs::path file = vault_area_dir(v.root(), mk, area) / (vault_name_hash(mk, "obj", {area, name}) + ".bin");
    return read_raw(file, it->second.ver);
  });
  return r ? std::move(*r) : std::nullopt;
}

Status vault_site_object_mark_sent(Vault& v, std::string_view area, std::string_view name, std::string_view device,
                                   uint64_t ver) {
  return v.with_open([&](OpenVault& st) -> Status {
    AreaIndex* index = TRY(vault_area_index_load(v.root(), st, area));
    auto it = index->objs.find(std::string(name));
    // A version that moved on while the copy travelled stays due.
    if (it == index->objs.end() || it->second.ver != ver) return {};
    it->second.sent[std::string(device)] = ver;
    TRY(vault_area_index_save(v.root(), st, area));
    return vault_save_index(v, st);
  });
}

Status vault_gone_copy_done(Vault& v, std::string_view copy_name, std::string_view device) {
  return v.with_open([&](OpenVault& st) -> Status {
    if (auto it = st.index.area_gone.find(std::string(copy_name)); it != st.index.area_gone.end()) {
      std::erase(it->second, std::string(device));
      if (it->second.empty()) st.index.area_gone.erase(it);
    }
    return vault_save_index(v, st);
  });
}

Result<bool> vault_file_placed(Vault& v, std::string_view id, const std::optional<std::string>& only, uint64_t copies,
                               const std::vector<std::string>& done, const std::map<std::string, std::string>& renames) {
  return v.with_open([&](OpenVault& st) -> Result<bool> {
    auto it = std::find_if(st.index.files.begin(), st.index.files.end(), [&](const json::OrderedJson& f) {
      auto m = f.find("id");
      return m != f.end() && m->is_string() && m->get<std::string>() == id;
    });
    if (it == st.index.files.end()) return false;
    Entry e = TRY(entry_from_json(*it));
    const json::OrderedJson before = *it;
    for (const auto& [node, name] : renames) e.remote[node] = name;
    // Only these members change; whatever else the record holds stays as it was.
    const json::OrderedJson fresh = entry_to_json(e);
    (*it)["only"] = only ? json::OrderedJson(*only) : json::OrderedJson(nullptr);
    (*it)["copies"] = copies;
    (*it)["done"] = done;
    (*it)["remote"] = fresh.contains("remote") ? fresh["remote"] : json::OrderedJson::object();
    if (auto st_saved = vault_save_index(v, st); !st_saved) {
      // The record in memory must not claim copies the saved index does not hold.
      *it = before;
      return fail(std::move(st_saved).error());
    }
    return true;
  });
}

}  // namespace korvel
