/*
 * Turns skill tool calls into answers that pair a JSON envelope with provenance, and builds the
 * command that serves them over stdio. One shared state object stands behind the service closures,
 * so the calls that need the registry use a single client, opened on first need. A call runs its
 * command function, turns an error into a failed answer, and otherwise copies the provenance out
 * of the result before the result is moved into its view model. Install and sync, planned or
 * applied, go through one lifecycle path. The serve command reads its flags, binds the services,
 * writes its notices to stderr and then hands control to the protocol loop.
 */
#include "commands/skillscmd/mcp_serve.h"

#include <fmt/format.h>
#include <unistd.h>

#include <mutex>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/assetframe/builders.h"
#include "commands/skillscmd/children.h"
#include "commands/skillscmd/release_read.h"
#include "commands/skillscmd/report.h"
#include "commands/skillscmd/vendra_ref.h"
#include "core/execbroker/run.h"
#include "core/vendrasource/client.h"
#include "core/vendrasource/enabled.h"
#include "kits/skilltransition/skilltransition.h"
#include "platform/fsutil/file.h"

namespace zv::skillscmd {
namespace {

using skillmcp::Answer;

// Built once, on first use, and handed out by reference; callers that put it in an answer copy it,
// so the shared object stays unchanged.
const json::Object& LocalProvenance() {
  static const json::Object p = [] {
    json::Object o;
    o.Set("source", json::Value("local"));
    return o;
  }();
  return p;
}

json::Object SourceOnly(std::string_view source) {
  json::Object p;
  p.Set("source", json::Value(std::string(source)));
  return p;
}

// The error travels in Err and no envelope is set. Provenance carries the source alone, since a
// failed call has no release to describe.
Answer Failure(const Error& err, std::string_view source) {
  Answer a;
  a.Err = err;
  a.Provenance = source == "local" ? LocalProvenance() : SourceOnly(source);
  return a;
}

// The provenance must already hold a string under "source": the failure path dereferences that
// entry without a check. SourceOnly and LocalProvenance both set it, so start from one of them
// when building a new provenance.
Answer EnvelopeOf(const render::ViewModel& vm, json::Object provenance) {
  auto env = vm.ToJSON();
  if (!env.ok()) return Failure(env.error(), provenance.Find("source")->as_string());
  Answer a;
  a.Envelope = std::move(*env);
  a.Provenance = std::move(provenance);
  return a;
}

json::Object ReleaseProvenance(const std::string& host, const std::string& identity, const std::string& version,
                               const std::string& digest, const std::string& trust) {
  json::Object p = SourceOnly("vendra");
  p.Set("host", json::Value(host));
  p.Set("identity", json::Value(identity));
  p.Set("version", json::Value(version));
  p.Set("releaseDigest", json::Value(digest));
  p.Set("trust", json::Value(trust));
  return p;
}

// The state of one server's services: the catalog, the route seams and the
// registry client, opened by the first call that needs it.
struct McpServices {
  // Must not be null, as Search dereferences it unchecked; the function members below may be empty
  // and are tested before use.
  std::shared_ptr<kitassets::Searcher<skillcatalog::Skill>> searcher;  // NOLINT(readability-identifier-naming)
  RouteRootsFn roots;  // NOLINT(readability-identifier-naming)
  RouteLocalFn route;  // NOLINT(readability-identifier-naming)
  std::function<Result<skilltransition::ProviderPtr>()>
      open;  // NOLINT(readability-identifier-naming)
  skillexec::ExecDeps deps;  // NOLINT(readability-identifier-naming)
  // Guards client alone. The other members are set while the services are built and only read
  // afterwards, so they are used without the lock.
  std::mutex mu;
  // Null until an open succeeds, then kept for the life of this object; nothing here resets or
  // replaces it.
  skilltransition::ProviderPtr client;  // NOLINT(readability-identifier-naming)

  // Held across the open, so that concurrent first calls open once; a
  // failed open keeps nothing and the next call tries again.
  // Formerly `provider`.
  Result<skilltransition::ProviderPtr> LazyProvider() {
    // The mutex is not recursive, so the opener must not call back into LazyProvider on the same
    // thread.
    std::lock_guard<std::mutex> lock(mu);
    if (client) return client;
    if (!open) return Error::New("no registry opener is configured for the skill tools");
    // An error returns from here, before client is assigned, which is what leaves the next call
    // free to retry.
    ZV_ASSIGN_OR_RETURN(skilltransition::ProviderPtr p, open());
    client = p;
    return p;
  }

