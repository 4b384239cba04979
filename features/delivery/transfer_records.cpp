/*
 * Converts the transfer queue and the pending requests to and from JSON, and loads and saves them
 * as transit.json. Loading parses the document, drops entries that do not read while counting
 * them, keeps a copy of the file if any were dropped, and then resets the statuses of transfers
 * that were under way. Saving copies both lists under their locks and writes them from the copies.
 * One field list drives both reading and writing of an item, so the two directions cannot drift
 * apart.
 */
#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/record_fields.h"
#include "base/utf8.h"
#include "core/link/loaders.h"
#include "core/link/node.h"
#include "core/link/state_writer.h"
#include "features/delivery/delivery_internal.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Missing fields and fields of the wrong type share this one error.
Error bad(std::string_view what, std::string_view key) {
  return Error(ErrorKind::kParse, fmt::format("{}: поле «{}» отсутствует или неверного типа", what, key));
}

// The record's one field list, in its written order. Required members are the ones it
// always had; the last five are written only when they hold something.
constexpr auto tritem_fields() {
  using jrec::Presence;
  using jrec::Write;
  using T = TrItem;
  // The order here is also the meaning of the array form, where values are matched by place.
  // Inserting or moving a field would make older array records read wrongly, so new ones belong at
  // the end and must not be required if old records are to load.
  return std::tuple{jrec::field("id", &T::id, Presence::kRequired),
                    jrec::field("batch", &T::batch, Presence::kRequired),
                    jrec::field("dir", &T::dir, Presence::kRequired),
                    jrec::field("name", &T::name, Presence::kRequired),
                    jrec::field("size", &T::size, Presence::kRequired),
                    jrec::field("done", &T::done, Presence::kRequired),
                    jrec::field("status", &T::status, Presence::kRequired),
                    jrec::field("peer", &T::peer),
                    jrec::field("error", &T::error),
                    jrec::field("ts", &T::ts, Presence::kRequired),
                    jrec::field("qname", &T::qname, Presence::kDefaulted, Write::kUnlessEmpty),
                    jrec::field("announced", &T::announced, Presence::kDefaulted, Write::kUnlessEmpty),
                    jrec::field("hash", &T::hash, Presence::kDefaulted, Write::kUnlessEmpty),
                    jrec::field("have", &T::have, Presence::kDefaulted, Write::kUnlessEmpty),
                    jrec::field("note", &T::note, Presence::kDefaulted, Write::kUnlessEmpty)};
}

