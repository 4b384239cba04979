// The records of browser tab sync: a device's tabs, the operations that change them,
// and the two state files built of them.
//
// File and wire forms (keys in the order written; every member always written unless
// marked):
//   Icon      {"hash", "size"}             a picture of tabs_blobs and its larger side
//   Snap      {"hash", "ts"}               a tab's page snapshot
//   Snapshot  {"device", "hash", "ts"}     older snapshot reference, read only
//   Tab       {"id", "url", "status", "type", "selected", "ts", "active_at"?,
//              "title"?, "favicons"?, "meta_updated_at"?, "snapshot"?}; "snapshots"
//              (a list of Snapshot) is read, never written
//   TabSet    {"tabs", "ts"}
//   Settings  {"ask_open_active", "ts"}
//   NodeStore {"sets": {device id: TabSet}, "settings"}    link_tabs2.json
//   Local     {"set", "offline", "pending", "ask_here", "settings"}  link_tabs_local.json
//   Op        {"op": tag, members...} with the tags open, update, snapshot, select,
//             close, active; an Op's `kind` travels under "type"
// The browser's own script reads link_tabs_local.json, so these keys are its interface
// too. Every record reads by the strict record rules of base/json_record.h, also as a
// JSON array of its members in order; only a Tab's "snapshot" and an Op's optional
// members accept null.
//
// Thread safety: plain values; the functions only read their arguments.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.h"

namespace korvel::tabs {

using OJson = nlohmann::ordered_json;

struct Icon {
  std::string hash;
  uint32_t size = 0;
  bool operator==(const Icon&) const = default;
};

struct Snap {
  std::string hash;
  uint64_t ts = 0;
  bool operator==(const Snap&) const = default;
};

struct Snapshot {
  std::string device;
  std::string hash;
  uint64_t ts = 0;
  bool operator==(const Snapshot&) const = default;
};

struct Tab {
  uint64_t id = 0;
  std::string url;
  std::string status = "loaded";
  std::string type = "normal";
  bool selected = false;
  uint64_t ts = 0;
  uint64_t active_at = 0;
  std::string title;
  std::vector<Icon> favicons;
  uint64_t meta_updated_at = 0;
  std::optional<Snap> snapshot;
  std::vector<Snapshot> snapshots;
  bool operator==(const Tab&) const = default;
};

struct TabSet {
  std::vector<Tab> tabs;
  uint64_t ts = 0;
  bool operator==(const TabSet&) const = default;
};

struct Settings {
  bool ask_open_active = true;
  uint64_t ts = 0;
  bool operator==(const Settings&) const = default;
};

struct NodeStore {
  std::map<std::string, TabSet> sets;
  Settings settings;
  bool operator==(const NodeStore&) const = default;
};

struct Local {
  TabSet set;
  bool offline = false;
  std::vector<std::string> pending;
  bool ask_here = true;
  Settings settings;
  bool operator==(const Local&) const = default;
};

struct OpOpen {
  uint64_t id = 0;
  std::string url;
  std::string status = "loaded";
  std::string kind = "normal";
  bool selected = false;
  std::optional<std::string> title;
  std::optional<std::vector<Icon>> favicons;
  bool operator==(const OpOpen&) const = default;
};
struct OpUpdate {
  uint64_t id = 0;
  std::optional<std::string> url;
  std::optional<std::string> status;
  std::optional<std::string> kind;
  std::optional<std::string> title;
  std::optional<std::vector<Icon>> favicons;
  bool operator==(const OpUpdate&) const = default;
};
struct OpSnapshot {
  uint64_t id = 0;
  std::string hash;
  bool operator==(const OpSnapshot&) const = default;
};
struct OpSelect {
  uint64_t id = 0;
  bool operator==(const OpSelect&) const = default;
};
struct OpClose {
  uint64_t id = 0;
  bool operator==(const OpClose&) const = default;
};
struct OpActive {
  uint64_t id = 0;
  uint64_t at = 0;
  bool operator==(const OpActive&) const = default;
};
using Op = std::variant<OpOpen, OpUpdate, OpSnapshot, OpSelect, OpClose, OpActive>;

Status decode(jrec::In in, Icon& out);
Status decode(jrec::In in, Snap& out);
Status decode(jrec::In in, Snapshot& out);
Status decode(jrec::In in, Tab& out);
Status decode(jrec::In in, TabSet& out);
Status decode(jrec::In in, Settings& out);
Status decode(jrec::In in, NodeStore& out);
Status decode(jrec::In in, Local& out);
// Operations come from parsed values only (commands and requests).
Status decode(jrec::In in, Op& out);

OJson to_json(const Icon& v);
OJson to_json(const Snap& v);
OJson to_json(const Tab& v);
OJson to_json(const TabSet& v);
OJson to_json(const Settings& v);
OJson to_json(const NodeStore& v);
OJson to_json(const Local& v);
OJson to_json(const Op& v);

// For the diagnostic log: `Icon { hash: "…", size: 16 }`, `Select { id: 2 }`; optional
// members show as None or Some(…).
std::string render(const Icon& v);
std::string render(const Op& v);

// The id of the tab an operation addresses.
uint64_t op_id(const Op& op);

}  // namespace korvel::tabs
