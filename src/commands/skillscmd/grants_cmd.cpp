/*
 * Turns the add, list and revoke command lines into calls on the grant store and renders what
 * comes back. Each handler builds a Run, opens the store behind the preview gate, checks its own
 * arguments and hands the outcome to a view model. Failures before rendering leave through
 * Run::Fail, which settles the exit and envelope codes with the help of ClassifyGrants. The view
 * models refer to the handler's locals instead of copying them, so each is built as a temporary
 * inside the Render call. Only add goes through a plan, and the key of that plan is what the store
 * records.
 */
#include "commands/skillscmd/grants_cmd.h"

#include <fmt/core.h>

#include <map>
#include <optional>

#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "core/execbroker/grants.h"
#include "core/execbroker/plan.h"
#include "install/skillstore/errors.h"
#include "kits/skillexec/skillexec.h"
#include "platform/userenv/userenv.h"

namespace zv::skillscmd {
namespace {

using cmdtree::Command;
using execbroker::Grant;
using execbroker::GrantKey;
using execbroker::GrantStore;

constexpr std::string_view kCreatedBy = "zv skills grants add";

// A failure with its exit code and envelope code settled.
Error classified(const Error& err) {
  GrantsClassified c = ClassifyGrants(err);
  // This package's own argument refusals come classified already.
  if (c.json == "unknown" && err.Own().exit_code && err.Own().json_error_code) return err;
  // Reached for codes found in the table, and for unknown failures that lack an exit code or an
  // envelope code of their own; the latter end as exit 1 and "unknown". The wrap keeps the message
  // and the cause.
  return Error::Wrapping(err.Message(), {err}).WithExitCode(c.exit).WithJSONCode(c.json);
}

// For refusals decided in this package. Both codes are set here, which is what lets classified()
// hand the error back unchanged with exit 2.
Error Validation(std::string message) {
  return Error::New(std::move(message)).WithExitCode(2).WithJSONCode("validation_failed");
}

struct Run {
  flags::UniversalFlags uf;
  std::unique_ptr<render::Renderer> r;
  // Every failure from the prologue on: no usage text, the envelope under
  // --json, the classified error to the frame.
  Error Fail(Command& c, const Error& err) {
    c.SilenceUsage = true;
    Error out = classified(err);
    return render::EmitError(r.get(), uf.JSON, out);
  }
};

// The renderer is built from the normalized flags, so r starts null and is filled only once uf is
// in place.
Run NewRun(Command& c) {
  Run run{flags::FromCmd(c).Normalize(), nullptr};
  run.r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), run.uf);
  return run;
}

// The home is kept beside the store because planning needs the same directory the store was opened
// on.
struct Opened {
  std::string home;
  GrantStore store;
};

// The gate first: with it off nothing else is looked at.
Result<Opened> OpenStore(const GrantsDeps& deps) {
  ZV_TRY_STATUS(execbroker::RequireEnabled());
  auto home = deps.Home ? deps.Home() : userenv::Home();
  if (!home.ok()) return home.error();
  // Cleaned once, so the store and the planner work from one spelling of the path.
  const std::string clean = pathx::Clean(*home);
  ZV_ASSIGN_OR_RETURN(GrantStore store, GrantStore::New(clean));
  return Opened{clean, std::move(store)};
}

// Gives the identity first and the tree digest second; add relies on that order when it fills the
// request. Input that SplitPinnedRef rejects becomes a validation failure that quotes it.
Result<std::pair<std::string, std::string>> ParseRef(const std::string& ref) {
  auto split = skillexec::SplitPinnedRef(ref);
  if (!split)
    return Validation(fmt::format("invalid reference {}: a reference looks like @publisher/slug@sha256:<64 lowercase hex>",
                                  strutil::Quote(ref)));
  return *split;
}

// A project scope shows its root, so kind "project" with path /srv/app reads "project /srv/app".
// Other kinds read as the bare kind.
std::string ScopeText(const execbroker::Scope& s) { return s.Kind == "project" ? "project " + s.Path : s.Kind; }

