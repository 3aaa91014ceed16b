// What every `skills kit` command shares: its environment (run context,
// vault-unlock context, foundation kits folder, the registry bases opened on
// first use), the exit and envelope codes of personal kit errors, the
// redaction of machine paths in every failure, opening a personal kit by
// name, the user override files a personal kit reports but never applies,
// and the foundation sources a personal kit resolves against: a kits
// folder, or the cached installed build of the pinned kit version, and
// pinned registry releases verified against their digest.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "commands/skillscmd/vendra_run.h"
#include "core/personalkit/manifest.h"
#include "core/personalkit/resolve.h"
#include "core/personalkit/source.h"
#include "core/personalkit/vendra.h"

namespace zv::skillscmd {

inline constexpr std::string_view kPersonalRootLabel = "ZOLVANE_HOME/kits/personal";
inline constexpr std::string_view kHomeLabel = "ZOLVANE_HOME";
inline constexpr std::string_view kKitsDirLabel = "<kits-dir>";
inline constexpr std::string_view kToKitsDirLabel = "<to-kits-dir>";
inline constexpr std::string_view kUserHomeLabel = "~";

// ---- the registry's personal kit face ---------------------------------------

// A source provider that serves personal kits offers this face; the
// registry client does, through an adapter.
class PersonalKitAPI {
 public:
  virtual ~PersonalKitAPI() = default;
  virtual std::string Host() const = 0;
};

// The provider and its personal kit face; a provider without one is refused
// with "source.unsupported" (exit 2).
struct OpenedKitAPI {
  std::shared_ptr<skillsource::Provider> provider;
  std::shared_ptr<PersonalKitAPI> api;  // NOLINT(readability-identifier-naming)
};

Result<OpenedKitAPI> OpenKitApi(cmdtree::Command& cmd, const VendraOpener& opener);

// ---- the process-wide cache of verified registry bases --------------------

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

// The registry bases of one command, opened at most once.
class LazyVendraBases final : public personalkit::VendraBaseSource {
 public:
  explicit LazyVendraBases(cmdtree::Command* cmd) : cmd_(cmd) {}
  void SetOpener(VendraOpener open) { open_ = std::move(open); }
  void SetReuseVerified(bool on) { reuse_ = on; }

  struct opened {
    std::shared_ptr<skillsource::Provider> provider;
    std::string host;
    Error err;
  };
  // Formerly `provider`.
  const opened& LazyProvider() const;
  Result<personalkit::VendraBase> Base(const ctx::Context& ctx, std::string_view package,
                                       std::string_view version,
                                       std::string_view releaseDigest) const override;
  // Formerly `releaseDigest`.
  Result<std::string> ResolveReleaseDigest(const ctx::Context& ctx, std::string_view package,
                                    std::string_view version) const;

 private:
  cmdtree::Command* cmd_;
  VendraOpener open_;
  bool reuse_ = false;
  mutable std::once_flag once_;
  mutable opened opened_;
};

// ---- foundation kits folders ---------------------------------------------------

bool HasKit(const std::string& dir, const std::string& kit);
std::string KitYamlVersion(const std::string& dir, const std::string& kit);
bool HasKitVersion(const std::string& dir, const std::string& kit, const std::string& version);
std::string CachedBuildForPin(const std::string& runtimeDir, const std::string& kit,
                              const std::string& version);
std::string CachedFoundationKitsDir(const std::string& kitsDir,
                                    const personalkit::Manifest& manifest);

// A foundation source with what it points into.
struct KitFoundations {
  std::unique_ptr<personalkit::KitsDirSource> kits;
  std::shared_ptr<LazyVendraBases> bases;  // NOLINT(readability-identifier-naming)
  std::unique_ptr<personalkit::VendraFoundations> source;
};

// ---- the kit environment -----------------------------------------------------

// The version of a kit installed globally from the registry, "" when none.
// The command table sets it to the kit install's lookup; tests replace it.
// Every lookup goes through it.
using InstalledKitVersionFn = std::function<std::string(const std::string& kit)>;
// Formerly `installedKitVersion`.
InstalledKitVersionFn& InstalledKitVersionSlot();

struct redaction {
  std::string from;
  std::string to;
};

struct OpenedPersonalKit {
  std::unique_ptr<skilloverlay::DirView> root;
  personalkit::Manifest manifest;
};

struct resolvedKit {
  personalkit::Plan plan;
  personalkit::Manifest manifest;
};

struct KitEnv {
  std::shared_ptr<VendraRun> run;  // NOLINT(readability-identifier-naming)
  ctx::Context ctx = ctx::Context::Background();
  std::string kitsDir;
  bool kitsDirDefault = false;
  std::shared_ptr<LazyVendraBases> vendra;  // NOLINT(readability-identifier-naming)

