/*
 * Implements the checkpoint side of the backups commands: create, list, show, verify, prune and
 * restore, each built on calls into the backups state library. A run function calls the library,
 * turns a failure into a command error through Fail, and otherwise hands a JSON value and a
 * prepared text to the renderer in a TextVM, or a PruneVM for pruning. Restore is the one with a
 * strict order: plan, confirm, capture a safety checkpoint, then write. NewCheckpointCmd declares
 * the flags that RunCheckpoint later reads back by name.
 */
#include <unistd.h>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/backupscmd/internal.h"

namespace zv::backupscmd {

using cmdtree::Command;

std::string HumanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  const char* units = "KMGTPE";
  double value = static_cast<double>(n);
  // Starts at -1 because the first division moves it to index 0, K. Values under 1024 have already
  // returned, so the loop runs at least once and the index is valid at the end; the bound of 5
  // keeps it on the last letter, E.
  int unit = -1;
  while (value >= 1024.0 && unit < 5) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}iB", value, units[unit]);
}

namespace {

// A missing key reads as 0, so the receipt and verify texts can print a count without testing for
// it first.
int64_t IntOf(const json::Value& v, std::string_view key) {
  int64_t n = 0;
  if (const json::Value* m = v.Get(key)) m->GetInt64(&n);
  return n;
}

// A missing key gives an empty list, which lets callers loop over optional fields such as warnings
// directly.
std::vector<std::string> StringsOf(const json::Value& v, std::string_view key) {
  std::vector<std::string> out;
  if (const json::Value* a = v.Get(key))
    for (const json::Value& s : a->as_array()) out.push_back(s.as_string());
  return out;
}

// Formerly receiptText.
std::string ReceiptText(const json::Value& r) {
  std::string out = fmt::format("[OK] checkpoint {} ({}, {})\n", r.GetString("id"),
                                r.GetString("purpose"), r.GetString("scope"));
  out += fmt::format("     {} files, {} symlinks, {} databases, {} sealed secrets\n",
                     IntOf(r, "files"), IntOf(r, "symlinks"), IntOf(r, "databases"),
                     IntOf(r, "secret_files"));
  out += fmt::format("     {} source -> {} archive at {}\n", HumanBytes(IntOf(r, "source_bytes")),
                     HumanBytes(IntOf(r, "archive_bytes")), r.GetString("archive_path"));
  // The line appears only when the capture reported widened paths; an absent or empty list leaves
  // no trace in the text.
  if (auto widened = StringsOf(r, "widened_paths"); !widened.empty())
    out += "     widened to include: " + strutil::Join(widened, ", ") + "\n";
  out += "     verify: " + r.GetString("verify_command") + "\n";
  for (const std::string& w : StringsOf(r, "warnings")) out += "[!] " + w + "\n";
  return out;
}

// Formerly keyMissing.
bool KeyMissing(const backups::CheckpointRestoreResult& result) {
  // Detection goes by the wording of the warning. If that phrase changes where the warning is
  // produced, this returns false and the restore prompt loses its notice about the missing key.
  for (const std::string& w : result.Warnings)
    if (strutil::Contains(w, "key is missing")) return true;
  return false;
}

// Formerly restoreResultText.
std::string RestoreResultText(const backups::CheckpointRestoreResult& r) {
  // One text serves both the plan and the finished restore. DryRun switches the verbs, so the same
  // counts read "would restore 3 file(s) ... 2 to remove" before and "restored 3 file(s) ... 2
  // removed" after.
  std::string out =
      fmt::format("Checkpoint {}: {} {} file(s), {} unchanged, {} {}, {} secret(s) skipped\n",
                  r.ID, r.DryRun ? "would restore" : "restored", r.Written, r.Unchanged,
                  r.Removed, r.DryRun ? "to remove" : "removed", r.SecretsSkipped);
  for (const backups::CheckpointRestoreRoot& root : r.Roots)
    out += fmt::format("  {:<24} {:<8} write {:<5} unchanged {:<5} extras {}\n", root.Key,
                       root.RestoreMode, root.Written, root.Unchanged, root.ExtrasCount);
  for (const std::string& line : r.RemovalLines()) out += "  " + line + "\n";
  for (const std::string& w : r.Warnings) out += "[!] " + w + "\n";
  return out;
}

// The exit code comes from the original error, before the prefix is put in front of its message,
// so each kind of checkpoint failure keeps its own code whichever command reports it.
Error Fail(Output& out, std::string_view prefix, const Error& err) {
  return out.Fail(backups::CheckpointExitCode(err), Errorf("{}: {}", std::string(prefix), err));
}

}  // namespace

