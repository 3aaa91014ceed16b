// A project uninstall removes files of its own project only: paths its
// records name elsewhere (a copied or moved project), paths reached through
// a link inside it, and paths of a nested project with its own install stay.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kituninstall/kituninstall.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"

namespace zv::kituninstall {

namespace fs = std::filesystem;

namespace {

// At or under base (equal counts).
bool AtOrUnder(const std::string& base, const std::string& path) {
  return fsutil::IsUnderBase(base, path);
}

// Re-spells a path that reaches the project folder under another name (a
// linked parent, another mount of the same folder) under the project root.
class AliasResolver {
 public:
  // The identity of the root is read once. If it cannot be read or is not a folder, ok_ stays
  // false and Translate refuses every path.
  explicit AliasResolver(const std::string& root) : root_(root) {
    auto st = fsutil::Stat(root);
    ok_ = st.ok() && st->IsDir();
    if (ok_) info_ = *st;
  }
  // Climbs from the parent of path until a folder is the same file as the root, then joins the
  // remainder to root_. With root /home/u/app also mounted at /mnt/app, /mnt/app/x/f fails at
  // /mnt/app/x, matches at /mnt/app and becomes /home/u/app/x/f. The climb starts at the parent,
  // so path itself is not compared.
  bool Translate(const std::string& path, std::string* out) {
    if (!ok_) return false;
    std::string dir = pathx::Dir(path);
    for (;;) {
      auto hit = cache_.find(dir);
      bool same;
      if (hit != cache_.end()) {
        same = hit->second;
      } else {
        auto st = fsutil::Stat(dir);
        same = st.ok() && fsutil::SameFile(*st, info_);
        // Misses are cached as well as hits, since recorded paths often share parents. A folder
        // that cannot be inspected counts as not the same.
        cache_[dir] = same;
      }
      if (same) {
        auto rel = pathx::Rel(dir, path);
        if (!rel.ok()) return false;
        *out = pathx::Join({root_, *rel});
        return true;
      }
      const std::string up = pathx::Dir(dir);
      // The top folder is its own parent; without this check the climb would not end.
      if (up == dir) return false;
      dir = up;
    }
  }

