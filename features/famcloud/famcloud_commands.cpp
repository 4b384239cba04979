// The "fc_" commands (typed rows whose work runs as a task answering by one event), the
// family-Cloud code route and the interface the Cloud features use.
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/file_seal.h"
#include "core/link/prefix_commands.h"
#include "core/link/storage_labels.h"
#include "core/link/ui_events.h"
#include "core/service/commands.h"
#include "core/service/typed_command.h"
#include "core/vault_files.h"
#include "features/chat/chat.h"
#include "features/famcloud/famcloud.h"
#include "features/famcloud/famcloud_internal.h"
#include "features/home/home.h"

namespace korvel::famcloud {
namespace fs = std::filesystem;
namespace {

using Outcome = Result<std::optional<Json>>;

// The common frame of this feature's events. Commands with more to tell add their own fields to
// it, such as "items" or "blob".
Json fc_event(std::string_view kind, std::string_view id) { return Json{{"type", "fc"}, {"kind", kind}, {"id", id}}; }
Json toast(std::string_view text) { return Json{{"type", "toast"}, {"text", text}}; }

// A path below the data directory holds the core's own files; fc_put does not take them.
bool inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  // Links and ".." in the existing part of the path are resolved first, so a link that leads into
  // the folder is compared by its real place.
  const fs::path p = fs::weakly_canonical(path, ec);
  const fs::path f = fs::weakly_canonical(folder, ec);
  auto pi = p.begin();
  // The comparison goes by whole path components, not by text: "/data/korvel-old/a" is not inside
  // "/data/korvel", because "korvel-old" differs from "korvel". The folder itself counts as
  // inside.
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    // A folder written with a trailing slash ends in an empty component, which has nothing to
    // match.
    if (fi->empty()) continue;
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

// Gets a code and the cloud's description from one of two places, then sends them to the contact
// through the chat. With an empty `home` this device makes them itself; otherwise the named home
// device is asked and its answer is checked by offer_from_home.
asio::awaitable<Outcome> offer(Link node, std::string id, std::string contact, std::string home) {
  std::string code;
  Json cloud;
  if (home.empty()) {
    auto parts_r = co_await offer_parts(node, id);
    if (!parts_r) co_return std::unexpected(std::move(parts_r).error());
    Json parts = std::move(*parts_r);
    code = json::text_or_empty(parts, "ticket");
    cloud = parts.value("cloud", Json());
  } else {
    Json request{{"type", "fc_offer_parts"}, {"id", id}};
    auto answer_r = co_await home_request(node, home, std::move(request));
    if (!answer_r) co_return std::unexpected(std::move(answer_r).error());
    Json answer = std::move(*answer_r);
    std::tie(code, cloud) = CO_TRY(offer_from_home(answer));
  }
  // Null when the node has no chat feature; the command then fails as unsupported.
  ChatState* chat = node->feature_if<ChatState>();
  if (!chat) co_return fail(ErrorKind::kUnsupported, "отправка в Коммуникатор ещё не поддерживается в этой сборке");
  CO_TRY(chat_send_famcloud_offer(*chat, *node, contact, code, cloud));
  co_return std::optional<Json>(toast("Облако отправлено в Коммуникатор"));
}

}  // namespace

// Checks another device's answer before its code is passed on to a contact. The code must begin
// with "endpoint" and contain "?fc=", and "cloud" must be an object: "endpointX?fc=1" with an
// object passes, "endpointX" alone is refused. A missing "ev" becomes null and ends in the same
// refusal.
Result<std::pair<std::string, Json>> offer_from_home(const Json& answer) {
  const Json ev = answer.is_object() && answer.contains("ev") ? answer["ev"] : Json();
  std::string code = json::text_or_empty(ev, "ticket");
  Json cloud = ev.is_object() && ev.contains("cloud") ? ev["cloud"] : Json();
  if (!trim_unicode_space(code).starts_with("endpoint") || code.find("?fc=") == std::string::npos || !cloud.is_object()) {
    return fail(ErrorKind::kRefused, "дом не прислал код Облака");
  }
  // Only the check ignores surrounding space; the code is returned as it was received.
  return std::pair{std::move(code), std::move(cloud)};
}

namespace {

// The command's one event, or its failure with the feature's prefix and the whole chain.
asio::awaitable<void> command_task(Link node, asio::awaitable<Outcome> work) {
  // Three endings: a failure gives an error event, a value gives that event, and an empty optional
  // means success with nothing to announce.
  Outcome out = co_await std::move(work);
  if (!out) {
    emit_error(*node, fmt::format("Облако для Семьи: {:#}", out.error()), "famcloud");
  } else if (*out) {
    emit_ui_event(*node, std::move(**out));
  }
}

// The counterpart of command_task for a code that came through the code route: the text of a
// successful join is shown as a toast.
asio::awaitable<void> code_join_task(Link node, std::string code) {
  auto joined = co_await join(node, std::move(code));
  if (!joined) {
    emit_error(*node, fmt::format("Облако для Семьи: {:#}", joined.error()), "famcloud");
  } else {
    emit_ui_event(*node, toast(*joined));
  }
}

// Success here means only that the join was started. Its result, good or bad, arrives later as an
// event from code_join_task.
Status route_fc_code(CommandCall&, const Link& node, std::string text) {
  code_join_start(node, std::move(text));
  return {};
}

// Holds no state: each method passes on to the feature's functions and takes the node as an
// argument, so one object serves all callers.
class Api final : public FamcloudApi {
 public:
  // The namespace must be written out here and in the methods below that share a name with a
  // function of the feature. Inside the class the bare name finds the member first.
  asio::awaitable<void> drain(Link node) const override { co_await famcloud::drain(std::move(node)); }
  bool any_joined(LinkNode& node) const override { return !joined_list(node).empty(); }
  bool all_usable_listed(LinkNode& node, const std::vector<std::string>& ids) const override {
    return famcloud::all_usable_listed(node, ids);
  }
  std::string node_label(LinkNode& node, std::string_view id) const override { return famcloud::node_label(node, id); }
  asio::awaitable<Result<fs::path>> fetch(Link node, std::string node_id, std::string name) const override {
    // Taken in a statement of its own, because the call below moves `node` away and the order in
    // which arguments are evaluated is not fixed.
    const fs::path base = fetch_dir(*node);
    co_return co_await fetch_to(std::move(node), std::move(node_id), std::move(name), base);
  }
  asio::awaitable<Result<std::string>> put(Link node, std::string cloud_id, std::string path) const override {
    // The first empty argument is the name to show, so the file's own name is used, as with fc_put
    // without a name.
    co_return co_await famcloud::put(std::move(node), std::move(cloud_id), std::move(path), "", "");
  }
  asio::awaitable<Result<std::uint64_t>> delete_files(Link node, std::string node_id,
                                                      std::vector<std::string> names) const override {
    // A name that cannot be located is skipped; the node is asked even with no id found.
    std::vector<std::string> ids;
    // Names are located one after another, each with its own wait. The result can therefore hold
    // fewer ids than there are names.
    for (const std::string& name : names) {
      if (auto ref = co_await open_file(node, node_id, name)) ids.push_back(std::move(ref->object_id));
    }
    // open_file above gets the id as the caller gave it, while delete_objects and lists_forget get
    // it without the prefix: "fc:ab" becomes "ab", and an id without the prefix stays as it is.
    const std::string cloud_id = node_id.starts_with("fc:") ? node_id.substr(3) : node_id;
    auto n = co_await delete_objects(node, cloud_id, std::move(ids));
    // Done only after a successful request; a failure leaves the lists as they were.
    if (n) lists_forget(*node, cloud_id);
    co_return n;
  }
  asio::awaitable<std::vector<FamilyListing>> list_all(Link node, std::chrono::seconds limit) const override {
    // The order of the answers is kept. The records are loaded only after this wait, since each
    // Listed carries a record from before.
    std::vector<Listed> listed = co_await famcloud::list_all(node, limit);
    // The figures as the answers left them in the records.
    const std::vector<Joined> now = joined_load(*node);
    std::vector<FamilyListing> out;
    for (Listed& l : listed) {
      // Falls back to the record that came with the answer when the cloud is no longer among the
      // stored ones. `j` points into `l` or `now`, and both outlive the push below; only `rows` is
      // moved out of `l`.
      const Joined* j = &l.record;
      for (const Joined& r : now) {
        if (r.id == l.record.id) j = &r;
      }
      out.push_back({j->id, shown_name(j->node_name), j->quota, j->used, j->release, std::move(l.rows)});
    }
    co_return out;
  }
  Json rows_merge(LinkNode& node, Json first, Json second) const override {
    return famcloud::rows_merge(node, std::move(first), std::move(second));
  }
  std::vector<std::string> copies_of(LinkNode& node, const std::string& device, const std::string& name) const override {
    return famcloud::copies_of(node, device, name);
  }
  Json photo_rows(const Json& rows, std::size_t n) const override { return famcloud::photo_rows(rows, n); }
};

}  // namespace

namespace {

// ---- the arguments of the commands -------------------------------------------------------

struct NoArgs {
  // An empty tuple: the command reads no arguments.
  static constexpr auto fields() { return std::tuple{}; }
};
// A grant's id (the owner's commands) or a joined Cloud's id (the member's).
struct IdArgs {
  std::string id;
  // Ties each argument's name in the command to the member that receives it. The same list serves
  // a command started by its row and one that comes through dispatch.
  static constexpr auto fields() { return std::tuple{arg::text("id", &IdArgs::id)}; }
};
// The arguments of fc_grant, handed to grant_create as they were read; the quota is not converted
// on the way.
struct GrantArgs {
  std::string contact, fid, name;
  std::uint64_t quota_gb = 0;
  static constexpr auto fields() {
    return std::tuple{arg::text("contact", &GrantArgs::contact), arg::text("fid", &GrantArgs::fid),
                      arg::text("name", &GrantArgs::name), arg::count("quota_gb", 0, &GrantArgs::quota_gb)};
  }
};
struct QuotaArgs {
  std::string id;
  std::uint64_t quota_gb = 0;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &QuotaArgs::id), arg::count("quota_gb", 0, &QuotaArgs::quota_gb)};
  }
};
// `dev` is a device within the grant `id`; drop_device needs both.
struct DeviceArgs {
  std::string id, dev;
  static constexpr auto fields() { return std::tuple{arg::text("id", &DeviceArgs::id), arg::text("dev", &DeviceArgs::dev)}; }
};
// `node`: the home device that holds the grant; empty for this device.
struct OfferArgs {
  std::string id, contact, node;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &OfferArgs::id), arg::text("contact", &OfferArgs::contact),
                      arg::text("node", &OfferArgs::node)};
  }
};
// The code as entered. It goes to the same join() that the code route uses.
struct JoinArgs {
  std::string code;
  static constexpr auto fields() { return std::tuple{arg::text("code", &JoinArgs::code)}; }
};
// `name`: the name to show, the file's own when empty.
struct PutArgs {
  std::string id, path, name;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &PutArgs::id), arg::path("path", &PutArgs::path), arg::text("name", &PutArgs::name)};
  }
};
struct GetArgs {
  std::string id, blob, name;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &GetArgs::id), arg::text("blob", &GetArgs::blob), arg::text("name", &GetArgs::name)};
  }
};
// As many ids as one list of the pages holds; the storage node takes them in one request.
inline constexpr std::size_t kDeleteMax = 1000;
// "blobs" is read by the command itself, after the link check, so that a refusal carries
// the feature's prefix like every other failure of these commands.
struct DelArgs {
  std::string id;
  Json blobs;
  // "blobs" is kept as raw JSON of whatever type, so delete_list must check its shape.
  static constexpr auto fields() { return std::tuple{arg::text("id", &DelArgs::id), arg::value("blobs", &DelArgs::blobs)}; }
};