// Builds the JSON entry and the text row for a checkpoint in the same pass, so both lists have the
// same length and order. A failed listing gives an empty result instead of an error; a caller
// cannot tell it from having no checkpoints.
CheckpointListing ListCheckpointEntries() {
  CheckpointListing out;
  auto list = backups::ListCheckpoints();
  if (!list.ok()) return out;
  // Position of the checkpoint that currently serves as rollback source, with released ones passed
  // over. A negative index means there is none, and then no entry below compares equal to it.
  int source = backups::RollbackSourceIndex(*list, /*skip_released=*/true);
  for (size_t i = 0; i < list->size(); ++i) {
    const backups::CheckpointManifest& m = (*list)[i];
    bool is_source = static_cast<int>(i) == source;
    std::string created = timefmt::FormatRFC3339Nano(m.CreatedAt);
    out.entries.emplace_back(json::Object{{"id", m.ID},
                                          {"created_at", created},
                                          {"label", m.Label},
                                          {"purpose", m.Purpose},
                                          {"scope", m.Scope},
                                          {"files", static_cast<int64_t>(m.Entries.size())},
                                          {"archive_bytes", m.Archive ? m.Archive->Size : int64_t{0}},
                                          {"rollback_source", is_source}});
    // Text rows carry the source mark inside the kind, as in "checkpoint:manual (rollback
    // source)", while the JSON entry has a separate boolean for it.
    std::string kind = "checkpoint:" + m.Purpose + (is_source ? " (rollback source)" : "");
    // The last two values mark the row as not verified and not checked. Listing reads manifests
    // without verifying the archives, so the row must not count as a failed verification. A
    // manifest without archive data shows size 0.
    out.rows.push_back(
        BackupRow{m.ID, m.CreatedAt, kind, m.Archive ? m.Archive->Size : int64_t{0}, false, true});
  }
  return out;
}

// The manifest is read first, so an unknown or unreadable id ends here before the release state is
// looked up.
Error RunCheckpointShow(Output& out, const std::string& id) {
  auto m = backups::ReadCheckpointManifest(id);
  if (!m.ok()) return Fail(out, "show", m.error());
  bool released = backups::IsCheckpointReleased(id);
  std::string created = timefmt::FormatRFC3339Nano(m->CreatedAt);
  // The timestamp is cut by position: in "2024-05-01T12:34:56Z" the first 10 characters are the
  // date and the 8 from index 11 are the time, which drops the T and any fraction.
  std::string text = fmt::format(
      "Checkpoint {}\n  created:  {} {} UTC\n  purpose:  {} ({})\n  label:    {}\n  from CLI: "
      "{}\n  entries:  {} ({})\n  roots:\n",
      m->ID, created.substr(0, 10), created.substr(11, 8), m->Purpose, m->Scope, m->Label,
      m->Provenance.CLIVersion, m->Entries.size(), HumanBytes(m->Stats.SourceBytes));
  for (const backups::CheckpointRoot& r : m->Roots)
    text += fmt::format("    {:<24} {:<8} {}\n", r.Key, r.RestoreMode, r.Abs);
  if (released) text += "  released as rollback source\n";
  // JSON output carries the manifest as it was read plus the release state, which is kept outside
  // the manifest; the text shows a selection of the parsed fields.
  return out.r->Render(
      TextVM("backups.checkpoint_show",
             json::Value(json::Object{{"checkpoint", m->Raw}, {"released", released}}), text));
}

