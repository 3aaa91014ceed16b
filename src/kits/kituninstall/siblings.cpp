// Committed sibling kits without lifecycle state in this copy of a project.
//
// A project's .claude folder may hold the content of several kits that was
// committed with the project, while only one of them was installed in this
// copy. No record here says the others own their files, so before a
// project uninstall removes a file it asks what those kits ship, by
// building them offline, and keeps every file one of them may ship.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "adapters/framework/marker.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kituninstall/kituninstall.h"
#include "core/kitloader/kitloader.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/winnames.h"
#include "platform/projectroot/repository.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "state/backups/util.h"

namespace zv::kituninstall {

namespace {

// Drops every carriage return, so a marker checked out with Windows line endings still equals the
// generated text.
std::string WithoutCR(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

// True only for a regular file whose text matches what would be generated for this runtime. A
// missing file, a link or other text gives false. Lstat is used so that a link is not followed.
// Failures to stat or read are errors, as they leave the question open.
Result<bool> CommittedRuntimeMarker(const std::string& runtime_dir, const std::string& runtime) {
  auto want = framework::RuntimeMarkerData(runtime);
  if (!want.ok()) return want.error();
  const std::string marker =
      pathx::Join({runtime_dir, std::string(framework::kRuntimeMarkerRelPath)});
  auto fi = fsutil::Lstat(marker);
  if (!fi.ok()) {
    if (fsutil::IsNotExist(fi.error())) return false;
    return Errorf("stat runtime marker {}: {}", marker, fi.error());
  }
  if (fi->IsSymlink() || !fi->IsRegular()) return false;
  auto data = fsutil::ReadFile(marker);
  if (!data.ok()) return Errorf("read runtime marker {}: {}", marker, data.error());
  return WithoutCR(*data) == WithoutCR(*want);
}

// The payload lookup: relative paths, lower case, forward slashes.
bool Ships(const std::set<std::string>& payload, const std::string& base, const std::string& path) {
  auto rel = pathx::Rel(base, path);
  // A path that cannot be placed below the base counts as shipped: when in doubt the file is kept.
  if (!rel.ok() || *rel == ".." || strutil::HasPrefix(*rel, "../")) return true;
  const std::string key = strutil::ToLower(strutil::ReplaceAll(*rel, "\\", "/"));
  // A payload may list a file directly or under its own `.zolvane` folder, so both spellings are
  // tried. With base `/p/.claude`, the path `/p/.claude/Skills/A.md` gives the key `skills/a.md`,
  // which also matches `.zolvane/skills/a.md`. The payload entries are lowered when they are
  // collected.
  return payload.count(key) != 0 || payload.count(".zolvane/" + key) != 0;
}

// The kit's status-line script in the row runtime's project folder.
std::string StatusLineScript(const std::string& runtime, const std::string& kit) {
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(runtime);
  return runtimeinfo::PluginFolderName(runtime, kit) +
         std::string(d != nullptr ? d->status_line_script_suffix : std::string_view());
}

}  // namespace

// Climbs from the lifecycle folder to the nearest `.zolvane` and takes the folder holding it as
// the project. From `/w/app/.zolvane/adapters/r/demo` the project is `/w/app`, and the runtime's
// settings folder and file are joined to that. Empty means there is no such path, and callers must
// test for it.
std::string ProjectSettingsPathForLifecycleDir(const std::string& dir, const std::string& runtime) {
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(runtime);
  if (d == nullptr || d->guided_settings.ProjectFolder.empty() || d->guided_settings.File.empty())
    return {};
  const std::string meta = projectroot::WalkUp(pathx::Clean(dir), [](const std::string& cur) {
    return pathx::Base(cur) == ".zolvane" ? projectroot::Step::kFound : projectroot::Step::kUp;
  });
  if (meta.empty()) return {};
  const std::string parent = pathx::Dir(meta);
  // A `.zolvane` directly under the filesystem root, or one with no named parent, is not taken as
  // belonging to a project.
  if (parent == "." || parent == "/" || parent.empty()) return {};
  return pathx::Join({parent, std::string(d->guided_settings.ProjectFolder),
                      std::string(d->guided_settings.File)});
}

// Finds the sibling kits from the file names of their status-line scripts, since those are
// committed while the lifecycle state is not. A runtime without such a suffix, a root outside any
// project, or a runtime folder without the committed marker gives an empty result, which means
// nothing extra to protect.
Result<UnrecordedKits> UnrecordedCommittedKits(const std::string& root, const std::string& kit,
                                               const std::string& runtime) {
  UnrecordedKits out;
  // The kits' status-line scripts are named by the row: its plugin prefix,
  // the kit, its suffix.
  const std::string prefix = runtimeinfo::PluginFolderName(runtime, "");
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(runtime);
  if (d == nullptr || d->status_line_script_suffix.empty()) return out;
  const std::string suffix(d->status_line_script_suffix);
  const std::string settings = ProjectSettingsPathForLifecycleDir(root, runtime);
  if (settings.empty()) return out;
  out.RuntimeDir = pathx::Dir(settings);
  const std::string project = pathx::Dir(out.RuntimeDir);
  auto marked = CommittedRuntimeMarker(out.RuntimeDir, runtime);
  if (!marked.ok() || !*marked) return out;
  auto names = backups::SortedDirNames(out.RuntimeDir);
  if (!names.ok()) {
    if (fsutil::IsNotExist(names.error())) return out;
    return Errorf("read project Claude directory {}: {}", out.RuntimeDir, names.error());
  }
  for (const std::string& name : *names) {
    // The length test demands at least one character for the kit and keeps prefix and suffix from
    // overlapping. With prefix `a-` and suffix `-b.sh`, seven characters together, `a-demo-b.sh`
    // has eleven and yields the four of `demo`.
    if (name.size() <= prefix.size() + suffix.size() || !strutil::HasPrefix(name, prefix) ||
        !strutil::HasSuffix(name, suffix))
      continue;
    auto fi = fsutil::Lstat(pathx::Join({out.RuntimeDir, name}));
    if (!fi.ok() || fi->IsSymlink() || !fi->IsRegular()) continue;
    const std::string candidate =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // The kit being removed is not its own sibling, whatever the letter case of the script's name.
    if (strutil::ToLower(candidate) == strutil::ToLower(kit)) continue;
    // An error here means the middle part is no valid kit id, so the file only looks like a kit's
    // script.
    if (kitloader::ValidateInstallableKitID(candidate)) continue;
    const std::string state = pathx::Join(
        {project, ".zolvane", "adapters", runtime, candidate, ".zolvane"});
    auto st = fsutil::Lstat(state);
    // A kit with state in this project has records of its own and needs no guess. Only a clear
    // "does not exist" makes it unrecorded; another failure ends the call, since the kit's
    // standing is then unknown.
    if (st.ok()) continue;
    if (!fsutil::IsNotExist(st.error()))
      return Errorf("stat {} lifecycle state {}: {}", candidate, state, st.error());
    out.kits.push_back(candidate);
  }
  // Sorted again because the order of whole file names, suffix included, can differ from the order
  // of the bare ids. The first id is the one named in the advice to the user.
  std::sort(out.kits.begin(), out.kits.end());
  return out;
}

// Adds to the caller's protect set and returns the warning to show, or an empty string when it
// kept nothing new. It must run before files are removed, since the set is its only effect. If one
// sibling's content cannot be learned, it keeps every listed file under the runtime folder except
// the kit's own status-line script.
Result<std::string> ProtectPathsOfUnrecordedCommittedKits(
    const ctx::Context& ctx, const Services& svc, const std::string& root, const std::string& kit,
    const std::string& runtime, const std::string& kits_dir, std::set<std::string>& protect,
    const std::vector<std::string>& native_paths) {
  auto found = UnrecordedCommittedKits(root, kit, runtime);
  if (!found.ok()) return found.error();
  if (found->kits.empty()) return std::string();
  // The payload of every sibling, or the reason one cannot be built.
  std::set<std::string> payload;
  std::string failing, reason;
  for (const std::string& sibling : found->kits) {
    std::vector<SiblingSource> sources;
    if (svc.offline_sibling_sources) sources = svc.offline_sibling_sources(sibling, kits_dir);
    if (sources.empty()) {
      failing = sibling;
      reason = sibling +
               "'s package is not available offline (no verified cache entry and no --kits-dir "
               "holding it)";
      // One unknown sibling is enough to protect everything, so the remaining kits need not be
      // built.
      break;
    }
    std::vector<std::string> notes;
    bool built = false;
    // Sources are tried in the order given and the first that builds is taken. The notes of those
    // that failed are shown only if none succeeds.
    for (const SiblingSource& s : sources) {
      auto listing = svc.build_sibling_payload
                         ? svc.build_sibling_payload(ctx, sibling, s.root, s.verified)
                         : Result<std::map<std::string, std::string>>(
                               Error::New("no offline kit builder"));
      if (!listing.ok()) {
        notes.push_back(fmt::format("{} ({})", s.root, listing.error().Message()));
        continue;
      }
      // Only the path counts. The hash is ignored, so a file is kept even if its content differs
      // from what the sibling's package holds now.
      for (const auto& [rel, hash] : *listing) payload.insert(strutil::ToLower(rel));
      built = true;
      break;
    }
    if (!built) {
      failing = sibling;
      reason = fmt::format("{}'s package could not be built from {}", sibling, strutil::Join(notes, "; "));
      break;
    }
  }
  const std::string base = pathx::Clean(found->RuntimeDir);
  const std::string own_statusline = pathx::Join({base, StatusLineScript(runtime, kit)});
  // The closing slash keeps neighbours out: with base `/p/.claude`, a file in `/p/.claude-old`
  // must not match. Folding both sides makes the comparison follow Windows file name rules.
  const std::string base_key = fsutil::FoldWindowsNameKey(base) + "/";
  int64_t count = 0;
  for (const std::string& raw : native_paths) {
    const std::string p = pathx::Clean(raw);
    if (!strutil::HasPrefix(fsutil::FoldWindowsNameKey(p), base_key)) continue;
    // This script carries the name of the kit being removed, so it stays removable even when every
    // other file is kept.
    if (fsutil::EqualFoldWindowsName(p, own_statusline)) continue;
    // Paths that were protected before are not counted, so the number in the warning covers only
    // what this step added.
    if (protect.count(p) != 0) continue;
    if (!reason.empty() || Ships(payload, base, p)) {
      protect.insert(p);
      ++count;
    }
  }
  if (count == 0) return std::string();
  const std::string kits = strutil::Join(found->kits, ", ");
  const std::string& first = found->kits.front();
  // Without a reason every sibling was built, so the kept files are known to be shared. The longer
  // message below must admit that files of the removed kit alone may have been kept too.
  if (reason.empty()) {
    return fmt::format(
        "kit uninstall: kept {} file(s) under {} that committed kit(s) {} also ship and have no "
        "lifecycle state in this project yet; run `zv kit init {} --yes` to record that kit's "
        "ownership",
        count, found->RuntimeDir, kits, first);
  }
  // The advice to delete the status-line script works because that file name is what makes the
  // first sibling count as committed. The local kits directory, by contrast, must hold the kit
  // whose package could not be had.
  return fmt::format(
      "kit uninstall: kept {} file(s) under {} because committed kit(s) {} have no lifecycle state "
      "in this project yet and may share them; run `zv kit init {} --yes` to record that kit's "
      "ownership. Files only {} shipped are kept too because {}; to remove only those, rerun with "
      "`--kits-dir DIR` naming a local kits directory that holds {}, or if {} is no longer used, "
      "delete {}",
      count, found->RuntimeDir, kits, first, kit, reason, failing, first,
      pathx::Join({found->RuntimeDir, StatusLineScript(runtime, first)}));
}

}  // namespace zv::kituninstall
