// `secrets grant`: the operator's own standing answer that one agent binary
// may (or may not) read one secret in one scope.
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/secretscmd/access.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/remediation.h"

namespace zv::secretscmd {

namespace {

// Serves both as the prefix of error messages and as the command name handed to the helpers that
// refuse or resolve on this command's behalf.
constexpr const char* kLabel = "secrets grant";

// Any state other than "block" gets the allow wording. The two differ because a wide allow exposes
// the secret in more places, while a wide block refuses it in more places; both name the revoke
// that undoes them.
std::string RepoWarning(const std::string& state) {
  if (state == "block")
    return "repository-wide: this block refuses the same project in every git worktree of the repository; clear it "
           "with `zv secrets revoke --repo`";
  return "repository-wide: this covers the same project in every git worktree of the repository, including "
         "branches not reviewed yet; revoke it with `zv secrets revoke --repo`";
}

// RunGrant fills the public fields after the row has been stored, and the three output forms read
// them without further lookups. What they report is the stored scope and host list, which can
// differ from what was typed.
class GrantVM : public render::ViewModel {
 public:
  // Its Scope is swapped for the normalized form once the row is recorded, so output and the
  // revoke hint name the stored scope.
  secrets::Grant g;
  // Worked out only for an allow. It stays false for a block, and also when the check itself
  // fails.
  bool blocked_by_row = false;
  std::vector<std::string> hosts;  // the list in force on the stored row
  std::vector<std::string> warnings;

  // Optional keys carry meaning by their absence: no expiresAt means the grant never expires, no
  // uses means it is not limited by count, and no allowedHosts means any host. Purpose is written
  // even when empty, because an empty purpose is a literal part of the scope.
  Result<json::Value> ToJSON() const override {
    json::Object d;
    d.Set("ref", g.Scope.Ref);
    d.Set("project", g.Scope.Project);
    d.Set("fingerprint", g.Scope.Fingerprint);
    if (!g.AgentLabel.empty()) d.Set("agentLabel", g.AgentLabel);
    d.Set("purpose", g.Scope.Purpose);
    d.Set("state", g.State);
    if (g.ExpiresAt) d.Set("expiresAt", timefmt::FormatRFC3339NanoUTC(*g.ExpiresAt));
    if (g.UsesRemaining > 0) d.Set("uses", static_cast<long long>(g.UsesRemaining));
    d.Set("blockedByExistingBlock", blocked_by_row);
    if (!hosts.empty()) {
      json::Array a;
      for (const std::string& h : hosts) a.emplace_back(h);
      d.Set("allowedHosts", json::Value(std::move(a)));
    }
    // A zero exec scope means an ordinary grant, so the key is present only for a grant tied to
    // one program and variable.
    if (!g.Scope.Exec.IsZero())
      d.Set("exec", json::Object{{"env", g.Scope.Exec.Env}, {"path", g.Scope.Exec.Path}, {"hash", g.Scope.Exec.Hash}});
    if (!warnings.empty()) {
      json::Array a;
      for (const std::string& w : warnings) a.emplace_back(w);
      d.Set("warnings", json::Value(std::move(a)));
    }
    return render::WrapJSON("secrets.grant", json::Value(std::move(d))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Plain()); }
  Error ToPretty(io::Writer& out, const term::Theme& t) const override { return out.Write(Pretty(t)); }

  // Builds a command that names the same scope as the stored row. Purpose and exec are added only
  // when set, because they are part of the key: for a grant with purpose ci, a hint without
  // --purpose ci would name a different scope. Free-form parts go through ShellArg so that spaces
  // or quotes survive pasting into a shell.
  std::string RevokeHint() const {
    std::string s = fmt::format("zv secrets revoke {} --agent {} --project {}", ShellArg(g.Scope.Ref),
                                g.Scope.Fingerprint, ShellArg(g.Scope.Project));
    if (!g.Scope.Purpose.empty()) s += " --purpose " + ShellArg(g.Scope.Purpose);
    if (!g.Scope.Exec.IsZero()) s += " --exec " + ShellArg(g.Scope.Exec.Path) + " --env " + g.Scope.Exec.Env;
    return s;
  }

