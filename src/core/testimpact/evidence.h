// Evidence: which check groups a change touches, and how sure its provider
// is. The native provider reads the manifest alone (owned paths, the
// documentation allow-list, the declared dependencies); an external one is
// any outside tool's evidence document, passed by the user.
//
// External evidence can only add groups, never remove the native ones, and
// counts only when bound to the exact request by its fingerprint: evidence
// computed for another state of the repository is stale. Everything an
// outside tool writes is bounded and read strictly.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/testimpact/manifest.h"
#include "core/testimpact/request.h"

namespace zv::testimpact {

inline constexpr std::string_view kNativeProvider = "native";

struct Candidate {
  std::string GroupID;
  double Score = 0;
  std::string Reason;
  std::vector<std::string> Sources;
};

struct Evidence {
  int64_t SchemaVersion = 0;
  std::string Provider;
  std::string ProviderVersion;
  std::string Fingerprint;
  std::vector<std::string> CoveredPaths;
  bool Complete = false;
  double Confidence = 0;
  std::vector<Candidate> Candidates;
  std::vector<std::string> Uncertainty;
};

json::Value CandidateJSON(const Candidate& c);
json::Value EvidenceJSON(const Evidence& e);

// The manifest's own evidence for the request.
Result<Evidence> NativeEvidence(const ctx::Context& ctx, const Request& r, const Manifest& m);

// An outside tool's document, read strictly and validated against the
// request and the manifest. The parsed evidence comes back beside a
// validation failure (Parsed is empty when the document did not parse).
struct ExternalResult {
  std::optional<testimpact::Evidence> Parsed;
  Error Err;
};
ExternalResult ExternalEvidence(const ctx::Context& ctx, std::string_view document, const Request& r,
                                const Manifest& m);

Error ValidateEvidence(const Evidence& e, const Request& r, const Manifest& m);

}  // namespace zv::testimpact
