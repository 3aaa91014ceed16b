/*
 * Checks the folders that replace legacy skills, on both sides of the install, without changing
 * the disk. Beforehand, the recorded ownership claims are compared with the files they describe,
 * and a replacement root with unowned content is refused. Afterwards, each required root is hashed
 * into a receipt, and verification hashes it again to show that it is unchanged. Paths are matched
 * by their resolved key, so two spellings of one location count as the same.
 */
#include "state/migrate/legacyreceipts.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "state/migrate/legacyfiles.h"
#include "state/migrate/paths.h"

namespace zv::migrate {

namespace {

bool IsArchiveOrQuarantine(const LegacyOperation& op) {
  return op.Op == kLegacyOpArchive || op.Op == kLegacyOpQuarantine;
}

// Strictly below: equal keys do not count.
bool StrictlyBelow(const std::string& base, const std::string& key) {
  return key != base && IsUnderBase(base, key);
}

// State of one walk over a replacement root. Claims and Quarantined hold resolved keys and are
// references, so the caller's containers must outlive the walk. Visited is shared by the whole
// recursion, which makes the node limit apply to the tree and not to each folder.
struct UnownedWalk {
  const std::set<std::string>& Claims;
  const std::vector<std::string>& Quarantined;
  int Visited = 0;
};

// A quarantined folder's own key counts as well as the keys below it.
bool BelowQuarantined(const UnownedWalk& w, const std::string& key) {
  return std::any_of(w.Quarantined.begin(), w.Quarantined.end(),
                     [&](const std::string& q) { return IsUnderBase(q, key); });
}

// The first entry below (or at) path that the product does not own, "" when
// every entry is owned.
Result<std::string> FirstUnownedBelow(UnownedWalk& w, const std::string& path,
                                      const fsutil::FileInfo& info) {
  // The root is counted too, so a tree of exactly the limit passes and one more node fails.
  if (++w.Visited > kLegacyReplacementNodeLimit)
    return Errorf("replacement root exceeds the {}-node limit", kLegacyReplacementNodeLimit);
  auto resolved = ResolveLegacyPath(path);
  if (!resolved.ok()) return resolved.error();
  // Stands before the listing, so a legacy folder that is going to be moved aside is skipped with
  // its whole subtree and is no conflict.
  if (BelowQuarantined(w, resolved->Key)) return std::string();
  if (!info.IsDir()) {
    // A claim covers regular files; a link or a special file is reported even if its key is
    // claimed.
    if (info.IsRegular() && w.Claims.count(resolved->Key)) return std::string();
    return path;
  }
  fsutil::ListOptions opts;
  opts.by_name = true;
  auto names = fsutil::ListDirNames(path, opts);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    const std::string child = pathx::Join({path, name});
    auto look = fsutil::Lstat(child);
    if (!look.ok()) return look.error();
    auto found = FirstUnownedBelow(w, child, *look);
    // Ends the walk at the first error or unowned entry and passes it up through every level.
    if (!found.ok() || !found->empty()) return found;
  }
  // Folders are judged by their content, so an empty one is no conflict.
  return std::string();
}

Result<std::string> FirstUnownedLegacyReplacementEntry(const std::string& root,
                                                       const std::set<std::string>& claims,
                                                       const std::vector<std::string>& quarantined) {
  auto look = fsutil::Lstat(root);
  if (!look.ok()) {
    // A root that does not exist yet holds nothing to overwrite.
    if (fsutil::IsNotExist(look.error())) return std::string();
    return look.error();
  }
  // A root that is itself a link or a file is reported as the unowned entry and not followed.
  if (!look->IsDir() || look->IsSymlink()) return root;
  UnownedWalk w{claims, quarantined};
  return FirstUnownedBelow(w, root, *look);
}

}  // namespace

const Error& ErrReplacementRootNotOwned() {
  static const Error e = Error::Sentinel("replacement skill root is not owned by Zolvane");
  return e;
}

// Empty errors are dropped, so callers can pass the results of several steps unchecked. A single
// failure is returned as it is; for none, A and B the result reads A, newline, B and wraps both.
Error JoinLegacyErrors(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  std::string text;
  for (const Error& e : errs) {
    if (!e) continue;
    if (!text.empty()) text += "\n";
    text += e.Message();
    kept.push_back(e);
  }
  if (kept.empty()) return {};
  if (kept.size() == 1) return kept.front();
  return Error::Wrapping(text, kept);
}

