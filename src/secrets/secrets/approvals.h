// Approval requests and answers. A release that no grant covers prompts
// nobody (an agent has no terminal to ask on): the resolver files a request
// in <home>/secrets/pending.json and fails closed; an operator answers it
// later, which records a grant or a denial and clears the request. Agents
// that ask again and again are slowed by a throttle that counts their
// requests in the audit ledger.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secrets/audit.h"
#include "secrets/secrets/grants.h"

namespace zv::secrets {

const Error& ErrInvalidPendingRequest();  // "secrets: invalid pending request"
const Error& ErrPendingCorrupt();         // "secrets: pending file is corrupt"
const Error& ErrFreshApprovalRequired();  // over ErrInvalidGrant

struct PendingRequest {
  GrantScope Scope;
  std::string AgentLabel, SessionID;
  bool FreshApproval = false;
  Time FirstSeen{}, LastSeen{};
  int64_t Count = 0;
};

class PendingStore {
 public:
  // Empty path: <home>/secrets/pending.json.
  static Result<PendingStore> Open(const std::string& path = {});
  const std::string& Path() const { return path_; }
  Error Record(const ctx::Context& ctx, PendingRequest req) const;
  Result<std::vector<PendingRequest>> List(const ctx::Context& ctx) const;
  // Removes every request of the scope (the file is written even when none
  // was removed).
  Result<int> Resolve(const ctx::Context& ctx, const GrantScope& scope) const;

  std::function<Time()> now = [] { return std::chrono::system_clock::now(); };

 private:
  Result<std::vector<PendingRequest>> Load() const;
  Error Save(const std::vector<PendingRequest>& reqs) const;
  Error WithLock(const ctx::Context& ctx, const std::function<Error()>& body) const;
  std::string path_;
  std::chrono::nanoseconds lock_timeout_ = std::chrono::seconds(20);
};

Error ValidatePending(const PendingRequest& r);

enum class ApprovalStage { kAudit, kGrant, kResolve };
std::string_view ApprovalStageText(ApprovalStage s);
struct ApprovalFailure {
  ApprovalStage stage;
};
const ApprovalFailure* AsApprovalError(const Error& err);

struct ApprovalOutcome {
  std::string Answer;
  std::optional<Time> ExpiresAt;
  bool SingleUse = false;
  std::string Project;  // the repository-wide slot, when one was used
};

struct ApprovalRecorder {
  const GrantsStore* Grants = nullptr;
  const PendingStore* Pending = nullptr;
  AuditSink* Audit = nullptr;
  std::string Source = "cli";
  std::string CreatedBy, Context;
  bool RepoWide = false;
  std::function<Time()> now = [] { return std::chrono::system_clock::now(); };

  // answer: "deny", "once", "ttl" or "persist".
  Result<ApprovalOutcome> Apply(const ctx::Context& ctx, std::string_view answer, std::chrono::seconds ttl,
                                const PendingRequest& req) const;
};

struct RateLimitPolicy {
  std::chrono::nanoseconds Window{0};
  int64_t Max = 0;
  std::chrono::nanoseconds Cooldown{0};
  bool Enforced() const { return Max > 0 && Window.count() > 0; }
};
// The commands' policy: 12 requests per minute, then five minutes' rest.
inline const RateLimitPolicy kCommandThrottlePolicy{std::chrono::seconds(60), 12, std::chrono::seconds(300)};

struct Admission {
  bool Admitted = false;
  std::chrono::nanoseconds RetryAfter{0};
};

// Decides one approval request and writes its row (as "approval_pending"
// when admitted, "rate_limited" when refused).
class ApprovalThrottle {
 public:
  virtual ~ApprovalThrottle() = default;
  virtual Result<Admission> Admit(const ctx::Context& ctx, AuditRecord rec) = 0;
};

class LedgerThrottle : public ApprovalThrottle {
 public:
  LedgerThrottle(operationalstore::Service* svc, RateLimitPolicy policy, std::function<Time()> now = {});
  Result<Admission> Admit(const ctx::Context& ctx, AuditRecord rec) override;

 private:
  operationalstore::Service* svc_;
  RateLimitPolicy policy_;
  std::function<Time()> now_;
};

class HomeThrottle : public ApprovalThrottle {
 public:
  static Result<HomeThrottle> New(const std::string& home, RateLimitPolicy policy);
  Result<Admission> Admit(const ctx::Context& ctx, AuditRecord rec) override;
  std::function<Time()> now = [] { return std::chrono::system_clock::now(); };

 private:
  std::string home_;
  RateLimitPolicy policy_;
  std::chrono::nanoseconds lease_wait_ = std::chrono::seconds(2);
};

}  // namespace zv::secrets
