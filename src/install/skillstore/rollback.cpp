// Rollback of an open store transaction from its journal alone.
//
// Every file the transaction overwrote or removed comes back from its copy,
// what it added goes, the folders and roots it created go when empty again,
// and the store entries it published are removed. A path somebody else
// changed after the transaction wrote it is reported and left alone; the
// journal then stays, reduced to what is unresolved and marked
// recovery-required.
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/store.h"

namespace zv::skillstore {
namespace {

// What restoring one entry left undone ("" when done).
using Reason = std::string;

// A Kind other than "file" or "absent" is taken as a directory, of which only the presence is
// compared, not the content.
bool MatchesBefore(const Observation& obs, const Before& b) {
  if (b.Kind == "file") return obs.kind == ObsKind::File && obs.sha256 == b.Sha256;
  if (b.Kind == "absent") return obs.kind == ObsKind::Absent;
  return obs.kind == ObsKind::Directory;
}

bool MatchesAfter(const Observation& obs, const Entry& e) {
  if (!e.NewSha256.empty()) return obs.kind == ObsKind::File && obs.sha256 == e.NewSha256;
  return obs.kind == ObsKind::Absent;
}

// Puts the copied content back through a temp file and a rename, so the target is swapped whole.
// Trouble with the copy comes back as a reason, a failing file operation as an error. The hash is
// compared before the first write, so a damaged copy leaves the target untouched.
Result<Reason> RestoreFromCopy(const Root& parent, std::string_view name, const Root* copies,
                               const Before& b, uint32_t perm, bool target_absent) {
  if (!copies) return Reason("preimage copy is missing");
  auto data = ReadContent(*copies, b.Copy);
  if (!data.ok()) return Reason("preimage copy is missing or unreadable");
  if (Sha256Hex(*data) != b.Sha256) return Reason("preimage copy does not match before.sha256");
  std::string temp = NewTempName();
  ZV_TRY_STATUS(WriteExclusive(parent, temp, *data, perm));
  ClearReadOnly(parent, name);
  // When nothing was observed at the name, the rename must not replace: a file that turned up
  // since then makes it fail instead of being overwritten.
  zv::Error moved = target_absent ? fsutil::RenameNoReplaceBetween(parent, temp, parent, name)
                                  : fsutil::RenameReplacingInRoot(parent, temp, name);
  if (moved) {
    (void)RemoveFile(parent, temp);
    return moved;
  }
  return Reason();
}

// Expects e.before to be set. The path is observed after the temp file is gone, and a path already
// in its before state is accepted, so a rollback that was interrupted can be run again.
Result<Reason> RestoreEntry(const Root& root, const Root* copies, const Entry& e) {
  ZV_TRY_STATUS(RemoveTemp(root, e));
  ZV_ASSIGN_OR_RETURN(Observation obs, Observe(root, e.Path));
  const Before& b = *e.before;
  bool undone = MatchesBefore(obs, b);
  // Neither the old nor the new state means somebody else changed the path, and restoring would
  // destroy that change.
  if (!undone && !MatchesAfter(obs, e)) return Reason(kCodeModified);
  auto [parentRel, name] = SplitRel(e.Path);
  // Parent folders are created only when something has to come back; for a path that was absent
  // before, a missing parent means it is gone already.
  auto parent = OpenSub(root, parentRel, b.Kind != "absent");
  if (!parent.ok()) {
    if (fsutil::IsNotExist(parent.error())) return Reason();
    return parent.error();
  }
  if (b.Kind == "absent") {
    if (obs.kind == ObsKind::File) ZV_TRY_STATUS(RemoveFile(*parent, name));
    return Reason();
  }
  if (b.Kind == "directory") {
    if (obs.kind == ObsKind::Absent) {
      ZV_ASSIGN_OR_RETURN(uint32_t perm, ParsePerm(b.Perm));
      ZV_TRY_STATUS(parent->Mkdir(name, perm));
      ZV_ASSIGN_OR_RETURN(Root made, OpenSub(*parent, name, false));
      ZV_ASSIGN_OR_RETURN(fsutil::File f, made.OpenFile(".", O_RDONLY | O_DIRECTORY, 0));
      // The mode given to Mkdir is narrowed by the process umask (0775 becomes 0755 under 022), so
      // the recorded permissions are set again explicitly.
      ZV_TRY_STATUS(f.Chmod(perm));
    }
    return Reason();
  }
  ZV_ASSIGN_OR_RETURN(uint32_t perm, ParsePerm(b.Perm));
  // The content is already the old one, so no copy is needed and only the permissions are put
  // back.
  if (undone) {
    ZV_ASSIGN_OR_RETURN(fsutil::File f, parent->OpenFile(name, O_RDONLY | O_CLOEXEC, 0));
    ZV_TRY_STATUS(f.Chmod(perm));
    return Reason();
  }
  return RestoreFromCopy(*parent, name, copies, b, perm, obs.kind == ObsKind::Absent);
}

// Removes the created folders from the innermost outwards, and only below the anchor the journal
// recorded: with another identity at that path nothing is removed and the caller keeps the root. A
// missing anchor counts as done.
zv::Error RemoveCreatedRoot(const CreatedRoot& c) {
  auto anchor = OpenDir(c.Anchor, ".", false);
  if (!anchor.ok()) return fsutil::IsNotExist(anchor.error()) ? zv::Error() : anchor.error();
  auto id = ReadRootIdentity(*anchor);
  if (!id.ok() || *id != c.AnchorIdentity)
    return JoinErrors({NewError(kCodeModified, c.Anchor, "anchor identity changed"),
                       id.ok() ? zv::Error() : id.error()});
  for (auto it = c.Dirs.rbegin(); it != c.Dirs.rend(); ++it) {
    auto [parentRel, name] = SplitRel(*it);
    auto parent = OpenSub(*anchor, parentRel, false);
    if (!parent.ok()) {
      if (fsutil::IsNotExist(parent.error())) continue;
      return parent.error();
    }
    ZV_ASSIGN_OR_RETURN(bool removed, RemoveEmptyDir(*parent, name));
    // A folder that still has content keeps its parents from being empty, so with "a" and "a/b" a
    // used "a/b" ends the loop before "a" is tried. That is no error, and the root is not kept for
    // it.
    if (!removed) break;
  }
  return {};
}

zv::Error PruneCopies(const Root* copies, const std::vector<Entry>& kept) {
  if (!copies) return {};
  std::set<std::string> needed;
  for (const Entry& e : kept)
    if (e.before && e.before->Kind == "file") needed.insert(e.before->Copy);
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, ListNamesIn(*copies));
  std::vector<zv::Error> errs;
  for (const std::string& n : names)
    if (!needed.count(n) && n != "quarantine") errs.push_back(RemoveFile(*copies, n));
  return JoinErrors(std::move(errs));
}

}  // namespace

