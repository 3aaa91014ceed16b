// `secrets sync`: the group and its status, now, settle and disable
// commands. Every failure leaves through EmitSyncError, so the exit codes,
// reasons and guidance are the sync set's.
#include "commands/secretscmd/sync_cmd.h"

#include <fmt/format.h>

#include <mutex>

#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/sync_enable.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_now.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secretsync/watchpace.h"
#include "commands/secretscmd/sync_purge.h"
#include "commands/secretscmd/sync_push.h"
#include "commands/secretscmd/sync_recover.h"
#include "commands/secretscmd/sync_relay.h"
#include "commands/secretscmd/sync_rotaterecovery.h"
#include "commands/secretscmd/sync_signin.h"
#include "commands/secretscmd/sync_views.h"
#include "platform/registryurl/registryurl.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/status.h"
#include "secrets/secretsync/watch.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/readers.h"

namespace zv::secretscmd {

namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Each name serves both as the prefix of the command's errors and as the name handed to
// EmitSyncError, so the two agree.
constexpr const char* kStatusName = "secrets sync status";
constexpr const char* kSettleName = "secrets sync settle";
constexpr const char* kDisableName = "secrets sync disable";
// Upper limit of --wait-lock for both `now` and `settle`, and also the figure printed in the
// refusal.
constexpr minutes kMaxLockWait{10};

// Fills the fields these contracts share, with arguments as the input form and a single output
// kind. Callers adjust the result afterwards, as `status` does with Idempotent.
help::AgentContract Contract(bool mutates, const char* tier, const char* network,
                             const char* framing, const char* kind) {
  help::AgentContract a;
  a.Mutates = mutates;
  a.RiskTier = tier;
  a.Network = network;
  // One value serves both: a command that never uses the network needs no sign-in, and one that
  // always does needs it always.
  a.Auth = network;
  a.InputFraming = "args";
  a.OutputFraming = framing;
  a.OutputKinds = {kind};
  return a;
}

// Accepts waits above zero and up to the limit itself: 10m passes, while 0s and 10m1s are refused
// with exit code 2. An empty Error means the wait is fine.
Error WaitLockCheck(std::string_view command, nanoseconds wait) {
  if (wait <= nanoseconds(0) || wait > kMaxLockWait)
    return SyncErrorText(command, 2, "",
                         fmt::format("--wait-lock must be more than 0 and at most {}",
                                     timefmt::FormatDuration(kMaxLockWait)));
  return {};
}

// Turns a flag that cannot be read into a usage error, exit code 2, that names the flag, instead
// of going on with a default.
Result<nanoseconds> DurationFlag(Command& cmd, const char* name) {
  auto v = cmd.Flags().GetDuration(name);
  if (!v.ok()) return CommandError(Errorf("secrets sync: read --{} flag: {}", name, v.error()), 2);
  return v;
}

// The same rule as DurationFlag, for switches. A failed read does not pass for false, which
// matters for flags such as --purge and --allow-mass-delete.
Result<bool> BoolFlag(Command& cmd, const char* name) {
  auto v = cmd.Flags().GetBool(name);
  if (!v.ok()) return CommandError(Errorf("secrets sync: read --{} flag: {}", name, v.error()), 2);
  return v;
}

// --- status ---

Result<SyncStatusVM> RunSyncStatus(Command& cmd) {
  // Gathers the view from local sources: the sync config, the sign-in for its registry and, when a
  // config exists, the sync status. Sync being off is a normal result here, not an error; only
  // state that cannot be read fails, with exit code 5.
  ZV_ASSIGN_OR_RETURN(SyncEnv env, ResolveSyncEnv(cmd));
  auto cfg = secretsync::ReadConfig(env.dir);
  if (!cfg.ok()) return SyncError(kStatusName, 5, "", cfg.error());
  // Two layers are involved: `cfg` says whether the read worked and `*cfg` whether a config
  // exists. A registry address kept in the config wins over the default one, so the sign-in shown
  // is the one for the server this device syncs with.
  std::string registry = *cfg && !(*cfg)->RegistryURL.empty() ? (*cfg)->RegistryURL
                                                              : registryurl::Resolve("");
  SyncSignInView signIn = ReadSyncSignIn(registry);
  std::optional<secretsync::Status> st;
  // Without a config there is no status to read, and `st` stays empty. It stays empty as well when
  // the reader answers ErrNotEnabled, so both cases are shown as sync off.
  if (*cfg) {
    auto read = secretsync::ReadSyncStatus(cmd.Context(), env.dir, true, env.target);
    if (read.ok()) st = *read;
    else if (!errors::Is(read.error(), secretsync::ErrNotEnabled()))
      return SyncError(kStatusName, 5, "", read.error());
  }
  // `**cfg` is reached only when `st` is set, which happens only inside the block that found a
  // config, so an empty optional is never dereferenced. With sync off the view gets blank values.
  SyncStatusVM vm(st.has_value(), Ops().now(), st ? **cfg : secretsync::Config{},
                  st.value_or(secretsync::Status{}));
  vm.signIn = signIn;
  return vm;
}

Error RunStatusCmd(Command& cmd) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto vm = RunSyncStatus(cmd);
  if (!vm.ok()) return EmitSyncError(*r, uf, kStatusName, vm.error());
  if (Error e = r->Render(*vm)) return e;
  // Warnings follow the result and go to the error stream, so under --json standard output still
  // holds one document. The second argument tells the writer that JSON or quiet output was asked
  // for.
  WriteSyncStatusWarnings(cmd.ErrOrStderr(), uf.JSON || uf.Quiet, *vm);
  return {};
}

