#include "core/link/feature_records.h"

namespace korvel {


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
