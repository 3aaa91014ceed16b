/*
 * Adds one rendered skill to a kit whose install manifest already exists, in two passes. The first
 * pass compares each destination with the new bytes and with the hashes recorded by this kit and
 * its siblings, and returns at the first conflict, before anything is written. The second pass
 * writes the planned files, then the line-ending notes, the native path index and, if the
 * selection grew, the manifest. An error in the second pass returns with the files written so far
 * still on disk.
 */
#include "adapters/claude_code/additive.h"

#include <algorithm>

#include <fmt/format.h>

#include "adapters/framework/lineendings.h"
#include "adapters/framework/sha.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::claude_code {

namespace {

// The first pass's decision for one file. The hash is that of the new bytes, not of what lies at
// dest; skip marks a destination that already holds them, which is still indexed but not written
// again.
struct PlannedWrite {
  std::string dest;
  std::string data;
  std::string hash;
  bool skip = false;
};

}  // namespace

const Error& ErrNativeInstallManifestMissing() {
  return framework::ErrNativeInstallManifestMissing();
}

const Error& ErrSkillDestinationUnowned() { return framework::ErrSkillDestinationUnowned(); }

Result<std::map<std::string, std::string>> ReadNativeSkillHashes(
    const std::string& lifecycle_root) {
  // Only selects the wording of the error; a read failure and a parse failure both end the
  // install.
  bool parse_error = false;
  auto raw = framework::ReadNativeHashesFile(lifecycle_root, &parse_error);
  if (!raw.ok()) {
    if (parse_error) return Errorf("additive skill install: parse native hashes: {}", raw.error());
    return Errorf("additive skill install: read native hashes: {}", raw.error());
  }
  std::map<std::string, std::string> out;
  // Keys that clean to the same path, such as "a//b" and "a/b", collapse into one entry, and the
  // one iterated later wins.
  for (const auto& [k, v] : *raw) out[pathx::Clean(k)] = strutil::ToLower(v);
  return out;
}

bool RecordedNativeHash(const std::string& dest, const std::string& hash,
                        const std::map<std::string, std::string>& own,
                        const framework::SiblingHashes& siblings) {
  std::string clean = pathx::Clean(dest);
  // The kit's own hashes must already be lower-cased, as ReadNativeSkillHashes leaves them; the
  // sibling sets below are searched with the hash exactly as given.
  if (auto it = own.find(clean); it != own.end() && it->second == strutil::ToLower(hash))
    return true;
  auto sit = siblings.find(clean);
  return sit != siblings.end() && sit->second.count(hash) > 0;
}

std::pair<std::optional<framework::SkillSelectionManifest>, bool> AddSkillToSelection(
    const std::optional<framework::SkillSelectionManifest>& selection, const std::string& skill) {
  // No selection, an empty mode and "all" leave nothing to add, so the caller does not rewrite the
  // manifest for them.
  if (!selection || selection->Mode == "all" || selection->Mode.empty()) return {selection, false};
  if (std::find(selection->Skills.begin(), selection->Skills.end(), skill) !=
      selection->Skills.end())
    return {selection, false};
  framework::SkillSelectionManifest next = *selection;
  next.Skills.push_back(skill);
  std::sort(next.Skills.begin(), next.Skills.end());
  next.SelectedCount = static_cast<int64_t>(next.Skills.size());
  // The total grows only when the selection outgrows it: adding to 3 of 3 gives 4 of 4, adding to
  // 3 of 10 gives 4 of 10.
  next.TotalCount = std::max(next.TotalCount, next.SelectedCount);
  return {next, true};
}