std::unique_ptr<Command> NewSyncStatusCmd() {
  auto cmd = NewLeaf("status", "Show this device's sync state without contacting the server");
  cmd->Args = cmdtree::NoArgs();
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunStatusCmd(c); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    // The staleness limit is formatted from the constant itself, so the help follows if the limit
    // changes.
    spec.Details = fmt::format(
        "Report whether sync is enabled, the vault and device IDs, the last pull and push, "
        "pending work, open conflicts, quarantined items, any integrity alarm, how old the "
        "newest checkpoint from a current peer device is (warning past {}), and whether the "
        "current sign-in can sync (sync needs an email sign-in, or an API key with vault sync "
        "turned on, which enrolls this device on first use). Reads local state only: no network, "
        "no keystore, and no vault passphrase.",
        FormatAge(secretsync::kPeerStaleAfter));
    spec.Examples = {"zv secrets sync status", "zv secrets sync status --json"};
    spec.Effects =
        "Read-only: reads the sync config, sync state and sign-in session under Zolvane home "
        "(briefly taking the session file lock other zv commands share).";
    spec.ExitCodes = std::vector<help::ExitCode>{{0, "status reported, enabled or not"},
                                                 {2, "invalid invocation"},
                                                 {5, "local sync state could not be read"}};
    help::AgentContract a = Contract(false, "read-only", "never", "json-envelope",
                                     "secrets.sync.status");
    // Set here because repeating a local read changes nothing; the other contracts built in this
    // code do not set it.
    a.Idempotent = true;
    spec.Agent = a;
    flags::RegisterUniversal(c);
    RegisterBackendFlag(c);
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

// --- now ---

struct NowOptions {
  bool watch = false, allowMassDelete = false, relay = false, background = false;
  // These zeros only mean not read yet, and CheckNowOptions would refuse both. The real defaults,
  // one minute and thirty seconds, come from the flag registration in NewSyncNowCmd.
  nanoseconds interval{0}, waitLock{0};
};

// Stops at the first flag that cannot be read and returns that error. Whether the values fit
// together is left to CheckNowOptions.
Result<NowOptions> ReadNowOptions(Command& cmd) {
  NowOptions o;
  ZV_ASSIGN_OR_RETURN(o.watch, BoolFlag(cmd, "watch"));
  ZV_ASSIGN_OR_RETURN(o.allowMassDelete, BoolFlag(cmd, "allow-mass-delete"));
  ZV_ASSIGN_OR_RETURN(o.relay, BoolFlag(cmd, "relay"));
  ZV_ASSIGN_OR_RETURN(o.background, BoolFlag(cmd, "background"));
  ZV_ASSIGN_OR_RETURN(o.interval, DurationFlag(cmd, "interval"));
  ZV_ASSIGN_OR_RETURN(o.waitLock, DurationFlag(cmd, "wait-lock"));
  return o;
}

// Looks only at the options, so a bad combination is refused before any sync state is touched.
Error CheckNowOptions(const NowOptions& o) {
  // Both ends are allowed: 5s and 5m pass, 4s and 6m are refused. The range is checked without
  // --watch too, even though a single run does not use the interval.
  if (o.interval < seconds(5) || o.interval > minutes(5))
    return SyncErrorText(kSyncNowName, 2, "",
                         fmt::format("--interval must be between {} and {}",
                                     timefmt::FormatDuration(seconds(5)),
                                     timefmt::FormatDuration(minutes(5))));
  if (Error e = WaitLockCheck(kSyncNowName, o.waitLock)) return e;
  // The relay lives inside the watch loop, so asking for it on a single run is refused instead of
  // being dropped silently.
  if (o.relay && !o.watch)
    return SyncErrorText(kSyncNowName, 2, "",
                         "--relay needs --watch: zv secrets sync now --watch --relay");
  // With the check above this also rules out --background with --relay, since the relay needs
  // --watch.
  if (o.background && o.watch)
    return SyncErrorText(kSyncNowName, 2, "", "--background runs one push, not --watch");
  return {};
}

// Checks the options, refuses an agent that asks for the relay, then takes one of three paths: a
// background push, a watch loop with or without the relay, or a single run. Errors are returned
// unprinted; the caller in NewSyncNowCmd sends them through EmitSyncError.
Error RunSyncNow(Command& cmd, const flags::UniversalFlags& uf, render::Renderer& r) {
  ZV_ASSIGN_OR_RETURN(NowOptions o, ReadNowOptions(cmd));
  if (Error e = CheckNowOptions(o)) return e;
  // Comes before the environment is resolved and the engine opened, so a refused agent causes no
  // work. Plain sync skips this check.
  if (o.relay)
    if (Error e = RefuseAgent(cmd, "secrets sync now --relay")) return e;
  ZV_ASSIGN_OR_RETURN(SyncEnv env, ResolveSyncEnv(cmd));
  secretsync::SyncOptions opts;
  opts.AllowMassDelete = o.allowMassDelete;
  opts.LockWait = o.waitLock;
  // Sealed input is accepted only when the relay was asked for, so a plain cycle or a background
  // push runs without it.
  opts.AcceptSealed = o.relay;
  // Branches off before this function opens an engine; the push gets the environment and options
  // and its outcome is the command's.
  if (o.background) return RunBackgroundPush(cmd.Context(), BackgroundPushFor(cmd), env, opts);

  // `opened` owns the engine. The cycler, the cycle function and the relay all refer to it, so it
  // has to be declared before them and outlive them.
  ZV_ASSIGN_OR_RETURN(OpenedSync opened, Ops().openEngine(cmd.Context(), SyncRequest(cmd, kSyncNowName), env));
  secretsync::Engine& engine = *opened.engine;
  // Guards the output: the cycle lines and the relay hooks write to the same stream, and without
  // it two JSON lines could run into each other.
  std::mutex outMu;
  // Writes one result per call, a compact JSON line or the rendered text, and returns the write's
  // own error so the caller can stop on a broken output.
  secretsync::LineWriter writeLine = [&](nanoseconds elapsed, const Error& err,
                             const secretsync::Report& report) -> Error {
    std::lock_guard<std::mutex> lock(outMu);
    if (uf.JSON) return WriteSyncNowLine(cmd.OutOrStdout(), elapsed, err, report);
    return r.Render(SyncNowVM(elapsed, err, report));
  };
  // The watch loop and the relay tools share the engine through it.
  SyncCycler cycler(engine, opts);
  // Fits the cycler to the function type that both the watch loop and the single run take, so
  // every cycle goes through the one cycler.
  secretsync::CycleFn cycle = [&](const ctx::Context& ctx, secretsync::Report& report) {
    return cycler.CycleOnce(ctx, report);
  };

  if (o.watch) {
    // The root context already ends on an interrupt or terminate request.
    secretsync::WatchPace pace(o.interval, Ops().now);
    // Starts as a function that does nothing, so the guard below can call it whether or not a
    // relay was started.
    std::function<void()> stopRelay = [] {};
    if (o.relay) {
      // The hooks hold references to `pace`, `outMu`, `cmd` and `uf`, so the relay has to be
      // stopped before any of these goes away.
      RelayHooks hooks;
      // A relay call counts as activity, which brings polling back to --interval from the slower
      // idle pace.
      hooks.onActivity = [&pace] { pace.Touch(); };
      // Takes the output lock for a status line. A failed write is ignored here, so it does not
      // end the relay or the sync loop.
      hooks.onStatus = [&](const std::string& state, const std::string& reason) {
        std::lock_guard<std::mutex> lock(outMu);
        (void)WriteRelayStatus(cmd.OutOrStdout(), uf.JSON, state, reason);
      };
      // Shares the lock and the rule for failed writes with the status hook.
      hooks.onRefusal = [&](const std::string& reason, bool active, int64_t unchecked) {
        std::lock_guard<std::mutex> lock(outMu);
        (void)WriteRelayRefusal(cmd.OutOrStdout(), uf.JSON, reason, active, unchecked);
      };
      // Only lent: the command keeps the stream, and relay warnings stay out of standard output.
      hooks.warnings = &cmd.ErrOrStderr();
      stopRelay = StartRelay(cmd.Context(), cmd, engine, cycler, hooks);
    }
    // Nothing of the relay runs once the engine closes.
    struct Stop {
      // A reference, so the guard calls whatever StartRelay returned. Locals are destroyed in
      // reverse order, so this one, declared last, stops the relay while `pace`, the cycler and
      // the engine still exist. It also runs when the watch loop ends with an error.
      std::function<void()>& f;
      ~Stop() { f(); }
    } stop{stopRelay};
    // The index path lets the loop notice local changes to the store. Its result is worked out
    // before the guard above stops the relay.
    return WatchSyncNow(cmd.Context(), cycle, pace, env.target.IndexPath, writeLine);
  }

  auto start = Ops().now();
  // One report for the whole run: a large push may take several cycles with rate-limit waits
  // between them, and a single result is printed at the end.
  secretsync::Report merged;
  Error err = SyncNowThroughRateLimits(cmd.Context(), cycle, &cmd.ErrOrStderr(), merged);
  if (err) {
    Error classified = ClassifySyncError(kSyncNowName, err);
    // Code 12 means the sync went through but something needs attention, so the result line is
    // still written. Any other code returns at once without a line and is reported by the caller.
    if (SyncExitCode(classified) != 12) return classified;
    if (Error w = writeLine(Ops().now() - start, classified, merged)) return w;
    // The outcome is already on the output, so the error goes back in its quiet form, for its exit
    // status.
    return Quietly(classified);
  }
  if (Error w = writeLine(Ops().now() - start, {}, merged)) return w;
  // Even without an error the report may hold something to attend to, so the final status is taken
  // from it.
  return AttentionExit(kSyncNowName, merged);
}

std::unique_ptr<Command> NewSyncNowCmd() {
  auto cmd = NewLeaf("now", "Run one sync cycle now, or keep syncing with --watch");
  cmd->Args = cmdtree::NoArgs();
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> Error {
    flags::UniversalFlags uf = UniversalOf(c);
    // Made outside RunSyncNow, so the results and a failure reported afterwards go through the
    // same renderer.
    auto r = RendererFor(c, uf);
    Error e = RunSyncNow(c, uf, *r);
    if (!e) return e;
    return EmitSyncError(*r, uf, kSyncNowName, e);
  };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Pull remote changes, push local changes, and record a signed checkpoint. A large push is "
        "paced under the vault server's per-device rate limit; if the server still answers rate "
        "limited, the command waits for its Retry-After (announced on stderr, up to 15 minutes in "
        "all) and goes on with the next cycle, so a bulk import finishes in one run. With --watch, "
        "keep syncing until interrupted: local changes sync within seconds, and the server is "
        "polled every --interval (1 minute by default) while this device saw activity in the last "
        "10 minutes (a local change, a cycle that pulled or pushed something, a relay call), "
        "otherwise every 5 minutes, so a change made on another device arrives within 5 minutes "
        "even when idle. Each wait varies by up to 10% so devices do not poll in step. When "
        "nothing changed, the server answers the change-log read without sending or re-reading "
        "it. An unreachable server is retried with backoff, and a token refusal right after a "
        "vault server restart is retried for about a minute. --watch reports other problems and "
        "keeps going; it stops on an integrity alarm, an authentication failure, sync being "
        "turned off, a moved store, a local storage failure or an unavailable passphrase.\n\n"
        "--relay (with --watch) also keeps a connection open to the vault server so the AI tools "
        "you connected to your vault over remote MCP can reach this device: they search, list and "
        "describe secrets, set and delete them, request access, and run a program under an exec "
        "grant already pinned here. Values never leave the device, nothing prompts, and a call no "
        "grant covers is filed for `zv secrets approve`. Each call is recorded in the vault's "
        "encrypted audit log (tool, client and outcome, never a value). It also applies the "
        "writes those tools queued while no device was online. A remote set or delete is refused "
        "as a queued one is (a policy item, a secret that does not sync, a name two items share, "
        "a device that is not a human owner or editor device, any write while a rekey is "
        "pending), a remote write to a secret with a local edit or a new local secret not yet "
        "synced answers conflict until the next cycle takes it up, and remote deletes past the "
        "mass-delete guard are refused unless --allow-mass-delete is set. A relay problem only "
        "changes the relay status line; the sync loop goes on. A compromised vault server could "
        "forge the writes a relay applies, so an AI agent may not start it: --relay run by an "
        "agent is refused, while plain sync now stays open to agents.";
    spec.Examples = {"zv secrets sync now", "zv secrets sync now --watch --relay",
                     "zv secrets sync now --allow-mass-delete"};
    spec.Effects =
        "Writes pulled changes into this device's secrets store and uploads encrypted local "
        "changes. With --relay, remote calls may write or delete secrets, file approval requests, "
        "and start programs an exec grant allows.";
    spec.Output =
        "With --json, NDJSON: one compact secrets.sync.now envelope per line, one line per cycle "
        "(a single line without --watch), and with --relay one secrets.sync.relay envelope per "
        "relay status change. Without --json a relay status prints as relay: connected, relay: "
        "reconnecting or relay: stopped(<reason>).";
    // Code 12 has to stay in step with the number RunSyncNow compares against.
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "synced (or --watch was interrupted)"},
        {1, "the server refused (quota, unsupported protocol)"},
        {2, "invalid flags, or the store moved since enable"},
        {5, "local storage failure"},
        {6, "refused: an AI agent is running --relay"},
        {7, "the file-backend passphrase is unavailable"},
        {10, "sync is not enabled on this device"},
        {11, "the vault server is unavailable, or still rate limiting after 15 minutes of "
             "waiting; retry"},
        {12, "synced, but something needs attention (see the output)"},
        {13, "integrity alarm; sync halted"},
        {14, "not logged in, token refused, or this device was removed"}};
    help::AgentContract a = Contract(true, "reversible", "always", "ndjson", "secrets.sync.now");
    a.Confirmation = "none";
    // Contract takes a single kind; the relay adds envelopes of its own to the same stream.
    a.OutputKinds.push_back("secrets.sync.relay");
    spec.Agent = a;
    flags::RegisterUniversal(c);
    RegisterBackendFlag(c);
    auto& f = c.Flags();
    f.Bool("watch", "", false, "Keep syncing until interrupted");
    f.Bool("relay", "", false,
           "With --watch, also answer remote MCP calls from your AI tools on this device");
    // The limits in this text repeat those in CheckNowOptions, so the two change together.
    f.Duration("interval", "", minutes(1),
               "How often --watch polls the server while active (5s to 5m); an idle device polls "
               "every 5m");
    f.Bool("allow-mass-delete", "", false,
           "Push deletions even when they exceed the mass-delete guard");
    f.Duration("wait-lock", "", seconds(30), "How long to wait for another sync cycle to finish");
    // Hidden, as it is meant for the push that zv starts itself after a change to a synced secret.
    f.Bool("background", "", false, "Run as the background push a synced mutation starts").Hidden =
        true;
    // The relay's release resolver reads the grants as every release does.
    RegisterGrantsPathFlag(c);
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