// A list whose every item is a text, else the empty list: one stray item must not leave
// the others to be deleted. A longer list than one request carries is refused, not cut.
Result<std::vector<std::string>> delete_list(const Json& blobs) {
  std::vector<std::string> out;
  // Something other than an array counts as an empty list, not as a failure.
  if (!blobs.is_array()) return out;
  // The length is checked before the items: 1000 entries pass, 1001 are refused whatever they
  // hold.
  if (blobs.size() > kDeleteMax) {
    return fail(ErrorKind::kLimit, "слишком много файлов для удаления: {} (не больше {})", blobs.size(), kDeleteMax);
  }
  for (const Json& item : blobs) {
    // What was collected so far is dropped as well: ["a", 5, "b"] gives an empty list, not "a" and
    // "b".
    if (!item.is_string()) return std::vector<std::string>{};
    out.push_back(item.get<std::string>());
  }
  return out;
}
// `meta`: the new description, sealed before it leaves this device.
struct MetaArgs {
  std::string id, blob;
  Json meta;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &MetaArgs::id), arg::text("blob", &MetaArgs::blob),
                      arg::value("meta", &MetaArgs::meta)};
  }
};

// ---- the work of each command: its one event, nothing, or the failure --------------------

asio::awaitable<Outcome> fc_state(Link node, NoArgs) { co_return std::optional<Json>(state_json(*node)); }

