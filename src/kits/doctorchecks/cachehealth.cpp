/*
 * Walks the cache of remote kits and warns about stray, half-written or misnamed entries. Run
 * lists the root and hands each validly named kit folder to Walk, which accepts versions straight
 * under the kit or one level lower under a runtime name, and looks for a kit.yaml in each. One
 * Walk serves the whole run, so its problems and version count add up over all kits. Only a
 * cancelled context comes back as an error. An unreadable kit folder is one more problem in the
 * list, whereas an unreadable root decides the whole result.
 */
#include "kits/doctorchecks/cachehealth.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitsource/kitsource.h"
#include "core/remote_registry/registry.h"

namespace zv::doctorchecks {

namespace {

struct Entry {
  std::string Name;
  // Stays false when lstat fails as well as for links, so the walk treats both as files.
  bool Dir = false;
};

// The entries of dir in name order; lstat decides what each is, so a link
// to a folder is not walked into.
Result<std::vector<Entry>> List(const std::string& dir, int* err_no = nullptr) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // Handed out as a number because Run must tell a missing root from an unreadable one.
    if (err_no != nullptr) *err_no = errno;
    return Error::New(fmt::format("open {}: {}", dir, std::strerror(errno)));
  }
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    const bool dir_entry =
        ::lstat(pathx::Join({dir, name}).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back({name, dir_entry});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
  return out;
}

// Refusing the empty string is what makes a version like "1..2" fail, as its middle part is empty.
bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A plus sign is not in the set, so "1.0.0+a+b" is refused: its build part is "a+b".
bool IdentChars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-';
  });
}

bool IsRuntimeName(const std::string& name) {
  const auto& runtimes = remote_registry::SupportedRuntimes();
  return std::find(runtimes.begin(), runtimes.end(), name) != runtimes.end();
}

// Holds the context by reference and so must not outlive the Run call that made it.
struct Walk {
  const ctx::Context& Ctx;
  int Versions = 0;
  std::vector<std::string> Problems;

  // The entries are the children of base, while prefix only builds labels. The kit id is repeated
  // inside a version folder: for kit k and version 1.2.0 the file looked for is
  // base/1.2.0/k/kit.yaml.
  Error CheckVersions(const std::string& base, const std::string& kit, const std::string& prefix,
                  const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
      if (Ctx.Done()) return Ctx.Err();
      const std::string label = prefix + "/" + e.Name;
      // Tested before the folder test, so a leftover temporary entry gets the same message whether
      // it is a file or a folder.
      if (strutil::HasPrefix(e.Name, ".tmp-")) {
        Problems.push_back(label + ": incomplete temporary cache");
      } else if (!e.Dir) {
        Problems.push_back(label + ": unexpected file in runtime cache");
      } else if (IsCacheVersionName(e.Name)) {
        // Counted before kit.yaml is looked at, so a version without one adds to both the count
        // and the problems.
        ++Versions;
        const std::string yaml = pathx::Join({base, e.Name, kit, "kit.yaml"});
        struct stat st{};
        // lstat does not follow links, so a kit.yaml that is a link is reported as not a regular
        // file.
        if (::lstat(yaml.c_str(), &st) != 0) {
          // ENOTDIR arises when a part of the path, such as the kit folder, is a file; kit.yaml is
          // then just as absent.
          if (errno == ENOENT || errno == ENOTDIR)
            Problems.push_back(label + ": missing kit.yaml");
          else
            Problems.push_back(label + ": stat kit.yaml: " + std::strerror(errno));
        } else if (!S_ISREG(st.st_mode)) {
          Problems.push_back(label + ": kit.yaml is not a regular file");
        }
      } else {
        Problems.push_back(label + ": invalid version directory");
      }
    }
    if (Ctx.Done()) return Ctx.Err();
    return {};
  }

  // Returns an error only on cancellation. A folder that is empty or cannot be read is noted as a
  // problem, and the caller goes on to the next kit.
  Error Kit(const std::string& root, const std::string& kit) {
    const std::string dir = pathx::Join({root, kit});
    auto entries = List(dir);
    if (!entries.ok()) {
      Problems.push_back(kit + ": read cache entries: " + entries.error().Message());
      return {};
    }
    if (entries->empty()) {
      Problems.push_back(kit + ": empty kit cache directory");
      return {};
    }
    for (const Entry& e : *entries) {
      if (Ctx.Done()) return Ctx.Err();
      const std::string label = kit + "/" + e.Name;
      if (strutil::HasPrefix(e.Name, ".tmp-")) {
        Problems.push_back(label + ": incomplete temporary cache");
      } else if (!e.Dir) {
        Problems.push_back(label + ": unexpected file in kit cache");
      } else if (IsCacheVersionName(e.Name)) {
        // The older flat layout: versions straight under the kit.
        if (Error err = CheckVersions(dir, kit, kit, {e})) return err;
      } else if (IsRuntimeName(e.Name)) {
        // The runtime layout puts versions one level deeper, so the label grows with it: runtime r
        // of kit k gives "k/r/1.2.0", where the flat layout gives "k/1.2.0".
        const std::string rdir = pathx::Join({dir, e.Name});
        auto versions = List(rdir);
        if (!versions.ok())
          Problems.push_back(label + ": read versions: " + versions.error().Message());
        else if (versions->empty())
          Problems.push_back(label + ": empty runtime cache directory");
        else if (Error err = CheckVersions(rdir, kit, label, *versions))
          return err;
      } else {
        Problems.push_back(label + ": invalid runtime or version directory");
      }
    }
    if (Ctx.Done()) return Ctx.Err();
    return {};
  }
};

}  // namespace