  Result<std::vector<routecatalog::catalogRoot>> LocalRoots() const {
    if (!roots) return Error::New("skills route: the local skill roots are not available in this build");
    return roots();
  }

  // The source is only validated here and is not passed on: the search itself runs over the local
  // catalog, so a successful answer is labelled local. The "vendra" label appears only on the
  // refusal of that source.
  Answer Search(const ctx::Context& ctx, const std::string& query, const std::string& source) {
    if (Error e = SearchSourceError(source))
      return Failure(e, source == skilltransition::kVendraSource ? "vendra" : "local");
    auto hits = assetframe::SearchItems<skillcatalog::Skill>(*searcher, ctx, query);
    if (!hits.ok()) return Failure(hits.error(), "local");
    return EnvelopeOf(assetframe::AssetSliceVM<skillcatalog::Skill>(std::move(*hits), "", "skills"),
                      LocalProvenance());
  }

  Answer RouteCall(const ctx::Context& ctx, const std::string& intent, const std::string& explicitName) {
    auto rs = LocalRoots();
    // Roots are checked before the routing function, so when both are absent the caller sees the
    // message about the roots.
    if (!rs.ok()) return Failure(rs.error(), "local");
    if (!route) return Failure(Error::New("skills route: not available in this build"), "local");
    auto r = route(ctx, *rs, intent, explicitName);
    if (!r.ok()) return Failure(r.error(), "local");
    Answer a;
    a.Envelope = std::move(r->envelope);
    // Failed is separate from Err: a route that lists errors still delivers its full envelope, and
    // the flag marks it as unsuccessful.
    a.Failed = r->hasErrors;
    a.Provenance = LocalProvenance();
    return a;
  }

  // Shared first step of Resolve, Inspect and Read. The source is fixed to the registry one, so
  // the caller supplies only the reference, and the client comes through LazyProvider.
  Result<skilltransition::OpenedVendraRef> Opened(const std::string& ref) {
    return skilltransition::OpenVendraRef([this] { return LazyProvider(); },
                                          std::string(skilltransition::kVendraSource), ref);
  }

  Answer Resolve(const ctx::Context& ctx, const std::string& ref) {
    auto o = Opened(ref);
    if (!o.ok()) return Failure(o.error(), "vendra");
    auto d = ResolveVendra(ctx, *o->provider, o->ref);
    if (!d.ok()) return Failure(d.error(), "vendra");
    // Must be built before the next line moves the data away. Creating both inside one call would
    // leave the order of the read and the move to the compiler.
    json::Object p = ReleaseProvenance(d->Host, d->Identity, d->Version, d->ReleaseDigest, d->Trust);
    return EnvelopeOf(VendraResolveVM(std::move(*d)), std::move(p));
  }

  Answer Inspect(const ctx::Context& ctx, const std::string& ref) {
    auto o = Opened(ref);
    if (!o.ok()) return Failure(o.error(), "vendra");
    auto d = InspectVendra(ctx, *o->provider, o->ref);
    if (!d.ok()) return Failure(d.error(), "vendra");
    // A reference into the result, valid for reading only until the move in the return statement;
    // the provenance is complete by then.
    const VendraResolveData& r = d->Resolve;
    json::Object p = ReleaseProvenance(r.Host, r.Identity, r.Version, r.ReleaseDigest, r.Trust);
    return EnvelopeOf(VendraInspectVM(std::move(*d)), std::move(p));
  }

  Answer Read(const ctx::Context& ctx, const std::string& ref, const std::string& path) {
    auto o = Opened(ref);
    if (!o.ok()) return Failure(o.error(), "vendra");
    // An empty path means the skill's main file, so a call with only a reference reads SKILL.md.
    // The provenance below reports the path from the result, not the one requested.
    auto d = ReadVendraFile(ctx, *o->provider, path.empty() ? "SKILL.md" : path, o->ref);
    if (!d.ok()) return Failure(d.error(), "vendra");
    const VendraResolveData& r = d->Resolve;
    json::Object p = ReleaseProvenance(r.Host, r.Identity, r.Version, r.ReleaseDigest, r.Trust);
    p.Set("path", json::Value(d->Path));
    p.Set("sha256", json::Value(d->SHA256));
    return EnvelopeOf(VendraReadVM(std::move(*d)), std::move(p));
  }

