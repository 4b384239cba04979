// Terminal records that the link layer reads and writes.
//
//   TermSess {"sid", "proto", "peer", "since"}   all four required, all four written
//   TermRec  {"sessions": [TermSess, ...]}       "sessions" written also when empty
//   Access   {"ssh", "rdp", "vnc", "web"}        the whole of "link_term.json", pretty
//
// TermRec is the "term" member of a device record; Access the terminal access flags.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.h"

namespace korvel {

// One live terminal session of a device.
struct TermSess {
  std::string sid;    // random hexadecimal id
  std::string proto;  // "ssh"
  std::string peer;   // the other end
  uint64_t since = 0; // Unix ms when opened

  bool operator==(const TermSess&) const = default;
};

// The terminal sessions of one device.
struct TermRec {
  std::vector<TermSess> sessions;

  bool operator==(const TermRec&) const = default;
};

// Which incoming terminal sessions this device allows.
struct Access {
  bool ssh = false;
  bool rdp = false;
  bool vnc = false;
  bool web = false;

  bool operator==(const Access&) const = default;
};

Status decode(jrec::In in, TermSess& out);
Status decode(jrec::In in, TermRec& out);
Status decode(jrec::In in, Access& out);

nlohmann::ordered_json to_json(const TermSess& v);
nlohmann::ordered_json to_json(const TermRec& v);
nlohmann::ordered_json to_json(const Access& v);

// "link_term.json": pretty text and its reader.
std::string access_to_text(const Access& v);
Result<Access> access_from_text(std::string_view text);

}  // namespace korvel
