// The test-impact manifest: a repository's trusted declaration of its check
// groups (each a command, its arguments and working folder), the paths each
// group owns, which groups depend on which, which make up the full suite,
// which files are documentation only, and which groups satisfy each check
// the project policy can require. It lives in .zolvane/test-impact.json.
//
// Every planning and execution step starts from a manifest that passed
// ValidateManifest, and every plan, request and receipt pins it by
// ManifestDigest: the digest of its compact encoding as parsed, so that
// reformatting the file or reordering an object's members keeps it while
// any change of value or list order does not.
//
// A list that may be absent (null) keeps that apart from an empty one
// (std::optional), since the digest writes the two differently.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::testimpact {

inline constexpr std::string_view kManifestPath = ".zolvane/test-impact.json";
inline constexpr size_t kManifestMax = 2097152;

using StringList = std::optional<std::vector<std::string>>;

struct Group {
  std::string ID;
  StringList Argv;
  std::string Cwd;
  StringList OwnedPaths;
  std::vector<std::string> DependsOn;
  bool Mandatory = false;
  bool Critical = false;
  // "parallel-hermetic", "exclusive-process", "serial-global" or
  // "external-runtime".
  std::string ExecutionClass;
  int64_t TimeoutSeconds = 0;  // 0: not set
};

struct Manifest {
  int64_t SchemaVersion = 0;
  std::optional<std::vector<Group>> Groups;
  std::vector<std::string> DocsAllowlist;
  StringList FullSuite;
  std::map<std::string, StringList> RequiredChecks;
  bool CoverageComplete = false;
};

// Reads path (at most 2 MiB) and parses it.
Result<Manifest> LoadManifest(const std::string& path);
// The strict reading into a Manifest, then ValidateManifest.
Result<Manifest> ParseManifest(std::string_view data);
// The second pass of ParseManifest alone, over a decoded value (documents
// that embed a manifest read it with this); no validation.
Error ReadManifestValue(const json::Value& v, Manifest* m);
// The first rule the manifest breaks; it is never repaired.
Error ValidateManifest(const Manifest& m);

json::Value ManifestJSON(const Manifest& m);
// One group in the manifest's encoding.
json::Value ManifestGroupJSON(const Group& g);
std::string ManifestDigest(const Manifest& m);

// The group of id, or nullptr.
const Group* FindGroup(const Manifest& m, std::string_view id);

}  // namespace zv::testimpact
