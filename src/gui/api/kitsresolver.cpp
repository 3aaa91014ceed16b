/*
 * Decides where kit files are read from and presents the choice as a single source. A local kits
 * tree wins, then cached kit folders that pass verification, and otherwise an empty source is
 * used. The answer is computed on first use and kept until Invalidate swaps the guard, after which
 * the next Resolve or Source call computes it again. Sources bound to a resolver ask it on every
 * call and so follow such a change without being rebuilt. The guard's mutex makes callers wait for
 * one computation, while mu_ covers only short reads and writes of the fields.
 */
#include "gui/api/kitsresolver.h"

#include <algorithm>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/inventory.h"
#include "core/kitloader/kitloader.h"
#include "core/remote_registry/cache.h"
#include "gui/api/localkits.h"
#include "kits/kitchannel/kitchannel.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/runtimeinfo/ids.h"
#include "state/config/config.h"

namespace zv::api {
namespace {

// Cached kits larger than this are not trusted as a kits source.
constexpr int64_t kArtifactLimit = 64LL * 1024 * 1024;
// Registry runtimes whose cached copies hold the kit's shared content, in
// the order they are tried.
const std::vector<std::string>& CacheRuntimes() {
  static const std::vector<std::string> runtimes = {std::string(runtimeinfo::kClaudeCode),
                                                    std::string(runtimeinfo::kCodex),
                                                    std::string(runtimeinfo::kCursor)};
  return runtimes;
}

// A Stat that fails for whatever reason counts as absent.
bool FileExists(const std::string& path) { return fsutil::Stat(path).ok(); }

// A local kits tree: a development checkout (core/kit.yaml) or a folder of
// kits such as the examples, one of its folders holding a kit.yaml. The
// window and the dashboard both read the kit list through this rule.
bool IsKitsTree(const std::string& dir) {
  // The checkout test needs one Stat, so it runs before the folder listing. A kit.yaml directly in
  // dir does not count: "kits/a/kit.yaml" makes "kits" a tree, but not "kits/a". A folder that
  // cannot be listed is no tree, which lets the resolver go on to the cache.
  if (FileExists(pathx::Join({dir, "core", "kit.yaml"}))) return true;
  Result<std::vector<std::string>> names = fsutil::ListDirFolders(dir);
  if (!names.ok()) return false;
  constexpr size_t kMaxLooked = 4096;  // a kits folder is not a huge tree
  for (size_t i = 0; i < names->size() && i < kMaxLooked; ++i)
    if (FileExists(pathx::Join({dir, (*names)[i], "kit.yaml"}))) return true;
  return false;
}

// Exists and List succeed with nothing, so callers can browse without a special case; only Read,
// which has no honest empty answer, fails.
class EmptySource final : public kitsource::Source {
 public:
  Result<bool> Exists(const ctx::Context&, const kitsource::KitID&,
                      std::string_view) const override {
    return false;
  }
  Result<std::vector<kitsource::KitID>> List(const ctx::Context&) const override {
    return std::vector<kitsource::KitID>{};
  }
  Result<std::string> Read(const ctx::Context&, const kitsource::KitID& kit,
                           std::string_view) const override {
    return Errorf("kitsource: no kits source is available (kit {})", strutil::Quote(kit.str()));
  }
};

// Sends each call to the source of the kit it names, since every cached kit has its own root. The
// map is only read after construction, so the class needs no lock of its own. For an unknown kit
// Exists answers false while Read returns an error.
class CompositeSource final : public kitsource::Source {
 public:
  explicit CompositeSource(std::map<std::string, std::shared_ptr<const kitsource::Source>> per_kit)
      : perKit_(std::move(per_kit)) {}
  Result<bool> Exists(const ctx::Context& ctx, const kitsource::KitID& kit,
                      std::string_view rel) const override {
    auto it = perKit_.find(kit.str());
    if (it == perKit_.end()) return false;
    return it->second->Exists(ctx, kit, rel);
  }
  // In kit id order (the map's), so every listing is the same.
  Result<std::vector<kitsource::KitID>> List(const ctx::Context&) const override {
    std::vector<kitsource::KitID> out;
    for (const auto& [kit, _] : perKit_) out.emplace_back(kit);
    return out;
  }
  Result<std::string> Read(const ctx::Context& ctx, const kitsource::KitID& kit,
                           std::string_view rel) const override {
    auto it = perKit_.find(kit.str());
    if (it == perKit_.end()) {
      return Errorf("kitsource: kit {} is not present in the verified cache",
                    strutil::Quote(kit.str()));
    }
    return it->second->Read(ctx, kit, rel);
  }

