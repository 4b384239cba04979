/*
 * Applies single operations to a device's tab set and cleans whole sets, so that both end in the
 * same consistent form. tabset_apply lets apply_one check and make the change, then raises the
 * set's time and runs tabset_normalize, which renumbers the tabs. The tabs_clean_* functions hold
 * the rules for one value and serve both the operations and the normalising pass. The JSON forms
 * are built from and read into separate values, and a store read from JSON has its sets normalised
 * before it is returned. Nothing is shared here: locking and the clock are the caller's.
 */
#include "features/tabs/tabs_sets.h"

#include <algorithm>

#include "base/record_fields.h"
#include "base/utf8.h"

namespace korvel::tabs {
namespace {

using OJson = nlohmann::ordered_json;

// The second range is DEL together with U+0080 to U+009F, so a control that takes two bytes in
// UTF-8, such as U+0085, counts too.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Calls f with each code point of valid UTF-8 text and its byte span.
template <typename F>
void each_char(std::string_view s, F&& f) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    auto c = utf8_decode(s, i, len);
    f(c.value_or(0xFFFD), s.substr(i, len));
    i += len;
  }
}

// The store as another device's "get" answers it: its sets as a list by device id. A
// broken member reads as empty or default, and a set without its device is left out.
struct StoreFormSet {
  std::string device;
  std::vector<Tab> tabs;
  uint64_t ts = 0;
};
struct StoreForm {
  std::vector<StoreFormSet> sets;
  Settings settings;
};
constexpr auto store_form_set_fields() {
  return std::tuple{jrec::field("device", &StoreFormSet::device, jrec::Presence::kRequired),
                    jrec::field("tabs", &StoreFormSet::tabs), jrec::field("ts", &StoreFormSet::ts)};
}
constexpr auto store_form_fields() {
  return std::tuple{jrec::field("sets", &StoreForm::sets), jrec::field("settings", &StoreForm::settings)};
}
Status read_lenient(const nlohmann::json& v, StoreFormSet& out) {
  return jrec::read_fields_lenient(v, "StoreFormSet", out, store_form_set_fields());
}
OJson to_json(const StoreFormSet& v) { return jrec::write_fields(v, store_form_set_fields()); }

// An unknown word falls to the default instead of refusing the change: "frozen" becomes "loaded".
std::string clean_status(const std::string& s) { return s == "unloaded" ? s : "loaded"; }
std::string clean_type(const std::string& s) { return s == "private" ? s : "normal"; }

bool apply_open(TabSet& set, const OpOpen& op, uint64_t now) {
  auto url = tabs_clean_url(op.url);
  // Both refusals come before the selection is cleared below, so a refused open leaves the set as
  // it was.
  if (!url || set.tabs.size() >= kMaxTabs) return false;
  if (op.selected)
    for (auto& t : set.tabs) t.selected = false;
  Tab tab;
  tab.url = std::move(*url);
  tab.status = clean_status(op.status);
  tab.type = clean_type(op.kind);
  if (op.title) tab.title = tabs_clean_title(*op.title);
  if (op.favicons) tab.favicons = tabs_clean_icons(*op.favicons);
  // Zero marks a tab that came with neither title nor icons; a later update that brings either one
  // sets the time.
  tab.meta_updated_at = (op.title || op.favicons) ? now : 0;
  tab.ts = now;
  tab.selected = op.selected;
  // A position past the end appends: id 9 in a set of 3 tabs gives 3. The ids of the tabs behind
  // the new one are stale until tabset_normalize renumbers them.
  const size_t at = std::min<uint64_t>(op.id, set.tabs.size());
  set.tabs.insert(set.tabs.begin() + static_cast<std::ptrdiff_t>(at), std::move(tab));
  return true;
}

bool apply_update(TabSet& set, const OpUpdate& op, uint64_t now) {
  if (op.id >= set.tabs.size()) return false;
  std::optional<std::string> url;
  if (op.url) {
    url = tabs_clean_url(*op.url);
    if (!url) return false;  // before anything changes
  }
  Tab& t = set.tabs[op.id];
  if (url) t.url = std::move(*url);
  if (op.status) t.status = clean_status(*op.status);
  if (op.kind) t.type = clean_type(*op.kind);
  if (op.title) {
    t.title = tabs_clean_title(*op.title);
    t.meta_updated_at = now;
  }
  if (op.favicons) {
    t.favicons = tabs_clean_icons(*op.favicons);
    t.meta_updated_at = now;
  }
  // Every accepted update moves the tab's time, even one that repeats the values it already had.
  t.ts = now;
  return true;
}