// Pairs each quarantine operation's prepared roots with its required ones by position and returns
// the required roots without duplicates. The order matters: prepared b, a against required a, b is
// refused.
Result<std::vector<std::string>> RequiredLegacyReplacementRoots(const LegacyPlan& plan) {
  std::map<std::string, std::string> by_key;
  for (const LegacyOperation& op : plan.Operations) {
    if (op.Op != kLegacyOpQuarantine) continue;
    auto required = LegacyOperationRequiredReplacementRoots(op);
    if (!required.ok()) return required.error();
    if (required->empty()) continue;
    // Equal counts are also what keeps the indexing of PreparedOutputRoots in the loop below
    // within range.
    if (op.PreparedOutputRoots.size() != required->size())
      return Errorf("legacy transition: {} requires {} prepared replacement roots", op.ParsedName,
                    required->size());
    for (size_t i = 0; i < required->size(); ++i) {
      auto prepared = ResolveLegacyPath(op.PreparedOutputRoots[i]);
      if (!prepared.ok())
        return Errorf("legacy transition: resolve prepared replacement root {}: {}",
                      op.PreparedOutputRoots[i], prepared.error());
      auto want = ResolveLegacyPath((*required)[i]);
      if (!want.ok())
        return Errorf("legacy transition: resolve required replacement root {}: {}",
                      (*required)[i], want.error());
      if (prepared->Key != want->Key)
        return Errorf("legacy transition: prepared replacement root {} does not match required root {}",
                      op.PreparedOutputRoots[i], (*required)[i]);
      // When several operations need the same root, emplace keeps the first spelling.
      by_key.emplace(want->Key, (*required)[i]);
    }
  }
  std::vector<std::string> out;
  for (const auto& [key, root] : by_key) out.push_back(root);
  // The map is ordered by key, not by the spelling that is returned, so the list is sorted once
  // more.
  std::sort(out.begin(), out.end());
  return out;
}

// Has to run after the replacement is fully written, because each receipt fixes the digest and
// size found at that moment. One root that cannot be hashed fails the whole capture, so no partial
// list is returned.
Result<std::vector<LegacyInstallReceipt>> CaptureLegacyInstallReceipts(const LegacyPlan& plan) {
  auto roots = RequiredLegacyReplacementRoots(plan);
  if (!roots.ok()) return roots.error();
  std::vector<LegacyInstallReceipt> out;
  for (const std::string& root : *roots) {
    auto digest = HashLegacyArtifactPreimage(ctx::Context::Background(), root);
    if (!digest.ok())
      return Errorf("legacy transition: verify replacement output {}: {}", root, digest.error());
    out.push_back({root, digest->SHA256, digest->Size});
  }
  return out;
}

// Checks in both directions: every receipt must still match the disk, and every required root must
// have a receipt. A plan that requires no roots passes without receipts.
Error VerifyLegacyInstallReceipts(const LegacyTransitionJournal& journal) {
  auto roots = RequiredLegacyReplacementRoots(journal.Plan);
  if (!roots.ok()) return roots.error();
  if (!roots->empty() && journal.InstallReceipts.empty())
    return Error::New("replacement install receipt is missing");
  std::set<std::string> seen;
  for (const LegacyInstallReceipt& r : journal.InstallReceipts) {
    if (pathx::Clean(r.OutputPath) == "." || strutil::TrimSpace(r.OutputPath).empty() ||
        r.SHA256.empty())
      return Error::New("replacement install receipt is malformed");
    auto resolved = ResolveLegacyPath(r.OutputPath);
    if (!resolved.ok())
      return Errorf("replacement install receipt changed for {}: {}", r.OutputPath,
                    resolved.error());
    // Keys collected here expose two receipts for one folder and later show which required roots
    // are covered.
    if (!seen.insert(resolved->Key).second)
      return Errorf("replacement install receipt contains duplicate output {}", resolved->Path);
    auto digest = HashLegacyArtifactPreimage(ctx::Context::Background(), resolved->Path);
    if (!digest.ok() || digest->SHA256 != r.SHA256 || digest->Size != r.SizeBytes)
      return Errorf("replacement install receipt changed for {}", resolved->Path);
  }
  for (const std::string& root : *roots) {
    auto resolved = ResolveLegacyPath(root);
    if (!resolved.ok())
      return Errorf("resolve required replacement root {}: {}", root, resolved.error());
    if (!seen.count(resolved->Key))
      return Errorf("replacement install receipt is missing for {}", root);
  }
  return {};
}

