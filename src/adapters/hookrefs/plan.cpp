/*
 * Collects the hook files to deliver and refuses a set whose names would clash. BuildPlanFor
 * drives a Planner through one shared path-to-file map: scripts named by handlers come first, then
 * the kit's exports, then the support folders, and the finished map is checked before its files
 * move into the Plan. The order matters, because the support walk leaves alone whatever the
 * earlier steps put in the map. Single files come from the first owner that has them, while
 * folders are walked from last to first, so the kit wins over its parent either way.
 */
#include "adapters/hookrefs/plan.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/skilltree/collision.h"

namespace zv::hookrefs {

using strutil::Quote;

namespace {

// Compared with whole path segments in lower case, so "Tests" is excluded but "latest" is not.
constexpr std::string_view kExcludedSegments[] = {
    "test", "tests", "fixture", "fixtures", "testdata", "__tests__", "__fixtures__"};

std::string NormalizeSupport(std::string_view path) {
  return pathx::Clean(strutil::TrimSpace(path));
}

std::string WithoutSlash(std::string_view dir) {
  std::string d(dir);
  if (!d.empty() && d.back() == '/') d.pop_back();
  return d;
}

// Cleaning may drop a trailing slash, so the caller tests the uncleaned text to tell a folder from
// a file. On "windows", "hooks\a.js" becomes "hooks/a.js"; elsewhere the backslash stays part of
// the name.
std::string CleanExportPath(std::string_view os, std::string_view trimmed) {
  std::string p(trimmed);
  if (os == "windows")
    for (char& c : p)
      if (c == '\\') c = '/';
  return pathx::Clean(p);
}

// Working state of one BuildPlanFor call. It keeps references to the context, source and owners,
// so it must not outlive them.
class Planner {
 public:
  Planner(const ctx::Context& ctx, const KitSource& source, const std::vector<std::string>& owners)
      : ctx_(ctx), source_(source), owners_(owners) {
    // Both abilities are optional for a source: the pointer is null when the source does not
    // implement the interface. Without a checker, Lookup skips the file type test; without a
    // walker, folders that must be walked are refused.
    checker_ = dynamic_cast<const RegularFileChecker*>(&source);
    walker_ = dynamic_cast<const DirWalker*>(&source);
  }

  const DirWalker* Walker() const { return walker_; }
  // Formerly `files`.
  std::map<std::string, File>& FileMap() { return files_; }

  // The file at path from the first owner that has it. A path is looked up
  // once: a script both named by a handler and exported by path would
  // otherwise be checked and read twice, and the answer cannot differ.
  Result<File> Resolve(const std::string& path) {
    if (auto known = resolved_.find(path); known != resolved_.end()) return known->second;
    auto file = Lookup(path);
    // Only successes are kept; a failed path is looked up again if asked for again.
    if (file.ok()) resolved_.emplace(path, *file);
    return file;
  }

  // Reads the regular files among paths that the first owner has, in one
  // pass where the source offers one, so that Resolve finds them ready:
  // the first owner with a regular file is the one Lookup takes it from,
  // and its bytes are those Read gives. Every other path is left to Lookup,
  // which gives its answer or its error as before.
  void ReadAhead(const std::vector<std::string>& paths) {
    std::vector<std::string> wanted;
    // The views point into paths, which outlives this set; a path given twice is asked for once.
    std::unordered_set<std::string_view> seen;
    for (const std::string& p : paths)
      if (!resolved_.count(p) && seen.insert(p).second) wanted.push_back(p);
    if (wanted.empty()) return;
    // owners_ must not be empty here; BuildPlanFor refuses an empty list before it makes a
    // Planner.
    const std::string& owner = owners_.front();
    auto read = source_.ReadRegularFiles(ctx_, owner, wanted);
    // Answers are matched to wanted by position. An empty slot, or a list shorter than wanted,
    // leaves the path uncached, and Resolve then goes through Lookup.
    for (size_t i = 0; i < wanted.size() && i < read.size(); ++i)
      if (read[i]) resolved_.try_emplace(wanted[i], File{wanted[i], std::move(*read[i]), owner});
  }

