// Grant planning: what a grant would bind, and what the script would be
// allowed to do, worked out from a verified copy of the stored tree before
// anything is recorded.
#pragma once

#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/execbroker/execbroker.h"
#include "core/execbroker/grants.h"
#include "state/scriptaudit/scan.h"

namespace zv::execbroker {

class Snapshot;

struct GrantRequest {
  std::string Identity;
  std::string TreeDigest;
  std::string Entrypoint;
  std::string Project;  // empty: the global scope
  LookupFn LookPath;    // none: PATH
  std::string ContainerImage;
  std::string ContainerInterpreter;
};

struct GrantPlan {
  GrantKey Key;
  execbroker::Entrypoint Entrypoint;
  std::vector<std::string> Summary;
  scriptaudit::Report Audit;  // no roots, no absolute paths
  bool IdentityVerified = false;  // the store proves the digest, not the publisher
};

zv::Result<GrantPlan> PlanGrant(const ctx::Context& ctx, const std::string& home, const GrantRequest& req);
// PlanGrant for a dry run: also removes <home>/tmp/exec-runs and <home>/tmp
// when planning created them and they are empty again.
zv::Result<GrantPlan> PreviewGrant(const ctx::Context& ctx, const std::string& home, const GrantRequest& req);
// The scope of a --project value; empty gives the global scope.
// Formerly `grantScope`.
zv::Result<Scope> GrantScopeFor(const std::string& project);
// zolvane-exec.json of a snapshot's package copy, at most 65537 bytes.
zv::Result<std::string> ReadSnapshotManifest(const Snapshot& snap);

}  // namespace zv::execbroker