// --- settle ---

bool ValidKeep(const std::string& keep) {
  // Exact, case-sensitive words: `Local` is refused.
  if (keep == "local" || keep == "remote") return true;
  constexpr std::string_view kBranch = "branch:";
  // A search that starts at position 0 and may not go further back is a prefix test, so `xbranch:`
  // followed by an ID does not pass.
  if (keep.rfind(kBranch, 0) != 0) return false;
  // ValidateID returns an error, so `!` here means the ID is well formed. Whether such a branch is
  // open is for the engine to decide.
  return !zvv1::ValidateID(std::string_view(keep).substr(kBranch.size()));
}

// Keeps what the command shows apart from what decides its exit status, so a settled conflict can
// be displayed and still end in a non-zero code.
struct SettleResult {
  SyncSettleVM vm;
  secretsync::Report report;
  // Set when the settle worked but something needs attention. RunSettleCmd returns it after
  // rendering the result.
  Error quiet;
};

// Read once before and once after the settle. RunSyncSettle compares the two to find out which
// conflicts closed.
Result<secretsync::Status> LocalStatus(Command& cmd, const SyncEnv& env) {
  auto st = secretsync::ReadSyncStatus(cmd.Context(), env.dir, false, env.target);
  if (!st.ok()) return SyncError(kSettleName, 5, "", st.error());
  return st;
}

