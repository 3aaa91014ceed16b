/*
 * Supplies the trees of skills pinned by package, version and release digest, and refuses a tree
 * whose digest differs from the pin. VendraFoundation resolves a release with the provider,
 * fetches it into a staging folder and rebuilds the tree from there. VendraBases searches the
 * local kits first and turns to the registry second. VendraFoundations makes each pinned package
 * look like a kit with one skill, caches its tree and hands other ids to the ordinary kit source;
 * a package must be pinned before it can be asked for.
 */
#include "core/personalkit/vendra.h"

#include <fmt/core.h>

#include <filesystem>
#include <system_error>

#include "core/personalkit/errors.h"
#include "core/personalkit/foundation.h"
#include "core/skilloverlay/apply.h"
#include "install/skilltree/identity.h"
#include "platform/fsutil/tempdir.h"

namespace zv::personalkit {

namespace {

zv::Error NeedsVendra(std::string_view package, std::string_view version) {
  return MakeError(kCodeUnsupported,
                   fmt::format("{}@{} needs the Vendra source (run `zv update --ssot`, or set "
                               "ZOLVANE_VENDRA=1 or `zv config prefs set features.vendra true`)",
                               package, version));
}

zv::Error Mismatch(std::string message) { return MakeError(kCodeDigestMismatch, std::move(message)); }

// A staging folder removed on every way out of the fetch that made it.
class Staging {
 public:
  // Takes over a folder that already exists; from here on the destructor removes it with all it
  // holds.
  explicit Staging(std::string dir) : dir_(std::move(dir)) {}
  ~Staging() {
    // The error_code form keeps a failed removal from throwing out of the destructor; a leftover
    // folder doesn't change the result of the fetch.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);  // a private 0700 folder of our own
  }
  // A copy would delete the folder while the other object still uses it.
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

Result<std::string> MakeStaging(const std::string& parent, std::string_view package) {
  constexpr std::string_view kPrefix = "vendra-base-";
  // An empty parent leaves the choice of place to MakeTempDir.
  Result<std::string> dir =
      parent.empty() ? fsutil::MakeTempDir(kPrefix) : fsutil::MakeTempDirIn(parent, kPrefix);
  if (!dir)
    return MakeError(kCodeReadFailed, fmt::format("stage {}: {}", package, dir.error().Message()));
  return dir;
}

// Only the files the signed metadata lists are read back, through an
// anchored view: nothing else the fetch may have left, and nothing outside
// the staging folder, can enter the tree.
Result<skilloverlay::Tree> ReadStaged(const std::string& dir,
                                      const std::vector<skillsource::File>& listed) {
  Result<std::unique_ptr<DirView>> view = skilloverlay::OpenDirView(dir);
  if (!view)
    return MakeError(kCodeReadFailed,
                     fmt::format("open the staged base: {}", view.error().Message()));
  std::vector<skilloverlay::File> files;
  for (const skillsource::File& f : listed) {
    Result<std::string> data = (*view)->Read(f.Path, kMaxSkillFileBytes + 1);
    if (!data)
      return MakeError(kCodeReadFailed,
                       fmt::format("read the staged {}: {}", f.Path, data.error().Message()));
    // The mode is taken from the metadata, not from the staged file, so the permissions the
    // staging file system gave it have no effect on the digest.
    files.push_back({f.Path, f.Mode, std::move(*data)});
  }
  return skilloverlay::NewTree(files);
}

}  // namespace

std::optional<std::string> VendraPackageOf(std::string_view id) {
  if (!id.starts_with(kVendraPrefix)) return std::nullopt;
  // The prefix is swapped for "@", so the prefix followed by "team/review" becomes "@team/review".
  // An id that has the prefix but no valid identity behind it gives nullopt, the same as an
  // ordinary kit id.
  std::string identity = "@" + std::string(id.substr(kVendraPrefix.size()));
  if (skilltree::ValidateIdentity(identity)) return std::nullopt;
  return identity;
}

Result<skillsource::Resolution> VendraFoundation::Resolve(const ctx::Context& ctx,
                                                          std::string_view package,
                                                          std::string_view version,
                                                          std::string_view release_digest) const {
  if (!provider_) return NeedsVendra(package, version);
  skillsource::Reference ref;
  ref.Identity = package;
  ref.Version = version;
  ref.Digest = release_digest;
  ref.Locked = true;
  ref.LockHost = lock_host_;
  ref.KitBase = true;
  Result<skillsource::Resolution> res = provider_->Resolve(ctx, ref);
  if (!res) return res.error();
  // The pin went out with the request, yet the answer is compared too, so a wrong release stops
  // here, before a staging folder is made.
  if (res->TreeDigest != release_digest)
    return Mismatch(fmt::format("Vendra serves {}@{} as {}, not the pinned {}", package, version,
                                res->TreeDigest, release_digest));
  return res;
}

// Expects a resolution for the same package and digest, as Base passes it. The digest is checked
// twice: first as the provider reports it, then as computed from the bytes read back.
Result<VendraBase> VendraFoundation::Fetch(const ctx::Context& ctx,
                                           const skillsource::Resolution& resolution,
                                           std::string_view package, std::string_view version,
                                           std::string_view release_digest) const {
  if (!provider_) return NeedsVendra(package, version);
  // Asked for first because its file list decides what ReadStaged reads.
  Result<skillsource::Metadata> meta = provider_->Inspect(ctx, resolution);
  if (!meta) return meta.error();
  Result<std::string> dir = MakeStaging(staging_, package);
  if (!dir) return dir.error();
  // Owns the folder before the download starts, so each return below removes it. The tree must
  // therefore hold the file contents in memory by the time this function returns.
  Staging staging(std::move(*dir));
  Result<skillsource::FetchResult> fetched = provider_->Fetch(ctx, resolution, staging.dir());
  if (!fetched) return fetched.error();
  if (fetched->TreeDigest != release_digest)
    return Mismatch(fmt::format("the fetched {}@{} is {}, not the pinned {}", package, version,
                                fetched->TreeDigest, release_digest));
  Result<skilloverlay::Tree> tree = ReadStaged(staging.dir(), meta->Files);
  if (!tree) return tree.error();
  // The provider's own digest says nothing about whether the listed files, with their listed
  // modes, make up that tree. Rebuilding it catches a file missing from the list or bytes changed
  // in staging.
  if (tree->Digest() != release_digest)
    return Mismatch(fmt::format("the staged {}@{} rebuilds as {}, not the pinned {}", package,
                                version, tree->Digest(), release_digest));
  // The package stands in for a kit, so one name serves both as the foundation's id and as the
  // skill's owner.
  std::string name = VendraFoundationName(package);
  return VendraBase{std::move(*tree),
                    {name, std::string(version), "", "", std::string(kTrustLocalUnverified)},
                    name};
}

Result<VendraBase> VendraFoundation::Base(const ctx::Context& ctx, std::string_view package,
                                          std::string_view version,
                                          std::string_view release_digest) const {
  Result<skillsource::Resolution> res = Resolve(ctx, package, version, release_digest);
  if (!res) return res.error();
  return Fetch(ctx, *res, package, version, release_digest);
}

// A local kit wins if it ships the identity, has the wanted version and its tree has the pinned
// digest. An error from the kit source ends the search at once and doesn't fall through to the
// registry.
Result<VendraBase> VendraBases::Base(const ctx::Context& ctx, std::string_view identity,
                                     std::string_view version,
                                     std::string_view release_digest) const {
  // The last kit that matched identity and version but not the digest; it is kept for the error
  // message.
  std::string differing;
  if (kits_) {
    Result<std::vector<std::string>> ids = kits_->InstallableKits(ctx);
    if (!ids) return ids.error();
    for (const std::string& id : *ids) {
      Result<KitInfo> kit = kits_->Kit(ctx, id);
      if (!kit) return kit.error();
      const SkillRef* ref = nullptr;
      for (const SkillRef& s : kit->Skills)
        if (s.Identity == identity) {
          ref = &s;
          break;
        }
      // The version compared is the kit's own, since a SkillRef carries none. Testing it first
      // spares reading trees that can't match.
      if (!ref || kit->Version != version) continue;
      Result<skilloverlay::Tree> tree = kits_->SkillTree(ctx, id, identity);
      if (!tree) return tree.error();
      if (tree->Digest() != release_digest) {
        // Not an error yet. If kits "a" and "b" both ship the skill at 1.2.0 and just "b" has the
        // pinned tree, "a" is noted and "b" is returned.
        differing = id;
        continue;
      }
      // Tested after the digest, so a revoked kit matters only when it holds the very tree asked
      // for. It then ends the search, and the registry isn't tried.
      if (kit->Revoked)
        return MakeError(kCodeRevoked, fmt::format("kit {} {} is revoked", id, kit->Version));
      return VendraBase{std::move(*tree), RefOf(*kit), ref->OwnerKit};
    }
  }
  if (vendra_) {
    Result<VendraBase> base = vendra_->Base(ctx, identity, version, release_digest);
    // A registry failure is returned as it is unless a kit differed; then the mismatch below is
    // reported in its place, as it names the kit to look at.
    if (base || differing.empty()) return base;
  }
  if (!differing.empty())
    return Mismatch(fmt::format("kit {} {} ships {} with a different tree than the pinned {}",
                                differing, version, identity, release_digest));
  // Reached just when there is no registry source and no kit came close; with a registry, its own
  // error has been returned above.
  return MakeError(kCodeUnresolved, fmt::format("no foundation serves {}@{} at {}", identity,
                                                version, release_digest));
}

VendraFoundations::VendraFoundations(const FoundationSource* kits, const VendraBaseSource* bases,
                                     const std::vector<Extend>& extends)
    : kits_(kits), bases_(bases) {
  // Entries without a Vendra package name are skipped here; their ids go to the kit source.
  for (const Extend& e : extends)
    if (!e.Vendra.empty()) Pin(e.Vendra, e.Version, e.ReleaseDigest);
}

// Pinning a package again replaces its earlier pin, so of two extends entries for one package the
// later one counts.
void VendraFoundations::Pin(std::string_view package, std::string_view version,
                            std::string_view release_digest) {
  std::string id = VendraFoundationName(package);
  std::lock_guard<std::mutex> lock(mu_);
  pins_[id] = {std::string(package), std::string(version), std::string(release_digest)};
  // base returns a cached tree without comparing digests, so a tree fetched for the old pin must
  // go when the pin changes.
  trees_.erase(id);
}

// Pinned packages are not listed, so a caller that goes through this list, such as ShippedBy,
// doesn't see them. Without a kit source the list is empty, not an error.
Result<std::vector<std::string>> VendraFoundations::InstallableKits(const ctx::Context& ctx) const {
  if (!kits_) return std::vector<std::string>{};
  return kits_->InstallableKits(ctx);
}

// Copies the pin and any cached tree under the lock, fetches without it when there is no tree,
// then locks again to store the result. Two callers that miss at the same moment may both fetch.
Result<VendraFoundations::pinnedBase> VendraFoundations::base(const ctx::Context& ctx,
                                                              const std::string& id) const {
  vendraPin pin;
  std::optional<skilloverlay::Tree> cached;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto p = pins_.find(id);
    if (p == pins_.end())
      return MakeError(kCodeUnresolved,
                       fmt::format("no extends entry pins the vendra foundation {}", id));
    pin = p->second;
    if (auto t = trees_.find(id); t != trees_.end()) cached = t->second;
  }
  if (cached) return pinnedBase{std::move(pin), std::move(*cached)};
  if (!bases_) return NeedsVendra(pin.pkg, pin.version);
  // The fetch runs without the lock: a slow registry must not hold up
  // lookups of other foundations.
  Result<VendraBase> got = bases_->Base(ctx, pin.pkg, pin.version, pin.digest);
  if (!got) return got.error();
  // bases_ is reached through an interface, so its promise about the digest is checked again
  // before the tree is cached. A mismatch leaves the cache as it was, and a later call fetches
  // again.
  if (got->Tree.Digest() != pin.digest)
    return Mismatch(fmt::format("{}@{} is served as {}, not the pinned {}", pin.pkg, pin.version,
                                got->Tree.Digest(), pin.digest));
  {
    std::lock_guard<std::mutex> lock(mu_);
    trees_[id] = got->Tree;
  }
  return pinnedBase{std::move(pin), std::move(got->Tree)};
}

Result<KitInfo> VendraFoundations::Kit(const ctx::Context& ctx, std::string_view id) const {
  if (id.starts_with(kVendraPrefix)) {
    // The record is built from the pin alone, but the tree is obtained first, so a package that
    // can't be fetched fails here and a following SkillTree can use the cache.
    Result<pinnedBase> b = base(ctx, std::string(id));
    if (!b) return b.error();
    KitInfo info;
    info.ID = id;
    info.Version = b->pin.version;
    info.Trust = kTrustLocalUnverified;
    // The foundation is its own owner kit, matching the owner VendraFoundation::Fetch reports.
    info.Skills.push_back({b->pin.pkg, NameOf(b->pin.pkg), std::string(id)});
    return info;
  }
  if (!kits_) return MakeError(kCodeUnresolved, fmt::format("kit {} is not available", id));
  return kits_->Kit(ctx, id);
}

Result<skilloverlay::Tree> VendraFoundations::SkillTree(const ctx::Context& ctx,
                                                        std::string_view kit,
                                                        std::string_view identity) const {
  // The prefix alone picks the route: an id that has it but no pin is an error and is never looked
  // up among the kits.
  if (kit.starts_with(kVendraPrefix)) {
    Result<pinnedBase> b = base(ctx, std::string(kit));
    if (!b) return b.error();
    // A pinned foundation holds exactly one skill, named like its package.
    if (identity != b->pin.pkg)
      return MakeError(kCodeUnresolved,
                       fmt::format("{} ships only {}, not {}", kit, b->pin.pkg, identity));
    // Moves out of the local copy; the cached tree stays whole for the next caller.
    return std::move(b->tree);
  }
  if (!kits_) return MakeError(kCodeUnresolved, fmt::format("kit {} is not available", kit));
  return kits_->SkillTree(ctx, kit, identity);
}

}  // namespace zv::personalkit
