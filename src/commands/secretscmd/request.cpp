// `secrets request`: an agent asks for a scope ahead of using it. Nothing is
// read, released, granted or spent here; the request waits in the same
// inbox a refused release files into.
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/secretscmd/access.h"
#include "secrets/secrets/remediation.h"

namespace zv::secretscmd {

namespace {

constexpr const char* kLabel = "secrets request";
// Counted in characters by RuneCount, not in bytes: 200 two-byte letters pass, 201 ASCII letters
// do not.
constexpr size_t kMaxPurpose = 200;

// The answer to one request in all output forms. RunRequest fills status and next from the
// resolver's verdict; the other fields echo the scope that was asked for, so the caller can check
// what the operator will see.
class RequestVM : public render::ViewModel {
 public:
  std::string ref, project, purpose, fingerprint, agent_label, status, next;
  secrets::ExecTarget exec;
  std::vector<std::string> warnings, mismatch;

  Result<json::Value> ToJSON() const override {
    json::Object d;
    d.Set("ref", ref);
    d.Set("project", project);
    d.Set("purpose", purpose);
    d.Set("fingerprint", fingerprint);
    // Optional parts are left out of the JSON when empty, while ref, project, purpose,
    // fingerprint, status and next are always there, even as empty strings.
    if (!agent_label.empty()) d.Set("agentLabel", agent_label);
    if (!exec.IsZero()) d.Set("exec", json::Object{{"env", exec.Env}, {"path", exec.Path}, {"hash", exec.Hash}});
    d.Set("status", status);
    // Adds the key only for a non-empty list, so a reader must take a missing "warnings" or
    // "mismatch" as none.
    auto list = [&](const char* key, const std::vector<std::string>& v) {
      if (v.empty()) return;
      json::Array a;
      for (const std::string& s : v) a.emplace_back(s);
      d.Set(key, json::Value(std::move(a)));
    };
    list("warnings", warnings);
    list("mismatch", mismatch);
    d.Set("next", next);
    return render::WrapJSON("secrets.request", json::Value(std::move(d))).ToValue();
  }
  // Plain and pretty share one layout in Text; a null theme selects the plain form.
  Error ToPlain(io::Writer& out) const override { return out.Write(Text(nullptr)); }
  Error ToPretty(io::Writer& out, const term::Theme& t) const override { return out.Write(Text(&t)); }

 private:
  std::string Text(const term::Theme* t) const {
    using secrets::EscapeDisplayText;
    // The ref, project and purpose come from the caller and are shown on a terminal, so they pass
    // through EscapeDisplayText first. The JSON form carries them as given.
    std::string out = Styled(t, &term::Theme::Value, status + " " + EscapeDisplayText(ref)) + "\n";
    out += "  agent    " + AgentText(fingerprint, agent_label) + "\n";
    out += "  project  " + EscapeDisplayText(project) + "\n";
    out += "  purpose  " + (purpose.empty() ? std::string("(none)") : EscapeDisplayText(purpose)) + "\n";
    if (!exec.IsZero()) out += "  exec     " + ExecText(exec) + "\n";
    for (const std::string& w : warnings) out += "  warning  " + w + "\n";
    for (const std::string& m : mismatch) out += "  differs  " + m + "\n";
    out += "  next     " + next + "\n";
    return out;
  }
};

// Checks run from cheap to costly: arguments, project, caller, exec target, and only then the
// store and the resolver. A request that fails early therefore never opens the store. Each failure
// leaves through fail or wrap, which render it in the chosen output form.
Error RunRequest(Command& cmd, const std::string& arg) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return Emit(*r, uf, e); };
  // For errors from helpers that know neither the command nor its exit code: adds the label and
  // the code. Errors that already carry both go straight to fail.
  auto wrap = [&](const Error& e, int code) { return fail(CommandError(Errorf("{}: {}", kLabel, e), code)); };
  const ctx::Context ctx = cmd.Context();
  auto& f = cmd.Flags();

  std::string ref(strutil::TrimSpace(arg));
  if (ref.empty()) return fail(CommandError(Error::New("secrets request: ref is empty"), 2));
  // Trimmed before it is measured and filed, so surrounding blanks count neither towards the limit
  // nor in the scope.
  std::string purpose(strutil::TrimSpace(f.GetString("purpose").value_or("")));
  if (strutil::RuneCount(purpose) > kMaxPurpose)
    return fail(CommandError(
        Error::New(fmt::format("secrets request: --purpose is longer than {} characters", kMaxPurpose)), 2));
  auto project = ResolveProject(ctx, f.GetString("project").value_or(""));
  if (!project.ok()) return wrap(project.error(), 2);
  // The fingerprint and agent label come from this lookup and not from a flag, so a caller cannot
  // ask in another agent's name.
  auto caller = CallerHook()(ctx);
  if (!caller.ok()) return wrap(caller.error(), 6);
  // Replaces the project named by the flag or the current folder with the one CallerProject
  // accepts for this caller; a refusal ends the request before the store is opened.
  if (auto own = CallerProject(cmd, "secrets request", *project, *caller); own.ok())
    project = own;
  else
    return fail(own.error());
  auto exec = ExecFlags::Read(cmd).Resolve(kLabel);
  if (!exec.ok()) return fail(exec.error());
  auto store = NewStore(cmd);
  if (!store.ok()) return wrap(store.error(), 5);
  std::string session = f.GetString("session").value_or("");
  // The resolver gets a raw pointer while store keeps ownership, so store must stay declared
  // before wiring and is then destroyed after it.
  auto wiring = NewResolverWithStore(cmd, store.value().store.get(), session);
  if (!wiring.ok()) return wrap(wiring.error(), 5);

