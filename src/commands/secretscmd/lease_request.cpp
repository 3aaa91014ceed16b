// `zv secrets lease request`: the sandbox asks for named secrets. The
// options are all checked before anything is written or sent; the lease
// keys are made fresh, kept in a 0600 state file until the run fetches the
// grant, and never printed.
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/lease_common.h"
#include "commands/secretscmd/run.h"
#include "commands/secretscmd/sync_enable.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_open.h"
#include "commands/secretscmd/sync_views.h"
#include "platform/registryurl/registryurl.h"
#include "secrets/secrets/remediation.h"
#include "secrets/secretsync/leasestate.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1lease/lease.h"

namespace zv::secretscmd {

namespace {

namespace zl = zvv1lease;
using std::chrono::seconds;

// Passed to the error helpers of this command, so its failures carry the same command path
// whichever step they come from.
constexpr const char* kName = "secrets lease request";
// Sent as the request's window and also formatted into the help text below, so changing it here
// keeps both in step. It is separate from the TTL, which counts from approval.
constexpr auto kApprovalWindow = std::chrono::minutes(30);
constexpr auto kPollEvery = std::chrono::seconds(5);

// Flag values as typed; only the vault id has been trimmed. Nothing here may be relied on until
// LeaseSubjectFrom has accepted it.
struct LeaseRequestOptions {
  std::string vault, vaultOrigin, ttl, purpose, sealKeyFP;
  std::vector<std::string> pairs, approvers;
  bool wait = false;
};

// What LeaseSubjectFrom yields once the options have passed: the subject to be requested, with the
// TTL already parsed into whole seconds.
struct LeaseSubjectAsked {
  zl::LeaseSubject subject;
  seconds ttl{0};
};

// The length 71 is 7 characters of "sha256:" plus 64 hex digits, and checking it first keeps
// substr(7) in range. Upper case digits are refused, so a fingerprint has one accepted spelling.
bool IsSealKeyFP(std::string_view fp) {
  if (fp.size() != 71 || fp.rfind("sha256:", 0) != 0) return false;
  for (char c : fp.substr(7))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Sixteen bytes are 128 bits, which need 22 base64 characters (132 bits) without padding. The
// decoded size is checked too, so text of the right length that does not decode to 16 bytes is
// refused.
bool IsID16(std::string_view text) {
  if (text.size() != 22) return false;
  auto raw = zvv1::B64Decode(text);
  return raw.ok() && raw->size() == 16;
}

// The parsed duration is counted in nanoseconds, so a remainder after dividing by 1'000'000'000
// means a fraction of a second. For example, 1.5 s leaves 500'000'000 and is refused, while 90 s
// leaves 0 and goes on to the range check, whose two limits are inclusive. Unparsable, fractional
// and out-of-range text share one error.
Result<seconds> LeaseTTL(const std::string& text) {
  const Error bad = Error::New("--ttl must be whole seconds from 1m to 24h, e.g. 30m or 2h");
  auto d = timefmt::ParseDuration(strutil::TrimSpace(text));
  if (!d.ok() || d->count() % 1'000'000'000 != 0) return bad;
  const seconds s = std::chrono::duration_cast<seconds>(*d);
  if (s.count() < zl::kMinTTLS || s.count() > zl::kMaxTTLS) return bad;
  return s;
}

// The first refusal of the options, in the order a user fixes them.
Result<LeaseSubjectAsked> LeaseSubjectFrom(const LeaseRequestOptions& o) {
  if (strutil::TrimSpace(o.vault).empty()) return Error::New("--vault ID is required");
  ZV_ASSIGN_OR_RETURN(std::vector<RunBinding> pairs, ParseBindings(o.pairs, zl::kMaxVars, "--secret"));
  // The lease pattern is applied to the variable name after the general parsing of bindings. The
  // error quotes only the variable, not the secret reference beside it.
  for (const RunBinding& b : pairs)
    if (!zl::VarNamePattern(b.env))
      return Error::New(
          fmt::format("--secret {}: a lease variable is upper case letters, digits and _", b.env));
  // The limit counts characters, not bytes: 200 two-byte characters take 400 bytes and still pass.
  if (strutil::RuneCount(o.purpose) > 200)
    return Error::New("--purpose is longer than 200 characters");
  ZV_ASSIGN_OR_RETURN(seconds ttl, LeaseTTL(o.ttl));
  LeaseSubjectAsked asked;
  for (const RunBinding& b : pairs) asked.subject.Secrets.push_back({b.env, b.ref});
  asked.subject.Purpose = o.purpose;
  asked.ttl = ttl;
  // The subject is turned into its JSON form and parsed back, purely to run the parser's own rules
  // on it before any key is made or request sent. The parsed copy is dropped; asked.subject is
  // what gets returned.
  if (auto checked = zl::ParseLeaseSubject(asked.subject.JSONValue()); !checked.ok())
    return Errorf("the request is not valid: {}", checked.error());
  // An empty pin is accepted here; WarnUnpinnedLease speaks up about it later. Only a pin that was
  // given must be well formed.
  if (!o.sealKeyFP.empty() && !IsSealKeyFP(o.sealKeyFP))
    return Error::New("--seal-key-fp takes sha256:<64 lowercase hex>");
  for (const std::string& a : o.approvers)
    if (!IsID16(a))
      return Error::New(fmt::format("--approver {} is not a device id", strutil::Quote(a)));
  return asked;
}

// The two pins are independent, so a run can print neither warning, one or both. They go to
// standard error, also with JSON output, and a failed write is ignored because a warning must not
// stop the request.
void WarnUnpinnedLease(Command& cmd, const LeaseRequestOptions& o) {
  io::Writer& err = cmd.ErrOrStderr();
  if (o.sealKeyFP.empty())
    (void)err.Write(
        "warning: secrets lease request: no --seal-key-fp, so the seal key the vault server "
        "returns is trusted; pin the one `zv secrets lease seal-key` prints on your device\n");
  if (o.approvers.empty())
    (void)err.Write(
        "warning: secrets lease request: no --approver, so a grant signed by any device the "
        "vault server vouches for is accepted and a hostile server could supply values of its "
        "own; pin the device id `zv secrets lease seal-key` prints on your device\n");
}

// One view model serves both a request that returns at once and one that waited. The waited flag
// selects the text lines and the exit result, while the JSON has the same shape either way and
// shows the outcome through state.
class LeaseRequestVM : public SyncLinesVM {
 public:
  std::string Kind() const override { return "secrets.lease.request"; }
  json::Value Data() const override {
    json::Array vs, as;
    for (const std::string& v : vars) vs.push_back(v);
    for (const std::string& a : approvers) as.push_back(a);
    json::Object o;
    o.Set("lease_id", leaseID)
        .Set("lease_code", code)
        .Set("vault_id", vaultID)
        .Set("state", state)
        .Set("expires_at", expiresAt)
        .Set("ttl_s", ttlSeconds)
        .Set("vars", std::move(vs))
        .Set("seal_key_fp", sealKeyFP);
    // The key is left out when no approver was pinned, so a JSON reader must treat a missing
    // approvers field as "none given" rather than expect an empty array.
    if (!approvers.empty()) o.Set("approvers", std::move(as));
    return o;
  }
  std::vector<std::string> Lines() const override {
    if (waited) {
      if (state == "denied") return {fmt::format("Lease {} was denied.", leaseID)};
      if (state == "allowed")
        return {fmt::format("Lease {} was approved; run: zv secrets run --lease={} -- PROGRAM",
                            leaseID, leaseID)};
      // Reached for a state other than the two handled above, such as a lease still pending when
      // the window closed. The text comes from the server, so it is escaped before being shown.
      return {fmt::format("Lease {} is {} and was not answered.", leaseID,
                          secrets::EscapeDisplayText(state))};
    }
    return RequestLines();
  }
  // Kept apart from Lines so that a waiting run can print these instructions before it starts to
  // poll; the approver needs the code while the command is still blocked.
  std::vector<std::string> RequestLines() const {
    return {
        fmt::format("Lease {} requested for {} (collectable for {} once approved).", leaseID,
                    strutil::Join(vars, ", "), timefmt::FormatDuration(seconds(ttlSeconds))),
        "Lease code: " + code,
        fmt::format("On one of your devices, before {}, run:", expiresAt),
        fmt::format("  zv secrets lease approve {} --code {}", leaseID, code),
        fmt::format("Then here: zv secrets run --lease={} -- PROGRAM", leaseID),
        "Seal key: " + sealKeyFP,
    };
  }
  // Exit after rendering: 0, or the quiet failure of an unapproved wait.
  Error Exit() const {
    // Without --wait, a pending lease counts as success. After a wait, only "allowed" does;
    // "denied" gives code 6 and any other state code 3, both under the lease_denied kind.
    if (!waited || state == "allowed") return {};
    Error e = SyncErrorText(kName, state == "denied" ? 6 : 3, "lease_denied",
                            fmt::format("lease {} is {}", leaseID, state));
    return Quietly(e);
  }

  // SendLeaseRequest fills these from the server's answer and the checked options. WaitForLease
  // later changes only state and waited.
  std::string leaseID, code, vaultID, state, expiresAt, sealKeyFP;
  int64_t ttlSeconds = 0;
  std::vector<std::string> vars, approvers;
  bool waited = false;
};

// Clears the key material when the scope ends, so the early returns in RunLeaseRequest need no
// cleanup of their own. The state file must therefore be written while this object is alive.
struct ClearedKeys {
  zl::LeaseKeys keys;
  ~ClearedKeys() { keys.Clear(); }
};

// Polls until an answer or the end of the approval window.
Error WaitForLease(Command& cmd, LeaseSandboxHandle& sb, const std::string& dir,
                   int64_t expires_ms, LeaseRequestVM& vm) {
  const ctx::Context& ctx = cmd.Context();
  // The first status call is made at once; the pause comes only before later ones. Cancelling
  // during a pause returns its error and leaves the state file in place.
  for (bool first = true;; first = false) {
    if (!first)
      if (Error e = Ops().waitOrCancel(ctx, kPollEvery)) return e;
    auto st = sb.client->Status(ctx, vm.leaseID);
    if (!st.ok()) {
      // The case is recognised by its message text, so this string has to stay identical to the
      // one secretsync produces. Only then are the state file and the session dropped; after
      // another failure, such as a broken connection, the lease may still be live and its state is
      // kept.
      if (ChainHasMessage(st.error(),
                          "secretsync: the vault server has no lease with that id for this sandbox")) {
        (void)secretsync::DeleteLeaseState(dir, vm.leaseID);
        sb.tokens->Revoke(ctx);
      }
      return st.error();
    }
    vm.state = st->State;
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               LeaseNow().time_since_epoch())
                               .count();
    // The deadline is tested after the status call, so at least one answer is read even if the
    // window is already over. With a 5 s pause, an expiry 2 s after one poll is noticed at the
    // next, about 3 s late.
    if (vm.state != "pending" || now_ms >= expires_ms) break;
  }
  vm.waited = true;
  // The window closed without an answer, so the saved keys and the session have no further use. An
  // allowed lease must keep its state file, since the later run collects the grant with it.
  if (vm.state != "allowed" && vm.state != "denied") {
    (void)secretsync::DeleteLeaseState(dir, vm.leaseID);
    sb.tokens->Revoke(cmd.Context());
  }
  return {};
}

// Steps from the token on: every failure is classified by the caller.
Result<LeaseRequestVM> SendLeaseRequest(Command& cmd, const LeaseRequestOptions& o,
                                        const LeaseSubjectAsked& asked,
                                        const std::string& registry, const std::string& origin,
                                        const std::string& dir, zl::LeaseKeys& keys,
                                        LeaseSandboxHandle& sb, bool json_mode) {
  const ctx::Context& ctx = cmd.Context();
  ZV_ASSIGN_OR_RETURN(std::string account, sb.tokens->Account(ctx));
  secretsync::LeaseRequestOptions ro;
  ro.Keys = keys;
  ro.Account = account;
  ro.Subject = asked.subject;
  ro.TTL = asked.ttl;
  ro.Window = kApprovalWindow;
  ro.SealKeyPin = o.sealKeyFP;
  ro.Now = LeaseNow();
  auto sent = sb.client->RequestLease(ctx, ro);
  // The request's own key field is cleared as soon as the call returns, on success and failure
  // alike. The keys parameter stays intact because the state file below still needs it.
  ro.Keys.Clear();
  if (!sent.ok()) {
    // No state file exists yet, so nothing later could use or end this session; it is revoked
    // before the error goes back.
    sb.tokens->Revoke(ctx);
    return sent.error();
  }
  // The request is written as canonical JSON and decoded again, so the state file stores the
  // request the server call returned rather than one rebuilt from the options.
  ZV_ASSIGN_OR_RETURN(std::string wire, zvv1::CJSONString(sent->Request.JSONValue()));
  ZV_ASSIGN_OR_RETURN(json::Value wire_json, json::Decode(wire));

  secretsync::LeaseState st;
  st.LeaseID = sent->LeaseID;
  st.VaultID = o.vault;
  st.VaultOrigin = origin;
  st.Registry = registry;
  st.Account = account;
  st.Request = std::move(wire_json);
  st.Vars = asked.subject.Vars();
  st.Approvers = o.approvers;
  st.SealKeyFP = sent->SealKeyFP;
  // These two values are what must outlive this process: the keys in memory are cleared when
  // RunLeaseRequest returns. They go into the state file and not into the view model, which is
  // what gets printed.
  st.LeaseSecret = zvv1::B64Encode(keys.LeaseSecret);
  st.RequestSeed = zvv1::B64Encode(keys.RequestSeed);
  // A session is stored only if it has a token; otherwise the field stays at its default.
  if (auth::Session s = sb.tokens->Session(); !s.Token.empty()) st.Session = s;
  // The server already holds the request at this point, but without the saved keys its grant could
  // not be opened here. The command therefore fails before showing a lease code that someone might
  // approve in vain.
  if (Error e = secretsync::SaveLeaseState(dir, std::move(st)))
    return CommandError(Errorf("{}; the request on the server will expire unused", e), 5);

  LeaseRequestVM vm;
  vm.leaseID = sent->LeaseID;
  vm.code = sent->Digest;
  vm.vaultID = o.vault;
  vm.state = sent->State;
  vm.expiresAt = LeaseTimeText(sent->ExpiresAt);
  vm.ttlSeconds = asked.ttl.count();
  vm.vars = asked.subject.Vars();
  vm.sealKeyFP = sent->SealKeyFP;
  vm.approvers = o.approvers;
  if (o.wait) {
    // The instructions go to standard error, leaving standard output for the final result. In JSON
    // mode they are skipped, so the lease code appears only in the object rendered after the wait.
    if (!json_mode) ZV_TRY_STATUS(WriteLines(cmd.ErrOrStderr(), vm.RequestLines()));
    ZV_TRY_STATUS(WaitForLease(cmd, sb, dir, sent->Request.ExpiresAt, vm));
  }
  return vm;
}

// A flag that cannot be read becomes an empty value instead of an error; LeaseSubjectFrom then
// decides which empty values are acceptable.
LeaseRequestOptions ReadOptions(Command& cmd) {
  auto& f = cmd.Flags();
  LeaseRequestOptions o;
  o.vault = std::string(strutil::TrimSpace(f.GetString("vault").value_or("")));
  o.vaultOrigin = f.GetString("vault-origin").value_or("");
  o.ttl = f.GetString("ttl").value_or("");
  o.purpose = f.GetString("purpose").value_or("");
  o.sealKeyFP = f.GetString("seal-key-fp").value_or("");
  o.pairs = f.GetStringArray("secret").value_or(std::vector<std::string>{});
  o.approvers = f.GetStringArray("approver").value_or(std::vector<std::string>{});
  o.wait = f.GetBool("wait").value_or(false);
  return o;
}

// A failure of a local step: its own code when it carries one, else 5.
Error LocalFailure(const Error& e) { return CommandError(Errorf("{}: {}", kName, e), 5); }

// The order matters: options, origin and state directory are settled before keys are made, and
// keys before the sandbox is opened, because opening it takes the request seed. A bad option thus
// ends with code 2 before anything touches the disk or the network.
Error RunLeaseRequest(Command& cmd) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return EmitSyncError(*r, uf, kName, e); };
  const LeaseRequestOptions o = ReadOptions(cmd);
  auto asked = LeaseSubjectFrom(o);
  if (!asked.ok()) return fail(SyncError(kName, 2, "", asked.error()));
  WarnUnpinnedLease(cmd, o);
  const std::string registry = registryurl::Resolve("");
  auto origin = SyncVaultOrigin(kName, registry, o.vaultOrigin);
  if (!origin.ok()) return fail(SyncError(kName, 2, "", origin.error()));
  auto dir = LeaseStateDir();
  if (!dir.ok()) return fail(LocalFailure(dir.error()));
  int swept = 0;
  if (Error e = secretsync::SweepLeaseStates(*dir, LeaseNow(), swept)) return fail(LocalFailure(e));
  // From here on the keys exist, and every return below runs the ClearedKeys destructor.
  ClearedKeys keys{zl::GenerateLeaseKeys()};
  auto sb = OpenLeaseSandbox(registry, *origin, o.vault, keys.keys.RequestSeed, auth::Session{});
  if (!sb.ok()) return fail(SyncError(kName, 2, "", sb.error()));
  auto vm = SendLeaseRequest(cmd, o, *asked, registry, *origin, *dir, keys.keys, *sb, uf.JSON);
  if (!vm.ok()) return fail(ClassifyLeaseError(kName, vm.error()));
  // The result is rendered before the exit status is worked out, so a denied or unanswered wait
  // still prints its lease before the command fails.
  if (Error e = r->Render(*vm)) return e;
  if (Error e = vm->Exit()) return fail(e);
  return {};
}

}  // namespace