// Answers with the id of the new grant, which the other owner commands take as `id`.
asio::awaitable<Outcome> fc_grant(Link node, GrantArgs a) {
  const std::string made = CO_TRY(grant_create(*node, a.contact, a.fid, a.name, a.quota_gb));
  co_return std::optional<Json>(fc_event("granted", made));
}

// Success is silent: the empty optional makes command_task emit nothing. The other commands that
// return it behave the same way.
asio::awaitable<Outcome> fc_quota(Link node, QuotaArgs a) {
  CO_TRY(set_quota(*node, a.id, a.quota_gb));
  co_return std::optional<Json>();
}

// The event is built by ticket_task and passed on unchanged, without fc_event.
asio::awaitable<Outcome> fc_ticket(Link node, IdArgs a) {
  auto ev = co_await ticket_task(node, a.id);
  if (!ev) co_return std::unexpected(std::move(ev).error());
  co_return std::optional<Json>(std::move(*ev));
}

asio::awaitable<Outcome> fc_device(Link node, DeviceArgs a) {
  CO_TRY(drop_device(*node, a.id, a.dev));
  co_return std::optional<Json>();
}

asio::awaitable<Outcome> fc_release(Link node, IdArgs a) {
  // `done` false is not a failure: the command succeeded and the event carries the flag to the
  // page.
  const bool done = CO_TRY(grant_release(*node, a.id));
  Json ev = fc_event("release", a.id);
  ev["done"] = done;
  co_return std::optional<Json>(std::move(ev));
}

