// The init wizard: a confirm screen with the project id, then the scripted
// run on its own thread while the screen says so, then the outcome until a
// key is pressed.
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/diagview/errorview.h"
#include "cli/render/diagnostic.h"
#include "cli/tui/tui.h"
#include "commands/initcmd/initcmd.h"
#include "platform/fsutil/file.h"

namespace zv::initcmd {

namespace {

// The poll of the running init rides on the loop's timer messages under an
// id no text input uses.
constexpr int kPollID = -7001;
// At 20 ms between polls, the outcome shows at most about one tick after the run has stored it.
constexpr std::chrono::milliseconds kPollEvery{20};

// One background run. The thread is joined when the last model copy lets
// go of it.
struct Worker {
  // Guards done and result while the thread runs. cancel is set before the thread starts, so it
  // needs no lock.
  std::mutex mu;
  bool done = false;
  Result<initResult> result = Error::New("init: not run");
  std::function<void()> cancel;
  std::thread thread;

  // Destroying a joinable std::thread ends the process, so the join must come first. It waits for
  // RunInit to return and does not cancel it.
  ~Worker() {
    if (thread.joinable()) thread.join();
  }
};

// The phases only move forward: confirm, running, then done or failed. Enter on the confirm screen
// starts the run, and Poll picks the final phase.
enum class WizardPhase { confirm, running, done, failed };  // NOLINT(readability-identifier-naming)

// Captures what WriteInitAttention prints, so the wizard shows the same attention text as a string
// inside its done screen.
std::string AttentionText(const initResult& r, bool verbose) {
  class StringWriter : public io::Writer {
   public:
    Error Write(std::string_view s) override {
      buf.append(s);
      return Error();
    }
    std::string buf;
  } w;
  WriteInitAttention(w, r.DriftedFiles, r.Warnings, verbose);
  return w.buf;
}

// The model lives on the loop's thread; the run touches only the Worker and its own copy of the
// parameters. worker_ is a shared_ptr because a Worker, with its mutex and thread, cannot be
// copied along with the model.
class InitWizardModel : public tui::Model, public tui::Canceller {
 public:
  InitWizardModel(const ctx::Context& ctx, InitParams p, term::Theme theme)
      : ctx_(ctx), params_(std::move(p)), theme_(std::move(theme)) {}

  tui::Cmd Init() override { return {}; }

  tui::Cmd Update(const tui::Msg& msg) override {
    // Poll ticks are taken before the key check, since they are not key messages and would
    // otherwise be dropped, leaving the screen in the running phase.
    if (const auto* b = std::get_if<tui::BlinkMsg>(&msg); b && b->ID == kPollID) return Poll();
    const auto* key = std::get_if<tui::KeyMsg>(&msg);
    if (key == nullptr) return {};
    switch (phase_) {
      case WizardPhase::confirm:
        return ConfirmKey(*key);
      case WizardPhase::running:
        // The run cannot be abandoned half way by leaving the screen; an
        // interrupt is passed on to it and it stops at its next check.
        if (key->Name == "ctrl+c" && worker_ && worker_->cancel) worker_->cancel();
        return {};
      case WizardPhase::done:
      case WizardPhase::failed:
        return tui::Cmd::Quit();
    }
    return {};
  }

  std::string View() const override {
    const term::Theme& t = theme_;
    switch (phase_) {
      case WizardPhase::confirm:
        return ViewConfirm();
      case WizardPhase::running:
        return fmt::format("{} Initializing {} ...\n", t.Marker("info"), t.Path.Render(params_.Dir));
      case WizardPhase::done:
        return done_msg_;
      case WizardPhase::failed: {
        std::string s = fmt::format("{} Project initialization failed.\n", t.Marker("fail"));
        if (run_err_) {
          diagview::ErrorView v = diagview::DiagnosticErrorView(run_err_, params_.Verbose);
          s += fmt::format("    {}\n", v.Summary);
          if (!v.Hint.empty()) s += fmt::format("    -> {}\n", v.Hint);
        }
        s += "\n(press any key to exit)\n";
        return s;
      }
    }
    return "";
  }

  bool Cancelled() const override { return cancelled_; }
  const Error& RunErr() const { return run_err_; }

 private:
  // Only the confirm screen uses this. With no ID given and the folder /work/shop it shows "shop",
  // while params_.ProjectID stays empty and is passed to RunInit that way.
  std::string DefaultID() const {
    return !params_.ProjectID.empty() ? params_.ProjectID : pathx::Base(params_.Dir);
  }

  // Formerly viewConfirm.
  std::string ViewConfirm() const {
    const term::Theme& t = theme_;
    std::string s;
    s += t.Heading.Render("Zolvane: Initialize project") + "\n";
    s += t.Separator.Render(std::string(40, '-')) + "\n\n";
    s += fmt::format("  {} {}\n", t.Label.Render("Directory :"), t.Path.Render(params_.Dir));
    s += fmt::format("  {} {}\n\n", t.Label.Render("Project ID:"), t.Accent.Render(DefaultID()));
    s += "  Override project ID (leave blank to accept default):\n";
    s += fmt::format("  {} {}_\n\n", t.Accent.Render(">"), input_);
    if (params_.DryRun) s += fmt::format("{} Dry-run mode: no files will be written.\n", t.Marker("info"));
    if (params_.Force)
      s += fmt::format("{} Force mode: drifted files will be accepted.\n", t.Marker("warn"));
    s += "\n(Enter to confirm, q to cancel)\n";
    return s;
  }