// Empty optional fields are left out instead of being written as empty strings, so a consumer must
// test for the interpreter's sha256 and image and the scope's path and identity. The remaining
// fields are written unconditionally.
json::Value KeyJSON(const GrantKey& k) {
  json::Object interp{{"name", k.Interpreter.Name}, {"kind", k.Interpreter.Kind}, {"path", k.Interpreter.Path}};
  if (!k.Interpreter.SHA256.empty()) interp.Set("sha256", k.Interpreter.SHA256);
  if (!k.Interpreter.Image.empty()) interp.Set("image", k.Interpreter.Image);
  json::Object scope{{"kind", k.Scope.Kind}};
  if (!k.Scope.Path.empty()) scope.Set("path", k.Scope.Path);
  if (!k.Scope.Identity.empty()) scope.Set("identity", k.Scope.Identity);
  return json::Object{{"identity", k.Identity},
                      {"treeDigest", k.TreeDigest},
                      {"entrypoint", json::Object{{"name", k.Entrypoint.Name}, {"path", k.Entrypoint.Path}}},
                      {"capabilityDigest", k.CapabilityDigest},
                      {"interpreter", std::move(interp)},
                      {"scope", std::move(scope)}};
}

// Flattens the key, so identity, treeDigest, entrypoint and the rest become siblings of id and
// policy. A field added to KeyJSON must therefore not be named id, policy, label, createdAt or
// createdBy, or the two would collide.
json::Value GrantJSON(const Grant& g) {
  json::Object o{{"id", g.ID}};
  const json::Value key = KeyJSON(g.Key);  // kept alive: the loop reads into it
  for (const auto& [k, v] : key.as_object()) o.Set(k, v);
  o.Set("policy", g.Policy);
  if (!g.Label.empty()) o.Set("label", g.Label);
  o.Set("createdAt", g.CreatedAt);
  o.Set("createdBy", g.CreatedBy);
  return o;
}

// A level with no entry in the summary counts as zero.
int RiskCount(const scriptaudit::Report& a, const std::string& level) {
  auto it = a.Summary.ByRisk.find(level);
  return it == a.Summary.ByRisk.end() ? 0 : it->second;
}

// The grant is empty exactly when dryRun is set, and the text view depends on that. With a grant
// present, created tells a new record (true) from an identical key that was already on file
// (false).
struct AddResult {
  execbroker::GrantPlan plan;
  std::optional<Grant> grant;
  bool created = false;
  bool dryRun = false;
};

class AddVM : public render::ViewModel {
 public:
  explicit AddVM(const AddResult& a) : a_(a) {}
  Result<json::Value> ToJSON() const override {
    json::Object data;
    // Missing on a dry run. The key below is written either way, so a consumer can read what was
    // planned without a grant.
    if (a_.grant) data.Set("grant", GrantJSON(*a_.grant));
    data.Set("key", KeyJSON(a_.plan.Key));
    data.Set("created", a_.created);
    data.Set("dryRun", a_.dryRun);
    data.Set("identityVerified", a_.plan.IdentityVerified);
    json::Array summary;
    for (const std::string& s : a_.plan.Summary) summary.emplace_back(s);
    data.Set("summary", json::Value(std::move(summary)));
    json::Value audit = a_.plan.Audit.ToJSON();
    // The copy's roots are gone; the report says so with no list at all.
    audit.as_object().Set("roots", json::Value());
    data.Set("audit", std::move(audit));
    return render::WrapJSON("skills.grants.add", json::Value(std::move(data))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override {
    const GrantKey& k = a_.plan.Key;
    std::string s = fmt::format("{}@{}\n", k.Identity, k.TreeDigest);
    if (!a_.plan.IdentityVerified)
      s += "  identity unverified: the store proves only the tree digest, not who published it\n";
    s += fmt::format("  entrypoint   {} ({})\n", k.Entrypoint.Name, k.Entrypoint.Path);
    // A container interpreter is identified by its image, any other kind by the SHA-256 of the
    // executable.
    if (k.Interpreter.Kind == "container")
      s += fmt::format("  interpreter  {} {} in {}\n", k.Interpreter.Name, k.Interpreter.Path, k.Interpreter.Image);
    else
      s += fmt::format("  interpreter  {} {} sha256:{}\n", k.Interpreter.Name, k.Interpreter.Path, k.Interpreter.SHA256);
    s += fmt::format("  scope        {}\n", ScopeText(k.Scope));
    s += fmt::format("  capabilities {}\n", k.CapabilityDigest);
    s += "Permissions:\n";
    for (const std::string& line : a_.plan.Summary) s += "  - " + line + "\n";
    const scriptaudit::Report& audit = a_.plan.Audit;
    // Totals come from the report's summary, and the loop below adds one line per finding. With
    // ByRisk holding only risky = 2, the line ends in "2 risky, 0 caution".
    s += fmt::format("Script audit (advisory): {} scripts, {} findings, {} risky, {} caution\n", audit.Summary.Total,
                     audit.Summary.Findings, RiskCount(audit, "risky"), RiskCount(audit, "caution"));
    for (const scriptaudit::Script& sc : audit.Scripts)
      for (const scriptaudit::Finding& f : sc.Findings)
        s += fmt::format("  {}:{} {} {}\n", sc.RelPath, f.Line, f.Level, f.Code);
    // The dry-run test has to come first, because both other branches dereference the grant, which
    // a dry run does not have.
    if (a_.dryRun)
      s += "Dry run: no grant recorded.\n";
    else if (a_.created)
      s += fmt::format("Granted {}.\n", a_.grant->ID);
    else
      s += fmt::format("Already granted as {}.\n", a_.grant->ID);
    return out.Write(s);
  }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return ToPlain(out); }

 private:
  const AddResult& a_;
};

// The path of the grant file appears only in the JSON form; the text form shows the grants alone.
class ListVM : public render::ViewModel {
 public:
  ListVM(std::string path, const std::vector<Grant>& grants) : path_(std::move(path)), grants_(grants) {}
  Result<json::Value> ToJSON() const override {
    json::Array list;
    for (const Grant& g : grants_) list.push_back(GrantJSON(g));
    return render::WrapJSON("skills.grants.list", json::Object{{"path", path_}, {"grants", json::Value(std::move(list))}})
        .ToValue();
  }
  Error ToPlain(io::Writer& out) const override {
    if (grants_.empty()) return out.Write("No exec grants.\n");
    std::string s;
    for (const Grant& g : grants_) {
      s += fmt::format("{}  {}@{}  {}  {}  {}", g.ID, g.Key.Identity, g.Key.TreeDigest, g.Key.Entrypoint.Name,
                       ScopeText(g.Key.Scope), g.CreatedAt);
      // The label is optional and so comes last, which leaves the earlier columns in the same
      // place on every line.
      if (!g.Label.empty()) s += "  " + g.Label;
      s += "\n";
    }
    return out.Write(s);
  }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return ToPlain(out); }

