// The local Cloud feature as other features see it: its published interface (CloudApi),
// the store documents that features keep their state in, its events and the texts its
// answers use. The Cloud's own parts (cloud_browse, cloud_keep, cloud_manage,
// cloud_nodes) are one module with it; every other feature uses only what is here.
//
// Without a PIN the node opens the local Cloud by itself at link start and on demand
// before a store document is used, through the device copy of its master key (or
// creates it with a device copy only). The device copy follows stealth mode: none while
// stealth mode is on, one otherwise. A lock of the browser and stealth mode close it.
//
// Thread rules: every call may come from any worker thread or the blocking pool and does
// its blocking file and key work on the caller's thread (the vault is synchronous); the
// Cloud-open lock covers only that work, never a log line, an event or a journal entry.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "core/link/feature.h"
#include "core/vault.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

// The feature as the host lists it: its state, its published interface and its start
// step, the Cloud's one opening at link start.
std::shared_ptr<const Feature> cloud_feature();

// ---- events ------------------------------------------------------------------------------

// The local Cloud was closed; the in-memory caches of what it holds are to be emptied.
struct CloudClosed {};
// This process opened the local Cloud (the postman writes it to the communication log,
// checks its queue and announces this device).
struct CloudOpened {};
// A copy on the own device `device` was not deleted when it was asked to (named `name`
// there), so that whoever keeps such copies asks again later.
struct CopyLeft {
  std::string device;
  std::string name;
};

// ---- store documents ---------------------------------------------------------------------

// A store document of the local Cloud, opened first when it can be without a PIN (null
// when it was never written); fails with the closed reason while the Cloud stays closed.
// REQUIRES: the node carries this feature.
Result<nlohmann::json> kv_get(LinkNode& node, std::string_view name);
// Writes a store document (compact JSON), under the same rule.
Status kv_put(LinkNode& node, std::string_view name, const nlohmann::json& value);
// Writes several store documents in one commit (all of them or none), under the same rule.
Status kv_put_many(LinkNode& node, std::span<const std::pair<std::string_view, const nlohmann::json*>> docs);
// kv_put_many of documents given as their compact text, written as they are.
Status kv_put_many_text(LinkNode& node, std::span<const std::pair<std::string_view, std::string_view>> docs);

// ---- texts -------------------------------------------------------------------------------

// Why the Cloud is closed (CloudApi::closed_reason answers one of these).
inline constexpr std::string_view kClosedStealthText = "режим невидимки — данные на устройстве закрыты";
inline constexpr std::string_view kClosedLockedText =
    "устройство заблокировано — разблокируйте его с другого своего устройства";
inline constexpr std::string_view kClosedHeadlessText = "у сервера нет локального Облака";
inline constexpr std::string_view kClosedPinText = kVaultClosedText;
inline constexpr std::string_view kClosedLastPinText =
    "локальное Облако закрыто — введите PIN последний раз: дальше данные открываются без него";
// Journal entries of the Cloud's key (the PIN side journals the second one itself).
inline constexpr std::string_view kCloudCreatedDeviceJournal =
    "Создано локальное Облако (зашифровано ключом устройства, без PIN)";
inline constexpr std::string_view kCloudCreatedPinJournal = "Создано локальное Облако (зашифровано, ключ под PIN)";
inline constexpr std::string_view kDeviceCopyDroppedJournal =
    "Режим невидимки: ключ устройства для Облака стёрт — данные откроет только PIN";
inline constexpr std::string_view kDeviceCopyStoredJournal =
    "Ключ Облака сохранён ключом устройства — при запуске PIN не спрашивается";

// ---- the published interface ---------------------------------------------------------------

// What the Cloud's views show of one file: its category ("photo", "image", "video",
// "audio", "doc", "other"), the photo facts of a photo (null otherwise) and a small
// JPEG of a picture, base64 (empty when none was made).
struct CloudFileLook {
  std::string category;
  nlohmann::json probe;
  std::string thumb_b64;
};

// Published by the Cloud. Any thread (see the file comment).
class CloudApi {
 public:
  virtual ~CloudApi() = default;

