#include "base/json_record.h"

#include <limits>

namespace korvel::jrec {
namespace {

using json::Json;
using json::OrderedJson;

// The byte offset of the last character read when reading of `in` stopped.
size_t offset_of(const In& in, At at) {
  const json::Span* sp = in.doc->span(*in.text_node);
  if (sp == nullptr) return 0;
  auto last = [](size_t end) { return end == 0 ? 0 : end - 1; };
  switch (at) {
    case At::kName: return last(sp->key_end);
    case At::kClose: return last(sp->end);
    case At::kValue: break;
  }
  bool container = in.text_node->is_array() || in.text_node->is_object();
  return container ? sp->begin : last(sp->end);
}

template <typename U>
Status decode_uint(In in, U& out, std::string_view expected) {
  return in.visit([&](const auto& j) -> Status {
    if (j.is_number_unsigned() || j.is_number_integer()) {
      bool negative = !j.is_number_unsigned() && j.template get<int64_t>() < 0;
      if (negative || j.template get<uint64_t>() > std::numeric_limits<U>::max())
        return std::unexpected(error_at(in, json::invalid_value_text(j, expected)));
      out = static_cast<U>(j.template get<uint64_t>());
      return {};
    }
    return std::unexpected(invalid_type(in, expected));
  });
}

template <typename J>
Json plain_of(const J& j) {
  if constexpr (std::is_same_v<J, Json>) {
    return j;
  } else {
    if (j.is_object()) {
      Json out = Json::object();
      for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = plain_of(it.value());
      return out;
    }
    if (j.is_array()) {
      Json out = Json::array();
      for (const auto& e : j) out.push_back(plain_of(e));
      return out;
    }
    return Json(j);
  }
}

}  // namespace

Error error_at(const In& in, std::string msg, At at) {
  if (in.from_text() && in.doc != nullptr)
    msg = json::with_position(msg, in.doc->position(offset_of(in, at)));
  return Error(ErrorKind::kParse, std::move(msg));
}

Error invalid_type(const In& in, std::string_view expected) {
  return error_at(in, in.visit([&](const auto& j) { return json::invalid_type_text(j, expected); }));
}

Status decode(In in, std::string& out) {
  return in.visit([&](const auto& j) -> Status {
    if (!j.is_string()) return std::unexpected(invalid_type(in, json::kExpectText));
    out = j.template get_ref<const std::string&>();
    return {};
  });
}

Status decode(In in, bool& out) {
  return in.visit([&](const auto& j) -> Status {
    if (!j.is_boolean()) return std::unexpected(invalid_type(in, json::kExpectBool));
    out = j.template get<bool>();
    return {};
  });
}

Status decode(In in, uint8_t& out) { return decode_uint(in, out, json::kExpectU8); }
Status decode(In in, uint32_t& out) { return decode_uint(in, out, json::kExpectU32); }
Status decode(In in, uint64_t& out) { return decode_uint(in, out, json::kExpectU64); }

Status decode(In in, Json& out) {
  out = in.visit([](const auto& j) { return plain_of(j); });
  return {};
}

Status read_record(In in, std::string_view name, std::span<const Field> fields, FieldSetter set) {
  return in.visit([&](const auto& j) -> Status {
    if (j.is_object()) {
      std::vector<bool> seen(fields.size(), false);
      for (auto it = j.begin(); it != j.end(); ++it) {
        size_t idx = fields.size();
        for (size_t i = 0; i < fields.size(); ++i) {
          if (fields[i].name == it.key()) {
            idx = i;
            break;
          }
        }
        if (idx == fields.size()) continue;  // unknown member: skipped with its value
        In member = in.child(it.value());
        if (seen[idx]) return std::unexpected(error_at(member, json::duplicate_field_text(it.key()), At::kName));
        seen[idx] = true;
        if (auto st = set(idx, member); !st) return st;
      }
      for (size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && fields[i].presence == Presence::kRequired)
          return std::unexpected(error_at(in, json::missing_field_text(fields[i].name), At::kClose));
      }
      return {};
    }
    if (j.is_array()) {
      const size_t n = j.size();
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i < n) {
          if (auto st = set(i, in.child(j[i])); !st) return st;
        } else if (fields[i].presence == Presence::kRequired) {
          return std::unexpected(error_at(
              in, json::invalid_length_text(i, json::expect_struct_len(name, fields.size())), At::kClose));
        }
      }
      if (n > fields.size()) {
        if (in.from_text())
          return std::unexpected(error_at(in.child(j[fields.size()]), std::string(json::kTrailingCharacters)));
        return std::unexpected(error_at(in, json::invalid_length_text(n, json::kExpectLonger)));
      }
      return {};
    }
    return std::unexpected(invalid_type(in, json::expect_struct(name)));
  });
}

}  // namespace korvel::jrec