 private:
  std::string path_;
  const std::vector<Grant>& grants_;
};

// An empty id list can only come from --all on a store without grants, since revoking a single id
// either adds that id or fails before rendering.
class RevokeVM : public render::ViewModel {
 public:
  explicit RevokeVM(const std::vector<std::string>& ids) : ids_(ids) {}
  Result<json::Value> ToJSON() const override {
    json::Array list;
    for (const std::string& id : ids_) list.emplace_back(id);
    return render::WrapJSON("skills.grants.revoke", json::Object{{"revoked", json::Value(std::move(list))}}).ToValue();
  }
  Error ToPlain(io::Writer& out) const override {
    if (ids_.empty()) return out.Write("No exec grants to revoke.\n");
    return out.Write(fmt::format("Revoked {}.\n", strutil::Join(ids_, ", ")));
  }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return ToPlain(out); }

 private:
  const std::vector<std::string>& ids_;
};

// Attaches the machine-readable contract to the help. Only Mutates and the risk tier derived from
// it vary; the other values are shared by the group and its children, so they must stay true for
// all of them.
void Agent(help::HelpSpec& spec, bool mutates) {
  help::AgentContract agent;
  agent.Mutates = mutates;
  agent.RiskTier = mutates ? "reversible" : "read-only";
  agent.Idempotent = true;
  agent.Network = "never";
  agent.LongRunning = false;
  agent.InputFraming = "args";
  agent.OutputFraming = "json-envelope";
  spec.Agent = agent;
}

// A failed lookup gives the empty string, as does an unset flag. Callers test for empty and cannot
// tell an unset flag from one given an empty value.
std::string Str(Command& c, std::string_view name) { return c.Flags().GetString(name).value_or(""); }

