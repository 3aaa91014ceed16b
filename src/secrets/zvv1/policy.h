// Portable policies: small objects synced inside policy items that limit how
// any device may release the secrets they govern (grant lifetime, human
// approval, allowed projects and purposes, denied agents). A device never
// widens its own rules from a policy: its local grant is narrowed by the
// governing policy and the item's sensitivity. The policy that governs an
// item is resolved over the vault's decrypted heads and conflict branches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "secrets/zvv1/value.h"

namespace zv::zvv1 {

struct PolicyText {
  std::optional<std::string> Description;
  std::optional<std::string> WhenToUse;
  std::optional<std::vector<std::string>> URLs;
};

// Every member may be absent, and absent is not empty.
struct PortablePolicy {
  std::optional<int64_t> MaxTTLs;
  std::optional<bool> RequireApproval;
  std::optional<std::vector<std::string>> AllowedProjects;
  std::optional<std::vector<std::string>> AllowedPurposes;
  std::optional<std::vector<std::string>> DenyAgents;
  PolicyText UntrustedText;  // for people and agents to read; never enforced
};

// One agent's grant on one secret as the local access control holds it.
// Lists name what is allowed; an empty list allows nothing.
struct LocalGrant : Valuer {
  int64_t TTLs = 0;
  bool RequireApproval = false;
  std::vector<std::string> Projects;
  std::vector<std::string> Purposes;
  std::vector<std::string> Agents;
  Value JSONValue() const override;
};

Result<PortablePolicy> ParsePolicy(const Value& v);
Result<LocalGrant> ParseLocalGrant(const Value& v);
// The grant narrowed by the policy (nullptr: none governs the item) and the
// item's sensitivity ("normal" or "high"); never more than the grant.
Result<LocalGrant> EffectiveGrant(const Value* policy, std::string_view sensitivity, const LocalGrant& grant);

struct PolicyResolutionEntry {
  bool Tombstone = false;
  std::optional<Value> Payload;  // absent: the record could not be decrypted
};

struct PolicyResolutionItem {
  std::string ItemID;
  PolicyResolutionEntry Head;
  std::vector<PolicyResolutionEntry> Branches;
};

struct ResolvedPolicy {
  std::optional<Value> Policy;  // the combined policy; absent when none governs
  std::string Sensitivity;      // "normal" or "high"
};

bool IsPolicyPayload(const Value& payload);
Result<std::vector<std::string>> ParsePolicyBinding(std::string_view item_id, const Value& payload);
// One malformed policy item anywhere in the vault fails every resolution
// (fail closed: an editor can use that to block releases).
Result<ResolvedPolicy> ResolveItemPolicy(std::string_view target, const std::vector<PolicyResolutionItem>& items);

}  // namespace zv::zvv1
