#include "features/tabs/tabs_records.h"

#include <array>
#include <tuple>

#include <fmt/format.h>

#include "base/record_fields.h"

namespace korvel::tabs {
namespace {

using jrec::field;
using jrec::Presence;
using jrec::Write;
constexpr auto kReq = Presence::kRequired;
constexpr auto kOpt = Presence::kOptional;
constexpr auto kDef = Presence::kDefaulted;
constexpr auto kSkipEmpty = Write::kUnlessEmpty;

constexpr auto icon_fields() { return std::tuple{field("hash", &Icon::hash, kReq), field("size", &Icon::size)}; }
constexpr auto snap_fields() { return std::tuple{field("hash", &Snap::hash, kReq), field("ts", &Snap::ts)}; }
constexpr auto snapshot_fields() {
  return std::tuple{field("device", &Snapshot::device), field("hash", &Snapshot::hash, kReq),
                    field("ts", &Snapshot::ts)};
}
constexpr auto tab_write_fields() {
  return std::tuple{field("id", &Tab::id),
                    field("url", &Tab::url, kReq),
                    field("status", &Tab::status),
                    field("type", &Tab::type),
                    field("selected", &Tab::selected),
                    field("ts", &Tab::ts),
                    field("active_at", &Tab::active_at, kDef, kSkipEmpty),
                    field("title", &Tab::title, kDef, kSkipEmpty),
                    field("favicons", &Tab::favicons, kDef, kSkipEmpty),
                    field("meta_updated_at", &Tab::meta_updated_at, kDef, kSkipEmpty),
                    field("snapshot", &Tab::snapshot, kOpt, kSkipEmpty)};
}
constexpr auto tab_fields() {
  return std::tuple_cat(tab_write_fields(), std::tuple{field("snapshots", &Tab::snapshots)});
}
constexpr auto tabset_fields() { return std::tuple{field("tabs", &TabSet::tabs), field("ts", &TabSet::ts)}; }
constexpr auto settings_fields() {
  return std::tuple{field("ask_open_active", &Settings::ask_open_active), field("ts", &Settings::ts)};
}
constexpr auto store_fields() {
  return std::tuple{field("sets", &NodeStore::sets), field("settings", &NodeStore::settings)};
}
constexpr auto local_fields() {
  return std::tuple{field("set", &Local::set), field("offline", &Local::offline), field("pending", &Local::pending),
                    field("ask_here", &Local::ask_here), field("settings", &Local::settings)};
}

constexpr auto open_fields() {
  return std::tuple{field("id", &OpOpen::id, kReq),
                    field("url", &OpOpen::url, kReq),
                    field("status", &OpOpen::status),
                    field("type", &OpOpen::kind),
                    field("selected", &OpOpen::selected),
                    field("title", &OpOpen::title, kOpt, kSkipEmpty),
                    field("favicons", &OpOpen::favicons, kOpt, kSkipEmpty)};
}
constexpr auto update_fields() {
  return std::tuple{field("id", &OpUpdate::id, kReq),          field("url", &OpUpdate::url, kOpt),
                    field("status", &OpUpdate::status, kOpt),  field("type", &OpUpdate::kind, kOpt),
                    field("title", &OpUpdate::title, kOpt, kSkipEmpty),
                    field("favicons", &OpUpdate::favicons, kOpt, kSkipEmpty)};
}
constexpr auto snapshot_op_fields() {
  return std::tuple{field("id", &OpSnapshot::id, kReq), field("hash", &OpSnapshot::hash, kReq)};
}
constexpr auto select_fields() { return std::tuple{field("id", &OpSelect::id, kReq)}; }
constexpr auto close_fields() { return std::tuple{field("id", &OpClose::id, kReq)}; }
constexpr auto active_fields() {
  return std::tuple{field("id", &OpActive::id, kReq), field("at", &OpActive::at, kReq)};
}

// The variants in the order of Op's alternatives: tag, name, fields.
const auto kOpFields =
    std::tuple{open_fields(), update_fields(), snapshot_op_fields(), select_fields(), close_fields(), active_fields()};
constexpr std::array<std::string_view, 6> kOpTags = {"open", "update", "snapshot", "select", "close", "active"};
constexpr std::array<std::string_view, 6> kOpNames = {"Open", "Update", "Snapshot", "Select", "Close", "Active"};

std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

template <typename T>
std::string render_value(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return quoted(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::vector<Icon>>) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + render(v[i]);
    return out + "]";
  } else if constexpr (requires { v.has_value(); }) {
    return v ? "Some(" + render_value(*v) + ")" : "None";
  } else {
    return std::to_string(v);
  }
}

}  // namespace

Status decode(jrec::In in, Icon& out) { return jrec::read_fields(in, "Icon", out, icon_fields()); }
Status decode(jrec::In in, Snap& out) { return jrec::read_fields(in, "Snap", out, snap_fields()); }
Status decode(jrec::In in, Snapshot& out) { return jrec::read_fields(in, "Snapshot", out, snapshot_fields()); }
Status decode(jrec::In in, Tab& out) { return jrec::read_fields(in, "Tab", out, tab_fields()); }
Status decode(jrec::In in, TabSet& out) { return jrec::read_fields(in, "TabSet", out, tabset_fields()); }
Status decode(jrec::In in, Settings& out) { return jrec::read_fields(in, "Settings", out, settings_fields()); }
Status decode(jrec::In in, NodeStore& out) { return jrec::read_fields(in, "NodeStore", out, store_fields()); }
Status decode(jrec::In in, Local& out) { return jrec::read_fields(in, "Local", out, local_fields()); }

