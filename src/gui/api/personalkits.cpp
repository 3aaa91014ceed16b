/*
 * Turns the page's calls into `kit ...` argument lists, runs them one at a time and reshapes the
 * JSON they print for the page. RunWithin is the one way into the command: it checks the home,
 * takes the gate, captures the output and yields the data member or an error. Preview, resolve and
 * apply check the name and target before that. A preview hands out the token that apply must bring
 * back, and apply looks up the kit's scopes again before it runs. Scope lookups go through
 * RunScopes, which does not take the gate.
 */
#include "gui/api/personalkits.h"

#include <mutex>

#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/render/diagnostic.h"
#include "cli/render/error_envelope.h"
#include "commands/skillscmd/skillscmd.h"
#include "core/personalkit/manifest.h"
#include "gui/api/agentmodellock.h"
#include "kits/personalkitengine/personalkitengine.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "secrets/secrets/home.h"

namespace zv::api {
namespace {

// Bounds the wait for the gate and then, counted anew, the run itself, so a listing may take close
// to 60 seconds in all. The rebase calls pass 0 and have no bound.
constexpr auto kListLimit = std::chrono::seconds(30);
// A longer line ends the scan in CommandError; an envelope found on an earlier line still counts.
constexpr size_t kMaxStderrLine = 4 * 1024 * 1024;
// For a conflict report above 16 MiB, ListPersonalKits leaves the pending fields empty.
constexpr int64_t kConflictReportLimit = 16LL * 1024 * 1024;

// One personal-kit command at a time in the whole process: they share the
// skill store and the personal kits' state files.
std::timed_mutex& Gate() {
  // A local static is initialised once even when several threads arrive together. The mutex is a
  // timed one because RunWithin needs try_lock_for.
  static std::timed_mutex gate;
  return gate;
}

// Shortens the user's home to "~" in text meant for the page: with home /home/u, "in /home/u/a"
// becomes "in ~/a". An empty home returns the text unchanged, since an empty search string would
// match at every position.
std::string HomeRelative(const std::string& text) {
  std::string home = env::UserHome();
  if (home.empty()) return text;
  std::string out = text;
  // After a replacement pos holds the single "~", so the search goes on at pos + 1, right behind
  // it.
  for (size_t pos = out.find(home); pos != std::string::npos; pos = out.find(home, pos + 1)) {
    out.replace(pos, home.size(), "~");
  }
  return out;
}

json::Value Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

// Keeps the string elements and skips the others. A null pointer or a value that is not an array
// gives [], so the page gets an array in every case.
json::Value StringsOf(const json::Value* v) {
  json::Array a;
  if (v != nullptr && v->is_array()) {
    for (const json::Value& s : v->as_array()) {
      if (s.is_string()) a.push_back(s);
    }
  }
  return json::Value(std::move(a));
}

// A missing key gives 0.
int64_t IntOf(const json::Value& v, const char* key) {
  int64_t n = 0;
  if (const json::Value* m = v.Get(key)) m->GetInt64(&n);
  return n;
}

// Rebuilds the findings with a fixed set of keys and adds needsReview, which is false only when
// the category starts with "clean.". So "clean.x" needs no review, while "clean" without the dot
// and an empty category do. A missing list gives [].
json::Value Findings(const json::Value* v) {
  json::Array out;
  if (v == nullptr || !v->is_array()) return json::Value(std::move(out));
  for (const json::Value& f : v->as_array()) {
    json::Array hunks;
    if (const json::Value* hs = f.Get("hunks"); hs != nullptr && hs->is_array()) {
      for (const json::Value& h : hs->as_array()) {
        hunks.emplace_back(json::Object{{"start", IntOf(h, "start")}, {"lines", IntOf(h, "lines")}});
      }
    }
    std::string category = f.GetString("category");
    out.emplace_back(json::Object{{"identity", f.GetString("identity")},
                                  {"path", f.GetString("path")},
                                  {"category", category},
                                  {"detail", f.GetString("detail")},
                                  {"hunks", json::Value(std::move(hunks))},
                                  {"needsReview", !category.starts_with("clean.")}});
  }
  return json::Value(std::move(out));
}

// The last error envelope on standard error, else one built from the run's
// own error.
PersonalKitCommandError CommandError(const std::string& err_text, const Error& run_err) {
  // Each envelope overwrites the one before it, so the last one wins. Lines that are not a JSON
  // object with a non-empty error_code are passed over as ordinary output.
  std::optional<PersonalKitCommandError> found;
  size_t start = 0;
  while (start < err_text.size()) {
    size_t end = err_text.find('\n', start);
    // The last line may lack its newline; start then becomes size + 1, which ends the loop.
    if (end == std::string::npos) end = err_text.size();
    if (end - start > kMaxStderrLine) break;
    Result<json::Value> line = json::Decode(std::string_view(err_text).substr(start, end - start));
    if (line.ok() && line->is_object() && !line->GetString("error_code").empty()) {
      // Stays 1 when the envelope has no exit_code.
      int64_t code = 1;
      if (const json::Value* c = line->Get("exit_code")) c->GetInt64(&code);
      found = PersonalKitCommandError{line->GetString("error_code"), static_cast<int>(code),
                                      line->GetString("error")};
    }
    start = end + 1;
  }
  if (found) return *found;
  // Two envelopes are built: the message comes from one made of the redacted text, the code and
  // exit status from the run's own error, because the redacted copy is given nothing but text to
  // classify.
  render::ErrorEnvelope env =
      render::NewErrorEnvelope(Error::New(render::RedactDisclosed(run_err.Message())));
  render::ErrorEnvelope classified = render::NewErrorEnvelope(run_err);
  return {classified.ErrorCode, classified.ExitCode, env.Error};
}

// The default for PersonalKitsDeps::Run. Each call builds a new command tree, so nothing set on
// the tree by one run carries over to the next, and the error goes back through run_err beside the
// two captured streams.
void RunSkillsInProcess(const ctx::Context& c, const std::vector<std::string>& args,
                        std::string* out, std::string* err, Error* run_err) {
  std::unique_ptr<cmdtree::Command> root = skillscmd::NewSkillsCmdWithVendra(nullptr);
  io::StringWriter so, se;
  root->SilenceErrors = true;
  root->SilenceUsage = true;
  root->SetOut(&so);
  root->SetErr(&se);
  root->SetContext(c);
  root->SetArgs(args);
  *run_err = root->ExecuteC().err;
  *out = so.str();
  *err = se.str();
}

// Checks only the shape of the target: the first '@' must have something on both sides. "a@2"
// passes, with '@' at 1 and size 3; "@2", "a@" and "a" are refused. Whether the kit or version
// exists is not looked at here.
Error CheckRebaseTarget(const std::string& name, const std::string& to) {
  if (Error err = personalkit::ValidateName(name); !err.ok()) return err;
  size_t at = to.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == to.size()) {
    return Errorf("the target must be <kit>@<version> or vendra:<handle>/<slug>@<version>, got {}",
                  strutil::Quote(to));
  }
  return {};
}

}  // namespace

