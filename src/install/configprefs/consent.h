// Consent for the features that send data to outside services or act for
// the user: semantic decisions, skill cloud discovery and skill
// self-improvement. Only the user's own config.yaml can grant; a project's
// .zolvane/config.yaml can only switch off or narrow, and a malformed
// section never grants.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace zv::configprefs {

inline constexpr std::string_view kUserDisabled = "user_disabled";
inline constexpr std::string_view kUserGranted = "user_granted";
inline constexpr std::string_view kProjectDisabled = "project_disabled";
inline constexpr std::string_view kInvalidUserPolicy = "invalid_user_policy";
inline constexpr std::string_view kInvalidProjectPolicy = "invalid_project_policy";

struct SemanticDecision {
  bool Enabled = false;
  std::string Provider;
  std::string Model;
  std::string BaseURL;
  int64_t TimeoutMS = 5000;
  std::optional<std::map<std::string, bool>> Consumers;
  std::string Reason = std::string(kUserDisabled);
  bool ProjectRestricted = false;

  bool Allows(std::string_view consumer) const;
  std::vector<std::string> AllowedConsumers() const;
};

// The consumer names in their fixed order.
const std::vector<std::string>& SemanticConsumers();
bool KnownSemanticConsumer(std::string_view name);
bool ValidSemanticModel(std::string_view model);

struct SemanticResult {
  SemanticDecision decision;
  Error err;
};
SemanticResult ResolveSemanticDecision(const std::string& product_home,
                                       const std::string& project_dir);

struct Consent {
  bool Allowed = false;
  std::string Reason;
  bool ProjectRestricted = false;
  Error err;
};
Consent ResolveSkillCloudDiscovery(const std::string& product_home, const std::string& project_dir);
Consent ResolveSkillSelfImprove(const std::string& product_home, const std::string& project_dir);

}  // namespace zv::configprefs
