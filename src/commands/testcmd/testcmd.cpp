/*
 * Builds the `test` group and carries out its three subcommands over the test-impact library. The
 * run closures share one shape: read the flags, compute a JSON value and a final error, write the
 * value if --output is given, render it, and then return that error, so a blocked or failed result
 * is still shown. The process runner, the semantic client and both comparisons come in through
 * Deps, which the closures hold by copy. The manifest before a run, and the sources after advice,
 * are read a second time, and a change ends the command with an error.
 */
#include "commands/testcmd/testcmd.h"

#include <unistd.h>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "core/testimpact/e2e.h"
#include "core/testimpact/e2eadvice.h"
#include "core/testimpact/evidence.h"
#include "core/testimpact/execute.h"
#include "core/testimpact/git.h"
#include "core/testimpact/manifest.h"
#include "core/testimpact/request.h"
#include "core/testimpact/select.h"
#include "core/testimpact/semantic.h"
#include "core/testimpact/semanticinput.h"
#include "core/testimpact/strict.h"
#include "platform/fsutil/file.h"

namespace zv::testcmd {

namespace {

using cmdtree::Command;

// One mebibyte, 1024 * 1024, used as the cap for external evidence, semantic context, replay and
// E2E label files. The corpus has its own cap, kCorpusMax.
constexpr size_t kEvidenceMax = 1048576;
constexpr const char* kKind = "test.optimize";

// Exit code 2 marks a mistake in how the command was called; the other errors made here with
// Error::New carry no code of their own.
Error ArgumentError(const std::string& message) { return Error::New(message).WithExitCode(2); }

help::HelpSpec GroupSpec() {
  help::HelpSpec s;
  s.Details =
      "Use repository-owned manifests to select checks conservatively. Mandatory policy checks always "
      "apply. Semantic observations require explicit consumer consent; default planning stays offline.";
  s.Examples = {"zv test optimize --base origin/dev --json", "zv test benchmark corpus.json --json"};
  return s;
}

help::HelpSpec OptimizeSpec() {
  help::HelpSpec s;
  s.Details =
      "Default is read-only planning. Supply a trusted manifest with group commands, ownership, "
      "full-suite groups and explicit policy mappings. Invalid optional evidence broadens; missing "
      "mandatory mappings block. --run executes repository code without a sandbox.";
  s.Examples = {"zv test optimize --base origin/dev --json", "zv test optimize --base origin/dev --run --json"};
  s.Effects =
      "Planning reads Git and policy only. --run executes trusted commands in this repository; --output "
      "creates a local receipt. Semantic mode defaults off; an explicitly permitted mode may send compact "
      "facts and incur provider charges. Shadow never changes the effective plan.";
  s.ExitCodes = std::vector<help::ExitCode>{
      {0, "executable plan or all selected checks passed"},
      {1, "invalid inputs, blocked plan, failed or stale execution"},
      {2, "invalid arguments"},
  };
  return s;
}

// The record that stands in for external evidence that could not be used:
// selection sees an uncertain provider and falls back to the full suite.
testimpact::Evidence UnavailableExternal(const testimpact::Request& r) {
  // The fingerprint is the request's own, so the record belongs to this change, while Complete =
  // false and a confidence of 0 say that nothing can be concluded from it.
  testimpact::Evidence e;
  e.SchemaVersion = 1;
  e.Provider = "external";
  e.ProviderVersion = "unknown";
  e.Fingerprint = r.Fingerprint;
  e.Complete = false;
  e.Confidence = 0;
  e.Uncertainty = {"external_evidence_unavailable"};
  return e;
}

// Flag values as typed, before any path is resolved. Optimize reads all of them but Output, which
// the run closure handles once it has a value to write.
struct Options {
  std::string Base, Head, Manifest, Evidence, Output, Semantic, SemanticContext;
  bool Run = false;
};

// The plan, or the receipt of its run, and the error the command ends with
// once that result is written and rendered.
struct Outcome {
  json::Value Value;
  // Set for a blocked plan or a failed run. It is kept apart from the error of the Result, which
  // means that there is no value to print.
  Error Final;
};

// Goes through manifest, change, native evidence, external evidence, selection and the optional
// semantic pass, then runs the plan if asked. An error returned directly reaches the user without
// a result; a blocked plan or a failed run comes back as an Outcome, whose value is printed before
// Final ends the command.
Result<Outcome> Optimize(const ctx::Context& ctx, const Options& o, const Deps& deps) {
  // An empty mode passes this check and then behaves like off, because the semantic pass below is
  // entered for shadow and advisory alone.
  if (!o.Semantic.empty() && o.Semantic != "off" && o.Semantic != "shadow" && o.Semantic != "advisory")
    return ArgumentError("semantic mode must be off, shadow or advisory");
  if (o.Base.empty()) return ArgumentError("test optimize requires --base");

  auto top = testimpact::GitOutput(ctx, ".", {"rev-parse", "--show-toplevel"});
  if (!top.ok()) return Error::New("test optimize requires a Git repository");
  // git ends its output with a newline, which would otherwise become part of the paths built from
  // root.
  const std::string root(strutil::TrimSpace(*top));
  if (root.empty()) return Error::New("test optimize requires a Git repository");

  // A relative manifest is taken from the repository root, not the current directory: with root
  // /w/app, .zolvane/test-impact.json becomes /w/app/.zolvane/test-impact.json, while /etc/m.json
  // is used unchanged.
  const std::string manifest_path =
      !o.Manifest.empty() && o.Manifest[0] == '/' ? o.Manifest : root + "/" + o.Manifest;
  auto manifest = testimpact::LoadManifest(manifest_path);
  if (!manifest.ok()) return Error::New("cannot load test-impact manifest; configure trusted groups and full_suite");

  ZV_ASSIGN_OR_RETURN(testimpact::Collected collected,
                      testimpact::CollectRequest(ctx, root, o.Base, o.Head, *manifest));
  // A reference into collected, which therefore has to stay in place for the rest of the function;
  // the digest check before the run still reads it.
  const testimpact::Request& request = collected.Request;
  ZV_ASSIGN_OR_RETURN(testimpact::Evidence native, testimpact::NativeEvidence(ctx, request, *manifest));
  std::vector<testimpact::Evidence> evidence{std::move(native)};
  if (!o.Evidence.empty()) {
    // Evidence that cannot be used broadens the plan instead of failing it.
    auto doc = ReadEvidence(o.Evidence, kEvidenceMax);
    // Stays empty for an unreadable or oversized file, for an error from ExternalEvidence and for
    // a result with nothing parsed. These cases all lead to the UnavailableExternal record, and
    // none of them ends planning.
    std::optional<testimpact::Evidence> external;
    if (doc.ok()) {
      testimpact::ExternalResult r = testimpact::ExternalEvidence(ctx, *doc, request, *manifest);
      if (!r.Err && r.Parsed) external = std::move(*r.Parsed);
    }
    evidence.push_back(external ? std::move(*external) : UnavailableExternal(request));
  }
  ZV_ASSIGN_OR_RETURN(testimpact::Plan plan, testimpact::Select(request, *manifest, collected.Decision, evidence));

  std::optional<testimpact::SemanticSelection> semantic;
  if (o.Semantic == testimpact::kSemanticShadow || o.Semantic == testimpact::kSemanticAdvisory) {
    // An unset hook yields an empty client. SelectSemantic is called without a decider too, and is
    // then given the reason for its absence.
    testimpact::SemanticClient client = deps.Semantic ? deps.Semantic(root, "test-impact") : testimpact::SemanticClient{};
    if (!client.Decider && client.Reason.empty()) client.Reason = "config_unavailable";
    testimpact::SemanticContext context;
    // The context file is opened only when there is a decider to use it, so without one a bad path
    // goes unreported. With one, an unreadable or invalid context ends the command, unlike
    // external evidence, which merely broadens the plan.
    if (client.Decider && !o.SemanticContext.empty()) {
      ZV_ASSIGN_OR_RETURN(std::string doc, ReadEvidence(o.SemanticContext, kEvidenceMax));
      ZV_ASSIGN_OR_RETURN(context, testimpact::ParseSemanticContext(doc, request, *manifest));
    }
    testimpact::SemanticSelected selected =
        testimpact::SelectSemantic(ctx, evidence, request, *manifest, collected.Decision, o.Semantic, client.Decider,
                                   client.Timeout, client.Reason, context);
    if (selected.Err) return selected.Err;
    // Effective is copied out before the next statement moves the selection away; swapping the two
    // would read a moved-from object. This plan replaces the one from Select and is what gets
    // checked and run below.
    plan = selected.Selection.Effective;
    semantic = std::move(selected.Selection);
  }

  Outcome out{semantic ? testimpact::SemanticSelectionJSON(*semantic) : testimpact::PlanJSON(plan), {}};
  // Tested ahead of --run, so a blocked plan is not executed. It is returned as a value with Final
  // set, which lets the user see the unresolved checks.
  if (!plan.Executable) {
    out.Final = Error::New("test-impact plan blocked; inspect unresolved checks and policy");
    return out;
  }
  if (!o.Run) return out;

  if (deps.BeforeRun) deps.BeforeRun();
  // The manifest supplies the commands to run, so it is read again and its digest compared with
  // the one the plan was made from. An edit in between, such as a changed command, stops the run
  // before anything starts. The reloaded copy, whose digest has just matched, is the one executed.
  auto again = testimpact::LoadManifest(manifest_path);
  if (!again.ok() || testimpact::ManifestDigest(*again) != request.ManifestDigest)
    return Error::New("test-impact manifest changed before execution");
  testimpact::Executed ran = testimpact::ExecuteWithProcess(ctx, deps.Runner, *again, plan);
  if (semantic) {
    // The JSON made before the run lacks the receipt, so the selection is encoded again with it.
    semantic->Execution = ran.Receipt;
    out.Value = testimpact::SemanticSelectionJSON(*semantic);
  } else {
    out.Value = testimpact::ReceiptJSON(ran.Receipt);
  }
  // Not returned as the function's error, since the receipt of a failed run still has to be
  // written and printed.
  out.Final = ran.Err;
  return out;
}

help::HelpSpec BenchmarkSpec() {
  help::HelpSpec s;
  s.Details =
      "Execute a trusted corpus in fresh temporary workspaces with isolated tool homes. This is not an OS sandbox. "
      "Compare repeated baseline and selected checks against an independent failure oracle. Measurements describe "
      "synthetic regression detection, not production savings.";
  s.Examples = {"zv test benchmark corpus.json --json", "zv test benchmark corpus.json --output comparison.json"};
  s.Effects =
      "Executes corpus commands, creates and removes temporary workspaces, and optionally creates a local JSON "
      "receipt without overwriting an existing file.";
  s.ExitCodes = std::vector<help::ExitCode>{
      {0, "all comparison trials valid with no missed regressions"},
      {1, "invalid or failed comparison, or input/output failure"},
      {2, "invalid arguments"},
  };
  return s;
}

// Closes the file before looking at the outcome, so a close failure is noticed for good and bad
// input alike. If reading or parsing fails and closing does too, the message holds both texts on
// separate lines and both errors stay wrapped; if only closing fails, the parsed corpus is
// dropped.
Result<testimpact::Corpus> LoadCorpus(const std::string& path) {
  auto f = fsutil::OpenRead(path);
  if (!f.ok()) return f.error();
  auto data = testimpact::BoundedRead(f->fd(), path, testimpact::kCorpusMax);
  Error close = f->Close();
  Result<testimpact::Corpus> corpus =
      data.ok() ? testimpact::ParseCorpus(*data) : Result<testimpact::Corpus>(data.error());
  if (close) {
    const Error wrapped = Error::Wrapping(fmt::format("close benchmark corpus: {}", close.Message()), {close});
    if (!corpus.ok()) return Error::Wrapping(corpus.error().Message() + "\n" + wrapped.Message(), {corpus.error(), wrapped});
    return wrapped;
  }
  return corpus;
}

// Runs one of two comparisons: the live one through deps.Comparer or, with --semantic-replay, the
// offline one through deps.SemanticComparer. Both leave a value and an error for the shared
// ending.
std::unique_ptr<Command> NewBenchmarkCmd(const Deps& deps) {
  auto cmd = std::make_unique<Command>("benchmark <corpus.json>",
                                       "Execute trusted regression corpus in isolated temporary workspaces");
  cmd->Args = cmdtree::ExactArgs(1);
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  flags::RegisterUniversal(*cmd);
  cmd->Flags().String("output", "", "", "Create a new JSON comparison receipt; never overwrite");
  cmd->Flags().String("semantic-replay", "", "", "Replay frozen semantic observations offline; never call a provider");
  cmd->Flags().String("e2e-labels", "", "", "Independent E2E labels for a replay containing classifier advice");
  // deps is captured by value because the closure lives on in the command after this function has
  // returned.
  cmd->Run = [deps](Command& c, const std::vector<std::string>& args) -> Error {
    const flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    auto renderer = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    const std::string output = c.Flags().GetString("output").value_or("");
    auto corpus = LoadCorpus(args[0]);
    if (!corpus.ok()) return render::EmitError(renderer.get(), uf.JSON, corpus.error());
    const std::string replay_path = c.Flags().GetString("semantic-replay").value_or("");
    const std::string labels_path = c.Flags().GetString("e2e-labels").value_or("");
    // Labels are used in the replay branch alone, so labels without a replay are refused with exit
    // code 2 instead of being silently ignored.
    if (!labels_path.empty() && replay_path.empty()) {
      return render::EmitError(renderer.get(), uf.JSON, ArgumentError("--e2e-labels requires --semantic-replay"));
    }
    json::Value value;
    Error final_err;
    if (!replay_path.empty()) {
      auto doc = ReadEvidence(replay_path, kEvidenceMax);
      if (!doc.ok()) return render::EmitError(renderer.get(), uf.JSON, doc.error());
      auto replay = testimpact::ParseSemanticReplay(*doc);
      if (!replay.ok()) return render::EmitError(renderer.get(), uf.JSON, replay.error());
      // Holds no element or one: the comparer takes a list, and an empty one means that no labels
      // were given.
      std::vector<testimpact::E2ELabels> labels;
      if (!labels_path.empty()) {
        auto text = ReadEvidence(labels_path, kEvidenceMax);
        if (!text.ok()) return render::EmitError(renderer.get(), uf.JSON, text.error());
        auto parsed = testimpact::ParseE2ELabels(*text);
        if (!parsed.ok()) return render::EmitError(renderer.get(), uf.JSON, parsed.error());
        labels.push_back(std::move(*parsed));
      }
      testimpact::SemanticCompared compared = deps.SemanticComparer
                                                  ? deps.SemanticComparer(c.Context(), *corpus, *replay, labels)
                                                  : testimpact::SemanticCompared{};
      value = testimpact::SemanticComparisonJSON(compared.Comparison);
      final_err = compared.Err;
    } else {
      testimpact::Compared compared = deps.Comparer ? deps.Comparer(c.Context(), *corpus) : testimpact::Compared{};
      value = testimpact::ComparisonJSON(compared.Comparison);
      final_err = compared.Err;
    }
    // A failed comparison is still written and printed in full.
    if (!output.empty()) {
      // A file that cannot be written ends the command here, before rendering, and its error takes
      // the place of the comparison's.
      if (Error err = WriteResult(output, value)) return render::EmitError(renderer.get(), uf.JSON, err);
    }
    // --quiet drops the result from the terminal, but with --json it is printed all the same.
    if (!uf.Quiet || uf.JSON) {
      ResultVM vm;
      vm.Kind = "test.benchmark";
      vm.Data = value;
      if (Error err = renderer->Render(vm)) return err;
    }
    return final_err;
  };
  help::ConfigureHelp(cmd.get(), BenchmarkSpec());
  return cmd;
}

help::HelpSpec ClassifySpec() {
  help::HelpSpec s;
  s.Details =
      "Compare top-level E2E tests against a Git base, including dirty and untracked files. Optional provider advice "
      "requires explicit e2e-classification consent and a key. Unknown effects cannot establish parallel hermetic "
      "isolation. The class manifest remains authoritative.";
  s.Examples = {"zv test classify-e2e --base origin/dev --json",
                "zv test classify-e2e --base origin/dev --facts reviewed.json --output advice.json"};
  s.Effects =
      "Reads local Git and Go source. When explicitly configured, sends only bounded structural facts to the "
      "provider. Optionally creates a receipt; never changes classifications or scheduling.";
  s.ExitCodes = std::vector<help::ExitCode>{
      {0, "discovery and advisory status reported"},
      {1, "invalid input, stale advice, or output failure"},
      {2, "invalid arguments"},
  };
  return s;
}

// Collects the input, asks for advice, then collects again and compares. Stale advice is emptied
// but still written and rendered, and then the command fails.
std::unique_ptr<Command> NewClassifyCmd(const Deps& deps) {
  auto cmd = std::make_unique<Command>("classify-e2e",
                                       "Advise on changed E2E scenario classes without changing scheduling");
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  flags::RegisterUniversal(*cmd);
  cmdtree::FlagSet& fs = cmd->Flags();
  fs.String("base", "", "", "Git base compared with the current checkout (required)");
  fs.String("facts", "", "", "Optional repository-local reviewed structural facts JSON");
  fs.String("output", "", "", "Create a new JSON advice receipt; never overwrite");
  cmd->Run = [deps](Command& c, const std::vector<std::string>&) -> Error {
    const flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    auto renderer = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    const std::string base = c.Flags().GetString("base").value_or("");
    const std::string facts = c.Flags().GetString("facts").value_or("");
    const std::string output = c.Flags().GetString("output").value_or("");
    auto fail = [&](Error err) { return render::EmitError(renderer.get(), uf.JSON, err); };
    if (base.empty()) return fail(ArgumentError("test classify-e2e requires --base"));
    auto top = testimpact::GitOutput(c.Context(), ".", {"rev-parse", "--show-toplevel"});
    if (!top.ok()) return fail(Error::New("E2E classification requires a Git repository"));
    const std::string root(strutil::TrimSpace(*top));
    auto input = testimpact::CollectE2EInput(c.Context(), root, base, facts);
    if (!input.ok()) return fail(input.error());
    testimpact::SemanticClient client =
        deps.Semantic ? deps.Semantic(root, "e2e-classification") : testimpact::SemanticClient{};
    if (!client.Decider && client.Reason.empty()) client.Reason = "config_unavailable";
    testimpact::E2EAdvice advice =
        testimpact::AdviseE2E(c.Context(), client.Decider, client.Timeout, client.Reason, *input);
    // The advice counts only for the sources it was asked about.
    auto again = testimpact::CollectE2EInput(c.Context(), root, base, facts);
    // The ok test has to stay first: the digest tests read *again, which holds no value after a
    // failed second collection. Such a failure counts as stale too.
    const bool stale = !again.ok() || again->SourceDigest != input->SourceDigest ||
                       again->FactsDigest != input->FactsDigest;
    if (stale) {
      advice.Status = "stale";
      advice.Completed = 0;
      // With three recommendations this gives Completed 0 and Unscored 3, in step with the loop
      // below, which turns all three to abstained. An absent list counts as 0.
      advice.Unscored = advice.Recommendations ? static_cast<int64_t>(advice.Recommendations->size()) : 0;
      if (advice.Recommendations) {
        for (testimpact::E2ERecommendation& r : *advice.Recommendations) {
          r.Status = "abstained";
          r.Reason = "source or reviewed facts changed";
          r.Recommendation.clear();
        }
      }
    }
    const json::Value value = testimpact::E2EAdviceJSON(advice);
    if (!output.empty()) {
      if (Error err = WriteResult(output, value)) return fail(err);
    }
    if (!uf.Quiet || uf.JSON) {
      ResultVM vm;
      vm.Kind = "test.classify-e2e";
      vm.Data = value;
      if (Error err = renderer->Render(vm)) return err;
    }
    // Comes after the write and the render, so the emptied advice is on record before the command
    // fails.
    if (stale) return Error::New("E2E advice source changed during evaluation");
    return {};
  };
  help::ConfigureHelp(cmd.get(), ClassifySpec());
  return cmd;
}

}  // namespace

// BeforeRun is left empty, which Optimize tests for before calling it.
Deps DefaultDeps() {
  Deps d;
  d.Runner = evaluation::RunProcess;
  d.Semantic = [](const std::string& root, std::string_view consumer) {
    return testimpact::SemanticClientWithFactory(root, consumer, nullptr);
  };
  d.Comparer = testimpact::Compare;
  d.SemanticComparer = testimpact::CompareSemantic;
  return d;
}

// The JSON form wraps the data in an envelope with its kind; the plain and pretty forms print the
// data alone.
Result<json::Value> ResultVM::ToJSON() const { return render::WrapJSON(Kind, Data).ToValue(); }

Error ResultVM::ToPlain(io::Writer& out) const {
  json::EncodeOptions opts;
  opts.escape_html = true;
  return out.Write(json::Encode(Data, opts) + "\n");
}

Error ResultVM::ToPretty(io::Writer& out, const term::Theme&) const { return ToPlain(out); }

// Encodes first and creates the file second, so an encoding failure leaves nothing behind at path.
Error WriteResult(const std::string& path, const json::Value& value) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  const std::string text = json::Encode(value, opts);
  if (text.empty()) return Error::New("cannot encode test-impact result");
  auto f = fsutil::OpenCreateExclusive(path, 0600);
  // The cause (often "file exists") adds nothing the fix does not say.
  if (!f.ok()) return Error::New("cannot create result file; choose a new output path");
  // The file is closed even after a failed write, and both errors count, since some file systems
  // report a failed write only at close.
  Error werr = f->Write(text);
  Error cerr = f->Close();
  if (werr || cerr) return Error::New("result file write failed");
  return {};
}

