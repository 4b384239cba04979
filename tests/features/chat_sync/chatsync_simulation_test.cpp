// Three devices of one user write at random and synchronise in random order over a
// channel that loses, repeats and delays requests; afterwards every copy is the same.
// The real stamp, merge, selection and batching run; the store, the task and the
// transport are reduced to what decides the outcome.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "features/chat/chat.h"
#include "features/chat_sync/chatsync_rules.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

const std::vector<std::string> kContacts = {"boris", "vera", "gleb"};

struct Device {
  std::map<std::string, Json> docs;
  std::map<size_t, uint64_t> marks;
  std::unique_ptr<SyncClock> clock = std::make_unique<SyncClock>();
  int64_t offset = 0;  // of the wall clock
  uint64_t changed = 0;
};

struct Request {
  size_t from, to;
  Json batch;
};

class Simulation {
 public:
  Simulation(uint32_t seed, std::optional<size_t> steps_back) : rng_(seed), steps_back_(steps_back) {
    devices_.resize(3);
    for (auto& d : devices_) d.changed = d.clock->issue(wall(d));
  }

  void run(int writes) {
    while (writes_ < writes) step();
    // The channel settles: what it still holds arrives, then every device syncs with
    // every other until a whole round changes nothing.
    settling_ = true;
    while (!delayed_.empty()) deliver_delayed(0);
    while (!pending_back_.empty()) sync_back();
    for (int round = 0; round < 10; ++round) {
      const auto before = snapshot();
      for (size_t a = 0; a < 3; ++a) {
        for (size_t b = 0; b < 3; ++b) {
          if (a != b) sync(a, b, /*reliable=*/true);
        }
      }
      if (snapshot() == before && round > 0) return;
    }
    ADD_FAILURE() << "no quiet round";
  }

  // Per device: each conversation as the devices must agree on it. A device whose wall
  // clock stepped back appends its own new messages at the end of its list while the
  // others place them by their earlier "at", so then the messages are compared by id.
  std::vector<Json> views() const {
    std::vector<Json> out;
    for (const auto& d : devices_) {
      Json v = Json::object();
      for (const auto& c : kContacts) {
        auto it = d.docs.find(c);
        if (it == d.docs.end()) {
          v[c] = Json{{"messages", Json::array()}, {"gone", Json::object()}, {"cleared", nullptr}};
          continue;
        }
        const Json& doc = it->second;
        Json msgs = Json::array();
        for (Json m : doc.value("messages", Json::array())) {
          m.erase("lts");
          m.erase("file");
          msgs.push_back(std::move(m));
        }
        if (steps_back_) {
          std::sort(msgs.begin(), msgs.end(), [](const Json& x, const Json& y) { return x["id"] < y["id"]; });
        }
        Json gone = Json::object();
        if (doc.contains("gone") && doc["gone"].is_object()) {
          for (auto g = doc["gone"].begin(); g != doc["gone"].end(); ++g) gone[g.key()] = (*g)["mts"];
        }
        v[c] = Json{{"messages", msgs},
                    {"gone", gone},
                    {"cleared", doc.contains("cleared") ? doc["cleared"]["mts"] : Json()}};
      }
      out.push_back(std::move(v));
    }
    return out;
  }

  int syncs = 0, lost = 0, repeated = 0, delayed_count = 0, messages_sent = 0;

 private:
  int64_t wall(const Device& d) const { return time_ + d.offset; }
  uint64_t now(Device& d) { return d.clock->issue(wall(d)); }
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::vector<Json> snapshot() const { return views(); }

  // The chat's update procedure: change, stamp, cap, store when changed.
  template <typename Change>
  void update(size_t di, const std::string& contact, Change change) {
    Device& d = devices_[di];
    Json doc = d.docs.contains(contact) ? d.docs[contact] : Json{{"version", 1}, {"messages", Json::array()}, {"unread", 0}};
    Json messages = doc["messages"];
    const Json old_list = messages;
    const Json old_gone = doc.value("gone", Json());
    const Json old_cleared = doc.value("cleared", Json());
    uint64_t unread = doc["unread"].get<uint64_t>();
    change(d, messages, unread, doc);
    const uint64_t t = now(d);
    chatsync_stamp_clocked(*d.clock, old_list, messages, doc, t);
    if (messages.size() > kChatMaxMessages) messages.erase(messages.begin(), messages.end() - kChatMaxMessages);
    if (messages == old_list && doc.value("gone", Json()) == old_gone && doc.value("cleared", Json()) == old_cleared &&
        unread == doc["unread"].get<uint64_t>()) {
      return;
    }
    doc["messages"] = messages;
    doc["unread"] = unread;
    d.docs[contact] = doc;
    d.changed = d.clock->issue(wall(d));
  }

