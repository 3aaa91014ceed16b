/*
 * Assembles the eval command tree and holds the handlers and helpers that its leaves share. A
 * typical handler makes a Frame from the flags, reads its one argument under a size cap, decodes
 * it, and renders an EvalView with the resulting JSON. Evaluations with a shadow mode also resolve
 * the user's policy and build a decision service, but not before the input has been decoded. In
 * off mode they run with an empty decider. Benchmarks skip policy and service and work from the
 * corpus alone.
 */
#include "commands/evalcmd/evalcmd.h"

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <istream>

#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/evalcmd/internal.h"
#include "core/evaluation/evaluation.h"
#include "core/findingtriage/findingtriage.h"
#include "core/uiregression/uiregression.h"
#include "core/workflowcontroller/workflowcontroller.h"
#include "install/providers/providers.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "platform/userenv/userenv.h"

namespace zv::evalcmd {

namespace {

using cmdtree::Command;

// Input limits in bytes, handed to ReadCapped. Input of exactly the limit is accepted and one byte
// more is refused. The benchmark limits are larger because a corpus holds many cases.
constexpr size_t kTriageCap = 300000;
constexpr size_t kTriageBenchmarkCap = 8000000;
constexpr size_t kWorkflowCap = 65536;
constexpr size_t kWorkflowBenchmarkCap = 8388608;
constexpr size_t kUICap = 65536;
constexpr size_t kUIBenchmarkCap = 4194304;

// Starts with a space because it is appended directly to the last sentence of a command's details.
const char* const kShadowHomeNote =
    " Shadow mode reads the semantic_decision policy under ZOLVANE_HOME, which must then be an absolute path "
    "(default ~/.zolvane).";

void Help(Command* cmd, std::string details, std::vector<std::string> examples, std::string effects,
          std::vector<help::ExitCode> codes) {
  help::HelpSpec hs;
  hs.Details = std::move(details);
  hs.Examples = std::move(examples);
  hs.Effects = std::move(effects);
  hs.ExitCodes = std::move(codes);
  help::ConfigureHelp(cmd, std::move(hs));
}

// Fixes the meaning of the three codes for the leaves defined here: 0 for a result, 1 for a failed
// evaluation, 2 for wrong usage.
std::vector<help::ExitCode> Codes(const char* ok, const char* fail, const char* usage) {
  return {{0, ok}, {1, fail}, {2, usage}};
}

Error Rendered(Frame& f, const std::string& kind, json::Value data) {
  return f.Renderer->Render(EvalView(kind, std::move(data)));
}

// The service a shadow mode decides through, or none.
struct ShadowService {
  // Empty until a shadow mode fills it. Decide then returns an empty decider, which is how an
  // evaluation learns that there is no provider to ask.
  std::optional<semanticdecision::Service> Service;
  // This default is what a run gets when no policy was read, as in off mode.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(5);
  semanticdecision::Decider Decide() const {
    return Service ? semanticdecision::ServiceDecider(*Service) : semanticdecision::Decider();
  }
};

// Builds the service even when consent is missing, and leaves it to the service to act on a
// disabled configuration.
ShadowService BuildService(const ShadowPolicy& sp, const Options& opts) {
  ShadowService s;
  semanticdecision::Config config = providers::ConfigFromPolicy(sp.Policy);
  // Replaces the policy's general switch with the grant for this one consumer. A policy that is
  // enabled but does not name the consumer therefore gives a disabled service.
  config.Enabled = sp.Granted;
  s.Service.emplace(providers::NewService(config, sp.Home, opts.Factory));
  s.Timeout = std::chrono::milliseconds(sp.Policy.TimeoutMS);
  return s;
}

Error RunSuiteCmd(Command& c, const std::vector<std::string>& args) {
  Frame f = NewFrame(c);
  std::string home = env::Get("ZOLVANE_HOME");
  // An empty ZOLVANE_HOME counts as unset. The fallback is built from the user's home, so /home/u
  // gives /home/u/.zolvane. A value that is set is used as it stands, relative or not.
  if (home.empty()) {
    const std::string user = env::UserHome();
    if (user.empty()) {
      return render::EmitError(f.Renderer.get(), f.Flags.JSON, Error::New("user home directory is not known"));
    }
    home = pathx::Join({user, ".zolvane"});
  }
  // The suite runs with RunProcess as its way to start commands, so this handler executes what the
  // suite names.
  evaluation::SuiteOutcome out = evaluation::RunSuite(c.Context(), home, args[0], evaluation::RunProcess);
  if (out.Err) return render::EmitError(f.Renderer.get(), f.Flags.JSON, out.Err);
  return Rendered(f, "eval.run", evaluation::ToJSON(out.Result));
}

// Serves both triage commands. All failures up to rendering share one general message, so the
// output does not tell which step refused the input.
Error RunTriage(Command& c, const std::vector<std::string>& args, bool benchmark, const Options& opts) {
  Frame f = NewFrame(c);
  auto fail = [&f]() {
    return render::EmitError(f.Renderer.get(), f.Flags.JSON,
                             Error::New("invalid finding triage input or configuration"));
  };
  ReadOutcome in = ReadCapped(opts, args[0], benchmark ? kTriageBenchmarkCap : kTriageCap);
  if (in.Failure != ReadFailure::kNone) return fail();
  // This branch must return before the mode flag is read, because NewTriageCmd does not register
  // --mode on the benchmark command.
  if (benchmark) {
    Result<findingtriage::Corpus> corpus = findingtriage::DecodeCorpus(in.Bytes);
    if (!corpus.ok()) return fail();
    Result<findingtriage::Metrics> m = findingtriage::Benchmark(c.Context(), *corpus);
    if (!m.ok()) return fail();
    return Rendered(f, "eval.triage-benchmark", findingtriage::ToJSON(*m));
  }
  Result<findingtriage::Input> input = findingtriage::DecodeInput(in.Bytes);
  // The requests built here are thrown away. Building them shows that the input can be turned into
  // requests before any policy is read.
  if (!input.ok() || !findingtriage::BuildRequests(*input).ok()) return fail();
  Result<std::string> mode = c.Flags().GetString("mode");
  if (!mode.ok() || (*mode != "off" && *mode != "shadow")) return fail();
  // Stays without a service in off mode, so Run below gets an empty decider and the default
  // timeout.
  ShadowService svc;
  if (*mode == "shadow") {
    Result<ShadowPolicy> sp = ResolveShadowPolicy(std::string(findingtriage::kConsumer));
    if (!sp.ok()) return fail();
    svc = BuildService(*sp, opts);
  }
  findingtriage::Report report;
  // Run returns an error, which is true on failure, and fills the report through the pointer. The
  // report is used only when no error came back.
  if (findingtriage::Run(c.Context(), *mode, svc.Decide(), svc.Timeout, *input, &report)) return fail();
  return Rendered(f, "eval.triage", findingtriage::ToJSON(report));
}

// Evaluates the input twice: once in off mode as a check, then in the requested mode for the
// report. Failures before rendering share one message, as in RunTriage.
Error RunWorkflow(Command& c, const std::vector<std::string>& args, const Options& opts) {
  Frame f = NewFrame(c);
  auto fail = [&f]() {
    return render::EmitError(f.Renderer.get(), f.Flags.JSON,
                             Error::New("invalid workflow evaluation input or configuration"));
  };
  ReadOutcome in = ReadCapped(opts, args[0], kWorkflowCap);
  if (in.Failure != ReadFailure::kNone) return fail();
  Result<workflowcontroller::Input> input = workflowcontroller::DecodeInput(in.Bytes);
  if (!input.ok()) return fail();
  Result<std::string> mode = c.Flags().GetString("mode");
  if (!mode.ok()) return fail();
  // An invalid input fails here, before any configuration or credential is read.
  if (!workflowcontroller::Run(c.Context(), "off", nullptr, *input).ok()) return fail();
  // Any other mode is refused before the policy is resolved.
  if (*mode != "off" && *mode != "shadow") return fail();
  ShadowService svc;
  if (*mode == "shadow") {
    Result<ShadowPolicy> sp = ResolveShadowPolicy(std::string(workflowcontroller::kConsumer));
    if (!sp.ok()) return fail();
    svc = BuildService(*sp, opts);
  }
  // In off mode this repeats the run made above, and this time the report is kept.
  Result<workflowcontroller::Report> report = workflowcontroller::Run(c.Context(), *mode, svc.Decide(), *input);
  if (!report.ok()) return fail();
  return Rendered(f, "eval.workflow", workflowcontroller::ToJSON(*report));
}

// Works from the corpus alone: no policy is resolved and no service is built, and the options
// serve only to find the input.
Error RunWorkflowBenchmark(Command& c, const std::vector<std::string>& args, const Options& opts) {
  Frame f = NewFrame(c);
  auto fail = [&f]() {
    return render::EmitError(f.Renderer.get(), f.Flags.JSON, Error::New("invalid workflow replay corpus"));
  };
  ReadOutcome in = ReadCapped(opts, args[0], kWorkflowBenchmarkCap);
  if (in.Failure != ReadFailure::kNone) return fail();
  Result<workflowcontroller::Corpus> corpus = workflowcontroller::DecodeCorpus(in.Bytes);
  if (!corpus.ok()) return fail();
  Result<workflowcontroller::BenchmarkReport> report = workflowcontroller::Benchmark(c.Context(), *corpus);
  if (!report.ok()) return fail();
  return Rendered(f, "eval.workflow-benchmark", workflowcontroller::ToJSON(*report));
}

// Tells an input that could not be opened from one that failed later. A read error and an
// oversized input share the second message.
Result<std::string> ReadUIInput(const Options& opts, const std::string& arg, size_t cap) {
  ReadOutcome in = ReadCapped(opts, arg, cap);
  if (in.Failure == ReadFailure::kOpen) return Error::New("cannot read UI input");
  if (in.Failure != ReadFailure::kNone) return Error::New("UI input too large or unreadable");
  return std::move(in.Bytes);
}

// Creates the receipt as a new file (mode 0600) and never touches one that
// exists.
Error WriteUIReceipt(const std::string& path, const uiregression::Report& report) {
  // Encoded before the directory is opened, so the file is created only once its full text is
  // ready.
  const std::string text = json::Encode(uiregression::ToJSON(report), json::EncodeOptions{"  ", "", true, true, true});
  std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  // A bare name such as "out.json" has no parent path, and the working directory is meant.
  if (dir.empty()) dir = ".";
  const std::string name = p.filename().string();
  Result<fsutil::Root> root = fsutil::Root::Open(dir);
  // A path ending in a slash has an empty file name, and "dir/.." has the name "..". Neither names
  // a new file, so both are refused before anything is created.
  if (!root.ok() || name.empty() || name == "." || name == "..") return Error::New("choose a new UI receipt path");
  // O_CREAT with O_EXCL makes the existence test and the creation one step, so a file that appears
  // in between is not overwritten. O_CLOEXEC keeps the descriptor out of programs started later.
  Result<fsutil::File> file = root->OpenFile(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!file.ok()) return Error::New("choose a new UI receipt path");
  Error werr = file->Write(text);
  // Closed even when the write failed, so the descriptor is released. Close can report an error of
  // its own, and if both fail the message joins the two.
  Error cerr = file->Close();
  if (werr && cerr) return Error::Wrapping(werr.Message() + "; " + cerr.Message(), {werr, cerr});
  return werr ? werr : cerr;
}

// Unlike the triage and workflow handlers, this one returns errors with their own text instead of
// going through EmitError. The input is parsed before the policy is read.
Error RunUI(Command& c, const std::vector<std::string>& args, const Options& opts) {
  Frame f = NewFrame(c);
  ZV_ASSIGN_OR_RETURN(std::string bytes, ReadUIInput(opts, args[0], kUICap));
  ZV_ASSIGN_OR_RETURN(uiregression::Input input, uiregression::ParseInput(bytes));
  Result<std::string> mode = c.Flags().GetString("mode");
  if (!mode.ok()) return mode.error();
  ShadowService svc;
  // Only "shadow" is looked for here; the value itself goes to uiregression::Run unchanged.
  if (*mode == "shadow") {
    ZV_ASSIGN_OR_RETURN(std::string home, userenv::Home());
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    if (ec) return Error::New("current directory unreadable: " + ec.message());
    configprefs::SemanticResult pol = configprefs::ResolveSemanticDecision(home, cwd);
    if (pol.err) return Error::New("invalid semantic decision configuration");
    // Without consent for this consumer no service is made at all, and the run goes on with an
    // empty decider. BuildService differs in this: it makes a disabled service.
    if (pol.decision.Allows(uiregression::kConsumer)) {
      svc.Service.emplace(providers::NewService(providers::ConfigFromPolicy(pol.decision), home, opts.Factory));
      svc.Timeout = std::chrono::milliseconds(pol.decision.TimeoutMS);
    }
  }
  ZV_ASSIGN_OR_RETURN(uiregression::Report report,
                      uiregression::Run(c.Context(), *mode, svc.Decide(), svc.Timeout, input));
  Result<std::string> output = c.Flags().GetString("output");
  // Written before the report is rendered, so a receipt that cannot be created ends the command
  // without printing the report.
  if (output.ok() && !output->empty()) ZV_TRY_STATUS(WriteUIReceipt(*output, report));
  return Rendered(f, "eval.ui", uiregression::ToJSON(report));
}

// Parses and replays the corpus without a policy or service. As in RunUI, errors keep their own
// text.
Error RunUIBenchmark(Command& c, const std::vector<std::string>& args, const Options& opts) {
  Frame f = NewFrame(c);
  ZV_ASSIGN_OR_RETURN(std::string bytes, ReadUIInput(opts, args[0], kUIBenchmarkCap));
  ZV_ASSIGN_OR_RETURN(uiregression::Corpus corpus, uiregression::ParseCorpus(bytes));
  ZV_ASSIGN_OR_RETURN(uiregression::Metrics m, uiregression::Benchmark(c.Context(), corpus));
  return Rendered(f, "eval.ui-benchmark", uiregression::ToJSON(m));
}

std::unique_ptr<Command> NewRunCmd() {
  auto cmd = NewLeaf("run <suite.json>", "Execute repeated isolated evaluation trials");
  Help(cmd.get(),
       "Execute the suite's commands and graders. This is workspace isolation, not an OS sandbox; use only "
       "trusted suites. The home is ZOLVANE_HOME as it stands (a relative path counts from the working "
       "folder), else ~/.zolvane.",
       {"zv eval run suite.json --json", "zv eval run holdout-suite.json"},
       "Runs configured local commands, possibly paid model calls; writes local measurements and removes "
       "temporary workspaces.",
       Codes("suite finished; inspect failure counts", "suite or measurement error", "invalid arguments"));
  // A plain function is enough here, since this leaf needs no Options; its suite path goes to
  // RunSuite and not through ReadCapped.
  cmd->Run = RunSuiteCmd;
  return cmd;
}

// Builds either of the two triage leaves. The flag chooses the name, texts and limits here and is
// passed on to RunTriage, so the two cannot get out of step.
std::unique_ptr<Command> NewTriageCmd(bool benchmark, const Options& opts) {
  const std::string name = benchmark ? "triage-benchmark" : "triage";
  const std::string short_text = benchmark ? "Evaluate frozen finding triage against local verified labels"
                                           : "Compare shadow finding triage with authoritative review decisions";
  auto cmd = NewLeaf(name + " <input.json|->", short_text);
  // RunTriage reads this flag only on the path that is not the benchmark. The default "off" means
  // that no policy is read unless the user asks for shadow mode.
  if (!benchmark) cmd->Flags().String("mode", "", "off", "off or shadow; never changes effective review decisions");
  std::string details = short_text + ". Input must contain compact reviewed facts; raw scanner output is not accepted.";
  if (!benchmark) details += kShadowHomeNote;
  Help(cmd.get(), details, {"zv eval " + name + " input.json --json", "zv eval " + name + " - --json"},
       benchmark ? "Reads local frozen replay and labels only; never calls a provider or runs review commands."
                 : "Prints a bounded local report. Shadow mode may send sanitized facts after explicit user and "
                   "consumer consent; never executes fixes or changes review authority.",
       Codes("report generated; inspect safety and coverage", "invalid input or configuration",
             "invalid flags or arguments"));
  // Copies the flag and the options, because both parameters are gone by the time the command
  // runs.
  cmd->Run = [benchmark, opts](Command& c, const std::vector<std::string>& args) {
    return RunTriage(c, args, benchmark, opts);
  };
  return cmd;
}

std::unique_ptr<Command> NewWorkflowCmd(const Options& opts) {
  auto cmd = NewLeaf("workflow <request.json|->",
                     "Inspect a bounded scenario, fix or debug decision without executing it");
  // Off is the default, so a plain call builds no service.
  cmd->Flags().String("mode", "", "off", "off or explicitly authorized shadow evaluation");
  Help(cmd.get(),
       std::string("Off mode validates local facts without reading provider configuration or credentials. Shadow "
                   "mode requires explicit user-scope workflow-controller consent. Effective legacy actions and "
                   "scenario dispositions remain unchanged; recommendations never grant authority.") +
           kShadowHomeNote,
       {"zv eval workflow request.json --json", "zv eval workflow request.json --mode shadow --json"},
       "Optional shadow evaluation sends bounded sanitized facts to the configured provider and may incur "
       "charges. Prints a receipt; never executes actions or saves input.",
       Codes("receipt available, including safe provider fallback", "invalid input or configuration",
             "invalid arguments"));
  cmd->Run = [opts](Command& c, const std::vector<std::string>& args) { return RunWorkflow(c, args, opts); };
  return cmd;
}

std::unique_ptr<Command> NewWorkflowBenchmarkCmd(const Options& opts) {
  auto cmd = NewLeaf("workflow-benchmark <corpus.json|->", "Replay labeled workflow decisions offline");
  Help(cmd.get(),
       "Replay up to 100 independently labeled cases bound to exact sanitized requests, policy, thresholds and "
       "legacy decisions. Missing or invalid observations make complete=false. Synthetic data validates "
       "arithmetic only; actual avoided calls remain 0 and unknown cost is null.",
       {"zv eval workflow-benchmark corpus.json --json", "cat corpus.json | zv eval workflow-benchmark - --json"},
       "Reads a selected local corpus and prints a comparison. No provider, credential, configuration, "
       "subprocess or workflow execution.",
       Codes("report available; inspect complete and coverage", "invalid corpus", "invalid arguments"));
  // The options are captured for the input stream they may carry; the replay uses nothing else
  // from them.
  cmd->Run = [opts](Command& c, const std::vector<std::string>& args) {
    return RunWorkflowBenchmark(c, args, opts);
  };
  return cmd;
}

std::unique_ptr<Command> NewUICmd(const Options& opts) {
  auto cmd = NewLeaf("ui <state.json|->", "Report opt-in shadow UI regression signals");
  cmd->Flags().String("mode", "", "off", "off or shadow; never changes browser authority");
  // The empty default means no receipt: RunUI writes one only for a non-empty path.
  cmd->Flags().String("output", "", "", "Create a new receipt without overwriting");
  Help(cmd.get(),
       std::string("Reads a reviewed compact DOM/a11y/computed/journey capture. Default off makes no provider call. "
                   "Shadow requires user provider consent, explicit ui-regression consumer grant, and key. Browser "
                   "failures remain failures; unknown provider results retain the current workflow.") +
           kShadowHomeNote,
       {"zv eval ui capture.json --json", "zv eval ui capture.json --mode shadow --output signals.json --json"},
       "Optional paid text-only inference; no browser or vision calls. Creates a receipt only with --output. "
       "Never uploads image/video or changes test results.",
       Codes("report available; inspect deterministic failures and unknown signals",
             "invalid input, configuration or output failure", "invalid flags or arguments"));
  cmd->Run = [opts](Command& c, const std::vector<std::string>& args) { return RunUI(c, args, opts); };
  return cmd;
}

std::unique_ptr<Command> NewUIBenchmarkCmd(const Options& opts) {
  auto cmd = NewLeaf("ui-benchmark <corpus.json|->", "Measure independently labeled UI signals offline");
  Help(cmd.get(),
       "Replays bound typed responses against independent assertion labels. Synthetic fixtures validate "
       "integration, not production quality or savings. Actual provider, reasoning and vision calls are zero; "
       "recorded measurements require provenance.",
       {"zv eval ui-benchmark corpus.json --json", "zv eval ui-benchmark - --json"},
       "Reads local records; no network calls or writes.",
       Codes("valid benchmark; inspect useful, missed, and unknown counts", "invalid corpus or replay",
             "invalid flags or arguments"));
  // The options serve only to find the input, as in the workflow benchmark.
  cmd->Run = [opts](Command& c, const std::vector<std::string>& args) { return RunUIBenchmark(c, args, opts); };
  return cmd;
}

}  // namespace

// Reads a whole input, a file or stdin for "-", and refuses one larger than cap. At most cap + 1
// bytes are requested, so a huge or endless input cannot fill memory. Bytes is set only on
// success; otherwise Failure tells which step went wrong.
ReadOutcome ReadCapped(const Options& opts, const std::string& arg, size_t cap) {
  ReadOutcome out;
  if (arg == "-") {
    // A stream given in the options takes the place of the process's stdin. It is borrowed and
    // must live until the command has run.
    std::istream& in = opts.In != nullptr ? *opts.In : io::Stdin();
    std::string buf;
    char chunk[65536];
    while (buf.size() <= cap && in) {
      // The one byte past the cap reveals an oversized input. With a cap of 65536 the first read
      // asks for 65536 bytes and the next for 1; if that byte arrives, the size is 65537 and the
      // input is refused.
      in.read(chunk, static_cast<std::streamsize>(std::min(sizeof(chunk), cap + 1 - buf.size())));
      // The last read is usually short and puts the stream in a failed state, yet its bytes count.
      // They are appended before the loop looks at the stream again.
      buf.append(chunk, static_cast<size_t>(in.gcount()));
      if (in.gcount() == 0) break;
    }
    // Only bad() is a read error here. The end-of-file and fail bits are set by a normal short
    // read and must not be taken for one.
    if (in.bad()) {
      out.Failure = ReadFailure::kRead;
      return out;
    }
    if (buf.size() > cap) {
      out.Failure = ReadFailure::kTooLarge;
      return out;
    }
    out.Bytes = std::move(buf);
    return out;
  }
  Result<fsutil::File> file = fsutil::OpenRead(arg);
  if (!file.ok()) {
    out.Failure = ReadFailure::kOpen;
    return out;
  }
  // One byte over the cap again, so a file of exactly cap bytes passes and a longer one is noticed
  // without being read in full.
  Result<std::string> bytes = file->ReadAll(cap + 1);
  (void)file->Close();
  if (!bytes.ok()) {
    out.Failure = ReadFailure::kRead;
  } else if (bytes->size() > cap) {
    out.Failure = ReadFailure::kTooLarge;
  } else {
    out.Bytes = std::move(*bytes);
  }
  return out;
}

Result<json::Value> EvalView::ToJSON() const { return render::WrapJSON(kind_, data_).ToValue(); }

// Text output is the data as compact JSON on one line, without the envelope that ToJSON adds.
Error EvalView::ToPlain(io::Writer& out) const { return out.Write(json::Compact(data_) + "\n"); }

Error EvalView::ToPretty(io::Writer& out, const term::Theme&) const { return ToPlain(out); }

// The setup the eval handlers start with. The flags are normalized first because the renderer is
// built from them, and handlers later read the same flags when they report errors.
Frame NewFrame(Command& c) {
  Frame f;
  f.Flags = flags::FromCmd(c).Normalize();
  f.Renderer = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), f.Flags);
  return f;
}

