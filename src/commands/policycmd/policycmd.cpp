/*
 * Builds the `policy` command and its six subcommands: check, validate, status, compile, adopt and
 * schema. NewCmd describes each one as a Sub, and NewSubCmd turns that into a command whose Run
 * goes through RunFrame. RunFrame resolves the project folder, calls the handler and renders the
 * Outcome it returns, so handlers build their JSON and text but print nothing themselves. Status,
 * check and validate read the document through LoadPolicy. Compile writes proposals to a
 * candidates file, and adopt later merges them into the policy document under a lock.
 */
#include "commands/policycmd/policycmd.h"

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "base/errors/error.h"
#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/strutil/terminal.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "state/policy/analysis.h"
#include "state/policy/compile.h"
#include "state/policy/document.h"
#include "state/policy/evaluate.h"

namespace zv::policycmd {
namespace {

using cmdtree::Command;

// Wrapped by the error RunFrame returns after a result has been rendered, when all that is left to
// pass on is an exit code.
ZV_DEFINE_SENTINEL(Reported, "policy: reported in the rendered result")

// How long adopt waits for another adopt of the same project.
constexpr std::chrono::seconds kAdoptLockWait{10};

// One rendered result: its JSON data, its plain text and the exit code.
struct Outcome {
  // Goes to WrapJSON as the kind of the JSON envelope, for example "policy.check".
  std::string Kind;
  json::Value Data;
  // Complete text with its own line breaks, kept raw: quoted repository content is made
  // terminal-safe in ToPlain, not where the text is built.
  std::string Plain;
  // Zero makes RunFrame return no error. Any other value becomes the process result after the
  // output has been rendered, whereas a handler that returns an Error gets exit code 1 and no
  // result.
  int Exit = 0;
};

// Adapts an Outcome to the renderer. Both forms were prepared by the handler, so nothing is
// computed here beyond the envelope and the terminal escaping.
class ResultVM : public render::ViewModel {
 public:
  explicit ResultVM(const Outcome& o) : outcome_(o) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON(outcome_.Kind, outcome_.Data).ToValue();
  }
  // The text quotes the policy document and the instruction files, both the
  // repository's: no control character of theirs reaches the terminal.
  Error ToPlain(io::Writer& out) const override { return out.Write(strutil::TerminalSafe(outcome_.Plain)); }
  // There is no themed form: the pretty mode prints the same text, and so keeps the same escaping.
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return ToPlain(out); }

 private:
  // Held by reference, so the Outcome must outlive the view. RunFrame satisfies this by keeping
  // the outcome in a local for the whole Render call.
  const Outcome& outcome_;
};

using Runner = std::function<Result<Outcome>(Command&, const std::string& dir,
                                             const std::vector<std::string>& args)>;

// The shared frame: flags, renderer, project folder, the run, the view and
// the exit code.
Error RunFrame(Command& c, const std::vector<std::string>& args, const Runner& run) {
  flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
  auto r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
  // Every failure before rendering leaves through here, so it is reported in the format --json
  // selects and carries exit code 1.
  auto fail = [&](const Error& err) {
    return render::EmitError(r.get(), uf.JSON, err.WithExitCode(1));
  };
  auto dir_flag = c.Flags().GetString("dir");
  if (!dir_flag.ok()) return fail(dir_flag.error());
  // An explicit `--dir ""` means the current folder, the same as the flag's default.
  std::string dir = dir_flag.value().empty() ? "." : dir_flag.value();
  // Handlers build paths by appending to this folder, as in dir + "/.zolvane/policy.lock", and
  // ProjectRelative compares against it, so they need it absolute.
  auto abs = pathx::Abs(dir);
  if (!abs.ok()) return fail(Errorf("resolve {}: {}", dir, abs.error()));
  auto outcome = run(c, abs.value(), args);
  if (!outcome.ok()) return fail(outcome.error());
  // A render failure is returned directly with code 1 and takes precedence over the outcome's own
  // exit code.
  if (Error err = r->Render(ResultVM(outcome.value()))) return err.WithExitCode(1);
  // A blocked check, for example, has Exit 3: its answer is already printed, and the returned
  // error reads "exit 3" and carries code 3.
  if (outcome->Exit != 0) {
    // The result is the whole answer: no error box or envelope after it.
    return Error::Wrapping(fmt::format("exit {}", outcome->Exit), {Reported()})
        .WithExitCode(outcome->Exit)
        .WithSuppressBox();
  }
  return {};
}