  void step() {
    time_ += static_cast<int64_t>(1 + pick(20));
    if (steps_back_ && writes_ == static_cast<int>(*steps_back_) && !stepped_) {
      // Device 2 restarts with its wall clock an hour behind; its clock starts from its
      // largest mark, as a node's does.
      stepped_ = true;
      Device& d = devices_[2];
      d.offset = -3'600'000;
      uint64_t largest = 0;
      for (const auto& [dev, mark] : d.marks) largest = std::max(largest, mark);
      d.clock = std::make_unique<SyncClock>();
      d.clock->seed(largest);
      d.changed = now(d);
    }
    const size_t di = pick(3);
    const std::string contact = kContacts[pick(kContacts.size())];
    const size_t what = pick(100);
    if (what < 62) {
      write(di, contact, what);
      ++writes_;
    } else if (what < 80) {
      sync(di, (di + 1 + pick(2)) % 3, false);
    } else if (what < 88) {
      // A kick: every other device is asked and answers with its own changes.
      for (size_t o = 0; o < 3; ++o) {
        if (o != di) sync(o, di, false);
      }
    } else if (what < 94 && !pending_back_.empty()) {
      sync_back();
    } else if (!delayed_.empty()) {
      deliver_delayed(pick(delayed_.size()));
    }
  }

  void write(size_t di, const std::string& contact, size_t what) {
    const std::string fresh = "m" + std::to_string(next_id_++);
    const uint64_t at = static_cast<uint64_t>(std::max<int64_t>(0, wall(devices_[di])));
    const size_t choice = pick(1000);
    update(di, contact, [&](Device&, Json& msgs, uint64_t& unread, Json& doc) {
      auto any = [&]() -> Json* { return msgs.empty() ? nullptr : &msgs[pick(msgs.size())]; };
      if (what < 14) {
        chat_insert_in_order(msgs, {{"id", fresh}, {"kind", "text"}, {"text", fresh}, {"out", true}, {"ts", at},
                                    {"at", at}, {"state", "pending"}});
      } else if (what < 22) {
        // From the contact, to this device; now and then a file.
        Json m = {{"id", fresh}, {"text", fresh}, {"out", false}, {"ts", at}, {"at", at}};
        if (choice % 3 == 0) {
          m["kind"] = "file";
          m["file"] = {{"state", "wait"}};
        }
        chat_insert_in_order(msgs, std::move(m));
        ++unread;
      } else if (what < 32) {
        if (Json* m = any()) (*m)["text"] = "edit " + fresh;
      } else if (what < 40) {
        if (!msgs.empty()) msgs.erase(msgs.begin() + static_cast<std::ptrdiff_t>(pick(msgs.size())));
      } else if (what < 48) {
        if (Json* m = any()) (*m)["react"] = Json::array({choice % 2 ? "👍" : "❤"});
      } else if (what < 55) {
        if (Json* m = any()) {
          (*m)["rcpt_sent"] = {{"shown", true}};
          if (unread > 0) --unread;
        }
      } else if (what < 60) {
        // A local transfer step: the device's own file state only.
        for (auto& m : msgs) {
          if (m.value("kind", "") == "file") m["file"] = {{"state", choice % 2 ? "done" : "getting"}, {"n", choice}};
        }
      } else {
        msgs = Json::array();
        const uint64_t t = devices_[di].clock->issue(wall(devices_[di]));
        doc["cleared"] = {{"mts", t}, {"lts", t}};
        unread = 0;
      }
    });
    if (what >= 14 && what < 22 && choice % 2 == 1) {
      // The contact's postman reaches another of the user's devices too; that device stores
      // the message at its own time, so the two copies differ in "at" until a sync.
      const size_t other = (di + 1 + choice % 4 / 2) % 3;
      const uint64_t later = static_cast<uint64_t>(std::max<int64_t>(0, wall(devices_[other]))) + choice % 7;
      update(other, contact, [&](Device&, Json& msgs, uint64_t& unread, Json&) {
        chat_insert_in_order(msgs, {{"id", fresh}, {"text", fresh}, {"out", false}, {"ts", at}, {"at", later}});
        ++unread;
      });
    }
  }