// An empty Code drops the exit status as well. Otherwise a message "no such kit" with code "x.y"
// and exit 2 reads "no such kit (x.y, exit 2)".
std::string PersonalKitCommandError::Text() const {
  if (Code.empty()) return Message;
  return fmt::format("{} ({}, exit {})", Message, Code, ExitCode);
}

// The text has to be built first, since e is moved into the typed error on the next line.
Error PersonalKitFailure(PersonalKitCommandError e) {
  std::string text = e.Text();
  return Error::Typed(std::move(text), std::move(e));
}

// Gives one of three answers. A global run gives "" even when projects use the kit too; without
// one, known roots lead to a command to run in each project, and no roots to the hint to apply the
// kit first.
std::string PersonalKitScopeRefusal(bool global, const std::vector<std::string>& roots,
                                    const std::string& name) {
  if (global) return "";
  std::string out = "the desktop rebases a personal kit only at global scope, and local/" + name + " ";
  if (!roots.empty()) {
    return out + "runs only in projects (" + strutil::Join(roots, ", ") +
           "); rebase it in each project with `zv skills kit rebase " + name +
           " --to <target> --scope project`";
  }
  return out + "is not applied anywhere yet; apply it first with `zv skills kit apply " + name +
         " --scope global`";
}

// Fills in each dependency the caller left unset, so the other methods can call deps_ without
// checking for an empty function.
PersonalKitsAPI::PersonalKitsAPI(std::string home, std::string kits_dir, PersonalKitsDeps deps)
    : home_(std::move(home)), kitsDir_(std::move(kits_dir)), deps_(std::move(deps)) {
  if (!deps_.Run) deps_.Run = RunSkillsInProcess;
  if (!deps_.Scopes) {
    deps_.Scopes = [](const std::string& name) -> Result<std::vector<PersonalKitScopeRun>> {
      auto runs = personalkitengine::PersonalKitScopes(ctx::Context::Background(), name);
      if (!runs.ok()) return runs.error();
      std::vector<PersonalKitScopeRun> out;
      for (const personalkitengine::KitScopeRun& r : *runs)
        out.push_back({r.Scope, r.Root, r.Foundations});
      return out;
    };
  }
  if (!deps_.ProcessHome) {
    // A failed lookup gives an empty path here, not an error.
    deps_.ProcessHome = [] {
      Result<std::string> h = secrets::ZolvaneHome();
      return h.ok() ? *h : std::string();
    };
  }
}

