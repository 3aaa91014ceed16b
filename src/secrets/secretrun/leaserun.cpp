// `secrets run --lease=<id>`: the sandbox's half of a lease. The grant is
// fetched once and the lease state deleted right after, before the grant
// is even verified: a fetched grant cannot be fetched again, so the state
// has no further use and a second run must fail. Values go only into the
// one program's environment and are struck out of its output; nothing is
// written to the store, the ledger or zv's own output.
#include "secrets/secretrun/leaserun.h"

#include <unistd.h>

#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/procx/procx.h"
#include "secrets/secrets/remediation.h"
#include "secrets/secretsync/leasestate.h"
#include "secrets/secretsync/syncerror.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1lease/lease.h"

extern char** environ;

namespace zv::secretrun {

namespace {

namespace zl = zvv1lease;

// Collect matches this text and the next against the error chain to decide that a lease is
// finished. If the wording drifts from what the client reports, the failure counts as temporary
// and the state stays on disk.
constexpr const char* kNoLease = "secretsync: the vault server has no lease with that id for this sandbox";
constexpr const char* kNotFetchable =
    "secretsync: the lease cannot be fetched (still pending, already fetched, revoked or expired)";

// Holds the decoded key strings for the whole of RunLease and overwrites them on each return path
// after they are filled.
struct ClearedKeys {
  std::string Secret, Seed;
  ~ClearedKeys() {
    ::explicit_bzero(Secret.data(), Secret.size());
    ::explicit_bzero(Seed.data(), Seed.size());
  }
};

struct ClearedPayload {
  std::optional<zl::LeasePayload> P;
  ~ClearedPayload() {
    if (P) P->Clear();
  }
};

struct ClearedEnv {
  std::vector<std::string> Entries;
  ~ClearedEnv() {
    for (std::string& s : Entries) ::explicit_bzero(s.data(), s.size());
  }
};

// Milliseconds since the epoch from the request's own clock, the one that also decides the
// deadline, so both time checks of a run agree.
int64_t NowMS(const LeaseRunRequest& req) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(req.Now().time_since_epoch()).count();
}

// The first member the run needs that the command left unset, or null.
const char* UnsetMember(const LeaseRunRequest& req) {
  // The table's order decides which missing member is named when several are. RunLease relies on
  // the first row later, when it reads Argv[0].
  const std::pair<bool, const char*> needed[] = {
      {!req.Argv.empty(), "program"}, {req.Out != nullptr, "program output"}, {req.Err != nullptr, "program error output"},
      {bool(req.StateDir), "lease state folder"}, {bool(req.Now), "clock"},
      {bool(req.OpenSandbox), "sandbox opening"}, {bool(req.Classify), "failure classification"},
  };
  for (const auto& [set, name] : needed)
    if (!set) return name;
  return nullptr;
}

// The sandbox's lease run from an open state on.
class LeaseRun {
 public:
  // Keeps references to the context, the request and its Fail, so all three must outlive the
  // object; the folder and the state are its own copies.
  LeaseRun(const ctx::Context& ctx, const LeaseRunRequest& req, std::string dir, secretsync::LeaseState state)
      : ctx_(ctx), req_(req), fail_(req.Fail), dir_(std::move(dir)), state_(std::move(state)) {}

  // A classified failure of a lease operation.
  Error LeaseError(const Error& err) {
    // The classified message may already begin with "secrets run: ", which Fail adds itself. The
    // prefix is cut here, so "secrets run: no lease" goes on as "no lease", with the classified
    // error kept in the chain. The exit code is taken before the cut.
    Error c = req_.Classify(err);
    const int code = secretsync::SyncExitCode(c);
    const std::string prefix = "secrets run: ";
    const std::string& m = c.Message();
    Error inner = m.rfind(prefix, 0) == 0 ? Error::Wrapping(m.substr(prefix.size()), {c}) : c;
    return fail_(code, inner);
  }

  // Deletes the state and ends the sandbox's session.
  void Retire() {
    (void)secretsync::DeleteLeaseState(dir_, state_.LeaseID);
    // The state file goes first and a failed deletion is ignored, so the session is ended either
    // way.
    sb_.Revoke(ctx_);
  }

