// Checkpoint restore: the checks made before anything is written, the locks,
// the restore stage with its journal, and the end-of-run warnings. The pass
// that touches live files is in checkpoint_apply.cpp.
#include "state/backups/checkpoint_restore.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/checkpoint_create.h"
#include "state/backups/checkpoint_key.h"
#include "state/backups/checkpoint_manifest.h"
#include "state/backups/checkpoint_scope.h"
#include "state/backups/checkpoint_sqlite.h"
#include "state/backups/checkpoint_verify.h"
#include "state/backups/util.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::backups {

namespace {

// Headroom that PrepareRestoreStage adds to the sum of the entry sizes when it asks for free
// space. 32 << 20 is 33554432 bytes (32 MiB), so entries totalling 100 MiB ask for 132 MiB.
constexpr int64_t kStageSlack = 32LL << 20;
// The two phases a restore journal can record. A stage that still says "extracting" was cut short
// and is rebuilt; one that says "staged" is reused as it stands.
constexpr std::string_view kPhaseExtracting = "extracting";
constexpr std::string_view kPhaseStaged = "staged";

json::Value Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

}  // namespace

// Counters are written even when zero, while empty lists and a false "resumed" are left out, so a
// reader must take a missing list as empty.
json::Value CheckpointRestoreResult::ToJSON() const {
  json::Array roots;
  for (const CheckpointRestoreRoot& r : Roots) {
    json::Object o{{"key", r.Key},         {"abs", r.Abs},           {"restore_mode", r.RestoreMode},
                   {"written", r.Written}, {"unchanged", r.Unchanged}, {"removed", r.Removed}};
    if (!r.Removals.empty()) o.Set("removals", Strings(r.Removals));
    if (!r.Preserved.empty()) o.Set("preserved", Strings(r.Preserved));
    if (!r.Extras.empty()) o.Set("extras", Strings(r.Extras));
    // Set even when "extras" is left out, because the list is capped and the count is what tells
    // how many there were.
    o.Set("extras_count", r.ExtrasCount);
    if (!r.KeptUncovered.empty()) o.Set("kept_uncovered", Strings(r.KeptUncovered));
    roots.emplace_back(std::move(o));
  }
  json::Object o{{"id", ID}, {"dry_run", DryRun}};
  if (Resumed) o.Set("resumed", true);
  o.Set("roots", json::Value(std::move(roots)));
  o.Set("written", Written);
  o.Set("unchanged", Unchanged);
  o.Set("removed", Removed);
  o.Set("databases", Databases);
  o.Set("secrets_skipped", SecretsSkipped);
  if (!SkippedSecretPaths.empty()) o.Set("skipped_secret_paths", Strings(SkippedSecretPaths));
  o.Set("symlinks_refused", SymlinksRefused);
  if (!Warnings.empty()) o.Set("warnings", Strings(Warnings));
  return json::Value(std::move(o));
}

// The removal lists are capped but the counters are not, so the lines are built from both. The
// tense of the verb tells a plan from a finished run.
std::vector<std::string> CheckpointRestoreResult::RemovalLines() const {
  const char* verb = DryRun ? "remove" : "removed";
  std::vector<std::string> lines;
  for (const CheckpointRestoreRoot& r : Roots) {
    for (const std::string& rel : r.Removals)
      lines.push_back(fmt::format("{}: {}", verb, pathx::Join({r.Abs, pathx::Clean(rel)})));
    // With 250 files removed and 200 of them listed, one more line reports the other 50.
    int64_t listed = static_cast<int64_t>(r.Removals.size());
    if (r.Removed > listed)
      lines.push_back(fmt::format("{}: {} more file(s) in {}", verb, r.Removed - listed, r.Abs));
  }
  return lines;
}

// Backslashes are replaced before Clean so that "." and ".." between them are resolved too:
// "C:\Work\.\A.txt" becomes "c:/work/a.txt". Paths that differ only in case share a key on every
// platform, so both sides of a comparison must go through this function.
std::string SafetyPathKey(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return strutil::ToLower(pathx::Clean(p));
}