 private:
  std::map<std::string, std::shared_ptr<const kitsource::Source>> perKit_;
};

// Asks the resolver afresh on each call. The shared pointer returned by Source() lives until the
// call ends, so an Invalidate meanwhile cannot destroy the source in use. Two calls in a row may
// reach different sources, so a kit seen in List can be gone by the time of Read.
class BoundSource final : public kitsource::Source {
 public:
  explicit BoundSource(std::shared_ptr<KitsSourceResolver> r) : resolver_(std::move(r)) {}
  Result<bool> Exists(const ctx::Context& ctx, const kitsource::KitID& kit,
                      std::string_view rel) const override {
    return resolver_->Source()->Exists(ctx, kit, rel);
  }
  Result<std::vector<kitsource::KitID>> List(const ctx::Context& ctx) const override {
    return resolver_->Source()->List(ctx);
  }
  Result<std::string> Read(const ctx::Context& ctx, const kitsource::KitID& kit,
                           std::string_view rel) const override {
    return resolver_->Source()->Read(ctx, kit, rel);
  }

 private:
  std::shared_ptr<KitsSourceResolver> resolver_;
};

ResolverDeps WithDefaults(ResolverDeps d) {
  if (!d.CacheBase) d.CacheBase = [] { return remote_registry::CacheBaseDir(); };
  if (!d.Installs) {
    d.Installs = [] { return installtxn::DiscoverGlobalKitInstalls(kitengine::InstallInventoryServices()); };
  }
  if (!d.PreferredChannel) d.PreferredChannel = [] { return config::PersistedKitChannel(); };
  if (!d.VerifiedRoot) {
    // Read once per resolver: the keys come from the build and the
    // environment, neither of which changes while the program runs.
    auto keys = std::make_shared<remote_registry::PublicKeys>(remote_registry::PublicKeysFromEnv());
    d.VerifiedRoot = [keys](const std::string& kit, const std::string& runtime,
                            const std::string& channel) -> Result<std::string> {
      Result<remote_registry::CachedRelease> r = remote_registry::VerifiedCachedKitRuntimeVersionRoot(
          kit, runtime, "", channel, *keys, kArtifactLimit);
      if (!r.ok()) return r.error();
      // Not found is an empty string, not an error; the cache scan passes over both in the same
      // way.
      return r->Found ? r->Root : std::string();
    };
  }
  return d;
}

// Picks one root per cached kit, the first that verifies. Channels are the outer loop, so channel
// outranks runtime: with the order beta, stable, a beta copy for Cursor is chosen over a stable
// one for Claude Code. A missing or unreadable cache folder gives an empty map.
std::map<std::string, std::string> VerifiedCacheRoots(const ResolverDeps& d) {
  std::map<std::string, std::string> roots;
  Result<std::string> base = d.CacheBase();
  if (!base.ok() || base->empty()) return roots;
  Result<std::vector<std::string>> names = fsutil::ListDirFolders(*base);
  if (!names.ok()) return roots;
  std::vector<installtxn::GlobalKitInstall> installs = d.Installs();
  std::string preference = d.PreferredChannel();
  for (const std::string& kit : *names) {
    // Folder names come straight from disk, so those that are not valid kit ids are dropped before
    // they are used for a lookup.
    if (!kitloader::ValidateInstallableKitID(kit).ok()) continue;
    bool found = false;
    for (const std::string& channel : CatalogChannelOrder(kit, installs, preference)) {
      for (const std::string& runtime : CacheRuntimes()) {
        Result<std::string> root = d.VerifiedRoot(kit, runtime, channel);
        // A copy that fails verification is treated like a missing one, and the search moves on to
        // the next runtime.
        if (root.ok() && !root->empty()) {
          roots[kit] = *root;
          found = true;
          break;
        }
      }
      // The break above leaves only the runtime loop; without this one a later channel would
      // overwrite the preferred root.
      if (found) break;
    }
  }
  return roots;
}

// Opening a root can still fail after it was resolved. In repo mode that yields the empty source,
// while in cache mode only the affected kit drops out, so a kit listed in RootsByKit may be absent
// from the source.
std::shared_ptr<const kitsource::Source> BuildSource(const KitsSourceResolution& r) {
  if (r.Mode == KitsSourceMode::kRepo) {
    Result<std::shared_ptr<const kitsource::Source>> s = kitsource::NewLocalFS(r.RepoDir);
    return s.ok() ? *s : EmptyKitsSource();
  }
  if (r.Mode == KitsSourceMode::kVerifiedCache) {
    std::map<std::string, std::shared_ptr<const kitsource::Source>> per_kit;
    for (const auto& [kit, root] : r.RootsByKit) {
      Result<std::shared_ptr<const kitsource::Source>> s = kitsource::NewLocalFS(root);
      if (s.ok()) per_kit.emplace(kit, *s);
    }
    return std::make_shared<CompositeSource>(std::move(per_kit));
  }
  return EmptyKitsSource();
}

}  // namespace

// The flag tells whether a folder is known. Repo mode answers true for any id without looking for
// the kit, while cache mode needs an entry and reads an empty id as "core".
std::pair<std::string, bool> KitsSourceResolution::KitsDirForKit(const std::string& kit) const {
  if (Mode == KitsSourceMode::kRepo) return {RepoDir, true};
  if (Mode == KitsSourceMode::kVerifiedCache) {
    auto it = RootsByKit.find(kit.empty() ? "core" : kit);
    if (it != RootsByKit.end()) return {it->second, true};
  }
  return {"", false};
}

std::vector<std::string> KitsSourceResolution::ScriptAuditRoots() const {
  std::vector<std::string> out;
  if (Mode == KitsSourceMode::kRepo) {
    out.push_back(RepoDir);
  } else if (Mode == KitsSourceMode::kVerifiedCache) {
    // A cached root holds the kit in a folder of its own name, so root "/c/x" of kit "a" gives
    // "/c/x/a".
    for (const auto& [kit, root] : RootsByKit) out.push_back(pathx::Join({root, kit}));
    // The map is ordered by kit id, not by path: "a" under "/z" and "b" under "/m" come out as
    // "/z/a", "/m/b" and are swapped here.
    std::sort(out.begin(), out.end());
  }
  return out;
}

// Puts the channel resolved from the install receipts and the preference first, then adds stable
// and beta unless already there. First "beta" gives beta, stable; a first channel that is neither
// gives three entries.
std::vector<std::string> CatalogChannelOrder(const std::string& kit,
                                             const std::vector<installtxn::GlobalKitInstall>& all,
                                             const std::string& preference) {
  std::vector<std::string> dirs;
  for (const installtxn::GlobalKitInstall& g : all) {
    if (g.KitID == kit) dirs.push_back(g.Location);
  }
  kitchannel::KitChannelReceipt receipt = kitchannel::KitChannelReceiptFromDirs(kit, dirs);
  std::string first =
      kitchannel::ResolveKitChannelWithReceipt("", false, preference, receipt).channel;
  std::vector<std::string> order = {first};
  for (const char* c : {"stable", "beta"}) {
    if (first != c) order.emplace_back(c);
  }
  return order;
}

std::shared_ptr<const kitsource::Source> EmptyKitsSource() {
  static const auto empty = std::make_shared<const EmptySource>();
  return empty;
}

// BoundSource uses the result of Source() without a null test, so source_ starts as the empty
// source.
KitsSourceResolver::KitsSourceResolver(std::string explicit_dir, ResolverDeps deps)
    : explicitDir_(std::move(explicit_dir)),
      deps_(WithDefaults(std::move(deps))),
      guard_(std::make_shared<Guard>()),
      source_(EmptyKitsSource()) {}

// Runs the disk work at most once per guard. The lock order is guard mutex, then mu_; mu_ is never
// held while waiting for the guard or reading the disk, so Invalidate does not have to wait for a
// slow resolution.
void KitsSourceResolver::ResolveOnce() {
  std::shared_ptr<Guard> guard;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The copy keeps this guard and its mutex alive even if Invalidate replaces guard_ while the
    // mutex is held.
    guard = guard_;
  }
  std::lock_guard<std::mutex> once(guard->Mu);
  if (guard->Done) return;
  KitsSourceResolution r;
  std::string dir = ResolveLocalKitsDir(explicitDir_);
  // A directory that is not a kits tree, even an explicit one, is no error; the cache is tried
  // next.
  if (IsKitsTree(dir)) {
    r.Mode = KitsSourceMode::kRepo;
    r.RepoDir = dir;
  } else if (auto roots = VerifiedCacheRoots(deps_); !roots.empty()) {
    r.Mode = KitsSourceMode::kVerifiedCache;
    r.RootsByKit = std::move(roots);
  }
  std::shared_ptr<const kitsource::Source> src = BuildSource(r);
  {
    std::lock_guard<std::mutex> lock(mu_);
    hook = afterResolve_;
  }
  // Called without mu_, so the hook may call Invalidate. The guard mutex is still held and is not
  // recursive, so a hook that calls Resolve or Source under the same guard would deadlock.
  if (hook) hook();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An Invalidate that came in meanwhile makes this answer stale.
    if (guard_ == guard) {
      result_ = std::move(r);
      source_ = std::move(src);
    }
  }
  // Set even when the answer was dropped as stale, so callers waiting on the old guard do not
  // repeat the work; later calls start with the new guard.
  guard->Done = true;
}