  // Formerly `status`.
  skillmcp::StatusReport ReadStatus(const ctx::Context&) const {
    // Returns a plain report and not an Answer, so a problem becomes a field of it and the call
    // itself does not fail. It asks only whether the registry is enabled and does not open the
    // client.
    skillmcp::StatusReport s;
    s.VendraEnabled = vendrasource::Enabled();
    if (!s.VendraEnabled) s.VendraMessage = "source vendra is disabled; " + vendrasource::DisabledHint();
    auto rs = LocalRoots();
    if (!rs.ok()) {
      // Roots stays empty in this case, and the message tells an unavailable list apart from a
      // list with no roots. The registry fields set above are kept.
      s.RootsError = rs.error().Message();
      return s;
    }
    for (const routecatalog::catalogRoot& r : *rs) {
      // The root's own entry: a link in its place is not a root.
      auto info = fsutil::Lstat(r.Dir);
      // A root that is missing or cannot be examined is still listed, with its last field false,
      // so the report shows every configured root.
      s.Roots.push_back(skillmcp::Root{r.Name, r.Dir, r.Location, info.ok() && info->IsDir()});
    }
    return s;
  }

  // Plans and applies share this path so that both build their options the same way; only dryRun
  // and confirmDigest differ. Any op other than "install" runs as a sync, so a new operation needs
  // its own branch. A sync does not read the request's Ref.
  Answer Lifecycle(const ctx::Context& ctx, const std::string& op, bool apply, const std::string& digest,
                   const skillmcp::PlanRequest& req) {
    // Refused before any option is built or the registry is opened. Without this check an apply
    // would go on with an empty confirmDigest, the same value a plan passes.
    if (apply && digest.empty())
      return Failure(skilltransition::ValidationError(
                         Error::New("an MCP apply needs the digest of a confirmed plan")),
                     "vendra");
    skilltransition::VendraMutateOptions o;
    o.scope = req.Scope.empty() ? std::string(skilltransition::kScopeProject) : req.Scope;
    o.runtimes = req.Runtimes;
    o.dryRun = !apply;
    // A digest given with a plan call is dropped, so a dry run never carries a confirmation.
    o.confirmDigest = apply ? digest : "";
    const std::function<Result<skilltransition::ProviderPtr>()> opener = [this] {
      return LazyProvider();
    };
    // Text sent to the warning callback is discarded; an answer has only its envelope and
    // provenance to carry information.
    const skilltransition::WarnFn quiet = [](const std::string&) {};
    // The literal true is the sync's locked argument: this path has no unlocked sync.
    auto data = op == "install" ? skilltransition::VendraInstallRun(ctx, req.Ref, opener, quiet, o)
                                : skilltransition::VendraSyncRun(ctx, true, opener, quiet, o);
    if (!data.ok()) return Failure(data.error(), "vendra");
    json::Object p = SourceOnly("vendra");
    // Release provenance can name one release only. A sync of three packages, or of none, is
    // therefore labelled with just the source, and the packages themselves are described by the
    // envelope.
    if (data->Packages.size() == 1) {
      const skilltransition::VendraPlanPackage& pk = data->Packages.front();
      p = ReleaseProvenance(pk.Host, pk.Identity, pk.Version, pk.ReleaseDigest, pk.Trust);
    }
    // Taken before the data is moved into the view model on the next line.
    skillmcp::Plan plan{data->PlanDigest, data->LockGeneration, data->Changed};
    Answer a = EnvelopeOf(VendraPlanVM(std::move(*data)), std::move(p));
    // Plan details are attached only when the envelope was rendered, so an answer with an error
    // offers no plan to confirm.
    if (!a.Err) a.PlanInfo = plan;
    return a;
  }

