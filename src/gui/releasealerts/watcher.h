// The release alerts watcher: while the desktop window runs, every secret
// released to an agent raises one operating-system notification.
//
// It polls the secrets audit ledger through a reader, looking back ten
// seconds past the newest release it saw (rows of one millisecond may land
// out of order), and remembers the ids it handled for as long, so a release
// is shown once. Releases the user made in this window and local value
// comparisons are never shown. A busy poll shows four notices and one
// summary; a read cut at the reader's limit is announced once per run of cut
// reads. While the page reports the user's attention, releases pass
// silently. A notifier that says the platform cannot show notifications is
// not called again after that delivery. Errors go to one callback, each
// kind once until it clears; nothing is shown to the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "gui/releasealerts/notifier.h"
#include "state/operationalstore/store.h"

namespace zv::releasealerts {

// Released events at or after since_ms, in the order to notify them, and
// whether the read was cut at its limit.
struct ReadResult {
  std::vector<operationalstore::SecretsAuditEvent> Events;
  bool More = false;
};
using Reader = std::function<Result<ReadResult>(const ctx::Context& ctx, int64_t since_ms)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::chrono::seconds kDefaultPollInterval{5};
inline constexpr int64_t kLookBackMS = 10000;
inline constexpr std::chrono::seconds kAttendedFor{30};
inline constexpr std::chrono::seconds kNotifyLimit{2};
inline constexpr size_t kNoticesPerPoll = 4;

class Watcher;
using Option = std::function<void(Watcher&)>;
// A poll interval above zero; otherwise the default stays.
Option WithPollInterval(std::chrono::nanoseconds d);
Option WithClock(Clock clock);

class Watcher {
 public:
  // notifier must outlive the watcher; on_error may be empty.
  Watcher(Reader reader, Notifier* notifier, std::function<void(const Error&)> on_error,
          std::vector<Option> options = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Begins at the current time with nothing remembered; the first poll
  // comes one interval later.
  void Start(const ctx::Context& ctx);
  // Cancels the loop and waits for it; harmless when not running.
  void Stop();
  void SetAttended(bool attended);

  // One poll now, on the caller's thread (the loop calls it on each tick).
  void Poll(const ctx::Context& ctx);

 private:
  friend Option WithPollInterval(std::chrono::nanoseconds d);
  friend Option WithClock(Clock clock);

  void Deliver(const ctx::Context& ctx, const std::vector<operationalstore::SecretsAuditEvent>& candidates,
               bool more);
  void NotifyOne(const ctx::Context& ctx, const Notice& n);
  void Report(bool* flag, const Error& err);
  int64_t NowMS() const;

  Reader reader_;
  Notifier* notifier_;
  Clock clock_;
  std::function<void(const Error&)> onError_;
  std::chrono::nanoseconds pollInterval_ = kDefaultPollInterval;

  std::mutex mu_;
  int64_t newestMS_ = 0;
  std::map<std::string, int64_t> seenIDs_;
  std::chrono::system_clock::time_point attendedUntil_{};
  bool loggedReadError_ = false;
  bool loggedDeliveryError_ = false;
  bool notifierUnsupported_ = false;
  bool overflowAnnounced_ = false;
  std::function<void()> cancel_;
  std::thread loop_;
};

}  // namespace zv::releasealerts