// The command works on the process's home, not on home_, so a window opened on another home would
// show or change the wrong kits; that case is refused. An empty home_ simply takes the process's
// home.
Result<std::string> PersonalKitsAPI::Home() const {
  std::string process = deps_.ProcessHome();
  if (home_.empty()) return process;
  if (SameDirectory(home_, process)) return home_;
  return Error::New(
      "personal kits follow the process ZOLVANE_HOME, which differs from this window's Zolvane "
      "home; restart the desktop app with ZOLVANE_HOME set to the home you want");
}

// Runs `kit <args> --json` and returns its data member. A limit of 0 or less waits for the gate
// without bound and runs on a context with no deadline. The gate is held until the method returns,
// so decoding happens under it too. Callers must not hold the gate already, as the mutex is not
// recursive.
Result<json::Value> PersonalKitsAPI::RunWithin(std::chrono::milliseconds limit,
                                               std::vector<std::string> args) const {
  if (Result<std::string> home = Home(); !home.ok()) return home.error();
  std::unique_lock<std::timed_mutex> gate(Gate(), std::defer_lock);
  // Starts with no deadline and a cancel that does nothing, so run.cancel() below can be called on
  // both paths.
  ctx::Cancellable run{ctx::Context::Background(), [] {}};
  if (limit.count() > 0) {
    if (!gate.try_lock_for(limit)) {
      return Errorf("another personal kit command is still running after {}; try again when it "
                    "finishes",
                    timefmt::FormatDuration(limit));
    }
    // Created only once the gate is held, so time spent waiting does not shorten the run.
    run = ctx::WithTimeout(ctx::Context::Background(), limit);
  } else {
    gate.lock();
  }
  // {"status"} becomes {"kit", "status", "--json"}; callers leave both ends out.
  args.insert(args.begin(), "kit");
  args.push_back("--json");
  std::string out, err;
  Error run_err;
  deps_.Run(run.ctx, args, &out, &err, &run_err);
  // Read before cancel(), so it tells whether the run itself expired and is not affected by the
  // cancel that follows.
  Error ctx_err = run.ctx.Err();
  run.cancel();
  // The context's error matters only if the run failed too: a command that succeeds just as the
  // deadline passes keeps its result.
  if (!run_err.ok()) {
    if (!ctx_err.ok()) {
      return Errorf("personal kit command did not finish within {}: {}",
                    timefmt::FormatDuration(limit), ctx_err);
    }
    return PersonalKitFailure(CommandError(err, run_err));
  }
  Result<json::Value> doc = json::Decode(strutil::TrimSpace(out));
  const json::Value* data = doc.ok() ? doc->Get("data") : nullptr;
  // Empty output, broken JSON, an absent or null data member and {} are all reported alike; data
  // of another type gets its own message below.
  if (data == nullptr || data->is_null() || (data->is_object() && data->as_object().empty())) {
    return Error::New("personal kit command returned no JSON envelope");
  }
  if (!data->is_object()) {
    return Errorf("decode personal kit command output: {}",
                  Error::New("the data member is not an object"));
  }
  // Returned by value, because data points into doc, which ends with this call.
  return *data;
}

