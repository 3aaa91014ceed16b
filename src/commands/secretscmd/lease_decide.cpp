// The approver's lease commands: approve and deny a sandbox's request
// under its lease code, list the account's leases, revoke one not yet
// fetched, and print what a sandbox pins.
//
// An approval writes one audit row per secret before anything leaves this
// device, and notes every row as not sent when the grant certainly did not
// reach the vault; after an unclear failure the rows stand, since the
// sandbox may have the values.
#include <fmt/format.h>

#include <algorithm>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/access.h"
#include "commands/secretscmd/approvals.h"
#include "commands/secretscmd/devices_frame.h"
#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/lease_common.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_open.h"
#include "commands/secretscmd/sync_views.h"
#include "secrets/secrets/audit.h"
#include "secrets/secrets/remediation.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/leases.h"
#include "secrets/zvvhttp/errors.h"

namespace zv::secretscmd {

namespace {

namespace zl = zvv1lease;
using secrets::EscapeDisplayText;

// One variable the sandbox asked for: `ref` is the reference as requested, before any alias is
// followed.
struct LeaseVar {
  std::string var, ref;
};

// Serves both answers. RunLeaseDecide sets `kind` for the command that ran; on a deny `approved`
// and `expiresAt` stay empty, and Data leaves empty optional fields out instead of sending blanks.
class LeaseDecisionVM : public SyncLinesVM {
 public:
  std::string Kind() const override { return kind; }
  json::Value Data() const override {
    json::Array req, appr;
    for (const LeaseVar& v : requested) req.push_back(json::Object().Set("var", v.var).Set("ref", v.ref));
    for (const std::string& a : approved) appr.push_back(a);
    json::Object o;
    o.Set("lease_id", leaseID).Set("requester", requester);
    if (!purpose.empty()) o.Set("purpose", purpose);
    // `requested` lists everything the sandbox asked for, so after --only a reader can compare it
    // with `approved` and see what was held back.
    o.Set("requested", std::move(req)).Set("requested_ttl_s", requestedTTLSeconds).Set("decision", decision);
    if (!approved.empty()) o.Set("approved", std::move(appr));
    if (!expiresAt.empty()) o.Set("expires_at", expiresAt);
    o.Set("state", state);
    return o;
  }
  std::vector<std::string> Lines() const override {
    // Follows the decision the grant call returned, not the command that was typed; anything but
    // "allow" reads as denied.
    if (decision != "allow") return {fmt::format("Denied lease {}.", EscapeDisplayText(leaseID))};
    return {fmt::format("Approved lease {}: {} sealed to the sandbox, collectable until {}.",
                        EscapeDisplayText(leaseID), strutil::Join(approved, ", "), expiresAt)};
  }
  std::string kind, leaseID, requester, purpose, decision, expiresAt, state;
  std::vector<LeaseVar> requested;
  int64_t requestedTTLSeconds = 0;
  std::vector<std::string> approved;
};

// One lease in the list. The JSON carries the ids and state as received, while the text line
// escapes them, since they end up on a terminal.
struct LeaseRowView {
  secretsync::LeaseRow row;
  json::Value ToJSON() const {
    json::Object o;
    o.Set("lease_id", row.LeaseID).Set("requester", row.Requester).Set("state", row.State);
    // Decision and approver are left out when empty, so a consumer must treat both as optional.
    if (!row.Decision.empty()) o.Set("decision", row.Decision);
    if (!row.Approver.empty()) o.Set("approver", row.Approver);
    o.Set("created_at", LeaseTimeText(row.CreatedAt)).Set("expires_at", LeaseTimeText(row.ExpiresAt));
    return o;
  }
  std::string Line() const {
    return fmt::format("{}  {}  from {}  created {}  expires {}", EscapeDisplayText(row.LeaseID),
                       EscapeDisplayText(row.State), EscapeDisplayText(row.Requester),
                       LeaseTimeText(row.CreatedAt), LeaseTimeText(row.ExpiresAt));
  }
};

class LeaseListVM : public SyncLinesVM {
 public:
  std::string Kind() const override { return "secrets.lease.list"; }
  json::Value Data() const override {
    json::Array rows;
    for (const LeaseRowView& r : leases) rows.push_back(r.ToJSON());
    return json::Object().Set("leases", std::move(rows));
  }
  std::vector<std::string> Lines() const override {
    // The text form says so when there is nothing to list; the JSON form gives an empty `leases`
    // array, so scripts need no special case.
    if (leases.empty()) return {"No lease requests."};
    std::vector<std::string> lines;
    for (const LeaseRowView& r : leases) lines.push_back(r.Line());
    return lines;
  }
  std::vector<LeaseRowView> leases;
};

// `state` is what the revoke call returned, so the line reports the resulting state and does not
// assume the word "revoked".
class LeaseRevokeVM : public SyncLinesVM {
 public:
  std::string Kind() const override { return "secrets.lease.revoke"; }
  json::Value Data() const override {
    return json::Object().Set("lease_id", leaseID).Set("state", state);
  }
  std::vector<std::string> Lines() const override {
    return {fmt::format("Lease {} is {}.", EscapeDisplayText(leaseID), EscapeDisplayText(state))};
  }
  std::string leaseID, state;
};

// Carries the three values a sandbox pins, plus the key epoch, which tells a reader which
// generation of the vault key the fingerprint belongs to.
class LeaseSealKeyVM : public SyncLinesVM {
 public:
  std::string Kind() const override { return "secrets.lease.seal_key"; }
  json::Value Data() const override {
    return json::Object()
        .Set("vault_id", vaultID)
        .Set("key_epoch", keyEpoch)
        .Set("seal_key_fp", fingerprint)
        .Set("device_id", deviceID);
  }
  std::vector<std::string> Lines() const override {
    return {
        "Vault: " + vaultID,
        fmt::format("Seal key (epoch {}): {}", keyEpoch, fingerprint),
        "This device (--approver): " + deviceID,
        fmt::format("In the sandbox: zv secrets lease request --vault {} --seal-key-fp {} "
                    "--approver {} --secret VAR=REF --ttl 30m",
                    vaultID, fingerprint, deviceID),
    };
  }
  std::string vaultID, fingerprint, deviceID;
  int64_t keyEpoch = 0;
};

// --- approve and deny ---

struct DecideAsk {
  // Input of one decision, filled by RunDecideCmd. `only` and `ttl` are read just for approve and
  // stay empty for deny.
  bool approve = false;
  const char* name = "";
  std::string leaseID, code;
  std::vector<std::string> only;
  // The text as typed, trimmed; empty means the sandbox's own lifetime applies.
  std::string ttl;
};

// The payload's values are overwritten on every way out.
struct ClearedPayload {
  zl::LeasePayload p;
  // The destructor covers the early returns after the values are read, such as a failed audit
  // write, so none of them needs its own call to Clear.
  ~ClearedPayload() { p.Clear(); }
};

// What was read for one variable: `ref` is the reference after following aliases, and `alias` is
// empty when none was involved. ReleaseRows turns these into audit rows.
struct LeaseRead {
  std::string var, ref, alias;
};

// Narrows the request to the variables named by --only, or keeps all of them when --only was not
// given. Names must match exactly.
Result<std::vector<zl::SubjectSecret>> LeaseSelection(const secretsync::OpenedLease& lease,
                                                      const std::vector<std::string>& only) {
  const auto& asked = lease.Subject.Secrets;
  // Unknown names are refused before anything is selected, so a typo stops the approval instead of
  // quietly sealing fewer secrets.
  for (const std::string& o : only)
    if (std::none_of(asked.begin(), asked.end(), [&](const zl::SubjectSecret& s) { return s.Var == o; }))
      return Error::New(fmt::format("--only {}: the sandbox did not ask for that variable", o));
  std::vector<zl::SubjectSecret> out;
  // Walking the request rather than `only` keeps the sandbox's order and ignores repeats: with A,
  // B, C requested, `--only C --only A --only A` selects A, C.
  for (const zl::SubjectSecret& s : asked)
    if (only.empty() || std::find(only.begin(), only.end(), s.Var) != only.end()) out.push_back(s);
  return out;
}

// The text a person reads before confirming. The references are shown as the sandbox wrote them,
// because aliases are followed only after the confirmation.
std::string Summary(const secretsync::OpenedLease& lease,
                    const std::vector<zl::SubjectSecret>& chosen, std::chrono::nanoseconds lifetime) {
  std::string s = fmt::format(
      "Lease {} from sandbox key {}, purpose {}, collectable for {}:\n", EscapeDisplayText(lease.LeaseID),
      EscapeDisplayText(lease.Requester),
      EscapeDisplayText(lease.Subject.Purpose.empty() ? "(none)" : lease.Subject.Purpose),
      timefmt::FormatDuration(lifetime));
  for (const zl::SubjectSecret& c : chosen)
    s += fmt::format("  {} <- {}\n", c.Var, EscapeDisplayText(c.Ref));
  return s;
}

// The code of a command error inside err, else fallback.
int CodeOr(const Error& err, int fallback) { return errors::ExitCode(err).value_or(fallback); }

// Reads the chosen secrets into p from this device's store: the one the
// engine opened from the store flags, which sync has checked is the store
// it was set up on.
Error ReadLeaseValues(Command& cmd, const char* name, secrets::Store* store, const std::vector<zl::SubjectSecret>& chosen,
                      zl::LeasePayload& p, std::vector<LeaseRead>& reads) {
  if (store == nullptr) return SyncErrorText(name, 5, "", "the secrets store is not open");
  for (const zl::SubjectSecret& s : chosen) {
    // The alias is followed first, and the value is read under the reference it leads to. That
    // same reference goes into `reads`, so the audit row names the secret that was really read.
    auto followed = FollowAliasOf(cmd, *store, s.Ref);
    if (!followed.ok()) return SyncError(name, CodeOr(followed.error(), 5), "", followed.error());
    auto value = store->Get(cmd.Context(), followed->ref);
    if (!value.ok())
      return SyncError(name, StoreExitCode(value.error()), "",
                       Errorf("read the secret for {}: {}", s.Var, value.error()));
    // A reference into the store's result, not a copy, so the wipe below reaches the result's own
    // buffer.
    std::string& bytes = value->first;
    // The payload takes its copy before the wipe; swapping the two lines would seal zero bytes.
    // explicit_bzero is used because the compiler may drop a plain memset on memory that is not
    // read again.
    p.Secrets.push_back(zl::PayloadSecret{s.Var, bytes});
    ::explicit_bzero(bytes.data(), bytes.size());
    reads.push_back({s.Var, followed->ref, followed->alias});
  }
  return {};
}

// Builds one "allow" row per secret read and writes nothing itself; RecordLeaseRelease does that.
std::vector<secrets::AuditRecord> ReleaseRows(const secretsync::OpenedLease& lease,
                                              const std::vector<LeaseRead>& reads) {
  std::vector<secrets::AuditRecord> rows;
  for (const LeaseRead& r : reads) {
    secrets::AuditRecord rec;
    rec.Ref = r.ref;
    rec.Project = "default";
    rec.Purpose = "lease";
    rec.Decision = "allow";
    rec.Source = "cli";
    // The context ties the row to its lease, variable and sandbox key. A row for variable DB_PASS
    // read through alias db ends in "var:DB_PASS sandbox:<key> alias:db", while Ref holds the
    // secret behind the alias.
    rec.Context = fmt::format("secrets lease approve lease:{} var:{} sandbox:{}", lease.LeaseID, r.var,
                              lease.Requester);
    if (!r.alias.empty()) rec.Context += " alias:" + r.alias;
    rows.push_back(std::move(rec));
  }
  return rows;
}

// Takes the rows by value, so the caller's "allow" rows stay as they are. Reference and context
// are kept, which lets a reader pair each correction with the release row it answers.
std::vector<secrets::AuditRecord> NotSentRows(std::vector<secrets::AuditRecord> rows) {
  for (secrets::AuditRecord& r : rows) {
    r.Decision = "deny";
    r.ErrorCode = "lease_not_sent";
  }
  return rows;
}

// Writes the release rows; nothing may be sent unless all were written.
Error RecordLeaseRelease(Command& cmd, const char* name, const std::vector<secrets::AuditRecord>& rows) {
  auto sink = secrets::HomeAuditSink::New();
  if (!sink.ok())
    return SyncError(name, CodeOr(sink.error(), 5), "",
                     Errorf("{}; nothing was sent to the sandbox", sink.error()));
  auto [written, err] = sink->RecordAll(cmd.Context(), rows);
  if (!err) return {};
  if (written > 0) {
    // Only the first `written` rows reached the ledger, so only they are corrected: with three
    // rows and a failure after two, two corrections are written.
    std::vector<secrets::AuditRecord> done(rows.begin(), rows.begin() + written);
    // Uses a fresh context, because the command's own may be cancelled, perhaps the very reason
    // the write failed, and the correction should still be attempted.
    auto [noted, note_err] = sink->RecordAll(ctx::Context::Background(), NotSentRows(done));
    (void)noted;
    if (note_err)
      (void)cmd.ErrOrStderr().Write(fmt::format(
          "warning: secrets lease approve: the audit ledger shows {} of {} secrets released, but "
          "nothing was sent and that could not be noted: {}\n",
          written, rows.size(), note_err.Message()));
  }
  // The original write error is returned even if the correction failed too; that second failure is
  // just a warning on the error stream.
  return SyncError(name, CodeOr(err, 5), "", Errorf("{}; nothing was sent to the sandbox", err));
}

// Whether the grant certainly never reached the vault.
bool GrantRefused(const Error& err) {
  if (errors::Is(err, secretsync::ErrLeaseGrantNotSent())) return true;
  if (errors::Is(err, secretsync::ErrNoPendingLease())) return true;
  const zvvhttp::APIError* api = zvvhttp::AsAPIError(err);
  // A 4xx answer counts as a refusal only if no earlier attempt ended unclearly. A 409 on a first
  // try gives true; the same 409 after a try with an unknown outcome gives false, since that try
  // may have been accepted. A 503, or an error with no server answer, also gives false.
  return api != nullptr && api->Status >= 400 && api->Status <= 499 && !api->AfterUnclearAttempt;
}

// Called after GrantRefused said the grant did not arrive. Problems here are only warned about, so
// the caller still returns the grant's own error. The fresh context lets the note be written after
// a cancelled command.
void RecordLeaseNotSent(Command& cmd, const char* name, const std::vector<secrets::AuditRecord>& rows) {
  auto sink = secrets::HomeAuditSink::New();
  Error err = sink.ok() ? sink->RecordAll(ctx::Context::Background(), NotSentRows(rows)).second : sink.error();
  if (err)
    (void)cmd.ErrOrStderr().Write(fmt::format(
        "warning: {}: the unsent grant could not be noted in the audit ledger: {}\n", name, err.Message()));
}

// Runs one decision from argument checks to the result. Errors go back as they come; RunDecideCmd
// classifies them. For an approve the order matters: confirm, read the values, write the audit
// rows, and only then send.
Result<LeaseDecisionVM> RunLeaseDecide(Command& cmd, const DecideAsk& a,
                                       const flags::UniversalFlags& uf) {
  if (a.code.empty())
    return SyncErrorText(a.name, 2, "", "--code is required: the full lease code the sandbox printed");
  // Zero means "no override" all the way down to GrantLease, which is why a zero --ttl has to be
  // refused below rather than passed on.
  std::chrono::nanoseconds override_ttl{0};
  if (a.approve && !a.ttl.empty()) {
    auto d = timefmt::ParseDuration(a.ttl);
    // Anything under one second is refused, so "500ms" and "0s" fail like unreadable text does.
    if (!d.ok() || *d < std::chrono::seconds(1))
      return SyncErrorText(a.name, 2, "", "--ttl must be a positive duration such as 15m");
    override_ttl = *d;
  }
  // Opened after the argument checks, so a missing code or a bad --ttl is reported without opening
  // the engine. `opened` must stay in scope, as `e` refers into it.
  ZV_ASSIGN_OR_RETURN(OpenedSync opened, OpenApprover(cmd, a.name));
  secretsync::Engine& e = *opened.engine;
  auto lease = secretsync::OpenLease(cmd.Context(), e, a.leaseID, a.code);
  if (!lease.ok()) return lease.error();
  LeaseDecisionVM vm;
  vm.kind = a.approve ? "secrets.lease.approve" : "secrets.lease.deny";
  vm.leaseID = lease->LeaseID;
  vm.requester = lease->Requester;
  vm.purpose = lease->Subject.Purpose;
  // Copied before --only is applied, so the result shows the full request.
  for (const zl::SubjectSecret& s : lease->Subject.Secrets) vm.requested.push_back({s.Var, s.Ref});
  vm.requestedTTLSeconds = lease->TTL.count();
  // A deny ends here: it sends no payload, reads no secret, asks for no confirmation and writes no
  // release rows.
  if (!a.approve) {
    ZV_ASSIGN_OR_RETURN(secretsync::LeaseGrantResult g,
                        secretsync::GrantLease(cmd.Context(), e, std::nullopt, {}, *lease));
    vm.decision = g.Decision;
    vm.state = g.State;
    return vm;
  }
  auto chosen = LeaseSelection(*lease, a.only);
  if (!chosen.ok()) return SyncError(a.name, 2, "", chosen.error());
  // Needs the opened lease, so it cannot sit with the earlier --ttl check. For a request of 1h,
  // --ttl 1h passes and --ttl 2h is refused: the approver can shorten the window, not extend it.
  if (override_ttl > lease->TTL)
    return SyncErrorText(a.name, 2, "",
                         fmt::format("--ttl is longer than the {} the sandbox asked for",
                                     timefmt::FormatDuration(lease->TTL)));
  // The lifetime shown to the person is the one that will apply: the override when given,
  // otherwise the requested one.
  const std::chrono::nanoseconds shown = override_ttl.count() > 0 ? override_ttl : lease->TTL;
  // Written to the error stream, which keeps standard output for the result, and left out with
  // --json. If the summary cannot be written the approval stops, so nobody is asked to confirm
  // what was not shown.
  if (!uf.JSON) ZV_TRY_STATUS(cmd.ErrOrStderr().Write(Summary(*lease, *chosen, shown)));
  // Comes before any value is read, so a declined approval leaves no secret in memory and no row
  // in the ledger.
  if (Error c = ConfirmOnTerminal(cmd, a.name, uf, "Seal these secrets to the sandbox?")) return c;
  // Declared before the read so that its destructor also runs when ReadLeaseValues fails halfway.
  ClearedPayload payload;
  std::vector<LeaseRead> reads;
  if (Error r = ReadLeaseValues(cmd, a.name, e.store, *chosen, payload.p, reads)) return r;
  const std::vector<secrets::AuditRecord> rows = ReleaseRows(*lease, reads);
  // Must stay ahead of GrantLease: once the grant is out it cannot be recalled, so a release that
  // could not be recorded must not be sent.
  if (Error r = RecordLeaseRelease(cmd, a.name, rows)) return r;
  auto g = secretsync::GrantLease(cmd.Context(), e, payload.p, override_ttl, *lease);
  if (!g.ok()) {
    // On an unclear failure the "allow" rows are left standing, and the grant's error is returned
    // either way.
    if (GrantRefused(g.error())) RecordLeaseNotSent(cmd, a.name, rows);
    return g.error();
  }
  vm.decision = g->Decision;
  vm.state = g->State;
  for (const zl::PayloadSecret& s : payload.p.Secrets) vm.approved.push_back(s.Var);
  // Uses the expiry returned with the grant rather than computing one from the local clock.
  vm.expiresAt = LeaseTimeText(g->ExpiresAt);
  return vm;
}

// Shared by approve and deny: collects the input, runs the decision and renders the view or the
// error.
Error RunDecideCmd(Command& cmd, bool approve, const std::string& arg) {
  DecideAsk a;
  a.approve = approve;
  a.name = approve ? "secrets lease approve" : "secrets lease deny";
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  // Captures `a` by reference and uses its name, so a.name has to be set before the first failure
  // can occur.
  auto fail = [&](const Error& e) { return EmitSyncError(*r, uf, a.name, ClassifyLeaseError(a.name, e)); };
  // Runs before the arguments are read and the engine is opened, so a refused caller learns
  // nothing about the lease. It covers deny as well as approve.
  if (Error e = RefuseSelfApproval(cmd, a.name, "(no ref)")) return fail(e);
  a.leaseID = std::string(strutil::TrimSpace(arg));
  // Trimmed because codes are usually pasted. A code of blanks alone becomes empty and is reported
  // as missing.
  a.code = std::string(strutil::TrimSpace(cmd.Flags().GetString("code").value_or("")));
  // --only and --ttl are registered on approve alone, so they are looked up only there.
  if (approve) {
    a.only = cmd.Flags().GetStringArray("only").value_or(std::vector<std::string>{});
    a.ttl = std::string(strutil::TrimSpace(cmd.Flags().GetString("ttl").value_or("")));
  }
  auto vm = RunLeaseDecide(cmd, a, uf);
  if (!vm.ok()) return fail(vm.error());
  return r->Render(*vm);
}

// A wrong word count is an invalid invocation (2).
cmdtree::PositionalArgs ExactlyOneLease() { return cmdtree::UsageError(cmdtree::ExactArgs(1)); }

// The flags shared by the approver commands; both are registered from each command's prepare
// callback.
void LeaseRemoteFlags(Command& c) {
  flags::RegisterUniversal(c);
  RegisterBackendFlag(c);
}

// --- list, revoke, seal-key ---

Error RunListCmd(Command& cmd) {
  constexpr const char* name = "secrets lease list";
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto opened = OpenApprover(cmd, name);
  // Errors from opening are emitted as they are, since OpenApprover was given the command's name;
  // errors from the lease call itself go through ClassifyLeaseError.
  if (!opened.ok()) return EmitSyncError(*r, uf, name, opened.error());
  // Without --all the flag reads as false, and ListLeases does the filtering.
  auto rows = secretsync::ListLeases(cmd.Context(), *opened->engine,
                                     cmd.Flags().GetBool("all").value_or(false));
  if (!rows.ok()) return EmitSyncError(*r, uf, name, ClassifyLeaseError(name, rows.error()));
  LeaseListVM vm;
  for (const secretsync::LeaseRow& row : *rows) vm.leases.push_back({row});
  return r->Render(vm);
}

// Sends one revoke and reports the state that comes back. It asks for no confirmation, in line
// with the "none" in the command's agent contract.
Error RunRevokeCmd(Command& cmd, const std::string& arg) {
  constexpr const char* name = "secrets lease revoke";
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto opened = OpenApprover(cmd, name);
  if (!opened.ok()) return EmitSyncError(*r, uf, name, opened.error());
  LeaseRevokeVM vm;
  // The trimmed id is kept in the view and used for the call, so what is reported is exactly what
  // was sent.
  vm.leaseID = std::string(strutil::TrimSpace(arg));
  auto state = secretsync::RevokeLease(cmd.Context(), *opened->engine, vm.leaseID);
  if (!state.ok()) return EmitSyncError(*r, uf, name, ClassifyLeaseError(name, state.error()));
  vm.state = *state;
  return r->Render(vm);
}

// Resolves the sync environment and opens the engine directly, where list and revoke go through
// OpenApprover.
Error RunSealKeyCmd(Command& cmd) {
  constexpr const char* name = "secrets lease seal-key";
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto env = ResolveSyncEnv(cmd);
  if (!env.ok()) return EmitSyncError(*r, uf, name, env.error());
  auto opened = Ops().openEngine(cmd.Context(), SyncRequest(cmd, name), *env);
  if (!opened.ok()) return EmitSyncError(*r, uf, name, opened.error());
  auto info = secretsync::LeaseSealKey(cmd.Context(), *opened->engine);
  if (!info.ok()) return EmitSyncError(*r, uf, name, ClassifyLeaseError(name, info.error()));
  LeaseSealKeyVM vm;
  vm.vaultID = info->VaultID;
  vm.keyEpoch = info->KeyEpoch;
  vm.fingerprint = info->Fingerprint;
  // The approver id is this device's own, so the sandbox should be given the output from the
  // device that will answer its request.
  vm.deviceID = opened->engine->cfg.DeviceID;
  return r->Render(vm);
}

}  // namespace

// Builds either command from one body; the flag picks the texts, the contract and the extra flags.
std::unique_ptr<Command> NewLeaseApproveCmd(bool approve) {
  auto cmd = approve ? NewLeaf("approve <lease-id> --code CODE", "Seal the requested secrets to a sandbox's lease")
                     : NewLeaf("deny <lease-id> --code CODE", "Deny a sandbox's lease request");
  cmd->Args = ExactlyOneLease();
  // Captures by value, since the callback runs long after this function has returned. args[0]
  // exists because the argument rule above demands exactly one word.
  cmd->Run = [approve](Command& c, const std::vector<std::string>& args) {
    return RunDecideCmd(c, approve, args[0]);
  };
  cmd->SetPrepare([approve](Command& c) {
    help::HelpSpec spec;
    if (approve) {
      spec.Details =
          "Open the lease request <lease-id> under the full lease code the sandbox printed (a "
          "request whose code differs is refused: it is not the one your sandbox made), show the "
          "variables, the secrets they name, the purpose and the lifetime, and after confirmation "
          "read those secrets from this device's store and seal them to the sandbox's one-time "
          "lease key with a grant signed by this device. --only approves a subset, and --ttl "
          "shortens the collection window. A sealed value it has collected cannot be taken back.\n\n"
          "Each approved secret is written to the audit ledger before anything is sent. Only a "
          "human owner or editor device can answer. The command refuses to run when an agent is "
          "among its parent processes.";
      spec.Examples = {"zv secrets lease approve <lease-id> --code <lease-code>",
                       "zv secrets lease approve <lease-id> --code <lease-code> --only STRIPE_KEY "
                       "--ttl 15m --yes"};
    } else {
      spec.Details =
          "Open the lease request <lease-id> under the lease code the sandbox printed, and answer "
          "it with a deny signed by this device. The sandbox receives no values. The command "
          "refuses to run when an agent is among its parent processes.";
      spec.Examples = {"zv secrets lease deny <lease-id> --code <lease-code>"};
    }
    spec.Effects =
        "Signs one grant with this device's key and sends it to the vault server. The first "
        "answer wins. An approve first writes one audit-ledger row per approved secret.";
    spec.ExitCodes = LeaseExitCodes();
    // Only approve declares a confirmation, matching RunLeaseDecide, where a deny never asks. The
    // kinds must stay equal to those set on the view there.
    spec.Agent = LeaseContract(true, approve ? "destructive" : "reversible", approve ? "yes" : "none",
                               "always", "always", approve ? "secrets.lease.approve" : "secrets.lease.deny");
    LeaseRemoteFlags(c);
    c.Flags().String("code", "", "", "The full lease code the sandbox printed");
    if (approve) {
      // Needed by approve alone, because ReadLeaseValues is where aliases are followed and a deny
      // never gets that far.
      RegisterAliasesPathFlag(c);
      c.Flags().StringArray("only", "", {},
                            "Approve only this variable (repeatable); default all requested");
      c.Flags().String("ttl", "", "", "Shorter collection window than the sandbox asked for (e.g. 15m)");
    }
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

// Takes no positional arguments; the one flag of its own is --all, which RunListCmd looks up by
// that name.
std::unique_ptr<Command> NewLeaseListCmd() {
  auto cmd = NewLeaf("list", "List your account's lease requests");
  cmd->Args = cmdtree::NoArgs();
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunListCmd(c); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "List the account's lease requests, newest first: id, sandbox key, state and expiry. "
        "What a request asks for is sealed; only `lease approve` with its lease code opens it.";
    spec.Examples = {"zv secrets lease list", "zv secrets lease list --all --json"};
    spec.Effects = "Read-only. Sends one request to the vault server.";
    spec.ExitCodes = LeaseExitCodes();
    spec.Agent = LeaseContract(false, "read-only", "none", "always", "always", "secrets.lease.list");
    LeaseRemoteFlags(c);
    c.Flags().Bool("all", "", false, "Include answered, fetched, revoked and expired leases");
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

// The id is checked only for being a single word; whether such a lease exists is found out by the
// revoke call, and an unknown one ends with exit code 3.
std::unique_ptr<Command> NewLeaseRevokeCmd() {
  auto cmd = NewLeaf("revoke <lease-id>", "Close a lease before the sandbox fetches it");
  cmd->Args = ExactlyOneLease();
  cmd->Run = [](Command& c, const std::vector<std::string>& args) { return RunRevokeCmd(c, args[0]); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    // The note on "--" matters because an id with a leading dash would otherwise be parsed as a
    // flag.
    spec.Details =
        "Close a pending or approved lease and delete its sealed values on the server, so the "
        "sandbox can no longer fetch them. A lease the sandbox already fetched cannot be clawed "
        "back. An id that starts with \"-\" goes after \"--\".";
    spec.Examples = {"zv secrets lease revoke <lease-id>"};
    spec.Effects = "Closes one lease on the vault server.";
    spec.ExitCodes = LeaseExitCodes();
    spec.Agent = LeaseContract(true, "reversible", "none", "always", "always", "secrets.lease.revoke");
    LeaseRemoteFlags(c);
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

// Gives the person on the approving device the values to carry to the sandbox by hand, so the
// sandbox does not have to take them from the vault server.
std::unique_ptr<Command> NewLeaseSealKeyCmd() {
  auto cmd = NewLeaf("seal-key", "Print the vault id, seal-key fingerprint and approver id a sandbox pins");
  cmd->Args = cmdtree::NoArgs();
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunSealKeyCmd(c); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Print, from this device's verified sync state, the vault id, the fingerprint of the "
        "vault's current seal key and this device's id. Give all three to the sandbox as `lease "
        "request --vault <id> --seal-key-fp <fp> --approver <device-id>`; it then refuses a "
        "substituted seal key and a grant signed by any other device. The fingerprint changes "
        "when the vault key is rotated.";
    spec.Examples = {"zv secrets lease seal-key", "zv secrets lease seal-key --json"};
    spec.Effects = "Read-only and offline: reads the local sync state and keystore.";
    spec.ExitCodes = LeaseExitCodes();
    // Network and auth are "never" here, unlike the other lease commands in this group of approver
    // tools; a change that makes RunSealKeyCmd contact the server must change this line and the
    // Effects text.
    spec.Agent = LeaseContract(false, "read-only", "none", "never", "never", "secrets.lease.seal_key");
    LeaseRemoteFlags(c);
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