Error RunCheckpointVerify(Command& cmd, Output& out, const std::string& id) {
  auto v = backups::VerifyCheckpoint(cmd.Context(), id);
  if (!v.ok()) return Fail(out, "verify", v.error());
  std::string text =
      fmt::format("[OK] checkpoint {} verified: {} entries, {} databases, {} secrets (key {})\n",
                  v->GetString("id"), IntOf(*v, "entries"), IntOf(*v, "databases"),
                  IntOf(*v, "secrets"), v->GetString("key_status"));
  // Warnings do not turn a successful verification into a failure; they follow the [OK] line and
  // the command still succeeds.
  for (const std::string& w : StringsOf(*v, "warnings")) text += "[!] " + w + "\n";
  return out.r->Render(TextVM("backups.checkpoint_verify", *v, text));
}

// Works in three steps: release the current rollback source if asked, prune, then list again to
// fill the kept and removed rows.
Error RunCheckpointPrune(Command& cmd, Output& out, int keep_last, bool release, bool dry_run) {
  // The release is recorded before pruning so that the prune call below already sees it. A dry run
  // must not write, so it skips this step and only passes the release flag on. If recording fails,
  // the command stops with nothing pruned.
  if (release && !dry_run) {
    auto list = backups::ListCheckpoints();
    if (list.ok()) {
      int source = backups::RollbackSourceIndex(*list, /*skip_released=*/true);
      if (source >= 0) {
        if (Error e = backups::ReleaseCheckpoint((*list)[source].ID)) return Fail(out, "prune", e);
      }
    }
  }
  std::vector<backups::BackupID> deleted;
  // The number to keep is raised to at least 1, so 0 or -3 both act as 1 and a prune cannot be
  // asked to keep nothing. The ids it selects come back in deleted.
  if (Error e = backups::PruneCheckpoints(cmd.Context(), keep_last >= 1 ? keep_last : 1, release,
                                          {}, dry_run, &deleted))
    return Fail(out, "prune", e);
  std::vector<BackupRow> kept, removed;
  for (const BackupRow& row : ListCheckpointEntries().rows) {
    bool gone = std::find(deleted.begin(), deleted.end(), row.ID) != deleted.end();
    (gone ? removed : kept).push_back(row);
  }
  return out.r->Render(PruneVM(deleted, dry_run, std::move(kept), std::move(removed)));
}