std::unique_ptr<Command> NewLeaf(const std::string& use, const std::string& short_text) {
  auto cmd = std::make_unique<Command>(use, short_text);
  // The handlers read args[0] without a check and depend on this rule. A leaf that took a
  // different number of arguments would need its own test.
  cmd->Args = cmdtree::ExactArgs(1);
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  flags::RegisterUniversal(*cmd);
  return cmd;
}

// Finds the policy for the current user and directory and works out whether this consumer may be
// used. Missing consent is not an error: the policy comes back with Granted false. Errors are kept
// for a home, directory or policy that cannot be read.
Result<ShadowPolicy> ResolveShadowPolicy(const std::string& consumer) {
  ZV_ASSIGN_OR_RETURN(std::string home, userenv::Home());
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) return Error::New("current directory unreadable");
  configprefs::SemanticResult pol = configprefs::ResolveSemanticDecision(home, cwd);
  if (pol.err) return pol.err;
  ShadowPolicy sp;
  sp.Home = home;
  sp.Policy = pol.decision;
  // Granted only by an enabled policy that names the consumer with true.
  sp.Granted = pol.decision.Enabled && configprefs::KnownSemanticConsumer(consumer) && pol.decision.Consumers &&
               pol.decision.Consumers->count(consumer) != 0 && pol.decision.Consumers->at(consumer);
  return sp;
}