  // Keeps a session the token source renewed meanwhile, for the next run.
  void KeepRenewedSession() {
    auth::Session now = sb_.Session();
    const std::string stored = state_.Session ? state_.Session->Token : "";
    // Nothing is written when there is no session or its token equals the stored one; a state
    // without a session compares as an empty token.
    if (now.Token.empty() || now.Token == stored) return;
    secretsync::LeaseState again = state_;
    again.Session = now;
    (void)secretsync::SaveLeaseState(dir_, std::move(again));
  }

  // Must succeed before Collect, Retire or KeepRenewedSession, which all use sb_. A failure here
  // leaves the state on disk, because nothing has been fetched yet.
  Error Open(const ClearedKeys& keys) {
    auto sb = req_.OpenSandbox(state_, keys.Seed);
    if (!sb.ok()) return fail_(5, sb.error());
    sb_ = std::move(sb).value();
    return {};
  }

  // Status, then the one fetch; the fetched grant.
  Result<zvv1::Value> Collect(const std::string& lease_id) {
    auto st = sb_.Client->Status(ctx_, lease_id);
    if (!st.ok()) {
      // A lease the server doesn't know has no later use, so its state is removed. Any other
      // failure keeps the state, with a renewed session if there is one, and the run can be
      // repeated.
      if (secretsync::ChainHasMessage(st.error(), kNoLease)) {
        Retire();
      } else {
        KeepRenewedSession();
      }
      return LeaseError(st.error());
    }
    // Waiting is no failure of the lease: the state stays, and exit code 8 tells the caller to run
    // again after approval.
    if (st->State == "pending") {
      KeepRenewedSession();
      const std::string code = LeaseCode();
      return fail_(8, Error::New(fmt::format(
                          "lease {} is waiting for approval: zv secrets lease approve {} --code {}",
                          lease_id, lease_id, code)));
    }
    // "denied" goes on to the fetch like "allowed", so that RunLease reports a denial from the
    // opened grant, with its approver, and not from the server's status word. Other states end the
    // lease here; the word comes from the server and is escaped for display.
    if (st->State != "allowed" && st->State != "denied") {
      Retire();
      return fail_(3, Error::New(fmt::format("lease {} is {} and cannot be used; request a new one",
                                             lease_id, secrets::EscapeDisplayText(st->State))));
    }
    auto grant = sb_.Client->Fetch(ctx_, lease_id);
    if (!grant.ok()) {
      if (secretsync::ChainHasMessage(grant.error(), kNotFetchable) || secretsync::ChainHasMessage(grant.error(), kNoLease)) {
        Retire();
      } else {
        KeepRenewedSession();
      }
      return LeaseError(grant.error());
    }
    Retire();
    return grant;
  }

 private:
  std::string LeaseCode() const {
    // The code is computed from the request stored in the state. If that fails, a placeholder
    // keeps the approval hint readable.
    auto wire = zvv1::ParseJSON(json::Compact(state_.Request));
    auto code = wire.ok() ? zl::LeaseRequestDigest(*wire) : Result<std::string>(wire.error());
    return code.ok() ? *code : "<lease code>";
  }

  const ctx::Context& ctx_;
  const LeaseRunRequest& req_;
  const RunFail& fail_;
  std::string dir_;
  secretsync::LeaseState state_;
  LeaseRunSandbox sb_;
};

}  // namespace

