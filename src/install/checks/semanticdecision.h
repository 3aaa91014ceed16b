// The doctor check semantic_decision: whether model-based semantic decisions
// are switched on, for which consumers, with which provider and model,
// whether the provider's credential is present and, online, whether the
// provider's own model listing offers the configured model.
//
// The check never asks for a decision. Its one network call is the model
// listing, made at most once under a 5-second limit, only online, only for
// a provider that needs no explicit model, and only when nothing else is
// wrong. The credential's text never reaches the evidence: the evidence
// names variables only, and a listing that echoes the credential back is
// refused as an invalid response.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "install/doctor/doctor.h"
#include "install/providers/providers.h"
#include "install/semanticdecision/service.h"

namespace zv::checks {

struct SemanticDecisionCheck final : doctor::Check {
  // Empty: the product home (ZOLVANE_HOME, which must be absolute, else
  // ~/.zolvane).
  std::string Home;
  // Unset: the working directory (empty when it cannot be read).
  std::optional<std::string> ProjectDir;
  // Whether the model listing may be fetched.
  bool Online = false;
  // Replaces the provider's own factory for the listing.
  semanticdecision::ProviderFactory Factory;
  // Replaces the provider hosts (a loopback stand-in in tests).
  std::optional<providers::Hosts> Hosts;

  std::string Name() const override { return "semantic_decision"; }
  // Never an error.
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

// Up to five ids joined by ", ", then ", and N more".
std::string SemanticModelList(const std::vector<std::string>& ids);

// The variables that carry the provider's credential, in the order named.
std::vector<std::string> SemanticCredentialVars(const std::string& provider);

}  // namespace zv::checks
