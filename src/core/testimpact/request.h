// The change request: what changed between two revisions of a repository
// (committed, staged, unstaged and untracked), pinned to one state of it.
//
// CollectRequest resolves the base and head commits, lists the changed
// paths in one canonical order, hashes the exact change content (the
// three diffs byte for byte, then the working state of every changed path:
// mode, link target or whole content) and takes a fingerprint over the
// request with the manifest's and the project policy's digests. External
// evidence must carry the same fingerprint, and trusted execution collects
// again after running to see whether the sources moved underneath it.
//
// It is read-only (git through GitOutput, files read), and it refuses what
// it cannot hash honestly: a changed folder (a submodule) and a path whose
// parent leads out of the repository through a link. The project policy
// is evaluated for the changed paths beside it; a policy that does not
// load is no failure of the collection but an "error" decision and an
// uncertainty of the request, which later makes the plan unusable.
#pragma once

#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/testimpact/manifest.h"
#include "state/policy/evaluate.h"

namespace zv::testimpact {

struct Change {
  std::string Path;     // for a rename or copy, the new path
  std::string OldPath;  // the source of a rename or copy
  // The first letter of git's name-status code, or "?" for an untracked
  // file.
  std::string Kind;
};

struct Request {
  std::string Root;
  std::string Base;
  std::string Head;
  std::vector<Change> Changes;
  std::string DiffDigest;
  std::string ManifestDigest;
  std::string PolicyDigest;
  std::string Fingerprint;
  std::vector<std::string> Uncertainty;
};

inline constexpr std::string_view kPolicyUnloaded = "active policy could not be loaded";

struct Collected {
  testimpact::Request Request;
  policy::Decision Decision;
};

// root is any folder inside the repository; an empty head is HEAD.
Result<Collected> CollectRequest(const ctx::Context& ctx, const std::string& root, const std::string& base,
                                 const std::string& head, const Manifest& manifest);

// Every Path and OldPath, once each, in ascending byte order.
std::vector<std::string> ChangedPaths(const Request& r);

// NUL-separated name-status records into changes.
Result<std::vector<Change>> ParseChanges(std::string_view output);

// The policy file's digest and the decision for the request's changed
// paths; a missing file allows.
struct PolicyResult {
  std::string Digest;
  policy::Decision Decision;
  Error Err;
};
PolicyResult ActivePolicy(const Request& r);

json::Value ChangeJSON(const Change& c);
json::Value RequestJSON(const Request& r);
// The digest of the request's encoding with Fingerprint empty.
std::string RequestFingerprint(const Request& r);

}  // namespace zv::testimpact