// Reads octal digits and returns the nine permission bits: "0644" takes v through 0, 6, 52 and
// 420, which is 0644, and "4755" gives 0755.
Result<uint32_t> ParsePerm(std::string_view text) {
  uint32_t v = 0;
  if (text.empty())
    return zv::Error::New(fmt::format("perm {}: invalid syntax", strutil::Quote(text)));
  for (char c : text) {
    if (c < '0' || c > '7')
      return zv::Error::New(fmt::format("perm {}: invalid syntax", strutil::Quote(text)));
    v = v * 8 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so v cannot wrap round however long the text is.
    if (v > 07777777)
      return zv::Error::New(fmt::format("perm {}: value out of range", strutil::Quote(text)));
  }
  return v & 0777;
}

// A parent that is missing or refused as a link leaves nothing to remove and counts as done. Only
// a regular file is deleted; anything else under the temp name stays.
zv::Error RemoveTemp(const Root& root, const Entry& e) {
  if (e.TempName.empty()) return {};
  auto [parentRel, name] = SplitRel(e.Path);
  auto parent = OpenSub(root, parentRel, false);
  if (!parent.ok()) {
    if (fsutil::IsNotExist(parent.error()) || HasCode(parent.error(), kCodeLinkRefused)) return {};
    return parent.error();
  }
  auto st = parent->Lstat(e.TempName);
  if (!st.ok() || !st->IsRegular()) return {};
  return RemoveFile(*parent, e.TempName);
}