// Refuses an agent first, then checks the arguments, and only then opens the engine. The resolved
// conflicts are worked out by comparing the local status before and after the call, not taken from
// what the engine answers.
Result<SettleResult> RunSyncSettle(Command& cmd, const std::string& ref, const std::string& keep,
                                   nanoseconds wait) {
  if (Error e = RefuseAgent(cmd, kSettleName)) return e;
  if (!ValidKeep(keep))
    return SyncErrorText(kSettleName, 2, "", "--keep must be local, remote or branch:<conflict_id>");
  if (Error e = WaitLockCheck(kSettleName, wait)) return e;
  ZV_ASSIGN_OR_RETURN(SyncEnv env, ResolveSyncEnv(cmd));
  ZV_ASSIGN_OR_RETURN(OpenedSync opened, Ops().openEngine(cmd.Context(), SyncRequest(cmd, kSettleName), env));
  // Has to be read before Settle runs, or the conflicts it closes would already be missing from
  // the comparison.
  ZV_ASSIGN_OR_RETURN(secretsync::Status before, LocalStatus(cmd, env));
  SettleResult out;
  secretsync::SyncOptions opts;
  opts.LockWait = wait;
  Error settled = opened.engine->Settle(cmd.Context(), ref, keep, opts, out.report);
  // An outcome that only asks for attention is put aside in `quiet` and the work goes on; any
  // other error ends here, before the second status read.
  if (Error e = HoldAttention(ClassifySyncError(kSettleName, settled), out.quiet)) return e;
  ZV_ASSIGN_OR_RETURN(secretsync::Status after, LocalStatus(cmd, env));
  // Both the item and the conflict ID have to match. A linear search is repeated for each earlier
  // conflict, which suits short lists.
  auto stillOpen = [&](const std::string& item, const std::string& id) {
    for (const auto& c : after.Conflicts)
      if (c.ItemID == item &&
          std::find(c.ConflictIDs.begin(), c.ConflictIDs.end(), id) != c.ConflictIDs.end())
        return true;
    return false;
  };
  // If item A had c1 and c2 open and item B had c3, and afterwards only c2 is left on A, the
  // result lists c1 and c3. Conflicts on other refs that closed in the same cycle are therefore
  // listed too, while newly opened ones are not.
  for (const auto& c : before.Conflicts)
    for (const std::string& id : c.ConflictIDs)
      if (!stillOpen(c.ItemID, id)) out.vm.resolved.push_back(id);
  out.vm.ref = ref;
  out.vm.recordsWritten = out.report.Pushed;
  return out;
}