 private:
  std::string root_;
  fsutil::FileInfo info_;
  bool ok_ = false;
  std::map<std::string, bool> cache_;
};

// kKeep means the path stays in the plan. The other three take it out of the plan, so the file
// itself stays on disk.
enum class Verdict { kKeep, kLinked, kOutside, kNested };

}  // namespace

// Either an entry of whatever kind at .zolvane/adapters or a zolvane-hooks- name in .pi/extensions
// is enough. Doubt counts as true, because a wrong true only leaves files in place while a wrong
// false would let them be removed.
bool HasOwnProjectLifecycle(const std::string& dir) {
  auto look = fsutil::Lstat(pathx::Join({dir, ".zolvane", "adapters"}));
  if (look.ok()) return true;
  if (!fsutil::IsNotExist(look.error())) return true;
  // A folder that cannot be read is taken for one that holds a lifecycle.
  auto names = fsutil::ListDirNames(pathx::Join({dir, ".pi", "extensions"}));
  if (!names.ok()) {
    const int e = fsutil::ErrnoOf(names.error());
    const auto* failed = errors::As<fsutil::PathError>(names.error());
    const bool at_open = failed != nullptr && failed->op == "open";
    // Only a failed open with ENOENT or ENOTDIR shows that there is no extensions folder. A
    // permission error, or a failure while reading the names, gives true.
    return !(at_open && (e == ENOENT || e == ENOTDIR));
  }
  for (const std::string& name : *names)
    if (strutil::HasPrefix(name, "zolvane-hooks-")) return true;
  return false;
}

// The given spelling comes first and the resolved one follows only when it differs. The confine
// step relies on this order when it takes the front entry as the project root.
std::vector<std::string> ProjectRootSpellings(const std::string& dir) {
  std::vector<std::string> out = {pathx::Clean(dir)};
  std::error_code ec;
  fs::path resolved = fs::canonical(dir, ec);
  if (!ec && pathx::Clean(resolved.string()) != out[0]) out.push_back(pathx::Clean(resolved.string()));
  return out;
}

NestedLifecycleGuard::NestedLifecycleGuard(const std::string& root) {
  // A blank root leaves roots_ empty, and Owner then finds no owner for any path.
  if (!strutil::TrimSpace(root).empty()) roots_ = ProjectRootSpellings(root);
}

// Returns the outermost folder between the root and the path that has its own install, or an empty
// string. For root /p and path /p/sub/x/f it tests /p/sub, then /p/sub/x. The root itself is not
// tested, as its own install would claim everything.
std::string NestedLifecycleGuard::Owner(const std::string& path) {
  const std::string clean = pathx::Clean(path);
  for (const std::string& spelling : roots_) {
    if (clean == spelling || !AtOrUnder(spelling, clean)) continue;
    auto rel = pathx::Rel(spelling, pathx::Dir(clean));
    if (!rel.ok() || *rel == ".") return {};
    std::string dir = spelling;
    for (const std::string& part : pathx::Elements(*rel)) {
      dir = pathx::Join({dir, part});
      auto hit = cache_.find(dir);
      if (hit == cache_.end()) hit = cache_.emplace(dir, HasOwnProjectLifecycle(dir)).first;
      if (hit->second) return dir;
    }
    // The first spelling that contains the path decides; the other one is not tried.
    return {};
  }
  return {};
}

void ConfineProjectNativePlanToOwnProject(Plan& plan, const std::string& project) {
  // Without a project there is nothing to confine to, so the plan is left untouched.
  if (strutil::TrimSpace(project).empty()) return;
  NestedLifecycleGuard guard(project);
  const std::vector<std::string> spellings = guard.NestedRoots();
  std::vector<std::string> external = plan.externalRoots;
  external.insert(external.end(), plan.externalAnchors.begin(), plan.externalAnchors.end());
  AliasResolver alias(spellings.front());

  std::string nested_owner;
  // The project is tried first, by spelling and then by folder identity; the external roots and
  // anchors are consulted last. A linked or nested path inside the project is therefore dropped
  // even if an external root covers it.
  auto classify = [&](const std::string& raw, bool allow_final_link) -> Verdict {
    std::string path = pathx::Clean(raw);
    std::string base;
    for (const std::string& s : spellings) {
      if (AtOrUnder(s, path)) {
        base = s;
        break;
      }
    }
    if (base.empty()) {
      std::string translated;
      if (alias.Translate(path, &translated)) {
        base = spellings.front();
        path = translated;
      }
    }
    if (!base.empty()) {
      // An error in the condition means the check failed, so whatever its reason the path is
      // reported as linked.
      if (fsutil::ValidateNoLinkPath(base, path, allow_final_link)) return Verdict::kLinked;
      // The owner is handed to record through this shared variable, so record must run before the
      // next call of classify.
      nested_owner = guard.Owner(path);
      return nested_owner.empty() ? Verdict::kKeep : Verdict::kNested;
    }
    for (const std::string& e : external)
      if (AtOrUnder(pathx::Clean(e), path)) return Verdict::kKeep;
    return Verdict::kOutside;
  };

  std::set<std::string> outside, linked;
  std::map<std::string, std::set<std::string>> nested;
  auto record = [&](Verdict v, const std::string& path) {
    const std::string clean = pathx::Clean(path);
    if (v == Verdict::kOutside) outside.insert(clean);
    if (v == Verdict::kLinked) linked.insert(clean);
    if (v == Verdict::kNested) nested[nested_owner].insert(clean);
  };
  auto filter = [&](std::vector<std::string>& list, bool allow_final_link,
                    std::vector<std::string>* dropped) {
    std::vector<std::string> kept;
    for (const std::string& p : list) {
      Verdict v = classify(p, allow_final_link);
      if (v == Verdict::kKeep) {
        kept.push_back(p);
        continue;
      }
      record(v, p);
      dropped->push_back(p);
    }
    // Paths that stay keep their original spelling and order; only the sets behind the warnings
    // use cleaned paths.
    list = std::move(kept);
  };

  std::vector<std::string> dropped_removals, dropped_logs, dropped_config;
  filter(plan.removable, false, &dropped_removals);
  for (const std::string& p : dropped_removals) {
    plan.preserved.push_back(p);
    plan.externalHashes.erase(p);
  }
  filter(plan.hookLogs, false, &dropped_logs);
  for (const std::string& p : dropped_logs) plan.preserved.push_back(p);
  // Unlike removals and logs, a config path may itself be a link, hence true here.
  filter(plan.configPaths, true, &dropped_config);
  // Several dropped entries may name one config file, and the set adds it to preserved once.
  std::set<std::string> config_set;
  for (const std::string& p : dropped_config) config_set.insert(pathx::Clean(p));
  for (const std::string& p : config_set) plan.preserved.push_back(p);

  const std::string& root = spellings.front();
  // The number in the warning counts distinct cleaned paths across removals, logs and configs, so
  // a path dropped from two lists counts once.
  if (!outside.empty()) {
    plan.warnings.push_back(fmt::format(
        "kit uninstall: kept {} recorded path(s) outside {}; this project's ownership records "
        "name another location (it was probably copied or moved), and a project uninstall never "
        "removes files outside its own project",
        outside.size(), root));
  }
  if (!linked.empty()) {
    plan.warnings.push_back(fmt::format(
        "kit uninstall: kept {} recorded path(s) reached through a link inside {}; a project "
        "uninstall never follows a link out of its own project, so remove those files by hand "
        "where the link points if they are this kit's",
        linked.size(), root));
  }
  // One warning for each nested install, in path order, so that each can carry its own command.
  for (const auto& [owner, paths] : nested) {
    plan.warnings.push_back(fmt::format(
        "kit uninstall: kept {} recorded path(s) under {}, which has its own Zolvane project "
        "install; those files belong to that install and need no action (to remove that install "
        "too, run `zv kit uninstall {} --project-dir {}`)",
        paths.size(), owner, ShellQuoteArgFor(HostOS(), plan.kitName),
        ShellQuoteArgFor(HostOS(), owner)));
  }
  // The dropped paths were appended to the end of their list, so the plan is sorted again; a plan
  // that lost nothing is left as it is.
  if (!outside.empty() || !linked.empty() || !nested.empty()) SortRemovable(plan);
}

}  // namespace zv::kituninstall