 private:
  std::string Verb() const { return g.State == "block" ? "blocked" : "granted"; }
  std::string Expiry() const {
    return g.ExpiresAt ? RFC3339Seconds(*g.ExpiresAt) : std::string("never");
  }
  std::string Purpose() const { return g.Scope.Purpose.empty() ? "(none)" : g.Scope.Purpose; }
  // Printed after an allow that an existing block overrides; without it the "granted" line above
  // would suggest the agent can now read the secret.
  std::string BlockLine(const term::Theme* t) const {
    return fmt::format("{} a block on this scope still wins; run `{}` to clear both\n", MarkerOf(t, "warn"),
                       RevokeHint());
  }
  // One labelled line per property. Uses, hosts and exec appear only when they restrict the grant,
  // so a short listing means a broad one. Warnings come last, next to the operator's prompt.
  std::string Pretty(const term::Theme& t) const {
    std::string out = fmt::format("{} {} {}\n", MarkerOf(&t, "ok"), Verb(),
                                  Styled(&t, &term::Theme::Value, g.Scope.Ref));
    out += fmt::format("  agent    {}\n", AgentText(g.Scope.Fingerprint, g.AgentLabel));
    out += fmt::format("  project  {}\n", g.Scope.Project);
    out += fmt::format("  purpose  {}\n", Purpose());
    out += fmt::format("  expires  {}\n", Expiry());
    if (g.UsesRemaining > 0) out += fmt::format("  uses     {}\n", g.UsesRemaining);
    if (!hosts.empty()) out += fmt::format("  hosts    {}\n", strutil::Join(hosts, ","));
    if (!g.Scope.Exec.IsZero()) out += fmt::format("  exec     {}\n", ExecText(g.Scope.Exec));
    for (const std::string& w : warnings) out += fmt::format("{} {}\n", MarkerOf(&t, "warn"), w);
    if (blocked_by_row) out += BlockLine(&t);
    return out;
  }
  std::string Plain() const {
    std::string out = fmt::format("[OK] {} {} {} {} {} {} {}\n", Verb(), g.Scope.Ref,
                                  secrets::FingerprintShort(g.Scope.Fingerprint), g.Scope.Project, Purpose(),
                                  Expiry(), hosts.empty() ? std::string("any") : strutil::Join(hosts, ","));
    if (g.UsesRemaining > 0) out += fmt::format("uses {}\n", g.UsesRemaining);
    if (!g.Scope.Exec.IsZero()) out += fmt::format("exec {}\n", ExecText(g.Scope.Exec));
    for (const std::string& w : warnings) out += fmt::format("[!] {}\n", w);
    if (blocked_by_row) out += BlockLine(nullptr);
    return out;
  }
};

// Runs in three stages: the caller is checked and the flags are validated, then the row is
// recorded, then the stored row is read back for the report. Nothing is written to the grants
// store until each flag has passed, so a rejected command leaves the existing grants as they were.
Error RunGrant(Command& cmd, const std::string& arg) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return Emit(*r, uf, e); };
  // For plain errors that need the command prefix and exit code 2. Errors from ResolveAgentFlag
  // and ExecFlags::Resolve go through fail unchanged, since those helpers are given the label
  // themselves.
  auto bad = [&](const Error& e) { return fail(CommandError(Errorf("{}: {}", kLabel, e), 2)); };
  const ctx::Context ctx = cmd.Context();
  auto& f = cmd.Flags();

  // Trimmed before anything uses it, so the self-approval check and the stored scope see the same
  // ref, and an argument of blanks alone is refused as empty.
  std::string ref(strutil::TrimSpace(arg));
  if (ref.empty()) return fail(CommandError(Error::New("secrets grant: ref is empty"), 2));
  // Before any flag is looked at: an agent learns nothing by probing.
  if (Error e = RefuseSelfApproval(cmd, kLabel, ref)) return fail(e);

