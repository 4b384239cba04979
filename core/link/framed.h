// Framed JSON messages: the framing of every peer protocol's bi-directional streams.
//
// Wire format (messages may follow one another directly on one stream direction):
//   offset 0, 4 bytes: body length, unsigned 32-bit big-endian
//   offset 4, length bytes: one JSON value, UTF-8; white space around it is allowed
// Receivers accept at most kFrameMax (8 MiB) body bytes. Bodies written here are compact
// JSON with object members in ascending byte order of their keys. There is no version,
// type, checksum or end marker; raw bytes may follow a message on the same stream.
//
// Neither call sets a time limit or keeps state; each takes its stream half exclusively
// for the duration of the call. After a failed or abandoned call the stream is out of
// step and the caller drops it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "base/json.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

inline constexpr std::size_t kFrameMax = 8'388'608;

// Writes one framed message: header and body, in two writes. A write failure is returned
// with the stream's own text. Does not finish the stream. A value whose compact text is
// longer than kFrameMax is refused before anything is written («сообщение длиннее 8 МиБ»):
// no receiver would take it, and it would leave the stream out of step.
asio::awaitable<Status> send_json(p2p::SendStream& send, const json::Json& value);

// send_json, then finishes the stream: the one answer of a request stream.
asio::awaitable<Status> send_json_last(p2p::SendStream& send, const json::Json& value);

// Reads one framed message and returns its value, consuming exactly the header and the
// body. Failures: "чтение: stream finished early (N bytes read)" or "чтение: " + the
// stream's error; «слишком длинный заголовок» for a length above `max_len` (checked before
// anything is reserved or read); the JSON reader's message for a body that is not one JSON
// value. A key repeated in an object keeps its later value. `max_len` above kFrameMax is
// taken as kFrameMax.
asio::awaitable<Result<json::Json>> recv_json(p2p::RecvStream& recv, std::size_t max_len = kFrameMax);

// One request on a new bi-directional stream of `conn`: the framed request out (the
// stream finished), one framed answer back; no time limit.
asio::awaitable<Result<json::Json>> request_on_stream(p2p::Connection conn, json::Json request);

// The frame of `value`: header and compact body, as send_json writes it.
std::string frame_bytes(const json::Json& value);

}  // namespace korvel
