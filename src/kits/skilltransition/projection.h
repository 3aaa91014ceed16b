// One skill release being projected into native skills roots, its
// projection (the file list with every mode 100644, and the projection
// digest), and the read-only lookups install and drop planning make about
// one alias in one root: the same alias projected by other scopes, the files
// a legacy kit install records under it, the recorded files on disk, and a
// differently cased entry of the alias.
//
// A projection never makes a file executable, whatever mode the release
// lists: two releases that differ only in executable bits project alike.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/result.h"
#include "core/skillsource/provider.h"
#include "install/skillstate/legacy.h"
#include "install/skillstate/state.h"
#include "install/skillstore/store.h"
#include "kits/skilltransition/scope.h"

namespace zv::skilltransition {

inline constexpr std::string_view kProjectedMode = "100644";
// The largest skill file read for a check or a projection: 32 MiB.
inline constexpr int64_t kMaxSkillFileBytes = 32 * 1024 * 1024;

struct VendraProjection {
  std::string alias;
  std::vector<skillstate::ReceiptFile> files;  // sorted by path, mode 100644
  std::string digest;
};

struct VendraTargetPlan;

struct VendraRelease {
  skillsource::Resolution res;  // empty for releases rebuilt from the lock
  std::string identity;
  std::string version;
  std::string digest;  // tree digest
  std::string trust;
  std::string alias;
  std::string exposure;
  std::vector<std::string> declared;
  std::vector<skillsource::File> files;
  skillsource::SourceRecord source;
  std::vector<std::string> warnings;  // sorted, unique
  bool fromStore = false;
  std::optional<std::map<std::string, std::string>> content;  // verified, once loaded
  std::optional<skillstore::StagedTree> tree;                 // staged, not yet activated
  VendraProjection proj;                                 // NOLINT(readability-identifier-naming)
  std::vector<std::shared_ptr<VendraTargetPlan>> plans;  // NOLINT(readability-identifier-naming)
  std::string owner;                                     // "" means "user"; NOLINT(readability-identifier-naming)
  std::string takesOver;  // "kit:<kit>" whose projection of the identity it may replace
  std::string defersTo;   // set by personal kit transitions

  // Checks the alias against the identity and computes the projection.
  Error Prepare();
  std::string OwnerName() const { return owner.empty() ? std::string(kOwnerUser) : owner; }
};
using ReleasePtr = std::shared_ptr<VendraRelease>;

// The release of a registry resolution and its inspection; the record is
// always returned, beside prepare's error.
std::pair<ReleasePtr, Error> ReleaseFromProvider(const skillsource::Resolution& res,
                                                 const skillsource::Metadata& meta);
// "@publisher/my-skill" gives "my-skill"; no "/" gives "".
std::string IdentitySlug(std::string_view identity);
Result<VendraProjection> NewVendraProjection(std::string_view alias,
                                             const std::vector<skillsource::File>& files);
// Sorted, unique.
std::vector<std::string> SortedUnique(std::vector<std::string> list);

// A projection of the same alias in the same root that another scope's
// receipt records.
struct SharedProjection {
  skillstate::Object projection;
  std::string where;  // the receipt's full path
};
Result<std::vector<SharedProjection>> SharedProjections(const VendraScope& sc,
                                                        const VendraTarget& t,
                                                        const std::string& folded_alias);

// The first legacy kit install recording anything under a directory, and
// whether a full path is recorded by any install.
struct LegacyKitRecordResult {
  const skillstate::LegacyKitInstall* install = nullptr;
  std::function<bool(const std::string& path)> records;
};
LegacyKitRecordResult LegacyKitRecord(const VendraScope& sc, const std::string& dir);

// The recorded paths missing below root/alias, in record order; a present
// file that differs refuses with "ownership.modified".
Result<std::vector<std::string>> VerifyRecorded(const std::string& root, const std::string& alias,
                                                const std::vector<skillstate::ReceiptFile>& files);
// The first entry of root that differs from alias only in ASCII case; "".
// Formerly `foldedVariant`.
std::string FindFoldedVariant(const std::string& root, const std::string& alias);

// The owner ("kit:<id>") of another kit's copy of identity at the alias in
// the target: its receipt's projection, the projections other scopes
// record of the same root, then the legacy kit installs; except is the
// caller's own owner. "" when none; never fails. (Was otherKitOwner, file
// local to the personal kit transition; the skill improvement's shared
// check asks it too.)
std::string OtherKitOwner(const VendraScope& sc, const VendraTarget& t, const std::string& identity,
                          const std::string& alias, const std::string& except);

// root/alias/rel in platform form.
std::string AliasPath(const std::string& root, std::string_view alias, std::string_view rel = {});

}  // namespace zv::skilltransition