  // Gives a fingerprint, which becomes part of the scope, and an adapter name, which serves below
  // only as the default label.
  auto agent = ResolveAgentFlag(cmd, kLabel, f.GetString("agent").value_or(""), true);
  if (!agent.ok()) return fail(agent.error());
  std::string ttl = f.GetString("ttl").value_or("");
  bool persist = f.GetBool("persist").value_or(false);
  bool block = f.GetBool("block").value_or(false);
  bool once = f.GetBool("once").value_or(false);
  bool repo = f.GetBool("repo").value_or(false);
  // One asks for no expiry and the other for a definite one, so neither could be honoured without
  // ignoring the other.
  if (persist && !ttl.empty())
    return fail(CommandError(Error::New("secrets grant: --persist and --ttl are mutually exclusive"), 2));
  // A single use is counted on an allow, and a block has nothing to use up. --once with --ttl
  // remains valid and gives an allow that ends at whichever limit is reached first.
  if (once && (persist || block))
    return fail(CommandError(
        Error::New(
            "secrets grant: --once records a single-use allow; it cannot be combined with --persist or --block"),
        2));
  auto hosts = NormalizeAllowHosts(f.GetStringSlice("allow-host").value_or(std::vector<std::string>{}));
  if (!hosts.ok()) return bad(hosts.error());
  // The conflict with --allow-host is tested on the raw flags, before Resolve looks at the
  // program, so the operator hears about the contradiction first.
  ExecFlags exec = ExecFlags::Read(cmd);
  if (exec.IsSet() && !hosts->empty())
    return fail(CommandError(
        Error::New("secrets grant: --allow-host cannot restrict an --exec grant; zv cannot see where a program "
                   "sends a value"),
        2));
  auto target = exec.Resolve(kLabel);
  if (!target.ok()) return fail(target.error());

  std::string state = block ? "block" : "allow";
  // Read once and used for both the creation time and the expiry, so the two differ by exactly the
  // lifetime: with --ttl 12h, a grant created at 09:00 expires at 21:00.
  Time now = std::chrono::system_clock::now();
  auto expiry = ResolveExpiry(now, ttl, persist, state);
  if (!expiry.ok()) return bad(expiry.error());
  auto project = ResolveProject(ctx, f.GetString("project").value_or(""));
  if (!project.ok()) return bad(project.error());
  // The scope's project is the slot. --repo replaces the single-project slot with the
  // repository-wide one derived from it, so the project has to be resolved first.
  std::string slot = *project;
  if (repo) {
    auto wide = RepoProjectSlotOf(slot);
    if (!wide.ok()) return bad(wide.error());
    slot = *wide;
  }
  auto store = NewGrantsStore(cmd);
  // From here on failures concern the store and not the arguments, hence exit code 5 in place of
  // 2.
  if (!store.ok()) return fail(CommandError(Errorf("{}: {}", kLabel, store.error()), 5));

  GrantVM vm;
  // A reference into the view model, so later changes to g, such as the normalized scope, show up
  // in the output without being copied back.
  secrets::Grant& g = vm.g;
  // Purpose is taken as typed, without trimming here, because it is matched literally.
  g.Scope = secrets::GrantScope{ref, slot, agent->fingerprint, f.GetString("purpose").value_or(""),
                                target->Target};
  // A label of blanks alone counts as none and falls back to the adapter name. If that is empty
  // too, ToJSON leaves agentLabel out.
  std::string label(strutil::TrimSpace(f.GetString("agent-label").value_or("")));
  g.AgentLabel = label.empty() ? agent->adapter : label;
  g.State = state;
  g.CreatedAt = now;
  g.ExpiresAt = *expiry;
  g.CreatedBy = "cli";
  // Zero means no limit on uses, not that none are left; the output code and the row match below
  // both test for greater than zero.
  g.UsesRemaining = once ? 1 : 0;
  g.AllowedHosts = *hosts;

  // Asked before the new row is recorded and used only to word the report. A block found here does
  // not stop the allow from being stored, and a failed check merely leaves the notice out.
  if (state == "allow") {
    auto d = store->CheckAccepting(ctx, nullptr, g.Scope);
    vm.blocked_by_row = d.ok() && *d == secrets::Decision::kBlock;
  }
  // A grant the store rejects as invalid is the caller's mistake and exits 2; any other failure to
  // record exits 5.
  if (Error e = store->Record(ctx, g))
    return fail(CommandError(Errorf("{}: {}", kLabel, e), errors::Is(e, secrets::ErrInvalidGrant()) ? 2 : 5));
  // The first grant can be what makes the store.
  secrets::SetUpHomeNamespaces(ctx);