Error RunSettleCmd(Command& cmd, const std::string& ref) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return EmitSyncError(*r, uf, kSettleName, e); };
  // The flag's default is empty, which ValidKeep refuses, so in effect --keep is required.
  auto keep = cmd.Flags().GetString("keep");
  if (!keep.ok()) return fail(CommandError(keep.error(), 2));
  auto wait = DurationFlag(cmd, "wait-lock");
  if (!wait.ok()) return fail(wait.error());
  auto res = RunSyncSettle(cmd, ref, *keep, *wait);
  if (!res.ok()) return fail(res.error());
  // The result is shown first, so the user sees what was settled even when the exit status then
  // asks for attention.
  if (Error e = r->Render(res->vm)) return e;
  // The error put aside by the settle takes precedence; only without one does the report decide
  // the status.
  if (res->quiet) return res->quiet;
  return AttentionExit(kSettleName, res->report);
}

std::unique_ptr<Command> NewSyncSettleCmd() {
  auto cmd = NewLeaf("settle <ref>", "Resolve a sync conflict by choosing which value to keep");
  cmd->Args = cmdtree::ExactArgs(1);
  cmd->Run = [](Command& c, const std::vector<std::string>& args) {
    return RunSettleCmd(c, args[0]);
  };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Choose the value a conflicted secret keeps on every device: this device's (local), the "
        "current synced value (remote), or one conflict branch (branch:<id>, IDs from `zv "
        "secrets sync status`). Runs one sync cycle around the choice. Refused when an AI agent "
        "runs it.";
    spec.Examples = {"zv secrets sync settle OPENAI_API_KEY --keep local",
                     "zv secrets sync settle OPENAI_API_KEY --keep branch:Zm9vYmFyYmF6cXV4MTIzNA"};
    spec.Effects =
        "Pushes signed records that close the conflict, and updates this device's store to the "
        "kept value.";
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "conflict resolved"},
        {2, "invalid --keep, or the store moved since enable"},
        {3, "the ref, or the branch, has no open conflict"},
        {6, "refused: an AI agent is running this command"},
        {10, "sync is not enabled on this device"},
        {11, "the vault server is unavailable or busy; retry"},
        {12, "resolved, but something else needs attention"},
        {13, "integrity alarm; sync halted"},
        {14, "not logged in, or this device was removed"}};
    // Destructive, because the values that are not chosen are given up on every device, while a
    // plain sync is marked reversible.
    help::AgentContract a =
        Contract(true, "destructive", "always", "json-envelope", "secrets.sync.settle");
    a.Confirmation = "none";
    spec.Agent = a;
    flags::RegisterUniversal(c);
    RegisterBackendFlag(c);
    c.Flags().String("keep", "", "", "Which value to keep: local, remote, or branch:<conflict_id>");
    c.Flags().Duration("wait-lock", "", seconds(30),
                       "How long to wait for another sync cycle to finish");
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

