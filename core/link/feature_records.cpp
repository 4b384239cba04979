#include "core/link/feature_records.h"

namespace korvel {

namespace zone {

Status decode(jrec::In in, Rec& out) {
  static constexpr jrec::Field kFields[] = {{"name"}, {"host"},    {"title"}, {"until"}, {"at"},
                                            {"n"},    {"removed"}, {"paid"},  {"by"},    {"sig"}};
  auto set = [&](size_t i, jrec::In v) -> Status {
    switch (i) {
      case 0: return decode(v, out.name);
      case 1: return decode(v, out.host);
      case 2: return decode(v, out.title);
      case 3: return decode(v, out.until);
      case 4: return decode(v, out.at);
      case 5: return decode(v, out.n);
      case 6: return decode(v, out.removed);
      case 7: return decode(v, out.paid);
      case 8: return decode(v, out.by);
      default: return decode(v, out.sig);
    }
  };
  return jrec::read_record(in, "Rec", kFields, set);
}

nlohmann::ordered_json to_json(const Rec& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = v.name;
  j["host"] = v.host;
  j["title"] = v.title;
  j["until"] = v.until;
  j["at"] = v.at;
  j["n"] = v.n;
  if (v.removed) j["removed"] = true;
  if (!v.paid.empty()) j["paid"] = v.paid;
  j["by"] = v.by;
  j["sig"] = v.sig;
  return j;
}

std::string rec_to_text(const Rec& v) { return json::dump_pretty(to_json(v)); }

Result<Rec> rec_from_text(std::string_view text) { return jrec::from_text<Rec>(text); }

}  // namespace zone

Status decode(jrec::In in, Notif& out) {
  static constexpr jrec::Field kFields[] = {{"id"}, {"title"}, {"body"}, {"url"}, {"ts"}};
  auto set = [&](size_t i, jrec::In v) -> Status {
    switch (i) {
      case 0: return decode(v, out.id);
      case 1: return decode(v, out.title);
      case 2: return decode(v, out.body);
      case 3: return decode(v, out.url);
      default: return decode(v, out.ts);
    }
  };
  return jrec::read_record(in, "Notif", kFields, set);
}

nlohmann::ordered_json to_json(const Notif& v) {
  return {{"id", v.id}, {"title", v.title}, {"body", v.body}, {"url", v.url}, {"ts", v.ts}};
}

}  // namespace korvel
