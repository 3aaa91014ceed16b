// Where the test commands get their model-based decider: the user's
// semantic-decision policy for this repository, the consumer's consent and
// the provider's credential, or the one reason none is at hand.
//
// Nothing may reach a provider unless the user's own configuration both
// switches semantic decisions on and names the consumer ("test-impact",
// "e2e-classification") in its consumer list; a project's configuration
// can only narrow that. The factory never fails: every obstacle is one of
// the reasons "config_unavailable", "consumer_disabled" or
// "credential_missing", which the caller records and carries on without
// advice.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "install/semanticdecision/decider.h"
#include "install/semanticdecision/service.h"

namespace zv::testimpact {

struct SemanticClient {
  semanticdecision::Decider Decider;  // empty exactly when Reason is set
  std::chrono::milliseconds Timeout{0};
  std::string Reason;
};

// factory may be empty: the resolved provider's own client is used.
SemanticClient SemanticClientWithFactory(const std::string& root, std::string_view consumer,
                                         const semanticdecision::ProviderFactory& factory);

}  // namespace zv::testimpact