  // Starts as the requested list and is replaced by the stored one when the row is found. They can
  // differ: if a standing allow is limited to two hosts and the command is repeated without
  // --allow-host, the request is empty but the row keeps both hosts, and printing "any" would be
  // wrong.
  vm.hosts = *hosts;
  // Both sides of the comparison below are normalized, so a difference in spelling alone does not
  // hide the row just written.
  secrets::GrantScope want = g.Scope.Normalized();
  // A failed read-back is not reported as an error, because the grant is already stored by now;
  // the output then falls back to the requested hosts.
  if (auto rows = store->List(ctx); rows.ok()) {
    for (const secrets::Grant& row : *rows) {
      // Scope alone does not pick out the row. An allow and a block can share it, and a single-use
      // allow can sit beside a standing one. For a standing grant once is false, so a row with one
      // use left gives true == false and is passed over, and its host list is not reported by
      // mistake.
      if (row.Scope.Normalized() == want && row.State == state && (row.UsesRemaining > 0) == once) {
        vm.hosts = row.AllowedHosts;
        break;
      }
    }
  }
  g.Scope = want;
  vm.warnings = secrets::ExecScopeWarnings(g.Scope.Exec);
  // Tested on the slot and not on the --repo flag, so the warning follows what was recorded.
  if (strutil::HasPrefix(slot, "repo:")) vm.warnings.push_back(RepoWarning(state));
  return r->Render(vm);
}

}  // namespace