  RequestVM vm;
  vm.ref = ref;
  vm.project = *project;
  vm.purpose = purpose;
  vm.fingerprint = caller->Fingerprint;
  vm.agent_label = caller->Adapter;
  // The same target goes into the view and into the request below, so what is displayed is what is
  // filed.
  vm.exec = exec->Target;
  vm.warnings = secrets::ExecScopeWarnings(exec->Target);

  secrets::ResolveRequest req;
  req.Ref = ref;
  req.Project = *project;
  req.Fingerprint = caller->Fingerprint;
  req.AgentLabel = caller->Adapter;
  req.Purpose = purpose;
  req.Exec = exec->Target;
  // Request reports by error alone: an empty one means that a grant already covers the scope,
  // ErrAwaitingApproval that the request is now waiting. Both are successes here and exit 0, so
  // scripts must read status to tell "granted" from "pending".
  Error e = (**wiring)->Request(ctx, req);
  if (!e) {
    vm.status = "granted";
    vm.next = "a grant already covers this scope; nothing was released by this request";
  } else if (errors::Is(e, secrets::ErrAwaitingApproval())) {
    vm.status = "pending";
    vm.next = "waiting for the operator to answer with `zv secrets approve`; nothing was released";
    // Set when an existing grant nearly fits; its details become the "differs" lines. The pointer
    // is null for an ordinary pending request, and the details are copied while e is still alive.
    if (const secrets::GrantMismatch* m = secrets::AsNearMissError(e)) vm.mismatch = m->Details;
  } else {
    // Shares its code mapping with `secrets resolve`, so one kind of refusal exits alike from both
    // commands.
    return wrap(e, ExitCodeForResolve(e));
  }
  return r->Render(vm);
}

}  // namespace

std::unique_ptr<Command> NewRequestCmd() {
  auto cmd =
      std::make_unique<Command>("request <ref>", "Ask the operator for access to a secret without releasing it");
  cmd->Args = cmdtree::ExactArgs(1);
  cmd->SilenceErrors = cmd->SilenceUsage = true;
  // Indexing args[0] is sound because ExactArgs(1) above admits exactly one argument.
  cmd->Run = [](Command& c, const std::vector<std::string>& args) { return RunRequest(c, args[0]); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "The request waits in the same inbox that a refused `zv secrets resolve` files into, and the operator "
        "answers it with `zv secrets approve`. A request never releases or reads a value, never writes a grant "
        "and never spends an allow-once.\n\n"
        "The caller is identified the way `zv secrets resolve` identifies it (the parent-process chain up to a "
        "recognised agent, whose binary is hashed); a request from no identified agent is refused. Nothing in a "
        "secret's profile is read to decide a request, and no grant is inherited from one.\n\n"
        "--exec with --env asks for an exec scope: the value delivered only in that environment variable of that "
        "program, pinned by its resolved path and content hash; shells, launchers and variables that steer a "
        "loader, a runtime or a network endpoint are refused.\n\n"
        "Repeated requests for one scope are one inbox entry, and a caller that asks too often is refused until "
        "its cool-down passes.";
    spec.Examples = {
        "zv secrets request ${REF} --purpose \"deploy billing\" --json",
        "zv secrets request ${REF} --exec ${PROGRAM} --env ${VAR} --json",
    };
    spec.Effects =
        "Reads the secrets index and the grant file; when no grant covers the scope, files it in the approval "
        "inbox and writes one row to the secrets audit ledger; a blocked scope writes a block row; never reads or "
        "prints a value.";
    // Code 0 covers two outcomes. RunRequest sets 2, 5 and 6 itself, and verdicts of the resolver
    // get theirs from ExitCodeForResolve; a change in either place has to be matched in this
    // table.
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "the request is waiting for the operator, or a grant already covers it"},
        {2, "invalid flags, purpose, ref, exec program or env name"},
        {3, "no secret by that ref"},
        {5, "the index, grant file, inbox or audit ledger could not be used"},
        {6, "a block refuses the caller, its identity cannot be named, or --project is not the agent's own project"},
        {9, "the caller asked too often and is in its cool-down"},
        {15, "a synced vault policy refuses this release, or whether one governs it cannot be answered; the JSON "
             "error's sync.reason names why"},
    };
    flags::RegisterUniversal(c);
    auto& f = c.Flags();
    // RunRequest reads these flags by name with an empty fallback, so a name changed only here
    // would not fail but quietly read as not given.
    f.String("project", "", "", "Project slot; defaults to the ZV project containing the current directory");
    f.String("purpose", "", "", "Why the secret is needed; shown to the operator and matched literally by the grant");
    f.String("session", "", "", "Session id tying this request to the agent run that made it");
    ExecFlags::Register(c, "requested");
    RegisterBackendFlag(c);
    RegisterGrantsPathFlag(c);
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
