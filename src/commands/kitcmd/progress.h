// Which stage a kit install has reached, told on standard error while it
// runs: one "[i] <stage>..." line per stage, or on a terminal one spinner
// line redrawn in place. The install run only names its stages (through
// InstallRequest::progress); the command makes the reporter, and stops it before
// anything else is written, so later output starts on a fresh line.
//
// A kit install's spinner (kitcmd/progress.h, on a pretty terminal only)
// redraws its line from one ticker thread; every write, the stage's and the
// tick's, happens under the reporter's lock, and Stop ends the ticker and
// joins the thread before the command writes its report.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/io/writer.h"
#include "cli/render/renderer.h"

namespace zv::kitcmd {

enum class ProgressPresentation { kNone, kPlain, kAnimated };

// Under --json or --quiet nothing; plain unless the output is pretty, the
// accessibility switch is off and the stream is a terminal that takes ANSI
// sequences (asked only when the first two did not decide).
ProgressPresentation ChooseProgressPresentation(render::Mode mode, bool suppressed,
                                                bool accessible,
                                                const std::function<bool()>& supports_ansi);

// The animation's clock. Next blocks until the next tick and returns true,
// or returns false once Stop was called.
class ProgressTicker {
 public:
  virtual ~ProgressTicker() = default;
  virtual bool Next() = 0;
  virtual void Stop() = 0;
};
using ProgressTickerFactory =
    std::function<std::unique_ptr<ProgressTicker>(std::chrono::milliseconds interval)>;
// Ticks every interval of the steady clock.
std::unique_ptr<ProgressTicker> NewStandardProgressTicker(std::chrono::milliseconds interval);

class InstallProgressReporter {
 public:
  // A null factory means the standard ticker.
  InstallProgressReporter(ProgressPresentation presentation, io::Writer& out,
                          ProgressTickerFactory factory = nullptr);
  ~InstallProgressReporter();
  InstallProgressReporter(const InstallProgressReporter&) = delete;
  InstallProgressReporter& operator=(const InstallProgressReporter&) = delete;

  // An empty stage does nothing; so does any stage after Stop.
  void Stage(const std::string& stage);
  // Ends all output; a started spinner gets its closing newline. Again:
  // nothing.
  void Stop();

 private:
  void Redraw();  // under mu_
  void Work();

  const ProgressPresentation presentation_;
  io::Writer& out_;
  ProgressTickerFactory factory_;
  std::mutex mu_;
  std::string stage_;
  unsigned frame_ = 0;
  std::unique_ptr<ProgressTicker> ticker_;
  std::thread worker_;
  bool started_ = false;
  bool stopped_ = false;
};

// The reporter of one install command: ZOLVANE_A11Y exactly "1" is the
// accessibility switch; the writer's file, when it has one, is asked about
// ANSI sequences.
std::unique_ptr<InstallProgressReporter> NewInstallProgressReporter(render::Mode mode,
                                                                    bool suppressed,
                                                                    io::Writer& out);

}  // namespace zv::kitcmd