std::unique_ptr<Command> NewAddCmd(const GrantsDeps& deps) {
  auto cmd = std::make_unique<Command>("add <@publisher/slug@sha256:<hex>>",
                                       "Grant one entrypoint of a verified skill tree, after printing its permissions");
  // The handler reads args[0] without a check and relies on this validator.
  cmd->Args = cmdtree::ExactArgs(1);
  flags::RegisterUniversal(*cmd);
  cmd->Flags().String("entrypoint", "", "", "Manifest entrypoint to grant (required)");
  cmd->Flags().String("project", "", "", "Scope the grant to this project root instead of everywhere");
  cmd->Flags().String("label", "", "", "Short note stored with the grant");
  cmd->Flags().String("container-image", "", "", "Bind the interpreter inside this image, pinned as name@sha256:<hex>");
  cmd->Flags().String("container-interpreter", "", "", "Absolute interpreter path inside --container-image");
  cmd->Flags().Bool("dry-run", "", false, "Print the permission summary without recording a grant");
  // deps is captured by copy: the reference points at the parameter of NewGrantsCmdWith, which is
  // gone by the time the command runs.
  cmd->Run = [deps](Command& c, const std::vector<std::string>& args) -> Error {
    Run run = NewRun(c);
    auto store = OpenStore(deps);
    if (!store.ok()) return run.Fail(c, store.error());
    auto ref = ParseRef(args[0]);
    if (!ref.ok()) return run.Fail(c, ref.error());
    execbroker::GrantRequest req;
    req.Identity = ref->first;
    req.TreeDigest = ref->second;
    req.Entrypoint = Str(c, "entrypoint");
    if (req.Entrypoint.empty()) return run.Fail(c, Validation("--entrypoint is required"));
    req.ContainerImage = Str(c, "container-image");
    req.ContainerInterpreter = Str(c, "container-interpreter");
    // Refuses when exactly one of the two is empty. With an image but no interpreter this compares
    // false with true and fails; both given, or neither, passes.
    if (req.ContainerImage.empty() != req.ContainerInterpreter.empty())
      return run.Fail(c, Validation("--container-image and --container-interpreter are given together"));
    req.Project = Str(c, "project");
    req.LookPath = deps.LookPath;
    AddResult res;
    res.dryRun = c.Flags().GetBool("dry-run").value_or(false);
    // Both calls take the same request, so either one fills the plan that the view prints. The dry
    // run also skips the store's Add below.
    auto plan = res.dryRun ? execbroker::PreviewGrant(c.Context(), store->home, req)
                           : execbroker::PlanGrant(c.Context(), store->home, req);
    if (!plan.ok()) return run.Fail(c, plan.error());
    res.plan = std::move(*plan);
    if (!res.dryRun) {
      // Add returns the grant and whether it is new. Both go into the result so the view can
      // choose between "Granted" and "Already granted".
      auto added = store->store.Add(c.Context(), res.plan.Key, res.plan.Entrypoint, Str(c, "label"), std::string(kCreatedBy));
      if (!added.ok()) return run.Fail(c, added.error());
      res.grant = added->first;
      res.created = added->second;
    }
    // An Error tests true when it holds a failure, so if the report cannot be written the handler
    // ends here and the warning is not attempted.
    if (Error err = run.r->Render(AddVM(res))) return err;
    const int risky = RiskCount(res.plan.Audit, "risky");
    // Goes to the error stream and is left out under --json, where the envelope already carries
    // the audit. Risky findings do not make the command fail.
    if (risky > 0 && !run.uf.JSON)
      return c.ErrOrStderr().Write(fmt::format(
          "warning: the advisory script audit found {} risky findings; review them before granting\n", risky));
    return {};
  };
  help::HelpSpec spec;
  spec.Details =
      "Verifies the content-store entry, reads and validates its zolvane-exec.json from a read-only copy, binds the "
      "interpreter by path and SHA-256, and prints the full permission summary and an advisory script audit before "
      "recording the grant. With --container-image and --container-interpreter the grant binds an interpreter path "
      "inside a container image pinned by digest instead, for hosts whose only isolation backend is a container "
      "engine; the image is never pulled. --dry-run prints the same and records nothing. Granting an identical key "
      "again changes nothing.";
  spec.Examples = {"zv skills grants add @publisher/report@sha256:<hex> --entrypoint render",
                   "zv skills grants add @publisher/report@sha256:<hex> --entrypoint render --dry-run"};
  Agent(spec, true);
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

std::unique_ptr<Command> NewListCmd(const GrantsDeps& deps) {
  auto cmd = std::make_unique<Command>("list", "List exec grants");
  cmd->Args = cmdtree::NoArgs();
  flags::RegisterUniversal(*cmd);
  cmd->Run = [deps](Command& c, const std::vector<std::string>&) -> Error {
    Run run = NewRun(c);
    auto store = OpenStore(deps);
    if (!store.ok()) return run.Fail(c, store.error());
    // ListVM refers to the vector inside this result, so it has to stay in scope until Render
    // returns.
    auto grants = store->store.List(c.Context());
    if (!grants.ok()) return run.Fail(c, grants.error());
    return run.r->Render(ListVM(store->store.Path(), *grants));
  };
  help::HelpSpec spec;
  spec.Details = "Lists every recorded exec grant in file order, with its scope and creation time.";
  spec.Examples = {"zv skills grants list", "zv skills grants list --json"};
  Agent(spec, false);
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

std::unique_ptr<Command> NewRevokeCmd(const GrantsDeps& deps) {
  auto cmd = std::make_unique<Command>("revoke <grant-id> | --all", "Revoke one exec grant, or all of them");
  // Admits zero or one argument. Which of the two is right depends on --all, so the handler
  // decides.
  cmd->Args = cmdtree::MaximumNArgs(1);
  flags::RegisterUniversal(*cmd);
  cmd->Flags().Bool("all", "", false, "Revoke every grant");
  cmd->Run = [deps](Command& c, const std::vector<std::string>& args) -> Error {
    Run run = NewRun(c);
    auto store = OpenStore(deps);
    if (!store.ok()) return run.Fail(c, store.error());
    const bool all = c.Flags().GetBool("all").value_or(false);
    // Refuses when both or neither are given. An id without --all compares false with true and
    // passes, as does --all alone (true with false); --all plus an id gives true with true, and
    // nothing at all gives false with false.
    if (all == !args.empty()) return run.Fail(c, Validation("name one grant id or pass --all"));
    // Filled from the grants the store reports as removed, not from the command line, so the
    // output names what was really taken out.
    std::vector<std::string> ids;
    if (all) {
      auto removed = store->store.RevokeAll(c.Context());
      if (!removed.ok()) return run.Fail(c, removed.error());
      for (const Grant& g : *removed) ids.push_back(g.ID);
    } else {
      auto removed = store->store.Revoke(c.Context(), args[0]);
      if (!removed.ok()) return run.Fail(c, removed.error());
      ids.push_back(removed->ID);
    }
    return run.r->Render(RevokeVM(ids));
  };
  help::HelpSpec spec;
  spec.Details = "Removes one grant by id, or every grant with --all. A revoked entrypoint needs a new grant to run.";
  spec.Examples = {"zv skills grants revoke eg-0123456789abcdef", "zv skills grants revoke --all"};
  Agent(spec, true);
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace

GrantsClassified ClassifyGrants(const Error& err) {
  // Exit 2 groups requests that cannot be served as given, 5 things that were not found, and 7
  // stored data that failed a check. Keys must match the error codes exactly, or the failure falls
  // through to the default.
  static const std::map<std::string, GrantsClassified> kCodes = {
      {"exec.disabled", {2, "validation_failed"}},
      {"exec.request_denied", {2, "validation_failed"}},
      {"exec.manifest_invalid", {2, "validation_failed"}},
      {"exec.interpreter_unavailable", {2, "validation_failed"}},
      {"schema.unsupported_version", {2, "validation_failed"}},
      {"source.not_found", {5, "not_found"}},
      {"exec.grant_not_found", {5, "not_found"}},
      {"exec.entrypoint_undeclared", {5, "not_found"}},
      {"store.corrupt", {7, "security_violation"}},
      {"exec.grants_invalid", {7, "security_violation"}},
      {"exec.snapshot_refused", {7, "security_violation"}},
  };
  // The broker's code takes precedence. The store's own code is consulted only when the broker has
  // none, and only "store.corrupt" is taken over, which then maps to exit 7.
  std::string code = execbroker::CodeOf(err);
  if (code.empty() && skillstore::CodeOf(err) == "store.corrupt") code = "store.corrupt";
  auto it = kCodes.find(code);
  // A missing or unlisted code gives the default, exit 1 and "unknown", which classified() treats
  // as a sign to look at the error's own codes.
  return it == kCodes.end() ? GrantsClassified{} : it->second;
}

// Each child copies deps into its handler, so the finished tree does not depend on this parameter.
// The group has no handler of its own, hence the non-mutating contract below.
std::unique_ptr<Command> NewGrantsCmdWith(GrantsDeps deps) {
  auto cmd = std::make_unique<Command>("grants", "Manage digest-bound permissions for brokered skill scripts");
  flags::RegisterUniversal(*cmd);
  cmd->AddCommand(NewAddCmd(deps));
  cmd->AddCommand(NewListCmd(deps));
  cmd->AddCommand(NewRevokeCmd(deps));
  help::HelpSpec spec;
  spec.Details =
      "A grant permits one entrypoint of one verified skill tree to run under the exec broker. It never expires and "
      "is bound to the tree digest, the entrypoint, the capability set and the interpreter executable, so any change "
      "needs a new grant. The commands need the preview gate: ZOLVANE_SKILL_EXEC_BROKER=1 or "
      "features.skill_exec_broker: true.";
  spec.Examples = {"zv skills grants add @publisher/report@sha256:<hex> --entrypoint render",
                   "zv skills grants list --json", "zv skills grants revoke eg-0123456789abcdef"};
  Agent(spec, false);
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace zv::skillscmd