// The same restore call runs twice, first as a dry run that yields the plan and then for real. The
// options are taken by value, so changing them between the two leaves the caller's copy alone.
Error RunCheckpointRestore(Command& cmd, Output& out, const std::string& id,
                           backups::CheckpointRestoreOptions opts) {
  // Both fields override whatever the caller passed. Planning must not write, and removal of
  // extras has to be on here already, or the plan and the prompt would leave out files that the
  // real run removes.
  opts.DryRun = true;
  opts.RemoveExtras = true;
  backups::CheckpointRestoreResult plan;
  if (Error e = backups::RestoreCheckpoint(cmd.Context(), id, opts, &plan))
    return Fail(out, "restore", e);
  TextVM plan_vm("backups.checkpoint_restore_plan", plan.ToJSON(), RestoreResultText(plan));
  // Ends before any confirmation, so a preview needs neither a prompt nor --yes.
  bool dry_run = cmd.Flags().GetBool("dry-run").value_or(false);
  if (dry_run) return out.r->Render(plan_vm);
  // There are three ways on from here. An interactive run shows the plan and asks; a run with
  // --yes goes straight ahead and prints just the final result; a run that can do neither stops
  // with code 3 and changes nothing.
  if (out.uf.ShouldPromptConfirm()) {
    ZV_TRY_STATUS(out.r->Render(plan_vm));
    std::string prompt = fmt::format(
        "Restore checkpoint {}? This writes {} file(s) and removes {} file(s) not in the "
        "checkpoint from exact roots; a pre-restore checkpoint is taken first. [y/N]: ",
        id, plan.Written, plan.Removed);
    // The extra notice goes in front of the question, so the user reads that the manifest cannot
    // be authenticated before answering.
    if (KeyMissing(plan))
      prompt =
          "The checkpoint key is missing, so its manifest cannot be authenticated; only roots "
          "matching this environment are restored. " +
          prompt;
    if (!backups::Confirm(cmd.ErrOrStderr(), STDIN_FILENO, prompt)) {
      (void)cmd.ErrOrStderr().Write("[i] cancelled\n");
      // Declining uses the same exit code 3 as a run that was never confirmed, but wraps the
      // cancel error so callers can tell the two apart.
      return Error::Wrapping("user cancelled", {errors::ErrUserCancelled()}).WithExitCode(3);
    }
  } else if (!out.uf.Yes) {
    return out.Fail(3, Error::New("restore: not confirmed; nothing was restored. Review the plan "
                                  "with --dry-run, then re-run with --yes to apply it"));
  }
  // Set only once the user has agreed at the prompt or given --yes; moving these lines above that
  // check would mark an unconfirmed restore as confirmed.
  opts.Confirmed = true;
  opts.ConfirmedDiskSpace = true;
  backups::CheckpointOptions safety;
  safety.Label = "before recover " + id;
  safety.Purpose = "pre-rollback";
  // This function receives no metadata, so the version is taken from the root command. It serves
  // as both state and CLI version, since the state being saved is the one in use now.
  const std::string version = CurrentCLIVersion({cmd.Root().Version, "", ""});
  safety.StateVersion = version;
  safety.CLIVersion = version;
  safety.Yes = true;
  auto receipt = backups::CaptureRestoreSafetyCheckpoint(cmd.Context(), id, opts, safety);
  // Without a safety checkpoint there is no way to undo, so a failed capture ends the command
  // before the real restore starts.
  if (!receipt.ok()) return Fail(out, "restore: pre-restore checkpoint", receipt.error());
  std::string safety_id = receipt->GetString("id");
  opts.DryRun = false;
  opts.SafetyCheckpoint = safety_id;
  backups::CheckpointRestoreResult result;
  // From here on the safety checkpoint exists, so a failure message names its id as well; the user
  // can go back even when the restore did not finish.
  if (Error e = backups::RestoreCheckpoint(cmd.Context(), id, opts, &result))
    return out.Fail(backups::CheckpointExitCode(e),
                    Errorf("restore: {} (undo with `zv recover {}`)", e, safety_id));
  json::Value data = result.ToJSON();
  // Adds the safety id to the JSON data, giving scripts the same undo handle that the text prints
  // in its last line.
  data.as_object().Set("pre_restore_checkpoint", safety_id);
  return out.r->Render(
      TextVM("backups.checkpoint_restore", data,
             RestoreResultText(result) +
                 fmt::format("[OK] restored checkpoint {}; undo with `zv recover {}`\n", id,
                             safety_id)));
}

namespace {

// Normalises the flags, settles version and layout, then asks the library for the checkpoint and
// prints its receipt.
Error RunCheckpoint(Command& cmd, const cmdtree::Metadata& meta) {
  Output out = SetUp(cmd);
  const cmdtree::FlagSet& fs = cmd.Flags();
  std::string version = CurrentCLIVersion(meta);
  // Surrounding blanks and one leading v are dropped, so " v2.9.1 " becomes "2.9.1". The second
  // emptiness test has to follow the erase, because a lone "v" is empty only then; it falls back
  // to the running version.
  std::string state_version(strutil::TrimSpace(fs.GetString("state-version").value_or("")));
  if (!state_version.empty() && state_version[0] == 'v') state_version.erase(0, 1);
  if (state_version.empty()) state_version = version;
  std::string layout =
      strutil::ToLower(strutil::TrimSpace(fs.GetString("state-layout").value_or("")));
  // An explicit layout wins and detection runs only when the flag is blank. Since the value was
  // trimmed and lowercased, "Legacy" is accepted; other words are a usage error with code 2,
  // returned before any capture.
  if (layout.empty()) {
    auto detected = backups::DetectStateLayout();
    if (!detected.ok()) return Fail(out, "checkpoint", detected.error());
    layout = *detected;
  } else if (layout != "legacy" && layout != "ssot") {
    return out.Fail(2, Errorf("checkpoint: --state-layout must be {} or {}", "legacy", "ssot"));
  }
  backups::CheckpointOptions opts;
  opts.Label = fs.GetString("label").value_or("");
  opts.Purpose = fs.GetBool("pre-upgrade").value_or(false) ? "pre-upgrade" : "manual";
  opts.Full = fs.GetBool("backup-sessions").value_or(false);
  opts.Projects = fs.GetStringArray("project").value_or({});
  // The two versions may differ: the first names the CLI that owns the captured state, the second
  // the CLI doing the capture. Without the flag they are equal.
  opts.StateVersion = state_version;
  opts.CLIVersion = version;
  opts.Layout = layout;
  opts.Yes = out.uf.Yes;
  auto receipt = backups::CreateCheckpoint(cmd.Context(), opts);
  if (!receipt.ok()) return Fail(out, "checkpoint", receipt.error());
  return out.r->Render(TextVM("backups.checkpoint", *receipt, ReceiptText(*receipt)));
}

}  // namespace

