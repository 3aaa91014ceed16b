// `secrets resolve`: the agent-facing release a tool hook runs. The caller
// is whoever the parent-process walk finds, never a flag, and every
// decision about a named caller is in the ledger before the answer leaves.
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/secretscmd/access.h"
#include "secrets/secrets/aliases.h"
#include "secrets/secrets/remediation.h"

namespace zv::secretscmd {

namespace {

// The one view that carries a released value. Only ToJSON writes it out; the plain and pretty
// forms print the ref with a fixed marker.
class ResolveVM : public render::ViewModel {
 public:
  std::string ref, alias, project, purpose, fingerprint, agent_label;
  // Held as SecretBytes rather than a string, so the value is reached only through an explicit
  // View.
  age::SecretBytes value;

  Result<json::Value> ToJSON() const override {
    json::Object d;
    d.Set("ref", ref);
    // Present only when the name given was an alias, so a reader can tell that ref is not the name
    // it passed.
    if (!alias.empty()) d.Set("alias", alias);
    d.Set("value", std::string(value.View()));
    d.Set("project", project);
    if (!purpose.empty()) d.Set("purpose", purpose);
    d.Set("fingerprint", fingerprint);
    if (!agent_label.empty()) d.Set("agentLabel", agent_label);
    return render::WrapJSON("secrets.resolve", json::Value(std::move(d))).ToValue();
  }
  // RunResolve insists on --json, but the interface needs this form as well, and it must stay
  // redacted should a text renderer ever be handed this view.
  Error ToPlain(io::Writer& out) const override {
    return out.Write(secrets::EscapeDisplayText(ref) + ": [redacted]\n");
  }
  Error ToPretty(io::Writer& out, const term::Theme& t) const override {
    return out.Write(Styled(&t, &term::Theme::Value, secrets::EscapeDisplayText(ref)) + ": [redacted]\n");
  }
};

// Settles who is asking and for which project, follows an alias, then lets the resolver decide.
// Only an awaiting-approval verdict leads to the remote step, and a remote allow leads to one
// further Resolve, never to a loop. The value reaches the view only from a successful Resolve.
Error RunResolve(Command& cmd, const std::string& arg) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return Emit(*r, uf, e); };
  auto wrap = [&](const Error& e, int code) { return fail(CommandError(Errorf("secrets resolve: {}", e), code)); };
  const ctx::Context ctx = cmd.Context();
  auto& f = cmd.Flags();
  // Checked first, so a call without --json ends before any project, caller or store lookup.
  if (!uf.JSON)
    return fail(CommandError(
        Error::New(
            "secrets resolve: --json is required; to read a value by hand use `zv secrets get --reveal`"),
        2));
  std::string name(strutil::TrimSpace(arg));
  if (name.empty()) return fail(CommandError(Error::New("secrets resolve: ref is empty"), 2));
  auto project = ResolveProject(ctx, f.GetString("project").value_or(""));
  if (!project.ok()) return wrap(project.error(), 2);
  // Before the store or the ledger: a caller that cannot be named leaves
  // no row and takes no lease.
  auto caller = CallerHook()(ctx);
  // Code 6, as for a block: a caller without an identity is refused, not treated as a usage
  // mistake.
  if (!caller.ok()) return wrap(caller.error(), 6);
  // On success the accepted project replaces the resolved one, and the later scope, grant check
  // and output all use it. The refusal goes through fail because CallerProject is given the
  // command name for its message.
  if (auto own = CallerProject(cmd, "secrets resolve", *project, *caller); own.ok())
    project = own;
  else
    return fail(own.error());
  auto store = NewStore(cmd);
  if (!store.ok()) return wrap(store.error(), 5);
  // Done before the request is built, so that grants and approvals are matched on the target. If
  // DB is an alias of PROD_DB, Ref becomes PROD_DB and Alias DB.
  auto followed = FollowAliasOf(cmd, *store.value().store, name);
  if (!followed.ok()) return wrap(followed.error(), 5);
  std::string session = f.GetString("session").value_or("");
  // Borrows the store by raw pointer; store is declared earlier and so outlives the wiring that
  // uses it.
  auto wiring = NewResolverWithStore(cmd, store.value().store.get(), session);
  if (!wiring.ok()) return wrap(wiring.error(), 5);
  // A reference into wiring, valid for the rest of the function; both Resolve calls and the
  // manifest step work on this same object.
  ReleaseWiring& w = **wiring;

  secrets::ResolveRequest req;
  req.Ref = followed->ref;
  req.Alias = followed->alias;
  req.Project = *project;
  // Fingerprint and label come from the process walk, as in `secrets request`, which lets a grant
  // answered for that command match here.
  req.Fingerprint = caller->Fingerprint;
  req.AgentLabel = caller->Adapter;
  req.Purpose = f.GetString("purpose").value_or("");
  req.Context = f.GetString("context").value_or("");
  // Only surrounding blanks are removed here; the comparison with the grant's host list is left to
  // the resolver.
  req.DestinationHost = std::string(strutil::TrimSpace(f.GetString("dest-host").value_or("")));