// Width counts bytes, not display columns. A longer string is returned whole, which shifts the
// columns but cuts nothing; the size test also keeps the unsigned subtraction from wrapping.
// Pad("warn", 8) appends four spaces.
std::string Pad(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// Changes ASCII letters only, independent of the locale, and leaves the bytes of multi-byte
// characters alone: "block" becomes "BLOCK".
std::string Upper(std::string s) {
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

// An empty list becomes an empty JSON array, not null.
json::Value Strings(const std::vector<std::string>& items) {
  json::Array a;
  for (const std::string& s : items) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

// The policy set of the project, or the load failure in the command's words.
Result<policy::Set> LoadPolicy(const std::string& dir) {
  // A set that comes back without an error is not necessarily enforceable; callers still look at
  // Loadable and Conflicts.
  policy::Analysis a = policy::Analyze(dir);
  if (a.Err) {
    // Only a missing document gets the hint about the next step. Other failures pass through
    // unchanged, since compiling proposals would not explain them. The message relies on Set.Path
    // being filled in even when the load failed.
    if (errors::Is(a.Err, policy::ErrNoDocument())) {
      return Errorf(
          "no policy document at {}; run `zv policy compile` to propose rules from your "
          "instruction files",
          a.Set.Path);
    }
    return a.Err;
  }
  // The move is spelled out because a member of a local is not moved implicitly on return.
  return std::move(a.Set);
}

// The one test for "these rules are enforced", shared by status and validate so that they cannot
// disagree about the same document.
bool Loadable(const policy::Set& set) { return set.Loaded && set.Conflicts.empty(); }

// The validate record, also the answer of an adopt refused for conflicts
// (stale then null).
Outcome ValidateOutcome(const std::string& path, size_t rules, bool loadable,
                        const std::vector<policy::Conflict>& conflicts,
                        const std::vector<policy::Staleness>* stale, const std::string& kind) {
  // The caller sets Exit afterwards, because validate and adopt choose their codes by different
  // rules.
  Outcome o;
  o.Kind = kind;
  json::Object d;
  d.Set("document", json::Value(path));
  d.Set("rules", json::Value(static_cast<unsigned long long>(rules)));
  d.Set("loadable", json::Value(loadable));
  json::Array cs;
  for (const policy::Conflict& c : conflicts) cs.push_back(policy::ConflictToJSON(c));
  d.Set("conflicts", json::Value(std::move(cs)));
  // A null pointer means drift was not examined and gives JSON null; an empty list means it was
  // examined and none was found, and gives an empty array.
  if (stale != nullptr) {
    json::Array ss;
    for (const policy::Staleness& s : *stale) ss.push_back(policy::StalenessToJSON(s));
    d.Set("stale", json::Value(std::move(ss)));
  } else {
    d.Set("stale", json::Value());
  }
  o.Data = json::Value(std::move(d));
  o.Plain = fmt::format("{}: {} rules", path, rules);
  // Conflicts disable the whole document, not just the two rules involved, so the first line says
  // so before the details.
  if (!loadable) o.Plain += " — NOT LOADED, no rule in this document is enforced";
  o.Plain += "\n";
  for (const policy::Conflict& c : conflicts) {
    o.Plain += fmt::format("  conflict: {} and {} — {}\n", c.Rules[0], c.Rules[1], c.Detail);
  }
  // Set by any entry, informational notes included, so the closing "no conflicts, no drift" line
  // appears only when nothing at all was listed above it.
  bool any_stale = false;
  if (stale != nullptr) {
    for (const policy::Staleness& s : *stale) {
      any_stale = true;
      o.Plain += fmt::format("  {}: {} — {}\n", s.Informational() ? "note" : "drift", s.Rule,
                             s.Detail);
    }
  }
  if (loadable && !any_stale) o.Plain += "  no conflicts, no drift\n";
  return o;
}

// Writes a project file: never through a link, never outside the project.
Error WriteProjectFile(const std::string& project, const std::string& path, std::string_view data) {
  // The parent folder, created below if needed; both callers pass a path directly inside .zolvane.
  std::string folder = pathx::Dir(path);
  // Checked before the folder is created, so that MkdirAll does not itself create something
  // through a link.
  if (Error bad = fsutil::ValidateNoLinkPath(project, path, false)) {
    return Errorf("write {}: refusing a path that leaves the project or passes through a link: {}",
                  path, bad);
  }
  // Mode 0700 keeps a newly made folder private to its owner, matching the 0600 used for the file.
  if (Error err = fsutil::MkdirAll(folder, 0700)) return Errorf("create {}: {}", folder, err);
  // Looked at again once the folder exists: a link planted meanwhile is
  // refused as well.
  if (Error bad = fsutil::ValidateNoLinkPath(project, path, false)) {
    return Errorf("write {}: refusing a path that leaves the project or passes through a link: {}",
                  path, bad);
  }
  // Tests ".zolvane/" plus the base name rather than `path` itself. The answer is therefore only
  // about the right file while callers pass files directly in that folder, such as policy.yaml or
  // policy-candidates.yaml.
  policy::ProjectPathResult at = policy::ProjectPath(project, ".zolvane/" + pathx::Base(path));
  if (!at.Inside) return Errorf("write {}: the path resolves outside the project", path);
  // Flushed before the rename and the folder after it: an adopt that the
  // machine loses half-way must not leave a truncated policy in force.
  if (Error err = fsutil::WriteFileAtomicDurable(path, data, 0600)) {
    return Errorf("write {}: {}", path, err);
  }
  return {};
}

// Compile writes this path and adopt reads it; both take it from here so they stay in step.
std::string CandidatesPath(const std::string& dir) {
  return dir + "/.zolvane/policy-candidates.yaml";
}

// Purely a report: Exit stays 0 even when the document conflicts, which shows up as loadable false
// and the NOT LOADED line. Validate is the command that turns conflicts into a failing code.
Result<Outcome> RunStatus(Command&, const std::string& dir, const std::vector<std::string>&) {
  ZV_ASSIGN_OR_RETURN(policy::Set set, LoadPolicy(dir));
  // Ids of rules with real drift, gathered first so each rule below needs just one lookup.
  // Informational entries are left out and do not mark a rule as stale.
  std::set<std::string> stale;
  for (const policy::Staleness& s : set.Staleness)
    if (!s.Informational()) stale.insert(s.Rule);
  std::vector<std::string> sources = set.Document.SourceFiles();
  bool loadable = Loadable(set);
  Outcome o;
  o.Kind = "policy.status";
  json::Object d;
  d.Set("document", json::Value(set.Path));
  d.Set("loadable", json::Value(loadable));
  d.Set("sources", Strings(sources));
  json::Array rules;
  o.Plain = fmt::format("{} ({} rules, compiled from {})", set.Path, set.Document.Rules.size(),
                        strutil::Join(sources, ", "));
  if (!loadable) o.Plain += "\nNOT LOADED: rules in this document disagree, so none of them is enforced.";
  o.Plain += "\n";
  for (const policy::Rule& r : set.Document.Rules) {
    std::string source;
    if (r.Source.Origin == policy::kOriginCompiled && !r.Source.File.empty()) {
      source = fmt::format("{}:{}", r.Source.File, r.Source.Line);
    }
    bool is_stale = stale.count(r.ID) > 0;
    json::Object s;
    s.Set("id", json::Value(r.ID));
    s.Set("kind", json::Value(r.Kind));
    s.Set("action", json::Value(r.EffectiveAction()));
    s.Set("reason", json::Value(r.Reason));
    s.Set("origin", json::Value(r.Source.Origin));
    if (!source.empty()) s.Set("source", json::Value(source));
    s.Set("stale", json::Value(is_stale));
    rules.push_back(json::Value(std::move(s)));
    // Built up in parts: a compiled rule whose instruction changed ends as "<origin> from
    // CLAUDE.md:12, source changed", while one without a source shows its origin alone.
    std::string provenance = r.Source.Origin;
    if (!source.empty()) provenance += " from " + source;
    if (is_stale) provenance += ", source changed";
    o.Plain += fmt::format("  {} {} {} {}\n    {}\n", Pad(r.ID, 28), Pad(r.Kind, 14),
                           Pad(r.EffectiveAction(), 8), provenance, r.Reason);
  }
  d.Set("rules", json::Value(std::move(rules)));
  // Present only when there are conflicts, unlike the validate record, which always has the key
  // and may hold an empty array.
  if (!set.Conflicts.empty()) {
    json::Array cs;
    for (const policy::Conflict& c : set.Conflicts) cs.push_back(policy::ConflictToJSON(c));
    d.Set("conflicts", json::Value(std::move(cs)));
  }
  o.Data = json::Value(std::move(d));
  return o;
}

// A path given absolute and inside the project is asked about relative to it.
// A path an operation names, as the rules' patterns see it: made absolute
// against the project and cleaned first, so that no spelling of it ("..",
// "sub/../..", the project's own name on the way) walks around a rule. A
// path that ends outside the project stays absolute and so matches no
// project pattern.
std::string ProjectRelative(const std::string& dir, const std::string& path) {
  // Check passes an empty string when --path is not given. Joining that to the project folder
  // would turn "no path" into a question about the folder itself.
  if (path.empty()) return path;
  // Done on every platform, so `sub\x.go` is asked about as "sub/x.go" even where a backslash
  // could be part of a file name.
  const std::string slashed = strutil::ReplaceAll(path, "\\", "/");
  // With dir /w/app, "../app/docs/a.md" joins to "/w/app/../app/docs/a.md", cleans to
  // "/w/app/docs/a.md" and is returned as "docs/a.md". "../other/x" cleans to "/w/other/x" and
  // stays absolute.
  const std::string abs = pathx::Clean(pathx::IsAbs(slashed) ? slashed : pathx::Join({dir, slashed}));
  // Must follow the cleaning: before it, "/w/app/../other/x" still begins with the project folder
  // although it ends outside.
  if (!pathx::IsWithin(dir, abs)) return abs;
  auto rel = pathx::Rel(dir, abs);
  return rel.ok() ? rel.value() : abs;
}

// Turns the flags and the words after `--` into one policy::Request, lets policy::Evaluate decide,
// and then only formats the decision. Path, command and diff all travel in the same request.
Result<Outcome> RunCheck(Command& c, const std::string& dir, const std::vector<std::string>& args) {
  ZV_ASSIGN_OR_RETURN(policy::Set set, LoadPolicy(dir));
  policy::Request req;
  ZV_ASSIGN_OR_RETURN(std::string path, c.Flags().GetString("path"));
  // The same normalisation is applied to --path and to each --changed entry, so a file gets one
  // spelling whichever way it is named.
  req.Path = ProjectRelative(dir, path);
  req.Argv = args;
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> changed, c.Flags().GetStringArray("changed"));
  for (const std::string& p : changed) req.Changed.push_back(ProjectRelative(dir, p));
  // Check names are passed on exactly as typed; unlike paths, they are not normalised.
  ZV_ASSIGN_OR_RETURN(req.Ran, c.Flags().GetStringArray("ran"));
  ZV_ASSIGN_OR_RETURN(bool no_bypass, c.Flags().GetBool("no-bypass"));
  // The flag is phrased as a refusal and the request as a permission, hence the negation: without
  // --no-bypass a bypass is allowed.
  req.AllowBypass = !no_bypass;
  policy::Decision dec = policy::Evaluate(set, req);
  Outcome o;
  o.Kind = "policy.check";
  json::Object d;
  d.Set("document", json::Value(set.Path));
  d.Set("decision", policy::DecisionToJSON(dec));
  o.Data = json::Value(std::move(d));
  o.Plain = fmt::format("{}: {}\n", Upper(dec.Outcome), dec.Explanation);
  for (const policy::Match& m : dec.Matches) {
    o.Plain += fmt::format("  {} ({}, {}) matched {}", m.Rule, m.Kind, m.Action,
                           strutil::Quote(m.Matched));
    if (!m.Source.empty()) o.Plain += " from " + m.Source;
    // Drift does not switch a rule off. The match still counts in the decision, and the text says
    // so to keep a reader from taking the note as an exemption.
    if (m.Stale) {
      o.Plain += "\n    drift: " + m.StaleWhy + " — still enforced until re-adopted or removed";
    }
    // Ends the match line here because the source and the drift note before it are both optional.
    o.Plain += "\n";
  }
  for (const policy::CheckRequirement& r : dec.Required) {
    o.Plain += fmt::format("  requires {} ({}, {})\n", strutil::Quote(r.Check),
                           r.Satisfied ? "satisfied" : "not run", r.Rule);
  }
  for (const policy::CheckSkip& s : dec.Skippable) {
    o.Plain += fmt::format("  may skip {} ({})\n", strutil::Quote(s.Check), s.Rule);
  }
  // "block" gives 3 and "error" gives 4; every other outcome gives 0, so a script that tests only
  // for success continues past it. The explanation has to be read for anything milder than a
  // block.
  o.Exit = dec.Outcome == "block" ? 3 : dec.Outcome == "error" ? 4 : 0;
  return o;
}

// Reports the same loaded set as status, but judges it through the exit code.
Result<Outcome> RunValidate(Command& c, const std::string& dir, const std::vector<std::string>&) {
  ZV_ASSIGN_OR_RETURN(policy::Set set, LoadPolicy(dir));
  ZV_ASSIGN_OR_RETURN(bool fail_on_stale, c.Flags().GetBool("fail-on-stale"));
  Outcome o = ValidateOutcome(set.Path, set.Document.Rules.size(), Loadable(set), set.Conflicts,
                              &set.Staleness, "policy.validate");
  // Conflicts come first and give 4 whatever the flag says. Real drift gives 1, and only with
  // --fail-on-stale; a document with both exits with 4. Informational entries never change the
  // code.
  if (!set.Conflicts.empty()) {
    o.Exit = 4;
  } else if (fail_on_stale) {
    for (const policy::Staleness& s : set.Staleness)
      if (!s.Informational()) o.Exit = 1;
  }
  return o;
}

// Reads instruction files and replaces the candidates file; the policy document is at most read
// here, to find the default sources.
Result<Outcome> RunCompile(Command& c, const std::string& dir, const std::vector<std::string>&) {
  // A project folder that is not there would read as every source lying
  // outside it; say what is wrong instead.
  auto info = fsutil::Stat(dir);
  if (!info.ok()) return Errorf("project directory {}: {}", dir, info.error());
  if (!info->IsDir()) return Errorf("project directory {} is not a folder", dir);
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> sources, c.Flags().GetStringArray("source"));
  // Without --source the list comes from the policy document. If that cannot be loaded, for
  // whatever reason, the sources of a default Document are used, so compile also works before a
  // first policy exists.
  if (sources.empty()) {
    auto doc = policy::LoadDocument(policy::DocumentPath(dir));
    sources = doc.ok() ? doc->SourceFiles() : policy::Document{}.SourceFiles();
  }
  // Compiling and serialising both finish before anything is written, so a failure in either
  // leaves the earlier proposals in place.
  ZV_ASSIGN_OR_RETURN(policy::CandidateDocument cands, policy::Compile(dir, sources));
  ZV_ASSIGN_OR_RETURN(std::string bytes, policy::MarshalCandidates(cands));
  std::string path = CandidatesPath(dir);
  ZV_TRY_STATUS(WriteProjectFile(dir, path, bytes));
  Outcome o;
  o.Kind = "policy.compile";
  json::Object d;
  d.Set("candidates", json::Value(path));
  d.Set("sources", Strings(sources));
  json::Array found;
  for (const policy::Candidate& cand : cands.Candidates) found.push_back(policy::CandidateToJSON(cand));
  d.Set("candidates_found", json::Value(std::move(found)));
  // No unrecognized lines gives null, while no candidates gives an empty array above. Readers of
  // the JSON need to handle both forms.
  if (cands.Unrecognized.empty()) {
    d.Set("unrecognized", json::Value());
  } else {
    json::Array un;
    for (const policy::Unrecognized& u : cands.Unrecognized) un.push_back(policy::UnrecognizedToJSON(u));
    d.Set("unrecognized", json::Value(std::move(un)));
  }
  o.Data = json::Value(std::move(d));
  o.Plain = fmt::format("{} proposals from {}, written to {}\n", cands.Candidates.size(),
                        strutil::Join(sources, ", "), path);
  // Two lines per proposal: the padded columns with the file and line, then the quoted sentence,
  // so the rule can be compared with the prose behind it.
  for (const policy::Candidate& cand : cands.Candidates) {
    o.Plain += fmt::format("  {} {} {} {}:{}\n    {}\n", Pad(cand.ID, 28), Pad(cand.Rule.Kind, 14),
                           Pad(cand.Rule.EffectiveAction(), 8), cand.Rule.Source.File,
                           cand.Rule.Source.Line, cand.Quote);
  }
  if (!cands.Unrecognized.empty()) {
    o.Plain += fmt::format(
        "\n{} lines read like rules but matched no known form, so no rule was proposed for them:\n",
        cands.Unrecognized.size());
    for (const policy::Unrecognized& u : cands.Unrecognized) {
      o.Plain += fmt::format("  {}:{}  {}\n", u.File, u.Line, u.Text);
    }
  }
  // Left out when there is nothing to adopt, since the hint would have no id to refer to.
  if (!cands.Candidates.empty()) {
    o.Plain += "\nNothing above is in force. Promote one with: zv policy adopt <id>\n";
  }
  return o;
}

// Merges chosen proposals into the policy document. The order is what matters: cheap refusals, the
// lock, then reading, merging, conflict detection and the write, all while the lock is held. Every
// return before the write leaves the document as it was.
Result<Outcome> RunAdopt(Command& c, const std::string& dir, const std::vector<std::string>& args) {
  ZV_ASSIGN_OR_RETURN(bool all, c.Flags().GetBool("all"));
  std::string doc_path = policy::DocumentPath(dir);
  std::string lock_path = dir + "/.zolvane/policy.lock";
  // Comes before the folder is created, and is repeated afterwards, for the same reason as in
  // WriteProjectFile.
  if (Error bad = fsutil::ValidateNoLinkPath(dir, lock_path, false)) {
    return Errorf("lock {}: refusing a path that leaves the project or passes through a link: {}",
                  lock_path, bad);
  }
  std::string cand_path = CandidatesPath(dir);
  // Refused before the lock file is made, so a project without proposals
  // gets no .zolvane folder from a failed adopt.
  auto present = fsutil::LstatIfPresent(cand_path);
  // Refuses only when the file is known to be absent. If the look itself failed, the code goes on
  // and the read below reports the actual error.
  if (present.ok() && !present.value().has_value()) {
    return Errorf("no proposals at {}; run `zv policy compile` first", cand_path);
  }
  std::string folder = pathx::Dir(lock_path);
  if (Error err = fsutil::MkdirAll(folder, 0700)) return Errorf("create {}: {}", folder, err);
  if (Error bad = fsutil::ValidateNoLinkPath(dir, lock_path, false)) {
    return Errorf("lock {}: refusing a path that leaves the project or passes through a link: {}",
                  lock_path, bad);
  }
  lockhome::AcquireOptions lock_opts;
  // Covers the moment between the last path check and the opening of the lock file, where a link
  // could still appear.
  lock_opts.no_follow = true;
  // Held in a local until the function returns, so the read and the write of the document form one
  // step. Without it, two adopts could both read five rules and add one each, and the later write
  // would leave six instead of seven.
  ZV_ASSIGN_OR_RETURN(lockhome::Lock lock,
                      lockhome::AcquirePath(c.Context(), lock_path, kAdoptLockWait, lock_opts));
  // Every writer of the document holds this lock, so a temporary beside it
  // now is a killed adopt's, never a live one's; left, a repository could
  // commit it.
  fsutil::RemoveAtomicTempsOf(doc_path);
  auto data = fsutil::ReadFile(cand_path);
  if (!data.ok()) {
    // The file was there before the wait for the lock but may have gone since, so its absence gets
    // the same advice as the early check.
    if (fsutil::ErrnoOf(data.error()) == ENOENT) {
      return Errorf("no proposals at {}; run `zv policy compile` first", cand_path);
    }
    return data.error();
  }
  ZV_ASSIGN_OR_RETURN(policy::CandidateDocument cands,
                      policy::ParseCandidates(data.value(), "policy-candidates.yaml"));
  // Stays empty when no document exists, which lets the first adopt create one. Any other load
  // error stops the command: going on would replace a document that could not be read with one
  // lacking its rules.
  policy::Document current;
  auto loaded = policy::LoadDocument(doc_path);
  if (loaded.ok()) {
    current = std::move(loaded).value();
  } else if (!errors::Is(loaded.error(), policy::ErrNoDocument())) {
    return loaded.error();
  }
  // The ids and --all are not compared here; policy::Adopt receives both and decides which
  // proposals qualify or whether to fail.
  ZV_ASSIGN_OR_RETURN(policy::Adoption adoption, policy::Adopt(current, cands, args, all));
  // Looks at the merged rules, so a clash between a proposal and an existing rule is found as well
  // as one between two proposals. The refusal is a rendered result with exit code 4, returned
  // before anything is written.
  std::vector<policy::Conflict> conflicts = policy::DetectConflicts(adoption.Document.Rules);
  if (!conflicts.empty()) {
    Outcome o = ValidateOutcome(doc_path, adoption.Document.Rules.size(), false, conflicts, nullptr,
                                "policy.adopt");
    o.Exit = 4;
    return o;
  }
  ZV_ASSIGN_OR_RETURN(std::string bytes, policy::Marshal(adoption.Document));
  // The success message is built only after this returns without error, so it cannot announce
  // rules that were not saved.
  ZV_TRY_STATUS(WriteProjectFile(dir, doc_path, bytes));
  Outcome o;
  o.Kind = "policy.adopt";
  json::Object d;
  d.Set("document", json::Value(doc_path));
  d.Set("adopted", Strings(adoption.Adopted));
  d.Set("rules", json::Value(static_cast<unsigned long long>(adoption.Document.Rules.size())));
  o.Data = json::Value(std::move(d));
  // The last number counts the whole merged document, not the rules just added: two adopted into a
  // document of five gives "now 7 rules".
  o.Plain = fmt::format("Adopted {} into {}, now {} rules in force.\n",
                        strutil::Join(adoption.Adopted, ", "), doc_path,
                        adoption.Document.Rules.size());
  return o;
}

// The document's schema as this build enforces it: what the policy file's
// header sends a reader to, since the project holds no copy of it.
Result<Outcome> RunSchema(Command&, const std::string&, const std::vector<std::string>&) {
  // The project folder is ignored by this handler, although RunFrame still resolves it like any
  // other.
  const std::string_view text = policy::SchemaText();
  ZV_ASSIGN_OR_RETURN(json::Value schema, json::Decode(text));
  Outcome o;
  o.Kind = "policy.schema";
  o.Data = std::move(schema);
  // The plain form is the schema text itself rather than a re-encoding of the decoded value, so
  // its own layout is kept.
  o.Plain = std::string(text);
  // The empty test has to come first, because back() on an empty string is undefined.
  if (!o.Plain.empty() && o.Plain.back() != '\n') o.Plain += '\n';
  return o;
}

// Everything that differs between subcommands apart from their flags. NewCmd fills it by position,
// so reordering the fields means changing each initialiser there.
struct Sub {
  const char* Use;
  const char* Short;
  cmdtree::PositionalArgs Args;
  Runner Run;
  help::HelpSpec Spec;
};

// Gives every subcommand the same outer shape: usage errors, universal flags, --dir and the
// RunFrame wrapper. `flags_of` adds the command's own flags and may be null.
std::unique_ptr<Command> NewSubCmd(Sub s, const std::function<void(Command&)>& flags_of) {
  auto cmd = std::make_unique<Command>(s.Use, s.Short);
  cmd->Args = cmdtree::UsageError(std::move(s.Args));
  // RunFrame already reports failures through EmitError, so the command tree must not print them,
  // or the usage text, a second time.
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  flags::RegisterUniversal(*cmd);
  // Registered for all subcommands, schema included, because RunFrame reads it unconditionally and
  // fails if the lookup does.
  cmd->Flags().String("dir", "", ".", "Project directory holding .zolvane/policy.yaml");
  if (flags_of) flags_of(*cmd);
  // Moved into a local and captured by value: the command keeps the lambda long after `s` is gone.
  Runner run = std::move(s.Run);
  cmd->Run = [run](Command& c, const std::vector<std::string>& args) -> Error {
    return RunFrame(c, args, run);
  };
  help::ConfigureHelp(cmd.get(), std::move(s.Spec));
  return cmd;
}

// Lets NewCmd write help inline. The first two arguments are both strings, so swapping details and
// effects would compile without complaint.
help::HelpSpec Spec(std::string details, std::string effects, std::vector<std::string> examples,
                    std::vector<help::ExitCode> codes) {
  help::HelpSpec spec;
  spec.Details = std::move(details);
  spec.Effects = std::move(effects);
  spec.Examples = std::move(examples);
  spec.ExitCodes = std::move(codes);
  return spec;
}

// Shared help wording: the effects line serves validate and status, and the text below it explains
// exit code 1 for those two and check.
constexpr const char* kReadEffects = "Read-only. Reads the policy document and the instruction files it names.";
constexpr const char* kMissing = "the policy document is missing or unreadable";

}  // namespace

