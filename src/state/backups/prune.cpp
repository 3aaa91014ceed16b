/*
 * Deletes old snapshot folders in two steps, a rename to a hidden name and then the removal, and
 * clears what an interrupted run left. Prune holds its own named lock throughout, runs
 * ReconcileOrphans, works out which records must stay and takes the store's lock only for the
 * renames. After a commit, TriggerAutoPruneAfterSnapshot calls Prune with the configured count and
 * its caller's keep list; RetainForAutoPrune builds such a list from a set that travels in the
 * context.
 */
#include "state/backups/prune.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "base/fault/fault.h"
#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/commit.h"
#include "state/backups/util.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/yamlx/yamlx.h"

namespace zv::backups {

namespace {

constexpr std::string_view kTombstonePrefix = ".pruning-";
constexpr std::string_view kStagingPrefix = ".tmp-";
constexpr int kDefaultKeepLast = 20;

// Names of the backups root's entries that are directories (not links).
Result<std::vector<std::string>> DirNames(const std::string& root) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> all, SortedDirNames(root));
  std::vector<std::string> names;
  for (const std::string& n : all) {
    auto fi = fsutil::Lstat(pathx::Join({root, n}));
    if (fi.ok() && fi->IsDir()) names.push_back(n);
  }
  return names;
}

