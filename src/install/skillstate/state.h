// The three skill-state documents and the plan digest.
//
// - the skill lock of a scope pins skill releases (identity and tree
//   digest), who owns each pin and the aliases it is projected under;
// - one projection receipt per native skills root records which skill
//   folders the store projected there, with their files and co-owners;
// - the roots register under the home lists every project whose skill state
//   zv wrote, with the hash of each state file as zv last wrote it, so that
//   hand-edited project state is never acted on.
//
// This layer reads and encodes; it never writes a file. Callers turn the
// encoded bytes into store changes, each naming the hash of the old bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "install/skillstate/document.h"

namespace zv::skillstate {

inline constexpr std::string_view kLockSchema = "zolvane.skill-lock/v1";
inline constexpr std::string_view kReceiptSchema = "zolvane.skill-receipt/v1";
inline constexpr std::string_view kRootsSchema = "zolvane.skill-roots/v1";
inline constexpr std::string_view kPlanSchema = "zolvane.skill-plan/v1";

// Locations below the state root (the home, or the project folder).
inline constexpr std::string_view kGlobalLockPath = "state/skill-lock.json";
inline constexpr std::string_view kGlobalReceiptsDir = "state/skill-projections";
inline constexpr std::string_view kRootsPath = "state/skill-roots.json";
inline constexpr std::string_view kProjectStateDir = ".zolvane/skill-state";
inline constexpr std::string_view kProjectLockPath = ".zolvane/skill-state/skill-lock.json";
inline constexpr std::string_view kProjectReceiptsDir = ".zolvane/skill-state/skill-projections";

// ---- Skill lock ----------------------------------------------------------

class Lock {
 public:
  uint64_t Generation() const { return generation_; }
  const std::string& Raw() const { return raw_; }
  // The live package list; callers may edit the records in place.
  std::vector<Object>& Packages() { return packages_; }
  const std::vector<Object>& Packages() const { return packages_; }
  // A copy of a top-level member, or nullopt.
  std::optional<json::Value> Member(std::string_view name) const;
  // The package with exactly this identity and digest, or nullptr.
  const Object* Find(std::string_view identity, std::string_view digest) const;
  // The first package of the identity with a source of this owner, and that
  // source.
  struct OwnerHit {
    const Object* package = nullptr;
    Object source;
  };
  std::optional<OwnerHit> OwnerEntry(std::string_view identity, std::string_view owner) const;
  // A package's sources; an unreadable value counts as none.
  static std::vector<Object> Sources(const Object& package);

  // Sets (nullopt: removes) an additive top-level member. The core members
  // schema, scope, generation and packages are refused. Returns whether the
  // document changed.
  Result<bool> SetMember(std::string_view name, std::optional<json::Value> value);
  // Records owner's pin of the release; the owner's pins of other releases
  // of the identity go. Returns whether the document changed.
  bool SetOwner(std::string_view identity, std::string_view digest, std::string_view owner,
                const Object& source, std::string_view version, std::string_view alias,
                std::string_view exposure, bool declared, std::string_view trust);
  // Removes the owner from every release of the identity.
  bool RemoveOwner(std::string_view identity, std::string_view owner);

  // The bytes to write: the document with the generation raised by one.
  std::string Encode() const;
  // The document's bytes at the given generation (formerly `document`), and
  // at the current one for change detection (formerly `snapshot`).
  std::string Document(uint64_t generation) const;
  std::string Snapshot() const { return Document(generation_); }

 private:
  friend Result<Lock> LoadLock(const std::string&, std::string_view, std::string_view);
  // Drops owner from the identity's releases but keep (formerly `dropOwner`).
  bool DropOwner(std::string_view identity, std::string_view owner, std::string_view keep);
  // The packages of one identity in document order, encoded: what SetOwner
  // and RemoveOwner can change of the document, compared without encoding
  // all of it.
  std::string IdentitySnapshot(std::string_view identity) const;
  Object obj_;
  uint64_t generation_ = 0;
  std::vector<Object> packages_;
  std::string raw_;
};

// Loads the lock at rel below the state root for the scope ("global" or
// "project"); an absent file gives a new lock at generation 0.
Result<Lock> LoadLock(const std::string& root, std::string_view rel, std::string_view scope);

// ---- Projection receipts -------------------------------------------------

struct ReceiptTarget {
  std::string Runtime, Scope, Delivery, Root, ResolvedRoot, RootIdentity;
};
struct ReceiptFile {
  std::string Path, Mode, Sha256;
};
struct ReceiptOwner {
  std::string Owner, Identity, TreeDigest;
};

class Receipt {
 public:
  const std::string& Raw() const { return raw_; }
  std::vector<Object>& Projections() { return projections_; }
  const std::vector<Object>& Projections() const { return projections_; }
  ReceiptTarget Target() const;
  // The first projection whose alias has this AliasKey, or nullptr.
  const Object* Projection(std::string_view alias_key) const;