// Accepts exactly three dot-separated numbers with an optional leading v, a part after a dash and
// a part after a plus; "v1.2.3-rc.1+b5" passes, "1.2" does not.
bool IsCacheVersionName(const std::string& name) {
  std::string_view s = name;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  std::string_view build;
  // The build part is cut off first because it may hold a dash itself: "1.2.3+a-b" gives build
  // "a-b" and leaves "1.2.3", while splitting at the dash first would leave "1.2.3+a".
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    build = s.substr(plus + 1);
    if (!IdentChars(build)) return false;
    s = s.substr(0, plus);
  }
  std::string_view core = s;
  // The first dash ends the core, so later ones belong to the suffix: "1.2.3-rc-1" splits into
  // "1.2.3" and "rc-1".
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    if (!IdentChars(s.substr(dash + 1))) return false;
    core = s.substr(0, dash);
  }
  const std::vector<std::string> parts = strutil::Split(core, ".");
  return parts.size() == 3 && Digits(parts[0]) && Digits(parts[1]) && Digits(parts[2]);
}

Error CacheHealthCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  std::string root = CacheRoot;
  if (root.empty()) {
    auto base = remote_registry::CacheBaseDir();
    if (!base.ok()) {
      out.Status = doctor::kFail;
      out.Evidence = "cache_health: resolve cache root: " + base.error().Message();
      return {};
    }
    root = *base;
  }
  if (ctx.Done()) return ctx.Err();
  int err_no = 0;
  auto entries = List(root, &err_no);
  out.Details["cache_root"] = json::Value(root);
  if (!entries.ok()) {
    // A missing root only means that nothing has been cached yet, so it is a skip with zero
    // counts; any other errno is a failure.
    if (err_no == ENOENT) {
      out.Status = doctor::kSkip;
      out.Evidence = fmt::format("cache root {} does not exist, no remote kits cached", root);
      out.Details["cached_kits"] = json::Value(0);
      out.Details["cached_versions"] = json::Value(0);
      out.Details["problem_count"] = json::Value(0);
    } else {
      // Also drops the cache_root set above, so this failure carries its evidence alone.
      out.Details.clear();
      out.Status = doctor::kFail;
      out.Evidence = "read cache root: " + entries.error().Message();
    }
    return {};
  }
  Walk walk{ctx};
  int kits = 0;
  for (const Entry& e : *entries) {
    if (ctx.Done()) return ctx.Err();
    if (!e.Dir) {
      walk.Problems.push_back(e.Name + ": unexpected file in cache root");
    } else if (!kitsource::IsValidKitID(e.Name)) {
      walk.Problems.push_back(e.Name + ": invalid kit cache directory");
    } else {
      // Counts the folder before it is walked, so a kit with problems is still included in
      // cached_kits.
      ++kits;
      if (Error err = walk.Kit(root, e.Name)) return err;
    }
  }
  if (ctx.Done()) return ctx.Err();
  // Sorting the finished messages makes the evidence and the details list independent of the order
  // of the walk.
  std::sort(walk.Problems.begin(), walk.Problems.end());
  out.Details["cached_kits"] = json::Value(kits);
  out.Details["cached_versions"] = json::Value(walk.Versions);
  out.Details["problem_count"] = json::Value(static_cast<int>(walk.Problems.size()));
  if (!walk.Problems.empty()) {
    json::Array list;
    for (const std::string& p : walk.Problems) list.push_back(json::Value(p));
    out.Details["problems"] = json::Value(std::move(list));
    // Problems inside the cache only ever warn; kFail is kept for a root that cannot be resolved
    // or read.
    out.Status = doctor::kWarn;
    out.Evidence = fmt::format("{} cache issue(s): {}", walk.Problems.size(),
                               strutil::Join(walk.Problems, "; "));
  } else {
    out.Status = doctor::kOK;
    out.Evidence = fmt::format("{} kit(s), {} cached version(s) verified", kits, walk.Versions);
  }
  return {};
}

}  // namespace zv::doctorchecks