  // Overlays an exported folder (given with its trailing slash), parent
  // first so the kit's files win.
  Status Overlay(const std::string& dir) {
    // The folder has to exist in at least one owner; being absent from some of them is fine. The
    // caller must have checked Walker() first, since walker_ is used here without a test.
    bool found = false;
    std::string bare = WithoutSlash(dir);
    for (auto it = owners_.rbegin(); it != owners_.rend(); ++it) {
      const std::string& owner = *it;
      auto exists = source_.Exists(ctx_, owner, bare);
      if (!exists.ok())
        return Errorf("hook plan: check exported directory {} in kit {}: {}", Quote(dir),
                      Quote(owner), exists.error());
      if (!*exists) continue;
      found = true;
      ZV_TRY_STATUS(walker_->WalkDir(ctx_, owner, dir, [&](const std::string& path) -> Status {
        // The kit's own manifest is not copied as a file: its path is reserved for the generated
        // one, and CheckDestinations would refuse the plan.
        if (path == kManifestPath) return {};
        if (IsDeclaredSupportPath(path) && !IncludeDeclaredSupportFile(path)) return {};
        auto data = source_.Read(ctx_, owner, path);
        if (!data.ok())
          return Errorf("hook plan: read exported hook {} from kit {}: {}", Quote(path),
                        Quote(owner), data.error());
        // Assignment, not insertion: a later owner in this reversed walk has to replace the file
        // an earlier one left.
        files_[path] = File{path, std::move(data).value(), owner};
        return {};
      }));
    }
    if (!found)
      return Error::New(fmt::format(
          "hook plan: exported directory {} not found in effective kit source", Quote(dir)));
    return {};
  }

  // Walks the support folders of every owner, parent first; preset paths
  // (references and explicit exports) are not replaced.
  Status Support(const std::set<std::string>& preset) {
    for (auto it = owners_.rbegin(); it != owners_.rend(); ++it) {
      const std::string& owner = *it;
      for (std::string_view dir_view : kSupportDirs) {
        std::string dir(dir_view);
        auto exists = source_.Exists(ctx_, owner, WithoutSlash(dir));
        if (!exists.ok())
          return Errorf("hook plan: check support directory {} in kit {}: {}", Quote(dir),
                        Quote(owner), exists.error());
        if (!*exists) continue;
        // Tested only once a support folder is known to exist, so a source that cannot walk still
        // serves kits without such folders.
        if (!walker_)
          return Error::New(
              fmt::format("hook plan: source cannot walk required support directory {} in kit {}",
                          Quote(dir), Quote(owner)));
        Status walked = walker_->WalkDir(ctx_, owner, dir, [&](const std::string& raw) -> Status {
          std::string path = pathx::Clean(raw);
          // Checked after cleaning, so "hooks/lib/../x.js" is seen as "hooks/x.js" and refused for
          // "hooks/lib/".
          if (!strutil::HasPrefix(path, dir))
            return Error::New(fmt::format("support path {} escapes {}", Quote(path), Quote(dir)));
          // preset was taken before the walk and does not grow with files_. A support file taken
          // from the parent is therefore still open to replacement by the kit's copy.
          if (!IncludeDeclaredSupportFile(path) || preset.count(path)) return {};
          auto data = source_.Read(ctx_, owner, path);
          if (!data.ok())
            return Errorf("read support file {} from kit {}: {}", Quote(path), Quote(owner),
                          data.error());
          files_[path] = File{path, std::move(data).value(), owner};
          return {};
        });
        // A Status is true when it holds an error, the reverse of a Result's ok().
        if (walked)
          return Errorf("hook plan: walk support directory {} in kit {}: {}", Quote(dir),
                        Quote(owner), walked);
      }
    }
    return {};
  }