// Assembles the tree and returns ownership of it to the caller. The group command has no Run of
// its own here; the work is in the subcommands. Flag names below must match the strings the
// handlers look up, since a mismatch appears only when the command runs.
std::unique_ptr<Command> NewCmd() {
  auto cmd = std::make_unique<Command>("policy", "Inspect and apply project agent policies");
  flags::RegisterUniversal(*cmd);

  // Takes arbitrary arguments because the words after `--` are the command being asked about, not
  // arguments to check. The listed codes 3 and 4 mirror the mapping at the end of RunCheck and
  // must change with it.
  cmd->AddCommand(NewSubCmd(
      {"check [-- command args...]", "Ask the policy what it says about one operation",
       cmdtree::ArbitraryArgs(), RunCheck,
       Spec("Answer what the project's policy says about writing one path, running one command, "
            "or landing one diff. Every answer carries the rules that produced it and where they "
            "came from. A document whose rules disagree is refused rather than resolved by "
            "guesswork.\n\nA command rule answers for the base name of the first word only, so "
            "a wrapper such as `env curl` is not matched: the policy advises agents, it does not "
            "sandbox them.",
            "Read-only. Evaluates the policy; changes nothing.",
            {"zv policy check --path internal/gen/api.pb.go", "zv policy check -- npm install",
             "zv policy check --changed docs/a.md --changed README.md --ran lint --json"},
            {{0, "success"},
             {1, kMissing},
             {2, "invalid arguments"},
             {3, "a rule blocks this operation"},
             {4, "the engine refused to answer: the document conflicts or the matching rules "
                 "disagree"}})},
      [](Command& c) {
        // The empty default means no path is being asked about, and ProjectRelative keeps it
        // empty.
        c.Flags().String("path", "", "", "File path an edit would touch");
        c.Flags().StringArray("changed", "", {},
                              "Changed path in the diff being landed (repeatable)");
        c.Flags().StringArray("ran", "", {}, "Check the caller has already run (repeatable)");
        c.Flags().Bool("no-bypass", "", false,
                       "Ignore ZOLVANE_POLICY_BYPASS, so a rule that would have fired is reported "
                       "as firing");
      }));

  cmd->AddCommand(NewSubCmd(
      {"validate", "Check that the policy document is coherent", cmdtree::NoArgs(), RunValidate,
       Spec("Load the policy document and report every pair of rules that disagree about an "
            "input both describe, and every compiled rule whose source instruction has changed. "
            "A conflicting document enforces nothing, so this is the check that belongs in CI: it "
            "turns a typo into a red build instead of a silent enforcement gap in someone's "
            "session.",
            kReadEffects, {"zv policy validate", "zv policy validate --fail-on-stale --json"},
            {{0, "success"},
             {1, kMissing},
             {2, "invalid arguments"},
             {4, "rules in the document disagree, so nothing in it is enforced"}})},
      [](Command& c) {
        c.Flags().Bool("fail-on-stale", "", false,
                       "Also fail when a compiled rule's source instruction has changed");
      }));

  cmd->AddCommand(NewSubCmd(
      {"status", "Show what the project policy currently enforces", cmdtree::NoArgs(), RunStatus,
       Spec("List every active rule with its action and its provenance: a hand-authored rule "
            "says so, and a rule compiled from prose names the file and line it came from, so any "
            "enforcement can be traced back to the instruction that asked for it.",
            kReadEffects, {"zv policy status", "zv policy status --json"},
            {{0, "success"}, {1, kMissing}, {2, "invalid arguments"}})},
      nullptr));

  // The empty default of --source is what makes RunCompile fall back to the document's own
  // sources.
  cmd->AddCommand(NewSubCmd(
      {"compile", "Propose policy rules from the project's instruction files", cmdtree::NoArgs(),
       RunCompile,
       Spec("Read the project's instruction files and propose rules for the sentences that match "
            "a known form. Proposals are written to .zolvane/policy-candidates.yaml, which the "
            "engine never evaluates; they take effect only once `zv policy adopt` promotes them. "
            "A sentence that reads like a rule but fits no form is reported rather than guessed "
            "at, and a proposed rule may only warn or rewrite — prose cannot ask for a block.",
            "Writes .zolvane/policy-candidates.yaml, replacing any previous proposals. Never "
            "writes the active policy document and never changes what is enforced.",
            {"zv policy compile", "zv policy compile --source CLAUDE.md --json"},
            {{0, "success, including when no sentence matched a known form"},
             {1, "an instruction file or the candidates file could not be read or written"},
             {2, "invalid arguments"}})},
      [](Command& c) {
        c.Flags().StringArray("source", "", {},
                              "Instruction file to read, relative to the project directory "
                              "(repeatable; defaults to the document's sources)");
      }));

  // Arbitrary arguments rather than at least one, because `--all` is used without ids.
  cmd->AddCommand(NewSubCmd(
      {"adopt <candidate-id>...", "Promote proposed rules into the active policy",
       cmdtree::ArbitraryArgs(), RunAdopt,
       Spec("Copy named proposals from .zolvane/policy-candidates.yaml into "
            ".zolvane/policy.yaml, where the engine reads them. This is the explicit "
            "confirmation a generated rule needs, which is why naming nothing is an error rather "
            "than adopting everything. A proposal whose id already names an active rule is "
            "refused rather than overwriting a decision someone made by hand, and the adopted "
            "rule records the candidate and the instruction it came from.",
            "Rewrites .zolvane/policy.yaml in canonical form: no existing rule is changed or "
            "removed, but the file is re-rendered from its rules, so ordering is normalised and "
            "comments are not kept.",
            {"zv policy adopt no-curl", "zv policy adopt --all --json"},
            {{0, "success"},
             {1, "no proposals, an unknown id, or a proposal that would overwrite an active rule"},
             {2, "invalid arguments"},
             {4, "the resulting document would conflict with itself, so nothing was written"}})},
      [](Command& c) {
        c.Flags().Bool("all", "", false, "Adopt every proposal instead of naming them");
      }));

  // No extra flags: --json comes with the universal ones and selects the decoded schema instead of
  // its text.
  cmd->AddCommand(NewSubCmd(
      {"schema", "Print the JSON Schema of .zolvane/policy.yaml", cmdtree::NoArgs(), RunSchema,
       Spec("Print the JSON Schema (2020-12) that every policy document is checked against when it "
            "is read: the keys a rule may carry, their types and the values each accepts. With --json "
            "the schema is the envelope's data.",
            "Read-only. Reads nothing from the project.", {"zv policy schema", "zv policy schema --json"},
            {{0, "success"}, {2, "invalid arguments"}})},
      nullptr));

  help::HelpSpec spec;
  spec.Details =
      "Read a project's executable agent policy: what it forbids, prefers and requires, where "
      "each rule came from, and what it answers for one operation. Rules compiled from "
      "instruction prose are proposals until adopted, and may only warn or rewrite — never block.";
  spec.Examples = {"zv policy status", "zv policy check --path internal/gen/api.pb.go --json",
                   "zv policy validate --fail-on-stale"};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace zv::policycmd