  // One synchronisation from `a` towards `b`: the prepare step, then each batch over the
  // channel; the mark moves only when every batch was answered.
  void sync(size_t a, size_t b, bool reliable) {
    ++syncs;
    Device& d = devices_[a];
    const uint64_t mark = d.marks.contains(b) ? d.marks[b] : 0;
    if (mark != 0 && d.changed < mark) return;
    const uint64_t t0 = now(d);
    auto batches = chatsync_collect([]() -> Result<Json> {
      Json list = Json::array();
      for (const auto& c : kContacts) list.push_back({{"id", c}});
      return list;
    },
                                    [&d](std::string_view id) -> Result<Json> {
                                      auto it = d.docs.find(std::string(id));
                                      return it == d.docs.end() ? Json{{"messages", Json::array()}} : it->second;
                                    },
                                    mark);
    if (!batches) {
      ADD_FAILURE() << batches.error().message();
      return;
    }
    for (auto& batch : *batches) {
      messages_sent += static_cast<int>(chatsync_count_msgs({batch}));
      const size_t fate = reliable || settling_ ? 0 : pick(100);
      if (fate < 72) {
        serve(Request{a, b, batch});
      } else if (fate < 82) {
        ++lost;
        return;  // never arrived: no mark
      } else if (fate < 87) {
        serve(Request{a, b, batch});
        ++lost;
        return;  // arrived, the answer did not
      } else if (fate < 92) {
        ++repeated;
        serve(Request{a, b, batch});
        serve(Request{a, b, batch});
      } else {
        ++delayed_count;
        delayed_.push_back(Request{a, b, batch});  // arrives later, after other traffic
      }
    }
    d.marks[b] = t0;
  }

  // The receiving side: each entry merged in its own update, then a sync back.
  void serve(const Request& r) {
    Device& d = devices_[r.to];
    const uint64_t merge_time = static_cast<uint64_t>(std::max<int64_t>(0, wall(d)));
    for (const auto& entry : r.batch) {
      update(r.to, entry["contact"].get<std::string>(), [&](Device& dev, Json& msgs, uint64_t& unread, Json& doc) {
        chatsync_merge_clocked(*dev.clock, msgs, unread, doc, entry, merge_time);
      });
    }
    pending_back_.push_back({r.to, r.from});
  }

  // One of the synchronisations back that receivers started, in the order they began.
  void sync_back() {
    auto [x, y] = pending_back_.front();
    pending_back_.pop_front();
    sync(x, y, false);
  }

  void deliver_delayed(size_t i) {
    Request r = delayed_[i];
    delayed_.erase(delayed_.begin() + static_cast<std::ptrdiff_t>(i));
    serve(r);
  }

  std::mt19937 rng_;
  std::optional<size_t> steps_back_;
  bool stepped_ = false;
  bool settling_ = false;  // the channel no longer fails
  std::vector<Device> devices_;
  std::vector<Request> delayed_;
  std::deque<std::pair<size_t, size_t>> pending_back_;
  int64_t time_ = 1'800'000'000'000;
  int writes_ = 0;
  int next_id_ = 0;
};

TEST(ChatSyncSimulation, ThreeDevicesEndEqualAfterTenThousandWritesOverALossyChannel) {
  struct Case {
    const char* name;
    std::optional<size_t> steps_back;
  };
#ifdef __SANITIZE_ADDRESS__
  // A sanitizer build runs the JSON work about thirty times slower; 2,000 writes still
  // cross every fault of the channel many times.
  constexpr int kWrites = 2000;
#else
  constexpr int kWrites = 10000;
#endif
  for (const Case c : {Case{"steady clocks", std::nullopt}, Case{"one clock stepped back an hour", kWrites / 2}}) {
    const uint32_t seed = 20261227;
    Simulation sim(seed, c.steps_back);
    sim.run(kWrites);
    const auto views = sim.views();
    EXPECT_EQ(views[0], views[1]) << c.name << " seed " << seed;
    EXPECT_EQ(views[0], views[2]) << c.name << " seed " << seed;
    // The run did exercise the channel's faults.
    EXPECT_GT(sim.lost, 50) << c.name;
    EXPECT_GT(sim.repeated, 20) << c.name;
    EXPECT_GT(sim.delayed_count, 20) << c.name;
    size_t total = 0;
    for (const auto& [contact, conv] : views[0].items()) total += conv["messages"].size();
    EXPECT_GT(total, 0u) << c.name;  // something is left to compare after the last clear
  }
}

}  // namespace
}  // namespace korvel