// Entries name their root by key only, so a key-to-path map is built first and each entry is
// joined to its root's recorded absolute path.
std::set<std::string> CheckpointCoverage(const CheckpointManifest& m) {
  std::map<std::string, std::string> abs;
  for (const CheckpointRoot& r : m.Roots) abs[r.Key] = r.Abs;
  std::set<std::string> out;
  for (const CheckpointEntry& e : m.Entries) {
    auto it = abs.find(e.Root);
    if (it == abs.end()) continue;
    out.insert(SafetyPathKey(pathx::Join({it->second, pathx::Clean(e.Rel)})));
  }
  return out;
}

namespace {

// Called after a dry run and after a successful apply, once ApplyCheckpoint has filled the
// counters. The list may be shorter than the count: 230 skipped with 200 listed ends in "and 30
// more".
void WarnSkippedSecrets(CheckpointRestoreResult& r) {
  if (r.SecretsSkipped <= 0) return;
  std::string text = fmt::format(
      "{} sealed file(s) {} their current contents (checkpoint key missing or --skip-secrets): {}",
      r.SecretsSkipped,
      r.DryRun ? "would not be restored and would keep" : "were not restored and keep",
      strutil::Join(r.SkippedSecretPaths, ", "));
  int64_t listed = static_cast<int64_t>(r.SkippedSecretPaths.size());
  if (r.SecretsSkipped > listed) text += fmt::format(" and {} more", r.SecretsSkipped - listed);
  r.Warnings.push_back(std::move(text));
}

// Fixes the OS argument to "windows", so the two home paths are compared under the same key rules
// whatever platform runs this.
std::string CanonicalWindowsKey(std::string_view p) {
  return CanonicalManifestPathKeyForOS(p, "windows");
}

// Decides whether the recorded roots may be written on this machine: first the platform, then the
// home, then each root. It runs before any lock is taken or file staged, so a refusal leaves
// nothing to undo.
Error CheckRestoreTargets(const ctx::Context& ctx, const CheckpointManifest& m,
                          const std::vector<std::string>& allow, bool trusted) {
  const std::string& goos = m.Platform.GOOS;
  if (goos != CheckpointGOOS())
    return NewCheckpointError("checkpoint.root_not_allowed",
                              Errorf("backups: checkpoint {} was captured on {}, not {}", m.ID,
                                     goos, std::string(CheckpointGOOS())),
                              {"Restore the checkpoint on the machine that created it."});
  ZV_ASSIGN_OR_RETURN(std::string home, ZolvaneHome());
  const std::string& recorded_home = m.Provenance.ZolvaneHome;
  // A manifest that records no home skips this check and is judged by its roots alone.
  if (!recorded_home.empty() && CanonicalWindowsKey(recorded_home) != CanonicalWindowsKey(home))
    return NewCheckpointError(
        "checkpoint.root_not_allowed",
        Errorf("backups: checkpoint {} belongs to Zolvane home {}, current home is {}", m.ID,
               recorded_home, home),
        {"Set ZOLVANE_HOME to the home that created the checkpoint, or use a checkpoint from "
         "this home."});
  CheckpointOptions request;
  // Project paths come from the manifest only when it is trusted. Otherwise the resolver gets a
  // default request, and a project root has to match what this environment resolves by itself.
  if (trusted) {
    for (const CheckpointRoot& r : m.Roots)
      if (r.Kind == "project") request.Projects.push_back(r.Abs);
    request.SkipRegisteredProjects = true;
  }
  ZV_ASSIGN_OR_RETURN(std::vector<CheckpointRootSpec> specs, ResolveCheckpointRoots(ctx, request));
  std::map<std::string, std::string> resolved;
  for (const CheckpointRootSpec& s : specs) resolved.emplace(s.Root.Key, s.Root.Abs);
  std::set<std::string> allowed;
  // Allowed keys are dropped for an untrusted manifest, so --allow-root cannot redirect a restore
  // whose recorded paths are unauthenticated.
  if (trusted) allowed.insert(allow.begin(), allow.end());
  for (const CheckpointRoot& r : m.Roots) {
    if (!pathx::IsAbs(r.Abs))
      return NewCheckpointError(
          "checkpoint.unsafe_path",
          Errorf("{}: root {} is not absolute on this OS", ErrSnapshotCorrupt(),
                 strutil::Quote(r.Key)));
    auto it = resolved.find(r.Key);
    // Both the key and the path must agree: a root whose key still exists but now resolves
    // elsewhere is treated like one that is gone, and only the reason text differs.
    bool matches = it != resolved.end() &&
                   CanonicalManifestPathKey(it->second) == CanonicalManifestPathKey(r.Abs);
    if (matches || allowed.count(r.Key)) continue;
    std::string reason = it != resolved.end() ? "now resolves to " + it->second
                                              : std::string("is no longer configured");
    // The trusted case offers --allow-root as a way out; the untrusted error below leaves it out
    // because the option would have no effect there.
    if (trusted)
      return NewCheckpointError(
          "checkpoint.stale_root",
          Errorf("backups: checkpoint root {} ({}) {}", r.Key, r.Abs, reason),
          {"Restore the original home variables (for example CODEX_HOME), or",
           fmt::format("pass --allow-root {} to restore into the recorded path {}.", r.Key,
                       r.Abs)});
    return NewCheckpointError(
        "checkpoint.unauthenticated",
        Errorf("backups: checkpoint root {} ({}) {}, and the manifest cannot be authenticated "
               "(key missing)",
               r.Key, r.Abs, reason),
        {"Without the checkpoint key only roots matching this environment can be restored.",
         "Restore the original home variables (for example CODEX_HOME) or register the project, "
         "then retry."});
  }
  return {};
}

// The new text is finished under a temporary name and then renamed over journal.json, so a reader
// finds the earlier phase or the new one, never a partial document.
Error WriteRestoreJournal(const std::string& stage, std::string_view id, std::string_view phase) {
  json::Value doc(json::Object{{"id", std::string(id)}, {"phase", std::string(phase)}});
  std::string path = pathx::Join({stage, "journal.json"});
  std::string tmp = path + ".tmp";
  json::EncodeOptions enc;
  enc.indent = "  ";
  enc.trailing_newline = true;
  ZV_TRY_STATUS(fsutil::WriteFileAtomicDurable(tmp, json::Encode(doc, enc), 0600));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fsutil::NewLinkError("rename", tmp, path, fsutil::Errno(errno));
  return {};
}

// A missing, unreadable or malformed journal, or one for another id, counts as not staged. That is
// no error: the caller simply builds the stage again.
bool StageIsStaged(const std::string& stage, std::string_view id) {
  auto text = fsutil::ReadFile(pathx::Join({stage, "journal.json"}));
  if (!text.ok()) return false;
  auto doc = json::Decode(*text);
  return doc.ok() && doc->is_object() && doc->GetString("id") == id &&
         doc->GetString("phase") == kPhaseStaged;
}

struct StageOutcome {
  bool resumed = false;
  std::vector<std::string> warnings;
};

// Returns a stage ready to apply, either one finished by an earlier run or a fresh extraction. The
// "staged" journal is written last, which is what makes an interrupted extraction recognisable.
Result<StageOutcome> PrepareRestoreStage(const ctx::Context& ctx, const std::string& stage,
                                         const std::string& dir, const CheckpointManifest& m,
                                         bool confirmed_disk, const CheckpointKey* key) {
  StageOutcome out;
  if (StageIsStaged(stage, m.ID)) {
    out.resumed = true;
    return out;
  }
  // Clears what an unfinished run left behind, before free space is measured and because mkdir
  // fails on an existing directory.
  ZV_TRY_STATUS(RemoveAll(stage));
  int64_t need = kStageSlack;
  for (const CheckpointEntry& e : m.Entries) need += e.Size;
  // Asks about the parent directory, since the stage itself does not exist yet.
  ZV_ASSIGN_OR_RETURN(out.warnings,
                      CheckFreeSpace(pathx::Dir(stage), need, confirmed_disk, {"Nothing was changed."}));
  // The stage can hold unsealed secrets, so its directories are 0700 and its files 0600 whatever
  // modes the entries had.
  if (::mkdir(stage.c_str(), 0700) != 0)
    return fsutil::NewPathError("mkdir", stage, fsutil::Errno(errno));
  // Removes the partial stage but returns the original error; a failed cleanup is ignored so it
  // cannot hide the cause.
  auto fail = [&](Error e) -> Error {
    (void)RemoveAll(stage);
    return e;
  };
  if (Error e = WriteRestoreJournal(stage, m.ID, kPhaseExtracting)) return fail(e);
  std::string data = pathx::Join({stage, "data"});
  Error e = ForEachCheckpointEntry(
      ctx, dir, m, key,
      [&](ByteSource* content, const CheckpointEntry& entry) -> Result<std::function<Error()>> {
        if (content == nullptr) return std::function<Error()>();  // links come without content
        std::string path = pathx::Join({data, entry.Root, pathx::Clean(entry.Rel)});
        ZV_TRY_STATUS(fsutil::MkdirAll(pathx::Dir(path), 0700));
        ZV_TRY_STATUS(CopyToNewFile(path, *content, 0600));
        return std::function<Error()>();
      });
  if (e) return fail(e);
  // Written only after every entry was copied. Doing it earlier would let a later run apply an
  // incomplete stage.
  if (Error je = WriteRestoreJournal(stage, m.ID, kPhaseStaged)) return fail(je);
  return out;
}

// Releases the operational-store lease on every way out.
struct LeaseGuard {
  // Stays empty when no lease was taken, and the destructor then does nothing. Copying is deleted
  // because two guards would release the same lease twice.
  std::function<void()> release;
  LeaseGuard() = default;
  LeaseGuard(const LeaseGuard&) = delete;
  LeaseGuard& operator=(const LeaseGuard&) = delete;
  ~LeaseGuard() {
    if (release) release();
  }
};

// The slash in the prefix matters: "operational/a.db" matches, while "operational-old/a.db" does
// not.
bool TouchesOperationalStore(const CheckpointManifest& m) {
  for (const CheckpointEntry& e : m.Entries)
    if (e.Root == "zolvane-home" &&
        (e.Rel == "operational" || strutil::HasPrefix(e.Rel, "operational/")))
      return true;
  return false;
}

}  // namespace