asio::awaitable<Outcome> fc_release_cancel(Link node, IdArgs a) {
  CO_TRY(release_cancel(*node, a.id));
  co_return std::optional<Json>();
}

// The arguments can be moved out because `a` is this coroutine's own copy.
asio::awaitable<Outcome> fc_offer(Link node, OfferArgs a) {
  co_return co_await offer(node, std::move(a.id), std::move(a.contact), std::move(a.node));
}

// Does the same as code_join_task, but returns its failure as an Outcome and leaves the reporting
// to command_task.
asio::awaitable<Outcome> fc_join(Link node, JoinArgs a) {
  auto text = co_await join(node, std::move(a.code));
  if (!text) co_return std::unexpected(std::move(text).error());
  co_return std::optional<Json>(toast(*text));
}

asio::awaitable<Outcome> fc_leave(Link node, IdArgs a) {
  auto text = co_await leave(node, a.id);
  if (!text) co_return std::unexpected(std::move(text).error());
  co_return std::optional<Json>(toast(*text));
}

// The rows go out under "items" with the cloud's id, by which the receiver can match the answer to
// its request.
asio::awaitable<Outcome> fc_list(Link node, IdArgs a) {
  auto rows = co_await list(node, a.id);
  if (!rows) co_return std::unexpected(std::move(rows).error());
  Json ev = fc_event("list", a.id);
  ev["items"] = std::move(*rows);
  co_return std::optional<Json>(std::move(ev));
}

// The path reader has refused a path that is not a full local one.
asio::awaitable<Outcome> fc_put(Link node, PutArgs a) {
  if (a.path.empty()) co_return fail(ErrorKind::kInvalid, "не выбран файл");
  std::error_code ec;
  // The form with an error code gives false for a missing or unreadable path and does not throw,
  // so those get the same refusal as a directory.
  if (!fs::is_regular_file(fs::path(a.path), ec)) co_return fail(ErrorKind::kInvalid, "«{}» — не файл", echo_cut(a.path));
  // Checked before put, so nothing of a refused file is uploaded.
  if (inside(a.path, node->data_dir)) co_return fail(ErrorKind::kDenied, "файлы из папки данных Korvel не выкладываются");
  auto blob = co_await put(node, a.id, a.path, a.name, "");
  if (!blob) co_return std::unexpected(std::move(blob).error());
  Json ev = fc_event("put", a.id);
  // The id of the object just stored, which fc_get, fc_meta and fc_del take to address it.
  ev["blob"] = std::move(*blob);
  co_return std::optional<Json>(std::move(ev));
}

