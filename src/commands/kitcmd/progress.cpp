/*
 * Tells which stage an install has reached, either as plain lines or as one spinner line redrawn
 * in place. The form is chosen once, before the reporter exists, and stays fixed for its life. The
 * stage calls and a worker thread share the stage text, the frame count and the stop flag under
 * the reporter's mutex, while the ticker sleeps on a mutex of its own. The worker starts with the
 * first animated stage and ends when the ticker is stopped, after which the reporter joins it.
 */
#include "commands/kitcmd/progress.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "cli/term/capabilities.h"
#include "platform/env/env.h"

namespace zv::kitcmd {

ProgressPresentation ChooseProgressPresentation(render::Mode mode, bool suppressed,
                                                bool accessible,
                                                const std::function<bool()>& supports_ansi) {
  if (suppressed) return ProgressPresentation::kNone;
  if (mode != render::Mode::Pretty || accessible) return ProgressPresentation::kPlain;
  if (!supports_ansi || !supports_ansi()) return ProgressPresentation::kPlain;
  return ProgressPresentation::kAnimated;
}

namespace {

class StandardTicker : public ProgressTicker {
 public:
  explicit StandardTicker(std::chrono::milliseconds interval)
      : interval_(interval), next_(std::chrono::steady_clock::now() + interval) {}
  bool Next() override {
    std::unique_lock<std::mutex> lock(mu_);
    // True comes back only once stopped_ is set; a timeout gives false and counts as a tick. The
    // predicate sends a spurious wake-up back to waiting.
    if (cv_.wait_until(lock, next_, [this] { return stopped_; })) return false;
    // A late wake-up does not make up the ticks it missed.
    next_ = std::max(next_ + interval_, std::chrono::steady_clock::now());
    return true;
  }
  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set under the mutex, so a waiter between its check and its sleep cannot miss the
      // notification.
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point next_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

constexpr std::chrono::milliseconds kSpinnerInterval{120};

}  // namespace

std::unique_ptr<ProgressTicker> NewStandardProgressTicker(std::chrono::milliseconds interval) {
  return std::make_unique<StandardTicker>(interval);
}

InstallProgressReporter::InstallProgressReporter(ProgressPresentation presentation, io::Writer& out,
                                                 ProgressTickerFactory factory)
    : presentation_(presentation), out_(out), factory_(std::move(factory)) {
  if (!factory_) factory_ = NewStandardProgressTicker;
}

InstallProgressReporter::~InstallProgressReporter() { Stop(); }

void InstallProgressReporter::Stage(const std::string& stage) {
  if (stage.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_ || presentation_ == ProgressPresentation::kNone) return;
  stage_ = stage;
  if (presentation_ == ProgressPresentation::kPlain) {
    (void)out_.Write("[i] " + stage + "...\n");
    return;
  }
  if (!started_) {
    started_ = true;
    // Work reads ticker_ without the lock, so the ticker must exist before the thread starts.
    ticker_ = factory_(kSpinnerInterval);
    worker_ = std::thread([this] { Work(); });
  }
  Redraw();
}

void InstallProgressReporter::Redraw() {
  static constexpr char kGlyphs[] = {'|', '/', '-', '\\'};
  // Clearing the whole line first keeps a shorter stage from leaving the tail of a longer one
  // behind.
  std::string line = "\r\x1b[2K[";
  line += kGlyphs[frame_ % 4];
  line += "] " + stage_ + "...";
  (void)out_.Write(line);
}

void InstallProgressReporter::Work() {
  while (ticker_->Next()) {
    std::lock_guard<std::mutex> lock(mu_);
    // A tick may already have been granted when Stop set the flag; this check keeps it from
    // drawing again.
    if (stopped_) return;
    ++frame_;
    Redraw();
  }
}

void InstallProgressReporter::Stop() {
  bool animated = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    animated = presentation_ == ProgressPresentation::kAnimated && started_;
  }
  // The lock is released by now: the worker takes it after a tick, and joining while holding it
  // would deadlock.
  if (ticker_) ticker_->Stop();
  if (worker_.joinable()) worker_.join();
  if (animated) {
    std::lock_guard<std::mutex> lock(mu_);
    (void)out_.Write("\n");
  }
}

std::unique_ptr<InstallProgressReporter> NewInstallProgressReporter(render::Mode mode,
                                                                    bool suppressed,
                                                                    io::Writer& out) {
  const bool accessible = env::Lookup("ZOLVANE_A11Y") == "1";
  const int fd = out.Fd();
  auto presentation = ChooseProgressPresentation(mode, suppressed, accessible, [fd] {
    return fd >= 0 && term::SupportsANSI(fd);
  });
  return std::make_unique<InstallProgressReporter>(presentation, out);
}

}  // namespace zv::kitcmd