// Folds the kit's scope runs into one flag and a list of project roots. A run that is neither
// global nor has a root is skipped. The error text and the roots both pass through HomeRelative,
// since they end up on the page.
Result<PersonalKitsAPI::Runs> PersonalKitsAPI::RunScopes(const std::string& name) const {
  if (Result<std::string> home = Home(); !home.ok()) return home.error();
  Result<std::vector<PersonalKitScopeRun>> runs = deps_.Scopes(name);
  if (!runs.ok()) {
    return Errorf("cannot read the scopes local/{} runs in: {}", name,
                  HomeRelative(runs.error().Message()));
  }
  Runs out;
  for (const PersonalKitScopeRun& r : *runs) {
    if (r.Scope == "global") {
      out.Global = true;
    } else if (!r.Root.empty()) {
      out.ProjectRoots.push_back(HomeRelative(r.Root));
    }
  }
  return out;
}

// The target part shared by preview, resolve and apply, so the three name a target in the same
// way. A flag whose folder is empty is left out: "k@2" with no folders gives just --to k@2.
std::vector<std::string> PersonalKitsAPI::TargetArgs(const std::string& to,
                                                     const std::string& to_kits_dir) const {
  std::vector<std::string> args = {"--to", to};
  if (!kitsDir_.empty()) args.insert(args.end(), {"--kits-dir", kitsDir_});
  if (!to_kits_dir.empty()) args.insert(args.end(), {"--to-kits-dir", to_kits_dir});
  return args;
}