asio::awaitable<Outcome> fc_get(Link node, GetArgs a) {
  // The requested name passes through safe_file_name before it becomes part of a path. The event
  // reports this resulting name, which may differ from the one asked for.
  const std::string name = safe_file_name(a.name);
  const fs::path dest = open_dir(*node) / name;
  // The event with the path is built only after get has succeeded, so a path is never announced
  // for a failed download.
  if (auto r = co_await get(node, a.id, a.blob, dest); !r) co_return std::unexpected(std::move(r).error());
  Json ev = fc_event("got", a.id);
  ev["blob"] = a.blob;
  ev["name"] = name;
  ev["path"] = path_to_text(dest);
  co_return std::optional<Json>(std::move(ev));
}

asio::awaitable<Outcome> fc_del(Link node, DelArgs a) {
  // An empty list is not stopped here; it goes on to delete_objects like a filled one.
  std::vector<std::string> blobs = CO_TRY(delete_list(a.blobs));
  auto n = co_await delete_objects(node, a.id, blobs);
  if (!n) co_return std::unexpected(std::move(n).error());
  Json ev = fc_event("deleted", a.id);
  // "blobs" repeats the ids that were asked for and "n" is the count delete_objects returned, so
  // the two need not agree. This is why the list is not moved into the call above.
  ev["blobs"] = std::move(blobs);
  ev["n"] = *n;
  co_return std::optional<Json>(std::move(ev));
}

asio::awaitable<Outcome> fc_meta(Link node, MetaArgs a) {
  // Gives both the key for sealing and the record that node_call needs. An id that is not found
  // ends the command before anything is sent.
  Found f = CO_TRY(joined_find(*node, a.id));
  // The object's id goes into the sealing next to the key, so it must be the same id that the
  // request names below.
  Result<std::string> sealed = famcloud_seal_meta(f.key, a.blob, a.meta);
  if (!sealed) co_return std::unexpected(std::move(sealed).error());
  // Only the sealed text is placed in the request; the plain `meta` stays in this coroutine.
  Json request{{"t", "meta"}, {"id", a.blob}, {"meta", std::move(*sealed)}};
  if (auto r = co_await node_call(node, f.record, std::move(request)); !r) co_return std::unexpected(std::move(r).error());
  co_return std::optional<Json>();
}

asio::awaitable<Outcome> fc_refresh(Link node, IdArgs a) {
  if (auto r = co_await refresh(node, a.id); !r) co_return std::unexpected(std::move(r).error());
  co_return std::optional<Json>();
}

// ---- the rows ----------------------------------------------------------------------------

template <typename A>
using Work = asio::awaitable<Outcome> (*)(Link, A);

// The row's handler: the work runs as a task of its own, which answers by its event.
template <typename A, Work<A> W>
Status start_row(CommandCall& call, const A& args) {
  // A failure here is returned to the caller at once, before a task exists; later failures come as
  // events.
  Link node = TRY(command_node(call));
  // W takes its arguments by value, so they are copied into the coroutine's frame. That is needed
  // because `args` is a reference that may be gone once this function has returned, while the task
  // still runs.
  spawn(node->executor, command_task(node, W(node, args)), "fc command");
  return {};
}

// The same work from arguments already read by the row (dispatch).
using Run = asio::awaitable<Outcome> (*)(Link, const CommandArgs&);
// Gives the work of each argument type one common signature, so that Table can keep them all in
// one vector.
template <typename A, Work<A> W>
asio::awaitable<Outcome> run_read(Link node, const CommandArgs& args) {
  return W(std::move(node), typed_args<A>(args));
}

// Two vectors joined by index. Rows must be added through add(), which extends both; a push to one
// alone would make dispatch run the wrong work.
struct Table {
  std::vector<CommandRow> rows;
  std::vector<Run> runs;  // runs[i] is the work of rows[i]

  // Every command needs the started link and passes both gates.
  template <typename A, Work<A> W>
  void add(std::string_view name) {
    // The row starts a task through start_row, while the entry below returns the work for the
    // caller to await. Both are made from the same A and W, so the two ways to a command cannot
    // differ in what they run.
    rows.push_back(typed_row<A, start_row<A, W>>(name, Gate::kBoth, BeforeLink::kShort));
    runs.push_back(run_read<A, W>);
  }
};

