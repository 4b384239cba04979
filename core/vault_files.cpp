/*
 * Looks up, lists, removes and marks the file entries held in the Index, converts entries and
 * outbox states to and from JSON, and cleans file names. The Index keeps entries as raw JSON:
 * lookups by id compare the stored text, and entry_of builds an Entry when a caller needs one.
 * Functions that change the Index edit that JSON inside with_open, save it there and delete the
 * content file afterwards. Name cleaning touches no vault state and works in two stages, character
 * replacement and then a byte limit.
 */
#include "core/vault_files.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/record_fields.h"
#include "base/utf8.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSafeNameMaxChars = 150;
// An extension longer than this is no extension worth keeping whole when a name is cut.
constexpr std::size_t kKeptExtensionMaxBytes = 32;

bool replaced_in_names(char32_t c) { return c == '/' || c == '\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The name character rule over the first `max_chars` characters of valid UTF-8.
std::string replace_name_chars(std::string_view valid, std::size_t max_chars) {
  // The result cannot outgrow this reserve: "_" is one byte and replaces a character of one or two
  // bytes (U+0085 takes two).
  std::string out;
  out.reserve(valid.size());
  std::size_t chars = 0;
  // The index moves by bytes while chars counts characters, so with max_chars 3 the text "абвг"
  // yields "абв", 6 bytes.
  for (std::size_t i = 0; i < valid.size() && chars < max_chars; ++chars) {
    std::size_t len = 0;
    const auto c = utf8_decode(valid, i, len);
    if (c && replaced_in_names(*c)) {
      out += '_';
    } else {
      out.append(valid, i, len);
    }
    i += len;
  }
  return out;
}

// The records' one field lists, in their written order (see vault_files.h).
constexpr auto queued_fields() {
  using jrec::Presence;
  return std::tuple{jrec::field("only", &Queued::only, Presence::kOptional),
                    jrec::field("copies", &Queued::copies),
                    jrec::field("done", &Queued::done, Presence::kOptional)};
}

// Reading and writing share this list, so moving a line changes the key order of saved entries. A
// new key must not be required: entries saved without it would fail to read, and entry_of would
// then hide them.
constexpr auto entry_fields() {
  using jrec::Presence;
  using jrec::Write;
  using E = Entry;
  return std::tuple{jrec::field("id", &E::id, Presence::kRequired),
                    jrec::field("name", &E::name, Presence::kRequired),
                    jrec::field("size", &E::size, Presence::kRequired),
                    jrec::field("at", &E::at, Presence::kRequired),
                    jrec::field("download", &E::download),
                    jrec::field("url", &E::url),
                    jrec::field("mime", &E::mime),
                    jrec::field("content", &E::content),
                    jrec::field("only", &E::only, Presence::kOptional),
                    jrec::field("copies", &E::copies),
                    jrec::field("done", &E::done, Presence::kOptional),
                    jrec::field("remote", &E::remote),
                    jrec::field("sub", &E::sub, Presence::kDefaulted, Write::kUnlessEmpty),
                    jrec::field("album", &E::album, Presence::kDefaulted, Write::kUnlessEmpty)};
}

// The entry of `j` when it is one the vault can read; a damaged one is no entry.
std::optional<Entry> entry_of(const json::OrderedJson& j) {
  auto e = entry_from_json(j);
  if (!e) return std::nullopt;
  return std::move(*e);
}

// The position of the first entry with this id in `files`, or files.size().
std::size_t position_of(const std::vector<json::OrderedJson>& files, std::string_view id) {
  // Works on the raw JSON, so an entry that entry_of cannot read is still found by its id and can
  // be removed. The type checks come before get_ref, which needs a string.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (!f.is_object()) continue;
    const auto it = f.find("id");
    if (it != f.end() && it->is_string() && it->get_ref<const std::string&>() == id) return i;
  }
  return files.size();
}

void delete_content(const Vault& v, std::string_view id) {
  // The Index is already saved when this runs, so a failed delete leaves an unlisted or unmarked
  // file behind and does not fail the caller.
  std::error_code ignored;
  fs::remove(vault_file_path(v.root(), id), ignored);
}

}  // namespace

json::OrderedJson queued_to_json(const Queued& q) { return jrec::write_fields(q, queued_fields()); }

Result<Queued> queued_from_json(const json::OrderedJson& v, const std::string& path) {
  Queued q;
  TRY(jrec::read_fields_at(v, path, q, queued_fields()));
  return q;
}

json::OrderedJson entry_to_json(const Entry& e) { return jrec::write_fields(e, entry_fields()); }

Result<Entry> entry_from_json(const json::OrderedJson& v, const std::string& path) {
  Entry e;
  TRY(jrec::read_fields_at(v, path, e, entry_fields()));
  return e;
}

