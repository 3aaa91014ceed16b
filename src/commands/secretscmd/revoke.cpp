// `secrets revoke`: removes grants from the grants file, one scope, the exec
// scopes of one program, or every grant of one fingerprint. An agent may
// narrow what it holds but never lift a block: with a block gone a wider
// allow (a repository-wide one, say) would release to it unasked.
#include <set>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/secretscmd/access.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/grantscope.h"
#include "secrets/secrets/index.h"
#include "secrets/secrets/remediation.h"

namespace zv::secretscmd {

namespace {

constexpr const char* kLabel = "secrets revoke";

// Holds the outcome of one revoke and renders it. RunRevoke fills the fields as it goes and
// renders once, after the removals succeeded; a failed run is emitted as an error and does not
// reach this type.
class RevokeVM : public render::ViewModel {
 public:
  std::string ref, fingerprint;
  // Zero is a normal result, not an error: Text then prints the "no grants matched" warning.
  int removed = 0;
  bool all = false;
  // Set for an ordinary revoke alone. It stays 0 with --all, which removes exec grants too, and
  // with --exec, where RunRevoke skips the count; 0 also suppresses the hint in both output forms.
  int exec_remaining = 0;

  Result<json::Value> ToJSON() const override {
    json::Object d;
    // The key is left out with --all, where no ref was given. "removed" is written even when it is
    // 0, so a reader of the JSON can tell a revoke that matched nothing.
    if (!ref.empty()) d.Set("ref", ref);
    d.Set("fingerprint", fingerprint);
    d.Set("removed", removed);
    d.Set("allRefs", all);
    if (exec_remaining != 0) d.Set("execRemaining", exec_remaining);
    return render::WrapJSON("secrets.revoke", json::Value(std::move(d))).ToValue();
  }
  // A null theme selects the plain wording inside Text, so both forms share one function and one
  // set of conditions.
  Error ToPlain(io::Writer& out) const override { return out.Write(Text(nullptr)); }
  Error ToPretty(io::Writer& out, const term::Theme& t) const override { return out.Write(Text(&t)); }