// Runs `kit status` and adds to each kit whether it runs globally and which rebase its conflict
// report still names. The report is optional: if the home, name, file or JSON cannot be used, the
// two pending fields stay empty and the kit is listed all the same.
Result<json::Value> PersonalKitsAPI::ListPersonalKits() const {
  std::vector<std::string> args = {"status"};
  if (!kitsDir_.empty()) args.insert(args.end(), {"--kits-dir", kitsDir_});
  Result<json::Value> data = RunWithin(kListLimit, args);
  if (!data.ok()) return data.error();
  Result<std::string> home = Home();
  json::Array out;
  const json::Value* kits = data->Get("kits");
  if (kits != nullptr && kits->is_array()) {
    for (const json::Value& k : kits->as_array()) {
      json::Array scopes;
      bool global = false;
      if (const json::Value* ss = k.Get("scopes"); ss != nullptr && ss->is_array()) {
        for (const json::Value& s : ss->as_array()) {
          // Once true it stays true, so one global scope among several is enough for runsGlobally.
          global = global || s.GetString("scope") == "global";
          scopes.emplace_back(json::Object{{"scope", s.GetString("scope")},
                                           {"root", s.GetString("root")},
                                           {"foundations", StringsOf(s.Get("foundations"))}});
        }
      }
      std::string name = k.GetString("name");
      std::string pending, pending_status;
      // The name becomes part of a path below, so one that fails ValidateName gets no report
      // lookup.
      if (home.ok() && personalkit::ValidateName(name).ok()) {
        std::string path = pathx::Join({*home, "state", "personal-kits", name, "conflict-report.json"});
        Result<fsutil::FileInfo> info = fsutil::Stat(path);
        if (info.ok() && info->IsRegular() && info->size <= kConflictReportLimit) {
          Result<std::string> text = fsutil::ReadFile(path);
          // The size is checked again on the text read, as the file may have grown since Stat.
          Result<json::Value> report = text.ok() && text->size() <= static_cast<size_t>(kConflictReportLimit)
                                           ? json::Decode(*text)
                                           : Result<json::Value>(Error::New("unreadable"));
          // Both parts must be there, or nothing is shown: kit "base" with toVersion "3" gives
          // "base@3".
          if (report.ok() && !report->GetString("kit").empty() &&
              !report->GetString("toVersion").empty()) {
            pending = report->GetString("kit") + "@" + report->GetString("toVersion");
            pending_status = report->GetString("status");
          }
        }
      }
      out.emplace_back(json::Object{{"name", name},
                                    {"personalKit", k.GetString("personalKit")},
                                    {"status", k.GetString("status")},
                                    {"errorCode", k.GetString("errorCode")},
                                    {"error", k.GetString("error")},
                                    {"foundations", StringsOf(k.Get("foundations"))},
                                    {"packages", IntOf(k, "packages")},
                                    {"overlays", IntOf(k, "overlays")},
                                    {"forks", IntOf(k, "forks")},
                                    {"pendingRebase", pending},
                                    {"pendingStatus", pending_status},
                                    {"scopes", json::Value(std::move(scopes))},
                                    {"runsGlobally", global}});
    }
  }
  return json::Value(std::move(out));
}

// Makes the dry run first and looks at the scopes after it, so the page can show the plan even
// when the desktop will not apply it; scopeRefusal then holds the reason. A failed scope lookup
// counts as such a refusal and does not fail the call.
Result<json::Value> PersonalKitsAPI::PreviewPersonalKitRebase(
    const PersonalKitRebaseRequest& req) const {
  if (Error err = CheckRebaseTarget(req.Name, req.To); !err.ok()) return err;
  std::vector<std::string> args = {"rebase", req.Name};
  for (std::string& a : TargetArgs(req.To, req.ToKitsDir)) args.push_back(std::move(a));
  args.insert(args.end(), {"--scope", "global", "--dry-run"});
  Result<json::Value> data = RunWithin(std::chrono::milliseconds(0), args);
  if (!data.ok()) return data.error();
  const json::Value* rb = data->Get("rebase");
  static const json::Value kEmpty = json::Value::MakeObject();
  // Falls back to a shared empty object, so the reads below need no null checks. It is static
  // because r is only a reference to it.
  const json::Value& r = rb != nullptr && rb->is_object() ? *rb : kEmpty;
  std::string apply_token = data->GetString("applyToken");
  std::string refusal;
  std::vector<std::string> roots;
  Result<Runs> runs = RunScopes(req.Name);
  if (!runs.ok()) {
    refusal = runs.error().Message();
  } else {
    roots = runs->ProjectRoots;
    refusal = PersonalKitScopeRefusal(runs->Global, roots, req.Name);
  }
  // A refused kit must not be applied from the page.
  if (!refusal.empty()) apply_token.clear();
  // The page gets just the number of entries, 0 if the member is not an array.
  const json::Value* resolved = r.Get("resolved");
  return json::Value(json::Object{
      {"personalKit", r.GetString("personalKit")},
      {"kit", r.GetString("kit")},
      {"fromVersion", r.GetString("fromVersion")},
      {"toVersion", r.GetString("toVersion")},
      {"status", r.GetString("status")},
      {"requiredApproval", r.GetString("requiredApproval")},
      {"planToken", r.GetString("planToken")},
      {"findings", Findings(r.Get("findings"))},
      {"resolvedCount",
       resolved != nullptr && resolved->is_array() ? resolved->as_array().size() : 0},
      {"applyToken", apply_token},
      {"transactionRefusal", data->GetString("transactionRefusal")},
      {"scope", "global"},
      {"scopeRefusal", refusal},
      {"projectRoots", Strings(roots)}});
}

