// Desktop notifications ("toasts"): the system form shows them through libnotify
// (org.freedesktop.Notifications on the session bus); MemoryNotifier is the stand-in for
// tests. The body is always shown as plain text: where the notification server reads
// markup it is escaped first, so a text can neither format the toast nor bring in links
// or pictures. The summary is never read as markup.
//
// Thread safety: show may be called from several threads at once. libnotify keeps
// process-wide state, so a process has one LibnotifyNotifier.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification and blocks until the notification server has taken it
  // (bounded by the bus call timeout). The error's message is the server's own reason.
  virtual Status show(std::string_view summary, std::string_view body) = 0;
};

class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}
  Status show(std::string_view summary, std::string_view body) override;

 private:
  std::mutex mu_;  // libnotify has no lock of its own
  std::string app_name_;
};

class MemoryNotifier final : public Notifier {
 public:
  struct Shown {
    std::string summary;
    std::string body;
    bool operator==(const Shown&) const = default;
  };
  Status show(std::string_view summary, std::string_view body) override;
  std::vector<Shown> shown() const;
  // While set, show fails with «отказано».
  void set_refusing(bool refusing);

 private:
  mutable std::mutex mu_;
  std::vector<Shown> shown_;
  bool refusing_ = false;
};

// `text` with &, <, >, ' and " written as entities.
std::string markup_escape(std::string_view text);

}  // namespace korvel