// A plain YAML integer (decimal, 0x, 0o, 0b, with a sign); false otherwise.
bool YAMLInt(std::string_view s, long long* out) {
  std::string t;
  for (char c : s)
    if (c != '_') t.push_back(c);
  if (t.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  int base = 10;
  // A base prefix counts only with something after it: a bare 0x stays decimal and fails on the x.
  // 0x1F gives 1, then 1 * 16 + 15 = 31, while 017 has no base letter and reads as decimal 17.
  if (t.size() > i + 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (t.size() > i + 2 && t[i] == '0' && (t[i + 1] == 'o' || t[i + 1] == 'O')) {
    base = 8;
    i += 2;
  } else if (t.size() > i + 2 && t[i] == '0' && (t[i + 1] == 'b' || t[i + 1] == 'B')) {
    base = 2;
    i += 2;
  }
  if (i >= t.size()) return false;
  long long v = 0;
  for (; i < t.size(); ++i) {
    int d;
    char c = t[i];
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    if (d >= base) return false;
    // Tested before multiplying, since signed overflow is undefined. v is the magnitude without
    // its sign, so the most negative long long is refused too.
    if (v > (std::numeric_limits<long long>::max() - d) / base) return false;
    v = v * base + d;
  }
  *out = neg ? -v : v;
  return true;
}

// Only its address matters, as the key of the run's RunRetention in a context; the value is not
// read.
const char kRunRetentionKey = 0;

}  // namespace

Error ReconcileOrphans(const std::string& root) {
  // With the staging lock held every unlocked staging folder is a dead
  // capture's; without it (a capture is making its folder) the age rule
  // decides.
  auto staging = AcquireStagingLock(root, std::chrono::nanoseconds(0));
  const bool creation_locked = staging.ok();
  auto names = DirNames(root);
  if (!names.ok()) {
    if (fsutil::IsNotExist(names.error())) return {};
    return Errorf("backups: reconcile readdir: {}", names.error());
  }
  std::vector<Error> errs;
  for (const std::string& name : *names) {
    std::string dir = pathx::Join({root, name});
    if (name.size() >= 9 && strutil::HasPrefix(name, kTombstonePrefix)) {
      if (Error e = RemoveAll(dir))
        errs.push_back(Errorf("backups: reconcile tombstone {}: {}", name, e));
      continue;
    }
    if (!Validate(name)) {
      // Only a definite "does not exist" makes the folder an orphan. Another Lstat failure, such
      // as denied access, leaves it in place, because the manifest may well be there.
      auto fi = fsutil::Lstat(pathx::Join({dir, "manifest.json"}));
      if (!fi.ok() && fsutil::IsNotExist(fi.error())) {
        if (Error e = RemoveAll(dir))
          errs.push_back(Errorf("backups: reconcile orphan {}: {}", name, e));
      }
      continue;
    }
    if (strutil::HasPrefix(name, kStagingPrefix) && StaleStagingDir(dir, creation_locked)) {
      if (Error e = RemoveAll(dir))
        errs.push_back(Errorf("backups: reconcile staging {}: {}", name, e));
    }
  }
  return JoinErrors(std::move(errs));
}

PruneResult Prune(const ctx::Context& ctx, int keep_last, std::chrono::nanoseconds older_than,
                  const std::vector<BackupID>& keep_ids, bool dry_run) {
  if (keep_last < 0) keep_last = 0;
  if (keep_last == 0 && older_than.count() <= 0) return {};
  // Held until the function returns, so a second Prune can't take this run's tombstones for
  // leftovers while they are being deleted. The store's lock is taken after it; keep that order
  // everywhere to avoid a deadlock.
  auto prune_lock = AcquireNamedLock(kPruneLockName);
  if (!prune_lock.ok()) return {{}, prune_lock.error()};
  auto root = BackupsRoot();
  if (!root.ok()) return {{}, root.error()};

  // Kept, not returned: a leftover that can't be removed must not stop the pruning, so the error
  // travels along in the result.
  Error reconcile_err = ReconcileOrphans(*root);
  // No more snapshots than are kept by count: every one stays, and their
  // manifests need not be read (a capture prunes after every commit).
  if (keep_last > 0 && older_than.count() <= 0) {
    // Counts folders whose name is a valid id. With keep_last 20, 20 folders end here and 21 go on
    // to List; a failed listing goes on as well.
    auto names = DirNames(*root);
    if (names.ok() && std::count_if(names->begin(), names->end(), [](const std::string& n) {
                        return !Validate(n);
                      }) <= keep_last)
      return {{}, reconcile_err};
  }
  auto listed = List(ctx);
  if (!listed.ok()) return {{}, JoinErrors({reconcile_err, listed.error()})};

  // Each rule only adds to this set, so a snapshot goes only when no rule holds it. With keep_last
  // 2 and a limit of 7 days, the third snapshot stays if it is 3 days old and goes if it is 10
  // days old, unless it is protected or named in keep_ids.
  std::set<BackupID> retain(keep_ids.begin(), keep_ids.end());
  const Time now = std::chrono::system_clock::now();
  for (size_t i = 0; i < listed->size(); ++i) {
    const BackupRecord& rec = (*listed)[i];
    // Goes by position alone, so it depends on List returning the newest records first.
    if (keep_last > 0 && static_cast<int>(i) < keep_last) retain.insert(rec.ID);
    if (older_than.count() > 0 &&
        rec.CreatedAt > now - std::chrono::duration_cast<Time::duration>(older_than))
      retain.insert(rec.ID);
    if (rec.Protected) retain.insert(rec.ID);
  }
  std::vector<BackupRecord> candidates;
  for (const BackupRecord& rec : *listed)
    if (!retain.count(rec.ID)) candidates.push_back(rec);
  std::sort(candidates.begin(), candidates.end(),
            [](const BackupRecord& a, const BackupRecord& b) { return a.CreatedAt < b.CreatedAt; });

  PruneResult out;
  if (dry_run) {
    for (const BackupRecord& rec : candidates) out.removed.push_back(rec.ID);
    out.err = reconcile_err;
    return out;
  }
  if (candidates.empty()) {
    out.err = reconcile_err;
    return out;
  }

  // Tombstones: moved under the store's lock, so a listing sees each
  // snapshot whole or not at all.
  struct Tomb {
    BackupID id;
    std::string path;
  };
  std::vector<Tomb> tombs;
  std::vector<Error> tomb_errs;
  {
    auto lock = AcquireNamedLock(kRegistryLockName);
    if (!lock.ok()) return {{}, JoinErrors({reconcile_err, lock.error()})};
    for (const BackupRecord& rec : candidates) {
      // A cancelled context ends the renames, but what is already renamed still gets deleted
      // below, as it has left the listings.
      if (Error e = ctx.Err()) {
        tomb_errs.push_back(e);
        break;
      }
      if (Validate(rec.ID)) continue;
      std::string from = pathx::Join({*root, rec.ID});
      std::string to = pathx::Join({*root, std::string(kTombstonePrefix) + rec.ID});
      if (::rename(from.c_str(), to.c_str()) != 0) {
        tomb_errs.push_back(Errorf("backups: tombstone {}: {}", rec.ID,
                                   fsutil::NewLinkError("rename", from, to, fsutil::Errno(errno))));
        continue;
      }
      tombs.push_back({rec.ID, to});
    }
  }
  if (Error e = fault::Hit(kPruneAfterTombstonePoint)) tomb_errs.push_back(e);

  std::vector<Error> remove_errs;
  for (size_t i = 0; i < tombs.size(); ++i) {
    if (i > 0) {
      if (Error e = fault::Hit(kPruneBetweenRemovalsPoint)) {
        remove_errs.push_back(e);
        break;
      }
    }
    // A folder that can't be removed keeps its tombstone name for a later ReconcileOrphans, is not
    // reported as removed, and doesn't stop the loop.
    if (Error e = RemoveAll(tombs[i].path)) {
      remove_errs.push_back(Errorf("backups: remove {}: {}", tombs[i].id, e));
      continue;
    }
    out.removed.push_back(tombs[i].id);
  }
  std::vector<Error> all{reconcile_err};
  for (Error& e : tomb_errs) all.push_back(std::move(e));
  for (Error& e : remove_errs) all.push_back(std::move(e));
  out.err = JoinErrors(std::move(all));
  return out;
}

int ResolveAutoPruneKeepLast() {
  auto home = ZolvaneHome();
  if (!home.ok()) return kDefaultKeepLast;
  auto text = fsutil::ReadFile(pathx::Join({*home, "config.yaml"}));
  if (!text.ok()) return kDefaultKeepLast;
  // Parse problems only mean "not configured": they are not printed.
  auto doc = yamlx::Parse(*text);
  if (!doc.ok() || !doc->root || !doc->root->IsMapping()) return kDefaultKeepLast;
  const yamlx::Node* backups = doc->root->Get("backups");
  if (!backups || !backups->IsMapping()) return kDefaultKeepLast;
  const yamlx::Node* keep = backups->Get("keep_last");
  long long v = 0;
  // Only an unquoted integer counts: 5 gives 5, while a quoted 5, -1 or a number too large for int
  // falls back to 20. 0 passes and makes TriggerAutoPruneAfterSnapshot return at once.
  if (keep && keep->IsScalar() && !keep->IsNull() && keep->style() == yamlx::ScalarStyle::Plain &&
      YAMLInt(keep->text(), &v) && v >= 0 && v <= std::numeric_limits<int>::max())
    return static_cast<int>(v);
  return kDefaultKeepLast;
}

void TriggerAutoPruneAfterSnapshot(const ctx::Context& ctx, const std::vector<BackupID>& keep) {
  int n = ResolveAutoPruneKeepLast();
  if (n < 1) return;
  PruneResult r = Prune(ctx, n, std::chrono::nanoseconds(0), keep, /*dry_run=*/false);
  if (r.err) (void)io::Stderr().Write("zv: warning: auto-prune failed: " + r.err.Message() + "\n");
}

ctx::Context WithRunRetention(const ctx::Context& ctx) {
  // Nested calls must share one set; a fresh one would hide the run's earlier snapshots from
  // RetainForAutoPrune.
  if (ctx.Value<RunRetention>(&kRunRetentionKey)) return ctx;
  return ctx.WithValue(&kRunRetentionKey, std::make_shared<RunRetention>());
}

std::vector<BackupID> RetainForAutoPrune(const ctx::Context& ctx, const BackupID& id,
                                         const std::vector<BackupID>& extra) {
  // id is listed even without a run set. With one it appears twice, which the std::set in Prune
  // absorbs.
  std::vector<BackupID> out{id};
  out.insert(out.end(), extra.begin(), extra.end());
  auto set = ctx.Value<RunRetention>(&kRunRetentionKey);
  if (!set) return out;
  // Append and copy share one lock, so captures running side by side see every id added before
  // theirs.
  std::lock_guard<std::mutex> lock(set->mu);
  set->ids.push_back(id);
  out.insert(out.end(), set->ids.begin(), set->ids.end());
  return out;
}

}  // namespace zv::backups
