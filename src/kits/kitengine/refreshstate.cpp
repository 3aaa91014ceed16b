/*
 * Reads back what an earlier install recorded in one lifecycle folder and stops at the first
 * record that fails a check. The folder is made absolute and inspected, then the manifest is
 * located, read and checked against the expected kit, and only then are the kit name, the
 * line-ending record and the native ownership index filled in. Each later step works on the same
 * cleaned root. A folder without a manifest is not an error: the manifest stays unset and the kit
 * may be taken from the folder's name.
 */
#include "kits/kitengine/refreshstate.h"

#include <fmt/format.h>

#include <cctype>
#include <set>

#include "adapters/framework/abspath.h"
#include "adapters/framework/behaviour.h"
#include "adapters/framework/runtimes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitsource/kitsource.h"
#include "install/installtxn/rebuildplan.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::kitengine {

namespace {

// A SHA-256 digest is 32 bytes, so 64 hex digits; upper and lower case both pass.
bool IsHexDigest(const std::string& s) {
  if (s.size() != 64) return false;
  // The cast is needed because isxdigit is undefined for negative values, which a non-ASCII byte
  // gives where char is signed.
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Every entry names one file below the folder, once, in canonical form,
// with a well-formed digest: the reconcile later removes files by these
// entries, so one bad entry makes the whole record untrustworthy.
Error ValidateEntries(const framework::InstallManifest& m) {
  std::set<std::string> seen;
  for (const auto& e : m.Files) {
    if (!framework::InstallManifestRelPathIsSafe(e.RelPath) ||
        !framework::IsCanonicalRelPath(e.RelPath)) {
      return Error::New(
          fmt::format("install manifest contains invalid path {}", strutil::Quote(e.RelPath)));
    }
    // The set compares exact strings, which is enough because the check above has already refused
    // paths not in canonical form.
    if (!seen.insert(e.RelPath).second) {
      return Error::New(
          fmt::format("install manifest contains duplicate path {}", strutil::Quote(e.RelPath)));
    }
    if (!IsHexDigest(e.SHA256)) {
      return Error::New(
          fmt::format("install manifest path {} has invalid sha256", strutil::Quote(e.RelPath)));
    }
  }
  return {};
}

// Without a manifest, the folders that name their kit by their own name:
// "zolvane-hooks-<kit>", or a kit folder inside the folder named by a
// runtime whose row says its folders name their kit so (Pi's).
std::string KitFromFolderName(const std::string& root) {
  const std::string base = pathx::Base(root);
  constexpr std::string_view kHooksPrefix = "zolvane-hooks-";
  // "zolvane-hooks-demo" gives "demo" if that is a valid kit id. An invalid rest gives an empty
  // name at once and does not fall through to the parent folder rule.
  if (strutil::HasPrefix(base, kHooksPrefix)) {
    std::string rest = base.substr(kHooksPrefix.size());
    return kitsource::IsValidKitID(rest) ? rest : std::string();
  }
  if (!kitsource::IsValidKitID(base)) return {};
  const std::string parent = pathx::Base(pathx::Dir(root));
  for (const framework::Runtime& rt : framework::Runtimes())
    if (rt.info.id == parent && rt.info.kit_named_by_folder) return base;
  return {};
}

}  // namespace

Result<ForceRefreshState> LoadForceRefreshStateWith(const std::string& lifecycle_dir,
                                                    bool skip_native,
                                                    const std::string& expected_kit) {
  auto abs = framework::AbsPath(lifecycle_dir);
  if (!abs.ok()) return Errorf("resolve install root {}: {}", lifecycle_dir, abs.error());
  ForceRefreshState st;
  st.root = pathx::Clean(abs.value());

  auto info = fsutil::Lstat(st.root);
  if (!info.ok()) {
    // A root that does not exist yet passes; any other failure to inspect it stops the load.
    if (!fsutil::IsNotExist(info.error()))
      return Errorf("inspect install root {}: {}", st.root, info.error());
  } else if (!info->IsDir() && !(info->IsRegular() && !info->IsSymlink())) {
    return Error::New(fmt::format("install root is not a directory: {}", st.root));
  }

  const std::string manifest_path = pathx::Join({st.root, ".zolvane", "install-manifest.json"});
  // Checked over the path from the root before the Lstat below, which looks at the last component
  // only and would follow a linked .zolvane folder.
  if (Error e = fsutil::ValidateNoLinkPath(st.root, manifest_path, false))
    return Errorf("validate install manifest path {}: {}", manifest_path, e);
  bool manifest_present = false;
  auto minfo = fsutil::Lstat(manifest_path);
  if (minfo.ok()) {
    if (!minfo->IsRegular() || minfo->IsSymlink())
      return Error::New(fmt::format("install manifest is not a regular file: {}", manifest_path));
    manifest_present = true;
  } else if (!fsutil::IsNotExist(minfo.error())) {
    return Errorf("inspect install manifest {}: {}", manifest_path, minfo.error());
  }
  if (manifest_present) {
    auto m = framework::ReadInstallManifest(st.root);
    if (!m.ok()) return m.error();
    // A file was seen above, so an empty result here cannot mean that there is no manifest; it is
    // refused rather than treated as a first install.
    if (!m->has_value())
      return Error::New(fmt::format("install manifest is invalid or unsupported: {}", manifest_path));
    st.manifest = std::move(m).value();
  }

  // Trimmed first, so a blank expected kit counts as none given and skips the match below.
  std::string kit(strutil::TrimSpace(expected_kit));
  if (st.manifest) {
    if (Error e = framework::ValidateInstallManifestMetadata(&*st.manifest))
      return Errorf("install manifest metadata is invalid: {}: {}", manifest_path, e);
    if (!kit.empty() && st.manifest->Kit != kit) {
      return Error::New(fmt::format("install manifest kit {} does not match {}",
                                    strutil::Quote(st.manifest->Kit), strutil::Quote(kit)));
    }
    // The name is settled in order: the expected kit, the manifest's, then the folder's. It may
    // still end up empty, which is no error here.
    if (kit.empty()) kit = st.manifest->Kit;
    if (Error e = ValidateEntries(*st.manifest)) return e;
  }
  if (kit.empty()) kit = KitFromFolderName(st.root);
  st.kitName = kit;

  st.lineEndings = framework::ReadLifecycleLineEndingHashes(st.root);

  // When skipped, the three native fields stay empty, so empty lists alone do not show that
  // nothing was recorded.
  if (!skip_native) {
    auto index = installtxn::LoadNativeOwnershipIndex(st.root);
    if (!index.ok()) return index.error();
    st.nativePaths = std::move(index->nativePaths);
    st.nativeHashes = std::move(index->nativeHashes);
    st.missingNativePaths = std::move(index->missingNativePaths);
  }
  return st;
}

Result<ForceRefreshState> LoadForceRefreshState(const std::string& lifecycle_dir,
                                                const std::string& expected_kit) {
  return LoadForceRefreshStateWith(lifecycle_dir, false, expected_kit);
}

}  // namespace zv::kitengine