 private:
  // Goes to the next owner only when the path does not exist in the current one. A path that
  // exists but is not a regular file, or cannot be read, ends the search with an error instead of
  // falling back to the parent.
  Result<File> Lookup(const std::string& path) {
    for (const auto& owner : owners_) {
      // A regular file there also exists: the usual answer takes one look
      // instead of two. Any other answer asks in the full order below, so
      // a missing file, another kind of file and every error read as
      // before.
      if (checker_) {
        // An error or a "no" from this first look is not reported here; the calls below ask again
        // and word the message.
        auto regular = checker_->IsRegularFile(ctx_, owner, path);
        if (regular.ok() && *regular) return ReadFrom(owner, path);
      }
      auto exists = source_.Exists(ctx_, owner, path);
      if (!exists.ok())
        return Errorf("check referenced file {} in kit {}: {}", Quote(path), Quote(owner),
                      exists.error());
      if (!*exists) continue;
      if (checker_) {
        auto regular = checker_->IsRegularFile(ctx_, owner, path);
        if (!regular.ok())
          return Errorf("check referenced file type {} in kit {}: {}", Quote(path), Quote(owner),
                        regular.error());
        if (!*regular)
          return Error::New(fmt::format("referenced file {} in kit {} is not a regular file",
                                        Quote(path), Quote(owner)));
      }
      return ReadFrom(owner, path);
    }
    return Error::New(
        fmt::format("referenced file {} not found in effective kit source", Quote(path)));
  }

  Result<File> ReadFrom(const std::string& owner, const std::string& path) {
    auto data = source_.Read(ctx_, owner, path);
    if (!data.ok())
      return Errorf("read referenced file {} from kit {}: {}", Quote(path), Quote(owner),
                    data.error());
    return File{path, std::move(data).value(), owner};
  }

