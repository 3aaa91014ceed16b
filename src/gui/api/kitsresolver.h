// Where the desktop's kit content comes from: a local kits tree (a
// development checkout with core/kit.yaml, or a folder of kits with a
// kit.yaml each) or, without one, the verified copies of registry kits in
// the download cache.
//
// The decision costs signature and hash checks of every cached kit, so a
// resolver makes it once, keeps the answer and the matching kits source,
// and makes it again only after Invalidate (a kit activation may have put
// a new kit in the cache). Resolution never fails; it only narrows down to
// "no source", and errors surface when that source is read.
//
// One resolver is shared by the kit loader (through NewResolverBoundSource),
// the effective-configuration and script-audit views; the dashboard builds
// its own per request, so both list the same kits. The cache lookups are behind ResolverDeps so tests can stand in
// for the registry cache without signing archives.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/result.h"
#include "core/kitsource/kitsource.h"
#include "install/installtxn/inventory.h"

namespace zv::api {

enum class KitsSourceMode { kNone = 0, kRepo = 1, kVerifiedCache = 2 };

struct KitsSourceResolution {
  KitsSourceMode Mode = KitsSourceMode::kNone;
  std::string RepoDir;                           // Repo only
  std::map<std::string, std::string> RootsByKit;  // VerifiedCache only: kit -> root

  // The kits directory serving kit ("core" when empty) and whether there is one.
  std::pair<std::string, bool> KitsDirForKit(const std::string& kit) const;
  // The folders a script audit walks, sorted.
  std::vector<std::string> ScriptAuditRoots() const;
};

// What resolution reads outside the kits tree; unset members use the real
// inventory, registry cache and user configuration.
struct ResolverDeps {
  std::function<Result<std::string>()> CacheBase;
  std::function<std::vector<installtxn::GlobalKitInstall>()> Installs;
  std::function<std::string()> PreferredChannel;
  // The verified cache root of (kit, runtime, channel); "" with no error
  // when nothing verifies.
  std::function<Result<std::string>(const std::string& kit, const std::string& runtime,
                                    const std::string& channel)>
      VerifiedRoot;
};

// The channels to try for a kit: its own (receipt, else preference, else
// "stable"), then "stable" and "beta" without repeating it.
std::vector<std::string> CatalogChannelOrder(const std::string& kit,
                                             const std::vector<installtxn::GlobalKitInstall>& all,
                                             const std::string& preference);

// The source of mode None: lists nothing, every read fails.
std::shared_ptr<const kitsource::Source> EmptyKitsSource();

class KitsSourceResolver {
 public:
  explicit KitsSourceResolver(std::string explicit_dir, ResolverDeps deps = {});

  KitsSourceResolution Resolve();
  std::shared_ptr<const kitsource::Source> Source();
  // The next Resolve or Source decides again; the stored answer stays
  // visible until then.
  void Invalidate();
  // Called after each resolution, before its answer is stored.
  void SetAfterResolveHook(std::function<void()> fn);

 private:
  struct Guard {
    std::mutex Mu;
    bool Done = false;
  };
  void ResolveOnce();

  const std::string explicitDir_;
  const ResolverDeps deps_;
  std::mutex mu_;
  std::shared_ptr<Guard> guard_;
  KitsSourceResolution result_;
  std::shared_ptr<const kitsource::Source> source_;
  std::function<void()> afterResolve_;
};

// A source that forwards every call to the resolver's current source.
std::shared_ptr<const kitsource::Source> NewResolverBoundSource(
    std::shared_ptr<KitsSourceResolver> resolver);

}  // namespace zv::api
