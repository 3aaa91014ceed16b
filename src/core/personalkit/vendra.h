// Registry foundations: a personal kit may extend a pinned release of a
// registry package instead of a kit. Such a foundation is served as a
// pseudo-kit that ships exactly one skill, so resolution, rebase and
// composition treat it like any kit; its tree is fetched once, staged in a
// private folder, rebuilt from the files the signed metadata lists and
// proved against the pinned release digest before anything uses it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/personalkit/manifest.h"
#include "core/personalkit/resolve.h"
#include "core/personalkit/source.h"
#include "core/skilloverlay/overlay.h"
#include "core/skilloverlay/tree.h"
#include "core/skillsource/provider.h"

namespace zv::personalkit {

inline constexpr std::string_view kCodeDigestMismatch = "store.digest_mismatch";
inline constexpr std::string_view kCodeReadFailed = "tree.read_failed";

// (the package identity, true) for "vendra:<publisher>/<name>" naming a
// valid identity; ("", false) otherwise.
std::optional<std::string> VendraPackageOf(std::string_view id);

// The base of one skill: its tree, the foundation that serves it, and the
// kit recorded as its owner.
struct VendraBase {
  skilloverlay::Tree Tree;
  FoundationRef Foundation;
  std::string OwnerKit;
};

class VendraBaseSource {
 public:
  virtual ~VendraBaseSource() = default;
  virtual Result<VendraBase> Base(const ctx::Context& ctx, std::string_view package,
                                  std::string_view version,
                                  std::string_view release_digest) const = 0;
};

// One pinned release fetched from the registry's skill source.
class VendraFoundation final : public VendraBaseSource {
 public:
  // provider may be null: every lookup then fails with source.unsupported.
  // staging_dir "" is the system's temporary folder.
  VendraFoundation(skillsource::Provider* provider, std::string lock_host,
                   std::string staging_dir = "")
      : provider_(provider), lock_host_(std::move(lock_host)), staging_(std::move(staging_dir)) {}

  Result<skillsource::Resolution> Resolve(const ctx::Context& ctx, std::string_view package,
                                          std::string_view version,
                                          std::string_view release_digest) const;
  Result<VendraBase> Fetch(const ctx::Context& ctx, const skillsource::Resolution& resolution,
                           std::string_view package, std::string_view version,
                           std::string_view release_digest) const;
  Result<VendraBase> Base(const ctx::Context& ctx, std::string_view package,
                          std::string_view version,
                          std::string_view release_digest) const override;

 private:
  skillsource::Provider* provider_;
  std::string lock_host_;
  std::string staging_;
};

// Serves a base from a foundation kit that ships exactly the pinned tree,
// else from the registry.
class VendraBases final : public VendraBaseSource {
 public:
  VendraBases(const FoundationSource* kits, const VendraBaseSource* vendra)
      : kits_(kits), vendra_(vendra) {}
  Result<VendraBase> Base(const ctx::Context& ctx, std::string_view identity,
                          std::string_view version,
                          std::string_view release_digest) const override;

 private:
  const FoundationSource* kits_;
  const VendraBaseSource* vendra_;
};

// The foundation source of a personal kit with registry foundations: the
// kits of a kits source and, beside them, one pseudo-kit per pinned package.
class VendraFoundations final : public FoundationSource {
 public:
  // Pins every extends entry that names a registry package.
  VendraFoundations(const FoundationSource* kits, const VendraBaseSource* bases,
                    const std::vector<Extend>& extends);

  // Pins or re-pins one package; a re-pin drops its cached tree.
  void Pin(std::string_view package, std::string_view version, std::string_view release_digest);

  Result<std::vector<std::string>> InstallableKits(const ctx::Context& ctx) const override;
  Result<KitInfo> Kit(const ctx::Context& ctx, std::string_view id) const override;
  Result<skilloverlay::Tree> SkillTree(const ctx::Context& ctx, std::string_view kit,
                                       std::string_view identity) const override;

 private:
  struct vendraPin {
    std::string pkg;
    std::string version;
    std::string digest;
  };
  struct pinnedBase {
    vendraPin pin;
    skilloverlay::Tree tree;
  };
  Result<pinnedBase> base(const ctx::Context& ctx, const std::string& id) const;

  const FoundationSource* kits_;
  const VendraBaseSource* bases_;
  mutable std::mutex mu_;
  std::map<std::string, vendraPin> pins_;
  mutable std::map<std::string, skilloverlay::Tree> trees_;
};

// The registry revision document "vendra.personal-kit/v1".
inline constexpr std::string_view kVendraDocumentSchema = "vendra.personal-kit/v1";

struct VendraBaseRef {
  std::string Package;
  std::string Version;
  std::string ReleaseDigest;
  bool operator==(const VendraBaseRef&) const = default;
};

struct VendraParent {
  std::string Kit;
  std::string RevisionDigest;
  bool operator==(const VendraParent&) const = default;
};

struct VendraEntry {
  std::string Identity;
  std::string Mode;  // "extend", "override" or "fork"
  VendraBaseRef Base;
  std::string Alias;
  skilloverlay::Overlay Overlay;
  bool HasOps = true;  // false when the decoded overlay had no ops list
  std::string CompositionDigest;
  std::string Exposure;
  bool operator==(const VendraEntry&) const = default;
};

struct VendraDocument {
  std::string Schema;
  std::string Kit;
  std::string LocalID;
  std::string Visibility;
  std::optional<VendraParent> Parent;
  std::vector<VendraEntry> Skills;
  std::vector<std::string> Exclude;
  std::string Profile;
  std::map<std::string, std::string> Runtimes;
  bool operator==(const VendraDocument&) const = default;
};

}  // namespace zv::personalkit