zv::Error Store::Rollback(Journal& j, RecoveryReport& report) const {
  RootMap roots = OpenRoots(j);
  std::optional<Root> copies;
  {
    auto c = OpenDir(home_, pathx::Join({kJournalsDir, j.TxID}), false);
    if (c.ok())
      copies = std::move(c).value();
    else if (!fsutil::IsNotExist(c.error())) {
      CloseAll(roots);
      return c.error();
    }
  }
  const Root* copiesPtr = copies ? &*copies : nullptr;
  std::map<std::string, std::set<std::string>> syncSet;
  std::vector<std::string> unresolved;
  std::vector<zv::Error> errs;

  std::vector<Entry> keptEntries;
  // Entries are undone last to first, so a later change is taken back before the one it was built
  // on.
  for (auto it = j.Entries.rbegin(); it != j.Entries.rend(); ++it) {
    const Entry& e = *it;
    if (e.RootIdentity.empty()) continue;
    std::string full = pathx::Join({e.Root, e.Path});
    auto root = roots.find(e.Root);
    if (root == roots.end()) {
      keptEntries.push_back(e);
      unresolved.push_back(full + " (root unreachable or changed)");
      continue;
    }
    auto reason = RestoreEntry(root->second, copiesPtr, e);
    // Recorded even when the restore failed, because it may already have changed the folder, for
    // instance by removing the temp file.
    syncSet[e.Root].insert(SplitRel(e.Path).first);
    std::string why;
    if (!reason.ok()) {
      errs.push_back(reason.error());
      why = reason.error().Message();
    } else {
      why = *reason;
    }
    if (!why.empty()) {
      keptEntries.push_back(e);
      unresolved.push_back(full + " (" + why + ")");
      if (why == kCodeModified) report.Modified.push_back(full);
    }
  }
  // The walk ran backwards, so the list is turned round to keep journal order for the next
  // rollback.
  std::reverse(keptEntries.begin(), keptEntries.end());

  std::vector<CreatedDir> keptDirs;
  for (auto it = j.CreatedDirs.rbegin(); it != j.CreatedDirs.rend(); ++it) {
    const CreatedDir& c = *it;
    if (c.RootIdentity.empty()) continue;
    auto root = roots.find(c.Root);
    if (root == roots.end()) {
      keptDirs.push_back(c);
      continue;
    }
    auto [parentRel, name] = SplitRel(c.Path);
    auto parent = OpenSub(root->second, parentRel, false);
    if (!parent.ok()) {
      if (!fsutil::IsNotExist(parent.error())) {
        errs.push_back(parent.error());
        keptDirs.push_back(c);
      }
      continue;
    }
    auto removed = RemoveEmptyDir(*parent, name);
    (void)parent->Close();
    if (!removed.ok()) {
      errs.push_back(removed.error());
      keptDirs.push_back(c);
      continue;
    }
    if (!*removed) {
      // While an entry is unresolved, settling it later may still empty this folder, so the record
      // stays. With no entry kept, the content is somebody else's and the record is dropped.
      if (!keptEntries.empty()) keptDirs.push_back(c);
      continue;
    }
    syncSet[c.Root].insert(parentRel);
  }
  std::reverse(keptDirs.begin(), keptDirs.end());

  // The sets hold each parent folder once, so one shared by many entries is synced a single time.
  for (const auto& [rootPath, dirs] : syncSet) {
    auto root = roots.find(rootPath);
    if (root == roots.end()) continue;
    for (const std::string& d : dirs)
      if (zv::Error err = SyncDirOf(root->second, d)) errs.push_back(err);
  }
  std::vector<std::string> barrier{home_};
  for (const auto& [rootPath, r] : roots) barrier.push_back(rootPath);
  for (const CreatedRoot& c : j.CreatedRoots) barrier.push_back(c.Anchor);
  CloseAll(roots);

  std::vector<CreatedRoot> keptRoots;
  // Created roots come after the entries and created folders, which may lie inside them and would
  // keep them from being empty.
  for (auto it = j.CreatedRoots.rbegin(); it != j.CreatedRoots.rend(); ++it) {
    if (zv::Error err = RemoveCreatedRoot(*it)) {
      errs.push_back(err);
      keptRoots.push_back(*it);
    }
  }
  std::reverse(keptRoots.begin(), keptRoots.end());

  std::vector<std::string> keptStore;
  for (const std::string& d : j.StoreEntries) {
    if (zv::Error err = RemoveEntry(d)) {
      errs.push_back(err);
      keptStore.push_back(d);
    }
  }

  // The journal is cut down to what is left, so the next pass does not repeat what is already
  // undone. The steps below run even when one before them failed, and their errors are joined.
  if (!keptEntries.empty() || !keptRoots.empty() || !keptStore.empty()) {
    j.Entries = std::move(keptEntries);
    j.CreatedDirs = std::move(keptDirs);
    j.CreatedRoots = std::move(keptRoots);
    j.StoreEntries = std::move(keptStore);
    j.RecoveryRequired = true;
    errs.push_back(FullBarrier(barrier));
    errs.push_back(WriteJournal(j));
    errs.push_back(PruneCopies(copiesPtr, j.Entries));
    report.RecoveryRequired.push_back(
        {j.TxID, std::move(unresolved), "rollback left unresolved paths", {}});
    return JoinErrors(std::move(errs));
  }
  if (copies) (void)copies->Close();
  if (zv::Error err = Finish(j.TxID, [&] { return FullBarrier(barrier); })) {
    errs.push_back(err);
    return JoinErrors(std::move(errs));
  }
  // Earlier errors, such as a failed folder sync, can still be in errs, so a transaction may be
  // reported as rolled back while an error is returned too.
  report.RolledBack.push_back(j.TxID);
  return JoinErrors(std::move(errs));
}

}  // namespace zv::skillstore
