/*
 * Builds the `analytics` command tree and runs its handlers over an index service made anew for
 * each run. The status handler reads one Status and renders it. The five lifecycle commands share
 * one handler, which makes a plan, shows it or asks about it, and calls Apply only after --yes or
 * a typed yes. View models carry the outcome, so JSON, plain and pretty output come from the same
 * data. Files the index leaves out reach a shared, locked log through a callback and are reported
 * on stderr after Apply.
 */
#include "commands/analyticscmd/analyticscmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <istream>
#include <memory>
#include <mutex>
#include <vector>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "base/strutil/terminal.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "commands/readframe/readframe.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::analyticscmd {
namespace {

using analyticsindex::Plan;
using analyticsindex::ScanResult;
using analyticsindex::Status;
using cmdtree::Command;

class StatusVM : public render::ViewModel {
 public:
  explicit StatusVM(Status s) : s_(std::move(s)) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("analytics.status", s_.ToJSON()).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(StatusText(s_)); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override {
    return out.Write(StatusText(s_));
  }

 private:
  Status s_;
};

// One view serves both the preview and the applied result. RunMutation fills it in stages: the
// plan first, the scan for enable, then applied and status together once Apply has succeeded.
class PlanVM : public render::ViewModel {
 public:
  Plan plan;
  bool applied = false;
  Status status;  // zero until applied
  // Holds data only when has_scan is true; otherwise ToJSON omits the scan key and Text hands
  // PlanText a null pointer.
  ScanResult scan;
  bool has_scan = false;

  Result<json::Value> ToJSON() const override {
    json::Object o;
    o.Set("applied", applied);
    o.Set("plan", plan.ToJSON());
    if (has_scan) o.Set("scan", scan.ToJSON());
    // Written for a preview too, where it is still the default Status, so a reader of the JSON has
    // to check applied first.
    o.Set("status", status.ToJSON());
    return render::WrapJSON("analytics.plan", json::Value(std::move(o))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Text()); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return out.Write(Text()); }