  tui::Cmd ConfirmKey(const tui::KeyMsg& key) {
    // "q" leaves only before anything was typed, so an id may still hold
    // the letter.
    if (key.Name == "esc" || key.Name == "ctrl+c" || (key.Name == "q" && input_.empty())) {
      cancelled_ = true;
      return tui::Cmd::Quit();
    }
    if (key.Name == "enter") {
      // Spaces around the typed ID are cut. An answer of blanks alone counts as no answer and
      // keeps the ID from the command line.
      std::string id(strutil::TrimSpace(input_));
      if (!id.empty()) params_.ProjectID = id;
      phase_ = WizardPhase::running;
      Start();
      return tui::Cmd::Tick(kPollEvery, tui::BlinkMsg{kPollID, 0});
    }
    if (key.Name == "backspace") {
      // Removing one byte removes one whole character, because only one-byte key names and the
      // space are ever appended.
      if (!input_.empty()) input_.pop_back();
      return {};
    }
    if (key.Name == "space") {
      input_ += ' ';
    } else if (key.Name.size() == 1) {
      // The size check keeps named keys such as "esc" out of the ID, and multi-byte characters
      // with them.
      input_ += key.Name;
    }
    return {};
  }

  void Start() {
    worker_ = std::make_shared<Worker>();
    ctx::Cancellable c = ctx::WithCancel(ctx_);
    worker_->cancel = c.cancel;
    // The thread gets a plain pointer, not the shared_ptr: as last owner it would run ~Worker on
    // itself and try to join itself. The pointer stays valid because ~Worker joins before the
    // members go away.
    Worker* w = worker_.get();
    InitParams p = params_;
    worker_->thread = std::thread([w, p, run_ctx = c.ctx]() {
      Result<initResult> r = RunInit(run_ctx, p);
      std::lock_guard<std::mutex> lock(w->mu);
      // result is stored before done is set, both under the lock, so a poll that sees done also
      // sees the finished result.
      w->result = std::move(r);
      w->done = true;
    });
  }

  tui::Cmd Poll() {
    if (phase_ != WizardPhase::running || !worker_) return {};
    {
      std::lock_guard<std::mutex> lock(worker_->mu);
      // Each unfinished poll asks for exactly one more tick, so the chain of ticks ends by itself
      // once the run is done.
      if (!worker_->done) return tui::Cmd::Tick(kPollEvery, tui::BlinkMsg{kPollID, 0});
    }
    // After done the thread writes nothing more, so the result below is read without the lock.
    if (worker_->thread.joinable()) worker_->thread.join();
    if (!worker_->result.ok()) {
      run_err_ = worker_->result.error();
      phase_ = WizardPhase::failed;
    } else {
      done_msg_ = FormatDoneMsg(params_.Verbose, theme_, *worker_->result);
      phase_ = WizardPhase::done;
    }
    return {};
  }

  ctx::Context ctx_;
  InitParams params_;
  term::Theme theme_;
  WizardPhase phase_ = WizardPhase::confirm;
  std::string input_;
  std::string done_msg_;
  Error run_err_;
  bool cancelled_ = false;
  std::shared_ptr<Worker> worker_;
};

// An exit code already on the error is kept, such as 6 for drift; an error without one gets 1.
Error Coded(const Error& err) {
  if (errors::ExitCode(err)) return err;
  return err.WithExitCode(1);
}

}  // namespace

std::string FormatDoneMsg(bool verbose, const term::Theme& t, const initResult& r) {
  std::string s = fmt::format("{}{} project {} initialized at {}\n",
                              r.DryRun ? t.Faint.Render("[dry-run] ") : "", t.Marker("ok"),
                              t.Bold.Render(r.ProjectID), t.Path.Render(r.Dir));
  s += fmt::format("  {} {} files\n", t.Label.Render("Tracked :"), r.FilesTracked);
  s += fmt::format("  {} {} new files\n", t.Label.Render("Adopted :"), r.FilesAdopted);
  if (!r.Snapshot.empty())
    s += fmt::format("  {} {}\n", t.Label.Render("Snapshot:"), t.Faint.Render(r.Snapshot));
  s += AttentionText(r, verbose);
  s += "\n(press any key to exit)\n";
  return s;
}

Error RunTUI(const ctx::Context& ctx, io::Writer& out, io::Writer& err, const InitParams& p) {
  InitWizardModel model(ctx, p, term::DefaultTheme());
  tui::Final<InitWizardModel> fin = tui::Run(model);
  if (fin.Err) {
    // Without a terminal the wizard never ran, so the scripted run happens here, with the caller's
    // parameters and plain output to out.
    if (errors::Is(fin.Err, tui::ErrNotTTY())) {
      auto r = RunInit(ctx, p);
      if (!r.ok()) return Coded(r.error());
      return InitVM(*r, p.Verbose).ToPlain(out);
    }
    if (errors::Is(fin.Err, tui::ErrCancelled())) {
      (void)err.Write("[!] init cancelled by user\n");
      return fin.Err.WithExitCode(1);
    }
    return Errorf("init: tui: {}", fin.Err).WithExitCode(1);
  }
  // A failed run still ends the loop normally, so its error has to be fetched from the final model
  // to reach the exit code.
  if (fin.Model.RunErr()) return Coded(fin.Model.RunErr());
  return Error();
}

}  // namespace zv::initcmd
