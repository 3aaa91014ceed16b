// Registry revisions of a personal kit: the document "vendra.personal-kit/v1"
// that publishes a resolved plan (every skill pins its base release and
// carries only the user's overlay and the digest of the result), its strict
// decoder, the composition of a received revision over its pinned bases,
// and the personal kit folder rebuilt from a revision.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/personalkit/compose.h"
#include "core/personalkit/resolve.h"
#include "core/personalkit/source.h"
#include "core/personalkit/vendra.h"

namespace zv::personalkit {

inline constexpr std::string_view kCodeLocalSkillUnsupported = "kit.local_skill_unsupported";
inline constexpr size_t kMaxRevisionSkills = 128;
inline constexpr size_t kMaxRevisionBytes = 1048576;
inline constexpr int kMaxRevisionDepth = 16;

inline constexpr std::string_view kModeExtend = "extend";
inline constexpr std::string_view kModeOverride = "override";
inline constexpr std::string_view kModeFork = "fork";

// "@<handle>/<name>".
Result<std::string> VendraKitName(std::string_view handle, std::string_view name);

// The JSON form: optional members left out when empty, exclude, runtimes
// and every ops list always written.
json::Value ToJSON(const VendraDocument& doc);
Result<std::string> VendraCanonical(const VendraDocument& doc);
Result<std::string> VendraRevisionDigest(const VendraDocument& doc);

Result<VendraDocument> BuildVendraDocument(std::string_view handle, std::string_view visibility,
                                           const Plan& plan);
Result<VendraDocument> DecodeVendraDocument(std::string_view bytes);

// The member check that runs over the text before decoding.
Status CheckVendraMembers(std::string_view bytes);

// The composition of a received revision over the bases its entries pin.
Result<Composition> ComposeVendraRevision(const ctx::Context& ctx, std::string_view name,
                                          std::string_view revision_digest,
                                          const VendraBaseSource& bases,
                                          const VendraDocument& doc);

// Local identity of each changed entry -> its overlay folder:
// overlays/<name>, or overlays/<name>-<hex prefix of the identity's
// SHA-256> once an identity earlier in byte order took the name.
std::map<std::string, std::string> OverlayDirs(const VendraDocument& doc);

// The personal kit folder rebuilt from a revision: personal-kit.yaml and
// one overlay folder per changed skill, proved to resolve to the same
// composition. trees holds the base trees the composition used by release
// digest.
Result<std::map<std::string, std::string>> VendraKitFiles(
    const ctx::Context& ctx, std::string_view name,
    const std::map<std::string, skilloverlay::Tree>& trees, const FoundationSource* kits,
    const VendraBaseSource* registry, const VendraDocument& doc, const Composition& composition);

}  // namespace zv::personalkit