  // ---- opening and closing
  // True when the Cloud is open or could be opened or created now without a PIN. An
  // open Cloud answers at once; in stealth mode, while locked, while the settings'
  // "pin_required" holds (closed until the PIN is typed) and on a headless run it answers
  // false without touching the Cloud.
  virtual bool ensure_open(LinkNode& node) const = 0;
  // The text that tells the user why the Cloud is closed (first match wins): stealth,
  // locked, headless run, device copy present, PIN set, otherwise the plain PIN text.
  virtual std::string closed_reason(LinkNode& node) const = 0;
  // Opens the Cloud with its device copy when stealth is off, the browser is not locked
  // and the Cloud exists but is closed. True when it opened now. Takes the open lock.
  virtual bool open_device_key(LinkNode& node, bool locked, bool stealth_off) const = 0;
  // The lock that serialises opening and creating the Cloud; whoever opens it another
  // way (a PIN) holds it around the vault work only.
  virtual std::mutex& open_lock(LinkNode& node) const = 0;
  // What every opening sets off when the Cloud is open: the event CloudOpened and the
  // flush of files that waited for the Cloud. Nothing when closed. Only starts tasks.
  virtual void opened(LinkNode& node) const = 0;
  // Keeps the device copy in line with stealth mode: removed while stealth is on, added
  // otherwise (only while the Cloud is open). Nothing when the Cloud does not exist.
  virtual void keywrap_sync(LinkNode& node) const = 0;
  // Closes the Cloud (wiping the master key) and emits CloudClosed; also on a closed one.
  virtual void close(LinkNode& node) const = 0;

  // ---- what it holds
  // {"type":"tarni","kind":"changed"}: the Cloud views refresh.
  virtual void emit_changed(LinkNode& node) const = 0;
  // The drain, to its end: the move of local files to the storage devices, then on to
  // the joined family clouds; nothing while the Cloud is closed or another run works.
  virtual asio::awaitable<void> drain(Link node) const = 0;
  // The category a Cloud view shows for `name` in `folder` (its saved label first).
  virtual std::string file_category(LinkNode& node, const std::filesystem::path& folder,
                                    std::string_view name) const = 0;
  // How the Cloud's views show `file`; with `thumb` a picture gets its small JPEG
  // (`scratch` receives the private folder of a video frame). Blocking file and picture
  // work: call on the blocking pool, with the node kept alive.
  virtual CloudFileLook look(LinkNode& node, const std::filesystem::path& file, const std::filesystem::path& scratch,
                             bool thumb) const = 0;
  // Starts, without waiting, the thumbnail and preview of the photo or image `name` of
  // this device's Cloud folder on the blocking pool, so that later lists and previews find
  // them cached; other files get none. Any thread.
  virtual void prepare_previews(const Link& node, std::string name) const = 0;
  // The sub-kind that the name decides within `category` ("vector", "screenshot",
  // "sheet", "slides", "text"), or nothing.
  virtual std::optional<std::string_view> subkind(std::string_view name, std::string_view category) const = 0;
  // True when `name` is one plain component that the Cloud looks a file up by.
  virtual bool name_plain(std::string_view name) const = 0;
};

// Published by the Cloud: its store documents as the free functions above read and write
// them, for a feature that a test runs over a store of its own. Any thread.
class CloudStoreApi {
 public:
  virtual ~CloudStoreApi() = default;
  // kv_get, kv_put and kv_put_many.
  virtual Result<nlohmann::json> get(LinkNode& node, std::string_view name) const = 0;
  virtual Status put(LinkNode& node, std::string_view name, const nlohmann::json& value) const = 0;
  // All of them or none. A store that cannot write several in one commit answers
  // ErrorKind::kUnsupported and writes none (the local Cloud always can).
  virtual Status put_many(LinkNode& node,
                          std::span<const std::pair<std::string_view, const nlohmann::json*>> docs) const = 0;
  // Whether the Cloud is open now; opens nothing.
  virtual bool is_open(LinkNode& node) const = 0;
  // put and put_many of documents already in compact JSON text, for a caller that keeps
  // the text of what did not change instead of dumping a large document again. A store
  // that does not write text itself parses it and writes the value.
  virtual Status put_text(LinkNode& node, std::string_view name, std::string_view text) const {
    return put(node, name, TRY(json::parse(text)));
  }
  virtual Status put_many_text(LinkNode& node,
                               std::span<const std::pair<std::string_view, std::string_view>> docs) const {
    std::vector<nlohmann::json> values;
    values.reserve(docs.size());
    for (const auto& [name, text] : docs) values.push_back(TRY(json::parse(text)));
    std::vector<std::pair<std::string_view, const nlohmann::json*>> parsed;
    parsed.reserve(docs.size());
    for (size_t i = 0; i < docs.size(); ++i) parsed.emplace_back(docs[i].first, &values[i]);
    return put_many(node, parsed);
  }
};

// The interface on a node that its feature cannot work without (the PIN, the family
// Cloud); throws std::logic_error, a composition fault as a missing feature state is,
// when the node does not carry the Cloud. Others look it up with published<CloudApi>().
const CloudApi& cloud_api(LinkNode& node);

}  // namespace korvel
