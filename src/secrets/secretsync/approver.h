// Remote access approvals, the approver's side: list the requests that the
// account's other devices published, open each with the vault key, find one
// by id or unique prefix, and answer it with a signed decision.
//
// Rows that cannot be opened (another account, an unknown device, a key
// epoch this device lacks, a broken signature or seal, an expired request)
// are never shown and never an error: they only raise the skipped count.
// Only a human owner or editor device may answer; nothing is posted unless
// the decision was built and signed. The approver view and its rule also
// serve the lease approver.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secretsync/approvals.h"
#include "secrets/zvv1/membership.h"
#include "secrets/zvv1approval/approval.h"

namespace zv::secretsync {

class Engine;

// What an approver needs, read in one read transaction.
struct ApproverSnapshot {
  zvv1::MembershipState State;
  zvv1::DeviceRecord Self;
  keystore::VaultKeys VaultKeys;
  std::map<std::string, std::string> Labels;
};

struct PendingAccessApproval {
  std::string RequestID;
  std::string Requester;
  std::string RequesterLabel;
  std::string RequesterKind;
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point ExpiresAt;
  zvv1approval::ApprovalSubject Subject;
  std::optional<zvv1approval::ApprovalRequest> wire;
};

struct AccessDecisionResult {
  std::string RequestID;
  std::string Decision;
  std::chrono::seconds TTL{0};
  std::string State;
};

Result<ApproverSnapshot> ApproverView(const ctx::Context& ctx, Engine& e);
// A human device of role owner or editor; each refusal wraps
// ErrApproverNotAllowed and names the kind or the role.
Error ApproverAllowed(const zvv1::DeviceRecord& d);
Error CanDecideAccessApprovals(const ctx::Context& ctx, Engine& e);
// The pending requests this device can open, and how many it skipped.
Result<std::pair<std::vector<PendingAccessApproval>, int>> PendingAccessApprovals(
    const ctx::Context& ctx, Engine& e);
// An exact id wins over prefixes; a prefix must name exactly one request.
Result<PendingAccessApproval> ResolveAccessApproval(const ctx::Context& ctx, Engine& e,
                                                    std::string_view id_or_prefix);
// decision: "allow_once", "allow_ttl" (with duration) or "deny".
Result<AccessDecisionResult> DecideAccessApproval(const ctx::Context& ctx, Engine& e,
                                                  const PendingAccessApproval& pending,
                                                  std::string_view decision,
                                                  std::chrono::nanoseconds duration);

// One served row opened for this approver; none when it cannot be used.
std::optional<PendingAccessApproval> OpenForApprover(const ApproverSnapshot& view,
                                                     std::string_view vault_id,
                                                     const WireApprovalRow& row, int64_t now_ms);

// A Unix-milliseconds time as a clock time.
std::chrono::system_clock::time_point FromUnixMs(int64_t ms);

}  // namespace zv::secretsync