// Default options leave In null, so "-" reads the process's stdin.
std::unique_ptr<Command> NewCmd() { return NewCmdWith(Options{}); }

// The options are passed to the leaves that need them and copied into their handlers, so this
// parameter may end with the call.
std::unique_ptr<Command> NewCmdWith(Options opts) {
  auto cmd = std::make_unique<Command>("eval", "Run controlled skill and agent evaluations");
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  flags::RegisterUniversal(*cmd);
  help::HelpSpec hs;
  hs.Details =
      "Run trusted local suites in isolated workspaces and runtime homes. Graders check output independently; "
      "model calls may incur provider charges.";
  hs.Examples = {"zv eval run suite.json --json", "zv eval run holdout-suite.json"};
  help::ConfigureHelp(cmd.get(), std::move(hs));
  cmd->AddCommand(NewRunCmd());
  cmd->AddCommand(NewDecisionCmd(opts));
  // The same builder is used twice, first for triage and then for triage-benchmark.
  cmd->AddCommand(NewTriageCmd(false, opts));
  cmd->AddCommand(NewTriageCmd(true, opts));
  cmd->AddCommand(NewWorkflowCmd(opts));
  cmd->AddCommand(NewWorkflowBenchmarkCmd(opts));
  cmd->AddCommand(NewUICmd(opts));
  cmd->AddCommand(NewUIBenchmarkCmd(opts));
  return cmd;
}

}  // namespace zv::evalcmd
