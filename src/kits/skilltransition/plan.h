// Install and drop planning: what happens to one release's alias directory
// in one native skills root. Planning only reads the disk and the scope's
// state; it fills a vendraTargetPlan and the target's pending receipt edit,
// and the apply step turns every plan of a run into one store transaction.
//
// Ownership of an alias directory lives in the root's receipts: a
// projection with its owners ("user", "personal:<name>", "kit:<kit>").
// Another owner's different projection, a kit's legacy record, a folder zv
// does not own, a differently cased alias or a file the user changed all
// refuse the plan and leave the disk as it is.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "kits/skilltransition/projection.h"
#include "kits/skilltransition/scope.h"

namespace zv::skilltransition {

inline constexpr std::string_view kActionCreate = "create";
inline constexpr std::string_view kActionUnchanged = "unchanged";
inline constexpr std::string_view kActionRepair = "repair";
inline constexpr std::string_view kActionCoOwn = "co-own";
inline constexpr std::string_view kActionReplace = "replace";
inline constexpr std::string_view kActionRelease = "release";
inline constexpr std::string_view kActionRemove = "remove";

struct VendraTargetPlan {
  TargetPtr target;  // NOLINT(readability-identifier-naming)
  VendraRelease* release =  // NOLINT(readability-identifier-naming)
      nullptr;  // none for drops; owned by the apply; NOLINT(readability-identifier-naming)
  std::string alias;
  std::string action;
  std::string projectionDigest;
  std::vector<std::string> writes;  // below the alias directory, "/"-separated; NOLINT(readability-identifier-naming)
  std::vector<std::string> removes;
  std::vector<std::string> dirs;       // to remove once empty, deepest first; "" is the alias dir
  std::vector<std::string> preserved;  // full paths kept because the user changed them
  std::map<std::string, std::string> present;  // recorded files found unchanged: path -> SHA-256
  std::vector<std::string> warnings;
};
using planPtr = std::shared_ptr<VendraTargetPlan>;  // NOLINT(readability-identifier-naming)

// Selects the owners a drop releases.
using OwnerMatcher = std::function<bool(const skillstate::ReceiptOwner&)>;

// Plans the release into the target and sets the target's edit.
Result<planPtr> PlanInstall(VendraScope& sc, const TargetPtr& t, VendraRelease& rel);
// The drop of the user's projection of identity in the target; nullptr
// when the user owns none there.
Result<planPtr> PlanRemove(VendraScope& sc, const TargetPtr& t, std::string_view identity);
// The drop of the owners the matcher selects from one projection of the
// target's receipt; nullptr when none matches.
Result<planPtr> PlanDrop(VendraScope& sc, const TargetPtr& t, const skillstate::Object& projection,
                         const OwnerMatcher& match);
// Whether owner holds alias in the target (receipt or legacy record).
bool KitInstalls(const VendraScope& sc, const VendraTarget& t, std::string_view owner,
                 std::string_view alias);
// Records the user's install in the scope's lock (in memory); whether the
// lock document changed.
bool RecordInstall(VendraScope& sc, const VendraRelease& rel);
skillstate::Object LockSource(const VendraRelease& rel);

Error RequireAbsent(const std::string& root, const std::string& rel);
// The directory holds nothing but directories (a walk error counts as
// holding something).
bool OnlyEmptyDirs(const std::string& dir);
std::vector<std::string> RemovableDirs(const std::string& root, const std::string& alias,
                                       const std::vector<std::string>& removed,
                                       const std::set<std::string>& stays, bool aliasMayGo);
bool PersonalTakeover(const skillstate::LegacyKitInstall* install, const std::string& fullPath,
                      const std::string& recordedSha, const std::optional<std::string>& bytes,
                      bool personalDrop);

// "<runtime>/vendra-copy-1".
std::string ProjectionVersion(std::string_view runtime);

}  // namespace zv::skilltransition
