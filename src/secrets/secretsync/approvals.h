// Remote access approvals, the requesting side: when an agent's access to a
// secret waits for an operator's approval, this device publishes one sealed,
// signed approval request per access scope to the vault, where the user's
// other devices can answer it, and turns a verified signed decision into an
// outcome on a later call.
//
// AwaitAccessApproval takes one step per call and never waits: it reads the
// held entry, then polls the row once, or publishes once (one limits read,
// one POST), or both when the held request is gone. The requests held open
// live in sync.db's meta "access_approvals" under a keyed MAC of the scope
// (ref, project, fingerprint, purpose; not the agent label or the maximum
// grant), at most 16 of them, expired ones pruned on every load. A decision
// is claimed inside a write transaction before it is verified, so one
// decision is consumed once, even by two processes polling one scope.
//
// The cap is checked before anything is sealed or posted, so a request that
// this device could never hold is never left on the vault; the write keeps
// its own check for a race with another process.
//
// Only a decision that passes VerifyAccessDecision counts: signed by a
// current human owner or editor device of this device's account, other than
// this device, for this device's own unexpired request.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "secrets/zvv1/membership.h"
#include "secrets/zvv1/value.h"
#include "secrets/zvv1approval/approval.h"

namespace zv::secretsync {

class Engine;

// The access asked for.
struct AccessScope {
  std::string Ref;
  std::string Project;
  std::string Fingerprint;  // "sha256:" and 64 lower-case hex digits
  std::string Purpose;
  std::string Agent;  // display label
  std::chrono::nanoseconds MaxTTL{0};
};

enum class AccessOutcome { pending, allow_once, allow_ttl, denied };
// "pending", "allow_once", "allow_ttl" or "denied".
std::string_view AccessOutcomeName(AccessOutcome o);

struct AccessApproval {
  AccessOutcome Outcome = AccessOutcome::pending;
  std::string RequestID;
  bool Published = false;
  std::chrono::seconds TTL{0};  // allow_ttl only
  std::string Approver;         // a verified decision's approver
  bool Signed = false;          // the outcome comes from a verified signed decision
};

inline constexpr size_t kMaxHeldApprovals = 16;
inline constexpr std::string_view kAccessApprovalsKey = "access_approvals";
inline constexpr std::chrono::hours kApprovalRequestLifetime{1};

// One request this device holds open.
struct HeldAccessApproval {
  std::string RequestID;
  std::string Digest;
  int64_t ExpiresAt = 0;
  int64_t MaxTTLS = 0;
  bool Closed = false;
};

// An approval row as the vault serves it; raw members are kept as compact
// JSON text ("" when absent or null).
struct WireApprovalRow {
  std::string RequestID;
  std::string Requester;
  int64_t KeyEpoch = 0;
  std::string State;
  int64_t CreatedAt = 0;
  int64_t ExpiresAt = 0;
  std::string Request;
  std::string Decision;
};

Result<AccessApproval> AwaitAccessApproval(const ctx::Context& ctx, Engine& e,
                                           const AccessScope& scope);
Error WithdrawAccessApproval(const ctx::Context& ctx, Engine& e, const AccessScope& scope);

// The twelve checks a served decision passes before it counts; every
// failure wraps ErrRemoteApprovalUnverified.
Result<zvv1approval::ApprovalDecision> VerifyAccessDecision(std::string_view own_device,
                                                            const zvv1::Value& request,
                                                            const zvv1::Value& decision,
                                                            int64_t max_ttl_s, int64_t now_ms,
                                                            const zvv1::MembershipState& state);

Result<std::string> AccessScopeMac(const Engine& e, const AccessScope& scope);
Result<zvv1approval::ApprovalSubject> ApprovalSubjectFor(const AccessScope& scope);
Result<std::optional<HeldAccessApproval>> HeldApproval(const ctx::Context& ctx, Engine& e,
                                                       std::string_view key);
// An empty entry deletes the key's entry.
Error SetAccessApproval(const ctx::Context& ctx, Engine& e, std::string_view key,
                        const std::optional<HeldAccessApproval>& entry);
Result<bool> ClaimAccessApproval(const ctx::Context& ctx, Engine& e, std::string_view key,
                                 std::string_view request_id);
// The integer members of a vault answer that are present and not null;
// another value wraps zvvhttp::ErrMalformedResponse.
Error ReadIntMembers(const json::Value& v,
                     std::initializer_list<std::pair<const char*, int64_t*>> members,
                     std::string_view what);
// One approval row of a vault answer.
Result<WireApprovalRow> ReadApprovalRow(const json::Value& v);
std::string ApprovalsPath(const Engine& e);

}  // namespace zv::secretsync