 private:
  friend Result<std::optional<Receipt>> LoadReceipt(const std::string&, std::string_view);
  friend std::string EncodeReceipt(const Receipt*, const std::vector<Object>&, std::string_view,
                                   std::string_view, std::string_view, std::string_view,
                                   std::string_view, std::string_view);
  Object obj_;
  std::vector<Object> projections_;
  std::string raw_;
};

// The receipt at rel below root, or nullopt when absent.
Result<std::optional<Receipt>> LoadReceipt(const std::string& root, std::string_view rel);
std::vector<ReceiptFile> ProjectionFiles(const Object& projection);
std::vector<ReceiptOwner> ProjectionOwners(const Object& projection);
// Sorted by owner, then identity; duplicates stay.
std::vector<ReceiptOwner> SortOwners(std::vector<ReceiptOwner> owners);
Object NewProjection(std::string_view alias, std::string_view projection_digest,
                     std::string_view projection_version, std::string_view mode,
                     const std::vector<ReceiptFile>& files,
                     const std::vector<ReceiptOwner>& owners);
// The receipt's bytes: the old receipt's unknown members kept, the target
// and the projections (sorted by alias) replaced.
std::string EncodeReceipt(const Receipt* receipt, const std::vector<Object>& projections,
                          std::string_view runtime, std::string_view scope,
                          std::string_view delivery, std::string_view root,
                          std::string_view resolved_root, std::string_view root_identity);
// The receipt's file name without ".json".
std::string ReceiptID(std::string_view runtime, std::string_view scope, std::string_view delivery,
                      std::string_view root_identity);
// ASCII capitals lowered; every other byte unchanged.
std::string AliasKey(std::string_view alias);

// ---- Roots register ------------------------------------------------------

struct StateFile {
  std::string Path, Sha256;
};
struct RootEntry {
  std::string Root, ResolvedRoot, RootIdentity, RegisteredAt;
  std::vector<StateFile> StateFiles;
};

class Roots {
 public:
  const std::string& Raw() const { return raw_; }
  std::vector<RootEntry> Entries() const;
  // The state-file hashes of the first entry with exactly this identity.
  std::optional<std::map<std::string, std::string>> StateHashes(std::string_view identity) const;
  // Whether the register records exactly SHA256Hex(data) for the state file
  // rel (below the project folder) of the root.
  bool Trusted(std::string_view identity, std::string_view rel, std::string_view data) const;
  // The register's bytes with the root's entry added or replaced (an
  // existing entry keeps its registeredAt).
  std::string WithEntry(std::string_view root, std::string_view resolved_root,
                        std::string_view identity, std::string_view registered_at,
                        const std::map<std::string, std::string>& state_files) const;

 private:
  friend Result<Roots> LoadRoots(const std::string&);
  Object obj_;
  std::vector<Object> roots_;
  std::string raw_;
};

Result<Roots> LoadRoots(const std::string& home);
// One root entry; unreadable members read as empty (formerly `decodeEntry`).
RootEntry DecodeEntry(const Object& entry);
// rel without a leading ".zolvane/skill-state/".
std::string StateKey(std::string_view rel);

// ---- Plan digest ---------------------------------------------------------

struct PlanPackage {
  std::string Identity, TreeDigest;
};
struct PlanTarget {
  std::string Runtime, Root, RootIdentity;
  bool RootAbsent = false;
  std::string Alias, Action, ProjectionDigest;
};
struct PlanBinding {
  std::string Operation, Scope;
  uint64_t LockGeneration = 0;
  std::string LockSha256;
  std::vector<PlanPackage> Packages;
  std::vector<PlanTarget> Targets;
};
// "sha256:" and the hex digest of the binding's canonical compact form.
std::string PlanDigest(const PlanBinding& binding);

}  // namespace zv::skillstate