// Goes from refusals that cost nothing to the one fetch that can't be repeated. Exit codes: 1 for
// an unset member, 2 for wrong usage, 3 for an expired or unusable lease, 5 for a local failure, 6
// for a refusal, 8 while approval is pending; classified failures bring their own.
Error RunLease(const ctx::Context& ctx, const LeaseRunRequest& in) {
  if (!in.Fail) return Error::New("secrets run: the lease run has no way to report a failure; nothing was run");
  const RunFail& fail = in.Fail;
  if (const char* unset = UnsetMember(in))
    return fail(1, Error::New(fmt::format("the lease run has no {}; nothing was read or run", unset)));
  if (!in.EnvPairs.empty() || !in.BundlePath.empty())
    return fail(2, Error::New("--lease is not combined with --env or --bundle: the lease names the variables"));
  if (Error e = secretsync::ValidLeaseID(in.LeaseID)) return fail(2, e);
  const std::string event = env::Get("GITHUB_EVENT_NAME");
  if (env::Get("GITHUB_ACTIONS") == "true" && UntrustedCIEvents().count(event))
    return fail(6, Error::New(fmt::format("refusing to open a lease under the {} event: it runs with secrets "
                                          "while the code may come from an untrusted pull request",
                                          event)));
  auto dir = in.StateDir();
  if (!dir.ok()) return fail(5, dir.error());
  auto state = secretsync::LoadLeaseState(*dir, in.LeaseID);
  if (!state.ok()) {
    Error c = in.Classify(state.error());
    // Classification supplies only the exit code here; the message shown is that of the load error
    // itself.
    return fail(secretsync::SyncExitCode(c), state.error());
  }
  auto wire = state->Wire();
  if (!wire.ok()) return fail(5, wire.error());
  auto deadline = state->Deadline();
  if (!deadline.ok()) return fail(5, deadline.error());
  // The deadline itself already counts as expired: a deadline of 12:00:00 refuses a run at exactly
  // 12:00:00. The state is removed without contacting the server.
  if (in.Now() >= *deadline) {
    (void)secretsync::DeleteLeaseState(*dir, in.LeaseID);
    return fail(3, Error::New(fmt::format("lease {} expired", in.LeaseID)));
  }
  // The program and the working directory are settled before the fetch, so a mistyped program name
  // doesn't use up the lease.
  auto found = procx::LookPath(in.Argv[0]);
  if (!found.ok())
    return fail(2, Error::New(fmt::format("program {} not found on PATH", strutil::Quote(in.Argv[0]))));
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd))
    return fail(5, Error::New(fmt::format("read the working directory: {}", std::strerror(errno))));
  auto decoded = state->Keys();
  if (!decoded.ok()) return fail(5, decoded.error());
  ClearedKeys keys{std::move(decoded->first), std::move(decoded->second)};
  const std::vector<std::string> vars = state->Vars;
  const std::vector<std::string> approvers = state->Approvers;

  LeaseRun run(ctx, in, *dir, *state);
  if (Error e = run.Open(keys)) return e;
  auto grant = run.Collect(in.LeaseID);
  if (!grant.ok()) return grant.error();

  ClearedPayload payload;
  {
    // The grant is checked against what the local state recorded: the request, the variable names
    // and the approvers. None of these expectations are taken from the server's answer.
    auto opened = zl::OpenLeaseGrant(keys.Secret, *grant, wire->JSONValue(), NowMS(in), vars,
                                     std::optional<std::vector<std::string>>(approvers));
    if (!opened.ok()) {
      Error e = Error::Wrapping(fmt::format("the lease grant did not verify ({}), so nothing was delivered",
                                            zvv1::CodeOf(opened.error())),
                                {opened.error()});
      return fail(6, e.WithSync("lease_grant_rejected"));
    }
    // The decision is read only after the grant has opened, so an unverified answer can't be
    // reported as a denial.
    if (opened->Grant.Decision == "deny")
      return fail(6, Error::New(fmt::format("lease {} was denied by device {}", in.LeaseID,
                                            opened->Grant.Approver))
                         .WithSync("lease_denied"));
    payload.P = std::move(opened->Payload);
  }
  std::map<std::string, age::SecretBytes> values;
  std::set<std::string> leased;
  if (payload.P)
    for (const zl::PayloadSecret& s : payload.P->Secrets) {
      values[s.Var] = age::SecretBytes(s.Value_);
      leased.insert(strutil::ToUpper(s.Var));
    }
  ClearedEnv env;
  for (char** p = environ; p && *p; ++p) {
    std::string_view entry(*p);
    // Inherited variables are matched without regard to case: a leased "DB_PASS" also removes
    // "db_pass=old". An entry without '=' is compared as a whole.
    if (leased.count(strutil::ToUpper(entry.substr(0, entry.find('='))))) continue;
    env.Entries.emplace_back(entry);
  }
  if (payload.P)
    for (const zl::PayloadSecret& s : payload.P->Secrets) env.Entries.push_back(s.Var + "=" + s.Value_);
  auto code = RunFoundProgram(ctx, *found, in.Argv, cwd, env.Entries, in.Out, in.Err, values);
  if (!code.ok()) return fail(5, code.error());
  // The program's own status bypasses Fail, so it gets no "secrets run: " message and becomes the
  // exit code as it is.
  if (*code != 0) return ChildExitError(*code);
  return {};
}

}  // namespace zv::secretrun
