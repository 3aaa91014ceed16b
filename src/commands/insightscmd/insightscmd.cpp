/*
 * Builds the `zv insights` command tree and connects its subcommands to the effectiveness service.
 * NewCmd describes each leaf as a Sub, and NewSub turns it into a command whose Run goes through
 * RunFrame. RunFrame sets up the renderer, finds the product home, creates the service and calls
 * the leaf's action. The action reads its flags or input file, calls the service and returns an
 * Output, which View prints as enveloped JSON or as plain text. Flags are registered when the tree
 * is built and read by name when an action runs, so both sides must use the same names.
 */
#include "commands/insightscmd/insightscmd.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>

#include "base/errors/error.h"
#include "base/io/writer.h"
#include "base/json/prefix.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "core/effectiveness/service.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"

namespace zv::insightscmd {
namespace {

using cmdtree::Command;
namespace eff = effectiveness;
namespace em = effectivenessmodel;

constexpr size_t kMaxInputBytes = 16777216;
constexpr const char* kNoRows =
    "No measured executions. Enable local collection and collect runtime observations or run an "
    "evaluation.";

// What a subcommand hands the view: the data as JSON, and the report when
// the data is one (its plain form is the rows).
struct Output {
  json::Value Data;
  std::optional<eff::Report> Report;
};

// The plain form of an Output without a Report: the bare data, without the envelope that
// View::ToJSON puts around it.
std::string PlainJSON(const json::Value& v) {
  json::EncodeOptions o;
  o.indent = "  ";
  o.escape_html = true;
  o.trailing_newline = true;
  return json::Encode(v, o);
}

// A missing value prints as "unavailable", so it cannot be mistaken for a measured 0. With a scale
// the value is divided first: 2500000 at scale 1000000 prints as 2.500.
std::string Measure(const std::optional<double>& v, double scale = 1) {
  return v ? fmt::format("{:.3f}", *v / scale) : std::string("unavailable");
}

// Each row takes three lines, followed by one indented line for each of its warnings. An empty
// report prints the hint on how to get measurements instead of nothing.
std::string ReportText(const eff::Report& r) {
  if (r.Rows.empty()) return std::string(kNoRows) + "\n";
  std::string out;
  for (const eff::Row& row : r.Rows) {
    // CostPerAccepted is divided by 1000000 to give the dollars named in the label, so the field
    // counts millionths of a dollar. Quality and the median time are printed unscaled.
    out += fmt::format(
        "{} | {} | {} | {}\n  tasks={} evaluated={} accepted={} attempts={}\n  quality={} "
        "cost_per_accepted_usd={} time_p50_ms={}\n",
        row.Identity.ID, row.Runtime, row.Model.empty() ? "unknown" : row.Model, row.Cohort,
        row.Tasks, row.Evaluated, row.Accepted, row.Attempts, Measure(row.Quality),
        Measure(row.CostPerAccepted, 1000000), Measure(row.DurationP50));
    for (const std::string& w : row.Warnings) out += "  " + w + "\n";
  }
  return out;
}

// Keeps a reference to the Output, not a copy, so the Output must outlive the view. RunFrame holds
// it in a local until Render has returned.
class View : public render::ViewModel {
 public:
  View(std::string kind, const Output& out) : kind_(std::move(kind)), out_(out) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON(kind_, out_.Data).ToValue();
  }
  Error ToPlain(io::Writer& w) const override {
    return w.Write(out_.Report ? ReportText(*out_.Report) : PlainJSON(out_.Data));
  }
  // The theme is ignored: pretty output is the same text as plain output.
  Error ToPretty(io::Writer& w, const term::Theme&) const override { return ToPlain(w); }