Error RestoreCheckpoint(const ctx::Context& ctx, std::string_view id,
                        const CheckpointRestoreOptions& opts, CheckpointRestoreResult* result) {
  CheckpointRestoreResult& r = *result;
  // Cleared first so that a reused result object carries nothing over from an earlier run.
  r = CheckpointRestoreResult{};
  r.ID = std::string(id);
  r.DryRun = opts.DryRun;
  ZV_ASSIGN_OR_RETURN(CheckpointManifest m, ReadCheckpointManifest(id));
  ZV_ASSIGN_OR_RETURN(std::string dir, CheckpointDir(id));

  std::optional<CheckpointKey> key;
  bool trusted = true;
  // Only a missing key is tolerated, and not when the checkpoint has secrets that are to be
  // restored. If the manifest carries a MAC that can no longer be checked, the run goes on as
  // untrusted.
  if (auto loaded = LoadCheckpointKey(id); loaded.ok()) {
    key = *loaded;
  } else {
    const CheckpointError* ce = AsCheckpointError(loaded.error());
    if (ce == nullptr || ce->Code != "checkpoint.key_missing") return loaded.error();
    if (m.Secrets.has_value() && !opts.SkipSecrets) return loaded.error();
    if (!m.MAC.empty()) {
      r.Warnings.push_back(
          "the checkpoint key is missing: its manifest cannot be authenticated, so only roots "
          "matching this environment are restored");
      trusted = false;
    }
  }
  // A dry run passes without confirmation because it writes nothing.
  if (!trusted && !opts.DryRun && !opts.Confirmed)
    return NewCheckpointError(
        "checkpoint.unauthenticated",
        Errorf("backups: checkpoint {} cannot be authenticated: its key is missing", m.ID),
        {"Restore only if you trust this checkpoint directory: re-run and confirm, or pass --yes "
         "with --skip-secrets.",
         "Otherwise use another checkpoint (`zv backups list`)."});
  ZV_TRY_STATUS(CheckRestoreTargets(ctx, m, opts.AllowRoots, trusted));

  ZV_ASSIGN_OR_RETURN(FileLock checkpoint_lock, AcquireCheckpointLock(ctx));
  std::optional<FileLock> registry_lock;
  if (!opts.DryRun) {
    auto held = AcquireRegistryLockWithRetry(ctx, std::chrono::seconds(5));
    if (!held.ok())
      return NewCheckpointError(
          "checkpoint.lock_busy", Errorf("backups: snapshot registry busy: {}", held.error()),
          {"Another backup, restore or prune is running; wait for it to finish and retry."});
    registry_lock = std::move(held).value();
  }
  const CheckpointKey* key_ptr = key ? &*key : nullptr;
  CheckpointVerification authority;
  // Uses the key even under SkipSecrets: skipping secrets only withholds it from extraction,
  // through unseal below, not from authentication.
  ZV_TRY_STATUS(VerifyCheckpointAuthority(dir, m, key_ptr, authority));

  ZV_ASSIGN_OR_RETURN(std::string root, CheckpointsRoot());
  std::string stage = pathx::Join({root, ".restore-" + m.ID});
  const CheckpointKey* unseal = opts.SkipSecrets ? nullptr : key_ptr;

  // With no extraction to read the contents, the dry run verifies the whole directory itself, then
  // plans with an empty stage path and no coverage set.
  if (opts.DryRun) {
    CheckpointVerification whole;
    ZV_TRY_STATUS(VerifyCheckpointDir(ctx, dir, m, unseal, whole));
    ZV_TRY_STATUS(ApplyCheckpoint(ctx, m, "", unseal != nullptr, nullptr, r, opts));
    WarnSkippedSecrets(r);
    return {};
  }

  // Read before staging, so an unreadable safety checkpoint stops the run before anything is
  // extracted or removed.
  std::optional<std::set<std::string>> coverage;
  if (opts.RemoveExtras && !opts.SafetyCheckpoint.empty()) {
    auto safety = ReadCheckpointManifest(opts.SafetyCheckpoint);
    if (!safety.ok())
      return Errorf("backups: read safety checkpoint {}: {}", opts.SafetyCheckpoint,
                    safety.error());
    coverage = CheckpointCoverage(*safety);
  }
  ZV_ASSIGN_OR_RETURN(StageOutcome staged,
                      PrepareRestoreStage(ctx, stage, dir, m, opts.ConfirmedDiskSpace, unseal));
  r.Resumed = staged.resumed;
  for (std::string& w : staged.warnings) r.Warnings.push_back(std::move(w));

  // Taken after staging so the exclusive lease does not span the extraction. The guard lives until
  // the function returns, so the lease covers the whole apply.
  LeaseGuard lease;
  if (!opts.KitsOnly && TouchesOperationalStore(m)) {
    ZV_ASSIGN_OR_RETURN(lease.release, HoldOperationalLease(ctx, /*exclusive=*/true));
  }
  // Not returned at once: success needs warnings and cleanup, and a corrupt stage has to be
  // dropped first.
  Error applied =
      ApplyCheckpoint(ctx, m, stage, unseal != nullptr, coverage ? &*coverage : nullptr, r, opts);
  if (!applied) {
    WarnSkippedSecrets(r);
    for (const CheckpointRestoreRoot& row : r.Roots)
      if (!row.KeptUncovered.empty())
        r.Warnings.push_back(fmt::format(
            "kept {} file(s) in {} created after the safety checkpoint {}, so they were not "
            "removed: {}",
            row.KeptUncovered.size(), row.Abs, opts.SafetyCheckpoint,
            strutil::Join(row.KeptUncovered, ", ")));
    if (!opts.KitsOnly) {
      // The live files are already restored here, so a stage that cannot be removed is a warning
      // and not a failure.
      if (Error e = RemoveAll(stage))
        r.Warnings.push_back(fmt::format("restore stage left at {}: {}", stage, e.Message()));
    }
  }
  // A stage that lacks an entry or whose copy changed cannot serve a later
  // run either (a resumed stage is reused as it is, whatever key built it):
  // drop it, so the re-run its error asks for extracts afresh.
  if (const CheckpointError* ce = AsCheckpointError(applied);
      ce != nullptr && ce->Code == "checkpoint.corrupt")
    (void)RemoveAll(stage);
  // After any error other than "checkpoint.corrupt" the stage is still there, so the next run can
  // resume from it without extracting again.
  return applied;
}

}  // namespace zv::backups
