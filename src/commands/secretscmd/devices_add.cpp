/*
 * Enrols this device into an existing vault in two separate command runs, and can cancel a
 * half-finished enrolment. The options choose the path: without an offer the run starts or resumes
 * a join and prints a join code, and with one it confirms the 6-digit code, waits for approval and
 * runs the first sync. Between runs the state lives in a pending join record, later in the sync
 * configuration, and the install id stored there lets each run open the same keystore. Each path
 * returns an AddRun, which RunAddCmd renders as text or JSON.
 */
#include "commands/secretscmd/devices_add.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <chrono>

#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/devices_frame.h"
#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/sync_enable.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_open.h"
#include "commands/secretscmd/sync_signin.h"
#include "platform/registryurl/registryurl.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/join.h"
#include "secrets/secretsync/joincomplete.h"
#include "secrets/secretsync/recover.h"

namespace zv::secretscmd {

namespace {

using std::chrono::nanoseconds;

constexpr const char* kAddName = "secrets devices add";
// Used only for the agent refusal in the second step; the other errors of that step are reported
// under kAddName.
constexpr const char* kOfferName = "secrets devices add --offer";
constexpr std::chrono::hours kMaxJoinWait{1};
constexpr std::chrono::minutes kDefaultJoinWait{10};

// Builds a refusal with no reason code, so a caller can tell refusals apart only by exit code and
// text.
Error Refuse(int code, std::string text) {
  return SyncErrorText(kAddName, code, "", std::move(text));
}

// The range runs from space to tilde. Tabs, line breaks and DEL fall outside it, and so does each
// byte of a non-ASCII UTF-8 letter.
bool PrintableASCII(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

struct AddOptions {
  std::string label, offer, confirmSAS, vaultOrigin;
  nanoseconds wait{0};
  bool cancel = false;
};

// A flag that cannot be read counts as an invalid invocation, exit 2. The flags are looked up by
// name, so these names must match those registered in NewDevicesAddCmd.
Result<AddOptions> ReadAddOptions(Command& cmd) {
  AddOptions o;
  auto& f = cmd.Flags();
  auto text = [&](const char* name, std::string& to) -> Error {
    auto v = f.GetString(name);
    if (!v.ok()) return SyncError(kAddName, 2, "", v.error());
    to = *v;
    return {};
  };
  ZV_TRY_STATUS(text("label", o.label));
  ZV_TRY_STATUS(text("offer", o.offer));
  ZV_TRY_STATUS(text("confirm-sas", o.confirmSAS));
  ZV_TRY_STATUS(text("vault-origin", o.vaultOrigin));
  auto wait = f.GetDuration("wait");
  if (!wait.ok()) return SyncError(kAddName, 2, "", wait.error());
  o.wait = *wait;
  ZV_ASSIGN_OR_RETURN(o.cancel, SharingBool(cmd, kAddName, "cancel"));
  return o;
}

// The option rules, in the order a user meets them; nothing is opened yet.
Error CheckAddOptions(const AddOptions& o) {
  if (o.cancel && (!o.offer.empty() || !o.confirmSAS.empty() || !o.label.empty()))
    return Refuse(2, "--cancel takes no other option");
  if (!o.confirmSAS.empty() && o.offer.empty()) return Refuse(2, "--confirm-sas needs --offer");
  // Zero is refused and exactly one hour is accepted. The default of ten minutes passes, so runs
  // that ignore the wait are not stopped here.
  if (o.wait <= nanoseconds(0) || o.wait > kMaxJoinWait)
    return Refuse(2, fmt::format("--wait must be more than 0 and at most {}",
                                 timefmt::FormatDuration(kMaxJoinWait)));
  bool printable = true;
  for (char c : o.label) printable = printable && PrintableASCII(static_cast<unsigned char>(c));
  // An empty label is allowed and means the default name. Only ASCII passes, so bytes and
  // characters are the same count: with the 64-byte limit, 64 letters pass and 65 do not.
  if (!o.label.empty() && (o.label.size() > kDeviceLabelMax || !printable))
    return Refuse(2, fmt::format("--label must be printable ASCII of at most {} bytes",
                                 kDeviceLabelMax));
  return {};
}

// A home where sync is configured already has a device of its own.
Error RefuseSyncSetUp(const std::string& dir) {
  auto cfg = secretsync::ReadConfig(dir);
  if (!cfg.ok()) return SyncError(kAddName, 5, "", cfg.error());
  // The outer result tells whether the file could be read, the inner value whether there is a
  // configuration. Only its absence lets a new join begin; enabled and disabled both refuse with 4
  // but name different ways on.
  if (!*cfg) return {};
  if ((*cfg)->Enabled)
    return Refuse(4,
                  "sync is already enabled on this device; if a join stopped during its first "
                  "sync, finish it with `zv secrets devices add --offer <offer code>`");
  return Refuse(4,
                "sync is set up but turned off on this device; turn it back on with `zv secrets "
                "sync enable --resume`");
}

Result<std::optional<secretsync::PendingJoin>> PendingJoinOf(const Command& cmd,
                                                             const SyncEnv& env) {
  // A failed read is a storage error with exit 5, while an empty optional simply means that no
  // join is pending. Callers have to tell the two apart.
  auto pending = secretsync::ReadPendingJoin(cmd.Context(), env.dir, Ops().now());
  if (!pending.ok()) return SyncError(kAddName, 5, "", pending.error());
  return pending;
}

// The secrets store the join works on and the keystore of the new device.
struct JoinKeystore {
  std::unique_ptr<secrets::Store> store;
  std::shared_ptr<keystore::Keystore> keys;
};

Result<JoinKeystore> OpenJoinKeystore(Command& cmd, SyncEnv& env, const std::string& install_id) {
  JoinKeystore j;
  // Open the store before filling kc: env is passed in modifiable, and its sealer and passphrase
  // are read only after this call.
  ZV_ASSIGN_OR_RETURN(j.store, OpenSyncStore(cmd.Context(), SyncRequest(cmd, kAddName), env));
  keystore::Config kc;
  kc.Backend = env.target.KeystoreBackend;
  // The install id ties the keystore to one join. The first step, the second step and the cancel
  // must all pass the same id to reach the same keys.
  kc.InstallID = install_id;
  kc.Dir = env.dir;
  kc.Vault = env.sealer;
  kc.Passphrase = env.store.Passphrase;
  auto keys = Ops().openKeystore(kc);
  if (!keys.ok()) return SyncError(kAddName, 5, "", keys.error());
  j.keys = std::move(keys).value();
  return j;
}

// The options every enrolment call takes.
secretsync::JoinOptions BaseJoinOptions(const SyncEnv& env, const JoinKeystore& j) {
  secretsync::JoinOptions o;
  o.Dir = env.dir;
  // This is a borrowed pointer, so the JoinKeystore must outlive the options and whatever uses
  // them. The keystore itself is shared.
  o.Store = j.store.get();
  o.Target = env.target;
  o.Keys = j.keys;
  o.Now = Ops().now;
  return o;
}

// Carries a finished run to the renderer. A run can succeed and still hold an error in quiet, so
// callers must look at both.
struct AddRun {
  DevicesAddResult result;
  secretsync::Report report;
  Error quiet;  // joined, but the first cycle left something to attend to
};

// First step: refuses a configured home before asking for a sign-in, then picks the install id,
// opens the keystore and has BeginJoin produce the join code. Nothing is joined yet, so the result
// holds only the code and the new device's id.
Result<AddRun> BeginDevicesAdd(Command& cmd, const AddOptions& o) {
  ZV_ASSIGN_OR_RETURN(SyncEnv env, ResolveSyncEnv(cmd));
  ZV_TRY_STATUS(RefuseSyncSetUp(env.dir));
  const std::string registry = registryurl::Resolve("");
  if (Error e = Ops().ensureSignIn(cmd.Context(), SignInFor(cmd), registry)) return ClassifySyncError(kAddName, e);
  ZV_ASSIGN_OR_RETURN(std::string origin, SyncVaultOrigin(kAddName, registry, o.vaultOrigin));
  // A given label was already checked by CheckAddOptions. The default is not checked there and
  // relies on DeviceLabelFrom to keep the same limits.
  const std::string label = o.label.empty() ? DefaultDeviceLabel() : o.label;
  ZV_ASSIGN_OR_RETURN(auto pending, PendingJoinOf(cmd, env));
  std::string install;
  if (pending) {
    // A repeated first step resumes the join with the same keys.
    install = pending->InstallID;
  } else {
    auto fresh = keystore::NewInstallID();
    if (!fresh.ok()) return SyncError(kAddName, 5, "", fresh.error());
    // A fresh id is drawn only when no join is pending; a new one on a repeated run would open a
    // different keystore than the join's own.
    install = *fresh;
  }
  ZV_ASSIGN_OR_RETURN(JoinKeystore j, OpenJoinKeystore(cmd, env, install));
  VaultLink link = Ops().vaultLink(registry, origin);
  secretsync::JoinOptions jo = BaseJoinOptions(env, j);
  jo.NewTransport = link.factory;
  jo.InstallID = install;
  jo.VaultOrigin = origin;
  jo.RegistryURL = registry;
  jo.ResolveAccount = link.account;
  jo.Label = label;
  auto begun = secretsync::BeginJoin(cmd.Context(), jo);
  if (!begun.ok()) return ClassifySyncError(kAddName, begun.error());
  AddRun run;
  run.result.status = "awaiting_offer";
  run.result.joinCode = begun->Code;
  run.result.deviceID = begun->DeviceID;
  return run;
}

// The code the person confirmed: --confirm-sas as given (the engine
// compares it without blanks and dashes), or a yes at the terminal.
// --yes never stands in for comparing the codes.
Result<std::string> ConfirmJoinSAS(Command& cmd, const flags::UniversalFlags& uf,
                                   const std::string& given, const std::string& sas) {
  if (!given.empty()) return given;
  // Each of these conditions alone rules out a question, so the run ends with exit 1 instead of
  // waiting for an answer.
  if (uf.JSON || uf.Yes || uf.NoInteractive || !Ops().interactiveTerminal())
    return Refuse(1,
                  "the 6-digit code was not confirmed; run on a terminal, or pass --confirm-sas "
                  "with the code the approving device shows");
  // The question goes to the error stream, which leaves standard output to the result. A failed
  // write ends the run, since nobody could answer a question that was not shown.
  ZV_TRY_STATUS(cmd.ErrOrStderr().Write(fmt::format(
      "This device shows: {}\nDoes the approving device show the same 6 digits? [y/N] ", sas)));
  ZV_ASSIGN_OR_RETURN(bool yes, ReadConfirmation(cmd, kAddName));
  if (!yes)
    return Refuse(1,
                  "the codes were not confirmed; nothing was approved on this device. If they "
                  "differ, someone may be intercepting the enrollment: cancel it on the approving "
                  "device");
  // A yes stands for the code this device displayed, so CompleteJoin receives a code to compare
  // whichever way it was confirmed.
  return sas;
}

// Where the second step joins: the configuration of a join whose first
// sync stopped, else the pending join.
struct JoinTarget {
  std::string install, registry, origin;
  bool configured = false;
};

Result<JoinTarget> JoinTargetOf(Command& cmd, const SyncEnv& env) {
  auto cfg = secretsync::ReadConfig(env.dir);
  if (!cfg.ok()) return SyncError(kAddName, 5, "", cfg.error());
  ZV_ASSIGN_OR_RETURN(auto pending, PendingJoinOf(cmd, env));
  JoinTarget t;
  // The configuration wins over a pending record when both exist. Its registry is taken as stored,
  // while for a pending join the registry is resolved afresh, just as the first step did.
  if (*cfg) {
    t.configured = true;
    t.install = (*cfg)->InstallID;
    t.registry = (*cfg)->RegistryURL;
    t.origin = (*cfg)->VaultOrigin;
    return t;
  }
  if (!pending)
    return Refuse(3,
                  "there is no join in progress on this device; run `zv secrets devices add` "
                  "first");
  t.install = pending->InstallID;
  t.origin = pending->VaultOrigin;
  t.registry = registryurl::Resolve("");
  return t;
}

void CloseEngine(std::unique_ptr<secretsync::Engine>& e) {
  if (e) (void)e->Close();
  // Resetting leaves a null pointer, so a second call does nothing, and a caller that needs to
  // know whether there was an engine must look beforehand.
  e.reset();
}

// A finished join; a join that only finished an earlier one's first
// sync reports no membership sequence number.
AddRun JoinedRun(const secretsync::JoinResult& joined) {
  AddRun run;
  run.result.status = "joined";
  run.result.vaultID = joined.VaultID;
  run.result.deviceID = joined.DeviceID;
  // Both conditions are needed: -1 or an empty vault id leaves the number unset, while 0 with a
  // vault id is a real number and is reported.
  if (joined.MembershipSeq >= 0 && !joined.VaultID.empty())
    run.result.membershipSeq = joined.MembershipSeq;
  for (const secretsync::Attention& a : joined.Report_.Attention)
    run.result.attention.push_back(SyncItem::From(a));
  run.report = joined.Report_;
  return run;
}

// Second step: finds the join to finish, confirms the 6-digit code, then lets CompleteJoin wait
// for the approval and run the first sync. The join target comes before the sign-in and the
// keystore because it supplies the registry and install id they use.
Result<AddRun> CompleteDevicesAdd(Command& cmd, const flags::UniversalFlags& uf,
                                  const AddOptions& o) {
  // The agent check comes first, so a refused caller has no offer read and no sign-in started.
  if (Error refused = RefuseAgent(cmd, kOfferName)) return refused;
  ZV_ASSIGN_OR_RETURN(SyncEnv env, ResolveSyncEnv(cmd));
  ZV_ASSIGN_OR_RETURN(std::string offer, ReadCodeArg(cmd, kAddName, o.offer));
  ZV_ASSIGN_OR_RETURN(JoinTarget t, JoinTargetOf(cmd, env));
  if (Error e = Ops().ensureSignIn(cmd.Context(), SignInFor(cmd), t.registry)) return ClassifySyncError(kAddName, e);
  ZV_ASSIGN_OR_RETURN(JoinKeystore j, OpenJoinKeystore(cmd, env, t.install));
  VaultLink link = Ops().vaultLink(t.registry, t.origin);
  secretsync::JoinOptions jo = BaseJoinOptions(env, j);
  jo.NewTransport = link.factory;
  // Stays empty when sync is already configured: that join passed the comparison earlier and only
  // its first sync is left to finish.
  std::string confirmed;
  if (!t.configured) {
    auto sas = secretsync::JoinSAS(cmd.Context(), offer, jo);
    if (!sas.ok()) return ClassifySyncError(kAddName, sas.error());
    ZV_ASSIGN_OR_RETURN(confirmed, ConfirmJoinSAS(cmd, uf, o.confirmSAS, *sas));
    // With --json the notice is left out. It is only information, so a failed write does not stop
    // the join.
    if (!uf.JSON)
      (void)cmd.ErrOrStderr().Write(fmt::format("Waiting up to {} for the approving device...\n",
                                                timefmt::FormatDuration(o.wait)));
  }
  // Declared after j, so on any return the engine goes away before the store that jo lends to the
  // join.
  std::unique_ptr<secretsync::Engine> engine;
  secretsync::JoinResult joined;
  Error err = secretsync::CompleteJoin(cmd.Context(), offer, confirmed, o.wait, jo, engine, joined);
  // Record this before CloseEngine, which clears the pointer. An engine shows that the join itself
  // got through, which the exit code alone does not.
  const bool hadEngine = engine != nullptr;
  CloseEngine(engine);
  // Built before the error is examined because a join that left attention items still needs its
  // result. On other failures it is simply dropped.
  AddRun run = JoinedRun(joined);
  if (!err) return run;
  Error classified = ClassifySyncError(kAddName, err);
  // Joined, and only the first cycle left work: the view is shown.
  if (SyncExitCode(classified) != 12 || !hadEngine) return classified;
  // Both tests above must hold to get here: code 12 without an engine is a plain failure, and so
  // is code 13 with one. The kept error travels along with the result to FinishListing.
  run.quiet = Quietly(classified);
  return run;
}

// Cancels only a pending join, using the install id from its record to open the keystore that
// holds the new keys. No transport is set in the options, unlike in the two joining steps.
Result<AddRun> CancelDevicesAdd(Command& cmd) {
  ZV_ASSIGN_OR_RETURN(SyncEnv env, ResolveSyncEnv(cmd));
  ZV_ASSIGN_OR_RETURN(auto pending, PendingJoinOf(cmd, env));
  if (!pending) {
    // Looked up only to give a more helpful refusal. If the recovery record cannot be read, that
    // error is dropped and the general message follows, also with exit 3.
    auto recovery = secretsync::ReadPendingRecovery(cmd.Context(), env.dir, Ops().now());
    if (recovery.ok() && *recovery)
      return Refuse(3, "there is no join in progress on this device; a recovery is, and `zv secrets sync "
                       "recover --cancel` cancels it");
    return Refuse(3, "there is no join in progress on this device");
  }
  ZV_ASSIGN_OR_RETURN(JoinKeystore j, OpenJoinKeystore(cmd, env, pending->InstallID));
  if (Error e = secretsync::CancelJoin(cmd.Context(), BaseJoinOptions(env, j)))
    return ClassifySyncError(kAddName, e);
  AddRun run;
  run.result.status = "cancelled";
  // The id comes from the record read before the cancel, so it can still be reported afterwards.
  run.result.deviceID = pending->DeviceID;
  return run;
}

// The order of the tests sets the path: cancel, then offer, then a new join. CheckAddOptions has
// already refused cancel together with an offer, so neither hides the other.
Result<AddRun> RunDevicesAdd(Command& cmd, const flags::UniversalFlags& uf) {
  ZV_ASSIGN_OR_RETURN(AddOptions o, ReadAddOptions(cmd));
  ZV_TRY_STATUS(CheckAddOptions(o));
  if (o.cancel) return CancelDevicesAdd(cmd);
  if (!o.offer.empty()) return CompleteDevicesAdd(cmd, uf, o);
  return BeginDevicesAdd(cmd, o);
}

Error RunAddCmd(Command& cmd) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto run = RunDevicesAdd(cmd, uf);
  if (!run.ok()) return EmitSyncError(*r, uf, kAddName, run.error());
  // Only the result member is moved out; quiet and report are separate members and stay valid in
  // the same call.
  return FinishListing(*r, DevicesAddVM(std::move(run->result)), kAddName, run->quiet,
                       run->report);
}

}  // namespace

// Makes a label that meets the rules for --label from any host name. Unprintable and non-ASCII
// bytes are dropped, so "café-1" in UTF-8 becomes "caf-1", and the limit counts only the bytes
// kept. A name with nothing left becomes "device".
std::string DeviceLabelFrom(std::string_view host) {
  std::string out;
  for (char c : host) {
    if (out.size() == kDeviceLabelMax) break;
    if (PrintableASCII(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out.empty() ? "device" : out;
}

std::string DefaultDeviceLabel() {
  struct utsname u {};
  // A failed lookup gives the same name as an unusable host name, so enrolment never stops for
  // want of a label.
  if (::uname(&u) != 0) return "device";
  return DeviceLabelFrom(std::string_view(u.nodename));
}

// The status and device id are in every object, and the other keys appear only when they have a
// value. Scripts should test for a key rather than expect an empty string.
json::Value DevicesAddVM::Data() const {
  json::Object o;
  o.Set("status", result.status);
  if (!result.joinCode.empty()) o.Set("join_code", result.joinCode);
  if (!result.vaultID.empty()) o.Set("vault_id", result.vaultID);
  o.Set("device_id", result.deviceID);
  // The test asks whether a number is present, not whether it is nonzero, so sequence number 0 is
  // still written.
  if (result.membershipSeq) o.Set("membership_seq", *result.membershipSeq);
  if (!result.attention.empty()) {
    json::Array items;
    for (const SyncItem& it : result.attention) items.push_back(it.ToJSON());
    o.Set("attention", std::move(items));
  }
  return o;
}

// Turns the status string into the text view. The two early statuses return at once, and any other
// value is shown as a completed join, so a new status needs a branch of its own.
std::vector<std::string> DevicesAddVM::Lines() const {
  // An id shorter than 8 characters is shown whole, and an empty one gives an empty string rather
  // than an error.
  const std::string shortID = result.deviceID.substr(0, 8);
  if (result.status == "cancelled") return {"join cancelled; this device's new keys were deleted"};
  // The join code stands on a line of its own, without a prefix, so it can be copied whole.
  if (result.status == "awaiting_offer")
    return {"join code for device " + shortID + " (not secret):",
            result.joinCode,
            "On a device that already syncs this account, run:",
            "  zv secrets devices approve <join code>",
            "then finish here with the offer code it prints:",
            "  zv secrets devices add --offer <offer code>"};
  std::vector<std::string> out = {fmt::format("joined vault {} as device {}", result.vaultID,
                                              shortID)};
  // Attention items follow the success line, so a join that opened conflicts still reads as a
  // join.
  for (std::string& line : AttentionLines(result.attention)) out.push_back(std::move(line));
  return out;
}

std::unique_ptr<Command> NewDevicesAddCmd() {
  auto cmd = NewLeaf("add", "Enroll this device into a vault your account already syncs");
  cmd->Args = cmdtree::UsageError(cmdtree::NoArgs());
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunAddCmd(c); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Enroll this device into a vault your account already syncs. Both devices show a 6-digit "
        "code; continue only if they match. Approval must be done by you in a terminal, never by "
        "an agent. Step 1 creates this device's keys and prints a join code. On a device that "
        "already syncs, `zv secrets devices approve <join code>` prints an offer code. Step 2, "
        "`zv secrets devices add --offer <offer code>`, shows the 6-digit code, waits for the "
        "approval, then downloads the vault. Join and offer codes are not secret. Local secrets "
        "with a name the vault already has keep their local value and open a conflict.";
    spec.Examples = {"zv secrets devices add --label laptop",
                     "zv secrets devices add --offer - --confirm-sas 123456 --json < offer.txt",
                     "zv secrets devices add --cancel"};
    spec.Effects =
        "Step 1 stores this device's new keys in the keystore and a pending join under Zolvane "
        "home, and asks zv-web for one vault token. Step 2 downloads and applies the vault, "
        "uploads local-only secrets, and enables sync. --cancel deletes the pending join and its "
        "keys.";
    // This table describes codes set elsewhere, such as 3 in JoinTargetOf and CancelDevicesAdd and
    // 4 in RefuseSyncSetUp. Change them together.
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "join code printed, or the device joined"},
        {1, "the code was not confirmed or does not match, or the approval did not arrive in "
            "time"},
        {2, "invalid invocation, malformed code, an offer for another join, or the store moved"},
        {3, "no join in progress (--offer or --cancel)"},
        {4, "sync is already enabled on this device"},
        {5, "local storage failure"},
        {6, "refused: an AI agent is running --offer"},
        {7, "the file-backend passphrase is unavailable"},
        {11, "the vault server or zv-web is unavailable or busy; retry"},
        {12, "joined, but something needs attention (a conflict with a local value)"},
        {13, "integrity alarm: the vault failed verification and nothing of it was kept"},
        {14, "not logged in, or the session cannot mint vault tokens"}};
    spec.Agent = SharingContract("reversible", "none", "always", "stdin", "secrets.devices.add");
    flags::RegisterUniversal(c);
    RegisterBackendFlag(c);
    auto& f = c.Flags();
    // The 64 in this text is written out and does not follow kDeviceLabelMax, so a changed limit
    // must be changed here too.
    f.String("label", "", "",
             "Name shown for this device (printable ASCII, at most 64 bytes; default: host name)");
    f.String("offer", "", "",
             "The offer code from `zv secrets devices approve`, or - for stdin");
    f.String("confirm-sas", "", "",
             "The 6-digit code the approving device shows (needed without a terminal)");
    f.Duration("wait", "", kDefaultJoinWait, "How long to wait for the approval");
    f.Bool("cancel", "", false, "Delete the pending join and this device's new keys");
    // Hidden concerns only the listing: the value is still read and passed to SyncVaultOrigin in
    // the first step. The second step takes its origin from the stored join instead.
    f.String("vault-origin", "", "", "Override the vault server origin (test/dev only)").Hidden =
        true;
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
