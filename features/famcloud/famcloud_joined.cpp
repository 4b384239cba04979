// The member side's records of joined family clouds (the store document "famcloud").
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/json.h"
#include "base/record_fields.h"
#include "base/utf8.h"
#include "core/link/device_names.h"
#include "core/link/node_time.h"
#include "core/vault.h"
#include "features/cloud/cloud.h"
#include "features/famcloud/famcloud_internal.h"
#include "platform/p2p/ticket.h"

namespace korvel::famcloud {
namespace {

constexpr std::string_view kNoCloud = "такого Облака нет";
constexpr std::string_view kKeyBroken = "ключ Облака повреждён";
constexpr std::string_view kNotCode = "это не код Облака для Семьи";
constexpr std::string_view kCodeBroken = "код Облака повреждён";
constexpr std::size_t kNameMaxChars = 120;

Error unreadable(std::string_view why) {
  return Error(ErrorKind::kParse, fmt::format("список Облаков для Семьи не читается: {}", why));
}

Status read_value(const Json& v, std::string& out) {
  if (!v.is_string()) return fail(unreadable("ожидался текст"));
  out = v.get<std::string>();
  return {};
}
Status read_value(const Json& v, std::uint64_t& out) {
  auto n = as_u64(v);
  if (!n) return fail(unreadable("ожидалось целое без знака"));
  out = *n;
  return {};
}
Status read_value(const Json& v, bool& out) {
  if (!v.is_boolean()) return fail(unreadable("ожидалось true или false"));
  out = v.get<bool>();
  return {};
}

// The record's one field list, in declaration order (also the order of the array form).
// Reading keeps this document's own texts, so it goes through read_value, not the
// strict reader.
constexpr auto joined_fields() {
  using jrec::Presence;
  return std::tuple{jrec::field("id", &Joined::id, Presence::kRequired),
                    jrec::field("host", &Joined::host, Presence::kRequired),
                    jrec::field("ticket", &Joined::ticket),
                    jrec::field("key", &Joined::key),
                    jrec::field("k", &Joined::k),
                    jrec::field("node_name", &Joined::node_name),
                    jrec::field("quota", &Joined::quota),
                    jrec::field("used", &Joined::used),
                    jrec::field("release", &Joined::release),
                    jrec::field("state", &Joined::state),
                    jrec::field("updated", &Joined::updated)};
}

// Field i of a record.
Status read_field(std::size_t i, const Json& v, Joined& j) {
  return jrec::read_field_with(joined_fields(), j, i, [&](auto& member) { return read_value(v, member); });
}

// The document's records; an error when it exists but does not read.
Result<std::vector<Joined>> doc_read(LinkNode& node) {
  if (!node.vault || !vault_is_open(*node.vault)) return fail(ErrorKind::kLocked, "{}", cloud_api(node).closed_reason(node));
  Json doc = TRY(kv_get(node, kJoinedDoc));
  std::vector<Joined> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return fail(unreadable("не список"));
  for (const Json& r : doc) out.push_back(TRY(joined_from_json(r)));
  return out;
}

Status doc_write(LinkNode& node, const std::vector<Joined>& records) {
  Json doc = Json::array();
  for (const Joined& j : records) doc.push_back(Json::parse(to_json(j).dump()));
  return kv_put(node, kJoinedDoc, doc);
}

std::string random_hex(LinkNode& node, std::size_t bytes) {
  std::vector<std::uint8_t> b(bytes);
  node.env->random()->fill(b);
  return hex_encode(b);
}

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

std::optional<std::uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> json_u64(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  return it != obj.end() ? as_u64(*it) : std::nullopt;
}

Result<Joined> joined_from_json(const Json& value) {
  const auto fields = jrec::field_table(joined_fields());
  Joined j;
  if (value.is_array()) {
    if (value.size() < 2 || value.size() > fields.size()) return fail(unreadable("запись неверной длины"));
    for (std::size_t i = 0; i < value.size(); ++i) TRY(read_field(i, value[i], j));
    return j;
  }
  if (!value.is_object()) return fail(unreadable("запись не объект"));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto it = value.find(fields[i].name);
    if (it == value.end()) {
      if (fields[i].presence == jrec::Presence::kRequired) {
        return fail(unreadable(fmt::format("нет «{}»", fields[i].name)));
      }
      continue;
    }
    TRY(read_field(i, *it, j));
  }
  return j;
}

nlohmann::ordered_json to_json(const Joined& j) { return jrec::write_fields(j, joined_fields()); }

std::vector<Joined> joined_load(LinkNode& node) {
  auto records = doc_read(node);
  return records ? std::move(*records) : std::vector<Joined>{};
}

bool joined_usable(const Joined& j) { return j.state == "ok" && !j.release && j.k.size() == 64; }

std::vector<Joined> joined_list(LinkNode& node) {
  std::vector<Joined> out;
  for (Joined& j : joined_load(node)) {
    if (joined_usable(j)) out.push_back(std::move(j));
  }
  return out;
}

bool all_usable_listed(LinkNode& node, const std::vector<std::string>& node_ids) {
  for (const Joined& j : joined_list(node)) {
    if (std::find(node_ids.begin(), node_ids.end(), "fc:" + j.id) == node_ids.end()) return false;
  }
  return true;
}

std::string node_label(LinkNode& node, std::string_view node_id) {
  if (node_id.size() < 3 || !node_id.starts_with("fc:")) return device_name_of(node, node_id);
  const std::string_view id = node_id.substr(3);
  std::string name;
  for (const Joined& j : joined_load(node)) {
    if (j.id == id) {
      name = j.node_name;
      break;
    }
  }
  return fmt::format("Облако на «{}»", shown_name(name));
}

Result<Found> joined_find(LinkNode& node, std::string_view cloud_id) {
  for (Joined& j : joined_load(node)) {
    if (j.id != cloud_id) continue;
    if (j.state == "revoked") return fail(ErrorKind::kRefused, "Облако на «{}» забрано", shown_name(j.node_name));
    if (j.k.size() != 64 || !is_hex(j.k)) return fail(ErrorKind::kCrypto, "{}", kKeyBroken);
    auto bytes = hex_decode(j.k);
    if (!bytes || bytes->size() != kKeyLen) return fail(ErrorKind::kCrypto, "{}", kKeyBroken);
    Found f{std::move(j), SecretKey(KeyView(bytes->data(), kKeyLen))};
    std::fill(bytes->begin(), bytes->end(), 0);
    return f;
  }
  return fail(ErrorKind::kNotFound, "{}", kNoCloud);
}

Status joined_upsert(LinkNode& node, Joined record) {
  bool replaced_broken = false;
  {
    std::lock_guard lock(famcloud_state(node).joined_mu);
    std::vector<Joined> records = TRY(doc_read(node));
    auto it = std::find_if(records.begin(), records.end(), [&](const Joined& j) { return j.id == record.id; });
    if (it != records.end() && it->k.size() == 64) {
      record.k = it->k;
    } else {
      replaced_broken = it != records.end();
      record.k = random_hex(node, kKeyLen);
    }
    if (it != records.end()) records.erase(it);
    records.push_back(std::move(record));
    TRY(doc_write(node, records));
  }
  if (replaced_broken) {
    node.env->journal("cloud", "Ключ Облака для Семьи был повреждён — создан новый",
                      "файлы, положенные со старым ключом, не открыть");
  }
  return {};
}

Status joined_remove(LinkNode& node, std::string_view cloud_id) {
  std::lock_guard lock(famcloud_state(node).joined_mu);
  std::vector<Joined> records = TRY(doc_read(node));
  std::erase_if(records, [&](const Joined& j) { return j.id == cloud_id; });
  return doc_write(node, records);
}

void joined_apply_cloud(LinkNode& node, std::string_view cloud_id, const Json& cloud) {
  const Json obj = cloud.is_object() ? cloud : Json::object();
  std::lock_guard lock(famcloud_state(node).joined_mu);
  // A document that cannot be read is not written over with an empty list: the content
  // keys of every joined cloud would be lost with it.
  auto records = doc_read(node);
  if (!records) return;
  auto it = std::find_if(records->begin(), records->end(), [&](const Joined& j) { return j.id == cloud_id; });
  if (it != records->end()) {
    if (auto n = obj.find("node_name"); n != obj.end() && n->is_string()) it->node_name = n->get<std::string>();
    // A figure of the wrong form keeps the one stored before.
    if (auto q = obj.find("quota"); q != obj.end()) (void)read_value(*q, it->quota);
    if (auto u = obj.find("used"); u != obj.end()) (void)read_value(*u, it->used);
    auto r = obj.find("release");
    it->release = r != obj.end() && r->is_boolean() && r->get<bool>();
    it->state = "ok";
    it->updated = link_now_ms(node);
  }
  (void)doc_write(node, *records);  // also when nothing matched; a failed write is dropped
}

void joined_mark_revoked(LinkNode& node, std::string_view cloud_id) {
  std::optional<std::string> name;
  {
    std::lock_guard lock(famcloud_state(node).joined_mu);
    auto records = doc_read(node);
    if (records) {
      auto it = std::find_if(records->begin(), records->end(), [&](const Joined& j) { return j.id == cloud_id; });
      // Every time the node says so, also when it was said before: the journal shows each.
      if (it != records->end()) {
        name = it->node_name;
        it->state = "revoked";
        it->used = 0;
      }
      (void)doc_write(node, *records);  // a failed write is dropped: the next one carries it
    }
  }
  if (name && !name->empty()) {
    node.env->journal("cloud", fmt::format("Облако на «{}» забрано владельцем узла", shown_name(*name)), "");
  }
  emit_state(node);
}

Result<Code> code_parse(std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
  const std::size_t at = t.find("?fc=");
  if (at == std::string_view::npos) return fail(ErrorKind::kInvalid, "{}", kNotCode);
  auto addr = p2p::Ticket::parse(t.substr(0, at));
  if (!addr) return fail(ErrorKind::kInvalid, "{}", kCodeBroken);
  const std::string_view key = trim_unicode_space(t.substr(at + 4));
  if (key.size() != 32 || !is_hex(key)) return fail(ErrorKind::kInvalid, "{}", kCodeBroken);
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  return Code{std::move(*addr), std::move(lower)};
}

std::string shown_name(std::string_view name) { return clean_peer_text(name, kNameMaxChars); }

}  // namespace korvel::famcloud
