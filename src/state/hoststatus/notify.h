// Desktop notifications of the host watcher: one when the verdict enters
// "hold" or "clean", again at most every five minutes while it lasts, and
// one "recovered" when it drops back to "throttle" or "go".
//
// The Notifier belongs to one watcher run and its single flow; its state is
// never stored, so a restarted watcher starts fresh and its first hold or
// clean always notifies. An "unknown" sample never replaces the last known
// verdict: it neither ends a hold nor announces a recovery. A failing sender
// is logged once per run and never stops the watcher.
//
// The sender of this build runs notify-send through `sh -c`, with the title
// and body only in the environment (ZV_NOTIFY_TITLE, ZV_NOTIFY_BODY), so no
// text of a report ever reaches a command line.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "state/hoststatus/report.h"

namespace zv::hoststatus {

using NotifySender =
    std::function<Error(const ctx::Context& ctx, const std::string& title, const std::string& body)>;

// What Observe decided.
struct NotifyDecision {
  bool Due = false;
  std::string Title;
  std::string Body;
};

// The longest body, in bytes; a cut never splits a UTF-8 sequence.
inline constexpr size_t kNotifyBodyMax = 240;
// How often a lasting hold or clean is repeated.
inline constexpr std::chrono::minutes kNotifyRepeat{5};

class Notifier {
 public:
  // An empty sender means SendDesktopNotification.
  explicit Notifier(NotifySender send = {}) : send_(std::move(send)) {}

  NotifyDecision Observe(const Report& report, std::chrono::system_clock::time_point now);
  // Observes and, when due, sends with a 10-second limit; the first send
  // failure is written to log as one line.
  void Notify(const ctx::Context& ctx, const Report& report,
              std::chrono::system_clock::time_point now,
              const std::function<void(const std::string&)>& log);

 private:
  NotifySender send_;
  std::string last_;
  std::chrono::system_clock::time_point lastSent_{};
  bool failed_ = false;
};

// The body of a hold or clean notification: the reasons, the busiest
// process, and what to do; at most kNotifyBodyMax bytes.
std::string NotifyBody(const Report& report);

// Shows one notification; "<run failure>: <captured output>" when the
// sender cannot start or fails.
Error SendDesktopNotification(const ctx::Context& ctx, const std::string& title,
                              const std::string& body);

}  // namespace zv::hoststatus