// Settles one finding of a rebase. The inputs are checked before RunWithin, so a bad choice or a
// blank path is refused at once instead of after a wait for the gate.
Result<json::Value> PersonalKitsAPI::ResolvePersonalKitConflict(
    const PersonalKitResolveRequest& req) const {
  if (Error err = CheckRebaseTarget(req.Name, req.To); !err.ok()) return err;
  static const std::vector<std::string> kChoices = {"keep-old", "use-upstream", "edit-overlay",
                                                    "fork"};
  if (std::find(kChoices.begin(), kChoices.end(), req.Choice) == kChoices.end()) {
    return Errorf("choice must be keep-old, use-upstream, edit-overlay or fork, got {}",
                  strutil::Quote(req.Choice));
  }
  if (strutil::TrimSpace(req.Path).empty()) return Error::New("the finding path is required");
  // Only this choice reads a draft folder, so From may be blank for the other three.
  if (req.Choice == "edit-overlay" && strutil::TrimSpace(req.From).empty()) {
    return Error::New("edit-overlay needs the draft overlay directory");
  }
  std::vector<std::string> args = {"resolve", req.Name};
  for (std::string& a : TargetArgs(req.To, req.ToKitsDir)) args.push_back(std::move(a));
  args.insert(args.end(), {"--path", req.Path, "--choice", req.Choice});
  if (!req.Skill.empty()) args.insert(args.end(), {"--skill", req.Skill});
  if (!req.PlanToken.empty()) args.insert(args.end(), {"--plan", req.PlanToken});
  // A From or Alias sent along with another choice is left out without an error. A fork without an
  // alias is allowed and just omits the flag.
  if (req.Choice == "edit-overlay") args.insert(args.end(), {"--from", req.From});
  if (req.Choice == "fork" && !req.Alias.empty()) args.insert(args.end(), {"--alias", req.Alias});
  if (req.Yes) args.push_back("--yes");
  Result<json::Value> data = RunWithin(std::chrono::milliseconds(0), args);
  if (!data.ok()) return data.error();
  json::Object o;
  for (const char* k : {"personalKit", "identity", "path", "choice", "backup", "status",
                        "nextPlanToken"}) {
    o.Set(k, data->GetString(k));
  }
  o.Set("unresolved", Findings(data->Get("unresolved")));
  return json::Value(std::move(o));
}