  std::vector<redaction> Redactions(const std::vector<std::string>& extra = {}) const;
  // The error the command returns: redacted, then through the run context.
  Error Fail(const Error& err, const std::vector<std::string>& extra = {}) const;

  // Formerly `foundations`.
  Result<KitFoundations> LoadFoundations(const std::string& dir,
                                     const personalkit::Manifest& manifest) const;
  Result<KitFoundations> FoundationsIn(const std::string& dir,
                                       const personalkit::Manifest& manifest) const;
  Result<resolvedKit> ResolveManifest(const std::string& name) const;
  // The source of a rebase or preview target (a foundation at a new
  // version), and the release digest pinned for a registry target ("" for a
  // kit target).
  // Formerly `target`.
  Result<std::pair<KitFoundations, std::string>> ResolveTarget(const std::string& dir,
                                                        const std::string& foundation,
                                                        const std::string& version,
                                                        const personalkit::Manifest& manifest) const;
  Result<std::pair<std::string, std::string>> ParseExtends(const std::string& value) const;
};

KitEnv NewKitEnv(cmdtree::Command& cmd, const std::string& kitsDirFlag);
// The global operation scope for the commands that change only the home;
// the returned function restores the previous one.
// Formerly `homeOnlyScope`.
std::function<void()> EnterHomeOnlyScope(cmdtree::Command& cmd);
// EnterHomeOnlyScope for one block: the previous scope comes back on every way out.
class HomeOnlyScope {
 public:
  explicit HomeOnlyScope(cmdtree::Command& cmd) : restore_(EnterHomeOnlyScope(cmd)) {}
  ~HomeOnlyScope() {
    if (restore_) restore_();
  }
  HomeOnlyScope(const HomeOnlyScope&) = delete;
  HomeOnlyScope& operator=(const HomeOnlyScope&) = delete;

 private:
  std::function<void()> restore_;
};

// The frame of a kit command's run: the home-only scope, restored on every
// way out once the environment is gone, and the kit environment with the
// command's Vendra opener.
struct KitRunFrame {
  KitRunFrame(cmdtree::Command& cmd, const std::string& kitsDirFlag, const VendraOpener& opener);
  KitRunFrame(const KitRunFrame&) = delete;
  KitRunFrame& operator=(const KitRunFrame&) = delete;

 private:
  HomeOnlyScope scope_;  // declared before env: set up first, undone last

 public:
  KitEnv env;  // NOLINT(readability-identifier-naming)
};

// Formerly `kitError`.
Error MapKitError(const Error& err);
// The changing commands' mapping: the three conflict codes exit 6.
Error KitMutateError(const Error& err);

std::string RedactText(std::string text, const std::vector<redaction>& list);
Error RedactKitError(const Error& err, const std::vector<redaction>& list);

Result<std::string> PersonalKitsRoot();
Result<OpenedPersonalKit> OpenPersonalKit(const std::string& name);
std::vector<std::string> OverridesFor(const personalkit::Manifest& manifest);
// exit 2 with the name rule's message.
Error CheckKitName(const std::string& name);

Error WithInitHint(const Error& err, const std::string& kitsDir, const std::string& from,
                   bool isDefault, const std::string& kit, const std::string& version);

}  // namespace zv::skillscmd