 private:
  std::string Subject() const {
    // People see the short form of the fingerprint, while the JSON carries the full one, which is
    // what a later `--all` needs.
    std::string fp = secrets::FingerprintShort(fingerprint);
    if (all) return "every grant held by " + fp;
    // The ref comes straight from the command line, so it is escaped before it reaches a terminal.
    return secrets::EscapeDisplayText(ref) + " for " + fp;
  }
  std::string Text(const term::Theme* t) const {
    std::string out;
    if (removed > 0) {
      if (t) {
        out += fmt::format("{} revoked {} grant(s): {}\n", MarkerOf(t, "ok"), removed, Subject());
        if (all)
          out += "  " +
                 Styled(t, &term::Theme::Muted,
                        "this revokes grants, not secrets; the stored values are untouched \u2014 rotate them with "
                        "`zv secrets rotate <ref>`") +
                 "\n";
      } else {
        out += fmt::format("[OK] revoked {} {}\n", removed, Subject());
        if (all) out += "[!] grants revoked, not secrets; rotate the values with `zv secrets rotate <ref>`\n";
      }
    } else {
      out += fmt::format("{} no grants matched {}\n", MarkerOf(t, "warn"), Subject());
    }
    // Printed whether or not something was removed: a user who named an exec grant without --exec
    // gets "no grants matched" followed by the hint that explains why.
    if (exec_remaining != 0)
      out += fmt::format("{} {} exec grant(s) on this secret remain; revoke them with --exec and --env, or with --all\n",
                         MarkerOf(t, "warn"), exec_remaining);
    return out;
  }
};

// The slots to try, in order, for an ordinary or exec revoke.
Result<std::vector<std::string>> RevokeProjects(const ctx::Context& ctx, const std::string& project, bool repo) {
  if (repo) {
    std::string trimmed(strutil::TrimSpace(project));
    // A slot already spelled with the repo: prefix is taken as typed and returned before
    // ResolveProject runs. No repository has to exist on disk for it, which is how grants of a
    // deleted one can still be cleared.
    if (strutil::HasPrefix(trimmed, "repo:")) return std::vector<std::string>{trimmed};
    auto p = ResolveProject(ctx, project);
    if (!p.ok()) return p.error();
    auto slot = secrets::RepoProjectSlot(*p);
    if (!slot.ok())
      return Errorf(
          "--repo needs an ZV project inside a git repository (project {}): {}; run it from a worktree of the "
          "repository, or name the slot exactly as `zv secrets grants` prints it with --project repo:<git dir>",
          strutil::Quote(*p), slot.error());
    return std::vector<std::string>{*slot};
  }
  // Without --project there is a single slot, the project resolved from the current directory. An
  // explicit --project goes to RevokeProjectSlots instead, which may give several candidates.
  if (project.empty()) {
    auto p = ResolveProject(ctx, project);
    if (!p.ok()) return p.error();
    return std::vector<std::string>{*p};
  }
  return secrets::RevokeProjectSlots(ctx, project);
}

// The live rows a revoke of `scope` (exec mode: any hash of env and path)
// would remove.
std::vector<secrets::Grant> Matching(const std::vector<secrets::Grant>& rows, const secrets::GrantScope& scope,
                                     const std::string* env, const std::string* path) {
  std::vector<secrets::Grant> out;
  // Both sides are normalized before the comparison, so a row is not missed because of a
  // difference in spelling that normalizing removes.
  secrets::GrantScope want = scope.Normalized();
  for (const secrets::Grant& g : rows) {
    secrets::GrantScope s = g.Scope.Normalized();
    // A null env means an ordinary revoke, and path is then not read. An exec row keeps its Exec
    // part in that mode and so cannot equal a wanted scope whose Exec is empty.
    if (env) {
      if (s.Exec.Env != *env || s.Exec.Path != *path) continue;
      // Clearing Exec after env and path have matched drops the hash from the comparison. Rows for
      // the same variable and path with hashes H1 and H2 therefore both match one wanted scope.
      s.Exec = {};
    }
    if (s == want) out.push_back(g);
  }
  return out;
}

// Removes the exec grants for one variable and program path, whatever hash they were recorded
// with. The store's Revoke takes an exact scope, so this lists the rows, picks those that match
// once Exec is cleared, and revokes each by its own full scope, hash included. Rows with hashes H1
// and H2 lead to two Revoke calls whose counts are summed. The scope passed in must have an empty
// Exec, or nothing compares equal.
Result<int> RevokeExecScopes(const ctx::Context& ctx, const secrets::GrantsStore& store, const std::string& env,
                             const std::string& path, const secrets::GrantScope& scope) {
  auto rows = store.List(ctx);
  if (!rows.ok()) return rows.error();
  secrets::GrantScope want = scope;
  // The listed rows are compared without further normalizing here, so the typed ref is brought to
  // NFC first; otherwise an accented ref typed in decomposed form would not match.
  want.Ref = secrets::NFC(want.Ref);
  // Scopes already revoked in this call. Rows is a snapshot taken before the first removal, so a
  // scope listed twice would otherwise be sent to the store a second time.
  std::set<std::tuple<std::string, std::string, std::string, std::string, std::string, std::string, std::string>>
      handled;
  int sum = 0;
  for (const secrets::Grant& g : *rows) {
    const secrets::GrantScope& s = g.Scope;
    auto key = std::make_tuple(s.Ref, s.Project, s.Fingerprint, s.Purpose, s.Exec.Env, s.Exec.Path, s.Exec.Hash);
    if (handled.count(key) || s.Exec.Env != env || s.Exec.Path != path) continue;
    secrets::GrantScope cleared = s;
    cleared.Exec = {};
    if (!(cleared == want)) continue;
    handled.insert(key);
    auto n = store.Revoke(ctx, s);
    // Removals are made one by one and are not undone. If the second of three fails after the
    // first removed one row, the message ends with "(after 1 removed)".
    if (!n.ok()) return Errorf("{} (after {} removed)", n.error(), sum);
    sum += *n;
  }
  return sum;
}

// Counts exec grants that share ref, fingerprint and purpose with an ordinary revoke, so the
// result can say what it left in place. It looks across the whole list of candidate slots, not
// just the one where the revoke found something. The variable, path and hash play no part.
Result<int> CountExecGrants(const ctx::Context& ctx, const secrets::GrantsStore& store, const std::string& ref,
                            const std::string& fingerprint, const std::string& purpose,
                            const std::vector<std::string>& slots) {
  auto rows = store.List(ctx);
  if (!rows.ok()) return rows.error();
  std::string r = secrets::NFC(ref);
  int n = 0;
  for (const secrets::Grant& g : *rows) {
    if (g.Scope.Exec.IsZero() || g.Scope.Ref != r || g.Scope.Fingerprint != fingerprint || g.Scope.Purpose != purpose)
      continue;
    if (std::find(slots.begin(), slots.end(), g.Scope.Project) != slots.end()) ++n;
  }
  return n;
}

// Runs in a fixed order: resolve the agent, reject contradictory flags, locate the program, open
// the store, work out the slots, check for blocks, and then remove. Nothing is removed before the
// block check has passed. Usage errors exit with 2 and store failures with 5.
Error RunRevoke(Command& cmd, const std::vector<std::string>& args) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return Emit(*r, uf, e); };
  auto usage = [&](const char* msg) { return fail(CommandError(Error::New(msg), 2)); };
  const ctx::Context ctx = cmd.Context();
  auto& f = cmd.Flags();

