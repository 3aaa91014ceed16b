/*
 * Carries out `zv secrets sync enable`, which creates a synced vault, continues an unfinished
 * setup, turns sync back on after a disable, or only changes the accept-sealed setting.
 * RunSyncEnable picks one of these from the flags and the configuration stored in env.dir, and the
 * chosen path hands back an EnableRun that RunEnableCmd renders before it settles the exit status.
 * The setup itself is done by secretsync::Enable, or by Open and SyncOnce for a re-enable; the
 * code here gathers their inputs, such as sign-in, vault origin, store, keystore and kit file.
 * Other processes can change that stored configuration, so it is read again after a failure, after
 * a success and under the cycle lock.
 */
#include "commands/secretscmd/sync_enable.h"

#include <fmt/format.h>

#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/devices_frame.h"
#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_inputs.h"
#include "commands/secretscmd/sync_open.h"
#include "commands/secretscmd/sync_signin.h"
#include "commands/secretscmd/sync_views.h"
#include "platform/registryurl/registryurl.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secretsync/enable.h"
#include "secrets/secretsync/errors.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvvhttp/errors.h"
#include "secrets/zvvhttp/origin.h"

namespace zv::secretscmd {

namespace {

using std::chrono::seconds;

// The label on this command's errors and warnings; EnableFailed also relies on it to find the
// prefix of a classified message.
constexpr const char* kEnableName = "secrets sync enable";
constexpr const char* kResumeHint = "continue with `zv secrets sync enable --resume`";

struct EnableFlags {
  std::string passwordFile, kitOut, vaultOrigin;
  // acceptSealedSet records that the flag was given at all, since a plain false could also mean it
  // was left out. `--accept-sealed=false` gives set=true, value=false and turns the setting off;
  // no flag gives set=false and leaves it alone.
  bool resume = false, acceptSealed = false, acceptSealedSet = false;
};

// What a successful path returns. The paths here fill vm before returning, because
// SaveAcceptSealed and RunEnableCmd dereference it unchecked.
struct EnableRun {
  std::unique_ptr<SyncEnableVM> vm;
  secretsync::Report report;
  Error quiet;  // an enable that finished with attention items
};

// Builds a refusal from fixed text, where SyncError wraps an existing Error.
Error Refuse(int code, std::string text, std::string reason = "") {
  return SyncErrorText(kEnableName, code, std::move(reason), std::move(text));
}

Result<EnableFlags> ReadEnableFlags(Command& cmd) {
  EnableFlags o;
  if (Error e = ReadTextFlag(cmd, "password-file", o.passwordFile)) return e;
  if (Error e = ReadTextFlag(cmd, "recovery-kit-out", o.kitOut)) return e;
  if (Error e = ReadTextFlag(cmd, "vault-origin", o.vaultOrigin)) return e;
  if (Error e = ReadBoolFlag(cmd, "resume", o.resume)) return e;
  if (Error e = ReadBoolFlag(cmd, "accept-sealed", o.acceptSealed)) return e;
  o.acceptSealedSet = cmd.Flags().Changed("accept-sealed");
  return o;
}

// The enable's own words for the kit rules the other commands share.
KitRefusals EnableKitRefusals() {
  // The order counts: first the text for having no place to put the kit, then the one for stdin
  // being claimed by both the password and the kit acknowledgement.
  return {"the recovery kit is shown once and stored nowhere, so it needs a terminal to show it on "
          "(without --json) or --recovery-kit-out <path>; this run has neither",
          "--password-file - takes stdin, which the recovery kit acknowledgement also needs; add "
          "--recovery-kit-out <path>"};
}

// Whether the kit is to be shown; an API-key sign-in hands no kit out.
Result<bool> CheckKitDestination(const Console& con, const flags::UniversalFlags& uf, bool api_key,
                                 const EnableFlags& o) {
  // The kit flags are not checked for an API key, so `--json` without `--recovery-kit-out` passes
  // here.
  if (api_key) return false;
  if (Error e = CheckKitPlace(con, kEnableName, uf, o.kitOut, o.passwordFile == "-",
                              EnableKitRefusals()))
    return e;
  // A path means the kit goes to the file alone, so it is shown only when no path was given.
  return o.kitOut.empty();
}

// Re-reading after a failure tells another process's work from this run's.
Error EnableFailed(const std::string& dir, const Error& raw) {
  Error classified = ClassifySyncError(kEnableName, raw);
  const SyncFailure* f = AsSyncFailure(classified);
  if (!f) return classified;
  auto cfg = secretsync::ReadConfig(dir);
  // This run failed, yet the configuration says enabled, so another process finished the job and
  // its result outranks the error seen here.
  if (cfg.ok() && *cfg && (*cfg)->Enabled) return Refuse(4, "sync is already enabled on this device");
  // Partial means a configuration exists, is not enabled and has not reached "complete". A
  // configuration that cannot be read counts as not partial, which leaves the original error in
  // charge.
  bool partial = cfg.ok() && *cfg && (*cfg)->SetupState != "complete";
  if (partial && errors::Is(raw, secretsync::ErrNotEnabled()))
    return SyncError(kEnableName, 11, "busy",
                     Errorf("another enable advanced the setup; continue it with `zv secrets sync "
                            "enable --resume`: {}",
                            raw));
  // Two cases need rewording: a partial setup, which may get the resume hint, and code 12, which
  // means "enabled, but needs attention" and cannot describe an enable that failed. So 12 becomes
  // 1, and other codes are kept.
  if (f->code != 12 && !partial) return classified;
  int code = f->code == 12 ? 1 : f->code;
  std::string text = classified.Message();
  const std::string prefix = std::string(kEnableName) + ": ";
  // The label is handed to SyncError again below, so a leading copy is cut from the text first.
  if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
  // The hint is added only for these codes. A partial setup that failed with 12 has become 1 by
  // now and gets it; one that failed with 13, the integrity alarm, does not.
  if (partial && (code == 1 || code == 5 || code == 7 || code == 11))
    text += "; setup is incomplete, continue it with `zv secrets sync enable --resume`";
  // The new Error holds only text, so the reason and server code are carried over from the
  // classified failure by hand.
  return SyncError(kEnableName, code, f->reason, Error::New(text), f->serverCode);
}

// Handles a device that already syncs: no engine is opened and no cycle runs. The report stays
// empty, so no attention items come from this path.
Result<EnableRun> UpdateAcceptSealed(Command& cmd, const std::string& dir, bool on,
                                     secretsync::Config cfg) {
  auto set = secretsync::SetAcceptSealed(cmd.Context(), dir, on);
  if (!set.ok()) return ClassifySyncError(kEnableName, set.error());
  // cfg is this function's own copy, brought in line with what was just saved so that the view
  // shows the new value.
  cfg.AcceptSealed = on;
  EnableRun run;
  run.vm = std::make_unique<SyncEnableVM>("", false, cfg, secretsync::Report{});
  run.vm->settingOnly = true;
  return run;
}

// Reads back what the engine saved, for the view. A missing configuration is an error here,
// although before an enable it simply means a fresh device.
Result<secretsync::Config> ReadAfter(const std::string& dir) {
  auto cfg = secretsync::ReadConfig(dir);
  if (!cfg.ok()) return SyncError(kEnableName, 5, "", cfg.error());
  if (!*cfg) return Refuse(5, "the sync configuration vanished after the enable");
  return **cfg;
}

Result<EnableRun> FreshSyncEnable(Command& cmd, const flags::UniversalFlags& uf, SyncEnv& env,
                                  const EnableFlags& o) {
  const ctx::Context& ctx = cmd.Context();
  Console con = ConsoleOf(cmd);
  const std::string registry = registryurl::Resolve("");
  bool apiKey = Ops().isAPIKeySignIn(registry);
  // Checked before sign-in, so a run with nowhere to put the kit is refused before the user is
  // asked to do anything.
  ZV_ASSIGN_OR_RETURN(bool show, CheckKitDestination(con, uf, apiKey, o));
  if (Error e = Ops().ensureSignIn(cmd.Context(), SignInFor(cmd), registry)) return ClassifySyncError(kEnableName, e);
  if (apiKey && !Ops().isAPIKeySignIn(registry)) {
    // The step-up saved an email sign-in: this is a password enable now.
    apiKey = false;
    // The first check was skipped for the API key, so the kit rules are applied now and show gets
    // its real value.
    ZV_ASSIGN_OR_RETURN(show, CheckKitDestination(con, uf, false, o));
  }
  ZV_ASSIGN_OR_RETURN(std::string origin, SyncVaultOrigin(kEnableName, registry, o.vaultOrigin));
  std::string password;
  if (!apiKey) {
    ZV_ASSIGN_OR_RETURN(password,
                        ReadSecretInput(con, kEnableName, o.passwordFile, NewVaultPasswordInput()));
  }
  // Wipes the password on every return below, early errors included. It is declared after
  // password, so it is destroyed first, while the string is still alive.
  struct Wiped {
    std::string& s;
    ~Wiped() { Wipe(s); }
  } wiped{password};
  ZV_ASSIGN_OR_RETURN(auto store, OpenSyncStore(ctx, SyncRequest(cmd, kEnableName), env));
  auto install = keystore::NewInstallID();
  if (!install.ok()) return SyncError(kEnableName, 5, "", install.error());
  auto keys =
      OpenInstallKeystore(Ops().openKeystore, kEnableName, env, env.target.KeystoreBackend, *install, env.dir);
  if (!keys.ok()) return keys.error();
  // Claimed before Enable runs, so a path that cannot be used stops the run before a vault is
  // created. An API-key sign-in passes an empty path even if the flag was given.
  ZV_ASSIGN_OR_RETURN(KitFile kit, ClaimKitFile(kEnableName, apiKey ? std::string() : o.kitOut));
  if (!uf.JSON)
    (void)cmd.ErrOrStderr().Write(
        "If this account already syncs on another device, stop and run `zv secrets devices add` "
        "here instead.\n");
  VaultLink link = Ops().vaultLink(registry, origin);
  Error kitErr;
  secretsync::EnableOptions eo;
  eo.Dir = env.dir;
  eo.Store = store.get();
  eo.Target = env.target;
  eo.Keys = *keys;
  eo.NewTransport = link.factory;
  eo.InstallID = *install;
  eo.VaultOrigin = origin;
  eo.RegistryURL = registry;
  eo.ResolveAccount = link.account;
  eo.Password = password;
  eo.APIKeySession = apiKey;
  // Called from within Enable when there is a kit to hand over. It captures locals by reference,
  // which is sound because Enable is called in this same scope. The error is also kept in kitErr,
  // so the failure branch can report the delivery problem itself rather than what Enable returns
  // for it.
  eo.WriteKit = [&](const secretsync::RecoveryKit& k) -> Error {
    kitErr = kit.Deliver(con, show, uf.JSON, k);
    return kitErr;
  };
  EnableRun run;
  auto engine = secretsync::Enable(ctx, eo, run.report);
  // eo holds its own copy of the password, which the guard above does not cover. It is wiped
  // before the result is looked at, so success and failure are treated alike.
  Wipe(eo.Password);
  if (!engine.ok()) {
    // Gives up the claim on the kit file, since this enable did not finish.
    kit.Abandon();
    return EnableFailed(env.dir, kitErr ? kitErr : engine.error());
  }
  (void)(*engine)->Close();
  ZV_ASSIGN_OR_RETURN(secretsync::Config cfg, ReadAfter(env.dir));
  // The path is passed only if the kit was really written to a file; a kit shown on the terminal
  // leaves it empty. The false marks a fresh enable, where the resume and re-enable paths pass
  // true.
  run.vm = std::make_unique<SyncEnableVM>(kit.Written() ? kit.Path() : "", false, cfg, run.report);
  if (apiKey && (!o.passwordFile.empty() || !o.kitOut.empty()))
    run.vm->warnings.push_back(
        "--password-file and --recovery-kit-out were ignored: an API-key sign-in chooses no "
        "password and writes no recovery kit");
  return run;
}

// Sets Enabled while holding the cycle lock, waiting up to 30 seconds for it. The lock object
// lives only in this function, so Reenable opens the engine and syncs after it is gone.
Result<secretsync::Config> ReenableUnderLock(const ctx::Context& ctx, const std::string& dir,
                                             const secretsync::Config& earlier) {
  auto lock = syncstate::AcquireCycleLock(ctx, dir, seconds(30));
  if (!lock.ok()) return lock.error();
  // The decision is made on the configuration obtained under the lock, not on the earlier copy,
  // which was read without it.
  ZV_ASSIGN_OR_RETURN(secretsync::Config cfg, RelockedConfig(kEnableName, dir, earlier));
  // Another process may have turned sync on while this one waited; then there is nothing to write.
  if (cfg.Enabled) return cfg;
  cfg.Enabled = true;
  if (Error e = secretsync::WriteConfig(dir, cfg)) return SyncError(kEnableName, 5, "", e);
  return cfg;
}

// Turns sync back on after a disable, with setup already complete: saves the flag, then runs one
// cycle. The store is borrowed from ResumeSyncEnable, which keeps it alive during the call.
Result<EnableRun> Reenable(Command& cmd, SyncEnv& env, const secretsync::Config& stored,
                           secrets::Store* store, std::shared_ptr<keystore::Keystore> keys,
                           const VaultLink& link) {
  ZV_ASSIGN_OR_RETURN(secretsync::Config cfg, ReenableUnderLock(cmd.Context(), env.dir, stored));
  secretsync::OpenOptions opts;
  opts.Dir = env.dir;
  opts.Store = store;
  opts.Target = env.target;
  opts.Keys = std::move(keys);
  opts.NewTransport = link.factory;
  auto engine = secretsync::Open(cmd.Context(), opts);
  if (!engine.ok()) return engine.error();
  EnableRun run;
  Error err = (*engine)->SyncOnce(cmd.Context(), secretsync::SyncOptions{}, run.report);
  (void)(*engine)->Close();
  // An outcome that only needs attention is parked in run.quiet and the run goes on to build its
  // view; other errors end it here.
  if (Error e = HoldAttention(ClassifySyncError(kEnableName, err), run.quiet)) return e;
  run.vm = std::make_unique<SyncEnableVM>("", true, cfg, run.report);
  return run;
}

// Continues from the stored configuration. EnableFlags is not passed in, so registry and vault
// origin come from the first enable, and no password or kit writer is set.
Result<EnableRun> ResumeSyncEnable(Command& cmd, SyncEnv& env, const secretsync::Config& stored) {
  // Comes first, so a store that differs from the recorded one is refused before sign-in and
  // before any key is opened.
  if (Error e = secretsync::CheckStoreTarget(stored.Target, env.target))
    return ClassifySyncError(kEnableName, e);
  if (Error e = Ops().ensureSignIn(cmd.Context(), SignInFor(cmd), stored.RegistryURL)) return ClassifySyncError(kEnableName, e);
  ZV_ASSIGN_OR_RETURN(auto store, OpenSyncStore(cmd.Context(), SyncRequest(cmd, kEnableName), env));
  ZV_ASSIGN_OR_RETURN(auto keys, OpenPinnedKeystore(Ops().openKeystore, kEnableName, env, stored));
  VaultLink link = Ops().vaultLink(stored.RegistryURL, stored.VaultOrigin);
  // "complete" with Enabled off means sync was disabled, not interrupted, so there are no setup
  // steps left to resume.
  if (stored.SetupState == "complete") return Reenable(cmd, env, stored, store.get(), keys, link);
  secretsync::EnableOptions eo;
  eo.Dir = env.dir;
  eo.Store = store.get();
  eo.Target = env.target;
  eo.Keys = keys;
  eo.NewTransport = link.factory;
  eo.Resume = true;
  // Asked only after ensureSignIn, because that step can replace an API-key sign-in with an email
  // one.
  eo.APIKeySession = Ops().isAPIKeySignIn(stored.RegistryURL);
  EnableRun run;
  auto engine = secretsync::Enable(cmd.Context(), eo, run.report);
  if (!engine.ok()) return EnableFailed(env.dir, engine.error());
  (void)(*engine)->Close();
  ZV_ASSIGN_OR_RETURN(secretsync::Config cfg, ReadAfter(env.dir));
  run.vm = std::make_unique<SyncEnableVM>("", true, cfg, run.report);
  return run;
}

// Runs after sync is already on, so a failed save is only a warning and does not change the exit
// status. The view then keeps the value from the stored configuration. The warning names the exact
// flag value to repeat, for example `--accept-sealed=false`.
void SaveAcceptSealed(Command& cmd, const std::string& dir, const EnableFlags& o, EnableRun& run) {
  auto set = secretsync::SetAcceptSealed(cmd.Context(), dir, o.acceptSealed);
  if (!set.ok()) {
    (void)cmd.ErrOrStderr().Write(fmt::format(
        "warning: {}: sync is on, but the --accept-sealed setting was not saved ({}); run `zv "
        "secrets sync enable --accept-sealed={}` again\n",
        kEnableName, set.error().Message(), o.acceptSealed ? "true" : "false"));
    return;
  }
  run.vm->acceptSealed = o.acceptSealed;
}

// Chooses the path. Enabled: change the setting or refuse with 4. Configuration present but not
// enabled: needs --resume, else 4. No configuration: a fresh enable, or 10 if --resume was given.
Result<EnableRun> RunSyncEnable(Command& cmd, const flags::UniversalFlags& uf,
                                const EnableFlags& o) {
  // Only turning the setting on is held back from an agent; `--accept-sealed=false` passes. The
  // check precedes any reading of state.
  if (o.acceptSealedSet && o.acceptSealed)
    if (Error e = RefuseAgent(cmd, "secrets sync enable --accept-sealed")) return e;
  ZV_ASSIGN_OR_RETURN(SyncEnv env, ResolveSyncEnv(cmd));
  auto read = secretsync::ReadConfig(env.dir);
  if (!read.ok()) return SyncError(kEnableName, 5, "", read.error());
  const std::optional<secretsync::Config>& cfg = *read;
  if (cfg && cfg->Enabled) {
    // With --resume as well, the request is to continue an enable rather than change a setting, so
    // it falls through to the refusal.
    if (o.acceptSealedSet && !o.resume)
      return UpdateAcceptSealed(cmd, env.dir, o.acceptSealed, *cfg);
    return Refuse(4, "sync is already enabled on this device");
  }
  if (cfg && !o.resume)
    return Refuse(4, fmt::format("an earlier enable did not finish, or sync was disabled; {}",
                                 kResumeHint));
  if (!cfg && o.resume)
    return Refuse(10,
                  "there is no enable to resume on this device; run `zv secrets sync enable`",
                  "not_enabled");
  auto run = cfg ? ResumeSyncEnable(cmd, env, *cfg) : FreshSyncEnable(cmd, uf, env, o);
  if (!run.ok()) return run;
  // Reached by fresh, resumed and re-enabled runs alike; the setting-only path has returned by
  // now.
  if (o.acceptSealedSet) SaveAcceptSealed(cmd, env.dir, o, *run);
  return run;
}

Error RunEnableCmd(Command& cmd) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto o = ReadEnableFlags(cmd);
  if (!o.ok()) return EmitSyncError(*r, uf, kEnableName, o.error());
  auto run = RunSyncEnable(cmd, uf, *o);
  if (!run.ok()) return EmitSyncError(*r, uf, kEnableName, run.error());
  // Rendered before the attention checks, so a run that ends in a non-zero attention status still
  // prints its result.
  if (Error e = r->Render(*run->vm)) return e;
  if (!uf.JSON)
    for (const std::string& w : run->vm->warnings)
      (void)cmd.ErrOrStderr().Write(fmt::format("warning: {}: {}\n", kEnableName, w));
  // Set by a re-enable whose cycle needs attention; it is returned as is, ahead of the filtering
  // below.
  if (run->quiet) return run->quiet;
  secretsync::Report shared = run->report;
  // Filters a copy: local_only items have already been given to the view in the full report, but
  // do not count towards the exit status. A report with just those items reaches AttentionExit
  // with an empty list.
  std::erase_if(shared.Attention, [](const auto& a) { return a.Code == "local_only"; });
  return AttentionExit(kEnableName, shared);
}

}  // namespace

