/*
 * Shared parts of the secrets commands for deciding who gets which value. One group turns flags
 * into the exact things a grant is bound to: agent fingerprint, program, project, expiry and
 * hosts. Another keeps an agent from answering its own request: DetectAgentAbove looks at the
 * process ancestry, and RefuseAgent writes the audit row and builds the refusal.
 * NewResolverWithStore wires the stores into a resolver, and ExitCodeForResolve maps resolve
 * errors to exit codes. CallerHook and CallerFolderHook hand out process-wide functions by
 * reference, so a replacement stays in force until it is put back.
 */
#include "commands/secretscmd/access.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "commands/secretscmd/sync_open.h"
#include "cli/diagview/errorview.h"
#include "cli/render/envelope.h"
#include "platform/env/env.h"
#include "secrets/secrets/aliases.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/grantscope.h"
#include "secrets/secrets/index.h"
#include "secrets/secrets/manifest.h"
#include "secrets/secrets/remediation.h"

namespace zv::secretscmd {

using secrets::EscapeDisplayText;

// --- files ---

void RegisterTrustPathFlag(Command& cmd) {
  cmd.Flags().String("trust-path", "", "", "Override the trust file path (test/dev only)").Hidden = true;
}

// --- the agent ---

std::vector<std::string> ValidFingerprints(const secrets::TrustEntry& entry) {
  std::vector<std::string> out;
  for (const std::string& fp : entry.Fingerprints())
    if (secrets::FingerprintValid(fp)) out.push_back(fp);
  return out;
}

std::string DescribePinnedBinaries(const secrets::TrustEntry& entry) {
  std::vector<std::string> parts;
  for (const secrets::TrustedBinary& b : entry.Binaries) {
    // Uses the same validity test as ValidFingerprints, since the user is to copy one of these
    // values into --agent. Paths are escaped because they are printed.
    std::string fp = secrets::NormalizeFingerprint(b.Hash);
    if (!secrets::FingerprintValid(fp)) continue;
    parts.push_back((b.Path.empty() ? std::string("(any path)") : EscapeDisplayText(b.Path)) + " " + fp);
  }
  return strutil::Join(parts, "; ");
}

// Accepts a full fingerprint first and consults the trust file only for a name. A name counts only
// if exactly one valid fingerprint is pinned under it, as a guess between two binaries could grant
// to the wrong one. Unusable input ends with code 2, an unreadable trust file with 5. The adapter
// label stays empty when a fingerprint was given.
Result<AgentChoice> ResolveAgentFlag(Command& cmd, const std::string& label, const std::string& raw,
                                     bool offer_request) {
  auto fail = [&](std::string msg) {
    if (offer_request)
      msg +=
          "; or skip the grant: let the agent run `zv secrets run` (or `zv secrets request`), which files a "
          "request, and answer it with `zv secrets approve`";
    return CommandError(Error::New(fmt::format("{}: {}", label, msg)), 2);
  };
  std::string trimmed(strutil::TrimSpace(raw));
  std::string norm = secrets::NormalizeFingerprint(trimmed);
  if (secrets::FingerprintValid(norm)) return AgentChoice{norm, ""};
  // A broken fingerprint such as `sha256:12ab` is caught here; the next test would otherwise take
  // its colon for a path.
  if (trimmed.empty() || strutil::HasPrefix(strutil::ToLower(trimmed), "sha256:"))
    return fail(fmt::format(
        "--agent must name a pinned adapter (e.g. --agent claude) or its full sha256:<64 hex> fingerprint, "
        "which `zv secrets trust <adapter> --json` prints, got {}",
        strutil::Quote(raw)));
  if (trimmed.find_first_of("/\\:") != std::string::npos)
    return fail(fmt::format("--agent takes an adapter name such as claude, not a path; got {}", strutil::Quote(raw)));
  auto path = cmd.Flags().GetString("trust-path");
  if (!path.ok()) return CommandError(Errorf("{}: read --trust-path flag: {}", label, path.error()), 5);
  auto allow = secrets::AdapterAllowlist::Load(*path);
  if (!allow.ok()) return CommandError(Errorf("{}: {}", label, allow.error()), 5);
  // An entry with no valid fingerprint falls through to the loop below, which explains how to pin
  // one.
  if (const secrets::TrustEntry* entry = allow->Entry(secrets::NormalizeAdapterName(trimmed))) {
    std::vector<std::string> fps = ValidFingerprints(*entry);
    if (fps.size() == 1) return AgentChoice{fps[0], entry->Adapter};
    if (fps.size() > 1)
      return fail(fmt::format(
          "{} trusts {} binaries with different fingerprints, so its name does not pick one; pass --agent with "
          "the full fingerprint of the binary you mean: {}",
          strutil::Quote(trimmed), fps.size(), DescribePinnedBinaries(*entry)));
  }
  std::vector<std::string> known = allow->Adapters();
  std::sort(known.begin(), known.end());
  for (const std::string& k : known)
    if (strutil::ToLower(k) == strutil::ToLower(trimmed))
      return fail(fmt::format(
          "{} has no pinned fingerprint yet; pin it with `zv secrets trust {} --refresh` in an interactive "
          "terminal, then retry with --agent {}",
          strutil::Quote(trimmed), trimmed, trimmed));
  return fail(fmt::format("--agent {} is neither a sha256:<64 hex> fingerprint nor a known adapter ({})",
                          strutil::Quote(raw), strutil::Join(known, ", ")));
}

// --- the guard ---

CallerIdentifier& CallerHook() {
  static CallerIdentifier hook = [](const ctx::Context& c) { return secrets::ResolveCaller(c); };
  return hook;
}

Error RecordApprovalAudit(const ctx::Context& ctx, const secrets::AuditRecord& rec) {
  auto sink = secrets::HomeAuditSink::New();
  if (!sink.ok()) return sink.error();
  return sink->RecordAll(ctx, {rec}).second;
}

Result<AgentAbove> DetectAgentAbove(Command& cmd, const std::string& label) {
  return DetectAgentAbove(cmd.Context(), label);
}

// `above` is false only when the walk ended without finding a pinned adapter. Identified callers,
// adapters whose path or hash does not match the pin, and unreadable process trees all count as an
// agent above; a failure of another kind is returned as an error. Callers must handle both.
Result<AgentAbove> DetectAgentAbove(const ctx::Context& ctx, const std::string& label) {
  auto id = CallerHook()(ctx);
  AgentAbove a;
  if (id.ok()) {
    a.above = true;
    a.adapter = id->Adapter;
    a.fingerprint = id->Fingerprint;
    a.identified = true;
    return a;
  }
  const Error& err = id.error();
  if (errors::Is(err, secrets::ErrNoPinnedAdapterAboveWrappers()) || errors::Is(err, secrets::ErrParentWalkEnded()))
    return a;
  a.above = true;
  // The refused caller's details are kept for the audit row, but `identified` stays false because
  // the caller was not confirmed.
  if (const secrets::CallerRefusal* refusal = secrets::AsCallerIdentityError(err)) {
    a.fingerprint = refusal->fingerprint;
    a.adapter = refusal->adapter;
  }
  if (errors::Is(err, secrets::ErrCallerPathNotPinned()) || errors::Is(err, secrets::ErrCallerHashMismatch()))
    return a;
  // An unexpected failure stops the command with code 6 instead of counting as no agent.
  if (!errors::Is(err, secrets::ErrCallerUnresolved()))
    return CommandError(
        diagview::Disclose(Errorf(
            "{}: the check that an agent is not answering for itself failed, so nothing was changed; fix the "
            "cause and retry: {}",
            label, err)),
        6);
  // An unreadable process tree is what an agent hiding its ancestry
  // produces, so it is refused like an agent rather than waved on.
  a.adapter.clear();
  // RefuseAgent uses this text instead of its usual reason, as no adapter was actually seen.
  a.unreadable = fmt::format(
      "{}: this host's process tree could not be read ({}), so the check that an agent is not answering for "
      "itself could not run; run this in a terminal you opened yourself",
      label, err.Message());
  return a;
}

Error RefuseAgent(Command& cmd, const std::string& label, const std::string& ref, const AgentAbove& a,
                  const std::string& rule) {
  return RefuseAgent(cmd.Context(), label, ref, a, rule);
}

Error RefuseAgent(const ctx::Context& ctx, const std::string& label, const std::string& ref,
                  const AgentAbove& a, const std::string& rule) {
  std::string reason = a.unreadable;
  if (reason.empty())
    reason = fmt::format("{}: {} is running above this process, and {}; run this in a terminal you opened yourself",
                         label, a.adapter.empty() ? std::string("an agent adapter") : a.adapter, rule);
  secrets::AuditRecord row;
  row.Ref = ref.empty() ? "(no ref)" : ref;
  row.Project = std::string(secrets::kDefaultProject);
  row.Fingerprint = a.fingerprint;
  // Only a confirmed caller's name goes into the row; otherwise the label is left blank and the
  // fingerprint, if there is one, is the only sign of who called.
  row.AgentLabel = a.identified ? a.adapter : "";
  row.Decision = "deny";
  row.Source = "cli";
  row.ErrorCode = "self_approval";
  row.Context = label;
  Error refusal = Error::New(reason);
  // The refusal stands even when the ledger cannot be written; the write error is only added to
  // the message.
  if (Error e = RecordApprovalAudit(ctx, row))
    refusal = Errorf("{} (and the attempt could not be written to the audit ledger: {})", refusal, e.Message());
  return CommandError(diagview::Disclose(refusal), 6);
}

Error RefuseSelfApproval(Command& cmd, const std::string& label, const std::string& ref) {
  return RefuseSelfApproval(cmd.Context(), label, ref);
}

// An empty error means the command may go on, so this has to be called before anything is changed.
Error RefuseSelfApproval(const ctx::Context& ctx, const std::string& label, const std::string& ref) {
  auto a = DetectAgentAbove(ctx, label);
  if (!a.ok()) return a.error();
  if (!a->above) return {};
  return RefuseAgent(ctx, label, ref, *a, "an agent may not answer its own request");
}

// --- exec scope flags ---

void ExecFlags::Register(Command& cmd, const std::string& participle) {
  cmd.Flags().String("exec", "", "",
                     "Program the secret is " + participle +
                         " for, by name on PATH or by path; makes this an exec scope (needs --env)");
  cmd.Flags().String("env", "", "", "Environment variable the program receives the secret in (needs --exec)");
}

ExecFlags ExecFlags::Read(Command& cmd) {
  return ExecFlags{cmd.Flags().GetString("exec").value_or(""), cmd.Flags().GetString("env").value_or("")};
}

namespace {
std::string SearchPath() {
  return env::Get("PATH");
}
}  // namespace

Result<secrets::ResolvedExec> ExecFlags::Resolve(const std::string& label) const {
  if (!IsSet()) return secrets::ResolvedExec{};
  if (program.empty() || env.empty())
    return CommandError(Error::New(fmt::format("{}: --exec and --env go together", label)), 2);
  // A bare name is searched for on the PATH zv itself was started with, so the scope follows the
  // environment of this call.
  auto r = secrets::ResolveExecTarget(program, SearchPath(), env);
  if (!r.ok()) return CommandError(Errorf("{}: {}", label, r.error()), 2);
  // A grant or request for a script that `secrets run` cannot start would
  // never be of use.
  if (Error e = secrets::RefuseUnreachableModules(*r)) return CommandError(Errorf("{}: {}", label, e), 2);
  return r;
}

// Unlike Resolve this demands both flags, and it returns just the path. The variable name is
// checked here because LocateExecPath never sees it.
Result<std::string> ExecFlags::Locate(const std::string& label) const {
  if (program.empty() || env.empty())
    return CommandError(Error::New(fmt::format("{}: --exec and --env go together", label)), 2);
  if (Error e = secrets::ValidateExecEnvName(env)) return CommandError(Errorf("{}: {}", label, e), 2);
  auto p = secrets::LocateExecPath(program, SearchPath());
  if (!p.ok()) return CommandError(Errorf("{}: {}", label, p.error()), 2);
  return p;
}

// Gives `-` without an exec scope, else variable, path and short hash, as in `TOKEN in
// /usr/bin/curl` followed by the hash in brackets. A path with blanks is quoted so that its end
// can be seen.
std::string ExecText(const secrets::ExecTarget& t) {
  if (t.IsZero()) return "-";
  std::string path = EscapeDisplayText(t.Path);
  if (path.find_first_of(" \t") != std::string::npos) path = strutil::Quote(path);
  return fmt::format("{} in {} ({})", t.Env, path, secrets::FingerprintShort(secrets::NormalizeFingerprint(t.Hash)));
}

std::string AgentText(const std::string& fingerprint, const std::string& label) {
  std::string short_fp = secrets::FingerprintShort(fingerprint);
  if (label.empty()) return short_fp;
  return fmt::format("{} ({})", short_fp, EscapeDisplayText(label));
}

// --- project, lifetime, hosts ---

Result<std::string> ResolveProject(const ctx::Context& ctx, const std::string& value) {
  // A blank value falls back to the project of the working folder, and to the default project when
  // that folder cannot be read, for instance because it was deleted.
  if (!strutil::TrimSpace(value).empty()) return secrets::ResolveGrantProject(ctx, strutil::TrimSpace(value));
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return std::string(secrets::kDefaultProject);
  return secrets::DiscoverGrantProject(ctx, buf);
}

CallerFolderReader& CallerFolderHook() {
  static CallerFolderReader hook = [](int pid) { return secrets::ProcessWorkingDir(pid); };
  return hook;
}

// Finds the caller's project from its own working folder and checks the given name against it, so
// naming another project gains an agent nothing. The folder that counts is the caller's, not zv's,
// and one that cannot be read is refused with code 6.
Result<std::string> CallerProject(Command& cmd, const std::string& label, const std::string& named,
                                  const secrets::Identity& caller) {
  const ctx::Context& ctx = cmd.Context();
  auto refuse = [&](std::string why) {
    return CommandError(Error::New(label.empty() ? why : fmt::format("{}: {}", label, why)), 6);
  };
  auto folder = CallerFolderHook()(caller.PID);
  if (!folder.ok())
    return refuse(fmt::format(
        "the project of the calling agent cannot be told, since its working folder cannot be read ({}); nothing "
        "was released",
        folder.error().Message()));
  std::string own = secrets::DiscoverGrantProject(ctx, *folder);
  if (named == own) return own;
  // A `repo:` name passes if the caller's project maps to the same repository slot. The caller's
  // own project is returned, not the name, and a caller in the default project does not get this
  // second chance.
  if (strutil::HasPrefix(named, "repo:") && own != secrets::kDefaultProject) {
    auto slot = secrets::RepoProjectSlot(own);
    if (slot.ok() && *slot == named) return own;
  }
  return refuse(fmt::format(
      "the project named ({}) is not the project the calling agent works in ({}, from its working folder {}); an "
      "agent is released values only for its own project, so nothing was released or requested",
      EscapeDisplayText(named), EscapeDisplayText(own), EscapeDisplayText(*folder)));
}

const char kSameUserLimits[] =
    "What zv cannot stop: a grant bounds which program zv gives a value to, not what other code running as you "
    "can read. Any process running as your user can read every value straight from the keyring over the session "
    "bus, with no zv, grant or ledger row, and sign a CI bundle with a signing key kept there; code loaded into a "
    "granted agent binary (LD_PRELOAD and the like) borrows its grant; a command started outside the agent's "
    "process tree (a detached `setsid -f zv secrets approve`, at, cron, a new ssh login) looks like the "
    "operator; and code that saved copies of the seal key (~/.zolvane/secrets/state.key) and of the files it "
    "seals, or writes a whole new key and seals its own files with it, can put all of them back at once. zv reads "
    "the process tree through one checked /proc with mount crossings refused, so an entry bound over it fails the "
    "walk. A process in a user namespace somebody made (unshare -U, a rootless container) or in a mount namespace "
    "other than the one this home was set up in is refused like an agent, and so is one at the top of a process "
    "namespace that is not the system's, unless you recorded that namespace yourself (`zv secrets namespace "
    "--record`, for a home inside a container): zv records only the system's namespaces on its own, after a walk "
    "that found you. No check inside zv stops code that runs as you and goes around it; keep agents you do not "
    "trust under another account or in a sandbox.";

Result<std::string> RepoProjectSlotOf(const std::string& slot) {
  if (strutil::HasPrefix(slot, "repo:")) return slot;
  auto r = secrets::RepoProjectSlot(slot);
  if (!r.ok())
    return Errorf(
        "--repo needs an ZV project inside a git repository (project {}): {}; run it from a worktree of the "
        "repository, or drop --repo to grant this project only",
        strutil::Quote(slot), r.error());
  return r;
}

namespace {
// Ten years of 365 days; the limit also keeps the seconds computed in ParseGrantTTL far from
// overflow.
constexpr int64_t kMaxTTLDays = 3650;
constexpr std::chrono::seconds kDay{86400};
constexpr std::chrono::seconds kDefaultAllow{24 * 3600};
}  // namespace

// Tries an ordinary duration first, then whole days or weeks. `2w` is matched as n = 2 with 7 days
// a unit and becomes 86400 * 2 * 7 = 1209600 seconds. Both ways keep to the same 3650-day limit.
Result<std::chrono::seconds> ParseGrantTTL(const std::string& text) {
  std::string t(strutil::TrimSpace(text));
  auto exceeds = [&] {
    return Error::New(fmt::format("--ttl {} exceeds the {}d maximum; use --persist for a grant with no expiry",
                                  strutil::Quote(t), kMaxTTLDays));
  };
  auto not_positive = [&] { return Error::New(fmt::format("--ttl must be positive, got {}", strutil::Quote(t))); };
  if (auto d = timefmt::ParseDuration(t); d.ok()) {
    if (d->count() <= 0) return not_positive();
    if (*d > kDay * kMaxTTLDays) return exceeds();
    // Whole seconds: a grant's expiry is not finer than that.
    auto s = std::chrono::duration_cast<std::chrono::seconds>(*d);
    // A positive time below one second, such as 500ms, truncates to 0 and is raised to 1 s so that
    // the grant is not expired from the start.
    return s.count() > 0 ? s : std::chrono::seconds(1);
  }
  static const std::regex kDays(R"(^([0-9]+)\s*(d|day|days|w|week|weeks)$)");
  std::smatch m;
  std::string lower = strutil::ToLower(t);
  if (!std::regex_match(lower, m, kDays))
    return Error::New(
        fmt::format("--ttl must be a positive duration like 12h, 30d, or 2w, got {}", strutil::Quote(t)));
  std::string digits = m[1].str();
  // strtoll does not reset errno on success, so it is cleared for the ERANGE test to speak of this
  // call.
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(digits.c_str(), &end, 10);
  if (errno == ERANGE || n <= 0) return not_positive();
  int64_t unit_days = m[2].str()[0] == 'w' ? 7 : 1;
  // Dividing the limit avoids a multiplication that could overflow. For weeks 3650 / 7 is 521, so
  // `521w` passes and `522w`, 3654 days, is refused.
  if (n > kMaxTTLDays / unit_days) return exceeds();
  return std::chrono::seconds(kDay.count() * static_cast<int64_t>(n) * unit_days);
}

// An empty optional means no expiry. `persist` wins over a given ttl; a blank ttl leaves a block
// without end but limits other states to 24 hours. A ttl that is given applies to a block as well.
Result<std::optional<Time>> ResolveExpiry(Time now, const std::string& ttl, bool persist, const std::string& state) {
  if (persist) return std::optional<Time>{};
  if (strutil::TrimSpace(ttl).empty()) {
    if (state == "block") return std::optional<Time>{};
    return std::optional<Time>{now + kDefaultAllow};
  }
  auto d = ParseGrantTTL(ttl);
  if (!d.ok()) return d.error();
  return std::optional<Time>{now + *d};
}

// The set drops hosts that become equal after normalizing and leaves the rest sorted. One bad host
// fails the whole list.
Result<std::vector<std::string>> NormalizeAllowHosts(const std::vector<std::string>& values) {
  std::set<std::string> hosts;
  for (const std::string& v : values) {
    auto h = secrets::NormalizeAllowedHost(v);
    if (!h.ok()) return Errorf("--allow-host: {}", h.error());
    hosts.insert(*h);
  }
  return std::vector<std::string>(hosts.begin(), hosts.end());
}

// Quotes only when needed, so plain words stay as they are; an empty string becomes `''`, or the
// argument would vanish from the command line.
std::string ShellArg(const std::string& s) {
  if (!s.empty() && s.find_first_of(" \t\n'\"\\$`*?[]{}()&;|<>#!~") == std::string::npos) return s;
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: `it's` becomes `'it'\''s'`.
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// --- the release wiring ---

Result<std::unique_ptr<ReleaseWiring>> NewResolverWithStore(Command& cmd, secrets::Store* store,
                                                            const std::string& session_id) {
  // The resolver is given raw pointers into this object, so the wiring lives on the heap and has
  // to last as long as the resolver is used. `store` is not owned and must outlive both.
  auto w = std::make_unique<ReleaseWiring>();
  auto grants = NewGrantsStore(cmd);
  if (!grants.ok()) return grants.error();
  w->grants.emplace(std::move(grants).value());
  auto audit = secrets::HomeAuditSink::New();
  // A ledger that cannot be opened stops the wiring, so no resolver is built without an audit
  // sink. A throttle that fails to open below is reported as the same error.
  if (!audit.ok()) return Errorf("{}: {}", secrets::ErrAuditLedgerUnavailable(), audit.error().Message());
  w->audit.emplace(std::move(audit).value());
  auto pending = secrets::PendingStore::Open();
  if (!pending.ok()) return pending.error();
  w->pending.emplace(std::move(pending).value());
  auto throttle = secrets::HomeThrottle::New("", secrets::kCommandThrottlePolicy);
  if (!throttle.ok()) return Errorf("{}: {}", secrets::ErrAuditLedgerUnavailable(), throttle.error().Message());
  w->throttle.emplace(std::move(throttle).value());
  // A synced vault policy governs a release once sync is set up here.
  auto gate = NewSyncedPolicyGate(store);
  if (!gate.ok()) return gate.error();
  w->gate = std::move(gate).value();
  w->redactor = std::make_unique<secrets::RedactorSet>();
  auto r = secrets::Resolver::New(store, &*w->grants, &*w->audit, &*w->pending, &*w->throttle, w->redactor.get(),
                                  w->gate.get(), "adapter", session_id);
  if (!r.ok()) return r.error();
  w->resolver = std::move(r).value();
  return w;
}

Result<secrets::FollowedAlias> FollowAliasOf(Command& cmd, secrets::Store& store, const std::string& name) {
  auto aliases = NewAliasStore(cmd);
  if (!aliases.ok()) return aliases.error();
  return secrets::FollowAlias(cmd.Context(), store, *aliases, name);
}

void PersistRedactionManifest(Command& cmd, const ReleaseWiring& w, const std::string& session_id) {
  if (strutil::TrimSpace(session_id).empty()) return;
  if (!w.redactor || w.redactor->Len() == 0) return;
  // Failures only warn: the function returns nothing, so a missing manifest does not change the
  // command's outcome.
  auto warn = [&](const Error& e) {
    (void)cmd.ErrOrStderr().Write(fmt::format(
        "warning: secrets {}: redaction manifest not written; a later diagnostics bundle cannot strike this value: "
        "{}\n",
        cmd.Name(), e.Message()));
  };
  auto dir = secrets::HomeManifestsDir();
  if (!dir.ok()) return warn(dir.error());
  auto written = secrets::PersistManifest(w.redactor.get(), *dir, session_id);
  if (!written.ok()) warn(written.error());
}

int ExitCodeForResolve(const Error& err) {
  if (!err) return 0;
  // Checked from the top, so for an error that wraps several of these the first row decides. What
  // is not listed, such as an unavailable audit ledger, ends with 5.
  const std::pair<const Error*, int> table[] = {
      {&secrets::ErrInvalidRef(), 2},
      {&secrets::ErrNoGrantCovers(), 6},
      {&secrets::ErrBlocked(), 6},
      {&secrets::ErrInvalidGrant(), 6},
      {&secrets::ErrProgramCannotReceive(), 6},
      {&secrets::ErrCallerUnresolved(), 6},
      {&secrets::ErrNoPinnedAdapterAboveWrappers(), 6},
      {&secrets::ErrHostNotAllowed(), 6},
      {&secrets::ErrRefNotFound(), 3},
      {&secrets::ErrAwaitingApproval(), 8},
      {&secrets::ErrTooManyRequests(), 9},
      {&secrets::ErrNoTerminal(), 7},
      {&secrets::ErrPolicyRefused(), 15},
  };
  for (const auto& [target, code] : table)
    if (errors::Is(err, *target)) return code;
  return 5;
}

// --- tables ---

std::string AlignedTable(const term::Theme* t, const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows, size_t value_col) {
  // Widths come from header and rows together, in display columns instead of bytes. A row may be
  // shorter than the header but not longer, since extra cells have no width.
  std::vector<size_t> width(header.size(), 0);
  auto measure = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size() && i < width.size(); ++i)
      width[i] = std::max(width[i], strutil::DisplayWidth(cells[i]));
  };
  measure(header);
  for (const auto& r : rows) measure(r);
  auto line = [&](const std::vector<std::string>& cells, bool head) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
      out += !head && i == value_col ? Styled(t, &term::Theme::Value, cells[i]) : cells[i];
      // Padding is measured on the plain cell because styling can add invisible bytes; with a
      // column width of 5, `ab` is followed by 3 + 2 spaces. The last cell gets none.
      if (i + 1 < cells.size()) out += std::string(width[i] - strutil::DisplayWidth(cells[i]) + 2, ' ');
    }
    if (head) out = Styled(t, &term::Theme::Muted, out);
    return out + "\n";
  };
  std::string out = line(header, true);
  for (const auto& r : rows) out += line(r, false);
  return out;
}

}  // namespace zv::secretscmd