  auto value = w->Resolve(ctx, req);
  // Blocks, cool-downs, missing values and other failures skip this branch, so another device is
  // asked only when an approval is what is lacking.
  if (!value.ok() && errors::Is(value.error(), secrets::ErrAwaitingApproval())) {
    // Names just what an approval is matched on. Context and destination host stay out, and the
    // empty last field means no exec target, without which AwaitRemoteApproval would return false
    // at once.
    secrets::GrantScope scope{req.Ref, req.Project, req.Fingerprint, req.Purpose, {}};
    auto remote = AwaitRemoteApproval(cmd, req.AgentLabel, scope);
    // A remote denial, which already has its message prefix and exit code 6; wrapping it again
    // would double the prefix.
    if (!remote.ok()) return fail(remote.error());
    // The remote allow is by now a local grant, so the release goes through the resolver's
    // ordinary checks a second time. When remote is false, value keeps the first awaiting-approval
    // error and the exit code that goes with it.
    if (*remote) value = w->Resolve(ctx, req);
  }
  // Handles a failure of either the first or the repeated Resolve; past this line value holds a
  // secret.
  if (!value.ok()) return wrap(value.error(), ExitCodeForResolve(value.error()));
  // Placed before Render, so it has run by the time the value reaches stdout, and after the error
  // check, so a refused resolve does not get here.
  PersistRedactionManifest(cmd, w, session);

  ResolveVM vm;
  vm.ref = req.Ref;
  vm.alias = req.Alias;
  // Moves the value out of the result instead of copying it; value must not be read after this
  // line.
  vm.value = age::SecretBytes::Adopt(std::move(value).value());
  vm.project = req.Project;
  vm.purpose = req.Purpose;
  vm.fingerprint = req.Fingerprint;
  vm.agent_label = req.AgentLabel;
  return r->Render(vm);
}

}  // namespace

std::unique_ptr<Command> NewResolveCmd() {
  auto cmd = std::make_unique<Command>("resolve <ref>",
                                       "Release a secret to the fingerprinted agent that spawned zv (internal)");
  cmd->Hidden = true;
  cmd->Args = cmdtree::ExactArgs(1);
  cmd->SilenceErrors = cmd->SilenceUsage = true;
  // ExactArgs(1) guarantees args[0]; a blank argument still gets through and is refused in
  // RunResolve with code 2.
  cmd->Run = [](Command& c, const std::vector<std::string>& args) { return RunResolve(c, args[0]); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "The caller is identified from the process chain (the parent processes up to a recognised agent "
        "adapter, whose executable is hashed) and never from a flag.\n\n"
        "Every outcome with a named caller writes one ledger row before the value is returned, and a ledger that "
        "cannot take the row fails the resolve. A caller that cannot be named is refused before the ledger is "
        "opened.\n\n"
        "The project is the calling agent's own: --project (or, without it, the folder zv runs in) must name the "
        "project that contains the agent's working folder, by the same project rule, or the resolve is refused "
        "with 6 before anything is read or requested.\n\n"
        "An uncovered scope files an approval request and exits 8; repeats of one scope coalesce, and a caller "
        "over the rate limit gets 9 until its cool-down passes.\n\n"
        "--dest-host is the host of the URL that the hook is about to fetch, computed before substitution. It is "
        "compared with the grant's --allow-host list when the grant recorded one, and a mismatch refuses outright "
        "with 6, never as an approval request. A grant without such a list ignores it. Either way only the host "
        "is recorded on the row.\n\n"
        "A name with no stored value that names an alias follows it one hop. A stored ref wins over an alias of "
        "the same name, and a target that is itself an alias or has no value is a missing secret. The grant, "
        "approval and audit checks run against the target. The row's context records the alias as alias:<NAME>, "
        "and the envelope's ref is the target with the alias beside it.";
    spec.Examples = {
        "zv secrets resolve ${REF} --json                                       # release to this caller",
        "zv secrets resolve ${REF} --json --context tool:Bash:command           # label the audit row",
        "zv secrets resolve ${REF} --json --dest-host api.example.com           # named destination, checked "
        "against --allow-host",
    };
    spec.Effects =
        "Reads the vault, the alias file, and the grant file, and appends one row to the secrets audit ledger for "
        "every identified caller. Files a request in the approval inbox when nothing covers the scope. Prints the "
        "released value on stdout as JSON.";
    // RunResolve sets 2, 5 and 6 directly, while codes that depend on the resolver's verdict come
    // from ExitCodeForResolve. Hooks branch on these numbers, so the table and the code have to
    // change together.
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "success"},
        {2, "invalid flags or arguments"},
        {3, "ref has no stored value"},
        {5, "backend, alias file, grant file, or audit ledger failure"},
        {6, "a block refuses the caller, its identity cannot be named, --project is not the agent's own project, or "
            "--dest-host is not on the grant's allow list"},
        {7, "the file backend's vault needs a passphrase and this run has no terminal"},
        {8, "no grant covers the caller; a request is waiting for `zv secrets approve`"},
        {9, "the caller raised too many approval requests and is in its cool-down"},
        {15, "a synced vault policy refuses this release, or whether one governs it cannot be answered; the JSON "
             "error's sync.reason names why"},
    };
    flags::RegisterUniversal(c);
    auto& f = c.Flags();
    // These names are read in RunResolve with an empty fallback. A mismatch would go unnoticed: a
    // renamed dest-host, for instance, would reach the resolver as an empty host.
    f.String("project", "", "", "Project slot; defaults to the ZV project containing the current directory");
    f.String("purpose", "", "", "Purpose label the grant must match literally");
    f.String("context", "", "", "Free-text hint recorded with the audit row, e.g. the payload field");
    f.String("session", "", "", "Session id tying this resolve to the agent run that asked for it");
    f.String("dest-host", "", "",
             "Destination host (and port, if any) this value is about to reach; checked against the grant's "
             "--allow-host list and recorded on the audit row");
    // Also matters to the remote step: DefaultOpen looks for the backend flag on this command and,
    // finding it, opens sync for the store chosen here instead of the default one.
    RegisterBackendFlag(c);
    RegisterGrantsPathFlag(c);
    RegisterAliasesPathFlag(c);
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