  const ctx::Context& ctx_;
  const KitSource& source_;
  const std::vector<std::string>& owners_;
  const RegularFileChecker* checker_ = nullptr;
  const DirWalker* walker_ = nullptr;
  // Ordered by path, which gives Plan::Files its promised order without a sort.
  std::map<std::string, File> files_;
  std::unordered_map<std::string, File> resolved_;
};

}  // namespace

bool IsDeclaredSupportPath(std::string_view path) {
  std::string p = NormalizeSupport(path);
  for (std::string_view dir : kSupportDirs) {
    // Matches the folder itself ("hooks/lib") or anything below it ("hooks/lib/a.js"). Because the
    // prefix keeps its slash, "hooks/library/a.js" does not match.
    if (p == dir.substr(0, dir.size() - 1) || strutil::HasPrefix(p, dir)) return true;
  }
  return false;
}

bool IncludeDeclaredSupportFile(std::string_view path) {
  if (!IsDeclaredSupportPath(path)) return false;
  // Folder names count at any depth, while the ".test." and ".spec." marks count only in the last
  // segment: "hooks/lib/tests/a.js" and "hooks/lib/a.test.js" are left out,
  // "hooks/lib/x.test.d/a.js" is kept.
  auto segments = strutil::Split(NormalizeSupport(path), "/");
  for (const auto& seg : segments) {
    std::string lower = strutil::ToLower(seg);
    for (std::string_view ex : kExcludedSegments)
      if (lower == ex) return false;
  }
  std::string name = strutil::ToLower(segments.back());
  return !strutil::Contains(name, ".test.") && !strutil::Contains(name, ".spec.");
}

std::vector<std::string> HookExportPaths(const json::Value& hooks_export) {
  std::vector<std::string> out;
  if (!hooks_export.is_array()) return out;
  for (const auto& el : hooks_export.as_array()) {
    if (!el.is_object()) continue;
    const json::Value* path = el.Get("path");
    // A mapping without a text path still yields an entry, "", which BuildPlanFor passes over.
    out.push_back(path && path->is_string() ? path->as_string() : std::string());
  }
  return out;
}

Status CheckDestinations(const std::vector<std::string>& planned,
                         const std::vector<std::string>& reserved) {
  // Both maps go from folded key to the path as written, so that messages can show the real
  // spelling. They must be complete before the ancestor checks run, since a clash may involve a
  // path listed later.
  std::unordered_map<std::string, std::string> reserved_keys;
  for (const auto& r : reserved) reserved_keys.emplace(skilltree::FoldKey(r), r);
  std::unordered_map<std::string, std::string> planned_keys;
  for (const auto& p : planned) {
    std::string key = skilltree::FoldKey(p);
    if (auto r = reserved_keys.find(key); r != reserved_keys.end())
      return Error::New(
          fmt::format("hook plan: destination {} collides with generated manifest {} on "
                      "case/normalization-insensitive filesystems",
                      Quote(p), Quote(r->second)));
    auto [it, inserted] = planned_keys.emplace(key, p);
    // The same spelling twice is one destination and passes; only two different spellings with one
    // key clash.
    if (!inserted && it->second != p)
      return Error::New(
          fmt::format("hook plan: destination collision between {} and {} on "
                      "case/normalization-insensitive filesystems",
                      Quote(it->second), Quote(p)));
  }
  auto check_ancestors = [&](const std::string& a) -> Status {
    // Starts at the parent folder, so a path is never its own ancestor. With planned files
    // "hooks/run" and "hooks/run/a.sh", the second one's parent has the first one's key, and the
    // plan is refused because "hooks/run" cannot be both file and folder.
    for (std::string d = pathx::Dir(a); d != "." && d != "/"; d = pathx::Dir(d)) {
      std::string key = skilltree::FoldKey(d);
      if (auto r = reserved_keys.find(key); r != reserved_keys.end())
        return Error::New(fmt::format(
            "hook plan: destination {} collides with generated manifest {} because the manifest "
            "is its ancestor on case/normalization-insensitive filesystems",
            Quote(a), Quote(r->second)));
      if (auto q = planned_keys.find(key); q != planned_keys.end())
        return Error::New(
            fmt::format("hook plan: destination collision: file {} is an ancestor of {} on "
                        "case/normalization-insensitive filesystems",
                        Quote(q->second), Quote(a)));
    }
    return {};
  };
  for (const auto& p : planned) ZV_TRY_STATUS(check_ancestors(p));
  // Covers the opposite case: a planned file named "hooks" would stand where the manifest's folder
  // must be.
  for (const auto& r : reserved) ZV_TRY_STATUS(check_ancestors(r));
  return {};
}

namespace {

// A command line is cut into words at its blanks, so a script path holding
// one, written bare, names a file the kit does not have. The refusal then
// says how to write it: quoted, or alone in "command" with "args".
std::string SplitAtBlankHint(const Document& manifest, const Reference& ref) {
  // An "args" entry is one word already and is not cut at blanks.
  if (ref.Field != "command") return "";
  const EventMap& events = manifest.EventsInPlace();
  auto event = events.find(ref.Event);
  // The indexes come from the Reference, so each is checked against the events before use; a
  // mismatch only costs the hint.
  if (event == events.end() || ref.GroupIndex >= static_cast<int>(event->second.size()))
    return "";
  const Group& group = event->second[ref.GroupIndex];
  if (ref.HandlerIndex >= static_cast<int>(group.Handlers.size())) return "";
  const std::string& command = group.Handlers[ref.HandlerIndex].Command;
  const std::string cut = std::string(kPluginRootToken) + "/" + ref.Path;
  const size_t at = command.find(cut);
  if (at == std::string::npos || at + cut.size() >= command.size()) return "";
  const char next = command[at + cut.size()];
  if (next != ' ' && next != '\t') return "";
  return fmt::format(
      "; a command line is split at its blanks, so write a script path that holds one in double "
      "quotes (\"\\\"{}/hooks/dir one/pre.sh\\\" arg\"), or the path alone in \"command\" "
      "and its arguments in \"args\"",
      kPluginRootToken);
}

}  // namespace

Result<Plan> BuildPlanFor(std::string_view os, const ctx::Context& ctx, const KitSource& source,
                          const std::vector<std::string>& owners, const DocumentPtr& manifest,
                          const RetainFn& retain, const json::Value& hooks_export) {
  Plan plan;
  plan.Document = manifest;
  if (owners.empty()) return Error::New("hook plan: source owner is required");
  Planner planner(ctx, source, owners);
  auto& files = planner.FileMap();
  std::set<std::string> referenced;
  if (manifest) {
    const std::vector<Reference> refs = manifest->References(retain);
    std::vector<std::string> paths;
    paths.reserve(refs.size());
    for (const auto& ref : refs) paths.push_back(ref.Path);
    // Only fills the cache; the loop below still decides each path and reports the first failure
    // in path order, with the event and handler that named it.
    planner.ReadAhead(paths);
    for (const auto& ref : refs) {
      auto file = planner.Resolve(ref.Path);
      if (!file.ok())
        return Errorf("hook plan: event {} group {} handler {} {}: {}{}", Quote(ref.Event),
                      ref.GroupIndex, ref.HandlerIndex, ref.Field, file.error(),
                      SplitAtBlankHint(*manifest, ref));
      files[ref.Path] = std::move(file).value();
      referenced.insert(ref.Path);
    }
  }
  for (const auto& raw : HookExportPaths(hooks_export)) {
    std::string_view trimmed = strutil::TrimSpace(raw);
    std::string path = CleanExportPath(os, trimmed);
    if (path == "." || path == kManifestPath) continue;
    // An export ending in "/" is a folder and brings its files whether or not handlers name them.
    if (strutil::HasSuffix(trimmed, "/")) {
      if (!planner.Walker())
        return Error::New(
            fmt::format("hook plan: source cannot walk exported hook directory {}", Quote(path)));
      ZV_TRY_STATUS(planner.Overlay(path + "/"));
      continue;
    }
    // A single exported file is delivered only when a retained handler uses it or it is support
    // code; other exports are skipped without an error. Support code named this way is not put
    // through the test and fixture filter.
    if (!referenced.count(path) && !IsDeclaredSupportPath(path)) continue;
    auto file = planner.Resolve(path);
    if (!file.ok()) return Errorf("hook plan: exported hook {}: {}", Quote(path), file.error());
    files[path] = std::move(file).value();
  }
  // A snapshot of what handlers and exports supplied, taken before the support walk adds to files.
  std::set<std::string> preset;
  for (const auto& [path, f] : files) preset.insert(path);
  if (manifest) ZV_TRY_STATUS(planner.Support(preset));

  std::vector<std::string> planned;
  for (const auto& [path, f] : files) planned.push_back(path);  // std::map: byte order
  std::vector<std::string> reserved;
  // Without a manifest nothing is generated at that path, so nothing is reserved.
  if (manifest) reserved.emplace_back(kManifestPath);
  ZV_TRY_STATUS(CheckDestinations(planned, reserved));
  // Moving the files out empties the map's values, so this comes after the checks have passed.
  for (auto& [path, f] : files) plan.Files.push_back(std::move(f));
  return plan;
}

Result<Plan> BuildPlan(const ctx::Context& ctx, const KitSource& source,
                       const std::vector<std::string>& owners, const DocumentPtr& manifest,
                       const RetainFn& retain, const json::Value& hooks_export) {
#ifdef _WIN32
  constexpr std::string_view os = "windows";
#else
  // Stands for every system but Windows; CleanExportPath only tests for "windows".
  constexpr std::string_view os = "linux";
#endif
  return BuildPlanFor(os, ctx, source, owners, manifest, retain, hooks_export);
}

}  // namespace zv::hookrefs
