// What a personal kit stands on below any command: its folder under the
// home (opened by name, the name rule checked), the foundation kits folders
// it resolves against (a kits folder, or the cached installed build of the
// pinned kit version), the process-wide cache of verified registry bases,
// the installed kit version lookup, the user override files it reports but
// never applies, and the exit and envelope codes of personal kit errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "core/personalkit/manifest.h"
#include "core/personalkit/vendra.h"
#include "core/skilloverlay/apply.h"

namespace zv::personalkitengine {

inline constexpr std::string_view kPersonalRootLabel = "ZOLVANE_HOME/kits/personal";
inline constexpr std::string_view kHomeLabel = "ZOLVANE_HOME";
inline constexpr std::string_view kKitsDirLabel = "<kits-dir>";
inline constexpr std::string_view kToKitsDirLabel = "<to-kits-dir>";
inline constexpr std::string_view kUserHomeLabel = "~";

// The process-wide cache of verified registry bases.
inline constexpr int64_t kBaseCacheBudget = 67108864;
std::string BaseKey(std::string_view package, std::string_view version,
                    std::string_view releaseDigest);
std::optional<personalkit::VendraBase> CachedBase(const std::string& key);
void RememberBase(const std::string& key, const personalkit::VendraBase& base);
void ForgetBase(const std::string& key);
// The declared sizes of the files of a base's tree.
int64_t BaseSize(const personalkit::VendraBase& base);
// For tests: empties the cache.
void ClearBaseCacheForTest();
size_t BaseCacheEntriesForTest();

// Foundation kits folders.
bool HasKit(const std::string& dir, const std::string& kit);
std::string KitYamlVersion(const std::string& dir, const std::string& kit);
bool HasKitVersion(const std::string& dir, const std::string& kit, const std::string& version);
std::string CachedBuildForPin(const std::string& runtimeDir, const std::string& kit,
                              const std::string& version);
std::string CachedFoundationKitsDir(const std::string& kitsDir,
                                    const personalkit::Manifest& manifest);

// The version of a kit installed globally from the registry, "" when none.
// The command table sets it to the kit install's lookup; tests replace it.
// Every lookup goes through it.
using InstalledKitVersionFn = std::function<std::string(const std::string& kit)>;
// Formerly `installedKitVersion`.
InstalledKitVersionFn& InstalledKitVersionSlot();

struct OpenedPersonalKit {
  std::unique_ptr<skilloverlay::DirView> root;  // NOLINT(readability-identifier-naming)
  personalkit::Manifest manifest;  // NOLINT(readability-identifier-naming)
};

// Formerly `kitError`.
Error MapKitError(const Error& err);
// The changing commands' mapping: the three conflict codes exit 6.
Error KitMutateError(const Error& err);
// The cause of the node that carries the first registry error of the chain.
Error VendraCause(const Error& err);

Result<std::string> PersonalKitsRoot();
Result<OpenedPersonalKit> OpenPersonalKit(const std::string& name);
std::vector<std::string> OverridesFor(const personalkit::Manifest& manifest);
// exit 2 with the name rule's message.
Error CheckKitName(const std::string& name);

}  // namespace zv::personalkitengine