// Builds the same argument list as the preview, with the apply token under --plan in place of
// --dry-run. A change to the arguments of one must be made in the other too.
Result<json::Value> PersonalKitsAPI::ApplyPersonalKitRebase(
    const PersonalKitApplyRequest& req) const {
  if (Error err = CheckRebaseTarget(req.Name, req.To); !err.ok()) return err;
  if (strutil::TrimSpace(req.ApplyToken).empty()) {
    return Error::New("the apply token of the rebase preview is required");
  }
  // Looked up afresh, because the scopes may have changed since the preview, and before the
  // command runs, so a refusal leaves the kit untouched. Unlike in the preview, a failed lookup
  // ends the call.
  Result<Runs> runs = RunScopes(req.Name);
  if (!runs.ok()) return runs.error();
  if (std::string refusal = PersonalKitScopeRefusal(runs->Global, runs->ProjectRoots, req.Name);
      !refusal.empty()) {
    // Given the form of a failed command, with a code and exit status 2, so callers meet the same
    // error type either way.
    return PersonalKitFailure({"personal_kit.scope_unsupported", 2, refusal});
  }
  std::vector<std::string> args = {"rebase", req.Name};
  for (std::string& a : TargetArgs(req.To, req.ToKitsDir)) args.push_back(std::move(a));
  args.insert(args.end(), {"--scope", "global", "--plan", req.ApplyToken});
  Result<json::Value> data = RunWithin(std::chrono::milliseconds(0), args);
  if (!data.ok()) return data.error();
  const json::Value* rev = data->Get("revision");
  // The revision is optional: without one the digest is "" and the foundations are []. Without a
  // manifestUpdate object, manifest keeps its default value.
  bool has_rev = rev != nullptr && rev->is_object();
  const json::Value* mu = data->Get("manifestUpdate");
  json::Value manifest;
  if (mu != nullptr && mu->is_object()) {
    json::Object m;
    for (const char* k : {"foundation", "fromVersion", "version", "releaseDigest", "entry",
                          "instruction"}) {
      m.Set(k, mu->GetString(k));
    }
    manifest = json::Value(std::move(m));
  }
  return json::Value(json::Object{{"personalKit", data->GetString("personalKit")},
                                  {"status", data->GetString("status")},
                                  {"requiredApproval", data->GetString("requiredApproval")},
                                  {"findings", Findings(data->Get("findings"))},
                                  {"revisionDigest", has_rev ? rev->GetString("inputsDigest") : ""},
                                  {"foundations", has_rev ? StringsOf(rev->Get("foundations"))
                                                          : json::Value::MakeArray()},
                                  {"manifestUpdate", manifest},
                                  {"projectRoots", Strings(runs->ProjectRoots)}});
}

// The lambdas share ownership of api, so it lives at least as long as the bound object.
std::shared_ptr<BoundObject> BindPersonalKitsAPI(std::shared_ptr<PersonalKitsAPI> api) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "PersonalKitsAPI";
  // Gives the first argument if it is an object, else a shared empty one. A call without arguments
  // thus ends in an empty target, which CheckRebaseTarget refuses. The reference points into args
  // or to the static, so it stays valid for the whole call.
  auto arg = [](const json::Array& args) -> const json::Value& {
    static const json::Value kEmpty = json::Value::MakeObject();
    return !args.empty() && args[0].is_object() ? args[0] : kEmpty;
  };
  obj->Methods["ListPersonalKits"] = [api](const json::Array&) { return api->ListPersonalKits(); };
  obj->Methods["PreviewPersonalKitRebase"] = [api, arg](const json::Array& args) {
    const json::Value& a = arg(args);
    return api->PreviewPersonalKitRebase(
        {a.GetString("name"), a.GetString("to"), a.GetString("toKitsDir")});
  };
  obj->Methods["ResolvePersonalKitConflict"] = [api, arg](const json::Array& args) {
    const json::Value& a = arg(args);
    PersonalKitResolveRequest r{a.GetString("name"),      a.GetString("to"),
                                a.GetString("toKitsDir"), a.GetString("path"),
                                a.GetString("choice"),    a.GetString("skill"),
                                a.GetString("planToken"), a.GetString("from"),
                                a.GetString("alias")};
    // Only a JSON true sets the flag; the string "true" or the number 1 leaves it false, and then
    // --yes is not passed.
    const json::Value* yes = a.Get("yes");
    r.Yes = yes != nullptr && yes->is_bool() && yes->as_bool();
    return api->ResolvePersonalKitConflict(r);
  };
  obj->Methods["ApplyPersonalKitRebase"] = [api, arg](const json::Array& args) {
    const json::Value& a = arg(args);
    return api->ApplyPersonalKitRebase({a.GetString("name"), a.GetString("to"),
                                        a.GetString("toKitsDir"), a.GetString("applyToken")});
  };
  return obj;
}

}  // namespace zv::api