// One member's value by its field's type; false for a value of another type (which
// counts as missing).
bool read_value(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
// A negative or fractional number is refused like a string would be, and out stays unchanged.
bool read_value(const Json& v, uint64_t& out) {
  auto n = json_unsigned(v);
  if (n) out = *n;
  return n.has_value();
}
bool read_value(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const Json& e : v) {
    // One element that is not a string rejects the whole list. Elements added before it stay in
    // out, which does no harm here because tritem_from_json then discards the item.
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

// A record is an object, or an array of its field values in field order.
Result<Pending> pending_from_json(const Json& v) {
  const Json* peer = nullptr;
  const Json* req = nullptr;
  if (v.is_array()) {
    if (v.size() > 2) return fail(ErrorKind::kParse, "Pending: лишние значения");
    if (v.size() > 0) peer = &v[0];
    if (v.size() > 1) req = &v[1];
  } else if (v.is_object()) {
    if (auto it = v.find("peer"); it != v.end()) peer = &*it;
    if (auto it = v.find("req"); it != v.end()) req = &*it;
  } else {
    return fail(ErrorKind::kParse, "Pending: не объект");
  }
  if (!peer || !peer->is_string()) return std::unexpected(bad("Pending", "peer"));
  if (!req) return std::unexpected(bad("Pending", "req"));
  return Pending{peer->get<std::string>(), *req};
}

Ordered item_ordered(const TrItem& t) { return jrec::write_fields(t, tritem_fields()); }

// The elements of `list` that `read` accepts, in order; the others are counted.
template <typename Read>
auto records_of(const Json& list, Read read, std::size_t* skipped) {
  std::vector<typename decltype(read(list))::value_type> out;
  if (!list.is_array()) return out;
  for (const Json& v : list) {
    auto record = read(v);
    if (record) {
      out.push_back(std::move(*record));
    } else if (skipped) {
      // The counter is added to and not reset, so one counter can serve several lists. A null
      // pointer means that the caller does not want the count.
      ++*skipped;
    }
  }
  return out;
}

// Keeps a copy of a file in which some entries did not read, beside it, so that the next
// save (which writes only the entries that did) loses nothing.
void keep_partial_copy(const fs::path& path, std::size_t skipped, Environment& env) {
  fs::path copy = path;
  // The time in the name keeps copies from different loads apart. Failure to copy is only logged,
  // so loading goes on with the entries that were read.
  copy += fmt::format(".broken-{}", env.clock()->unix_ms());
  std::error_code ec;
  fs::copy_file(path, copy, fs::copy_options::skip_existing, ec);
  env.log(fmt::format("transit: в {} пропущено повреждённых записей: {}{}", path_to_text(path.filename()), skipped,
                      ec ? fmt::format(" (копию сохранить не удалось: {})", ec.message())
                         : fmt::format(" — копия файла: {}", path_to_text(copy.filename()))));
}

}  // namespace

std::optional<uint64_t> json_unsigned(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // The library keeps a number built from a signed C++ integer as signed even when it is positive,
  // so 5 may arrive in either form. Both give 5, while -1 and 5.0 give nothing.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

TrItem tritem_clone(const TrItem& item) { return item; }

bool tritem_finished(const TrItem& item) { return item.status == "done" || item.status == "canceled"; }

Json tritem_to_json(const TrItem& item) {
  const Ordered ordered = item_ordered(item);
  Json o = Json::object();
  // The ordered and the plain JSON types differ, so each value passes through text. The result no
  // longer keeps the written field order, as the plain type sorts its keys.
  for (auto it = ordered.begin(); it != ordered.end(); ++it) o[it.key()] = Json::parse(json::dump_compact(*it));
  return o;
}

Result<TrItem> tritem_from_json(const Json& v) {
  const auto fields = jrec::field_table(tritem_fields());
  // An object by its keys, or an array of the values in field order; a value missing at
  // the array's end is missing as a key would be.
  if (!v.is_object() && !v.is_array()) return fail(ErrorKind::kParse, "TrItem: не объект");
  // An array may be shorter than the field list but not longer. The tenth field, ts, is required,
  // so nine values fail and ten can succeed, with the rest left at their defaults.
  if (v.is_array() && v.size() > fields.size()) return fail(ErrorKind::kParse, "TrItem: лишние значения");
  TrItem t;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view key = fields[i].name;
    const Json* value = nullptr;
    if (v.is_array()) {
      if (i < v.size()) value = &v[i];
    } else if (auto it = v.find(key); it != v.end()) {
      value = &*it;
    }
    if (!value) {
      if (fields[i].presence == jrec::Presence::kRequired) return std::unexpected(bad("TrItem", key));
      // A missing optional field keeps the default from the fresh TrItem.
      continue;
    }
    TRY(jrec::read_field_with(tritem_fields(), t, i, [&](auto& member) -> Status {
      if (!read_value(*value, member)) return std::unexpected(bad("TrItem", key));
      return {};
    }));
  }
  return t;
}

std::vector<TrItem> tritem_deserialize(const Json& list, std::size_t* skipped) {
  return records_of(list, tritem_from_json, skipped);
}

std::vector<Pending> transfer_pending_deserialize(const Json& list, std::size_t* skipped) {
  return records_of(list, pending_from_json, skipped);
}

// A broken document or a list of the wrong type fails the whole load, whereas a bad entry inside a
// list is only skipped. An empty object or array gives two empty lists.
Result<TransferSaved> transfer_saved_visit_map(std::string_view text) {
  Json doc = TRY(json::parse(text));
  if (!doc.is_object() && !doc.is_array()) {
    return fail(ErrorKind::kParse, "{}", json::invalid_type_text(doc, "struct Saved"));
  }
  if (doc.is_array() && doc.size() > 2) return fail(ErrorKind::kParse, "Saved: лишние значения");
  // Its two lists by key, or by place in an array; a missing one is empty.
  const char* const keys[] = {"items", "pending"};
  const Json* lists[2] = {nullptr, nullptr};
  for (std::size_t i = 0; i < 2; ++i) {
    if (doc.is_array()) {
      if (i < doc.size()) lists[i] = &doc[i];
    } else if (auto it = doc.find(keys[i]); it != doc.end()) {
      lists[i] = &*it;
    }
    if (lists[i] && !lists[i]->is_array()) {
      return fail(ErrorKind::kParse, "{}: {}", keys[i], json::invalid_type_text(*lists[i], "a sequence"));
    }
  }
  TransferSaved out;
  // Both calls add to the same counter: one bad item and two bad pending entries give skipped = 3.
  if (lists[0]) out.items = tritem_deserialize(*lists[0], &out.skipped);
  if (lists[1]) out.pending = transfer_pending_deserialize(*lists[1], &out.skipped);
  return out;
}

std::string transfer_saved_text(const std::vector<TrItem>& items, const std::vector<Pending>& pending) {
  // Uses the ordered type so that fields are written in the order they are added, with items
  // before pending, matching the places the array form expects.
  Ordered doc = Ordered::object();
  Ordered list = Ordered::array();
  for (const auto& t : items) list.push_back(item_ordered(t));
  doc["items"] = std::move(list);
  Ordered waiting = Ordered::array();
  for (const auto& p : pending) {
    Ordered o = Ordered::object();
    o["peer"] = p.peer;
    o["req"] = Ordered::parse(json::dump_compact(p.req));
    waiting.push_back(std::move(o));
  }
  doc["pending"] = std::move(waiting);
  return json::dump_pretty(doc);
}

// Meant for a queue just loaded, when no transfer can be running yet. An outgoing item goes back
// to waiting so that it can be sent again, and an incoming one becomes an error that can be
// retried. Other statuses stay as they were.
void transfer_repair(std::vector<TrItem>& items) {
  for (TrItem& t : items) {
    if (t.status != "sending" && t.status != "receiving") continue;
    if (t.dir == "out") {
      t.status = "waiting";
    } else {
      t.status = "error";
      // Only a file this device receives waits to be continued; an item of another
      // direction keeps the error it had.
      if (t.dir == "in") t.error = std::string(kTransferInterrupted);
    }
  }
}

std::filesystem::path transfer_file(const DeliveryState& st) { return st.data_dir / "transit.json"; }

std::shared_ptr<DeliveryState> delivery_state_load(const fs::path& data_dir, Environment& to) {
  auto st = std::make_shared<DeliveryState>();
  st->data_dir = data_dir;
  const fs::path path = transfer_file(*st);
  std::size_t skipped = 0;
  TransferSaved saved = json_file_or_default<TransferSaved>(
      path,
      [&](std::string_view text) -> Result<TransferSaved> {
        auto r = transfer_saved_visit_map(text);
        if (r) skipped = r->skipped;
        return r;
      }, TransferSaved{}, nullptr, &to);
  // Has to run before anything saves the queue, because a save replaces the file with the readable
  // entries alone. No locks are needed in this function, as the new state is not yet shared.
  if (skipped > 0) keep_partial_copy(path, skipped, to);
  transfer_repair(saved.items);
  st->items = std::move(saved.items);
  st->pending = std::move(saved.pending);
  return st;
}

void transfer_save(LinkNode& node) {
  DeliveryState* st = delivery_state(node);
  if (!st) return;
  // Handed over as a function, so the lists are copied when state_file_save calls it and not
  // before.
  auto snapshot = [st] {
    std::vector<TrItem> items;
    std::vector<Pending> pending;
    {
      std::lock_guard lock(st->items_mu);
      items = st->items;
      // Both locks are held together so that the file shows the two lists at one moment. Code that
      // needs both must take items_mu first, as here, or two threads could wait for each other.
      // The text is built after both are released, which keeps the queue free during the slower
      // formatting.
      std::lock_guard lock2(st->pending_mu);
      pending = st->pending;
    }
    return transfer_saved_text(items, pending);
  };
  // The in-memory queue stays authoritative; the next save tries again.
  if (auto saved = state_file_save(transfer_file(*st), snapshot); !saved) {
    node.env->log(fmt::format("transit: transit.json не записан: {:#}", saved.error()));
  }
}

}  // namespace korvel