std::unique_ptr<Command> NewCheckpointCmd(const cmdtree::Metadata& meta) {
  auto cmd = std::make_unique<Command>(
      "checkpoint", "Capture a compressed, verifiable checkpoint of Zolvane and runtime state");
  cmd->Args = cmdtree::NoArgs();
  Silence(*cmd);
  flags::RegisterUniversal(*cmd);
  // RunCheckpoint looks these flags up by the same names and falls back to a default when a lookup
  // fails, so a name changed in one place would be ignored silently instead of causing an error.
  cmdtree::FlagSet& fs = cmd->Flags();
  fs.String("label", "", "", "Free-form label stored in the checkpoint manifest");
  fs.Bool("backup-sessions", "", false,
          "Also capture runtime session history, transcripts, telemetry and caches");
  fs.Bool("pre-upgrade", "", false, "Mark the checkpoint as a pre-upgrade rollback source");
  fs.StringArray("project", "", {}, "Also capture this absolute project directory (repeatable)");
  fs.String("state-version", "", "",
            "Zolvane CLI version that owns the captured state (default: the running version)");
  fs.String("state-layout", "", "",
            "Captured state layout, legacy or ssot (default: detected from the Zolvane home); zv "
            "rollback --to v2 restores legacy checkpoints");
  // The metadata is captured by value because the callback runs after this function has returned,
  // when the reference parameter may no longer be valid.
  cmd->Run = [meta](Command& c, const std::vector<std::string>&) { return RunCheckpoint(c, meta); };
  help::HelpSpec spec;
  spec.Details =
      "Stream the Zolvane home, every local runtime home and registered projects' agent "
      "configuration into one zstd-compressed tar under ~/.zolvane/backups/checkpoints/<id>/. The "
      "default lean scope leaves out runtime-owned session history, transcripts, telemetry and "
      "caches; --backup-sessions includes them. Secret files are sealed with an OS-protected key "
      "(DPAPI on Windows, an owner-only key file elsewhere), never stored in plaintext. SQLite "
      "databases are captured as consistent read-only snapshots. A disk estimate runs first and "
      "the capture is refused when space is short.";
  spec.Examples = {"zv backups checkpoint",
                   "zv backups checkpoint --backup-sessions --label before-experiment",
                   "zv backups checkpoint --pre-upgrade --json",
                   "zv backups checkpoint --pre-upgrade --state-version 2.9.1"};
  spec.Effects =
      "Writes one checkpoint directory and its key under ~/.zolvane/backups/checkpoints/ and "
      "applies checkpoint retention (the newest pre-upgrade checkpoint is always kept).";
  spec.Output = "With --json, prints one backups.checkpoint envelope (the checkpoint receipt).";
  // Code 2 covers the layout check in RunCheckpoint; the codes for failed captures come from the
  // library through Fail, so this table has to follow both.
  spec.ExitCodes =
      std::vector<help::ExitCode>{{0, "checkpoint created and verified"},
                                  {1, "capture failed or was refused (see remediation)"},
                                  {2, "invalid flags or arguments"},
                                  {4, "another checkpoint operation holds the lock"}};
  help::AgentContract c;
  c.Mutates = true;
  c.RiskTier = "reversible";
  c.Preview = "none";
  c.Confirmation = "none";
  c.LongRunning = true;
  c.InputFraming = "args";
  c.OutputFraming = "json-envelope";
  // Must stay equal to the kind RunCheckpoint gives its TextVM, as that is the name in the JSON
  // envelope.
  c.OutputKinds = {"backups.checkpoint"};
  spec.Agent = c;
  help::ConfigureHelp(cmd.get(), spec);
  return cmd;
}

}  // namespace zv::backupscmd
