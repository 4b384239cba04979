// Boxes: a chat message reaches a contact whose devices are all off line through another
// device that keeps a sealed copy of it (a holder): one of the sender's own devices that
// is on line, or an always-on computer of another contact. Every device is depositor,
// holder and recipient at once over the peer protocol "korvel/box/1".
//
// Wire format of "korvel/box/1": one request per bi-directional stream, one framed JSON
// object each way (core/link/framed.h), keys in ascending byte order. "t" names the
// request: "box_put", "box_upd", "box_file", "box_msg", "box_get", "box_got", "box_done".
// A refusal is {"error": text}; a "box_msg" that the recipient will never take carries a
// "code" beside it: "not_contact" (the sender is no contact of the recipient) or
// "unreadable" (the copy does not open or is not the message it names). Raw file bytes
// follow the "box_file" request frame (from the depositor) and the "box_get" answer frame
// (from the holder), unframed, up to the end of that direction of the stream. A copy is
// named by its message id and its tag (32 lower-case hex digits made by the depositor);
// the file that travels is the message's attachment sealed in the chunked form of
// core/file_seal.h under box_key(contact key), with the message id as the file id.
//
// What other features use of it is below: the chat-file download fetches a held file
// copy with box_fetch_file and tells the holder with a "box_got" request through
// box_holder_connection; device_addr_from_json turns the message's "via" into the
// holder's address. The delivery feature reaches the deposit, the expiry pass, the
// notice after a direct delivery and the outbox view through PostmanBoxesApi, the chat
// the box state of queued messages through ChatBoxesApi; this feature publishes both.
//
// Thread safety: the functions below are coroutines for the workers of the async runtime;
// they take no lock and keep no state between calls. device_addr_from_json is a plain
// function of its argument.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/feature.h"
#include "platform/p2p/endpoint.h"
#include "platform/p2p/ticket.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

std::shared_ptr<const Feature> boxes_feature();

inline constexpr std::string_view kBoxAlpn = "korvel/box/1";

// Texts the download may meet as failures of the calls below.
inline constexpr std::string_view kBoxStealth = "режим невидимки — связи с устройствами нет";
inline constexpr std::string_view kBoxOtherFile = "файл у держателя другой";
inline constexpr std::string_view kBoxNoSuchFile = "такого файла у держателя нет";

// The connect address of a device named by a JSON object {"id", "ticket"}: the ticket's
// address when it parses and names that very id (or the object has no text "id"), else
// the bare id. «неверный ключ устройства» when neither gives a device key.
Result<p2p::NodeAddr> device_addr_from_json(const nlohmann::json& device);

// One request and its answer on a new stream of an open connection: opens the stream,
// writes the request frame, finishes the sending side and reads one answer frame. Sets no
// time limit; a failure of any step is returned with its own text.
asio::awaitable<Result<nlohmann::json>> box_exchange(p2p::Connection connection, nlohmann::json request);

// One request to a device on a connection of its own: fails with kBoxStealth (nothing
// attempted) while stealth mode is on; connects within 10 s («устройство не ответило за
// 10 с», «нет связи с устройством: …»); runs box_exchange within 20 s («устройство не
// ответило за 20 с»); closes the connection with code 0 and reason "done" in every case.
// An answer {"error": text} with a text becomes the failure of exactly that text (kind
// kRefused) with its code (older peers' texts map to the same codes); every other answer
// is returned as it came.
asio::awaitable<Result<nlohmann::json>> box_holder_connection(Link node, p2p::NodeAddr address,
                                                              nlohmann::json request);

// The largest sealed copy of a plain file of `plain` bytes in the chunked form:
// 4 + 44 · max(1, ⌈plain / 262,144⌉) + plain.
uint64_t box_sealed_size(uint64_t plain);

// Fetches the sealed copy of message `id` from a holder over `connection` (connected by
// the caller with kBoxAlpn, closed by it afterwards with code 0 and reason "done"), from
// byte `have` on, appending to `partial` (created when missing). `have` must equal the
// partial file's length when called; it is raised by every write, so that after a failure
// or a cancellation the caller knows how far the fetch got, and the next fetch resumes
// there. `contact` and `announced` (the plain size the message announced) fill the
// progress event {"type":"comm_filegot","id":contact,"msg":id,"got","size":announced},
// sent at most every 400 ms with "got" in plain bytes.
// Failures: a holder's {"error": text} as that text (kBoxNoSuchFile among them); a holder
// size of 0, below `have` or above box_sealed_size(announced) deletes the partial file,
// sets `have` to 0 and fails with kBoxOtherFile; a stream that ends early fails with
// «передача оборвалась (N из M байт)» and keeps what came; a file or stream failure with
// its own text. Bytes beyond the holder's size are dropped. Sets no time limit (the
// caller bounds it); takes 256 KiB of buffer whatever the file's size.
// REQUIRES: `have` outlives the call.
asio::awaitable<Status> box_fetch_file(p2p::Connection connection, std::string id, uint64_t& have,
                                       std::filesystem::path partial, Link node, std::string contact,
                                       uint64_t announced);

}  // namespace korvel
