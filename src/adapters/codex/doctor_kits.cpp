/*
 * Verifies that the files of installed Codex kits still match what was recorded when they were
 * installed. Run finds legacy kit folders under the skills root and native kits under the product
 * home and the project, then checks them in that order. A legacy mismatch ends the run with a
 * failure before native files are looked at, and an unreadable native index does the same before
 * native files are hashed. After that, recorded digests are compared file by file, and the
 * differences are gathered per kit in CodexNativeDrift, which words its own report. The verified
 * count is weighed against the total so that an interrupted walk cannot end as a success.
 */
#include "adapters/codex/doctor_kits.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "adapters/codex/doctor_locations.h"
#include "adapters/codex/doctor_presence.h"
#include "adapters/framework/fsx.h"
#include "adapters/framework/homes.h"
#include "adapters/framework/kitdir.h"
#include "adapters/framework/manifest.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitguidance/kitguidance.h"
#include "install/doctor/kitdir.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::codex {

namespace {

// Relative to a kit's lifecycle folder, not to the project or the home.
constexpr const char* kIndexRel = ".zolvane/native-skill-hashes.json";

}  // namespace

std::string CodexNativeKit::Label() const { return Name + (Global ? " (global)" : " (project)"); }

std::string CodexNativeKit::RefreshCommand() const {
  std::vector<std::string> args = {"--target", "codex"};
  if (Global) args.push_back("--global");
  args.push_back("--yes");
  return kitguidance::LifecycleCommand("zv kit refresh", Name, args);
}

bool CodexNativeDrift::Empty() const {
  return Missing.empty() && Modified.empty() && NotFile.empty() && Unreadable.empty();
}

// Files that are only unreadable do not count, because their content may be intact and the remedy
// is their permissions. Replaced files do count, although Describe asks for them to be removed
// first.
bool CodexNativeDrift::Refreshable() const {
  return !Missing.empty() || !Modified.empty() || !NotFile.empty();
}

std::string BoundedPathList(const std::vector<std::string>& paths) {
  // Seven paths give the first five joined and then "and 2 more"; five or fewer are listed in
  // full.
  if (paths.size() <= 5) return strutil::Join(paths, ", ");
  std::vector<std::string> head(paths.begin(), paths.begin() + 5);
  return fmt::format("{} and {} more", strutil::Join(head, ", "), paths.size() - 5);
}

// Groups appear in a fixed order and empty ones are left out. One changed file "a" and one missing
// file "b" in a global kit "demo" read "demo (global): 1 changed (a), 1 missing (b); restore with"
// and the refresh command.
std::string CodexNativeDrift::Describe() const {
  std::vector<std::string> parts;
  if (!Modified.empty()) parts.push_back(fmt::format("{} changed ({})", Modified.size(), BoundedPathList(Modified)));
  if (!Missing.empty()) parts.push_back(fmt::format("{} missing ({})", Missing.size(), BoundedPathList(Missing)));
  if (!NotFile.empty())
    parts.push_back(fmt::format(
        "{} replaced by a link or non-file that a refresh will not write through; remove it first ({})",
        NotFile.size(), BoundedPathList(NotFile)));
  if (!Unreadable.empty())
    parts.push_back(fmt::format("{} unreadable, check their permissions and make them readable ({})",
                                Unreadable.size(), BoundedPathList(Unreadable)));
  const std::string joined = strutil::Join(parts, ", ");
  // One refreshable group is enough to suggest the refresh, even if other files are unreadable.
  // With unreadable files alone, the advice is to rerun the check once they can be read.
  if (Refreshable()) return fmt::format("{}: {}; restore with `{}`", Kit.Label(), joined, Kit.RefreshCommand());
  return fmt::format("{}: {}, then rerun `zv doctor --check codex_kit_integrity`", Kit.Label(), joined);
}

