// What a personal kit resolves against, as every `skills kit` command
// needs it: the context (with the vault unlock), the foundation kits
// folder, the registry bases opened on first use through the opener the
// command binds, the redaction of machine paths in every failure, and the
// foundation sources: a kits folder, or the cached installed build of the
// pinned kit version, and pinned registry releases verified against their
// digest. The command's run frame (skillscmd's KitEnv) adds how a failure
// is reported.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/skillsource/provider.h"
#include "core/personalkit/manifest.h"
#include "core/personalkit/resolve.h"
#include "core/personalkit/source.h"
#include "core/personalkit/vendra.h"

namespace zv::personalkitengine {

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
  std::shared_ptr<skillsource::Provider> provider;  // NOLINT(readability-identifier-naming)
  std::shared_ptr<PersonalKitAPI> api;  // NOLINT(readability-identifier-naming)
};

// Opens the registry for the run in progress.
using KitProviderOpener = std::function<Result<std::shared_ptr<skillsource::Provider>>()>;

Result<OpenedKitAPI> OpenKitApi(const KitProviderOpener& open);

// The registry bases of one command, opened at most once.
class LazyVendraBases final : public personalkit::VendraBaseSource {
 public:
  // Without an opener every base is refused: the command cannot reach
  // the registry.
  void SetOpener(KitProviderOpener open) { open_ = std::move(open); }
  void SetReuseVerified(bool on) { reuse_ = on; }

  struct opened {  // NOLINT(readability-identifier-naming)
    std::shared_ptr<skillsource::Provider> provider;  // NOLINT(readability-identifier-naming)
    std::string host;  // NOLINT(readability-identifier-naming)
    Error err;  // NOLINT(readability-identifier-naming)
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
  KitProviderOpener open_;
  bool reuse_ = false;
  mutable std::once_flag once_;
  mutable opened opened_;
};

// A foundation source with what it points into.
struct KitFoundations {
  std::unique_ptr<personalkit::KitsDirSource> kits;  // NOLINT(readability-identifier-naming)
  std::shared_ptr<LazyVendraBases> bases;  // NOLINT(readability-identifier-naming)
  std::unique_ptr<personalkit::VendraFoundations> source;  // NOLINT(readability-identifier-naming)
};

// ---- the kit environment -----------------------------------------------------

struct redaction {  // NOLINT(readability-identifier-naming)
  std::string from;  // NOLINT(readability-identifier-naming)
  std::string to;  // NOLINT(readability-identifier-naming)
};

struct resolvedKit {  // NOLINT(readability-identifier-naming)
  personalkit::Plan plan;  // NOLINT(readability-identifier-naming)
  personalkit::Manifest manifest;  // NOLINT(readability-identifier-naming)
};

// The kit environment of one command run, which the command fills.
struct KitResolver {
  ctx::Context ctx = ctx::Context::Background();  // NOLINT(readability-identifier-naming)
  std::string kitsDir;  // NOLINT(readability-identifier-naming)
  bool kitsDirDefault = false;  // NOLINT(readability-identifier-naming)
  std::shared_ptr<LazyVendraBases> vendra;  // NOLINT(readability-identifier-naming)

  std::vector<redaction> Redactions(const std::vector<std::string>& extra = {}) const;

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

std::string RedactText(std::string text, const std::vector<redaction>& list);
Error RedactKitError(const Error& err, const std::vector<redaction>& list);

Error WithInitHint(const Error& err, const std::string& kitsDir, const std::string& from,
                   bool isDefault, const std::string& kit, const std::string& version);

}  // namespace zv::personalkitengine