const Table& table() {
  // Built once on first use, which the language makes thread-safe for a local static, and const
  // afterwards. Worker threads can read it without a lock.
  static const Table t = [] {
    Table out;
    // Each line names the argument type, the work and the command. A type that does not match the
    // parameter of the work does not compile, but the name is plain text and is what dispatch
    // compares.
    out.add<NoArgs, fc_state>("fc_state");
    out.add<GrantArgs, fc_grant>("fc_grant");
    out.add<QuotaArgs, fc_quota>("fc_quota");
    out.add<IdArgs, fc_ticket>("fc_ticket");
    out.add<DeviceArgs, fc_device>("fc_device");
    out.add<IdArgs, fc_release>("fc_release");
    out.add<IdArgs, fc_release_cancel>("fc_release_cancel");
    out.add<OfferArgs, fc_offer>("fc_offer");
    out.add<JoinArgs, fc_join>("fc_join");
    out.add<IdArgs, fc_leave>("fc_leave");
    out.add<IdArgs, fc_list>("fc_list");
    out.add<PutArgs, fc_put>("fc_put");
    out.add<GetArgs, fc_get>("fc_get");
    out.add<DelArgs, fc_del>("fc_del");
    out.add<MetaArgs, fc_meta>("fc_meta");
    out.add<IdArgs, fc_refresh>("fc_refresh");
    return out;
  }();
  return t;
}

}  // namespace

// The span points into the static table and so stays valid until the program ends.
std::span<const CommandRow> command_rows() { return table().rows; }

// Runs a command by name and returns its Outcome to the caller, without emitting an event itself.
// `type` and `command` are taken by value because the coroutine may outlive the caller's strings.
asio::awaitable<Outcome> dispatch(Link node, std::string type, Json command) {
  const Table& t = table();
  for (std::size_t i = 0; i < t.rows.size(); ++i) {
    if (t.rows[i].name != type) continue;
    // The row's own description reads the arguments, so the rules are those of the typed command.
    // A bad argument ends here and the work does not start.
    auto args = read_command_args(t.rows[i], command);
    if (!args) co_return std::unexpected(std::move(args).error());
    // `args` lives in this frame until the work has ended.
    co_return co_await t.runs[i](std::move(node), *args);
  }
  co_return fail(ErrorKind::kInvalid, "неизвестная команда «{}»", echo_cut(type));
}

// Returns at once. An unknown name or a bad argument is found inside the task and so reaches the
// user as an error event, not as a return value.
void command_start(const Link& node, std::string type, Json command) {
  spawn(node->executor, command_task(node, dispatch(node, std::move(type), std::move(command))), "fc command");
}

// Returns at once; code_join_task owns the code and reports how the join ended.
void code_join_start(const Link& node, std::string code) {
  spawn(node->executor, code_join_task(node, std::move(code)), "fc code join");
}

namespace {

// What the kernel asks of this layer: the "fc_" names that are no row (each answers
// «неизвестная команда» with the feature's prefix) and the storage nodes' labels.
class KernelCommands final : public PrefixCommandRunner {
 public:
  void start(const Link& node, std::string type, Json command) const override {
    command_start(node, std::move(type), std::move(command));
  }
};
class KernelLabels final : public StorageNodeLabels {
 public:
  // The bare name finds the feature's function, because this class has no member called
  // node_label.
  std::string label(LinkNode& node, std::string_view id) const override { return node_label(node, id); }
};

}  // namespace

// One Api object is published under two interfaces, so users of the narrow Cloud port and of the
// full interface reach the same object.
void publish_api(FeatureSetup& setup) {
  auto api = std::make_shared<Api>();
  setup.publish<FamcloudApi>(api);
  setup.publish<CloudFamcloudApi>(api);
  setup.publish<PrefixCommandRunner>(std::make_shared<KernelCommands>());
  setup.publish<StorageNodeLabels>(std::make_shared<KernelLabels>());
  // The route's marker is the same "?fc=" that offer_from_home requires in a code; the two must
  // change together.
  setup.add_code_route(FeatureCodeRoute{"?fc=", route_fc_code});
}

}  // namespace korvel::famcloud
