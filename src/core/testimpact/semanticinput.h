// What a model provider is shown of one change: compact structural facts
// (the changed paths, every manifest group with its ownership, gates and
// class, and optional reviewed history per group), never the repository.
//
// The reviewed context is a document a person or tool prepared for exactly
// one request; it is bound to that request by its fingerprint and can add
// history to groups the manifest declares, never add or remove a group.
// The facts hold every group sorted by id, so the same inputs give the
// same facts and the same facts digest, which pins what a provider saw.
// A batch request carries the whole changed-path list and the facts of
// one or two groups, since the decision profile accepts no more.
//
// Everything here is pure: no file is read, no provider is called.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/testimpact/manifest.h"
#include "core/testimpact/request.h"
#include "install/semanticdecision/profiles.h"
#include "install/semanticdecision/request.h"

namespace zv::testimpact {

inline constexpr size_t kSemanticContextMax = 1048576;

struct SemanticHistory {
  std::vector<std::string> TestNames;
  int64_t CoChanges = 0;
  int64_t Failures = 0;
};

struct SemanticContext {
  std::string Fingerprint;
  std::string Summary;
  std::map<std::string, SemanticHistory> Groups;

  // No fingerprint, no summary and no history.
  bool Empty() const { return Fingerprint.empty() && Summary.empty() && Groups.empty(); }
};

json::Value SemanticContextJSON(const SemanticContext& c);

// The typed read of a decoded context (undeclared members refused), for
// documents that embed one.
Error ReadSemanticContext(const json::Value& v, const std::string& path, SemanticContext* c);

// Reads a context document strictly and checks it against the request and
// the manifest; every reading failure is "invalid semantic context", a
// check failure is that of SemanticFacts.
Result<SemanticContext> ParseSemanticContext(std::string_view data, const Request& request,
                                             const Manifest& manifest);

// The facts of the request and manifest with the context's history.
Result<semanticdecision::TestImpactFacts> SemanticFacts(const SemanticContext& context, const Request& request,
                                                        const Manifest& manifest);

// The digest of the facts' compact encoding.
std::string SemanticFactsDigest(const semanticdecision::TestImpactFacts& facts);

// The decision request for the groups at positions [from, to) of the facts;
// the profile builder's refusal is returned unchanged.
Result<semanticdecision::Request> SemanticBatchRequest(const semanticdecision::TestImpactFacts& facts, size_t from,
                                                       size_t to);

}  // namespace zv::testimpact