// Returns a copy taken under the lock. An Invalidate may fall between a Resolve and a Source call,
// so the two need not describe the same resolution.
KitsSourceResolution KitsSourceResolver::Resolve() {
  ResolveOnce();
  std::lock_guard<std::mutex> lock(mu_);
  return result_;
}

std::shared_ptr<const kitsource::Source> KitsSourceResolver::Source() {
  ResolveOnce();
  std::lock_guard<std::mutex> lock(mu_);
  return source_;
}

// Only swaps the guard and touches no disk. The old result stays stored until the next resolution
// replaces it, and one already running sees the changed pointer and discards its answer.
void KitsSourceResolver::Invalidate() {
  std::lock_guard<std::mutex> lock(mu_);
  guard_ = std::make_shared<Guard>();
}

// The hook is read near the end of a resolution, so setting it does not fire it for one already
// done.
void KitsSourceResolver::SetAfterResolveHook(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  afterResolve_ = std::move(fn);
}

// The returned source shares ownership of the resolver, which therefore lives at least as long as
// the source.
std::shared_ptr<const kitsource::Source> NewResolverBoundSource(
    std::shared_ptr<KitsSourceResolver> resolver) {
  return std::make_shared<BoundSource>(std::move(resolver));
}

}  // namespace zv::api