  auto agent = ResolveAgentFlag(cmd, kLabel, f.GetString("agent").value_or(""), false);
  if (!agent.ok()) return fail(agent.error());
  bool all = f.GetBool("all").value_or(false);
  bool repo = f.GetBool("repo").value_or(false);
  // An adapter name stands for its current pin alone. Accepting it with --all would leave grants
  // recorded under an earlier fingerprint in place while reporting that everything was revoked.
  if (all && !agent->adapter.empty())
    return usage(
        "secrets revoke: --all needs the exact sha256:<64 hex> fingerprint, not an adapter name; `zv secrets "
        "grants` lists each fingerprint that holds grants");
  std::string ref = args.empty() ? "" : std::string(strutil::TrimSpace(args[0]));
  ExecFlags exec = ExecFlags::Read(cmd);
  if (!all && ref.empty()) return usage("secrets revoke: name a <ref>, or pass --all to revoke every grant for this agent");
  // --all ignores ref, slot and exec scope, so a narrowing flag beside it is refused rather than
  // silently dropped; otherwise `--all --repo` would remove far more than the user seems to ask
  // for.
  if (all) {
    if (!ref.empty()) return usage("secrets revoke: --all revokes every ref; drop the <ref> argument or drop --all");
    if (repo) return usage("secrets revoke: --all already revokes repository-wide grants; drop --repo");
    if (exec.IsSet()) return usage("secrets revoke: --all already revokes exec grants; drop --exec and --env");
  }
  std::string path;
  if (exec.IsSet()) {
    auto p = exec.Locate(kLabel);
    if (!p.ok()) return fail(p.error());
    path = *p;
  }
  auto store = NewGrantsStore(cmd);
  if (!store.ok()) return fail(CommandError(Errorf("{}: {}", kLabel, store.error()), 5));
  // Stays empty with --all, which works by fingerprint and needs no project, so that form also
  // runs outside a project directory.
  std::vector<std::string> slots;
  if (!all) {
    auto s = RevokeProjects(ctx, f.GetString("project").value_or(""), repo);
    if (!s.ok()) return fail(CommandError(Errorf("{}: {}", kLabel, s.error()), 2));
    slots = std::move(s).value();
  }
  std::string purpose = f.GetString("purpose").value_or("");
  auto failed = [&](const Error& e) {
    // An invalid grant scope is the user's input and exits with 2; other store errors exit with 5.
    return fail(CommandError(Errorf("{}: {}", kLabel, e), errors::Is(e, secrets::ErrInvalidGrant()) ? 2 : 5));
  };

  // Under an agent, nothing is removed when a block would go with it.
  auto above = DetectAgentAbove(cmd, kLabel);
  if (!above.ok()) return fail(above.error());
  if (above->above) {
    auto rows = store->List(ctx);
    if (!rows.ok()) return failed(rows.error());
    bool lifts_block = false;
    for (const secrets::Grant& g : *rows) {
      if (g.State != "block") continue;
      if (all) {
        // With --all the fingerprint alone decides, because the removal below uses nothing else: a
        // block on an unrelated ref or project is enough to refuse.
        lifts_block = lifts_block || secrets::NormalizeFingerprint(g.Scope.Fingerprint) == agent->fingerprint;
        continue;
      }
      // Tests the block against each candidate slot, although the removal loop stops at the first
      // slot that yields something. With slots A and B, a block in B refuses the command even if A
      // holds a matching allow.
      for (const std::string& slot : slots) {
        secrets::GrantScope scope{ref, slot, agent->fingerprint, purpose, {}};
        // Uses the same mode as the removal: with --exec the hash is ignored, without it exec rows
        // do not match. The two must stay in step, or a block could be removed that this test did
        // not see.
        if (!Matching({g}, scope, exec.IsSet() ? &exec.env : nullptr, &path).empty()) lifts_block = true;
      }
    }
    // Refuses the whole command instead of skipping the block, so matching allows stay as well.
    if (lifts_block)
      return fail(RefuseAgent(cmd, kLabel, ref, *above,
                              "an agent may not lift a block; only allows can be revoked from here"));
  }

