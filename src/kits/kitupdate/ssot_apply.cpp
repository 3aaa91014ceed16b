// Applying the skill-store upgrade: under the kit lifecycle lock, plan
// again, take (or reuse) the pre-upgrade checkpoint, migrate each scope
// while the pending-upgrade record tracks progress, verify, then commit:
// the receipt, the store mode, the record cleared and the rollback hold
// released.
#include <fmt/format.h>
#include <openssl/rand.h>

#include <ctime>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "kits/kitupdate/ssotupgrade.h"
#include "install/skillstore/errors.h"
#include "kits/kitupdate/guidance.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "state/backups/checkpoint.h"
#include "state/backups/checkpoint_manifest.h"
#include "state/backups/store.h"

namespace zv::kitupdate {

namespace {

using Clock = std::chrono::system_clock;

const char* kStoppedEarly = "the upgrade stopped before changing anything; legacy installs keep working";

// The expanded format must fit in 31 characters plus the terminator; the two formats used in
// Commit need 16 and 20.
std::string UTCStamp(Clock::time_point t, const char* format) {
  const std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Eight hex digits that keep receipts written within the same second apart: bytes 0, 10, 255, 1
// give "000aff01". If the generator fails, the name rests on its timestamp alone.
std::string RandomSuffix() {
  unsigned char b[4];
  if (RAND_bytes(b, sizeof b) != 1) return "0000";
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
}

// Serves both a checkpoint just created and one read back from its manifest. The commands are
// derived from the ID, not read from the receipt.
SsotCheckpoint CheckpointOf(const json::Value& receipt) {
  SsotCheckpoint c;
  c.ID = receipt.GetString("id");
  c.Scope = receipt.GetString("scope");
  c.ArchiveSHA256 = receipt.GetString("archive_sha256");
  const backups::CheckpointCommands cmds = backups::CheckpointCommandsFor(c.ID);
  c.VerifyCommand = cmds.Verify;
  c.RollbackCommand = cmds.Rollback;
  return c;
}

// Runs the upgrade steps, to be called in the order Checkpoint, Migrate, Verify, Commit. The
// pending record returned by Checkpoint is passed on to Migrate and Commit. It holds references
// only, so the context, plan and options must outlive it; r_ is the plan's own result, which is
// how progress reaches the caller even when a step fails.
class Apply {
 public:
  Apply(const ctx::Context& ctx, SsotPlan& p, const SsotRunOptions& o)
      : ctx_(ctx), p_(p), r_(p.result), o_(o) {}

  void Progress(const std::string& line) const {
    if (o_.Progress) o_.Progress(line);
  }

  // The flag goes into the pending record as well as the result, so a resumed run knows that there
  // was nothing to capture.
  Error RecordNoPriorState(skillstore::PendingUpgrade& rec) {
    r_.NoPriorState = true;
    r_.Notices.push_back(
        {"checkpoint.no_prior_state", "", "no prior Zolvane state to capture; no checkpoint was taken",
         "`zv rollback --to v2` has nothing to restore for this upgrade",
         "nothing to do; to run v2 later, install it with `" +
             backups::InstallerCommand(backups::CheckpointGOOS(), "2.19.0") + "`",
         "", ""});
    rec.NoPriorState = true;
    if (Error e = skillstore::WritePendingUpgrade(p_.home, rec))
      return Errorf("update --ssot: record the upgrade in progress: {}", e);
    return {};
  }

  // On each successful path the record is already on disk when this returns, so an interruption
  // during Migrate can be resumed. Migrated starts empty even on a resume, because Migrate goes
  // through every scope again.
  Result<skillstore::PendingUpgrade> Checkpoint() {
    skillstore::PendingUpgrade rec;
    rec.StartedAt = timefmt::FormatRFC3339Nano(r_.StartedAt);
    rec.FromVersion = r_.FromVersion;
    rec.TargetVersion = r_.TargetVersion;
    for (const SsotScope& s : r_.Scopes)
      if (s.Status != "skipped") rec.Scopes.push_back(s.ToModeScope());
    if (o_.Pending) {
      const skillstore::PendingUpgrade& old = *o_.Pending;
      // The interrupted run found nothing to capture. A checkpoint taken now could only hold what
      // that run wrote itself, so none is taken, and the original start time and version are
      // carried over.
      if (old.NoPriorState && old.CheckpointID.empty()) {
        rec.StartedAt = old.StartedAt;
        rec.FromVersion = r_.FromVersion = old.FromVersion;
        ZV_TRY_STATUS(RecordNoPriorState(rec));
        return rec;
      }
      if (!old.CheckpointID.empty()) {
        // The old checkpoint is reused only if its manifest can be read; it holds the state from
        // before the first attempt. Otherwise a notice is added and control falls through to a new
        // checkpoint.
        if (auto m = backups::ReadCheckpointManifest(old.CheckpointID); m.ok()) {
          auto dir = backups::CheckpointDir(m->ID);
          r_.Checkpoint = CheckpointOf(backups::Receipt(*m, dir.ok() ? *dir : ""));
          r_.Checkpoint->Reused = true;
          rec.StartedAt = old.StartedAt;
          rec.CheckpointID = old.CheckpointID;
          rec.FromVersion = r_.FromVersion = old.FromVersion;
          if (Error e = skillstore::WritePendingUpgrade(p_.home, rec))
            return Errorf("update --ssot: record the resumed upgrade: {}", e);
          return rec;
        }
        r_.Notices.push_back(
            {"checkpoint.replaced", "",
             "the checkpoint " + old.CheckpointID + " of the interrupted upgrade is gone",
             "a new checkpoint is taken now; it holds the partly migrated state, not the original "
             "pre-upgrade state",
             "nothing to do; scopes already migrated stay migrated", "", ""});
      }
    }
    Progress("taking the pre-upgrade checkpoint");
    backups::CheckpointOptions c;
    c.Label = "pre-ssot-upgrade";
    c.Purpose = "pre-upgrade";
    c.Full = o_.BackupSessions;
    c.StateVersion = r_.FromVersion;
    c.CLIVersion = r_.TargetVersion;
    c.TargetVersion = r_.TargetVersion;
    // One committed scope, or one scope migrated by an interrupted run, is enough for "ssot". A
    // pending record with a single Migrated key gives "ssot" even if no mode was ever committed.
    c.Layout = (!r_.CommittedMode.empty() || (o_.Pending && !o_.Pending->Migrated.empty()))
                   ? "ssot"
                   : "legacy";
    // The way back to v2 must not be pruned by retention.
    c.Protected = true;
    // The home's store and state folders are listed on every run. Each project scope that is not
    // skipped adds its own .zolvane folder; a global scope adds nothing.
    c.WriteSet = {pathx::Join({p_.home, "store"}), pathx::Join({p_.home, "state"})};
    for (const SsotScope& s : r_.Scopes) {
      if (s.Status == "skipped" || s.Scope != "project") continue;
      c.Projects.push_back(s.ProjectDir);
      c.WriteSet.push_back(pathx::Join({s.ProjectDir, ".zolvane"}));
    }
    auto receipt = backups::CreateCheckpoint(ctx_, c);
    if (!receipt.ok()) {
      const backups::CheckpointError* ce = backups::AsCheckpointError(receipt.error());
      // An empty checkpoint means a home without prior state, so the upgrade goes on without one.
      // Any other error ends the run before Migrate has touched a scope.
      if (ce != nullptr && ce->Code == "checkpoint.empty") {
        ZV_TRY_STATUS(RecordNoPriorState(rec));
        return rec;
      }
      return SsotApplyError(
          receipt.error(),
          {ce != nullptr && !ce->Code.empty() ? ce->Code : "checkpoint.failed", "",
           receipt.error().Message(), kStoppedEarly,
           "fix the cause the message names (for example free disk space), then retry",
           "zv update --ssot --yes", ""});
    }
    r_.Checkpoint = CheckpointOf(*receipt);
    rec.CheckpointID = r_.Checkpoint->ID;
    if (Error e = skillstore::WritePendingUpgrade(p_.home, rec))
      return Errorf("update --ssot: record the upgrade in progress: {}", e);
    return rec;
  }

  // Takes the scopes one at a time and stops at the first failure; scopes done earlier keep their
  // new status.
  Error Migrate(skillstore::PendingUpgrade& rec) {
    for (SsotScope& s : r_.Scopes) {
      if (s.Status == "skipped") continue;
      Progress("migrating " + s.Label());
      skillstore::MigrateOptions m = SsotMigrateOptions(p_.home, s, false);
      m.Progress = o_.Progress;
      const ctx::Context scoped =
          skillstore::WithOperationScope(ctx_, s.Scope == "global", s.ProjectDir);
      auto rep = skillstore::MigrateLegacySkills(scoped, m);
      if (!rep.ok()) return SsotApplyError(rep.error(), SsotMigrationIssue(rep.error(), s));
      // The status must be read before the next line moves the report away.
      s.Status = rep->Changes.empty() ? "unchanged" : "migrated";
      s.Migration = std::move(*rep);
      // Saved after each scope rather than at the end: if the second of three scopes fails, the
      // record on disk names the first.
      rec.Migrated.push_back(s.ToModeScope().Key());
      if (Error e = skillstore::WritePendingUpgrade(p_.home, rec))
        return Errorf("update --ssot: record migration progress: {}", e);
      // Crash tests stop here, with the scope recorded as migrated.
      ZV_TRY_STATUS(fault::Hit("updatecmd.ssot.scope_migrated"));
    }
    return {};
  }

  // Asks for the same migration again with the last option argument true, where Migrate passes
  // false, and expects no planned changes. A scope that still has some stops the run before
  // Commit, so the store mode is not recorded for an unfinished migration.
  Error Verify() {
    for (const SsotScope& s : r_.Scopes) {
      if (s.Status == "skipped") continue;
      auto rep = skillstore::MigrateLegacySkills(ctx_, SsotMigrateOptions(p_.home, s, true));
      if (!rep.ok()) return SsotApplyError(rep.error(), SsotMigrationIssue(rep.error(), s));
      if (!rep->Changes.empty()) {
        SsotIssue i{"verify.not_converged", s.Label(),
                    "the migrated " + s.Label() + " scope still plans changes after it committed",
                    "the store mode was not committed; the installs keep working as they are",
                    "retry; if it persists, roll back and report the receipt",
                    "zv update --ssot --yes", "zv rollback --to v2"};
        return SsotApplyError(Error::New(i.Message), i);
      }
    }
    return {};
  }

  // Commit calls this twice with the same path; the atomic write replaces the first receipt as a
  // whole, so a reader does not see half a file. Mode 0600 limits it to the owner.
  Error WriteReceipt(const std::string& path) {
    json::EncodeOptions enc;
    enc.indent = "  ";
    enc.trailing_newline = true;
    const std::string bytes = json::Encode(r_.ToJSON(), enc);
    if (Error e = fsutil::MkdirAll(pathx::Dir(path), 0755))
      return Errorf("update --ssot: write the upgrade receipt: {}", e);
    if (Error e = fsutil::WriteFileAtomic(path, bytes, 0600))
      return Errorf("update --ssot: write the upgrade receipt: {}", e);
    return {};
  }

  // The order matters: receipt, store mode, receipt again, and only then the pending record is
  // cleared. A failure at any earlier step leaves that record in place, so the next run can
  // resume.
  Error Commit(const skillstore::PendingUpgrade& rec) {
    r_.Summary = {};
    for (const SsotScope& s : r_.Scopes) {
      if (!s.Migration) continue;
      r_.Summary.Changed += static_cast<int64_t>(s.Migration->Changes.size());
      r_.Summary.Unchanged += static_cast<int64_t>(s.Migration->Unchanged.size());
      r_.Summary.Skipped += static_cast<int64_t>(s.Migration->Skipped.size());
    }
    // A resumed run keeps its mode even with zero changes, because the interrupted run may have
    // made them already.
    if (r_.Summary.Changed == 0 && !r_.Resumed) r_.Mode = "unchanged";
    const Clock::time_point now = Clock::now();
    // This relative path is stored with each committed scope, while ReceiptPath gets the absolute
    // one. The single clock reading gives the file name and all scopes the same commit time.
    const std::string rel = "state/upgrades/ssot-" + UTCStamp(now, "%Y%m%dT%H%M%SZ") + "-" +
                            RandomSuffix() + ".json";
    std::vector<skillstore::ModeScope> scopes;
    for (const SsotScope& s : r_.Scopes) {
      if (s.Status == "skipped") continue;
      skillstore::ModeScope m = s.ToModeScope();
      m.CommittedAt = UTCStamp(now, "%Y-%m-%dT%H:%M:%SZ");
      m.CLIVersion = r_.TargetVersion;
      m.CheckpointID = rec.CheckpointID;
      m.Receipt = rel;
      scopes.push_back(std::move(m));
    }
    r_.ReceiptPath = pathx::Join({p_.home, rel});
    if (r_.Checkpoint) {
      r_.NextSteps.push_back("verify the checkpoint: " + r_.Checkpoint->VerifyCommand);
      r_.NextSteps.push_back("undo the upgrade: " + r_.Checkpoint->RollbackCommand);
    }
    if (r_.NoPriorState)
      r_.NextSteps.push_back("no checkpoint was taken: this home held no prior Zolvane state, so "
                             "`zv rollback --to v2` has nothing to restore");
    r_.NextSteps.push_back("later `zv update` runs keep the store for the committed scopes; set "
                           "ZOLVANE_SKILL_STORE=0 for one command to use the legacy path");
    if (r_.Summary.Skipped > 0)
      r_.NextSteps.push_back("skipped skills stay legacy installs; fix the reason each one names, "
                             "then re-run `zv update --ssot --yes`");
    // Written before CommitMode so that the path stored in the mode names a file that already
    // exists.
    ZV_TRY_STATUS(WriteReceipt(r_.ReceiptPath));
    auto doc = skillstore::CommitMode(p_.home, scopes);
    if (!doc.ok()) return Errorf("update --ssot: commit the store mode: {}", doc.error());
    // Taken from what CommitMode returns, not from the list passed in, so the result mirrors the
    // stored document.
    r_.committed = doc->Scopes;
    r_.CommittedMode.clear();
    for (const skillstore::ModeScope& s : doc->Scopes) r_.CommittedMode.push_back(s.Key());
    for (SsotScope& s : r_.Scopes)
      if (s.Status != "skipped") s.Committed = true;
    // Rewrites the receipt from the result as it stands after the commit.
    ZV_TRY_STATUS(WriteReceipt(r_.ReceiptPath));
    if (Error e = skillstore::ClearPendingUpgrade(p_.home))
      return Errorf("update --ssot: clear the unfinished-upgrade record: {}", e);
    // By now the upgrade is committed, so a hold that cannot be released becomes a notice and not
    // an error.
    if (p_.rollbackHeld && o_.ReleaseRollbackHold) {
      if (Error e = o_.ReleaseRollbackHold(p_.home, p_.rollbackCheckpoint))
        r_.Notices.push_back({"rollback.hold", "",
                              "the rollback hold could not be released: " + e.Message(),
                              "automatic updates may still skip v3 on this home",
                              "re-run `zv update --ssot --yes` once the rollback journal is "
                              "readable",
                              "", ""});
    }
    return {};
  }

 private:
  const ctx::Context& ctx_;
  SsotPlan& p_;
  SsotResult& r_;
  const SsotRunOptions& o_;
};

// True only if at least one scope is not skipped and each such scope plans no changes and matches
// a committed one. A pending record or a held rollback forces the full run, since Commit is what
// clears them.
bool AlreadyCommitted(const SsotPlan& p, const SsotRunOptions& o) {
  if (o.Pending || p.rollbackHeld) return false;
  bool any = false;
  for (const SsotScope& s : p.result.Scopes) {
    if (s.Status == "skipped") continue;
    any = true;
    if (s.Migration && !s.Migration->Changes.empty()) return false;
    bool covered = false;
    for (const skillstore::ModeScope& m : p.result.committed)
      covered = covered || skillstore::Same(m, s.ToModeScope());
    if (!covered) return false;
  }
  // Still false when all scopes were skipped, so an empty selection is not reported as committed.
  return any;
}

}  // namespace

// Static, so every call hands out the same sentinel for callers to compare against.
const Error& ErrSSOTAlreadyFinished() {
  static const Error e =
      Error::Sentinel("another Zolvane run already finished the interrupted SSOT upgrade");
  return e;
}

// Maps the cause to exit code 4, 6 or 7, or else 1, testing in that order. A JSON code already on
// the cause wins over the defaults here: "checkpoint.insufficient_disk" without one gives exit 6
// and "conflict", but with a cause exit of 4 it gives exit 4 and "lock_held".
Error SsotApplyError(const Error& cause, const SsotIssue& issue) {
  std::string json = errors::JSONErrorCode(cause);
  const int cause_exit = errors::ExitCode(cause).value_or(1);
  const backups::CheckpointError* ce = backups::AsCheckpointError(cause);
  const std::string code = ce != nullptr ? ce->Code : "";
  int exit = 1;
  if (cause_exit == 4 || code == "checkpoint.lock_busy") {
    exit = 4;
    if (json.empty()) json = "lock_held";
  } else if (cause_exit == 6 || code == "checkpoint.insufficient_disk" ||
             code == "checkpoint.disk_unmeasured") {
    exit = 6;
    if (json.empty()) json = "conflict";
  } else if (cause_exit == 7) {
    // Sets no JSON code of its own, so a cause without one ends up as "install_failed" below.
    exit = 7;
  }
  if (json.empty()) json = "install_failed";
  std::vector<std::string> steps;
  if (!issue.Impact.empty()) steps.push_back("impact: " + issue.Impact);
  steps.push_back(issue.Resolution);
  if (!issue.RetryCommand.empty()) steps.push_back("retry: " + issue.RetryCommand);
  if (!issue.RollbackCommand.empty()) steps.push_back("roll back: " + issue.RollbackCommand);
  Error e = Error::Wrapping(issue.Code + ": " + cause.Message(), {cause})
                .WithJSONCode(json)
                .WithRemediation(issue.Code, std::move(steps));
  return kitupdate::CommandError(exit, e).WithJSONCode(json);
}

// Needs at least one blocker, as front() on an empty vector is undefined. The message lists every
// code, but the text, the steps and the exit code come from the first, so the order of Blockers
// decides what the user is told to do.
Error SsotBlockedError(const SsotResult& r) {
  std::vector<std::string> codes;
  for (const SsotIssue& i : r.Blockers) codes.push_back(i.Code);
  const SsotIssue& first = r.Blockers.front();
  const bool os = first.Code == "ssot.os_unsupported";
  std::vector<std::string> steps;
  if (!first.Impact.empty()) steps.push_back("impact: " + first.Impact);
  steps.push_back(first.Resolution);
  if (!first.RetryCommand.empty()) steps.push_back("retry: " + first.RetryCommand);
  if (!first.RollbackCommand.empty()) steps.push_back("roll back: " + first.RollbackCommand);
  Error e = Error::New(fmt::format("the SSOT upgrade is blocked ({}); nothing was written: {}",
                                   strutil::Join(codes, ", "), first.Message))
                .WithRemediation(first.Code, std::move(steps));
  return kitupdate::CommandError(os ? 4 : 6, e).WithJSONCode(os ? "tool_missing" : "conflict");
}

// The plan passed in supplies the home and a first value for *out; the work follows a new plan
// made under the lock, since the disk may have changed while waiting. Each return leaves *out
// filled or reset to match the outcome.
Error ApplySSOTUpgrade(const ctx::Context& ctx, SsotPlan plan, SsotRunOptions opts,
                       SsotResult* out) {
  *out = plan.result;
  auto lock = skillstore::AcquireSkillStoreLock(ctx, plan.home);
  if (!lock.ok()) {
    std::string code = skillstore::CodeOf(lock.error());
    if (code.empty()) code = "migration.failed";
    Error e = SsotApplyError(lock.error(),
                             {code, "", lock.error().Message(), kStoppedEarly,
                              "let the other Zolvane operation finish, then retry",
                              "zv update --ssot --yes", ""});
    // Both cases exit with 4; only the JSON code tells a platform without locking from a lock that
    // is taken.
    const bool unsupported = code == "lock.unsupported";
    return unsupported ? e.WithExitCode(4).WithJSONCode("tool_missing")
                       : e.WithExitCode(4).WithJSONCode("lock_held");
  }
  // Releases the lock on every return path. It is declared before mode_restore and so destroyed
  // after it: the process mode is put back while the lock is still held.
  struct Releaser {
    std::function<void()> f;  // NOLINT(readability-identifier-naming)
    ~Releaser() {
      if (f) f();
    }
  } releaser{lock->Release};
  const ctx::Context& held = lock->Ctx;

  // Read again under the lock, because another run may have advanced or finished the upgrade. A
  // read error does not stop here but is handed to the planning step.
  auto pending = skillstore::ReadPendingUpgrade(plan.home);
  opts.Pending = pending.ok() ? *pending : std::nullopt;
  opts.PendingErr = pending.ok() ? Error() : pending.error();
  // Only a record that is truly absent means that another run finished; an unreadable one goes on
  // to planning.
  if (opts.Resume && !opts.Pending && !opts.PendingErr) {
    *out = SsotResult{};
    return ErrSSOTAlreadyFinished();
  }
  auto again = PlanSSOTUpgrade(held, opts);
  if (!again.ok()) {
    *out = SsotResult{};
    return again.error();
  }
  SsotPlan p = std::move(*again);
  SsotResult& r = p.result;
  if (!r.Ready) {
    r.Mode = "blocked";
    *out = r;
    return SsotBlockedError(r);
  }
  // Returns before any checkpoint or receipt is written, so repeating a finished upgrade leaves no
  // new files from those steps.
  if (AlreadyCommitted(p, opts)) {
    r.Mode = "unchanged";
    *out = r;
    return {};
  }
  r.Mode = "applied";
  r.StartedAt = Clock::now();
  // The store mode is switched on for this process while the steps run; the returned function
  // undoes that on every exit.
  std::function<void()> restore_mode = skillstore::SetProcessMode(true);
  struct ModeRestore {
    std::function<void()>& f;  // NOLINT(readability-identifier-naming)
    ~ModeRestore() { f(); }
  } mode_restore{restore_mode};

  Apply a(held, p, opts);
  auto rec = a.Checkpoint();
  if (!rec.ok()) {
    *out = r;
    return rec.error();
  }
  // An Error tests true when set, so each step runs only if the ones before it succeeded. After a
  // failure in Migrate or Verify the pending record stays on disk, and a later run picks it up
  // through opts.Pending.
  Error e = a.Migrate(*rec);
  if (!e) e = a.Verify();
  if (!e) e = a.Commit(*rec);
  *out = r;
  return e;
}

}  // namespace zv::kitupdate
