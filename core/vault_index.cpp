// The vault's index and its documents (see core/vault.h for the file formats).
#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "base/fs.h"
#include "core/crypto_labels.h"
#include "core/vault.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

std::string doc_aad(std::string_view name) {
  std::string aad(labels::kVaultDocPrefix);
  aad.append(name);
  return aad;
}

Error name_error() { return Error(ErrorKind::kInvalid, "имя документа"); }

json::OrderedJson doc_meta_json(const DocMeta& m) {
  json::OrderedJson j = json::OrderedJson::object();
  j["ver"] = m.ver;
  json::OrderedJson sent = json::OrderedJson::object();
  for (const auto& [node, ver] : m.sent) sent[node] = ver;
  j["sent"] = std::move(sent);
  return j;
}

Result<DocMeta> doc_meta_read(const json::OrderedJson& v, const std::string& path) {
  auto r = TRY(json::OrderedReader::over(v, path));
  DocMeta m;
  m.ver = TRY(r.u64("ver"));
  if (const auto* sent = r.find("sent")) {
    TRY(json::expect_object(*sent, r.path_of("sent")));
    for (const auto& [node, ver] : sent->items()) {
      m.sent[node] = TRY(json::read_unsigned(ver, json::member_path(r.path_of("sent"), node)));
    }
  }
  return m;
}

// The members of an optional object member, checked to be an object.
Result<const json::OrderedJson*> opt_object_member(const json::OrderedReader& r, std::string_view key) {
  const auto* m = r.find(key);
  if (m) TRY(json::expect_object(*m, r.path_of(key)));
  return m;
}

}  // namespace

std::string index_to_text(const Index& index) {
  json::OrderedJson j = json::OrderedJson::object();
  json::OrderedJson files = json::OrderedJson::array();
  for (const auto& f : index.files) files.push_back(f);
  j["files"] = std::move(files);
  json::OrderedJson docs = json::OrderedJson::object();
  for (const auto& [name, meta] : index.docs) docs[name] = doc_meta_json(meta);
  j["docs"] = std::move(docs);
  if (!index.areas.empty()) {
    json::OrderedJson areas = json::OrderedJson::object();
    for (const auto& [name, sum] : index.areas) areas[name] = sum;
    j["areas"] = std::move(areas);
  }
  if (!index.area_gone.empty()) {
    json::OrderedJson gone = json::OrderedJson::object();
    for (const auto& [file, nodes] : index.area_gone) gone[file] = nodes;
    j["area_gone"] = std::move(gone);
  }
  return json::dump_compact(j);
}

Result<Index> index_from_text(std::string_view text) {
  json::OrderedJson doc = TRY(json::parse_ordered(text));
  auto r = TRY(json::OrderedReader::over(doc));
  Index index;
  if (const auto* files = TRY(r.opt_array("files"))) {
    index.files.assign(files->begin(), files->end());
  }
  if (const auto* docs = TRY(opt_object_member(r, "docs"))) {
    for (const auto& [name, meta] : docs->items()) {
      index.docs[name] = TRY(doc_meta_read(meta, json::member_path("docs", name)));
    }
  }
  if (const auto* areas = TRY(opt_object_member(r, "areas"))) {
    for (const auto& [name, sum] : areas->items()) index.areas[name] = sum;
  }
  if (const auto* gone = TRY(opt_object_member(r, "area_gone"))) {
    for (const auto& [file, nodes] : gone->items()) {
      const std::string path = json::member_path("area_gone", file);
      TRY(json::expect_array(nodes, path));
      auto& ids = index.area_gone[file];
      for (std::size_t i = 0; i < nodes.size(); ++i) ids.push_back(TRY(json::read_text(nodes[i], json::item_path(path, i))));
    }
  }
  return index;
}

Status vault_open_index(Vault& v, SecretKey master_key) {
  // Read under the vault lock: read outside it, an index saved by a document write in
  // between would be replaced by the older one read here, and that write would drop out
  // of the index at the next save.
  return vault_load_open(v, [&]() -> Result<std::unique_ptr<OpenVault>> {
    auto state = std::make_unique<OpenVault>();
    auto bytes = read_file(v.index_path());
    if (!bytes) {
      // Only a missing file is an empty index; any other failure must not let the next
      // save replace the stored index with an empty one.
      if (bytes.error().sys_errno() != ENOENT) return fail(std::move(bytes).error().wrap("индекс локального Облака"));
    } else {
      auto plain = vault_unseal(master_key.view(), as_bytes(*bytes), as_bytes(labels::kVaultIndex));
      if (!plain) return fail(std::move(plain).error().wrap("индекс локального Облака"));
      state->index = TRY(index_from_text(as_text(*plain)));
    }
    state->master_key = master_key;
    return state;
  });
}

Status vault_save_index(const Vault& v, const OpenVault& state) {
  TRY(ensure_private_dir(v.root()));
  const std::string text = index_to_text(state.index);
  const Bytes sealed = vault_seal(state.master_key.view(), as_bytes(text), as_bytes(labels::kVaultIndex));
  return fs_write_atomic(v.index_path(), as_text(sealed));
}

bool vault_doc_name_valid(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

fs::path vault_doc_path(const fs::path& root, std::string_view name) {
  return root / "docs" / (std::string(name) + ".bin");
}

Result<std::optional<std::string>> vault_doc_get(Vault& v, std::string_view name) {
  if (!vault_doc_name_valid(name)) return fail(name_error());
  const SecretKey key = TRY(vault_master_key(v));
  auto bytes = read_file(vault_doc_path(v.root(), name));
  if (!bytes) {
    const Error& e = bytes.error();
    if (e.sys_errno() == ENOENT) return std::optional<std::string>();
    const std::string why = e.cause() ? e.cause()->message() : e.message();
    Error out = Error::make(e.kind(), "документ «{}» не прочитан: {}", name, why);
    return fail(std::move(out).with_cause(e));
  }
  Bytes plain = TRY(vault_unseal(key.view(), as_bytes(*bytes), as_bytes(doc_aad(name))));
  return std::optional<std::string>(std::string(as_text(plain)));
}

Status vault_doc_put(Vault& v, std::string_view name, std::string_view bytes) {
  if (!vault_doc_name_valid(name)) return fail(name_error());
  return v.with_open([&](OpenVault& st) -> Status {
    const fs::path path = vault_doc_path(v.root(), name);
    TRY(ensure_private_dir(v.root()));
    TRY(ensure_private_dir(path.parent_path()));
    const Bytes sealed = vault_seal(st.master_key.view(), as_bytes(bytes), as_bytes(doc_aad(name)));
    TRY(fs_write_atomic(path, as_text(sealed)));

    DocMeta& meta = st.index.docs[std::string(name)];
    const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(v.clock().unix_ms(), 0));
    const uint64_t next = meta.ver == std::numeric_limits<uint64_t>::max() ? meta.ver : meta.ver + 1;
    meta.ver = std::max(now, next);
    return vault_save_index(v, st);
  });
}

}  // namespace korvel