// --- disable ---

Result<SyncDisableVM> RunSyncDisable(Command& cmd) {
  // Turns sync off by clearing one mark in the config and leaves keys and state in place, so that
  // enable --resume can pick them up. A home that is already off is not rewritten and still
  // succeeds.
  ZV_ASSIGN_OR_RETURN(SyncEnv env, ResolveSyncEnv(cmd));
  ZV_ASSIGN_OR_RETURN(secretsync::Config cfg, ReadSyncConfig(kDisableName, env));
  // Under the cycle lock, so no cycle runs on a half-turned-off home.
  auto lock = syncstate::AcquireCycleLock(cmd.Context(), env.dir, seconds(30));
  // Classified like any sync failure, so a cycle that is still running after thirty seconds gets
  // the retry status the help lists as 11.
  if (!lock.ok()) return ClassifySyncError(kDisableName, lock.error());
  // The first read was made without the lock and may be out of date by now. Writing that copy back
  // could undo a change made in between, so the config is taken afresh before it is edited.
  ZV_ASSIGN_OR_RETURN(cfg, RelockedConfig(kDisableName, env.dir, cfg));
  if (cfg.Enabled) {
    cfg.Enabled = false;
    // `lock` is still in scope here, so the write happens before it is released.
    if (Error e = secretsync::WriteConfig(env.dir, cfg)) return SyncError(kDisableName, 5, "", e);
  }
  // The IDs survive turning sync off, and the result names the vault and device that remain
  // enrolled.
  SyncDisableVM vm;
  vm.vaultID = cfg.VaultID;
  vm.deviceID = cfg.DeviceID;
  return vm;
}

