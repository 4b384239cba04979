// What one device sends another: the selection since a mark and its batches.
#include <set>
#include <utility>

#include "base/json.h"
#include "features/chat_sync/chatsync_rules.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

}  // namespace

// Selection goes by "lts", this device's own write time, while the values sent are "mts", which
// the devices compare when merging. Nothing to send gives nullopt.
std::optional<SyncSelection> chatsync_select(std::string contact, const Json& doc, uint64_t mark) {
  SyncSelection s;
  s.contact = std::move(contact);
  if (!doc.is_object()) return std::nullopt;
  if (auto it = doc.find("messages"); it != doc.end() && it->is_array()) {
    for (const auto& m : *it) {
      // The mark itself is included: with mark 500 a message stamped 500 goes again, and the merge
      // ignores a copy it already holds. A message without "lts" reads as 0 and goes only when the
      // mark is 0.
      if (!m.is_object() || sync_stamp_at(m, "lts") < mark) continue;
      Json copy = m;
      copy.erase("lts");
      s.msgs.push_back(std::move(copy));
    }
  }
  if (auto it = doc.find("gone"); it != doc.end() && it->is_object()) {
    for (auto g = it->begin(); g != it->end(); ++g) {
      if (sync_stamp_at(*g, "lts") < mark) continue;
      // Records are flattened to the bare stamp the merge reads: {"mts": 900, "lts": 950} under
      // mark 940 is sent as 900.
      s.gone[g.key()] = g->is_object() && g->contains("mts") ? (*g)["mts"] : Json();
    }
  }
  if (auto it = doc.find("cleared"); it != doc.end() && it->is_object() && sync_stamp_at(*it, "lts") >= mark) {
    s.cleared = it->contains("mts") ? (*it)["mts"] : Json();
  }
  if (s.msgs.empty() && s.gone.empty() && s.cleared.is_null()) return std::nullopt;
  return s;
}

// Only the first entry of a conversation carries its removals; later parts hold messages alone.
void SyncBatcher::close_part(const SyncSelection& s, Json& part, bool& first) {
  Json entry{{"contact", s.contact}, {"msgs", std::move(part)}};
  if (first) {
    entry["gone"] = s.gone;
    entry["cleared"] = s.cleared;
    first = false;
  }
  batch_.push_back(std::move(entry));
  part = Json::array();
}

void SyncBatcher::add(SyncSelection s) {
  Json part = Json::array();
  bool first = true;
  for (auto& m : s.msgs) {
    const size_t size = json::dump_compact(m).size();
    // With a limit of 100, sizes 60, 50 and 30 give batches of 60 and 80. A message above the
    // limit still goes, in a batch it starts.
    if (total_ + size > limit_ && (!part.empty() || !batch_.empty())) {
      close_part(s, part, first);
      done_.push_back(std::exchange(batch_, Json::array()));
      total_ = 0;
    }
    part.push_back(std::move(m));
    total_ += size;
  }
  // Runs even with no messages left, so a conversation with nothing but removals gets its entry.
  close_part(s, part, first);
}

std::vector<Json> SyncBatcher::finish() {
  if (!batch_.empty()) done_.push_back(std::exchange(batch_, Json::array()));
  return std::move(done_);
}

// One failed read fails the whole collection, so no partial list is returned.
Result<std::vector<Json>> chatsync_collect(const ContactsReader& contacts, const ChatReader& chat, uint64_t mark) {
  const Json list = TRY(contacts());
  SyncBatcher batcher;
  std::set<std::string, std::less<>> seen;
  if (list.is_array()) {
    for (const auto& c : list) {
      if (!c.is_object()) continue;
      auto id = c.find("id");
      if (id == c.end() || !id->is_string()) continue;
      const std::string& contact = id->get_ref<const std::string&>();
      if (!seen.insert(contact).second) continue;
      const Json doc = TRY(chat(contact));
      if (auto s = chatsync_select(contact, doc, mark)) batcher.add(std::move(*s));
    }
  }
  return batcher.finish();
}

size_t chatsync_count_msgs(const std::vector<Json>& batches) {
  size_t n = 0;
  for (const auto& batch : batches) {
    for (const auto& entry : batch) n += entry["msgs"].size();
  }
  return n;
}

std::vector<std::pair<std::string, uint64_t>> chatsync_marks_read(const Json& doc) {
  std::vector<std::pair<std::string, uint64_t>> marks;
  if (!doc.is_object()) return marks;
  auto it = doc.find("marks");
  if (it == doc.end() || !it->is_object()) return marks;
  for (auto m = it->begin(); m != it->end(); ++m) {
    // One unusable value discards all marks: {"a": 5, "b": -1} gives an empty list.
    if (!m->is_number_unsigned() && !(m->is_number_integer() && m->get<int64_t>() >= 0)) return {};
    marks.emplace_back(m.key(), m->get<uint64_t>());
  }
  return marks;
}

}  // namespace korvel