Status decode(jrec::In in, Op& out) {
  const auto tables = std::apply([](const auto&... f) { return std::tuple{jrec::field_table(f)...}; }, kOpFields);
  std::array<jrec::Variant, 6> variants;
  size_t at = 0;
  std::apply([&](const auto&... t) { ((variants[at] = {kOpTags[at], kOpNames[at], t}, ++at), ...); }, tables);

  std::tuple<OpOpen, OpUpdate, OpSnapshot, OpSelect, OpClose, OpActive> values;
  size_t which = 0;
  // One setter per variant, chosen by the tag that read_tagged found.
  auto setter = [&](size_t i, jrec::In v) -> Status {
    switch (which) {
      case 0: return jrec::read_field(std::get<0>(kOpFields), std::get<0>(values), i, v);
      case 1: return jrec::read_field(std::get<1>(kOpFields), std::get<1>(values), i, v);
      case 2: return jrec::read_field(std::get<2>(kOpFields), std::get<2>(values), i, v);
      case 3: return jrec::read_field(std::get<3>(kOpFields), std::get<3>(values), i, v);
      case 4: return jrec::read_field(std::get<4>(kOpFields), std::get<4>(values), i, v);
      default: return jrec::read_field(std::get<5>(kOpFields), std::get<5>(values), i, v);
    }
  };
  if (auto st = jrec::read_tagged(in, "Op", "op", variants, which, setter); !st) return st;
  switch (which) {
    case 0: out = std::get<0>(values); break;
    case 1: out = std::get<1>(values); break;
    case 2: out = std::get<2>(values); break;
    case 3: out = std::get<3>(values); break;
    case 4: out = std::get<4>(values); break;
    default: out = std::get<5>(values); break;
  }
  return {};
}

OJson to_json(const Icon& v) { return jrec::write_fields(v, icon_fields()); }
OJson to_json(const Snap& v) { return jrec::write_fields(v, snap_fields()); }
OJson to_json(const Tab& v) { return jrec::write_fields(v, tab_write_fields()); }
OJson to_json(const TabSet& v) { return jrec::write_fields(v, tabset_fields()); }
OJson to_json(const Settings& v) { return jrec::write_fields(v, settings_fields()); }
OJson to_json(const NodeStore& v) { return jrec::write_fields(v, store_fields()); }
OJson to_json(const Local& v) { return jrec::write_fields(v, local_fields()); }

OJson to_json(const Op& v) {
  OJson out = OJson::object();
  out["op"] = std::string(kOpTags[v.index()]);
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        OJson body;
        if constexpr (std::is_same_v<T, OpOpen>) body = jrec::write_fields(op, open_fields());
        if constexpr (std::is_same_v<T, OpUpdate>) body = jrec::write_fields(op, update_fields());
        if constexpr (std::is_same_v<T, OpSnapshot>) body = jrec::write_fields(op, snapshot_op_fields());
        if constexpr (std::is_same_v<T, OpSelect>) body = jrec::write_fields(op, select_fields());
        if constexpr (std::is_same_v<T, OpClose>) body = jrec::write_fields(op, close_fields());
        if constexpr (std::is_same_v<T, OpActive>) body = jrec::write_fields(op, active_fields());
        for (auto& [k, val] : body.items()) out[k] = val;
      },
      v);
  return out;
}

std::string render(const Icon& v) { return fmt::format("Icon {{ hash: {}, size: {} }}", quoted(v.hash), v.size); }

std::string render(const Op& v) {
  std::string out(kOpNames[v.index()]);
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        std::vector<std::pair<std::string_view, std::string>> m;
        m.emplace_back("id", render_value(op.id));
        if constexpr (std::is_same_v<T, OpOpen> || std::is_same_v<T, OpUpdate>) {
          m.emplace_back("url", render_value(op.url));
          m.emplace_back("status", render_value(op.status));
          m.emplace_back("kind", render_value(op.kind));
          if constexpr (std::is_same_v<T, OpOpen>) m.emplace_back("selected", render_value(op.selected));
          m.emplace_back("title", render_value(op.title));
          m.emplace_back("favicons", render_value(op.favicons));
        }
        if constexpr (std::is_same_v<T, OpSnapshot>) m.emplace_back("hash", render_value(op.hash));
        if constexpr (std::is_same_v<T, OpActive>) m.emplace_back("at", render_value(op.at));
        out += " { ";
        for (size_t i = 0; i < m.size(); ++i) out += (i ? ", " : "") + std::string(m[i].first) + ": " + m[i].second;
        out += " }";
      },
      v);
  return out;
}

uint64_t op_id(const Op& op) {
  return std::visit([](const auto& o) { return o.id; }, op);
}

}  // namespace korvel::tabs