std::unique_ptr<Command> NewLeaseRequestCmd() {
  auto cmd = NewLeaf("request --vault ID --secret VAR=REF [--secret VAR=REF ...] --ttl D",
                     "Ask a person to lend this sandbox named secrets");
  cmd->Args = cmdtree::NoArgs();
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunLeaseRequest(c); };
  // The flags registered in this callback must keep the names and types that ReadOptions asks for;
  // a mismatch would surface there only as an empty value.
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Each --secret VAR=REF asks for the vault item REF in the environment variable VAR. --ttl "
        "(1m to 24h) bounds only how long after approval this sandbox may collect and open the "
        "grant, not how long a program keeps the values.\n\n"
        "The request is sealed to the vault's seal key, so the server never learns REF. "
        "--seal-key-fp pins that key, and a mismatch sends nothing. --approver pins the device "
        "ids allowed to answer; without it a hostile server could sign a grant itself and "
        "deliver values it chooses. A request without both pins warns on standard error.\n\n"
        "The command prints the lease id and the full lease code for the approver. The request "
        "waits " +
        timefmt::FormatDuration(kApprovalWindow) +
        " for an answer. The lease and request keys stay in a 0600 file under the Zolvane home "
        "until the lease is used or expires.\n\n"
        "It signs in with the CLI session: an e-mail sign-in, or an API key (`zv login "
        "--api-key-stdin`) exchanged for a session bound to this lease's own key.";
    spec.Examples = {
        "zv secrets lease request --vault <vault-id> --seal-key-fp sha256:<hex> --approver "
        "<device-id> --secret STRIPE_KEY=stripe-live --ttl 1h --purpose deploy",
        "zv secrets lease request --vault <vault-id> --seal-key-fp sha256:<hex> --approver "
        "<device-id> --secret DB_URL=prod-db --ttl 30m --wait",
    };
    spec.Effects =
        "Creates one lease request on the vault server and one 0600 state file. Prints no value "
        "or key.";
    spec.ExitCodes = LeaseExitCodes();
    spec.Agent =
        LeaseContract(true, "reversible", "none", "always", "always", "secrets.lease.request");
    flags::RegisterUniversal(c);
    auto& f = c.Flags();
    f.String("vault", "", "", "Vault id (shown by `zv secrets lease seal-key` on your device)");
    f.String("vault-origin", "", "", "Vault server origin for a local or test deployment");
    f.StringArray("secret", "", {},
                  "VAR=REF: ask for secret REF in environment variable VAR (repeatable)");
    f.String("ttl", "", "", "How long after approval the grant can be collected (1m..24h)");
    f.String("purpose", "", "", "Why the sandbox needs them, shown to the approver");
    f.String("seal-key-fp", "", "", "Pin the vault's seal key (sha256:<hex>)");
    f.StringArray("approver", "", {},
                  "Device id allowed to answer (repeatable); others are refused");
    f.Bool("wait", "", false, "Wait for the answer before exiting");
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