  RevokeVM vm;
  vm.ref = ref;
  vm.fingerprint = agent->fingerprint;
  vm.all = all;
  if (all) {
    auto n = store->RevokeAllForAgent(ctx, agent->fingerprint);
    if (!n.ok()) return failed(n.error());
    vm.removed = *n;
    return r->Render(vm);
  }
  // Slots are tried in order and the first that removes something ends the loop. With slots A and
  // B and counts 0 and 2, the result is 2; if A had given 1, B would be left untouched. When none
  // matches, removed ends as 0.
  for (const std::string& slot : slots) {
    secrets::GrantScope scope{ref, slot, agent->fingerprint, purpose, {}};
    auto n = exec.IsSet() ? RevokeExecScopes(ctx, *store, exec.env, path, scope) : store->Revoke(ctx, scope);
    if (!n.ok()) return failed(n.error());
    vm.removed = *n;
    if (*n > 0) break;
  }
  // Counted after the removal, from a fresh listing. A failure here is reported as an error even
  // though the grants above are already gone.
  if (!exec.IsSet()) {
    auto n = CountExecGrants(ctx, *store, ref, agent->fingerprint, purpose, slots);
    if (!n.ok()) return failed(n.error());
    vm.exec_remaining = *n;
  }
  return r->Render(vm);
}

}  // namespace

std::unique_ptr<Command> NewRevokeCmd() {
  auto cmd = std::make_unique<Command>("revoke [<ref>]", "Remove an agent's grants on a secret, or all of them");
  // Zero arguments must be accepted because --all takes no ref; RunRevoke itself decides when a
  // missing ref is an error.
  cmd->Args = cmdtree::MaximumNArgs(1);
  cmd->SilenceErrors = cmd->SilenceUsage = true;
  cmd->Run = [](Command& c, const std::vector<std::string>& args) { return RunRevoke(c, args); };
  // Help text and flags are set up in the prepare callback, so a flag read in RunRevoke must also
  // be registered here.
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Without --all every decision on one exact scope is removed, allow and block alike. --all removes every "
        "grant of the fingerprint across all secrets, projects and purposes.\n\n"
        "--agent takes a fingerprint or a pinned adapter name, which resolves to the adapter's current pin. A "
        "grant recorded before a re-pin keeps the old fingerprint and is revoked by the fingerprint that `zv "
        "secrets grants` lists. --all takes only a fingerprint.\n\n"
        "An exec grant is revoked by naming it the way it was granted, with --exec and --env. Any program hash "
        "matches, so a grant to a program that has changed or been removed can still be cleared; if the program "
        "is gone, pass it by the path that `zv secrets grants` prints. An ordinary revoke leaves exec grants on "
        "the same secret in place and says how many remain. --all removes exec grants too.\n\n"
        "--repo revokes the repository-wide grant of the project containing the current directory, or of "
        "--project. The per-worktree grants are separate rows and stay. A repository-wide slot can also be named "
        "exactly as `zv secrets grants` prints it, with --project repo:<git dir>, even after the repository "
        "itself is gone.\n\n"
        "Run with an agent adapter above it in the process tree (or with a process tree that cannot be read), "
        "the command removes allows only: a revoke that would lift a block is refused and recorded in the audit "
        "ledger, and nothing is removed. A detached process still looks like the operator's own terminal to "
        "this check.\n\n"
        "Revoking grants is not revoking secrets: treat a panic revoke as the first step and `zv secrets rotate "
        "<ref>` as the second.";
    spec.Examples = {
        "zv secrets revoke ${REF} --agent claude                  # one scope, the pinned claude binary",
        "zv secrets revoke ${REF} --agent sha256:${HASH} --repo   # the repository-wide grant",
        "zv secrets revoke --agent sha256:${HASH} --all           # panic button",
    };
    spec.Effects =
        "Removes matching rows from the grants file under ZOLVANE_HOME. The stored secret values are untouched, "
        "and so is any copy an agent already read.";
    flags::RegisterUniversal(c);
    auto& f = c.Flags();
    f.String("agent", "", "",
             "Agent to match: a pinned adapter name such as claude, or its full sha256:<64 hex> fingerprint "
             "(required)");
    f.String("project", "", "", "Project slot; defaults to the ZV project containing the current directory");
    f.String("purpose", "", "", "Purpose label of the grant to remove; matched literally");
    f.Bool("all", "", false, "Revoke every grant this agent holds, across all secrets");
    f.Bool("repo", "", false, "Revoke the repository-wide grant recorded with --repo instead of this worktree's");
    ExecFlags::Register(c, "revoked");
    RegisterGrantsPathFlag(c);
    RegisterTrustPathFlag(c);
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