bool apply_one(TabSet& set, const Op& op, uint64_t now) {
  const size_t count = set.tabs.size();
  if (auto* o = std::get_if<OpOpen>(&op)) return apply_open(set, *o, now);
  if (auto* o = std::get_if<OpUpdate>(&op)) return apply_update(set, *o, now);
  if (auto* o = std::get_if<OpSnapshot>(&op)) {
    if (o->id >= count || !is_picture_name(o->hash)) return false;
    set.tabs[o->id].snapshot = Snap{o->hash, now};
    return true;
  }
  if (auto* o = std::get_if<OpSelect>(&op)) {
    if (o->id >= count) return false;
    for (size_t i = 0; i < count; ++i) {
      Tab& t = set.tabs[i];
      // Only a tab that gains the selection gets a new time; selecting the current tab again
      // leaves its time alone.
      if (i == o->id && !t.selected) t.ts = now;
      t.selected = (i == o->id);
    }
    return true;
  }
  if (auto* o = std::get_if<OpClose>(&op)) {
    if (o->id >= count) return false;
    set.tabs.erase(set.tabs.begin() + static_cast<std::ptrdiff_t>(o->id));
    return true;
  }
  // Whatever was not matched above must be OpActive; a new kind of operation needs its own branch
  // before this line, or std::get throws.
  const auto& a = std::get<OpActive>(op);
  if (a.id >= count || a.at == 0) return false;
  Tab& t = set.tabs[a.id];
  // The time never goes back and runs at most a minute ahead of `now`. With active_at 1000000, now
  // 1010000 and a.at 1100000, the inner min gives 1070000, and that is stored.
  t.active_at = std::max(t.active_at, std::min(a.at, now + kActiveAheadMs));
  return true;
}

}  // namespace

// tabs_blob_path relies on this check as well: a name with a slash or a dot does not pass, so a
// path built from a name stays directly inside the picture folder.
bool is_picture_name(std::string_view name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool tabset_apply(TabSet& set, const Op& op, uint64_t now_ms) {
  if (!apply_one(set, op, now_ms)) return false;
  // A clock that has gone back does not lower the set's time: ts 2000 with now 1500 stays 2000.
  // handle_sets picks the newer of two copies by this value.
  set.ts = std::max(set.ts, now_ms);
  tabset_normalize(set);
  return true;
}

void tabset_normalize(TabSet& set) {
  // Tabs without a usable URL go before the cut to kMaxTabs, so they take no place from good ones:
  // 502 tabs with 2 bad ones keep all 500 others. Ids are given only after both steps.
  std::erase_if(set.tabs, [](const Tab& t) { return !tabs_clean_url(t.url); });
  if (set.tabs.size() > kMaxTabs) set.tabs.resize(kMaxTabs);
  bool selected_seen = false;
  for (size_t i = 0; i < set.tabs.size(); ++i) {
    Tab& t = set.tabs[i];
    t.id = i;
    t.status = clean_status(t.status);
    t.type = clean_type(t.type);
    t.title = tabs_clean_title(t.title);
    t.favicons = tabs_clean_icons(t.favicons);
    std::vector<Snapshot> older = std::move(t.snapshots);
    t.snapshots.clear();
    // A tab without a snapshot of its own takes the newest valid entry of the older list, the
    // later one of equal times. `best` points into `older`, which has to live until the copy is
    // made.
    if (!t.snapshot) {
      const Snapshot* best = nullptr;
      for (const auto& s : older)
        if (is_picture_name(s.hash) && (best == nullptr || s.ts >= best->ts)) best = &s;
      if (best) t.snapshot = Snap{best->hash, best->ts};
    }
    if (t.snapshot && !is_picture_name(t.snapshot->hash)) t.snapshot.reset();
    if (t.selected) {
      // The first selected tab in list order keeps the mark: if tabs 2 and 5 both carry it, tab 5
      // loses it.
      if (selected_seen) t.selected = false;
      selected_seen = true;
    }
  }
}

std::optional<std::string> tabs_clean_url(std::string_view url) {
  std::string_view s = trim_unicode_space(url);
  // The limit counts bytes after trimming, so surrounding white space does not use it up.
  if (s.empty() || s.size() > kMaxUrlBytes) return std::nullopt;
  bool bad = false;
  each_char(s, [&](char32_t c, std::string_view) { bad = bad || is_control(c); });
  if (bad) return std::nullopt;
  return std::string(s);
}

std::string tabs_clean_title(std::string_view title) {
  std::string spaced;
  spaced.reserve(title.size());
  // Controls become spaces before the trim, so those at the ends vanish and those inside still
  // part the words: a tab, "A", a line feed and "B" give "A B".
  each_char(title, [&](char32_t c, std::string_view bytes) {
    if (is_control(c))
      spaced.push_back(' ');
    else
      spaced.append(bytes);
  });
  return utf8_cut(trim_unicode_space(spaced), kMaxTitleChars);
}

std::vector<Icon> tabs_clean_icons(const std::vector<Icon>& icons) {
  std::vector<Icon> kept;
  for (const auto& icon : icons) {
    if (!is_picture_name(icon.hash)) continue;
    // Of two icons with the same hash the first stays, even when their sizes differ.
    if (std::any_of(kept.begin(), kept.end(), [&](const Icon& k) { return k.hash == icon.hash; })) continue;
    kept.push_back(icon);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Icon& a, const Icon& b) { return a.size < b.size; });
  // The cut follows the sort, so the largest icons are the ones dropped. The stable sort keeps the
  // incoming order among equal sizes.
  if (kept.size() > kMaxIcons) kept.resize(kMaxIcons);
  return kept;
}

