// The contract every skill source implements: resolve a skill reference to
// one concrete, verifiable release, describe it, read one of its files and
// deliver its tree. The skill registry client implements it; the skills
// commands and personal kits drive it without knowing which source stands
// behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/skillsource/errors.h"

namespace zv::skillsource {

// What is asked for.
struct Reference {
  std::string Identity;  // "@publisher/name"
  std::string Version;   // empty: the source chooses its current stable release
  std::string Digest;    // pinned tree digest, empty when none
  bool Locked = false;   // comes from a lock entry
  std::string LockHost;  // the source host the lock recorded
  bool KitBase = false;  // names a kit base mirror, not an installable release
};

// Where a release came from.
struct SourceRecord {
  std::string Host;
  std::string Version;
  std::string KeyID;  // the key that signed the release's manifest
  std::string ManifestDigest;
};

// One concrete release: the input of every later operation.
struct Resolution {
  std::string Provider;
  std::string Identity;
  std::string Version;
  std::string TreeDigest;
  std::string Trust;
  bool Locked = false;
  bool KitBase = false;
  SourceRecord Source;
  std::vector<std::string> Warnings;
};

struct Publisher {
  std::string Handle;
  std::string VerifiedBy;
};

struct SourceProvenance {
  std::string Repo;
  std::string Commit;
  std::string Path;
};

// One file of a release tree.
struct File {
  std::string Path;
  std::string Mode;  // "100644" or "100755"
  int64_t Size = 0;
  std::string SHA256;
};

// A resolved release described without installing it.
struct Metadata {
  std::string Identity;
  std::string Version;
  std::string TreeDigest;
  std::string Kind;
  std::string Channel;
  std::string CreatedAt;
  std::string Trust;
  skillsource::Publisher Publisher;
  std::optional<SourceProvenance> Provenance;
  // The release's SKILL.md front matter as a generic map; absent when there
  // is none or it cannot be read.
  std::optional<json::Value> Frontmatter;
  std::string Name;
  std::string Description;
  std::string License;
  std::string Exposure;
  std::vector<std::string> DeclaredScripts;
  std::vector<File> Files;
  std::vector<std::string> Warnings;
};

struct FetchResult {
  std::string TreeDigest;  // digest of the tree that was written
  std::string Trust;
  std::vector<std::string> Warnings;
};

struct Capabilities {
  std::string Provider;
  bool RemoteFetch = false;         // fetches over the network
  bool VerifiesProvenance = false;  // verifies signatures and provenance
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual skillsource::Capabilities Capabilities() const = 0;
  // Writes the release's tree into dest, a fresh empty folder of the
  // caller's. Content whose digest differs fails with "store.digest_mismatch".
  virtual Result<FetchResult> Fetch(const ctx::Context& ctx, const Resolution& resolution,
                                    const std::string& dest) = 0;
  virtual Result<Metadata> Inspect(const ctx::Context& ctx, const Resolution& resolution) = 0;
  virtual Result<std::string> ReadFile(const ctx::Context& ctx, const Resolution& resolution,
                                       std::string_view path) = 0;
  virtual Result<Resolution> Resolve(const ctx::Context& ctx, const Reference& reference) = 0;
};

}  // namespace zv::skillsource