std::unique_ptr<Command> NewSyncDisableCmd() {
  auto cmd = NewLeaf("disable", "Stop syncing on this device; local secrets stay");
  cmd->Args = cmdtree::NoArgs();
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> Error {
    flags::UniversalFlags uf = UniversalOf(c);
    auto r = RendererFor(c, uf);
    auto purge = BoolFlag(c, "purge");
    if (!purge.ok()) return EmitSyncError(*r, uf, kDisableName, purge.error());
    // Both forms return the same view type, so the error handling, the notice and the rendering
    // below serve either one. The purge also gets the universal flags, which hold the user's
    // output choices.
    auto vm = *purge ? RunSyncPurge(c, uf) : RunSyncDisable(c);
    if (!vm.ok()) return EmitSyncError(*r, uf, kDisableName, vm.error());
    // Printed only after success and on the error stream. It is left out under --json, where a
    // reader expects only the envelope.
    if (!uf.JSON)
      (void)c.ErrOrStderr().Write(
          "This device is still a vault member. To revoke it, run `zv secrets devices remove` on "
          "another device.\n");
    return r->Render(*vm);
  };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Stop syncing on this device. Local secrets stay. --purge also deletes this device's sync "
        "keys and state; it is refused when an AI agent runs it. Neither form contacts the "
        "server: this device stays a vault member until `zv secrets devices remove` runs on "
        "another device. Re-enable a plain disable with `zv secrets sync enable --resume`.";
    spec.Examples = {"zv secrets sync disable", "zv secrets sync disable --purge --yes"};
    spec.Effects =
        "Without --purge, marks sync disabled in local sync state. With --purge, deletes this "
        "device's sync keys from the keystore and the sync state under Zolvane home; only empty "
        "lock files stay.";
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "sync disabled"},
        {2, "--purge without a terminal or --yes, or declined"},
        {5, "local storage failure"},
        {6, "refused: an AI agent is running disable --purge"},
        {10, "sync is not set up on this device"},
        {11, "a sync cycle is running; retry"}};
    help::AgentContract a;
    a.Mutates = true;
    // The tier covers the command as a whole, so a plain disable carries it too, although only
    // --purge deletes anything.
    a.RiskTier = "destructive";
    a.Confirmation = "yes";
    a.Network = "never";
    a.Auth = "never";
    a.InputFraming = "args";
    a.OutputFraming = "json-envelope";
    a.OutputKinds = {"secrets.sync.disable"};
    spec.Agent = a;
    flags::RegisterUniversal(c);
    RegisterBackendFlag(c);
    c.Flags().Bool("purge", "", false, "Also delete this device's sync keys and sync state");
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace

// Makes the group alone; its subcommands are added in the prepare step in the order they should be
// listed. The group registers only the universal flags, and the leaves built here each register
// the backend flag themselves.
std::unique_ptr<Command> NewSyncCmd() {
  auto cmd = std::make_unique<Command>(
      "sync", "Sync secrets across your machines with end-to-end encryption (preview)");
  cmd->SilenceErrors = cmd->SilenceUsage = true;
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Opt-in. Values, names and metadata are encrypted on this device before upload; the "
        "server cannot read them. With sync off, zv secrets makes no network requests. resolve "
        "always reads this device's local store and never waits for the network. Changes sync "
        "when `zv secrets sync now` runs, or continuously under --watch.";
    spec.Examples = {"zv secrets sync enable --recovery-kit-out ./vault-recovery-kit.txt",
                     "zv secrets sync now", "zv secrets sync status --json"};
    flags::RegisterUniversal(c);
    c.AddCommand(NewSyncEnableCmd());
    c.AddCommand(NewSyncStatusCmd());
    c.AddCommand(NewSyncNowCmd());
    c.AddCommand(NewSyncSettleCmd());
    c.AddCommand(NewSyncDisableCmd());
    c.AddCommand(NewSyncRecoverCmd());
    c.AddCommand(NewSyncRotateRecoveryCmd());
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