std::unique_ptr<Command> NewGrantCmd() {
  auto cmd = std::make_unique<Command>("grant <ref>", "Let a fingerprinted agent binary read a secret");
  // Guarantees the args[0] that the Run lambda reads.
  cmd->Args = cmdtree::ExactArgs(1);
  cmd->SilenceErrors = cmd->SilenceUsage = true;
  cmd->Run = [](Command& c, const std::vector<std::string>& args) { return RunGrant(c, args[0]); };
  // Registers the flags that RunGrant later looks up by name. Those lookups fall back to an empty
  // string or false, so a name changed on one side only would not fail; the option would quietly
  // stop having an effect.
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "A grant is keyed by secret, project, binary fingerprint and purpose; all four must match, and an empty "
        "--purpose is a literal value, not a wildcard. Only the fingerprint, the hash of the caller's executable "
        "file, carries authority; the adapter name and whether it was pinned do not.\n\n"
        "--agent takes the fingerprint, or a pinned adapter name. The name is resolved once, at grant time, to "
        "the pin's fingerprint and stored as that hash; it survives only as the default label. The grant "
        "therefore matches that agent until it is re-pinned. An adapter with no pin is refused. Often no grant is "
        "needed: an agent's `zv secrets run` or `zv secrets resolve` files a request that `zv secrets approve` "
        "answers.\n\n"
        "--project defaults to the ZV project containing the current directory. An explicit path resolves to the "
        "root of the ZV project that contains it, and \"default\" names the shared slot. Two git worktrees are "
        "two projects unless --repo is used. Directories outside any ZV project share the \"default\" slot.\n\n"
        "An allow expires after 24 hours unless --ttl or --persist says otherwise. A block outranks every allow "
        "on its scope and never expires unless --ttl asks; only an explicit revoke clears it. --once records a "
        "single-release allow kept beside any standing allow on the same scope. It is the only allow that a "
        "synced vault policy demanding a fresh approval accepts, and only within 10 minutes of being recorded.\n\n"
        "A grant hands the plaintext to the agent's model; grant only what that agent should hold and rotate a "
        "secret it no longer needs.\n\n"
        "--repo records on the repository-wide slot, which matches the same ZV project in every worktree of the "
        "repository. Each release is still audited under the caller's own worktree. A block on either slot "
        "outranks an allow on the other, and a host list on either binds both. An exec program is pinned by its "
        "absolute path, so it does not carry to other worktrees. --repo is refused outside a git repository and "
        "for a linked worktree whose git directory does not point back at it.\n\n"
        "--allow-host restricts where a resolved reference may be sent, matched exactly and case-insensitively "
        "after normalisation. Recording a grant never drops hosts from an existing list on the scope; only a new "
        "--allow-host replaces it, and a revoke lifts it. It is refused with --block and with --exec.\n\n"
        "--exec with --env records an exec scope, released only by `zv secrets run`, only in that variable, and "
        "only to that program, pinned by resolved path and content hash. An exec grant and an ordinary grant "
        "never answer for each other, but an ordinary block also refuses every exec scope on the secret for that "
        "agent. Shells, launchers and variables that steer a loader, a runtime or a network endpoint are "
        "refused. Program arguments are not part of the scope.\n\n"
        "The command refuses to run when an agent adapter sits above it in the process tree, or when that tree "
        "cannot be read, and records the attempt in the audit ledger. A detached process, or a redirected "
        "ZOLVANE_HOME, still looks like the operator's own terminal to this check.";
    spec.Examples = {
        "zv secrets grant ${REF} --agent claude                      # 24h allow for the pinned claude binary "
        "(resolve)",
        "zv secrets grant ${REF} --agent sha256:${HASH} --repo       # every worktree of this repository",
        "zv secrets grant ${REF} --agent sha256:${HASH} --block      # refuse, outranks allows, no expiry",
        "zv secrets grant ${REF} --agent claude --exec ${PROGRAM} --env ${VAR}  # only into one program",
    };
    // The std::string on the left makes this a string concatenation. It must come before
    // ConfigureHelp, which is handed the finished spec.
    spec.Details += std::string("\n\n") + kSameUserLimits;
    spec.Effects =
        "Writes one allow or block row into the grants file under ZOLVANE_HOME, replacing an earlier row with the "
        "same scope and state. An allow and a block on one scope coexist, and the block wins. Recording an allow "
        "also compacts grants whose expiry has passed. Stored secret values are not read or changed.";
    // Codes follow the stages of RunGrant: 2 for arguments and grants the store calls invalid, 5
    // for files, 6 for the self-approval refusal. Keep this table in step when a failure path
    // changes.
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "success"},
        {2, "invalid flags, fingerprint or unpinned adapter, ttl, allow-host, exec program, env name, or grant, or "
            "--repo outside a git repository"},
        {5, "the grant or trust file could not be read or written"},
        {6, "an agent adapter is above this process, or the check for one failed; an agent may not grant itself "
            "access"},
    };
    flags::RegisterUniversal(c);
    auto& f = c.Flags();
    f.String("agent", "", "",
             "Agent to match: a pinned adapter name such as claude, or its full sha256:<64 hex> fingerprint "
             "(required)");
    f.String("agent-label", "", "",
             "Display name for the fingerprint (defaults to the adapter --agent names); cosmetic, never matched "
             "against");
    f.String("project", "", "", "Project slot; defaults to the ZV project containing the current directory");
    f.String("purpose", "", "", "Free-text purpose label; matched literally");
    f.String("ttl", "", "", "How long the grant lives, e.g. 12h, 30d, 2w (allows default to 24h; blocks never expire)");
    f.Bool("persist", "", false, "Record a grant with no expiry");
    f.Bool("block", "", false, "Record a block instead of an allow");
    // Becomes UsesRemaining = 1 on the stored row.
    f.Bool("once", "", false, "Record an allow good for one release");
    f.Bool("repo", "", false,
           "Record on the repository-wide slot so every git worktree of this repository matches (opt-in, wider "
           "scope)");
    f.StringSlice("allow-host", "", {},
                  "Destination host (or host:port) this allow may reach; repeatable or comma-separated, no "
                  "wildcards, rejected on --block");
    // The counterpart of ExecFlags::Read in RunGrant; the word passed in suits the help text to
    // this command.
    ExecFlags::Register(c, "granted");
    RegisterGrantsPathFlag(c);
    RegisterTrustPathFlag(c);
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