Result<AdditiveNativeSkillResult> InstallAdditiveNativeSkill(
    const std::string& kit, const std::string& skill, const std::string& lifecycle_root,
    const std::string& runtime_root, const std::map<std::string, std::string>& files) {
  if (strutil::TrimSpace(kit).empty() || strutil::TrimSpace(skill).empty())
    return Error::New("additive skill install: kit and skill are required");
  // The name becomes a single folder below "skills"; ".." would turn that folder into the runtime
  // root itself.
  if (skill.find_first_of("/\\") != std::string::npos || skill == "." || skill == "..")
    return Errorf("additive skill install: invalid skill name {}", strutil::Quote(skill));
  if (files.empty())
    return Errorf("additive skill install: skill {} rendered no files", strutil::Quote(skill));
  auto manifest = framework::ReadInstallManifest(lifecycle_root);
  if (!manifest.ok()) return Errorf("additive skill install: read manifest: {}", manifest.error());
  if (!manifest->has_value()) return ErrNativeInstallManifestMissing();
  const framework::InstallManifest& m = **manifest;
  // Only the recorded name is trimmed, so the caller must pass the kit name without surrounding
  // blanks.
  if (std::string(strutil::TrimSpace(m.Kit)) != kit)
    return Errorf("additive skill install: lifecycle manifest belongs to kit {}, not {}",
                  strutil::Quote(m.Kit), strutil::Quote(kit));

  AdditiveNativeSkillResult result;
  const std::string root = pathx::Clean(runtime_root);
  result.SkillDir = pathx::Join({root, "skills", skill});
  ZV_ASSIGN_OR_RETURN(auto own, ReadNativeSkillHashes(lifecycle_root));
  ZV_ASSIGN_OR_RETURN(framework::SiblingHashes siblings,
                      framework::LoadLifecycleNativeSkillHashes(
                          pathx::Dir(pathx::Clean(lifecycle_root)), lifecycle_root, false));
  framework::LineEndingHashes pairs = framework::ReadLifecycleLineEndingHashes(lifecycle_root);

  // std::map iterates the relative paths in byte order.
  std::vector<PlannedWrite> plan;
  for (const auto& [rel, data] : files) {
    std::string clean = pathx::Clean(rel);
    // Tested after cleaning, so that a climb hidden in the middle shows: "a/../../b" becomes
    // "../b" and is refused.
    if (clean == "." || pathx::IsAbs(clean) || clean == ".." || clean.rfind("../", 0) == 0)
      return Errorf("additive skill install: unsafe skill file path {}", strutil::Quote(rel));
    std::string dest = pathx::Join({result.SkillDir, clean});
    if (Error err = fsutil::ValidateNoLinkPath(root, dest, false))
      return Errorf("additive skill install: {}", err);
    PlannedWrite w{dest, data, framework::HashBytes(data), false};
    auto existing = fsutil::ReadFile(dest);
    if (!existing.ok()) {
      // Only a missing file counts as free. When any other read fails, the content cannot be
      // judged, so the install stops.
      if (!fsutil::IsNotExist(existing.error()))
        return Errorf("additive skill install: read {}: {}", strutil::Quote(dest),
                      existing.error());
      plan.push_back(std::move(w));
      continue;
    }
    framework::HashAccept accept = [&](const std::string& h) {
      return h == w.hash || RecordedNativeHash(dest, h, own, siblings);
    };
    auto rh = framework::OwnershipHashRecorded(*existing, framework::SHA256Hex, accept, pairs,
                                               {std::optional<std::string_view>(data)});
    // Identical content is skipped, but a match reported as tolerated is rewritten, as is content
    // under a recorded hash. Everything else is treated as foreign and ends the install.
    if (rh.Hash == w.hash && !rh.Tolerated) {
      w.skip = true;
    } else if (rh.Hash == w.hash || RecordedNativeHash(dest, rh.Hash, own, siblings)) {
      // Rewritten with the new bytes.
    } else {
      return Errorf("{}: {} (modified or not written by Zolvane)", ErrSkillDestinationUnowned(),
                    dest);
    }
    plan.push_back(std::move(w));
  }

  std::vector<std::string> dests;
  std::map<std::string, std::string> hashes;
  // Skipped files enter dests and hashes too, so the index receives the whole skill and not just
  // the files written now.
  for (const PlannedWrite& w : plan) {
    dests.push_back(w.dest);
    hashes[pathx::Clean(w.dest)] = w.hash;
    if (w.skip) {
      result.Unchanged.push_back(w.dest);
      continue;
    }
    if (Error err = fsutil::MkdirAll(pathx::Dir(w.dest), 0750))
      return Errorf("additive skill install: mkdir: {}", err);
    if (Error err = fsutil::WriteFileAtomic(w.dest, w.data, 0600))
      return Errorf("additive skill install: write {}: {}", strutil::Quote(w.dest), err);
    result.Written.push_back(w.dest);
  }
  framework::LineEndingHashes notes;
  // Covers skipped files as well. The result of writing these notes is discarded, so a failure
  // there does not fail the install.
  for (const PlannedWrite& w : plan) framework::Note(&notes, w.data, framework::SHA256Hex);
  (void)framework::WriteLineEndingHashes(lifecycle_root, notes);
  ZV_TRY_STATUS(framework::WriteNativePathIndex(lifecycle_root, dests, true, hashes));

  auto [selection, changed] = AddSkillToSelection(m.SkillSelection, skill);
  result.SelectionMode = selection ? selection->Mode : "all";
  result.SelectionChanged = changed;
  // The version, provenance, last emit and file list are carried over from the manifest read at
  // the start, so that the new selection is what changes. The skill's files are not added to
  // m.Files; their record is the path index above.
  if (changed) {
    framework::RecordOptions opts;
    opts.KitVersion = m.KitVersion;
    opts.Selection = selection;
    opts.Provenance = m.Provenance;
    opts.LastEmit = m.LastEmit;
    if (Error err = framework::WriteInstallManifest(lifecycle_root, m.Kit, opts, m.Files, nullptr))
      return Errorf("additive skill install: write manifest: {}", err);
  }
  return result;
}

}  // namespace zv::claude_code
