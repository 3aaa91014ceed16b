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
#include "kits/personalkitengine/personalkitengine.h"

namespace zv::skillscmd {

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

// A foundation source with what it points into.
struct KitFoundations {
  std::unique_ptr<personalkit::KitsDirSource> kits;
  std::shared_ptr<LazyVendraBases> bases;  // NOLINT(readability-identifier-naming)
  std::unique_ptr<personalkit::VendraFoundations> source;
};

// ---- the kit environment -----------------------------------------------------

struct redaction {
  std::string from;
  std::string to;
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

std::string RedactText(std::string text, const std::vector<redaction>& list);
Error RedactKitError(const Error& err, const std::vector<redaction>& list);

Error WithInitHint(const Error& err, const std::string& kitsDir, const std::string& from,
                   bool isDefault, const std::string& kit, const std::string& version);

}  // namespace zv::skillscmd
