// Managing the Cloud across own devices: deleting into the Trash of the device that holds
// a file, one Trash over all storage devices with restore and erase, labels, album sets,
// turning pictures, the upload of a file in pieces from the user interface and the
// routing of files the user picked.
//
// Every command task works device by device: this device's own Cloud folder directly,
// another own device through its request over "korvel/link/1" ("delete", "label",
// "turn" and the set and Trash requests, answered by the same operations there). Lists
// (Trash, sets) ask all reachable storage devices side by side, each bounded; a device
// whose last check failed is not asked. Change requests go one device after the other;
// each device that fails is one entry "«name»: text" of one error event.
//
// What other features give it is found on the node: the copies a listing recorded in
// family clouds (FamcloudApi) and the fresh preview after a turn (CloudBrowseApi); without
// them a delete reaches only the chosen copies and a turn shows no new preview.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/feature.h"
#include "core/service/commands.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;
struct ServiceState;

std::shared_ptr<const Feature> cloud_manage_feature();

// ---- texts and limits -------------------------------------------------------------------

inline constexpr std::chrono::seconds kTrashListLimit{8};
inline constexpr std::chrono::seconds kSetsListLimit{8};
inline constexpr std::chrono::seconds kTurnLimit{30};
// A change request (delete, label, set, Trash) to one device; generous, so that only a
// device that stopped answering runs into it.
inline constexpr std::chrono::seconds kChangeLimit{120};
inline constexpr std::string_view kNeedsUpdateText = "устройству нужно обновление";
inline constexpr std::string_view kTurnRefusedText =
    "Поворот в этом Облаке пока не сделан — только на компьютере, сервере и NAS";
inline constexpr std::string_view kTurnFailedText = "Картинку повернуть не вышло";
inline constexpr std::string_view kFamilyCloudMissingText = "Облако для Семьи ещё не поддерживается в этой сборке";
inline constexpr std::string_view kChatMissingText = "отправка файлов в переписку ещё не поддерживается в этой сборке";
inline constexpr std::string_view kPurgeItemsInvalidText = "неверный список записей Корзины — ничего не стёрто";
inline constexpr std::string_view kUploadNoIdText = "нет id загрузки";
inline constexpr std::string_view kUploadBrokenPieceText = "часть файла повреждена";
inline constexpr std::string_view kUploadLostText = "загрузка прервана — отправьте файл заново";

// One Cloud item of a command: the device that holds it and its name (or Trash id).
struct CloudItem {
  std::string device;
  std::string item;
};

// The storage devices that lists and whole-Cloud changes ask: this device first when it
// is stationary, then the own storage devices except those whose last check failed;
// `reached_only`: only those whose last check reached them (never-checked ones left out).
std::vector<std::string> cloud_manage_devices(LinkNode& node, bool reached_only = false);

// ---- deleting and the Trash -------------------------------------------------------------

// cloud_delete: every item goes to the Trash of each device that holds it; one toast
// «В Корзину: n» or the error «Удалено n; не удалось: …», then the overview.
asio::awaitable<void> cloud_delete_task(Link node, std::vector<CloudItem> items);
// The Trash of all storage devices as {"type":"link","kind":"cloud_trash",…}.
asio::awaitable<void> cloud_trash_gather(Link node);
// cloud_restore (restore) and cloud_purge; `items` nothing: restore nothing / empty every
// reachable Trash.
asio::awaitable<void> cloud_trash_task(Link node, bool restore, std::optional<std::vector<CloudItem>> items);

// ---- labels, sets and turns -------------------------------------------------------------

asio::awaitable<void> cloud_label_task(Link node, std::vector<CloudItem> items, std::optional<std::string> cat,
                                       std::optional<std::string> sub);
// The sets of all storage devices merged by kind and name, as {"type":"link",
// "kind":"cloud_sets","sets":[…]}.
asio::awaitable<void> cloud_sets_gather(Link node);
asio::awaitable<void> cloud_sets_task(Link node, std::string op, std::string kind, std::string name, std::string to,
                                      std::vector<CloudItem> items, bool files);
// Merges one device's listed sets into `merged` (see cloud_sets_gather).
void cloud_sets_merge(nlohmann::json& merged, const nlohmann::json& listed, const std::string& device);
asio::awaitable<void> cloud_rotate_task(Link node, std::string device, std::string name, std::string cat, int64_t by);

// ---- upload and picked files ------------------------------------------------------------

// The upload id of a command: its ASCII letters and digits, at most 32.
std::string upload_id_of(std::string_view raw);
// The file name of an upload: 150 characters at most, separators and control characters
// as "_", trimmed; "file" when nothing (or only "." or "..") is left.
std::string upload_file_name(std::string_view raw);
// One piece of a cloud_upload command (runs on the dispatcher's thread). A piece may say
// where its bytes belong ("offset", a count): a piece past the start of an upload this
// core does not hold (it restarted meanwhile), or one that does not continue the file,
// is refused with kUploadLostText and nothing is written. The last piece before link
// start fails at once with «связь ещё запускается — попробуйте через пару секунд», the
// assembled file left in its upload folder (and, for the Cloud, the journal entry made).
// A file for a chat goes with {"text","media","duration","wave"} of the last piece.
Status cloud_upload_from_ui(ServiceState& state, const nlohmann::json& command);

std::span<const CommandRow> cloud_manage_command_rows();

}  // namespace korvel
