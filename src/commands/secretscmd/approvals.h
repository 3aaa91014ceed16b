// `zv secrets approvals`: the answering side of remote access approvals.
// Lists the secret requests the account's other devices sent and answers
// one with a decision signed by this device's key. Every failure leaves
// through EmitSyncError with the sync exit codes; four engine refusals get
// codes of their own (ClassifyApprovalsError).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "commands/secretscmd/sync_open.h"
#include "commands/secretscmd/sync_views.h"
#include "secrets/secretsync/approver.h"

namespace zv::secretscmd {

// One request from another device, as shown and serialised.
struct ApprovalView {
  std::string requestID, ref, project, agent, fingerprint, purpose, reason;
  int64_t maxTTLSeconds = 0;
  std::string requester, requesterLabel, requesterKind;
  SyncTime createdAt, expiresAt;
  static ApprovalView From(const secretsync::PendingAccessApproval& p);
  json::Value ToJSON() const;
  // Texts from the vault or a peer are escaped.
  std::string Line() const;
};

class ApprovalsListVM : public SyncLinesVM {
 public:
  std::string Kind() const override { return "secrets.approvals.list"; }
  json::Value Data() const override;
  std::vector<std::string> Lines() const override;
  std::vector<ApprovalView> approvals;
  int64_t skipped = 0;
};

class ApprovalDecisionVM : public SyncLinesVM {
 public:
  std::string Kind() const override { return kind; }
  json::Value Data() const override;
  std::vector<std::string> Lines() const override;
  std::string kind;
  ApprovalView request;
  std::string decision;
  int64_t ttlSeconds = 0;
  std::string state;
};

// The engine's approval refusals with their codes and reasons; anything
// else as ClassifySyncError.
Error ClassifyApprovalsError(std::string_view command, const Error& err);

// The engine of this device, refused when this device may not answer
// (a machine device or a reader) or sync is not set up.
Result<OpenedSync> OpenApprover(cmdtree::Command& cmd, std::string_view command);

std::unique_ptr<cmdtree::Command> NewApprovalsCmd();

}  // namespace zv::secretscmd