bool vault_file_id_valid(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Error vault_file_id_error() { return Error(ErrorKind::kInvalid, "неверный идентификатор файла"); }

fs::path vault_file_path(const fs::path& root, std::string_view id) { return root / "files" / std::string(id); }

// The id needs no form check here because it is compared with stored ids and not joined to a path.
std::optional<Entry> vault_file_get(Vault& v, std::string_view id) {
  auto r = v.with_open([&](OpenVault& st) -> Result<std::optional<Entry>> {
    const std::size_t at = position_of(st.index.files, id);
    if (at == st.index.files.size()) return std::optional<Entry>();
    return entry_of(st.index.files[at]);
  });
  return r ? std::move(*r) : std::nullopt;
}

std::optional<Entry> vault_file_find_local(Vault& v, std::string_view name) {
  auto r = v.with_open([&](OpenVault& st) -> Result<std::optional<Entry>> {
    for (const auto& f : st.index.files) {
      auto e = entry_of(f);
      if (e && e->content && e->name == name) return e;
    }
    return std::optional<Entry>();
  });
  return r ? std::move(*r) : std::nullopt;
}

std::vector<Entry> vault_files_sorted(Vault& v) {
  // The lock is held just for the copy; parsing and sorting work on it after the lock is released.
  auto copy = v.with_open([](OpenVault& st) -> Result<std::vector<json::OrderedJson>> { return st.index.files; });
  std::vector<Entry> out;
  if (!copy) return out;
  out.reserve(copy->size());
  for (const auto& f : *copy) {
    if (auto e = entry_of(f)) out.push_back(std::move(*e));
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.at > b.at; });
  return out;
}

Result<std::optional<Entry>> vault_file_remove(Vault& v, std::string_view id) {
  if (!vault_file_id_valid(id)) return fail(vault_file_id_error());
  std::optional<Entry> removed = TRY(v.with_open([&](OpenVault& st) -> Result<std::optional<Entry>> {
    auto& files = st.index.files;
    const std::size_t at = position_of(files, id);
    if (at == files.size()) return std::optional<Entry>();
    // Read before the erase, after which this position holds the next entry. An unreadable entry
    // is erased too, but the caller then gets none.
    std::optional<Entry> out = entry_of(files[at]);
    files.erase(files.begin() + static_cast<std::ptrdiff_t>(at));
    TRY(vault_save_index(v, st));
    return out;
  }));
  // Deleting after the save means an interruption between the two leaves a stray file, not a saved
  // entry whose content is gone.
  delete_content(v, id);
  return removed;
}

Status vault_file_drop_local(Vault& v, std::string_view id) {
  if (!vault_file_id_valid(id)) return fail(vault_file_id_error());
  TRY(v.with_open([&](OpenVault& st) -> Status {
    auto& files = st.index.files;
    const std::size_t at = position_of(files, id);
    // Changing the one key in place keeps the entry's other keys, including those Entry does not
    // know.
    if (at < files.size() && files[at].is_object()) files[at]["content"] = false;
    return vault_save_index(v, st);
  }));
  delete_content(v, id);
  return {};
}

std::string sanitize_name_chars(std::string_view text) {
  return replace_name_chars(utf8_sanitize(text), std::string::npos);
}

std::string fit_name_bytes(std::string_view stem, std::string_view tail, std::size_t max_bytes) {
  std::string out;
  // A tail that fills or exceeds max_bytes is returned whole without any stem, so the result can
  // then be longer than max_bytes.
  if (tail.size() < max_bytes) {
    const std::size_t room = max_bytes - tail.size();
    std::size_t keep = 0;
    for (std::size_t i = 0; i < stem.size();) {
      std::size_t len = 0;
      (void)utf8_decode(stem, i, len);
      // Stops before a character that would not fit whole: with room 235, two-byte letters stop at
      // 234 bytes.
      if (i + len > room) break;
      i += len;
      keep = i;
    }
    out.assign(stem.substr(0, keep));
  }
  out.append(tail);
  return out;
}

std::string safe_file_name(std::string_view text) {
  // The 150 characters are counted before trimming, so leading spaces and dots use up part of
  // them.
  const std::string replaced = replace_name_chars(utf8_sanitize(text), kSafeNameMaxChars);
  std::string_view left = trim_unicode_space(replaced);
  while (!left.empty() && left.front() == '.') left.remove_prefix(1);
  // Reached by names such as ".." or blanks alone; "../x" has become "_x" by now.
  if (left.empty()) return "file";
  if (left.size() <= kSafeNameMaxBytes) return std::string(left);
  // Too long for the file system in bytes (150 Cyrillic letters are 300): cut the stem.
  const std::size_t dot = left.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot > 0 && left.size() - dot <= kKeptExtensionMaxBytes;
  if (!has_ext) return fit_name_bytes(left, "", kSafeNameMaxBytes);
  // For 146 Cyrillic letters and ".pdf" (296 bytes) the tail takes 4 bytes, leaving 236 for the
  // stem: 118 letters, 240 bytes in all.
  return fit_name_bytes(left.substr(0, dot), left.substr(dot), kSafeNameMaxBytes);
}

}  // namespace korvel
