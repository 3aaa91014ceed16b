/*
 * Brings a project directory under an ownership manifest, or reconciles an existing manifest with
 * the files found on disk. The command's Run callback builds InitParams from the argument, flags
 * and configuration, then hands them to RunTUI or to RunInit, whose result InitVM renders. RunInit
 * checks its input, then picks FirstTime or Existing by whether a manifest is present. A real run
 * in either branch holds the project lock, writes the docs/plans settings before it discovers
 * files, and takes those settings back through PathsTxn if a later step fails.
 */
#include "commands/initcmd/initcmd.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/diagnostic.h"
#include "cli/render/envelope.h"
#include "core/projects/initrules.h"
#include "core/projects/lock.h"
#include "core/projects/ownership.h"
#include "state/backups/capture.h"
#include "state/backups/store.h"
#include "state/config/config.h"
#include "install/configwriter/configwriter.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "install/install/install.h"
#include "platform/projectregistry/projectregistry.h"
#include "state/scriptaudit/project.h"
#include "platform/userenv/userenv.h"

namespace zv::initcmd {

namespace {

using cmdtree::Command;

// A failure with the exit code the process ends with.
Error WithCode(int code, Error err) {
  // A code already on the error wins. The 2 for bad parameters and the 6 for drift therefore
  // survive, and only failures without a code take the given one.
  if (errors::ExitCode(err)) return err;
  return err.WithExitCode(code);
}

// Formerly stringList.
json::Value StringList(const std::vector<std::string>& items) {
  json::Array a;
  for (const std::string& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

// The project-state snapshot of an existing project: its whole .zolvane
// folder but the backups store and the lock file.
Result<std::string> SnapshotProjectState(const ctx::Context& ctx, const std::string& dir) {
  backups::SnapshotBundleOptions o;
  const std::string state = pathx::Join({dir, ".zolvane"});
  o.Roots = {state};
  o.Label = "pre-init";
  ZV_ASSIGN_OR_RETURN(std::string backups_root, backups::BackupsRoot());
  // The store would be copied into its own snapshot if it lies under the project folder. The lock
  // file is left out because Existing calls this while it holds the project lock.
  o.Excludes = {backups_root, pathx::Join({state, ".lock"})};
  ZV_ASSIGN_OR_RETURN(backups::BackupID id, backups::SnapshotBundle(ctx, o));
  return std::string(id);
}

// The snapshot of the Claude Code home, when there is anything in it.
Result<std::string> SnapshotClaudeHome(const ctx::Context& ctx) {
  std::string home;
  // A non-empty override replaces the default location entirely; the user's home directory is
  // looked up only without one, so its lookup cannot fail a run that has the override.
  if (std::string v = env::TranscriptHomeOverride(runtimeinfo::kClaudeCode); !v.empty()) {
    home = v;
  } else {
    auto user = backups::UserHomeDir();
    if (!user.ok()) return Errorf("init: user home dir: {}", user.error());
    home = pathx::Join({*user, ".claude"});
  }
  auto kind = install::ClassifyTarget(home);
  if (!kind.ok()) return Errorf("classify {}: {}", home, kind.error());
  // The empty id means success with nothing to save. RunInit passes it on, and the JSON and text
  // output then leave the snapshot out.
  if (*kind == install::TargetKind::TargetFresh) return std::string();
  backups::SnapshotDirOptions o;
  o.Label = "pre-init";
  o.Protected = true;
  auto id = backups::SnapshotDir(ctx, home, o);
  if (!id.ok()) return Errorf("snapshot {}: {}", home, id.error());
  return std::string(*id);
}

// The docs/plans settings written under the held project lock, restorable
// when a later step of the same run fails.
struct PathsTxn {
  // Null until Persist has captured the files. Rollback then returns its cause unchanged, so error
  // paths can call it without asking whether this run wrote any settings.
  std::unique_ptr<projects::StateFilesTransaction> tx;

  // Must run with the project lock held. The order is capture, write, seal: the capture has to
  // come first because it is what Rollback restores from. A failed capture returns directly, since
  // nothing has been written by then, while a failure after it goes through Rollback.
  Error Persist(projects::LockedProject& lp, const InitParams& p, const projects::CleanedFlag& docs,
                const projects::CleanedFlag& plans) {
    auto cap = lp.CaptureStateFiles({"config.yaml", ".gitignore"});
    if (!cap.ok()) return Errorf("init: capture docs/plans config: {}", cap.error());
    tx = std::move(*cap);
    std::string home;
    // A failed home lookup does not stop the run; the empty string is passed on to the writer.
    if (auto h = userenv::Home(); h.ok()) home = *h;
    if (Error err = configwriter::SetProjectDirPaths(home, p.Dir, docs.value, plans.value))
      return Rollback(Errorf("init: persist docs/plans dirs: {}", err));
    if (Error err = tx->Seal()) return Rollback(Errorf("init: seal docs/plans config: {}", err));
    return Error();
  }

  // Returns the cause in every case, so a caller can return the result directly. If sealing or
  // restoring is refused, the cause stays first in the message and the refusal follows it, which
  // tells the user that the settings files may not be back in their earlier state.
  Error Rollback(Error cause) {
    if (!tx) return cause;
    // Sealed here as well because Persist may have failed in SetProjectDirPaths, before its own
    // Seal was reached.
    if (Error err = tx->Seal())
      return Errorf("{} (docs/plans rollback refused before seal: {})", cause, err.Message());
    if (Error err = tx->Restore())
      return Errorf("{} (docs/plans rollback refused; preserve current files and use snapshot "
                    "recovery: {})",
                    cause, err.Message());
    return cause;
  }
};

// Turns relative paths into tracking requests. The result can be shorter than the input, which is
// why callers count the requests and not the paths when they report adopted files.
std::vector<projects::TrackRequest> RequestsFor(const std::string& dir,
                                                const std::vector<std::string>& rels,
                                                const std::set<std::string>& written_by_zv) {
  std::vector<projects::TrackRequest> out;
  out.reserve(rels.size());
  for (const std::string& rel : rels) {
    // Lstat looks at the entry itself, so a symbolic link is not a regular file here and is
    // skipped, even when it points to one.
    auto st = fsutil::Lstat(pathx::Join({dir, rel}));
    if (!st.ok() || !st->IsRegular()) continue;  // vanished since discovery
    // The mask keeps the nine permission bits only: a file with mode 04755 is requested as 0755.
    projects::TrackRequest r{rel, st->Perm() & 0777, ""};
    // zv records what it wrote itself as its own; everything else found in
    // the managed roots is the user's, recorded as adopted so that a later
    // uninstall keeps it.
    if (!written_by_zv.count(rel)) r.CreatedBy = std::string(projects::kCreatedByAdopted);
    out.push_back(std::move(r));
  }
  return out;
}

// An entry with another CreatedBy value does not count as owned, so Existing requests tracking for
// its file again if discovery still finds it.
bool OwnedEntry(const projects::ManifestEntry& e) {
  return e.CreatedBy == projects::kCreatedByZV || e.CreatedBy == projects::kCreatedByAdopted;
}

// Creates the manifest for a project that has none. The name becomes the project id, and the
// counts in the result come from the requests made and from the manifest that was really created.
Result<initResult> FirstTime(const ctx::Context& ctx, const InitParams& p, const std::string& name,
                             const std::string& prefix, const projects::CleanedFlag& docs,
                             const projects::CleanedFlag& plans) {
  // Leaves before the lock and the settings, so the preview only discovers files. The tracked
  // count is 0 because no manifest exists, the version is the fixed value 1, and the discovered
  // paths are reported as the ones to adopt.
  if (p.DryRun) {
    auto found = projects::DiscoverZVFiles(p.Dir, prefix);
    if (!found.ok()) return Errorf("init: discover files: {}", found.error());
    initResult r;
    r.Dir = p.Dir;
    r.ProjectID = name;
    r.ManifestVersion = 1;
    r.FilesTracked = 0;
    r.DryRun = true;
    r.FilesAdopted = static_cast<int64_t>(found->size());
    return r;
  }
  auto lp = projects::LockProject(ctx, p.Dir);
  if (!lp.ok()) return Errorf("init: lock ownership: {}", lp.error());
  // Declared after the lock so that it is destroyed first, ahead of the locked project its capture
  // came from.
  PathsTxn txn;
  std::set<std::string> written;
  // The set member decides, not the text of the value. Both file names go into written so that
  // RequestsFor does not mark them as adopted user files.
  if (docs.set || plans.set) {
    ZV_TRY_STATUS(txn.Persist(**lp, p, docs, plans));
    written.insert(".zolvane/config.yaml");
    written.insert(".zolvane/.gitignore");
  }
  // Runs after Persist so that it sees the settings files this run has just written. From here on
  // each failure must go through Rollback, or the settings would stay behind in a project that has
  // no manifest.
  auto found = projects::DiscoverZVFiles(p.Dir, prefix);
  if (!found.ok()) return txn.Rollback(Errorf("init: discover files: {}", found.error()));
  std::vector<projects::TrackRequest> reqs = RequestsFor(p.Dir, *found, written);
  auto tracker = (*lp)->NewTracked(ctx, name, p.CreatedBy, reqs);
  if (!tracker.ok()) return txn.Rollback(Errorf("init: create manifest: {}", tracker.error()));
  projects::Manifest m = (*tracker)->GetManifest();
  initResult r;
  r.Dir = p.Dir;
  r.ProjectID = m.ProjectID;
  r.ManifestVersion = m.Version;
  r.FilesAdopted = static_cast<int64_t>(reqs.size());
  r.FilesTracked = static_cast<int64_t>(m.Files.size());
  return r;
}

// Updates a project that already has a manifest. The order matters: the snapshot is taken before
// the manifest is opened or settings are written, and the drift check comes before Persist, so a
// refused run leaves the docs/plans settings untouched.
Result<initResult> Existing(const ctx::Context& ctx, const InitParams& p, const std::string& prefix,
                            const projects::CleanedFlag& docs, const projects::CleanedFlag& plans) {
  auto lp = projects::LockProject(ctx, p.Dir);
  if (!lp.ok()) return Errorf("init: lock ownership: {}", lp.error());
  // RunInit made the same check before the lock was held. It is repeated here because the path
  // could have changed in between.
  if (Error err = projects::ValidateOwnershipStatePath(p.Dir)) return Errorf("init: ownership state: {}", err);
  initResult r;
  // With --force alone a snapshot is taken. Adding --no-backup or --dry-run suppresses it,
  // whatever turned backups on.
  if (!p.NoBackup && !p.DryRun && (p.Backup || p.Force)) {
    auto id = SnapshotProjectState(ctx, p.Dir);
    if (!id.ok()) return Errorf("init: pre-init snapshot: {}", id.error());
    r.Snapshot = *id;
  }
  // The same exclusion goes to OpenPruned and later to Reconcile, so that both apply one rule
  // about which paths stay out of the manifest.
  const auto exclude = projects::InitExclusion(prefix);
  auto opened = (*lp)->OpenPruned(ctx, exclude);
  if (!opened.ok()) return Errorf("init: open manifest: {}", opened.error());
  std::vector<std::string> prefixes;
  if (p.DryRun && !prefix.empty()) prefixes.push_back(prefix);
  auto verified = opened->tracker->VerifyExcludingPrefixes(ctx, prefixes);
  if (!verified.ok()) return Errorf("init: verify: {}", verified.error());
  // Only the status "modified" counts as drift. Other results of the verification are passed over
  // here and do not block the run.
  for (const projects::VerifyResult& v : *verified)
    if (v.Status == "modified") r.DriftedFiles.push_back(v.RelPath);
  // The dry run is not exempt: it also ends with code 6 when files have drifted and --force is
  // missing. With --force the list stays in the result and is shown to the user as attention
  // items.
  if (!r.DriftedFiles.empty() && !p.Force)
    return Error::New(fmt::format("init: {} file(s) have been modified since ZV installed them; "
                                  "re-run with --force to proceed: [{}]",
                                  r.DriftedFiles.size(), strutil::Join(r.DriftedFiles, " ")))
        .WithExitCode(6);
  PathsTxn txn;
  const bool persist = !p.DryRun && (docs.set || plans.set);
  std::set<std::string> written;
  if (persist) {
    ZV_TRY_STATUS(txn.Persist(**lp, p, docs, plans));
    written.insert(".zolvane/config.yaml");
    written.insert(".zolvane/.gitignore");
  }
  auto found = projects::DiscoverZVFiles(p.Dir, prefix);
  if (!found.ok()) return txn.Rollback(Errorf("init: discover files: {}", found.error()));
  projects::Manifest m = opened->tracker->GetManifest();
  std::set<std::string> owned;
  for (const projects::ManifestEntry& e : m.Files)
    if (OwnedEntry(e)) owned.insert(e.RelPath);
  // What this run wrote is recorded again with its new content.
  for (const std::string& w : written) owned.erase(w);
  // What remains is the discovered files that are not yet owned. If the manifest owns a.md and
  // b.md and discovery returns a.md, b.md and c.md, only c.md is left. After a run that wrote
  // settings, .zolvane/config.yaml is left as well if discovery returns it, because it was just
  // erased from owned.
  std::vector<std::string> fresh;
  for (const std::string& rel : *found)
    if (!owned.count(rel)) fresh.push_back(rel);
  std::vector<projects::TrackRequest> reqs = RequestsFor(p.Dir, fresh, written);
  r.Dir = p.Dir;
  r.ProjectID = m.ProjectID;
  r.ManifestVersion = m.Version;
  r.FilesAdopted = static_cast<int64_t>(reqs.size());
  r.DryRun = p.DryRun;
  // Stops before Reconcile. The tracked count is that of the manifest as opened, so files that
  // would be adopted are counted in FilesAdopted only.
  if (p.DryRun) {
    r.FilesTracked = static_cast<int64_t>(m.Files.size());
    return r;
  }
  // Last step that can fail, and the last one that has to undo the settings. Once it succeeds they
  // stay, together with the reconciled manifest.
  auto rec = (*lp)->Reconcile(ctx, exclude, reqs, !p.Force);
  if (!rec.ok()) return txn.Rollback(Errorf("init: reconcile ownership: {}", rec.error()));
  projects::Manifest after = rec->tracker->GetManifest();
  // These replace the values set above, which describe the manifest as it was before reconciling.
  r.ProjectID = after.ProjectID;
  r.ManifestVersion = after.Version;
  r.FilesTracked = static_cast<int64_t>(after.Files.size());
  return r;
}

}  // namespace

// The first five keys are always present. The others are left out when empty or false, so a reader
// must take a missing dry_run as false and a missing list as empty.
json::Value initResult::ToJSON() const {
  json::Object o;
  o.Set("dir", Dir);
  o.Set("project_id", ProjectID);
  o.Set("manifest_version", ManifestVersion);
  o.Set("files_adopted", FilesAdopted);
  o.Set("files_tracked", FilesTracked);
  if (!DriftedFiles.empty()) o.Set("drifted_files", StringList(DriftedFiles));
  if (!Snapshot.empty()) o.Set("snapshot", Snapshot);
  if (!ClaudeSnapshot.empty()) o.Set("claude_snapshot", ClaudeSnapshot);
  if (DryRun) o.Set("dry_run", true);
  if (!DocsDir.empty()) o.Set("docs_dir", DocsDir);
  if (!PlansDir.empty()) o.Set("plans_dir", PlansDir);
  if (!Warnings.empty()) o.Set("warnings", StringList(Warnings));
  return json::Value(std::move(o));
}

// Parameter and path checks come first, so bad input fails before a snapshot, lock or write.
// Missing or relative directories carry exit code 2; most other errors leave the code to the
// caller, which applies WithCode.
Result<initResult> RunInit(const ctx::Context& ctx, const InitParams& p) {
  if (p.Dir.empty()) return Error::New("init: directory is required").WithExitCode(2);
  if (!pathx::IsAbs(p.Dir))
    return Error::New(fmt::format("init: directory must be an absolute path, got {}",
                                  strutil::Quote(p.Dir)))
        .WithExitCode(2);
  ZV_ASSIGN_OR_RETURN(projects::CleanedFlag docs, projects::CleanFlagIfSet(p.DocsDir, "docs-dir"));
  ZV_ASSIGN_OR_RETURN(projects::CleanedFlag plans, projects::CleanFlagIfSet(p.PlansDir, "plans-dir"));
  // The directory /srv/demo gives the name demo when no id was passed. Only FirstTime receives the
  // name; an existing project keeps the id in its manifest.
  const std::string name = !p.ProjectID.empty() ? p.ProjectID : pathx::Base(p.Dir);
  auto st = fsutil::Stat(p.Dir);
  if (!st.ok()) {
    if (fsutil::IsNotExist(st.error()))
      return Error::New(fmt::format(
          "init: directory does not exist: {} (use `zv new` to create a fresh project)", p.Dir));
    return Errorf("init: stat dir: {}", st.error());
  }
  if (!st->IsDir())
    return Error::New(fmt::format("init: stat dir: {} is not a directory", p.Dir));
  if (Error err = projects::ValidateOwnershipStatePath(p.Dir)) return Errorf("init: ownership state: {}", err);
  std::string claude_snapshot;
  // Unlike the project snapshot in Existing, this one is not triggered by --force. With --force
  // alone the project state is saved and the Claude home is not.
  if (p.Backup && !p.NoBackup && !p.DryRun) {
    auto id = SnapshotClaudeHome(ctx);
    if (!id.ok()) return Errorf("init: pre-install snapshot: {}", id.error());
    claude_snapshot = *id;
  }
  auto prefix = projects::ZolvaneControlPlanePrefix(p.Dir);
  if (!prefix.ok()) return Errorf("init: resolve Zolvane home: {}", prefix.error());
  // The manifest decides, not the mere presence of a .zolvane folder: a project with the folder
  // but no manifest is treated as new.
  auto managed = projects::DirHasManifest(p.Dir);
  if (!managed.ok()) return Errorf("init: check manifest: {}", managed.error());
  Result<initResult> r = *managed ? Existing(ctx, p, *prefix, docs, plans)
                                  : FirstTime(ctx, p, name, *prefix, docs, plans);
  if (!r.ok()) return r;
  // Filled in here because both branches share these values. The cleaned directories are reported
  // on a dry run too, although nothing was persisted.
  r->ClaudeSnapshot = claude_snapshot;
  r->DocsDir = docs.value;
  r->PlansDir = plans.value;
  for (std::string& w : projects::DirFlagWarnings(docs.value, plans.value)) r->Warnings.push_back(std::move(w));
  if (!p.DryRun) {
    // Both are conveniences for later views; the project is initialised
    // without them.
    (void)scriptaudit::AuditProjectAndWriteSnapshot(ctx, p.Dir);
    if (auto home = userenv::Home(); home.ok()) (void)projectregistry::AddFrom(ctx, *home, p.Dir);
  }
  return r;
}

// ---- Output --------------------------------------------------------------------

std::string ProjectRestoreCommand(const std::string& id, const std::string& dir) {
  // The allowed root is the same .zolvane folder that SnapshotProjectState captured. It is quoted
  // so that a directory with spaces stays one argument when the command is pasted.
  return fmt::format("zv backups restore {} --allow-root {}", id,
                     strutil::Quote(pathx::Join({dir, ".zolvane"})));
}

// Writes nothing when both lists are empty. Drifted files come before warnings, and the headline
// counts them together: two drifted files and one warning give 3 attention items.
void WriteInitAttention(io::Writer& w, const std::vector<std::string>& drifted,
                        const std::vector<std::string>& warnings, bool verbose) {
  std::vector<std::string> items;
  for (const std::string& d : drifted) items.push_back("drifted (user-modified): " + d);
  for (const std::string& x : warnings) items.push_back(x);
  if (items.empty()) return;
  // Starts from default flags and copies only the verbosity, so the other universal flags of the
  // command line have no influence on this block.
  flags::UniversalFlags f;
  f.Verbose = verbose;
  render::WriteDiagnostic(
      w, f, fmt::format("Project initialization completed with {} attention item(s).", items.size()),
      strutil::Join(items, "\n"), "");
}

Result<json::Value> InitVM::ToJSON() const {
  return render::WrapJSON("init", result_.ToJSON()).ToValue();
}

// The summary and restore hints are built as one string and written at once; if that write fails,
// the attention block is not attempted. ToPretty carries the same facts with theme styles, so a
// change to the wording belongs in both.
Error InitVM::ToPlain(io::Writer& out) const {
  const initResult& r = result_;
  std::string s = fmt::format("{}[OK] project {} initialized at {} ({} files tracked, {} newly adopted)\n",
                              r.DryRun ? "[dry-run] " : "", strutil::Quote(r.ProjectID), r.Dir,
                              r.FilesTracked, r.FilesAdopted);
  if (!r.Snapshot.empty())
    s += fmt::format("[i] pre-init project-state snapshot: {}  (restore: {})\n", r.Snapshot,
                     ProjectRestoreCommand(r.Snapshot, r.Dir));
  if (!r.ClaudeSnapshot.empty())
    s += fmt::format("[i] ~/.claude/ snapshot: {}  (restore: zv backups restore {})\n",
                     r.ClaudeSnapshot, r.ClaudeSnapshot);
  ZV_TRY_STATUS(out.Write(s));
  WriteInitAttention(out, r.DriftedFiles, r.Warnings, verbose_);
  return Error();
}

// Follows ToPlain line by line, with markers and styles taken from the theme. The project id is
// shown in bold here instead of quoted.
Error InitVM::ToPretty(io::Writer& out, const term::Theme& t) const {
  const initResult& r = result_;
  std::string s = fmt::format(
      "{}{} project {} initialized at {} {}\n", r.DryRun ? t.Faint.Render("[dry-run] ") : "",
      t.Marker("ok"), t.Bold.Render(r.ProjectID), t.Path.Render(r.Dir),
      t.Faint.Render(fmt::format("({} files tracked, {} newly adopted)", r.FilesTracked,
                                 r.FilesAdopted)));
  if (!r.Snapshot.empty())
    s += fmt::format("{} pre-init project-state snapshot: {}  (restore: {})\n", t.Marker("info"),
                     t.Faint.Render(r.Snapshot),
                     t.Faint.Render(ProjectRestoreCommand(r.Snapshot, r.Dir)));
  if (!r.ClaudeSnapshot.empty())
    s += fmt::format("{} ~/.claude/ snapshot: {}  (restore: zv backups restore {})\n",
                     t.Marker("info"), t.Faint.Render(r.ClaudeSnapshot),
                     t.Faint.Render(r.ClaudeSnapshot));
  ZV_TRY_STATUS(out.Write(s));
  WriteInitAttention(out, r.DriftedFiles, r.Warnings, verbose_);
  return Error();
}

// ---- The command ---------------------------------------------------------------

namespace {

// Walks from the command up to the root and takes the first non-empty version, so a version set on
// a subcommand would win over the root's. Without one, the manifest's creator reads "zv dev".
std::string VersionOf(const Command& c) {
  for (const Command* p = &c; p != nullptr; p = p->Parent())
    if (!p->Version.empty()) return p->Version;
  return "dev";
}

bool StdoutIsTerminal(const Command& c) {
  // Only the process's own standard output counts: a command writing into a
  // buffer (tests, embedding) never starts the wizard.
  return render::IsProcessStdout(c.OutOrStdout()) && ::isatty(STDOUT_FILENO) == 1;
}

// The exit codes listed here are set elsewhere: 2 in RunInit, 6 in the drift check of Existing,
// and 1 as the fallback in Run. A change there must be repeated in this table.
help::HelpSpec InitHelp() {
  help::HelpSpec s;
  s.Details =
      "Idempotently initialize or update an existing project directory. Tracks managed files "
      "under project .zolvane/, kits/, and .claude/ subtrees. Interactive prompts are bypassed "
      "with --yes or --no-interactive.";
  s.Examples = {"zv init", "zv init ./myproj", "zv init --dry-run", "zv init --force"};
  s.Effects =
      "Creates or updates <dir>/.zolvane/ownership.json. Captures the project ownership state "
      "before init with --backup, backups.enabled: true, or --force; ~/.claude/ only with "
      "--backup or backups.enabled: true.";
  s.ExitCodes = std::vector<help::ExitCode>{{0, "success"},
                                            {1, "directory does not exist or I/O failure"},
                                            {2, "invalid flags or arguments"},
                                            {6, "drifted files detected without --force"}};
  help::AgentContract c;
  c.Mutates = true;
  c.RiskTier = "destructive";
  c.Preview = "flag";
  c.Snapshot = "conditional";
  c.LongRunning = false;
  c.InputFraming = "args";
  c.OutputFraming = "json-envelope";
  c.OutputKinds = {"init"};
  s.Agent = c;
  return s;
}

}  // namespace

// Builds the command; the flags are registered in the prepare callback, and Run reads them back by
// the same names. A renamed flag must be changed in both places, since Run falls back to an empty
// or false value when a lookup yields none.
std::unique_ptr<Command> NewCmd() {
  auto cmd = std::make_unique<Command>("init [dir]", "Initialize a Zolvane project");
  cmd->Args = cmdtree::MaximumNArgs(1);
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  cmd->SetPrepare([](Command& self) {
    flags::RegisterUniversal(self);
    auto& fs = self.Flags();
    fs.String("project-id", "", "",
              "Override the project name stored in the manifest (default: directory basename)");
    fs.Bool("force", "", false, "Proceed even when ZV-owned files have been user-modified (drift)");
    fs.Bool("dry-run", "", false, "Preview what would happen without writing any files");
    fs.Bool("backup", "", false,
            "Snapshot ~/.claude/ and the project state before init (off by default; set "
            "backups.enabled: true to make it the default)");
    fs.Bool("no-backup", "", false,
            "Skip every init snapshot, including the one --force takes (power users only — data "
            "loss risk)");
    fs.String("docs-dir", "", "",
              "Custom docs directory, persisted to .zolvane/config.yaml paths.docs (avoids "
              "colliding with an existing docs/ folder)");
    fs.String("plans-dir", "", "",
              "Custom plans directory, persisted to .zolvane/config.yaml paths.plans. A relative "
              "value is honored by skills, zv plan, journals, and the dashboard; an absolute value "
              "is honored by the config and skills only");
    // This covers the two flags only. Backups can also be switched on by configuration while
    // --no-backup is given, which is why RunInit and Existing test NoBackup on their own.
    self.MarkFlagsMutuallyExclusive({"backup", "no-backup"});
    help::ConfigureHelp(&self, InitHelp());
  });
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    InitParams p;
    if (!args.empty()) {
      // RunInit accepts absolute paths only, so a relative argument is joined to the working
      // directory here: myproj given in /srv becomes /srv/myproj. Whether the directory exists is
      // left to RunInit.
      if (pathx::IsAbs(args[0])) {
        p.Dir = pathx::Clean(args[0]);
      } else {
        char buf[PATH_MAX];
        if (::getcwd(buf, sizeof buf) == nullptr)
          return Errorf("init: resolve path {}: {}", strutil::Quote(args[0]),
                        fsutil::NewPathError("getwd", "", fsutil::Errno(errno)))
              .WithExitCode(1);
        p.Dir = pathx::Join({buf, args[0]});
      }
    } else {
      char buf[PATH_MAX];
      if (::getcwd(buf, sizeof buf) == nullptr)
        return Errorf("init: getwd: {}", fsutil::NewPathError("getwd", "", fsutil::Errno(errno)))
            .WithExitCode(1);
      p.Dir = buf;
    }
    const flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    auto r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    auto& fs = c.Flags();
    p.ProjectID = fs.GetString("project-id").value_or("");
    p.Force = fs.GetBool("force").value_or(false);
    p.DryRun = fs.GetBool("dry-run").value_or(false);
    p.NoBackup = fs.GetBool("no-backup").value_or(false);
    // Configuration can only add backups: a false setting does not cancel --backup.
    p.Backup = fs.GetBool("backup").value_or(false) || config::RoutineBackupsEnabled();
    p.DocsDir = fs.GetString("docs-dir").value_or("");
    p.PlansDir = fs.GetString("plans-dir").value_or("");
    p.Verbose = uf.Verbose;
    // Goes to the error stream so that JSON on standard output stays parseable. The result of the
    // write is dropped, because a failed notice should not stop the run.
    if (p.NoBackup)
      (void)c.ErrOrStderr().Write(
          "[!] --no-backup: skipping every init snapshot, including the one --force takes.\n");
    p.CreatedBy = "zv " + VersionOf(c);
    // The wizard needs a real terminal and none of the three flags, so `zv init --json` runs
    // directly even on a terminal. A dry run does not bypass it; p is complete by this point and
    // carries that choice along.
    if (!uf.NoInteractive && !uf.JSON && !uf.Quiet && StdoutIsTerminal(c))
      return RunTUI(c.Context(), c.OutOrStdout(), c.ErrOrStderr(), p);
    auto res = RunInit(c.Context(), p);
    // Errors that carry no code of their own leave with 1, which matches the help table.
    if (!res.ok()) return render::EmitError(r.get(), uf.JSON, WithCode(1, res.error()));
    return r->Render(InitVM(*res, p.Verbose));
  };
  return cmd;
}

}  // namespace zv::initcmd