 private:
  std::string Text() const { return PlanText(plan, applied, status, has_scan ? &scan : nullptr); }
};

// The files the index left out, each once, in the order first told; the
// scans may tell from several threads.
struct SkipLog {
  std::mutex mu;
  std::vector<analyticsindex::SkippedSource> seen;
  void Add(const analyticsindex::SkippedSource& s) {
    std::lock_guard<std::mutex> l(mu);
    if (std::find(seen.begin(), seen.end(), s) == seen.end()) seen.push_back(s);
  }
};

// The log is behind a shared pointer because the callback given to the service keeps its own
// reference, so it stays valid for as long as that callback exists.
struct Built {
  std::shared_ptr<analyticsindex::Service> service;  // NOLINT(readability-identifier-naming)
  std::shared_ptr<SkipLog> skipped = std::make_shared<SkipLog>();
};

// Names every file left out on stderr, with their count.
void WarnSkipped(Command& c, SkipLog& log) {
  std::lock_guard<std::mutex> l(log.mu);
  if (log.seen.empty()) return;
  std::string text;
  for (const analyticsindex::SkippedSource& s : log.seen)
    text +=
        fmt::format("warning: analytics: left out {}: {}\n", strutil::TerminalSafe(s.path), s.why);
  text += fmt::format("warning: analytics: {} file(s) left out\n", log.seen.size());
  (void)c.ErrOrStderr().Write(text);
}

// Formerly newService.
Result<Built> NewService() {
  // Both homes must resolve before a service is made, since the index configuration is derived
  // from the two together.
  auto home = readframe::Home(env::ProductHome());
  if (!home.ok()) return Errorf("analytics: resolve Zolvane home: {}", home.error());
  auto claude = readframe::Home(env::TranscriptHome(runtimeinfo::kClaudeCode));
  if (!claude.ok()) return Errorf("analytics: resolve Claude home: {}", claude.error());
  analyticsindex::Config cfg = analyticsindex::DefaultIndexConfig(*home, *claude);
  Built b;
  cfg.OnSkipped = [log = b.skipped](const analyticsindex::SkippedSource& s) { log->Add(s); };
  b.service = analyticsindex::NewIndexService(*home, cfg);
  return b;
}

std::unique_ptr<render::Renderer> RendererFor(Command& c) {
  flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
  return render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
}

// Exit 1; under --json the error envelope is written here.
Error Fail(Command& c, const Error& err) {
  Error coded = err.WithExitCode(1);
  flags::UniversalFlags uf = flags::FromCmd(c);
  return render::EmitError(RendererFor(c).get(), uf.JSON, coded);
}

// Building the service is the one step with its own failure path here; GetStatus returns a plain
// Status, so whatever it finds is rendered as a result.
Error RunStatus(Command& c) {
  auto built = NewService();
  if (!built.ok()) return Fail(c, built.error());
  Status s = built->service->GetStatus(c.Context());
  return RendererFor(c)->Render(StatusVM(std::move(s)));
}

// One line from standard input; yes only for "y" or "yes".
bool Confirmed(Command& c, std::string_view op) {
  (void)c.ErrOrStderr().Write(fmt::format("Apply analytics {}? [y/N]: ", op));
  std::string line;
  // The eof test means that an answer has to end in a newline: "y" followed directly by the end of
  // input counts as no, while " YES \n" is trimmed and lowered to "yes" and agrees.
  if (!std::getline(io::Stdin(), line) || io::Stdin().eof()) return false;
  std::string answer = strutil::ToLower(strutil::TrimSpace(line));
  return answer == "y" || answer == "yes";
}

// Runs one lifecycle change as plan, optional scan, consent, apply and render. Without consent
// nothing past the preview happens, and the way consent was missing decides the exit code:
// declining the prompt ends with the plain preview, whereas a run that could not ask ends with
// exit code 3.
Error RunMutation(Command& c, const std::string& op) {
  auto built = NewService();
  if (!built.ok()) return Fail(c, built.error());
  analyticsindex::Service& svc = *built->service;
  const ctx::Context ctx = c.Context();
  auto plan = svc.MakePlan(ctx, op);
  if (!plan.ok()) return Fail(c, plan.error());
  PlanVM vm;
  vm.plan = *plan;
  // Only enable previews the source roots; the scan runs before the question so that a declined or
  // unasked preview can list them.
  if (op == "enable") {
    vm.scan = svc.Scan(ctx);
    vm.has_scan = true;
  }
  flags::UniversalFlags uf = flags::FromCmd(c);
  bool apply = uf.Yes;
  // The prompt appears only when none of --yes, --json and --no-interactive is set. With --json
  // alone, for example, apply stays false and the code below renders the preview and returns 3.
  if (!uf.Yes && !uf.JSON && !uf.NoInteractive) {
    if (!Confirmed(c, op)) return RendererFor(c)->Render(vm);
    apply = true;
  }
  if (!apply) {
    // A failure to render takes precedence over the exit code 3 result, so a caller that sees 3
    // knows the preview was written.
    if (Error err = RendererFor(c)->Render(vm)) return err;
    return Error::New("analytics preview complete; re-run with --yes to apply").WithExitCode(3);
  }
  // Apply receives the ID of the plan made above rather than the operation name, which ties the
  // change to the plan the user was shown.
  auto [status, err] = svc.Apply(ctx, vm.plan.PlanID);
  // Comes before the error check so that files left out are named even when Apply fails.
  WarnSkipped(c, *built->skipped);
  if (err) return Fail(c, err);
  vm.applied = true;
  vm.status = std::move(status);
  return RendererFor(c)->Render(vm);
}

// Holds borrowed C strings, so whatever they point to must live until MutationCmd has returned.
struct MutationHelp {
  const char* op;
  const char* short_text;
  const char* details;
  const char* effects;
};

// Turns one row into a command. The op text serves as the command name, the operation given to
// MakePlan and the word in the examples, so changing it in the table changes all three.
std::unique_ptr<Command> MutationCmd(const MutationHelp& h) {
  auto cmd = std::make_unique<Command>(h.op, h.short_text);
  cmd->Args = cmdtree::NoArgs();
  readframe::Silence(*cmd);
  // Copied into a std::string because the handler runs long after the row passed in has gone.
  std::string op = h.op;
  cmd->Run = [op](Command& c, const std::vector<std::string>&) { return RunMutation(c, op); };
  help::HelpSpec spec;
  spec.Details = h.details;
  spec.Effects = h.effects;
  spec.Examples = {fmt::format("zv analytics {}", op), fmt::format("zv analytics {} --yes", op)};
  spec.ExitCodes = std::vector<help::ExitCode>{{0, "success"},
                                               {1, "command failure"},
                                               {2, "invalid flags or arguments"},
                                               {3, "preview complete (re-run with --yes to apply)"}};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace

std::string StatusText(const Status& s) {
  return fmt::format("Analytics: {} ({})\n", s.ServingMode, s.Health);
}

// Picks the text by precedence: a reason replaces everything else, a root with no sources shows
// its state alone, and otherwise the count follows the state. State "present" with 2 sources gives
// "present  2 files".
std::string ScanRootDetail(const analyticsindex::ScanRoot& r) {
  std::string d;
  if (!r.Reason.empty()) {
    d = r.Reason;
  } else if (r.SourceCount == 0) {
    d = r.State;
  } else {
    d = fmt::format("{}  {} {}", r.State, r.SourceCount, r.SourceCount == 1 ? "file" : "files");
  }
  // Added after whichever branch ran, so a reason or a bare state can carry the suffix as well.
  if (r.Capped) d += " (bounded)";
  return d;
}

// An applied plan yields one line built from applied_status and ignores the scan. A preview takes
// its mode and health from the status inside the plan, then adds the scan when there is one.
std::string PlanText(const Plan& plan, bool applied, const Status& applied_status,
                     const ScanResult* scan) {
  if (applied)
    return fmt::format("Analytics {} applied: {} ({})\n", plan.Operation,
                       applied_status.ServingMode, applied_status.Health);
  std::string out = fmt::format("Analytics {} preview: {} ({})\n", plan.Operation,
                                plan.Status.ServingMode, plan.Status.Health);
  if (scan == nullptr) return out;
  // A scan with a reason of its own prints that reason in place of the roots.
  if (!scan->Reason.empty()) return out + fmt::format("  sources could not be previewed: {}\n", scan->Reason);
  // The kind is padded to 17 columns to line up the details: a kind of 6 characters is followed by
  // 11 spaces.
  for (const analyticsindex::ScanRoot& r : scan->Roots)
    out += fmt::format("  {:<17}{}\n", r.Kind, ScanRootDetail(r));
  return out;
}

std::unique_ptr<Command> NewCmd() {
  auto cmd = std::make_unique<Command>("analytics", "Control the private local analytics index");
  readframe::Silence(*cmd);
  help::HelpSpec spec;
  spec.Details =
      "Control Zolvane's private local SQLite analytics index. Session and activity sources "
      "remain authoritative; no remote analytics are sent.";
  spec.Examples = {"zv analytics status", "zv analytics enable --yes", "zv analytics refresh --yes"};
  help::ConfigureHelp(cmd.get(), std::move(spec));

  auto status = std::make_unique<Command>("status", "Show the safe local analytics lifecycle status");
  status->Args = cmdtree::NoArgs();
  readframe::Silence(*status);
  status->Run = [](Command& c, const std::vector<std::string>&) { return RunStatus(c); };
  help::HelpSpec ss;
  ss.Details =
      "Show whether local analytics is serving from the disposable SQLite index or the live "
      "collector.";
  ss.Effects = "Read-only. Checks local index status.";
  ss.Examples = {"zv analytics status", "zv analytics status --json"};
  help::ConfigureHelp(status.get(), std::move(ss));
  cmd->AddCommand(std::move(status));

  const char* prompt = " Interactive terminals prompt before applying; pass --yes to bypass prompts.";
  const MutationHelp rows[] = {
      {"enable", "Enable the local analytics index",
       "Enables the private local SQLite analytics index.",
       "Creates the local SQLite analytics index under ~/.zolvane/analytics/."},
      {"disable", "Disable indexed reads without deleting the index",
       "Disables the private local SQLite analytics index while keeping the database intact.",
       "Sets disabled intent marker; serving reverts to live collector."},
      {"refresh", "Refresh the local analytics index",
       "Incrementally refreshes the private local SQLite analytics index from new events.",
       "Updates ~/.zolvane/analytics/ SQLite tables with new event rows."},
      {"rebuild", "Rebuild the local analytics index",
       "Fully rebuilds the private local SQLite analytics index from raw session and activity "
       "sources.",
       "Re-indexes ~/.zolvane/analytics/ SQLite database from scratch."},
      {"delete", "Delete the local analytics index",
       "Deletes the disposable local SQLite analytics index database and retains only a "
       "disabled intent marker.",
       "Deletes ~/.zolvane/analytics/ SQLite database files."},
  };
  for (const MutationHelp& h : rows) {
    // Must stay a named local: with.details points into its buffer, which has to outlive the
    // MutationCmd call below.
    std::string details = std::string(h.details) + prompt;
    MutationHelp with = h;
    with.details = details.c_str();
    cmd->AddCommand(MutationCmd(with));
  }
  return cmd;
}

}  // namespace zv::analyticscmd