// Serves evidence, semantic context, replay and label files alike. The size error is recognised by
// its exact text with the limit filled in, for instance `document exceeds 1048576 bytes`; if
// BoundedRead worded it differently, the raw error would pass through untranslated.
Result<std::string> ReadEvidence(const std::string& path, size_t limit) {
  auto f = fsutil::OpenRead(path);
  if (!f.ok()) return f.error();
  auto data = testimpact::BoundedRead(f->fd(), path, limit);
  if (!data.ok() && data.error().Message() == fmt::format("document exceeds {} bytes", limit))
    return Error::New("external evidence too large");
  return data;
}

std::unique_ptr<Command> NewCmd() { return NewCmdWith(DefaultDeps()); }

// Takes deps by value and hands a copy to each subcommand, so the caller's object need not outlive
// the group.
std::unique_ptr<Command> NewCmdWith(Deps deps) {
  auto group = std::make_unique<Command>("test", "Plan and execute repository test-impact checks");
  flags::RegisterUniversal(*group);
  help::ConfigureHelp(group.get(), GroupSpec());

  auto cmd = std::make_unique<Command>("optimize",
                                       "Explain impact-selected checks, optionally execute trusted commands");
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  flags::RegisterUniversal(*cmd);
  cmdtree::FlagSet& fs = cmd->Flags();
  fs.String("base", "", "", "Git comparison base (required)");
  fs.String("head", "", "HEAD", "Git comparison head; local changes also count");
  fs.String("manifest", "", ".zolvane/test-impact.json", "Repository-owned executable group manifest");
  fs.String("evidence", "", "", "Optional bounded external evidence JSON");
  fs.Bool("run", "", false,
          "Execute trusted manifest commands; this is not a sandbox (they keep your full environment)");
  fs.String("semantic", "", "off",
            "Optional semantic observations: off, shadow, or advisory; requires explicit user consent");
  fs.String("semantic-context", "", "", "Reviewed compact semantic context JSON bound to this request");
  fs.String("output", "", "", "Create a new local JSON result file; never overwrite");

  cmd->Run = [deps](Command& c, const std::vector<std::string>&) -> Error {
    const cmdtree::FlagSet& f = c.Flags();
    const flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    auto renderer = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    Options o;
    o.Base = f.GetString("base").value_or("");
    o.Head = f.GetString("head").value_or("HEAD");
    o.Manifest = f.GetString("manifest").value_or("");
    o.Evidence = f.GetString("evidence").value_or("");
    o.Output = f.GetString("output").value_or("");
    o.Semantic = f.GetString("semantic").value_or("");
    o.SemanticContext = f.GetString("semantic-context").value_or("");
    o.Run = f.GetBool("run").value_or(false);

    auto outcome = Optimize(c.Context(), o, deps);
    if (!outcome.ok()) return render::EmitError(renderer.get(), uf.JSON, outcome.error());
    if (!o.Output.empty()) {
      // As in benchmark, a failed write comes before rendering: the plan is not printed and this
      // error replaces Final.
      if (Error err = WriteResult(o.Output, outcome->Value))
        return render::EmitError(renderer.get(), uf.JSON, err);
    }
    if (!uf.Quiet || uf.JSON) {
      ResultVM vm;
      vm.Kind = kKind;
      vm.Data = outcome->Value;
      if (Error err = renderer->Render(vm)) return err;
    }
    return outcome->Final;
  };
  help::ConfigureHelp(cmd.get(), OptimizeSpec());
  // cmd is moved away here, so its flags, run closure and help have to be in place by now.
  group->AddCommand(std::move(cmd));
  group->AddCommand(NewBenchmarkCmd(deps));
  group->AddCommand(NewClassifyCmd(deps));
  return group;
}

}  // namespace zv::testcmd
