// The grants store: the user's standing answers to "may this agent binary
// receive this secret for this project and purpose (and program)?", kept in
// <home>/secrets/grants.json. A block always wins; an allow may be limited
// in uses, in time and in destination hosts; a grant recorded on a
// repository-wide slot answers every worktree of that repository.
//
// The checks bind agents that go through zv. The file is the user's own:
// code running as the same user can edit it, so it is no defence against
// arbitrary same-user programs.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "secrets/secrets/exectarget.h"
#include "secrets/secrets/profile.h"

namespace zv::secrets {

inline constexpr std::string_view kDefaultProject = "default";

struct GrantScope {
  std::string Ref, Project, Fingerprint, Purpose;
  ExecTarget Exec;
  bool operator==(const GrantScope&) const = default;
  // Ref in NFC, fingerprint and exec hash trimmed and lower-cased.
  GrantScope Normalized() const;
};

struct Grant {
  GrantScope Scope;
  std::string AgentLabel;
  std::string State;  // "allow" or "block"
  Time CreatedAt{};
  std::optional<Time> ExpiresAt;
  std::string CreatedBy;
  int64_t UsesRemaining = 0;  // 0: unlimited within the window
  std::vector<std::string> AllowedHosts;

  bool Expired(Time now) const { return ExpiresAt && !(now < *ExpiresAt); }
  bool HostAllowed(std::string_view host) const;
  bool RestrictsHosts(Time now) const;
};

const Error& ErrGrantsCorrupt();  // "secrets: grants file is corrupt"

// "allow", "block", "ask", or (consuming only) "host_blocked".
enum class Decision { kAllow, kBlock, kAsk, kHostBlocked };
std::string_view DecisionText(Decision d);

using GrantAcceptor = std::function<bool(const Grant&)>;

struct ConsumeResult {
  Decision decision = Decision::kAsk;
  bool repo_wide = false;  // the allow came from a repository-wide row
};

struct RekeyResult {
  int Moved = 0, Merged = 0, Conflicted = 0;
};

// A synced policy's reading by the resolver: a grant must be younger than
// max_age_s, and with fresh_only it must be a single-use allow approved in
// the last 10 minutes.
struct PolicyLimits {
  bool governed = false;
  int64_t max_age_s = 0;
  bool fresh_only = false;
  bool Accepts(const Grant& g, Time now) const;
};
inline constexpr int64_t kFreshApprovalWindowS = 600;

// Which fields of the nearest allow on the same secret differ from a
// request.
struct GrantMismatch {
  std::vector<std::string> Fields;
  std::vector<std::string> Details;
  bool IsZero() const { return Fields.empty(); }
  std::string Summary() const;
  std::string AuditContext() const;
};
// The refusal wrapped with its explanation (unwraps to the refusal).
Error NewNearMissError(const Error& refusal, const GrantMismatch& mismatch);
const GrantMismatch* AsNearMissError(const Error& err);

class GrantsStore {
 public:
  // Empty path: <home>/secrets/grants.json.
  static Result<GrantsStore> Open(const std::string& path = {});
  const std::string& Path() const { return path_; }

  Result<Decision> Check(const ctx::Context& ctx, const GrantScope& scope) const;
  Result<Decision> CheckAccepting(const ctx::Context& ctx, const GrantAcceptor& accept, const GrantScope& scope) const;
  // Decides under the lock and spends one use of a limited allow.
  Result<ConsumeResult> ConsumeMatching(const ctx::Context& ctx, std::string_view host, const GrantAcceptor& accept,
                                        const GrantScope& scope) const;
  Result<std::vector<Grant>> List(const ctx::Context& ctx) const;
  // Stores a grant, replacing the one with the same scope, decision and
  // kind (limited or not); an allow shares its host list across the scope.
  Error Record(const ctx::Context& ctx, Grant g) const;
  Result<int> Revoke(const ctx::Context& ctx, const GrantScope& scope) const;
  Result<int> RevokeAllForAgent(const ctx::Context& ctx, std::string_view fingerprint) const;
  Result<RekeyResult> Rekey(const ctx::Context& ctx, std::string_view from, std::string_view to) const;
  // The nearest allow on the scope's ref that misses it; a zero mismatch
  // when an allow answers.
  Result<GrantMismatch> NearestAllowMismatch(const ctx::Context& ctx, const PolicyLimits& limits, Time now,
                                             const GrantScope& scope) const;

 private:
  struct Document {
    std::vector<Grant> grants;
  };
  Result<Document> Load() const;
  Error Save(const Document& doc) const;
  // Runs change under the lock; saves when it reports a change.
  Error Mutate(const ctx::Context& ctx, const std::function<Result<bool>(Document&)>& change) const;
  Result<std::vector<Grant>> Live(const ctx::Context& ctx) const;

  std::string path_;
  std::chrono::nanoseconds lock_timeout_ = std::chrono::seconds(20);
};

Error ValidateGrant(const Grant& g);
// The scope's members at the top level of a grant or pending row: "ref",
// "project", "fingerprint", "purpose" and "exec" (left out when zero).
void PutScopeJSON(json::Object& o, const GrantScope& s);
GrantScope ScopeFromJSON(const json::Value& v);
// A grant as the grants file and the listings carry it.
json::Value GrantToJSON(const Grant& g);
// The grant project of a directory: its ZV project's folder, else "default".
std::string DiscoverGrantProject(const ctx::Context& ctx, const std::string& dir);
// The repository-wide slot of a project, or "" when it has none.
std::string RepoSlotOrEmpty(std::string_view project);

}  // namespace zv::secrets