// There are three outcomes to keep apart: an error for an index that exists but cannot be used, an
// empty optional for one that does not exist, and a map, possibly empty, for one that was read.
Result<std::optional<std::map<std::string, std::string>>> ReadNativeHashIndex(
    const std::string& lifecycle_dir) {
  using Index = std::map<std::string, std::string>;
  auto text = fsutil::ReadFile(pathx::Join({lifecycle_dir, kIndexRel}));
  if (!text.ok()) {
    if (fsutil::IsNotExist(text.error())) return std::optional<Index>();
    return Errorf("read .zolvane/native-skill-hashes.json: {}", text.error());
  }
  auto doc = json::Decode(*text);
  if (!doc.ok()) return Errorf("parse .zolvane/native-skill-hashes.json: {}", doc.error());
  if (!doc->is_object())
    return Errorf("parse .zolvane/native-skill-hashes.json: {}", Error::New("json: not an object"));
  Index out;
  for (const auto& [path, digest] : doc->as_object()) {
    // A single entry of the wrong type rejects the whole index, so a damaged record is not taken
    // for a shorter valid one.
    if (!digest.is_string())
      return Errorf("parse .zolvane/native-skill-hashes.json: {}",
                    Errorf("json: the digest of {} is not a string", path));
    // Trimmed and lower-cased so that " AB12" and "ab12" count as the same digest.
    std::string d(strutil::TrimSpace(digest.as_string()));
    std::transform(d.begin(), d.end(), d.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The cleaned path is the key under which digests of different kits meet in Run. If two
    // entries clean to the same path, the later one wins.
    out[pathx::Clean(path)] = d;
  }
  return std::optional<Index>(std::move(out));
}

namespace {

// What was found before any file is verified. When Failed is set, the result already holds its
// status and evidence, and the caller only has to return.
struct Discovery {
  bool Failed = false;
  std::vector<std::string> Legacy;
  std::vector<CodexNativeKit> Native;
};

// Accepts a kit folder directly below the root or one level further down, inside a folder that is
// not itself a kit.
void LegacyKitDirs(const ctx::Context& ctx, const std::string& root, Discovery& d,
                   doctor::CheckResult& out) {
  auto entries = framework::ReadDirSorted(root);
  if (!entries.ok()) {
    // A missing root only means that there are no legacy kits. Native kits live elsewhere and
    // still have to be checked.
    if (fsutil::IsNotExist(entries.error())) return;
    d.Failed = true;
    out.Status = doctor::kFail;
    out.Evidence = "codex_kit_integrity: read skills root: " + entries.error().Message();
    return;
  }
  for (const framework::DirEntry& e : *entries) {
    if (ctx.Done()) break;
    if (!e.is_dir) continue;
    const std::string dir = pathx::Join({root, e.name});
    if (framework::IsZolvaneKitDir(e.name, dir)) {
      d.Legacy.push_back(dir);
      // A folder recognised as a kit is not searched for further kits inside it.
      continue;
    }
    auto subs = framework::ReadDirSorted(dir);
    // An unreadable subfolder is passed over; only a failure to list the root itself fails the
    // check.
    if (!subs.ok()) continue;
    for (const framework::DirEntry& s : *subs) {
      const std::string sub = pathx::Join({dir, s.name});
      if (s.is_dir && framework::IsZolvaneKitDir(s.name, sub)) d.Legacy.push_back(sub);
    }
  }
}

std::string NativeKitName(const std::string& dir, const std::string& entry) {
  // The name in the install manifest takes precedence, since it goes into the refresh command. The
  // folder name without "zv-" stands in when the manifest is unreadable, absent or names no kit.
  auto m = framework::ReadInstallManifest(dir);
  if (m.ok() && *m && !(*m)->Kit.empty()) return (*m)->Kit;
  return strutil::HasPrefix(entry, "zv-") ? entry.substr(3) : entry;
}

// taken is shared by the global and the project scan. If both lead to the same folder, the kit is
// listed once, with the scope of the scan that ran first.
void ScanNative(const ctx::Context& ctx, const std::string& base, bool global,
                std::set<std::string>& taken, std::vector<CodexNativeKit>& out) {
  if (strutil::TrimSpace(base).empty()) return;
  auto entries = framework::ReadDirSorted(base);
  if (!entries.ok()) return;
  for (const framework::DirEntry& e : *entries) {
    if (ctx.Done()) break;
    if (!e.is_dir) continue;
    // Cleaned before the lookup in taken, so that two spellings of one path compare equal.
    const std::string dir = pathx::Clean(pathx::Join({base, e.name}));
    if (taken.count(dir) || !framework::IsZolvaneKitDir(e.name, dir)) continue;
    taken.insert(dir);
    out.push_back({NativeKitName(dir, e.name), global, dir});
  }
}

}  // namespace

std::vector<CodexNativeKit> InstalledCodexNativeKits(const ctx::Context& ctx,
                                                     const std::string& zolvane_home,
                                                     const std::string& project_dir) {
  std::vector<CodexNativeKit> out;
  std::set<std::string> taken;
  // A product home that cannot be resolved only drops the global kits; the project's are still
  // scanned. The global scan must stay first, because callers take their fix command from the
  // first kit that needs one.
  if (auto product = framework::ResolveZolvaneHome(zolvane_home); product.ok())
    ScanNative(ctx, pathx::Join({*product, "adapters", "codex"}), true, taken, out);
  if (!project_dir.empty())
    ScanNative(ctx, pathx::Join({project_dir, ".zolvane", "adapters", "codex"}), false, taken, out);
  return out;
}

// Problems with the kits are reported through out, and the returned Error stays empty on every
// path.
Error CodexKitIntegrityCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out.Name = Name();
  if (!CodexEnabled) {
    out.Status = doctor::kSkip;
    out.Evidence = kCodexDisabled;
    return {};
  }
  auto root = DoctorSkillsRoot(SkillsRoot);
  if (!root.ok()) {
    out.Status = doctor::kFail;
    out.Evidence = Errorf("codex_kit_integrity: resolve home: {}", root.error()).Message();
    return {};
  }
  Discovery d;
  LegacyKitDirs(ctx, *root, d, out);
  if (d.Failed) return {};
  d.Native = InstalledCodexNativeKits(ctx, ZolvaneHome, DoctorProjectDir(ProjectDir));
  if (d.Legacy.empty() && d.Native.empty()) {
    out.Status = doctor::kSkip;
    out.Evidence = "no codex kits installed";
    return {};
  }
  // The figure that verified must reach before success may be reported.
  const size_t total = d.Legacy.size() + d.Native.size();
  size_t verified = 0;
  std::vector<std::string> mismatches, unlisted;
  for (const std::string& dir : d.Legacy) {
    if (ctx.Done()) break;
    auto findings = doctor::CheckKitDir(ctx, dir);
    if (!findings.ok()) {
      mismatches.push_back(fmt::format("{}: i/o error: {}", pathx::Base(dir), findings.error().Message()));
    } else {
      for (const std::string& f : *findings)
        (f.find(": no integrity manifest") != std::string::npos ? unlisted : mismatches).push_back(f);
    }
    // A kit during which the deadline passed is not counted, since its check may be incomplete.
    // That keeps verified below total and rules out the success at the end.
    if (!ctx.Done()) ++verified;
  }
  const std::string stopped = fmt::format(
      "codex_kit_integrity stopped at the deadline after verifying {} of {} kit(s); rerun `zv "
      "doctor --check codex_kit_integrity`",
      verified, total);
  if (!mismatches.empty()) {
    std::vector<std::string> all = mismatches;
    // Mismatches stay in front of the unlisted findings, because the name for the fix command is
    // taken from this same list.
    all.insert(all.end(), unlisted.begin(), unlisted.end());
    out.Status = doctor::kFail;
    out.Evidence = "codex kit hash mismatch detected in: " + strutil::Join(all, ", ");
    if (ctx.Done()) out.Evidence += "\n" + stopped;
    out.FixCmd = kitguidance::LifecycleCommand("zv kit refresh", doctor::FirstKitNameFromDrift(all),
                                               {"--target", "codex", "--global", "--yes"});
    return {};
  }

  // Native kits: every index first, so that a path two kits recorded is
  // judged against both.
  struct Indexed {
    CodexNativeKit Kit;
    std::map<std::string, std::string> Recorded;
  };
  std::vector<Indexed> indexed;
  std::vector<std::string> unreadable_indexes;
  size_t without_index = 0;
  for (const CodexNativeKit& kit : d.Native) {
    auto index = ReadNativeHashIndex(kit.LifecycleDir);
    if (!index.ok()) {
      unreadable_indexes.push_back(fmt::format("{}: {} ({})", kit.Label(), index.error().Message(),
                                               pathx::Join({kit.LifecycleDir, kIndexRel})));
    } else if (!*index) {
      // Having no index is not an error: there is nothing recorded to compare the files with.
      ++without_index;
    } else {
      indexed.push_back({kit, std::move(**index)});
    }
  }
  // One unreadable index stops the check before native files are hashed, as the claims table would
  // lack that kit's digests and could show a shared file as changed.
  if (!unreadable_indexes.empty()) {
    out.Status = doctor::kFail;
    out.Evidence = "codex kit integrity could not be verified: " + strutil::Join(unreadable_indexes, "; ") +
                   ". Zolvane refuses to refresh, reset or uninstall a kit whose ownership record it "
                   "cannot read; restore each named file from a backup, then rerun `zv doctor --check "
                   "codex_kit_integrity`";
    return {};
  }
  std::map<std::string, std::set<std::string>> claims;  // path -> digests some kit recorded
  for (const Indexed& i : indexed)
    for (const auto& [path, digest] : i.Recorded) claims[path].insert(digest);
  // Kits without an index need no further work, but they are part of total. Without this line,
  // verified could never reach it.
  verified += without_index;
  std::vector<CodexNativeDrift> drifts;
  for (const Indexed& i : indexed) {
    if (ctx.Done()) break;
    CodexNativeDrift drift;
    drift.Kit = i.Kit;
    for (const auto& [path, digest] : i.Recorded) {
      // A walk cut short keeps the drift found so far, which is still reported, while the kit
      // itself is not counted as verified.
      if (ctx.Done()) break;
      auto info = fsutil::Lstat(path);
      if (!info.ok()) {
        (fsutil::IsNotExist(info.error()) ? drift.Missing : drift.Unreadable).push_back(path);
        continue;
      }
      // Tested before hashing, so that a link is reported as a replacement and not judged by the
      // content it points to.
      if (!info->IsRegular()) {
        drift.NotFile.push_back(path);
        continue;
      }
      auto got = doctor::HashFilePath(path);
      if (!got.ok()) {
        // The hash function makes its own check for a regular file, so an entry that passed Lstat
        // can still be turned away here; it is then filed in the same group.
        if (errors::Is(got.error(), doctor::ErrNotRegularFile()))
          drift.NotFile.push_back(path);
        else
          drift.Unreadable.push_back(path);
        continue;
      }
      // If kit A recorded "aa" and kit B "bb" for one path and the file now hashes to "bb", A's
      // own digest differs but the path's claims hold both, so neither kit reports it. A hash of
      // "cc" is in no claim and counts as modified for both.
      if (*got == digest || claims[path].count(*got)) continue;
      drift.Modified.push_back(path);
    }
    if (!ctx.Done()) ++verified;
    if (!drift.Empty()) drifts.push_back(std::move(drift));
  }
  if (!drifts.empty()) {
    std::vector<std::string> described;
    for (const CodexNativeDrift& dr : drifts) described.push_back(dr.Describe());
    out.Status = doctor::kWarn;
    // The fix comes from the first kit a refresh can help. When files are only unreadable, no fix
    // command is set and the text speaks of unverified content, not of a difference.
    auto refreshable = std::find_if(drifts.begin(), drifts.end(),
                                    [](const CodexNativeDrift& dr) { return dr.Refreshable(); });
    if (refreshable != drifts.end()) {
      out.FixCmd = refreshable->Kit.RefreshCommand();
      out.Evidence = "codex kit files differ from what the kit installed (edited, deleted, or "
                     "overwritten by another kit): " +
                     strutil::Join(described, "; ") +
                     ". A refresh rewrites the kit's files and keeps files you edited yourself";
    } else {
      out.Evidence = "codex kit files could not be read, so their content is unverified: " +
                     strutil::Join(described, "; ");
    }
    if (verified < total) out.Evidence += "\n" + stopped;
    return {};
  }
  // Reached when no drift was found. Having found nothing is not enough for success if the walk
  // did not get through each kit.
  if (verified < total) {
    out.Status = doctor::kWarn;
    out.Evidence = stopped;
    return {};
  }
  out.Status = doctor::kOK;
  if (unlisted.empty()) {
    out.Evidence = fmt::format("{} codex kit(s) verified", total);
    return {};
  }
  // A kit shipped without an integrity list is not broken: information, not a warning.
  out.Advisory = true;
  // With 4 kits and one unlisted finding this reads "3 of 4 codex kit(s) verified; 1 have no
  // integrity manifest".
  out.Evidence = fmt::format(
      "{} of {} codex kit(s) verified; {} have no integrity manifest (informational; signed "
      "manifests pending): {}",
      total - unlisted.size(), total, unlisted.size(), strutil::Join(unlisted, ", "));
  json::Array names;
  for (const std::string& u : unlisted) names.emplace_back(u);
  out.Details["unlisted"] = json::Value(std::move(names));
  return {};
}

}  // namespace zv::codex
