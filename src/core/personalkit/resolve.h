// Resolution of a personal kit into a plan: the exact foundation versions
// it extends, one package per skill it runs (as shipped, under an overlay,
// forked, or authored locally) with the digests of base, overlay and
// composition, the warnings the user should see, and one inputs digest that
// names everything the composition depends on.
//
// Resolution only reads. Problems that do not stop it become warnings; the
// error fields of the plan let callers that would write refuse while
// read-only callers still get a plan.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/personalkit/manifest.h"
#include "core/personalkit/pins.h"
#include "core/personalkit/records.h"
#include "core/personalkit/source.h"
#include "core/skilloverlay/findings.h"
#include "core/skilloverlay/overlay.h"
#include "core/skilloverlay/tree.h"

namespace zv::personalkit {

inline constexpr std::string_view kPlanSchema = "zolvane.personal-kit-plan/v1";
inline constexpr std::string_view kInputsSchema = "zolvane.personal-kit-inputs/v1";

inline constexpr std::string_view kKindFoundation = "foundation";
inline constexpr std::string_view kKindOverlay = "overlay";
inline constexpr std::string_view kKindFork = "fork";
inline constexpr std::string_view kKindLocal = "local";

inline constexpr std::string_view kWarnResolutionsInvalid = "resolutions_invalid";
inline constexpr std::string_view kWarnPinsInvalid = "pins_invalid";
inline constexpr std::string_view kWarnForkSourceChanged = "fork_source_changed";
inline constexpr std::string_view kWarnExposureUnreadable = "exposure_unreadable";
inline constexpr std::string_view kWarnForkNameDiffers = "fork_name_differs";
inline constexpr std::string_view kWarnOverridesNotApplied = "overrides_not_applied";
inline constexpr std::string_view kWarnModeAssumed = "mode_assumed";

inline constexpr std::string_view kCodeShared = "overlay.shared_alias";
inline constexpr std::string_view kCodeUnsupported = "source.unsupported";
inline constexpr std::string_view kCodeRevoked = "source.revoked";

struct FoundationRef {
  std::string Kit;
  std::string Version;
  std::string Tier;    // left out when empty
  std::string Origin;  // left out when empty
  std::string Trust;
  bool operator==(const FoundationRef&) const = default;
};
json::Value ToJSON(const FoundationRef& f);
FoundationRef RefOf(const KitInfo& kit);

struct Package {
  std::string Identity;
  std::string Alias;
  std::string Kind;
  std::string From;
  std::string Foundation;
  std::string OwnerKit;
  std::vector<std::string> Providers;
  std::string BaseTreeDigest;
  std::string OverlayDigest;
  std::string CompositionDigest;
  std::string Owner;
  std::string Exposure;
  std::string ExposureSource;
  std::string Trust;
  std::string Origin;
  std::vector<std::string> Scripts;
  std::string OverlayDir;
  std::string ResolutionDigest;
  std::string PinnedBy;
  bool operator==(const Package&) const = default;
};
json::Value ToJSON(const Package& p);

struct Warning {
  std::string Code;
  std::string Identity;
  std::string Detail;
  bool operator==(const Warning&) const = default;
};
json::Value ToJSON(const Warning& w);

// What one package was composed from.
struct Inputs {
  skilloverlay::Tree Base;
  skilloverlay::Overlay Overlay;
  skilloverlay::Tree Composition;
  skilloverlay::PackageMeta Meta;
  std::string Pin;  // the pin file that supplied the base, or ""
};

class Plan {
 public:
  std::string Schema;
  std::string PersonalKit;
  std::string Name;
  std::string Owner;
  std::string ManifestDigest;
  std::vector<FoundationRef> Foundations;
  std::vector<personalkit::Package> Packages;
  std::vector<std::string> Runtimes;
  std::vector<Warning> Warnings;
  std::string InputsDigest;

  json::Value ToJSON() const;

  personalkit::ForkSources ForkSources() const { return fork_sources_; }
  std::optional<std::string> MovedForkPin(std::string_view identity) const;
  // The loaded pin behind MovedForkPin, or nullptr.
  const loadedPin* MovedFork(std::string_view identity) const;
  std::optional<zv::Error> PinsBlocking() const { return pins_blocking_; }
  std::optional<zv::Error> RecordsError() const { return records_err_; }
  std::optional<zv::Error> PinsError() const { return pins_err_; }
  const personalkit::Inputs* Inputs(std::string_view identity) const;
  const personalkit::Package* Package(std::string_view identity) const;
  // The include and exclude lists allow the identity.
  bool Selects(std::string_view identity) const;
  Resolutions Records() const;
  // Kit id -> the identities it ships, in the kit's order.
  const std::map<std::string, std::vector<std::string>>& shipped() const { return shipped_; }
  const std::map<std::string, std::string>& exposure() const { return exposure_; }
  const std::vector<std::string>& Excluded() const { return exclude_; }

 private:
  friend class Resolver;
  friend Result<Plan> Resolve(const ctx::Context&, const DirView*, const FoundationSource&,
                              const Manifest&, const std::vector<std::string>&,
                              const std::optional<std::vector<std::string>>&,
                              const std::map<std::string, skilloverlay::Tree>*);
  std::map<std::string, personalkit::Inputs> inputs_;
  std::map<std::string, std::vector<std::string>> shipped_;
  std::vector<std::string> include_;
  std::vector<std::string> exclude_;
  std::map<std::string, std::string> exposure_;
  std::vector<ResolutionRecord> records_;
  std::optional<zv::Error> records_err_;
  std::optional<zv::Error> pins_err_;
  std::optional<zv::Error> pins_blocking_;
  personalkit::ForkSources fork_sources_;
  std::map<std::string, loadedPin> moved_forks_;

 public:
  // Package use: the inputs of a package, for the rebase and composition
  // steps that rebuild a plan around new inputs.
  std::map<std::string, personalkit::Inputs>& InputsRef() { return inputs_; }
};

// Resolves the manifest against the source. view is the personal kit
// folder, or null for a kit not written yet; overrides are user override
// files of the extended kits (each only warned about); supported, when
// given, lists the runtimes the manifest may name; local_trees, when given,
// replace local skills' folders by identity. On error no plan is returned.
Result<Plan> Resolve(const ctx::Context& ctx, const DirView* view, const FoundationSource& source,
                     const Manifest& manifest, const std::vector<std::string>& overrides = {},
                     const std::optional<std::vector<std::string>>& supported = std::nullopt,
                     const std::map<std::string, skilloverlay::Tree>* local_trees = nullptr);

// The paths of a tree that are scripts: under scripts/ or executable.
std::vector<std::string> ScriptsOf(const skilloverlay::Tree& tree);
std::vector<std::string> SortedUnique(std::vector<std::string> list);
// The digest of the inputs document of a plan.
// Formerly `inputsDigest`.
Result<std::string> InputsDigestOf(const Plan& plan);
// Code, then identity, then detail, stably.
void SortWarnings(std::vector<Warning>& warnings);

}  // namespace zv::personalkit