// Compares the claims recorded in the plan with the files as they are now. An operation without
// claims passes here; content in its replacement root is then a matter for
// RefuseUnownedLegacyReplacementRoots.
Error ValidateLegacyReplacementClaims(const LegacyPlan& plan) {
  for (const LegacyOperation& op : plan.Operations) {
    if (!IsArchiveOrQuarantine(op) || op.ReplacementClaims.empty()) continue;
    auto required = LegacyOperationRequiredReplacementRoots(op);
    if (!required.ok()) return required.error();
    std::set<std::string> expected;
    std::vector<std::string> claim_roots;
    for (const std::string& root : *required) {
      auto manifest = ResolveLegacyPath(pathx::Join({root, "SKILL.md"}));
      if (!manifest.ok())
        return Errorf("legacy transition: resolve replacement ownership claim: {}",
                      manifest.error());
      // Each required root must have its SKILL.md among the claims. For root /s/new, a claim on
      // /s/new/SKILL.md is required, one on /s/new/ref.md is allowed, and one on /s/new itself or
      // on /s/other/x is refused.
      expected.insert(manifest->Key);
      auto r = ResolveLegacyPath(root);
      if (!r.ok())
        return Errorf("legacy transition: resolve replacement ownership root: {}", r.error());
      claim_roots.push_back(r->Key);
    }
    const std::string trusted = TrustedLegacyFindingRoot(op.Root);
    std::set<std::string> seen;
    for (const LegacyZolvaneClaim& c : op.ReplacementClaims) {
      auto resolved = ResolveLegacyPath(c.Path);
      if (!resolved.ok())
        return Errorf("{}: replacement ownership claim changed for {}", ErrPlanStale(), c.Path);
      const bool below = std::any_of(claim_roots.begin(), claim_roots.end(), [&](const auto& k) {
        return StrictlyBelow(k, resolved->Key);
      });
      if (!below)
        return Errorf("{}: unexpected replacement ownership claim {}", ErrPlanStale(), c.Path);
      if (!seen.insert(resolved->Key).second)
        return Errorf("{}: duplicate replacement ownership claim {}", ErrPlanStale(), c.Path);
      if (!c.FilesystemIdentity)
        return Errorf("{}: replacement ownership identity changed for {}: no identity recorded",
                      ErrPlanStale(), c.Path);
      if (Error err = VerifyLegacyFilesystemIdentity(*c.FilesystemIdentity, op.Runtime, op.Scope,
                                                     op.Root, c.Path, trusted))
        return Errorf("{}: replacement ownership identity changed for {}: {}", ErrPlanStale(),
                      c.Path, err.Message());
      // A file can keep its identity while its content is edited in place, so digest and size are
      // compared as well.
      auto digest = HashLegacyArtifactPreimage(ctx::Context::Background(), c.Path);
      if (!digest.ok() || digest->SHA256 != c.SHA256 || digest->Size != c.SizeBytes)
        return Errorf("{}: replacement ownership claim changed for {}", ErrPlanStale(), c.Path);
    }
    // The loop above tested the claims that are present; this one finds a manifest for which no
    // claim was recorded.
    for (const std::string& key : expected)
      if (!seen.count(key))
        return Errorf("{}: legacy replacement ownership claim set changed for {}", ErrPlanStale(),
                      op.ArtifactPath);
  }
  return {};
}

// Collects the quarantined folders of the whole plan first, because the root one operation writes
// to may hold a folder that another operation moves aside.
Error RefuseUnownedLegacyReplacementRoots(const LegacyPlan& plan) {
  std::vector<std::string> quarantined;
  for (const LegacyOperation& op : plan.Operations) {
    if (op.Op != kLegacyOpQuarantine) continue;
    auto r = ResolveLegacyPath(op.ArtifactPath);
    if (!r.ok())
      return Errorf("legacy transition: resolve quarantined legacy root {}: {}", op.ArtifactPath,
                    r.error());
    quarantined.push_back(r->Key);
  }
  std::set<std::string> examined;
  for (const LegacyOperation& op : plan.Operations) {
    if (!IsArchiveOrQuarantine(op) || op.Runtime != kLegacyCodex || op.PreparedOutputRoots.empty())
      continue;
    std::set<std::string> claims;
    for (const LegacyZolvaneClaim& c : op.ReplacementClaims) {
      auto r = ResolveLegacyPath(c.Path);
      if (!r.ok())
        return Errorf("legacy transition: resolve replacement ownership claim {}: {}", c.Path,
                      r.error());
      claims.insert(r->Key);
    }
    for (const std::string& root : op.PreparedOutputRoots) {
      auto r = ResolveLegacyPath(root);
      if (!r.ok())
        return Errorf("legacy transition: resolve replacement root {}: {}", root, r.error());
      // Several operations, such as the archive and the quarantine of one skill, can name the same
      // root, which is walked once.
      if (!examined.insert(r->Key).second) continue;
      auto entry = FirstUnownedLegacyReplacementEntry(root, claims, quarantined);
      if (!entry.ok())
        return Errorf("legacy transition: inspect replacement root {}: {}", root, entry.error());
      // An empty string means that the walk found nothing unowned. With /s/new/SKILL.md claimed
      // and /s/new/notes.txt not, the entry is /s/new/notes.txt and the install is refused.
      if (entry->empty()) continue;
      return Errorf(
          "{}: {}: Codex replacement skill directory {} already exists and {} has no Zolvane "
          "ownership record (it is not Zolvane's, or it changed since Zolvane installed it), so "
          "installing over it would overwrite content Zolvane does not own; nothing was changed. "
          "Next: move {} out of {} if you want to keep it (or delete it if you do not), then "
          "re-run the command",
          ErrUnresolvedConflict(), ErrReplacementRootNotOwned(), root, *entry, root,
          pathx::Dir(root));
    }
  }
  return {};
}

}  // namespace zv::migrate
