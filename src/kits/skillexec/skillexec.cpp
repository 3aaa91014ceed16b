/*
 * Takes an installed skill tree, named by identity and digest, to a run in the exec broker, and
 * maps failures to exit codes. BrokerRun resolves the home and working directories, has
 * LockedOrigins look the tree up in the project and global locks, adds a secret source and a
 * release-state check, and hands everything to execbroker::Run. Refusals raised on the way are
 * built by Classified, so they already carry an exit code and an envelope code; ClassifyExec
 * leaves those alone and derives codes for the rest. Nothing is kept between calls, and what
 * differs per caller arrives in ExecDeps.
 */
#include "kits/skillexec/skillexec.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/execbroker/execsecrets.h"
#include "core/skillsource/errors.h"
#include "core/vendrasource/client.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/store.h"
#include "install/skilltree/identity.h"
#include "platform/fsutil/file.h"
#include "platform/userenv/userenv.h"

namespace zv::skillexec {
namespace {

using execbroker::Origin;
using execbroker::RunResult;
using json::Value;

std::string Q(std::string_view s) { return strutil::Quote(s); }

// Keeps the cause's message as the visible text and chains the cause underneath, so the codes are
// added without hiding what failed.
Error Classified(int code, std::string json, const Error& cause) {
  return Error::Wrapping(cause.Message(), {cause}).WithExitCode(code).WithJSONCode(std::move(json));
}
Error Usagef(std::string text) { return RequestRefusal(Error::New(std::move(text))); }
Error Violation(const Error& cause) { return Classified(7, "security_violation", cause); }


// Reduces a lock record to the origins worth a release check. One vendra source is enough to drop
// the others: sources "local" and "vendra" give a single vendra origin. The result is never empty,
// which LockedOrigins relies on to tell "installed" from "not installed".
std::vector<Origin> OriginsOf(const skillstate::Object& record, const std::string& identity) {
  std::vector<Origin> out;
  const std::vector<skillstate::Object> sources = skillstate::Lock::Sources(record);
  for (const skillstate::Object& s : sources) {
    if (s.Str("provider") != "vendra") continue;
    // A source without a release object still counts as a vendra origin, with empty version and
    // host.
    const Value* rel = s.Get("release");
    std::string version, host;
    if (rel != nullptr && rel->is_object()) {
      version = rel->GetString("version");
      host = rel->GetString("host");
    }
    out.push_back({"vendra", identity, version, host});
  }
  // Reached only when no source is vendra. The first source's provider stands for the record, and
  // "local" is used when there is no source or its provider is blank.
  if (out.empty()) {
    const std::string first = sources.empty() ? "" : sources.front().Str("provider");
    out.push_back({first.empty() ? "local" : first, identity, "", ""});
  }
  return out;
}

// Adds origins not yet in the list, comparing all four fields. The same release recorded in both
// locks appears once, while the same identity and version from two hosts stays as two origins.
void MergeOrigins(std::vector<Origin>* into, const std::vector<Origin>& more) {
  for (const Origin& o : more) {
    bool seen = false;
    for (const Origin& h : *into)
      seen = seen || (h.Provider == o.Provider && h.Identity == o.Identity && h.Version == o.Version && h.Host == o.Host);
    if (!seen) into->push_back(o);
  }
}

// The release-state check over the registry source; none without an opener
// or with the registry switched off.
execbroker::StateCheck StateChecker(const ExecDeps& deps) {
  if (!deps.Open) return nullptr;
  // A Status converts to true when it holds an error, so this returns no check when the registry
  // requirement fails.
  if (deps.RequireVendra && deps.RequireVendra()) return nullptr;
  // The opener is copied into the lambda so that the check does not refer to deps after this
  // function returns. It opens the source anew for each check.
  ProviderOpener open = deps.Open;
  return [open](const ctx::Context& ctx, const std::string& digest,
                     const Origin& o) -> Result<execbroker::StateAnswer> {
    auto src = open();
    if (!src.ok()) return Errorf("the Vendra source cannot be opened; check its configuration: {}", src.error().Message());
    // CheckRelease is called on the concrete client, so another kind of provider is refused here
    // as unsupported. The raw pointer stays valid because src holds the provider until the lambda
    // returns.
    auto* client = dynamic_cast<vendrasource::Client*>(src->get());
    if (client == nullptr)
      return skillsource::Wrap(skillsource::kCodeUnsupported, {}, "the Vendra source cannot check a release state");
    skillsource::Reference ref{o.Identity, o.Version, digest, false, o.Host, false};
    ZV_ASSIGN_OR_RETURN(vendrasource::ReleaseCheck check, client->CheckRelease(ctx, ref));
    return execbroker::StateAnswer{check.Yanked, check.Offline, check.Degraded, check.DeclaredScripts};
  };
}

}  // namespace

// The steps run from cheapest refusal to the run itself: a disabled exec stops before any path is
// resolved, and a tree in neither lock stops before the secret source is built.
Result<std::pair<RunResult, Error>> BrokerRun(const ctx::Context& ctx, const ExecDeps& deps, bool interactive, io::Writer& prompts, execbroker::RunRequest req) {
  ZV_TRY_STATUS(execbroker::RequireEnabled());
  auto home = deps.Home ? deps.Home() : userenv::Home();
  if (!home.ok()) return home.error();
  const std::string cleanHome = pathx::Clean(*home);
  Result<std::string> cwd = deps.Getwd ? deps.Getwd() : pathx::Abs(".");
  if (!cwd.ok()) return cwd.error();
  // Overwrites whatever origins the caller put in the request, so the broker sees only what the
  // locks record.
  ZV_ASSIGN_OR_RETURN(req.Origins, LockedOrigins(deps, cleanHome, *cwd, req.Project, req.Identity, req.TreeDigest));
  SecretStoreOpener storeOpener = deps.SecretStore;
  io::Writer* promptTo = &prompts;
  // A missing SecretStore is not an error at this point; the opener reports it when it is called.
  // The lambda holds a pointer to prompts, so that writer must outlive the run.
  execbroker::StoreOpener open = [storeOpener, interactive, promptTo](const ctx::Context& x)
      -> Result<std::unique_ptr<secrets::Store>> {
    if (!storeOpener) return Error::New("no secrets store is configured for skill runs in this build");
    return storeOpener(x, interactive, *promptTo);
  };
  auto source = execbroker::ExecSecrets::New(cleanHome, *cwd, open);
  if (!source.ok())
    return Violation(Errorf("exec.secret_unavailable: the secrets grant file cannot be opened: {}", source.error()));
  execbroker::RunDeps rd;
  rd.LookPath = deps.LookPath;
  rd.Probe = deps.Probe;
  rd.Backends = deps.Backends;
  rd.StateCheck = StateChecker(deps);
  rd.Elevated = deps.Elevated;
  rd.Now = deps.Now;
  rd.Secrets = std::shared_ptr<execbroker::SecretSource>(std::move(*source));
  return execbroker::Run(ctx, cleanHome, req, std::move(rd));
}

// Splits at the last "@sha256:", since the identity itself begins with "@". For "@a/b@sha256:"
// plus 64 hex digits, at is 4, the identity is "@a/b" and the digest starts at index 5, keeping
// its "sha256:" prefix.
std::optional<std::pair<std::string, std::string>> SplitPinnedRef(const std::string& ref) {
  if (ref.empty() || ref[0] != '@') return std::nullopt;
  const size_t at = ref.rfind("@sha256:");
  if (at == std::string::npos || at == 0) return std::nullopt;
  const std::string identity = ref.substr(0, at), digest = ref.substr(at + 1);
  if (skilltree::ValidateIdentity(identity)) return std::nullopt;
  // 71 is the 7 characters of "sha256:" plus 64 digits. Uppercase hex is refused, so a digest has
  // one spelling.
  const bool hex = digest.size() == 71 && std::all_of(digest.begin() + 7, digest.end(), [](char ch) {
                     return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
                   });
  if (!hex) return std::nullopt;
  return std::make_pair(identity, digest);
}

Result<std::pair<std::string, std::string>> ParseExecRef(const std::string& ref) {
  auto split = SplitPinnedRef(ref);
  if (!split)
    return Usagef(fmt::format(
        "invalid reference {}: exec needs a pinned reference @publisher/slug@sha256:<64 lowercase hex>; versions, "
        "tags and ranges are refused",
        Q(ref)));
  return *split;
}

// Any scope other than "project" loads the global lock from home and ignores dir. A project lock
// must match the roots register by project identity, path and raw content, so an edit made by hand
// is refused. A lock with empty raw content skips that comparison.
Result<skillstate::Lock> LoadScopeLock(const std::string& home, const std::string& dir, std::string_view scope) {
  if (scope != "project") return skillstate::LoadLock(home, skillstate::kGlobalLockPath, scope);
  ZV_ASSIGN_OR_RETURN(skillstate::Roots roots, skillstate::LoadRoots(home));
  ZV_ASSIGN_OR_RETURN(std::string identity, skillstore::IdentityOf(dir));
  ZV_ASSIGN_OR_RETURN(skillstate::Lock lock, skillstate::LoadLock(dir, skillstate::kProjectLockPath, scope));
  if (!lock.Raw().empty() && !roots.Trusted(identity, skillstate::kProjectLockPath, lock.Raw()))
    return Errorf("{}/{} is not recorded with this content in the roots register; zv never acts on project skill "
                  "state it did not write",
                  dir, skillstate::kProjectLockPath);
  return lock;
}

// Looks for the project lock in exactly one directory, --project or else cwd, without climbing to
// parents. Both locks are searched and their origins merged, project first.
Result<std::vector<Origin>> LockedOrigins(const ExecDeps& deps, const std::string& home, const std::string& cwd,
                                          const std::string& project, const std::string& identity,
                                          const std::string& digest) {
  const LockLoader load = deps.LoadLock ? deps.LoadLock : LockLoader(LoadScopeLock);
  std::string candidate;
  if (!project.empty()) {
    auto abs = pathx::IsAbs(project) ? Result<std::string>(pathx::Clean(project)) : pathx::Abs(project);
    if (!abs.ok()) return RequestRefusal(Errorf("--project {} cannot be resolved: {}", Q(project), abs.error()));
    candidate = *abs;
  } else {
    candidate = cwd;
  }
  std::vector<Origin> out;
  // An absent project lock is normal and skips this step; any other failure to inspect it ends the
  // run with exit 7 instead of falling through to the global lock.
  auto present = fsutil::LstatIfPresent(candidate + "/" + std::string(skillstate::kProjectLockPath));
  if (!present.ok()) return Violation(Errorf("the project lock cannot be inspected: {}", present.error()));
  if (present->has_value()) {
    auto lock = load(home, candidate, "project");
    if (!lock.ok()) return Violation(Errorf("exec.state_refused: the project lock cannot be trusted: {}", lock.error()));
    // The lookup takes identity and digest together, so a record of the same skill with another
    // digest does not satisfy the request.
    if (const skillstate::Object* rec = lock->Find(identity, digest)) MergeOrigins(&out, OriginsOf(*rec, identity));
  }
  auto global = load(home, cwd, "global");
  if (!global.ok()) return Violation(Errorf("exec.state_refused: the global lock cannot be read: {}", global.error()));
  if (const skillstate::Object* rec = global->Find(identity, digest)) MergeOrigins(&out, OriginsOf(*rec, identity));
  if (out.empty())
    return Violation(Error::New(fmt::format(
        "exec.state_refused: {}@{} is not installed in the project or global lock; install it first, nothing is "
        "fetched implicitly",
        identity, digest)));
  return out;
}

Error RequestRefusal(const Error& cause) { return Classified(2, "validation_failed", cause); }

// Needs both codes on the error itself to pass it through unchanged; with only one of them set,
// both are derived again from the table.
Error ClassifyExec(const Error& err) {
  if (err.Own().exit_code && err.Own().json_error_code) return err;
  static const std::map<std::string, std::pair<int, std::string>> kCodes = {
      {"exec.disabled", {2, "validation_failed"}},
      {"exec.request_denied", {2, "validation_failed"}},
      {"exec.manifest_invalid", {2, "validation_failed"}},
      {"exec.interpreter_unavailable", {2, "validation_failed"}},
      {"schema.unsupported_version", {2, "validation_failed"}},
      {"source.not_found", {5, "not_found"}},
      {"exec.entrypoint_undeclared", {5, "not_found"}},
      {"store.corrupt", {7, "security_violation"}},
      {"exec.not_granted", {7, "security_violation"}},
      {"exec.offline_stale", {7, "security_violation"}},
      {"exec.state_refused", {7, "security_violation"}},
      {"exec.sandbox_failed", {7, "security_violation"}},
      {"exec.secret_exposed", {7, "security_violation"}},
      {"exec.grants_invalid", {7, "security_violation"}},
      {"exec.policy_refused", {7, "security_violation"}},
      {"exec.elevated_refused", {7, "security_violation"}},
      {"exec.snapshot_refused", {7, "security_violation"}},
      {"exec.capability_changed", {7, "security_violation"}},
      {"exec.secret_unavailable", {7, "security_violation"}},
      {"exec.sandbox_unsupported", {7, "security_violation"}},
      {"exec.redaction_unavailable", {7, "security_violation"}},
  };
  std::string code = execbroker::CodeOf(err);
  // The store's own code is consulted only when the broker finds none, and only for a corrupt
  // store.
  if (code.empty() && skillstore::CodeOf(err) == "store.corrupt") code = "store.corrupt";
  auto it = kCodes.find(code);
  // A code missing from the table becomes exit 1, "unknown". A new broker code therefore needs an
  // entry above to get a more specific exit.
  if (it == kCodes.end()) return Classified(1, "unknown", err);
  return Classified(it->second.first, it->second.second, err);
}

// Extends the broker's JSON in place. Provenance reads like "@a/b@sha256:… entrypoint build via
// none" when no backend was chosen, and outputDir appears only if the run produced outputs and a
// directory was given.
json::Value NewExecData(const std::string& outputDir, const RunResult& result) {
  Value data = execbroker::RunResultJSON(result);
  json::Object& o = data.as_object();
  o.Set("untrusted", true);
  o.Set("provenance", fmt::format("{}@{} entrypoint {} via {}", result.Identity, result.TreeDigest,
                                  result.EntrypointName, result.Decision.Backend.empty() ? "none" : result.Decision.Backend));
  if (!result.Outputs.empty() && !outputDir.empty()) o.Set("outputDir", outputDir);
  return data;
}

}  // namespace zv::skillexec
