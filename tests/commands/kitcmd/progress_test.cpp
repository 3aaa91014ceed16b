#include "commands/kitcmd/progress.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "base/io/writer.h"

namespace zv::kitcmd {
namespace {

TEST(InstallProgressPresentation, ChosenOnceFromModeSwitchesAndTerminal) {
  struct Case {
    const char* name;
    render::Mode mode;
    bool suppressed, accessible, ansi;
    ProgressPresentation want;
    bool asks_terminal;
  };
  const Case cases[] = {
      {"json or quiet", render::Mode::Pretty, true, false, true, ProgressPresentation::kNone, false},
      {"plain output", render::Mode::Plain, false, false, true, ProgressPresentation::kPlain, false},
      {"accessible", render::Mode::Pretty, false, true, true, ProgressPresentation::kPlain, false},
      {"no ANSI terminal", render::Mode::Pretty, false, false, false, ProgressPresentation::kPlain,
       true},
      {"pretty on a terminal", render::Mode::Pretty, false, false, true,
       ProgressPresentation::kAnimated, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    EXPECT_EQ(ChooseProgressPresentation(c.mode, c.suppressed, c.accessible,
                                         [&] {
                                           asked = true;
                                           return c.ansi;
                                         }),
              c.want);
    EXPECT_EQ(asked, c.asks_terminal);
  }
}

TEST(InstallProgressReporter, PlainWritesALinePerStageAndNothingAfterStop) {
  io::StringWriter out;
  InstallProgressReporter r(ProgressPresentation::kPlain, out);
  r.Stage("Resolving kit source");
  r.Stage("");
  r.Stage("Writing Codex files");
  r.Stage("Writing Codex files");
  r.Stop();
  r.Stage("Finalizing installation");
  r.Stop();
  EXPECT_EQ(out.str(),
            "[i] Resolving kit source...\n[i] Writing Codex files...\n[i] Writing Codex files...\n");
}

TEST(InstallProgressReporter, NoneWritesNothing) {
  io::StringWriter out;
  InstallProgressReporter r(ProgressPresentation::kNone, out);
  r.Stage("Loading kit contents");
  r.Stop();
  EXPECT_EQ(out.str(), "");
}

// A ticker the test drives: each Tick lets the worker take one step, and
// waits until it took it.
class ManualTicker : public ProgressTicker {
 public:
  bool Next() override {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return pending_ > 0 || stopped_; });
    --waiting_;
    if (stopped_) return false;
    --pending_;
    return true;
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // Returns once the worker took the tick and is waiting for the next one.
  void Tick() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return waiting_ > 0; });
    ++pending_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return pending_ == 0 && waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0, waiting_ = 0;
  bool stopped_ = false;
};

// StringWriter is not meant for two writers at once; the reporter writes
// only under its own lock, and this one checks that nothing overlaps.
class GuardedWriter : public io::Writer {
 public:
  Error Write(std::string_view s) override {
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock()) << "two writes at once";
    text_ += s;
    return {};
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(InstallProgressReporter, TheSpinnerRedrawsInPlaceOnEachTickAndEndsWithOneNewline) {
  GuardedWriter out;
  ManualTicker* ticker = nullptr;
  std::chrono::milliseconds asked{0};
  InstallProgressReporter r(ProgressPresentation::kAnimated, out,
                            [&](std::chrono::milliseconds interval) {
                              asked = interval;
                              auto t = std::make_unique<ManualTicker>();
                              ticker = t.get();
                              return t;
                            });
  r.Stage("Preparing install");
  ASSERT_NE(ticker, nullptr);
  EXPECT_EQ(asked, std::chrono::milliseconds(120));
  ticker->Tick();
  r.Stage("Writing Claude Code files");
  ticker->Tick();
  ticker->Tick();
  ticker->Tick();
  r.Stop();
  r.Stop();
  const std::string e = "\r\x1b[2K";
  EXPECT_EQ(out.text(), e + "[|] Preparing install..." + e + "[/] Preparing install..." + e +
                            "[/] Writing Claude Code files..." + e +
                            "[-] Writing Claude Code files..." + e +
                            "[\\] Writing Claude Code files..." + e +
                            "[|] Writing Claude Code files...\n");
}

TEST(InstallProgressReporter, AStopBeforeAnyStageWritesNoNewline) {
  GuardedWriter out;
  InstallProgressReporter r(ProgressPresentation::kAnimated, out, [](std::chrono::milliseconds) {
    return std::make_unique<ManualTicker>();
  });
  r.Stop();
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace zv::kitcmd
