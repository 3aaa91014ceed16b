/*
 * Finds and opens what a personal kit depends on, and maps the errors met on the way to exit
 * codes. OpenPersonalKit checks the name, loads the manifest and returns it with the folder view;
 * CachedFoundationKitsDir and OverridesFor then work from such a manifest. Separately, a cache
 * shared by the whole process keeps registry bases under a byte budget, with one mutex around its
 * entries and their running total. Lookups of foundation kits report a miss through an empty
 * string or the folder passed in, while opening a kit returns real errors.
 */
#include "kits/personalkitengine/kit_foundations.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/pathx/pathx.h"
#include "core/kitsource/kitsource.h"
#include "core/personalkit/errors.h"
#include "core/remote_registry/registry.h"
#include "install/skilltree/tree.h"
#include "kits/skilltransition/registry_errors.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "platform/versioncmp/versioncmp.h"
#include "platform/yamlx/yamlx.h"

namespace zv::personalkitengine {
namespace {

// mu guards both other fields. total must equal the sum of BaseSize over entries, so whoever
// changes one changes the other under the same lock.
struct BaseCache {
  std::mutex mu;  // NOLINT(readability-identifier-naming)
  std::map<std::string, personalkit::VendraBase> entries;  // NOLINT(readability-identifier-naming)
  int64_t total = 0;  // NOLINT(readability-identifier-naming)
};
BaseCache& Cache() {
  // A local static is built once, on first use, even when several threads arrive together.
  static BaseCache c;
  return c;
}

// Formerly `userHome`.
std::string CurrentUserHome() { return env::UserHome(); }

}  // namespace

// ---- the base cache --------------------------------------------------------------

std::string BaseKey(std::string_view package, std::string_view version,
                    std::string_view releaseDigest) {
  // The digest is part of the key, so the same package and version with another release digest
  // misses the older entry.
  return fmt::format("{}@{}#{}", package, version, releaseDigest);
}

// Used both when a base is added and when it is taken out, so it must give the same number for the
// same tree or the cache total drifts.
int64_t BaseSize(const personalkit::VendraBase& base) {
  int64_t n = 0;
  for (const skilltree::Entry& e : base.Tree.entries()) n += e.Size;
  return n;
}

std::optional<personalkit::VendraBase> CachedBase(const std::string& key) {
  std::lock_guard<std::mutex> g(Cache().mu);
  auto it = Cache().entries.find(key);
  if (it == Cache().entries.end()) return std::nullopt;
  // The caller gets its own copy, made while the lock is held, so a later clear or replacement
  // cannot affect it.
  return it->second;
}

void RememberBase(const std::string& key, const personalkit::VendraBase& base) {
  const int64_t size = BaseSize(base);
  // A base larger than the whole budget is not stored, and the cached entries stay as they are
  // instead of being cleared for it.
  if (size > kBaseCacheBudget) return;
  BaseCache& c = Cache();
  std::lock_guard<std::mutex> g(c.mu);
  // A replaced entry's size comes off first; otherwise storing the same key again would count it
  // twice.
  if (auto it = c.entries.find(key); it != c.entries.end()) c.total -= BaseSize(it->second);
  // With 60000000 bytes cached, a new base of 10000000 would make 70000000, over the budget of
  // 67108864, so the cache is emptied and total ends at 10000000.
  if (size + c.total > kBaseCacheBudget) {
    // No eviction order is worth its cost here: the budget clears the cache.
    c.entries.clear();
    c.total = 0;
  }
  c.entries[key] = base;
  c.total += size;
}

void ForgetBase(const std::string& key) {
  BaseCache& c = Cache();
  std::lock_guard<std::mutex> g(c.mu);
  auto it = c.entries.find(key);
  if (it == c.entries.end()) return;
  // The size has to be read before the erase, which destroys the base it is computed from.
  c.total -= BaseSize(it->second);
  c.entries.erase(it);
}

void ClearBaseCacheForTest() {
  std::lock_guard<std::mutex> g(Cache().mu);
  Cache().entries.clear();
  Cache().total = 0;
}

size_t BaseCacheEntriesForTest() {
  std::lock_guard<std::mutex> g(Cache().mu);
  return Cache().entries.size();
}

// ---- foundation kits folders ---------------------------------------------------

bool HasKit(const std::string& dir, const std::string& kit) {
  // Stat follows links, so a link to a regular kit.yaml counts as a kit.
  auto st = fsutil::Stat(pathx::Join({dir, kit, "kit.yaml"}));
  return st.ok() && st->IsRegular();
}

// An unreadable file, bad YAML, a root that is not a mapping and a missing or non-scalar version
// all give "", so callers cannot tell these cases apart.
std::string KitYamlVersion(const std::string& dir, const std::string& kit) {
  auto text = fsutil::ReadFile(pathx::Join({dir, kit, "kit.yaml"}));
  if (!text.ok()) return {};
  auto doc = yamlx::Parse(*text);
  if (!doc.ok() || !doc->root || !doc->root->IsMapping()) return {};
  const yamlx::Node* v = doc->root->Get("version");
  if (v == nullptr || !v->IsScalar()) return {};
  return v->text();
}

bool HasKitVersion(const std::string& dir, const std::string& kit, const std::string& version) {
  // HasKit is needed for an empty version: KitYamlVersion also returns "" for a missing file,
  // which would then match.
  return HasKit(dir, kit) && KitYamlVersion(dir, kit) == version;
}

// Looks through the version folders of one runtime and returns the best match, or "". The result
// can serve as a kits folder, because it holds the kit's own folder with its kit.yaml.
std::string CachedBuildForPin(const std::string& runtimeDir, const std::string& kit,
                              const std::string& version) {
  auto names = fsutil::ListDirNames(runtimeDir);
  if (!names.ok()) return {};
  std::vector<std::string> sorted = *names;
  std::sort(sorted.begin(), sorted.end());
  std::string kept, keptName;
  for (const std::string& name : sorted) {
    const std::string dir = pathx::Join({runtimeDir, name});
    auto st = fsutil::Stat(dir);
    if (!st.ok() || !st->IsDir()) continue;
    // Folders not named like a version are passed over, since the comparison below needs valid
    // versions on both sides.
    if (!versioncmp::IsValid("v" + name)) continue;
    if (!HasKit(dir, kit)) continue;
    // Either the folder name or the version in kit.yaml may match the pin. For pin 1.2.0, a folder
    // 1.3.0 whose kit.yaml says 1.2.0 qualifies too, and wins over a folder 1.2.0.
    if (name != version && KitYamlVersion(dir, kit) != version) continue;
    // The order comes from versioncmp, not from the text sort, which would put 1.10.0 before
    // 1.9.0. Names that compare equal keep the first in sorted order.
    if (kept.empty() || versioncmp::Compare("v" + name, "v" + keptName) > 0) {
      kept = dir;
      keptName = name;
    }
  }
  return kept;
}

std::string CachedFoundationKitsDir(const std::string& kitsDir,
                                    const personalkit::Manifest& manifest) {
  // Only the first entry that names a kit decides the folder; later ones are not checked against
  // it.
  const personalkit::Extend* first = nullptr;
  for (const personalkit::Extend& e : manifest.Extends)
    if (!e.Kit.empty()) {
      first = &e;
      break;
    }
  if (first == nullptr) return kitsDir;
  // The given folder wins when it already holds the pinned version, and it is also the answer
  // whenever the cache has none.
  if (HasKitVersion(kitsDir, first->Kit, first->Version)) return kitsDir;
  // A kit id never builds a cache path unless it is a plain id.
  if (!kitsource::IsValidKitID(first->Kit)) return kitsDir;
  auto root = remote_registry::CacheBaseDir();
  if (!root.ok()) return kitsDir;
  const std::string kitDir = pathx::Join({*root, first->Kit});
  const std::string first_runtime(runtimeinfo::DefaultTarget());
  // The default runtime is tried first, even if the listing fails; the others follow in sorted
  // order, so the choice does not depend on how the folder is listed.
  std::vector<std::string> runtimes{first_runtime};
  if (auto names = fsutil::ListDirNames(kitDir); names.ok()) {
    std::vector<std::string> others;
    for (const std::string& n : *names) {
      // Lstat does not follow links, so a linked runtime folder is not added. The name test avoids
      // searching the default one twice.
      auto st = fsutil::Lstat(pathx::Join({kitDir, n}));
      if (n != first_runtime && st.ok() && st->IsDir()) others.push_back(n);
    }
    std::sort(others.begin(), others.end());
    runtimes.insert(runtimes.end(), others.begin(), others.end());
  }
  for (const std::string& rt : runtimes) {
    std::string found = CachedBuildForPin(pathx::Join({kitDir, rt}), first->Kit, first->Version);
    if (!found.empty()) return found;
  }
  return kitsDir;
}

// ---- error mapping -----------------------------------------------------------------

Error MapKitError(const Error& err) {
  // An error that already carries a registry code passes through unchanged, so mapping twice does
  // no harm.
  if (!err || skilltransition::AsVendraError(err)) return err;
  const std::string code = personalkit::CodeOf(err);
  // An error without a personal kit code exits 1 as unknown, while a code that matches no case
  // below falls to the last line and exits 2.
  if (code.empty()) return skilltransition::NewVendraError(1, "unknown", err);
  if (code == "dependency.unresolved") return skilltransition::NewVendraError(5, "not_found", err);
  if (code == "overlay.conflict" || code == "overlay.shared_alias" ||
      code == "skill.alias_collision")
    return skilltransition::NewVendraError(1, "conflict", err);
  if (code == "tree.read_failed") return skilltransition::NewVendraError(1, "unknown", err);
  if (code == "source.revoked" || code == "kit.public_derivative_forbidden" ||
      code == "personal_kit.payload_refused" || code == "store.digest_mismatch")
    return skilltransition::NewVendraError(7, "security_violation", err);
  if (code == "kit.local_skill_unsupported")
    return skilltransition::NewVendraError(10, "validation_failed", err);
  return skilltransition::NewVendraError(2, "validation_failed", err);
}

Error KitMutateError(const Error& err) {
  if (!err) return err;
  // The code is tested before MapKitError runs, because that would return an already mapped
  // conflict with its old exit code.
  const std::string code = personalkit::CodeOf(err);
  if (code == "overlay.conflict" || code == "overlay.shared_alias" ||
      code == "skill.alias_collision") {
    // The inner cause is wrapped anew, so an earlier registry error does not stay nested under the
    // new one. Without such a cause, err itself is wrapped.
    Error inner = VendraCause(err);
    if (!inner) inner = err;
    return skilltransition::NewVendraError(6, "conflict", inner);
  }
  return MapKitError(err);
}

Error VendraCause(const Error& err) {
  const skilltransition::VendraError* v = skilltransition::AsVendraError(err);
  if (v == nullptr) return {};
  Error owner;
  errors::Walk(err, [&](const Error& e) {
    if (errors::As<skilltransition::VendraError>(e) != v) return false;
    // Outer wrappers also lead to v, so a node is the owner only if none of its causes does. For
    // wrapper, v, cause, the wrapper is passed over, v's node is chosen and its first cause is
    // returned.
    bool below = std::any_of(e.Causes().begin(), e.Causes().end(), [&](const Error& c) {
      return errors::As<skilltransition::VendraError>(c) == v;
    });
    if (below) return false;
    owner = e;
    return true;
  });
  if (!owner || owner.Causes().empty()) return {};
  return owner.Causes().front();
}

InstalledKitVersionFn& InstalledKitVersionSlot() {
  // The kit install command owns the lookup; the command table plugs it in.
  static InstalledKitVersionFn fn = [](const std::string&) { return std::string(); };
  return fn;
}

Result<std::string> PersonalKitsRoot() {
  const std::string home = env::ProductHome();
  // An empty home would otherwise produce the relative path "kits/personal", which depends on the
  // working directory.
  if (home.empty())
    return Error::New("secrets: resolve home: the user's home directory is unknown");
  return pathx::Join({home, "kits", "personal"});
}

Error CheckKitName(const std::string& name) {
  if (Error e = personalkit::ValidateName(name)) return skilltransition::ValidationError(e);
  return {};
}

Result<OpenedPersonalKit> OpenPersonalKit(const std::string& name) {
  // The name is checked before it becomes part of a path.
  ZV_TRY_STATUS(CheckKitName(name));
  ZV_ASSIGN_OR_RETURN(std::string root, PersonalKitsRoot());
  const std::string dir = pathx::Join({root, name});
  auto st = fsutil::Lstat(dir);
  // Only a missing folder is reported as not found. Other lookup failures go on to OpenDirView,
  // whose error is returned as it is.
  if (!st.ok() && fsutil::IsNotExist(st.error()))
    return skilltransition::NewVendraError(
        5, "not_found",
        Errorf("personal kit local/{} not found under {}", name, kPersonalRootLabel));
  auto view = skilloverlay::OpenDirView(dir);
  if (!view.ok()) return view.error();
  personalkit::Loaded loaded = personalkit::Load(**view);
  if (loaded.error) return MapKitError(loaded.error);
  return OpenedPersonalKit{std::move(*view), std::move(loaded.manifest)};
}

std::vector<std::string> OverridesFor(const personalkit::Manifest& manifest) {
  std::string dir = env::Get("ZOLVANE_OVERRIDES_DIR");
  std::string shown = "$ZOLVANE_OVERRIDES_DIR";
  // An empty variable counts as unset. Without a home folder to fall back on, no overrides are
  // reported.
  if (dir.empty()) {
    const std::string home = CurrentUserHome();
    if (home.empty()) return {};
    dir = pathx::Join({home, ".zolvane", "overrides"});
    shown = "~/.zolvane/overrides";
  }
  std::vector<std::string> out;
  for (const personalkit::Extend& e : manifest.Extends) {
    if (e.Kit.empty()) continue;
    auto st = fsutil::Stat(pathx::Join({dir, e.Kit, "kit.yaml"}));
    // The result shows the label, not the real folder, so the user's home path does not appear in
    // it.
    if (st.ok() && st->IsRegular()) out.push_back(shown + "/" + e.Kit + "/kit.yaml");
  }
  return out;
}

}  // namespace zv::personalkitengine