  // Runs one entrypoint through the exec broker. Errors from parsing the reference, from starting
  // the broker and from the run itself are all passed through ClassifyExec, so the three stages
  // fail in the same form.
  Answer Execute(const ctx::Context& ctx, const skillmcp::ExecRequest& r) {
    auto ref = skillexec::ParseExecRef(r.Ref);
    if (!ref.ok()) return Failure(skillexec::ClassifyExec(ref.error()), "skill-exec");
    execbroker::RunRequest req;
    req.Identity = ref->first;
    req.TreeDigest = ref->second;
    req.Entrypoint = r.Entrypoint;
    req.Args = r.Args;
    req.DryRun = r.DryRun;
    req.Timeout = r.Timeout;
    // Marks the origin of the run for the broker, which sets these runs apart from those started
    // on the command line.
    req.Via = "mcp";
    auto ran = skillexec::BrokerRun(ctx, deps, false, io::Discard(), std::move(req));
    if (!ran.ok()) return Failure(skillexec::ClassifyExec(ran.error()), "skill-exec");
    // Two levels of failure: the check above covers a call that gave no result, while err comes
    // paired with one. The names refer into ran, so the edits to result below change it in place.
    auto& [result, err] = *ran;
    if (err) return Failure(skillexec::ClassifyExec(err), "skill-exec");
    // Each stream gets the full cap on its own, so a long stdout takes nothing from stderr. This
    // has to happen before the envelope is built, or the uncapped text would go out.
    auto [out, outCut] = skillmcp::CapStream(result.Stdout, skillmcp::kExecStreamCap);
    auto [errText, errCut] = skillmcp::CapStream(result.Stderr, skillmcp::kExecStreamCap);
    result.Stdout = std::move(out);
    result.Stderr = std::move(errText);
    // Combined with the earlier value, so a cut already recorded by the broker is not lost when
    // both streams fit the cap here.
    result.OutputTruncated = result.OutputTruncated || outCut || errCut;
    json::Object p = SourceOnly("skill-exec");
    p.Set("identity", json::Value(result.Identity));
    p.Set("treeDigest", json::Value(result.TreeDigest));
    p.Set("runId", json::Value(result.RunID));
    p.Set("entrypoint", json::Value(result.EntrypointName));
    p.Set("backend", json::Value(result.Decision.Backend));
    p.Set("dryRun", json::Value(result.DryRun));
    Answer a;
    a.Envelope = render::WrapJSON("skills.exec", skillexec::NewExecData("", result)).ToValue();
    a.Provenance = std::move(p);
    // A script that exits with 3 gives a failed answer that still has its envelope and output;
    // exit code 0, or no exit code at all, is not a failure.
    a.Failed = result.ExitCode.has_value() && *result.ExitCode != 0;
    return a;
  }
};

}  // namespace

// Each closure holds a shared pointer to the state, which therefore lives until the last copy of
// the last closure is gone, and no caller has to keep it.
skillmcp::Services NewMcpServicesWith(
    std::shared_ptr<kitassets::Searcher<skillcatalog::Skill>> searcher, RouteRootsFn roots,
    RouteLocalFn route, std::function<Result<skilltransition::ProviderPtr>()> open,
    skillexec::ExecDeps deps, cmdtree::Command* cmd) {
  auto m = std::make_shared<McpServices>();
  m->searcher = std::move(searcher);
  m->roots = std::move(roots);
  m->route = std::move(route);
  m->open = std::move(open);
  m->deps = std::move(deps);
  // A script run checks its release state through the same client.
  std::weak_ptr<McpServices> weak = m;
  // Replaces any opener the caller put in deps. The pointer is weak because deps belongs to the
  // state itself: a shared one would form a cycle and the state would never be freed.
  m->deps.Open = [weak]() -> Result<skilltransition::ProviderPtr> {
    auto self = weak.lock();
    if (!self) return Error::New("the skill tools have stopped");
    return self->LazyProvider();
  };
  skillmcp::Services s;
  s.Search = [m](const ctx::Context& c, const std::string& q, const std::string& src) { return m->Search(c, q, src); };
  s.Route = [m](const ctx::Context& c, const std::string& i, const std::string& e) { return m->RouteCall(c, i, e); };
  s.Resolve = [m](const ctx::Context& c, const std::string& r) { return m->Resolve(c, r); };
  s.Inspect = [m](const ctx::Context& c, const std::string& r) { return m->Inspect(c, r); };
  s.Read = [m](const ctx::Context& c, const std::string& r, const std::string& p) { return m->Read(c, r, p); };
  s.Status = [m](const ctx::Context& c) { return m->ReadStatus(c); };
  // The plan closures pass apply as false with an empty digest; the apply closures below pass the
  // digest from their request, which Lifecycle requires to be non-empty.
  s.InstallPlan = [m](const ctx::Context& c, const skillmcp::PlanRequest& r) {
    return m->Lifecycle(c, "install", false, "", r);
  };
  s.SyncPlan = [m](const ctx::Context& c, const skillmcp::PlanRequest& r) {
    return m->Lifecycle(c, "sync", false, "", r);
  };
  s.InstallApply = [m](const ctx::Context& c, const skillmcp::ApplyRequest& r) {
    return m->Lifecycle(c, "install", true, r.PlanDigest, r.Request);
  };
  s.SyncApply = [m](const ctx::Context& c, const skillmcp::ApplyRequest& r) {
    return m->Lifecycle(c, "sync", true, r.PlanDigest, r.Request);
  };
  // The command is only tested for null: without one, Execute stays unset and the services have no
  // way to run an entrypoint.
  if (cmd != nullptr)
    s.Execute = [m](const ctx::Context& c, const skillmcp::ExecRequest& r) { return m->Execute(c, r); };
  return s;
}

// Routing errors do not become a failed Result. They stay inside the envelope and set hasErrors,
// which RouteCall turns into Failed.
Result<RouteAnswer> RouteLocalAnswer(const ctx::Context& ctx,
                                     const std::vector<routecatalog::catalogRoot>& roots,
                                     const std::string& intent, const std::string& explicitName) {
  skillroute::RouteResult r = routecatalog::RouteLocal(ctx, roots, intent, explicitName);
  return RouteAnswer{render::WrapJSON("skills.route", skillroute::ToJSON(r)).ToValue(),
                     !r.Errors.empty()};
}

// Builds the command only; the services are made when it runs, so creating the command tree or
// printing help opens no registry client.
std::unique_ptr<cmdtree::Command> NewMcpServeCmd(
    std::shared_ptr<kitassets::Searcher<skillcatalog::Skill>> searcher, RouteRootsFn roots,
    VendraOpener open) {
  auto cmd = std::make_unique<cmdtree::Command>("serve", "Run the skill tools as a local MCP server over stdio");
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceUsage = true;
  flags::RegisterUniversal(*cmd);
  cmd->Flags().Bool("allow-install", "", false,
                    "Also offer the apply tools, which install or sync Vendra skills after a confirmed plan (needs "
                    "Vendra and the skill store on, as after `zv update --ssot`)");
  cmd->Flags().Bool("allow-exec", "", false,
                    "Also offer skills_execute, which runs a granted, MCP-enabled skill entrypoint through the exec "
                    "broker (needs the skill_exec_broker feature: ZOLVANE_SKILL_EXEC_BROKER=1 or "
                    "features.skill_exec_broker: true)");
  help::HelpSpec spec;
  // Tool names, the token lifetime and the error code are plain text here, tied to the server by
  // nothing in this function, so a change in behaviour has to be carried into this text by hand.
  spec.Details =
      "Serves the skill tools over stdio: skills_search, skills_route, skills_resolve, skills_inspect, skills_read, "
      "skills_diagnose, skills_install_plan and skills_sync_plan. Each tool answers with the JSON envelope of the "
      "matching zv skills command with --json, labels skill data as untrusted with its provenance in _meta, and "
      "caps every request and answer. These tools are read-only; the plan tools answer like --dry-run. The Vendra "
      "tools connect only with Vendra on (after `zv update --ssot`, or ZOLVANE_VENDRA=1) and otherwise answer "
      "source disabled. With --allow-install, Vendra and the skill store on, the server also offers "
      "skills_install_apply and skills_sync_apply: each needs the single-use confirm token of the matching plan "
      "call in the same session (5 minutes), re-plans under the kit lifecycle lock and refuses with "
      "confirm.plan_changed, writing no skill, root, receipt or lock, when the plan changed. With --allow-exec and "
      "the skill_exec_broker feature on (ZOLVANE_SKILL_EXEC_BROKER=1 or features.skill_exec_broker: true), the "
      "server also offers skills_execute: it runs one entrypoint of an installed, digest-pinned tree through the "
      "same exec broker pipeline as zv skills exec, only when the user granted it with zv skills grants add and "
      "the entrypoint opts in to MCP execution (capabilities.mcp.exec). It never grants, binds no input, output "
      "directory or project, cannot choose the backend or widen a capability, runs one script at a time and "
      "returns redacted, capped output labelled untrusted; its run record says origin mcp. Without --allow-exec "
      "no tool executes a skill or script; skills_diagnose reports what is not offered and why.";
  spec.Examples = {"zv skills mcp serve", "ZOLVANE_VENDRA=1 zv skills mcp serve",
                   "ZOLVANE_VENDRA=1 ZOLVANE_SKILL_STORE=1 zv skills mcp serve --allow-install",
                   "ZOLVANE_SKILL_EXEC_BROKER=1 zv skills mcp serve --allow-exec"};
  spec.Effects =
      "Runs a long-running MCP stdio server. Without --allow-install and --allow-exec it is read-only for skills, "
      "projects and configuration: it installs, executes and starts nothing, and the Vendra tools write only the "
      "disposable, size-capped Vendra cache under ZOLVANE_HOME/cache/vendra. With --allow-install, a confirmed "
      "apply writes what zv skills install --source vendra or zv skills sync --locked writes, in the same "
      "journaled transaction under the kit lifecycle lock; it never runs a declared script. With --allow-exec, a "
      "skills_execute call runs a granted entrypoint in the exec broker sandbox and writes its run record under "
      "ZOLVANE_HOME/state/exec, as zv skills exec does; it never writes a grant. It never prompts for a vault "
      "passphrase.";
  spec.Output = "Serves MCP JSON-RPC over stdio until the client disconnects; a startup notice goes to stderr.";
  help::AgentContract contract;
  // One fixed contract covers all flag combinations, so it states the widest case: a run without
  // the allow flags is read-only, yet the command as a whole can write.
  contract.Mutates = true;
  contract.RiskTier = "reversible";
  contract.Network = "conditional";
  contract.Auth = "never";
  contract.LongRunning = true;
  contract.InputFraming = "jsonrpc-stdio";
  contract.OutputFraming = "protocol";
  contract.Protocol = "mcp-stdio";
  spec.Agent = contract;
  help::ConfigureHelp(cmd.get(), std::move(spec));
  // Captured by value, because the handler runs after this function has returned.
  cmd->Run = [searcher, roots, open](cmdtree::Command& c, const std::vector<std::string>&) -> Error {
    c.SilenceUsage = true;
    ZV_ASSIGN_OR_RETURN(bool allowInstall, c.Flags().GetBool("allow-install"));
    ZV_ASSIGN_OR_RETURN(bool allowExec, c.Flags().GetBool("allow-exec"));
    // The registry opener keeps this raw pointer, so the command must outlive the services; they
    // are handed to the server call below, inside this same handler.
    cmdtree::Command* self = &c;
    skillmcp::Services services =
        NewMcpServicesWith(searcher, roots, RouteLocalAnswer, [open, self]() { return open(*self); },
                           GroupExecDeps(), self);
    skillmcp::Options options = skillmcp::McpServeOptions(allowInstall, allowExec);
    // Notices go to stderr because stdout carries the protocol, where stray text would break the
    // message stream. They are written before the options are moved into the server.
    io::Writer& err = c.ErrOrStderr();
    (void)err.Write(skillmcp::McpServeNotice(options));
    // An allow flag that cannot take effect is reported but does not stop the server: the other
    // tools are still served. With no reason to give, nothing is printed.
    if (allowInstall && !options.ApplyReason().empty())
      (void)err.Write(fmt::format("warning: --allow-install has no effect: {}\n", options.ApplyReason()));
    if (allowExec && !options.ExecReason().empty())
      (void)err.Write(fmt::format("warning: --allow-exec has no effect: {}\n", options.ExecReason()));
    const ctx::Context ctx = c.Context();
    // The protocol runs over this process's own standard streams.
    zv::Status st = skillmcp::Run(ctx, STDIN_FILENO, c.OutOrStdout(), std::move(services), std::move(options));
    // An error that arrives once the context is done is treated as an ordinary end, so
    // interrupting the server gives success. An error while the context is still live is returned.
    if (st && ctx.Done()) return {};
    return st;
  };
  return cmd;
}

// Parent command with no action of its own; it carries the help text and the serve subcommand. The
// catalog service is passed on as the narrower searcher that serve needs, and ownership moves
// along with it.
std::unique_ptr<cmdtree::Command> NewMcpCmd(
    std::shared_ptr<kitassets::Service<skillcatalog::Skill>> searcher, RouteRootsFn roots,
    VendraOpener open) {
  auto cmd = std::make_unique<cmdtree::Command>("mcp", "Serve the skill tools to MCP clients");
  flags::RegisterUniversal(*cmd);
  help::HelpSpec spec;
  spec.Details =
      "Runs the skill commands as tools of a local MCP server. To manage the MCP servers of a runtime, use zv mcp.";
  spec.Examples = {"zv skills mcp serve", "ZOLVANE_VENDRA=1 zv skills mcp serve"};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->AddCommand(NewMcpServeCmd(std::move(searcher), std::move(roots), std::move(open)));
  return cmd;
}

}  // namespace zv::skillscmd