 private:
  std::string kind_;
  const Output& out_;
};

using Action = std::function<Result<Output>(Command&, const std::vector<std::string>&,
                                            const eff::Service&)>;

// "insights.work.list" from "zv insights work list".
std::string KindOf(Command& c) {
  std::vector<std::string> words = strutil::Split(c.CommandPath(), " ");
  // Drops the program name. The check matters because erasing the first element of an empty vector
  // is undefined.
  if (!words.empty()) words.erase(words.begin());
  return strutil::Join(words, ".");
}

// An empty home is turned into an error here, so no service is ever created on an empty path.
Result<std::string> ResolveHome() {
  std::string home = env::ProductHome();
  if (home.empty()) return Error::New("cannot determine the user's home folder");
  return home;
}

// The common frame of all leaf commands. The renderer is made first, because every later failure,
// a missing home included, is reported through it.
Error RunFrame(Command& c, const std::vector<std::string>& args, const Action& action) {
  flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
  auto r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
  // Sets exit code 1 on failures of the home lookup and of the action, which matches the exit
  // codes listed in the help.
  auto fail = [&](const Error& err) {
    return render::EmitError(r.get(), uf.JSON, err.WithExitCode(1));
  };
  auto home = ResolveHome();
  if (!home.ok()) return fail(home.error());
  eff::Service svc{home.value()};
  auto out = action(c, args, svc);
  if (!out.ok()) return fail(out.error());
  // A render error is returned directly and not emitted through the renderer that has just failed.
  // `out` must stay alive across this call, since the View only refers to it.
  if (Error err = r->Render(View(KindOf(c), out.value()))) return err.WithExitCode(1);
  return {};
}

// ---- flags ----

std::string Str(Command& c, std::string_view name) {
  // A flag that cannot be read gives an empty string, the same as one left at an empty default.
  // Actions therefore cannot tell the two apart, and DecodeFile reports a missing --file itself.
  auto v = c.Flags().GetString(name);
  return v.ok() ? v.value() : std::string();
}

// The filters read back by QueryOf. A command whose action calls QueryOf must register them,
// because errors on since and until are passed on and not swallowed as in Str.
void QueryFlags(Command& c) {
  auto& f = c.Flags();
  f.String("revision", "", "", "Filter authored artifact revision digest");
  f.String("skill", "", "", "Filter canonical skill ID");
  f.String("agent", "", "", "Filter agent definition ID");
  f.String("runtime", "", "", "Filter runtime");
  f.String("model", "", "", "Filter resolved model");
  f.String("task-type", "", "", "Filter task category");
  f.String("cohort", "", "", "Filter comparable task cohort");
  f.String("experiment", "", "", "Filter experiment ID");
  f.String("rubric", "", "acceptance", "Select evaluation rubric");
  // Start is inclusive and end exclusive, so with --since 1000 --until 2000 an event at 1000
  // counts and one at 2000 does not. Two adjacent ranges then never share an event.
  f.Int64("since", "", 0, "Inclusive start time in Unix milliseconds");
  f.Int64("until", "", 0, "Exclusive end time in Unix milliseconds");
}

// Turns the flags of QueryFlags into a service query. Entity is left unset here; ReportAction
// fills it in for the skills and agents reports.
Result<eff::Query> QueryOf(Command& c) {
  eff::Query q;
  q.Revision = Str(c, "revision");
  q.Skill = Str(c, "skill");
  q.Agent = Str(c, "agent");
  q.Runtime = Str(c, "runtime");
  q.Model = Str(c, "model");
  q.TaskType = Str(c, "task-type");
  q.Cohort = Str(c, "cohort");
  q.ExperimentID = Str(c, "experiment");
  q.Rubric = Str(c, "rubric");
  ZV_ASSIGN_OR_RETURN(q.Since, c.Flags().GetInt64("since"));
  ZV_ASSIGN_OR_RETURN(q.Until, c.Flags().GetInt64("until"));
  // Only commands set up through WithPrevious have this flag. Looking it up first lets the others
  // share QueryOf without failing on a flag they never registered.
  if (c.Flags().Lookup("previous-period") != nullptr) {
    ZV_ASSIGN_OR_RETURN(q.PreviousPeriod, c.Flags().GetBool("previous-period"));
  }
  return q;
}

// ---- input files ----

// One JSON value from the file, at most 16 MiB, and nothing after it.
Result<json::Value> DecodeFile(const std::string& path) {
  if (path.empty()) return Error::New("--file is required");
  ZV_ASSIGN_OR_RETURN(fsutil::File f, fsutil::OpenRead(path));
  // One byte over the limit tells a cut-off document from one that ends
  // exactly at it.
  ZV_ASSIGN_OR_RETURN(std::string text, f.ReadAll(kMaxInputBytes + 1));
  bool over = text.size() > kMaxInputBytes;
  // Cuts off the extra byte, so the decoder sees at most 16777216 bytes. A file of 16777217 bytes
  // is read whole, marked as over and then trimmed by one.
  if (over) text.resize(kMaxInputBytes);
  size_t end = 0;
  json::DecodeOptions opts;
  // A document cut in the middle usually fails here with the decoder's own error, before the size
  // check below is reached.
  auto v = json::DecodePrefix(text, &end, opts);
  if (!v.ok()) return v.error();
  // Decoding stops after the first value. For {}{} that is after 2 of 4 bytes, so the rest is
  // refused and not silently ignored. The over flag catches a file whose first 16 MiB happen to be
  // a complete value.
  if (over || end != text.size()) {
    return Error::New("input exceeds limit or contains trailing data");
  }
  return v;
}

// Turns the text made by em::Encode back into a JSON value, so it can sit inside the output as
// data and not as a quoted string. Text that does not decode gives a default json::Value.
json::Value Parsed(const std::string& compact) {
  auto v = json::Decode(compact);
  return v.ok() ? std::move(v).value() : json::Value();
}

// Wall-clock time in Unix milliseconds, the unit that --since and --until use.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- actions ----

Action ReportAction(std::string entity) {
  // The entity is captured by value because the action is stored in the command and runs long
  // after ReportAction has returned.
  return [entity](Command& c, const std::vector<std::string>&, const eff::Service& svc)
             -> Result<Output> {
    ZV_ASSIGN_OR_RETURN(eff::Query q, QueryOf(c));
    q.Entity = entity;
    ZV_ASSIGN_OR_RETURN(eff::Report report, svc.Query(c.Context(), q));
    // Carries the report twice: as JSON for the envelope, and as the typed report, which makes
    // View print rows in plain mode.
    Output out{eff::ToJSON(report), report};
    return out;
  };
}

// Derives the improvements from a freshly queried report. No entity is set, so the query is not
// narrowed to skills or agents.
Result<Output> RunImprovements(Command& c, const std::vector<std::string>&,
                               const eff::Service& svc) {
  ZV_ASSIGN_OR_RETURN(eff::Query q, QueryOf(c));
  ZV_ASSIGN_OR_RETURN(eff::Report report, svc.Query(c.Context(), q));
  // Starting from an array makes a result without improvements come out as an empty list and not
  // as null.
  json::Array list;
  for (const eff::Improvement& i : eff::Improvements(report)) list.push_back(eff::ToJSON(i));
  return Output{json::Value(std::move(list)), std::nullopt};
}

// Decodes and checks the whole batch before the service is called, so a malformed file records
// nothing. Executions and evaluations go to the service in one call.
Result<Output> RunRecord(Command& c, const std::vector<std::string>&, const eff::Service& svc) {
  ZV_ASSIGN_OR_RETURN(json::Value doc, DecodeFile(Str(c, "file")));
  ZV_ASSIGN_OR_RETURN(em::Batch batch, em::DecodeBatchStrict(doc));
  ZV_TRY_STATUS(svc.Record(c.Context(), batch.Executions, batch.Evaluations));
  // These are the sizes of the batch in the file. They do not tell how many of the entries were
  // new to the store.
  json::Object counts;
  counts.Set("evaluations", json::Value(static_cast<long long>(batch.Evaluations.size())));
  counts.Set("executions", json::Value(static_cast<long long>(batch.Executions.size())));
  return Output{json::Value(std::move(counts)), std::nullopt};
}

Result<Output> RunEvaluate(Command& c, const std::vector<std::string>&, const eff::Service& svc) {
  ZV_ASSIGN_OR_RETURN(json::Value doc, DecodeFile(Str(c, "file")));
  ZV_ASSIGN_OR_RETURN(em::Evaluation e, em::DecodeEvaluationStrict(doc));
  // Only missing values are filled in; an ID or time given in the file is kept. The completed
  // evaluation is printed, so the caller learns the ID that was assigned.
  if (e.ID.empty()) e.ID = eff::NewID();
  if (e.CreatedAt == 0) e.CreatedAt = NowMillis();
  ZV_TRY_STATUS(svc.Record(c.Context(), {}, {e}));
  return Output{Parsed(em::Encode(e)), std::nullopt};
}

// Without flags this only shows the current consent. With flags it changes just the named settings
// and then shows the result.
Result<Output> RunConsent(Command& c, const std::vector<std::string>&, const eff::Service& svc) {
  ZV_ASSIGN_OR_RETURN(em::Consent now, svc.Consent(c.Context()));
  // Both flags default to false, so the value alone cannot tell --collection=false from no flag at
  // all. Changed can, and so a setting nobody mentioned is not switched off.
  bool collection_given = c.Flags().Changed("collection");
  bool sharing_given = c.Flags().Changed("sharing");
  if (collection_given || sharing_given) {
    // Starts from the stored consent: with only --sharing=true given, Collection keeps the value
    // it had.
    em::Consent next = now;
    if (collection_given) {
      ZV_ASSIGN_OR_RETURN(next.Collection, c.Flags().GetBool("collection"));
    }
    if (sharing_given) {
      ZV_ASSIGN_OR_RETURN(next.Sharing, c.Flags().GetBool("sharing"));
    }
    ZV_TRY_STATUS(svc.SetConsent(c.Context(), next));
    // Reads the consent back after the write, so the output shows what the service now holds and
    // not merely what was asked for.
    ZV_ASSIGN_OR_RETURN(now, svc.Consent(c.Context()));
  }
  return Output{Parsed(em::Encode(now)), std::nullopt};
}

// Works in two ways: with --file it imports that one source, and without it the service collects
// from its configured sources, passing on --runtime.
Result<Output> RunCollect(Command& c, const std::vector<std::string>&, const eff::Service& svc) {
  std::string file = Str(c, "file");
  std::string runtime = Str(c, "runtime");
  std::string execution = Str(c, "execution-id");
  if (!file.empty()) {
    std::string session = Str(c, "session-id");
    // The fallback session ID comes from the file name alone, so the same file keeps its ID after
    // a move to another folder. Renaming it gives another ID.
    if (session.empty()) session = eff::Digest(pathx::Base(file));
    eff::CollectedFile got = svc.CollectLinkedFile(c.Context(), file, runtime, session, execution);
    if (got.Err) return got.Err;
    return Output{eff::ToJSON(got.Coverage), std::nullopt};
  }
  // An execution ID names the owner of one selected source. Without a file there is nothing to tie
  // it to, so the request is refused before anything is collected.
  if (!execution.empty()) {
    return Error::New("--execution-id requires --file for explicit correlation");
  }
  ZV_ASSIGN_OR_RETURN(eff::CollectionResult r, svc.CollectConfigured(c.Context(), runtime));
  return Output{eff::ToJSON(r), std::nullopt};
}

Result<Output> RunEvidence(Command& c, const std::vector<std::string>& args,
                           const eff::Service& svc) {
  // at(0) relies on the ExactArgs(1) given where the evidence command is built.
  ZV_ASSIGN_OR_RETURN(eff::Evidence e, svc.Evidence(c.Context(), args.at(0)));
  return Output{eff::ToJSON(e), std::nullopt};
}

Result<Output> RunCompare(Command& c, const std::vector<std::string>&, const eff::Service& svc) {
  ZV_ASSIGN_OR_RETURN(eff::Query q, QueryOf(c));
  // The two variant names go to the service as separate arguments, next to the query filters. An
  // empty name is not caught here.
  ZV_ASSIGN_OR_RETURN(eff::Comparison cmp,
                      svc.Compare(c.Context(), Str(c, "baseline"), Str(c, "candidate"), q));
  return Output{eff::ToJSON(cmp), std::nullopt};
}

Result<Output> RunWorkList(Command& c, const std::vector<std::string>&, const eff::Service& svc) {
  ZV_ASSIGN_OR_RETURN(eff::Query q, QueryOf(c));
  ZV_ASSIGN_OR_RETURN(std::vector<eff::InsightWork> items, svc.ListInsightWork(c.Context(), q));
  json::Array list;
  for (const eff::InsightWork& w : items) list.push_back(eff::ToJSON(w));
  return Output{json::Value(std::move(list)), std::nullopt};
}

// One factory for the create, defer, dismiss and awaiting-verification commands. The word is both
// the command name and the Action sent to the service, so renaming a command also changes the
// request.
Action WorkAction(std::string action) {
  return [action](Command& c, const std::vector<std::string>&, const eff::Service& svc)
             -> Result<Output> {
    eff::InsightWorkRequest r;
    ZV_ASSIGN_OR_RETURN(r.Query, QueryOf(c));
    r.SuggestionID = Str(c, "suggestion");
    r.EvidenceRevision = Str(c, "evidence-revision");
    r.ProjectID = Str(c, "project");
    r.Action = action;
    // Only "create" makes new work; the other words are sent as updates to the service.
    Result<eff::InsightWork> w = action == "create" ? svc.CreateInsightWork(c.Context(), r)
                                                    : svc.UpdateInsightWork(c.Context(), r);
    if (!w.ok()) return w.error();
    return Output{eff::ToJSON(*w), std::nullopt};
  };
}

Result<Output> RunWorkVerify(Command& c, const std::vector<std::string>&, const eff::Service& svc) {
  eff::VerifyInsightWorkRequest r;
  ZV_ASSIGN_OR_RETURN(r.Query, QueryOf(c));
  // The value of --work travels in the SuggestionID field, the same field WorkAction fills from
  // --suggestion.
  r.SuggestionID = Str(c, "work");
  r.Baseline = Str(c, "baseline");
  r.Candidate = Str(c, "candidate");
  ZV_ASSIGN_OR_RETURN(eff::InsightWork w, svc.VerifyInsightWork(c.Context(), r));
  return Output{eff::ToJSON(w), std::nullopt};
}

Result<Output> RunPreview(Command& c, const std::vector<std::string>&, const eff::Service& svc) {
  ZV_ASSIGN_OR_RETURN(eff::ContributionPreview p, svc.PreviewContribution(c.Context(), Str(c, "month")));
  return Output{eff::ToJSON(p), std::nullopt};
}

// The second step of sharing: month and digest name the aggregate the user looked at with preview.
// An empty --endpoint is passed on as it is, since this code does not read the environment
// variable named in the help.
Result<Output> RunSend(Command& c, const std::vector<std::string>&, const eff::Service& svc) {
  ZV_ASSIGN_OR_RETURN(eff::ContributionReceipt r,
                      svc.SubmitContribution(c.Context(), Str(c, "month"), Str(c, "digest"),
                                             Str(c, "endpoint")));
  return Output{eff::ToJSON(r), std::nullopt};
}

// ---- construction ----

// The two help examples of a command, from the first word of its use line.
std::vector<std::string> CommandExamples(std::string_view use) {
  // Keeps only the command word: "evidence <execution-id>" becomes "evidence". Without a space,
  // find returns npos and substr keeps the whole text.
  std::string word(use.substr(0, use.find(' ')));
  static const std::map<std::string, std::string, std::less<>> kArgs = {
      {"record", " --file observations.json"},
      {"evaluate", " --file evaluation.json"},
      {"evidence", " execution-id"},
      {"compare", " --experiment experiment-id --baseline baseline --candidate candidate"},
      {"collect", " --runtime codex"},
      {"consent", " --collection=true"},
      {"preview", " --month 2026-08"},
      {"send", " --month 2026-08 --digest preview-sha256"},
      {"verify",
       " --work work-id --experiment experiment-id --task-type task-type --cohort cohort "
       "--baseline baseline --candidate candidate"},
      {"defer", " --suggestion suggestion-id --evidence-revision revision"},
      {"dismiss", " --suggestion suggestion-id --evidence-revision revision"},
      {"awaiting-verification", " --suggestion suggestion-id --evidence-revision revision"},
      {"create",
       " --suggestion suggestion-id --evidence-revision revision --project project-name"},
  };
  // Builds the path that leads to the word: "send" gives "zv insights contribute send" and "defer"
  // gives "zv insights work defer". A new subcommand of either group must be added to these
  // checks, or its examples show a path that does not exist.
  std::string base = "zv insights " + word;
  if (word == "preview" || word == "send") base = "zv insights contribute " + word;
  for (const char* w : {"list", "create", "defer", "dismiss", "awaiting-verification", "verify"}) {
    if (word == w) base = "zv insights work " + word;
  }
  auto it = kArgs.find(word);
  // Words without an entry get no arguments, so "skills" yields "zv insights skills --json" and
  // "zv insights skills --help".
  std::string args = it == kArgs.end() ? "" : it->second;
  return {base + args + " --json", base + " --help"};
}

// The description of one leaf command. It is filled by position and starts with three strings, so
// the compiler will not notice if two of them are swapped. Flags and Args may be null.
struct Sub {
  std::string Use, Short, Effects;
  Action Run;
  std::function<void(Command&)> Flags;
  cmdtree::PositionalArgs Args;
};

std::unique_ptr<Command> NewSub(Sub s) {
  auto cmd = std::make_unique<Command>(s.Use, s.Short);
  // A null Args means that positional arguments are refused, so a stray word is an error and not
  // ignored.
  cmd->Args = s.Args ? s.Args : cmdtree::NoArgs();
  // RunFrame already emits failures through the renderer. Without these two settings the command
  // framework could print the error or the usage text a second time.
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  // RunFrame reads the universal flags from the command, so they must be registered on each leaf
  // and not just on its parents.
  flags::RegisterUniversal(*cmd);
  if (s.Flags) s.Flags(*cmd);
  // The action is moved into a local that the closure copies, so the command does not depend on s,
  // which is gone after this function returns.
  Action run = std::move(s.Run);
  cmd->Run = [run](Command& c, const std::vector<std::string>& args) -> Error {
    return RunFrame(c, args, run);
  };
  help::HelpSpec spec;
  spec.Details = s.Short + ". Unknown measurements remain unavailable; invocation success is not quality.";
  spec.Examples = CommandExamples(s.Use);
  spec.Effects = s.Effects;
  spec.ExitCodes = std::vector<help::ExitCode>{
      {0, "success"}, {1, "invalid input or unavailable local data"}, {2, "invalid arguments"}};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

// All four WorkAction commands share this set, since their action reads every one of these flags;
// --project is meant for create.
void WorkFlags(Command& c) {
  QueryFlags(c);
  c.Flags().String("suggestion", "", "", "Server-owned suggestion ID");
  c.Flags().String("evidence-revision", "", "", "Observed suggestion evidence revision");
  c.Flags().String("project", "", "", "Registered project name for creation");
}

// The group command has no Run of its own; the work is done by its six subcommands. Four of them
// differ only in the action word and come from the loop.
std::unique_ptr<Command> NewWorkCmd() {
  auto work = std::make_unique<Command>("work", "Manage scoped local improvement work");
  flags::RegisterUniversal(*work);
  work->AddCommand(NewSub({"list", "List improvement work and dispositions",
                           "Read-only local work state.", RunWorkList, QueryFlags, nullptr}));
  constexpr const char* kWorkEffects =
      "Writes local disposition; create also writes a scoped project plan. No provider calls or "
      "artifact edits.";
  for (const char* action : {"create", "defer", "dismiss", "awaiting-verification"}) {
    work->AddCommand(NewSub({action,
                             fmt::format("Apply {} to an evidence-backed suggestion", action),
                             kWorkEffects, WorkAction(action), WorkFlags, nullptr}));
  }
  // Registered apart from the loop because it takes a work ID and two variants in place of a
  // suggestion and its evidence revision.
  work->AddCommand(NewSub({"verify", "Compare recorded baseline and candidate for scoped work",
                           "Persists a conclusion from local benchmark evidence only.",
                           RunWorkVerify,
                           [](Command& c) {
                             QueryFlags(c);
                             c.Flags().String("work", "", "", "Scoped work ID");
                             c.Flags().String("baseline", "", "", "Baseline variant");
                             c.Flags().String("candidate", "", "", "Candidate variant");
                           },
                           nullptr}));
  help::HelpSpec spec;
  spec.Details =
      "Turn evidence-backed suggestions into scoped local plans and track their verification "
      "outcomes.";
  spec.Examples = {"zv insights work list --json", "zv insights work create --help",
                   "zv insights work verify --help"};
  help::ConfigureHelp(work.get(), std::move(spec));
  return work;
}

// Groups the two steps of sharing. Preview freezes a month's aggregate and comes first; send then
// needs the month and the digest of that preview.
std::unique_ptr<Command> NewContributeCmd() {
  auto group = std::make_unique<Command>("contribute",
                                         "Preview and voluntarily share aggregate measurements");
  flags::RegisterUniversal(*group);
  group->SilenceErrors = true;
  group->SilenceUsage = true;
  group->AddCommand(NewSub({"preview", "Inspect the exact voluntary aggregate payload",
                            "Freezes one closed-month aggregate locally; sends nothing.", RunPreview,
                            [](Command& c) {
                              c.Flags().String("month", "", "", "Closed UTC month, YYYY-MM");
                            },
                            nullptr}));
  group->AddCommand(NewSub(
      {"send", "Send a previously previewed aggregate",
       "Transmits only the frozen aggregate to the configured approved HTTPS endpoint when "
       "sharing consent is enabled.",
       RunSend,
       [](Command& c) {
         c.Flags().String("month", "", "", "Previously previewed UTC month");
         c.Flags().String("digest", "", "", "SHA-256 from the exact preview");
         c.Flags().String("endpoint", "", "",
                          "Approved HTTPS endpoint; defaults to ZOLVANE_CONTRIBUTION_ENDPOINT");
       },
       nullptr}));
  help::HelpSpec spec;
  spec.Details = "Preview and voluntarily share aggregate measurements. Unknown measurements "
                 "remain unavailable; invocation success is not quality.";
  spec.Effects = "No upload occurs without the explicit send subcommand.";
  // "contribute" is in none of the lists of CommandExamples, so this gives "zv insights contribute
  // --json" and "zv insights contribute --help".
  spec.Examples = CommandExamples("contribute");
  spec.ExitCodes = std::vector<help::ExitCode>{
      {0, "success"}, {1, "invalid input or unavailable local data"}, {2, "invalid arguments"}};
  help::ConfigureHelp(group.get(), std::move(spec));
  return group;
}

// For the skills and agents reports only. A range from 1000 to 2000 is compared with the equally
// long one before it, from 0 to 1000.
void WithPrevious(Command& c) {
  QueryFlags(c);
  c.Flags().Bool("previous-period", "", false,
                 "Compare the bounded time range with the equally long preceding period");
}

}  // namespace

// Assembles the whole tree and hands it to the caller. The insights command gets no Run itself, so
// measuring starts only in its subcommands.
std::unique_ptr<Command> NewCmd() {
  auto cmd = std::make_unique<Command>("insights", "Measure skill and agent effectiveness");
  flags::RegisterUniversal(*cmd);

  cmd->AddCommand(NewWorkCmd());
  cmd->AddCommand(NewContributeCmd());
  // The name given to ReportAction becomes the query's entity. This command and agents share their
  // code and flags and differ only in that value.
  cmd->AddCommand(NewSub({"skills", "Inspect skills effectiveness", "Read-only local measurements.",
                          ReportAction("skills"), WithPrevious, nullptr}));
  cmd->AddCommand(NewSub({"agents", "Inspect agents effectiveness", "Read-only local measurements.",
                          ReportAction("agents"), WithPrevious, nullptr}));
  cmd->AddCommand(NewSub({"improvements", "Find evidence-backed improvement opportunities",
                          "Read-only; does not edit skills or routing.", RunImprovements,
                          QueryFlags, nullptr}));
  cmd->AddCommand(NewSub({"record", "Import versioned execution observations",
                          "Writes validated local measurements when collection is enabled.",
                          RunRecord,
                          [](Command& c) { c.Flags().String("file", "", "", "JSON batch file"); },
                          nullptr}));
  cmd->AddCommand(NewSub(
      {"evaluate", "Record an outcome assessment with evidence",
       "Appends a local evaluator verdict; never overwrites earlier evidence.", RunEvaluate,
       [](Command& c) { c.Flags().String("file", "", "", "Evaluation JSON file"); }, nullptr}));
  // The false defaults below are never stored by themselves, because RunConsent uses a flag only
  // when it was given on the command line.
  cmd->AddCommand(NewSub(
      {"consent", "Inspect or change local measurement consent",
       "Writes consent only for explicitly supplied flags. Sharing does not transmit data.",
       RunConsent,
       [](Command& c) {
         c.Flags().Bool("collection", "", false, "Enable or disable local collection");
         c.Flags().Bool("sharing", "", false,
                        "Consent to voluntary allowlisted aggregate sharing; no upload is "
                        "performed");
       },
       nullptr}));
  // Registers its own runtime flag and skips QueryFlags, because RunCollect builds no query and
  // the other filters would have no effect.
  cmd->AddCommand(NewSub(
      {"collect", "Collect native runtime observations",
       "Reads local transcript metadata only after collection consent; writes local "
       "observations.",
       RunCollect,
       [](Command& c) {
         auto& f = c.Flags();
         f.String("file", "", "", "Optional selected JSONL source");
         f.String("runtime", "", "", "claude-code or codex");
         f.String("execution-id", "", "",
                  "Managed execution owning this entire selected source; use on first import");
         f.String("session-id", "", "", "Opaque source session ID for stable correlation");
       },
       nullptr}));
  // The argument in the use line is for the help text; ExactArgs(1) is what enforces it.
  // CommandExamples drops it again when it looks up the word.
  cmd->AddCommand(NewSub({"evidence <execution-id>",
                          "Inspect an execution and its evaluation evidence",
                          "Read-only local evidence; no transcript content.", RunEvidence, nullptr,
                          cmdtree::ExactArgs(1)}));
  // Takes the shared filters as well as the two variants, since RunCompare passes a query along
  // with the names.
  cmd->AddCommand(NewSub({"compare", "Compare paired benchmark variants",
                          "Read-only comparison; no model calls.", RunCompare,
                          [](Command& c) {
                            QueryFlags(c);
                            c.Flags().String("baseline", "", "", "Baseline variant ID");
                            c.Flags().String("candidate", "", "", "Candidate variant ID");
                          },
                          nullptr}));

  help::HelpSpec spec;
  spec.Details =
      "Inspect local quality, cost and time with evidence, revisions and runtime coverage. "
      "Collection and aggregate sharing are separate opt-ins.";
  spec.Examples = {"zv insights skills", "zv insights agents --json",
                   "zv insights consent --collection=true"};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace zv::insightscmd