// Resolves the registry twice, without and with the override, and compares. If the registry has no
// origin of its own, the override decides; if it has one, the override may only repeat it. Without
// --vault-origin both calls are the same, so the registry's own origin comes back, or its error
// with code 2.
Result<std::string> SyncVaultOrigin(std::string_view label, const std::string& registry,
                                    const std::string& override_origin) {
  auto own = zvvhttp::VaultOriginForRegistry(registry, "");
  auto given = zvvhttp::VaultOriginForRegistry(registry, override_origin);
  if (!given.ok()) return SyncError(label, 2, "", given.error());
  if (!own.ok()) return given;
  if (*given != *own)
    return SyncErrorText(label, 2, "",
                         "--vault-origin cannot override the vault origin of the production or "
                         "staging registry");
  return own;
}

std::unique_ptr<Command> NewSyncEnableCmd() {
  auto cmd = NewLeaf("enable", "Create a synced vault from this device's secrets");
  cmd->Args = cmdtree::NoArgs();
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunEnableCmd(c); };
  // The flag names registered here must match those in ReadEnableFlags, which looks them up by
  // string.
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Create a synced vault from this device's secrets. You choose a vault password and "
        "receive a recovery key; keep both offline. Losing both, with no enrolled device left, "
        "makes the vault unrecoverable. Use `zv secrets devices add` instead if the account "
        "already syncs elsewhere. Needs an email sign-in (`zv login`), or an API-key sign-in whose "
        "key has vault sync turned on, and the keychain or file backend. An API-key sign-in "
        "creates the vault without a recovery bundle, password or kit, and warns on stderr (and in "
        "`warnings` with --json) until an email sign-in seals one with `zv secrets sync "
        "rotate-recovery`. --resume continues an enable that stopped, or turns sync back on after "
        "`zv secrets sync disable`. --accept-sealed lets this device apply the sealed writes a "
        "remote MCP client queued on the vault server (each one is written as this device's own "
        "signed record and audited); on a device that already syncs it only changes that setting, "
        "and --accept-sealed=false turns it off. A compromised vault server cannot read these "
        "writes but can forge one, so an agent may not turn --accept-sealed on; run it in a "
        "terminal you opened yourself. The setting is this device's own; an older Zolvane cannot "
        "read a config with it on, so turn it off before installing one here. An older Zolvane "
        "also refuses this version's sync state; see the secrets guide before going back.";
    spec.Examples = {
        "zv secrets sync enable --recovery-kit-out ./vault-recovery-kit.txt",
        "zv secrets sync enable --password-file - --recovery-kit-out ./kit.txt --json < "
        "password.txt",
        "zv secrets sync enable --accept-sealed"};
    spec.Effects =
        "Generates this device's keys and a vault key, stores them in the keystore, writes sync "
        "state under Zolvane home, uploads the encrypted vault, and shows the recovery kit once "
        "on the terminal (stderr), or writes it only to --recovery-kit-out with mode 0600.";
    // These describe the codes chosen above, such as 4 and 10 in RunSyncEnable and the 12 to 1
    // change in EnableFailed, so a change there belongs here too.
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "success"},
        {1, "the server refused (quota, unsupported protocol)"},
        {2, "invalid invocation: no kit destination, short password, memory backend, or the "
            "store moved"},
        {4, "sync is already enabled (and no --accept-sealed change was asked), a partial enable "
            "needs --resume, or the kit file exists"},
        {5, "local storage failure"},
        {6, "refused: an AI agent is turning --accept-sealed on"},
        {7, "the file-backend passphrase is unavailable"},
        {10, "--resume with nothing to resume"},
        {11, "the vault server is unavailable or busy; retry"},
        {12, "enabled, but something needs attention"},
        {13, "integrity alarm; sync halted"},
        {14, "not logged in, or the session cannot mint vault tokens"}};
    spec.Agent = SharingContract("reversible", "none", "always", "stdin", "secrets.sync.enable");
    flags::RegisterUniversal(c);
    RegisterBackendFlag(c);
    auto& f = c.Flags();
    f.String("password-file", "", "",
             "Read the vault password from this file, or - for stdin (default: prompt twice on the "
             "terminal)");
    f.String("recovery-kit-out", "", "",
             "Write the recovery kit only to this new file (mode 0600), not the terminal; required "
             "with --json or without a terminal");
    f.Bool("resume", "", false, "Continue a stopped enable, or re-enable after disable");
    f.Bool("accept-sealed", "", false,
           "Apply sealed writes queued by remote MCP clients on this device's sync cycles");
    f.String("vault-origin", "", "", "Override the vault server origin (test/dev only)").Hidden =
        true;
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
