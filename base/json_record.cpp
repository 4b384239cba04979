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

// Reads the elements of array `j` from index `skip` on as `fields` in order; `shape`
// names the expected record in the length errors. `count_members`: an over-long array
// is reported with the number of member values, from text as well.
template <typename J>
Status read_elements(const In& in, const J& j, size_t skip, const std::string& shape, std::span<const Field> fields,
                     const FieldSetter& set, bool count_members) {
  const size_t n = j.size() - skip;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i < n) {
      if (auto st = set(i, in.child(j[skip + i])); !st) return st;
    } else if (fields[i].presence == Presence::kRequired) {
      return std::unexpected(error_at(in, json::invalid_length_text(i, shape), At::kClose));
    }
  }
  if (n > fields.size()) {
    if (count_members) return std::unexpected(error_at(in, json::invalid_length_text(n, shape), At::kClose));
    if (in.from_text())
      return std::unexpected(error_at(in.child(j[skip + fields.size()]), std::string(json::kTrailingCharacters)));
    return std::unexpected(error_at(in, json::invalid_length_text(n, json::kExpectLonger)));
  }
  return {};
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
    if (j.is_array()) return read_elements(in, j, 0, json::expect_struct_len(name, fields.size()), fields, set, false);
    return std::unexpected(invalid_type(in, json::expect_struct(name)));
  });
}

Status read_tagged(In in, std::string_view name, std::string_view tag_key, std::span<const Variant> variants,
                   size_t& which, FieldSetter set) {
  return in.visit([&](const auto& j) -> Status {
    using J = std::decay_t<decltype(j)>;
    const J* tag = nullptr;
    if (j.is_object()) {
      auto it = j.find(std::string(tag_key));
      if (it != j.end()) tag = &*it;
    } else if (j.is_array()) {
      if (!j.empty()) tag = &j[0];
    } else {
      return std::unexpected(invalid_type(in, "internally tagged enum " + std::string(name)));
    }
    if (tag == nullptr) return std::unexpected(error_at(in, json::missing_field_text(tag_key), At::kClose));
    In tag_in = in.child(*tag);
    if (!tag->is_string()) return std::unexpected(invalid_type(tag_in, "variant identifier"));
    const std::string& text = tag->template get_ref<const std::string&>();
    which = variants.size();
    for (size_t i = 0; i < variants.size(); ++i) {
      if (variants[i].tag == text) {
        which = i;
        break;
      }
    }
    if (which == variants.size()) {
      std::string msg = "unknown variant `" + text + "`, expected one of ";
      for (size_t i = 0; i < variants.size(); ++i) msg += (i ? ", `" : "`") + std::string(variants[i].tag) + "`";
      return std::unexpected(error_at(tag_in, std::move(msg)));
    }
    const Variant& v = variants[which];
    const std::string shape = "struct variant " + std::string(v.name) + " with " + std::to_string(v.fields.size()) +
                              (v.fields.size() == 1 ? " element" : " elements");
    if (j.is_array()) return read_elements(in, j, 1, shape, v.fields, set, true);
    return read_record(in, v.name, v.fields, set);
  });
}

}  // namespace korvel::jrec