// Icons are compared by hash in list order and snapshots by hash alone. active_at does count,
// unlike ts and meta_updated_at, so handle_sets sends the set again when only that time differs.
bool tabset_same_content(const TabSet& a, const TabSet& b) {
  if (a.tabs.size() != b.tabs.size()) return false;
  auto hashes = [](const Tab& t) {
    std::vector<std::string> out;
    for (const auto& i : t.favicons) out.push_back(i.hash);
    return out;
  };
  auto snap = [](const Tab& t) { return t.snapshot ? std::optional<std::string>(t.snapshot->hash) : std::nullopt; };
  for (size_t i = 0; i < a.tabs.size(); ++i) {
    const Tab& x = a.tabs[i];
    const Tab& y = b.tabs[i];
    if (x.url != y.url || x.status != y.status || x.type != y.type || x.selected != y.selected ||
        x.title != y.title || hashes(x) != hashes(y) || snap(x) != snap(y) || x.active_at != y.active_at)
      return false;
  }
  return true;
}

OJson tabset_to_json(const TabSet& set) { return to_json(set); }

OJson tabset_to_json_v1(const TabSet& set, const std::string& device) {
  OJson tabs = OJson::array();
  for (const auto& t : set.tabs) {
    OJson j = to_json(t);
    j.erase("snapshot");
    j.erase("active_at");
    OJson older = OJson::array();
    if (t.snapshot) older.push_back(OJson{{"device", device}, {"hash", t.snapshot->hash}, {"ts", t.snapshot->ts}});
    j["snapshots"] = std::move(older);
    tabs.push_back(std::move(j));
  }
  return OJson{{"tabs", std::move(tabs)}, {"ts", set.ts}};
}

std::optional<OtherTab> newest_other_tab(const std::map<std::string, TabSet>& sets, std::string_view own_id) {
  std::optional<OtherTab> best;
  for (const auto& [device, set] : sets) {
    if (device == own_id) continue;
    // The result points into `sets`, so the caller must keep the map unchanged for as long as it
    // uses the tab.
    for (const Tab& t : set.tabs) {
      if (!t.selected || t.type != "normal" || t.active_at == 0) continue;
      if (!best || t.active_at >= best->tab->active_at) best = OtherTab{device, &t};
    }
  }
  return best;
}

OJson node_store_to_json(const NodeStore& store) {
  StoreForm form{{}, store.settings};
  for (const auto& [device, set] : store.sets) form.sets.push_back(StoreFormSet{device, set.tabs, set.ts});
  return jrec::write_fields(form, store_form_fields());
}

NodeStore node_store_from_json(const nlohmann::json& value) {
  NodeStore out;
  StoreForm form;
  // A value that cannot be read at all gives an empty store with default settings, not an error.
  if (!jrec::read_fields_lenient(value, "NodeStore", form, store_form_fields())) return out;
  out.settings = form.settings;
  for (StoreFormSet& e : form.sets) {
    TabSet set{std::move(e.tabs), e.ts};
    tabset_normalize(set);
    out.sets.insert_or_assign(std::move(e.device), std::move(set));  // a repeated device: the later one
  }
  return out;
}

}  // namespace korvel::tabs
