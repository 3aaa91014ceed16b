/*
 * Polls a reader for release events on a background thread and turns the new ones into notices.
 * Each poll reads a span that overlaps the last one, drops ids it already knows, stores the new
 * high-water mark, and hands what is left to delivery unless the user is attending. The polling
 * state is shared with callers under mu_, which is let go before the reader, the notifier or the
 * error callback runs.
 */
#include "gui/releasealerts/watcher.h"


namespace zv::releasealerts {

Option WithPollInterval(std::chrono::nanoseconds d) {
  return [d](Watcher& w) {
    if (d.count() > 0) w.pollInterval_ = d;
  };
}

Option WithClock(Clock clock) {
  return [clock = std::move(clock)](Watcher& w) {
    // The clock is called with mu_ held, so it must not call back into the watcher.
    if (clock) w.clock_ = clock;
  };
}

Watcher::Watcher(Reader reader, Notifier* notifier, std::function<void(const Error&)> on_error,
                 std::vector<Option> options)
    : reader_(std::move(reader)),
      notifier_(notifier),
      clock_([] { return std::chrono::system_clock::now(); }),
      onError_(on_error ? std::move(on_error) : [](const Error&) {}) {
  // Options run last so that they override the defaults set above.
  for (const Option& o : options) o(*this);
}

Watcher::~Watcher() { Stop(); }

int64_t Watcher::NowMS() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
}

void Watcher::Start(const ctx::Context& ctx) {
  ctx::Cancellable c = ctx::WithCancel(ctx);
  std::chrono::nanoseconds interval;
  {
    std::lock_guard<std::mutex> l(mu_);
    newestMS_ = NowMS();
    seenIDs_.clear();
    cancel_ = c.cancel;
    interval = pollInterval_;
  }
  loop_ = std::thread([this, run = c.ctx, interval] {
    // Ticks fall on whole intervals after the start; those a slow poll
    // overran are dropped, and polls never overlap.
    auto next = ctx::Clock::now() + interval;
    while (!run.Done()) {
      auto wait = next - ctx::Clock::now();
      if (wait.count() > 0 && run.SleepFor(wait)) break;
      if (run.Done()) break;
      Poll(run);
      auto now = ctx::Clock::now();
      // With a 5 s interval, a tick due at 10 s whose poll ends at 21 s moves next to 25 s; 15 and
      // 20 are skipped.
      do next += interval;
      while (next <= now);
    }
  });
}

void Watcher::Stop() {
  std::function<void()> cancel;
  std::thread loop;
  {
    std::lock_guard<std::mutex> l(mu_);
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    loop = std::move(loop_);
  }
  // Both calls stay outside mu_: the loop takes that lock in Poll, so joining while holding it
  // would deadlock. For the same reason Stop must not be called from the loop's own thread, where
  // the error callback runs.
  if (cancel) cancel();
  if (loop.joinable()) loop.join();
}

void Watcher::SetAttended(bool attended) {
  std::lock_guard<std::mutex> l(mu_);
  attendedUntil_ = attended ? clock_() + kAttendedFor : std::chrono::system_clock::time_point{};
}

void Watcher::Report(bool* flag, const Error& err) {
  bool first;
  {
    std::lock_guard<std::mutex> l(mu_);
    first = !*flag;
    *flag = true;
  }
  if (first) onError_(err);
}

void Watcher::Poll(const ctx::Context& ctx) {
  int64_t newest;
  std::map<std::string, int64_t> seen;
  {
    std::lock_guard<std::mutex> l(mu_);
    newest = newestMS_;
    seen = seenIDs_;
  }
  // With newest at 50000 the read starts at 40000, so a row stamped 45000 that landed late is
  // still found.
  Result<ReadResult> read = reader_(ctx, newest - kLookBackMS);
  if (!read.ok()) {
    Report(&loggedReadError_, read.error());
    return;
  }
  bool attended;
  {
    std::lock_guard<std::mutex> l(mu_);
    loggedReadError_ = false;
    auto now = clock_();
    attended = attendedUntil_ != std::chrono::system_clock::time_point{} && now < attendedUntil_;
    newest = newestMS_;
  }
  std::map<std::string, int64_t> next_seen;
  std::vector<operationalstore::SecretsAuditEvent> candidates;
  for (const operationalstore::SecretsAuditEvent& e : read->Events) {
    // Recorded ahead of the filters, so skipped events also count as seen and still move newest
    // forward.
    next_seen[e.ID] = e.CreatedAtMS;
    if (e.CreatedAtMS > newest) newest = e.CreatedAtMS;
    if (seen.count(e.ID) != 0) continue;
    // The user's own releases from this window, and local comparisons,
    // are nothing to be told about.
    if (e.Source == "desktop" || e.IsCompareCheck()) continue;
    candidates.push_back(e);
  }
  // Carries over ids that a cut read left out. The bound equals the start of the next read: with
  // newest at 50000, an id from 39999 can be forgotten, which keeps the map small.
  for (const auto& [id, at] : seen) {
    if (next_seen.count(id) == 0 && at >= newest - kLookBackMS) next_seen.emplace(id, at);
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    // Committed before delivery, so a release that passes while attended, or whose notice fails,
    // is not offered again by the next poll.
    newestMS_ = newest;
    seenIDs_ = std::move(next_seen);
    if (!read->More) overflowAnnounced_ = false;
  }
  if (!attended && (!candidates.empty() || read->More)) Deliver(ctx, candidates, read->More);
}

void Watcher::Deliver(const ctx::Context& ctx, const std::vector<operationalstore::SecretsAuditEvent>& candidates,
                      bool more) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (notifierUnsupported_) return;
  }
  size_t shown = std::min(candidates.size(), kNoticesPerPoll);
  for (size_t i = 0; i < shown; ++i) {
    if (ctx.Done()) return;
    NotifyOne(ctx, NoticeFromEvent(candidates[i]));
  }
  if (candidates.size() > kNoticesPerPoll) {
    if (ctx.Done()) return;
    // Six candidates give four notices and a summary of 2. The summary's plus sign already tells
    // of a cut read, so the overflow notice is left out.
    NotifyOne(ctx, SummaryNotice(static_cast<int64_t>(candidates.size() - kNoticesPerPoll), more));
    return;
  }
  if (!more) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (overflowAnnounced_) return;
    overflowAnnounced_ = true;
  }
  if (!ctx.Done()) NotifyOne(ctx, OverflowNotice());
}

void Watcher::NotifyOne(const ctx::Context& ctx, const Notice& n) {
  ctx::Cancellable limited = ctx::WithTimeout(ctx, kNotifyLimit);
  Error err = notifier_ != nullptr ? notifier_->Notify(limited.ctx, n) : ErrNotificationsUnsupported();
  limited.cancel();
  if (!err) {
    std::lock_guard<std::mutex> l(mu_);
    loggedDeliveryError_ = false;
    return;
  }
  if (errors::Is(err, ErrNotificationsUnsupported())) {
    bool first;
    {
      std::lock_guard<std::mutex> l(mu_);
      first = !notifierUnsupported_;
      // This flag is not cleared again, so later Deliver calls return at once.
      notifierUnsupported_ = true;
    }
    if (first) onError_(err);
    return;
  }
  Report(&loggedDeliveryError_, err);
}

}  // namespace zv::releasealerts
