/*
 * Implements the backups command group: listing, showing, verifying, pruning and creating
 * snapshots. NewBackupsCmd registers a prepare step that attaches the subcommands, and each
 * handler here except create begins with SetUp, which pairs the normalized flags with a renderer.
 * Results travel as view models, which produce either a JSON envelope or text laid out by
 * BackupsRenderer. Show and verify check the id before using it, and send checkpoint ids to
 * separate handlers; prune does the same when its checkpoints flag is set. Create works
 * differently, building its artifact in a temporary folder and writing its answer directly.
 */
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/cmdtree/flagset.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/diagnostic.h"
#include "cli/render/envelope.h"
#include "commands/backupscmd/internal.h"
#include "state/backups/capture.h"
#include "state/backups/prune.h"
#include "state/backups/util.h"
#include "state/backups/verify.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::backupscmd {

using cmdtree::Command;

// ---- Shared pieces ------------------------------------------------------------------

Error Output::Fail(int code, Error cause) const {
  // Attaches the exit code to the cause and reports it through the run's own renderer, in JSON
  // when that was asked for. Handlers return the result directly, so a failure is reported once.
  return render::EmitError(r.get(), uf.JSON, backups::CommandError(code, std::move(cause)));
}

// The flags must be normalized before the renderer is built from them. Handlers call this first,
// because even an argument error is reported through the renderer.
Output SetUp(Command& cmd) {
  Output o;
  o.uf = flags::FromCmd(cmd).Normalize();
  o.r = render::NewFromEnv(cmd.OutOrStdout(), cmd.ErrOrStderr(), io::Stdout(), io::Stderr(), o.uf);
  return o;
}

// Used for subcommands that report their own failures through Output::Fail. Without it the command
// frame could add its own error or usage text to a failure already shown.
void Silence(Command& cmd) {
  cmd.SilenceErrors = true;
  cmd.SilenceUsage = true;
}

// Drops a single leading v, so v1.4.0 becomes 1.4.0. An empty version is returned as it is; the
// emptiness test must come first because v[0] is read next.
std::string CurrentCLIVersion(const cmdtree::Metadata& meta) {
  std::string v = meta.Version;
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  return v;
}

// Adds a day unit to the durations the flag parser knows. A trailing d or D is swapped for h and
// the result multiplied by 24: 30d is parsed as 30h and becomes 720 hours. Text without that
// suffix goes to the flag parser unchanged, and a bare d reaches it as h, without a number.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  if (text.empty()) return Error::New("empty duration");
  char last = text.back();
  if (last == 'd' || last == 'D') {
    ZV_ASSIGN_OR_RETURN(std::chrono::nanoseconds hours,
                        cmdtree::ParseDuration(std::string(text.substr(0, text.size() - 1)) + "h"));
    return hours * 24;
  }
  return cmdtree::ParseDuration(text);
}

// Takes the last word of an error message, which is where the path is expected: "hash mismatch
// files/a.json" gives files/a.json. With no space, or with a space at the very end, there is no
// last word to cut out and the whole message is returned.
std::string MismatchPath(std::string_view message) {
  size_t sp = message.rfind(' ');
  if (sp == std::string_view::npos || sp + 1 == message.size()) return std::string(message);
  return std::string(message.substr(sp + 1));
}

Result<json::Value> TextVM::ToJSON() const { return render::WrapJSON(kind_, data_).ToValue(); }
Error TextVM::ToPlain(io::Writer& out) const { return out.Write(text_); }
Error TextVM::ToPretty(io::Writer& out, const term::Theme&) const { return out.Write(text_); }

// Lists the removed ids only; what was kept appears just in the text forms. In a dry run the
// deleted list holds the planned ids, so readers must look at dry_run before taking them as gone.
Result<json::Value> PruneVM::ToJSON() const {
  json::Array deleted;
  for (const std::string& id : deleted_) deleted.emplace_back(id);
  return render::WrapJSON("backups.prune",
                          json::Value(json::Object{{"deleted", json::Value(std::move(deleted))},
                                                   {"dry_run", dry_run_}}))
      .ToValue();
}
// Plain and pretty output share RenderPrunePlan and differ only in the theme. The theme passed to
// ToPretty is ignored in favour of the default one.
Error PruneVM::ToPlain(io::Writer& out) const {
  return out.Write(BackupsRenderer(PlainTheme()).RenderPrunePlan(dry_run_, kept_, removed_));
}
Error PruneVM::ToPretty(io::Writer& out, const term::Theme&) const {
  return out.Write(
      BackupsRenderer(term::DefaultTheme()).RenderPrunePlan(dry_run_, kept_, removed_));
}

namespace {

// Adds up the sizes recorded in the manifest without touching the captured files, so it reports
// what was captured and not the current disk use. Files of 100 and 250 bytes give 350, and a
// record without files gives 0.
int64_t SizeOf(const backups::BackupRecord& rec) {
  int64_t n = 0;
  for (const backups::FileEntry& f : rec.Files) n += f.Size;
  return n;
}

// The manifest of a snapshot as the commands read it: decoded, its own id
// checked, nothing else.
struct CLIManifest {
  backups::BackupRecord rec;
  std::string folder;
};
// Formerly readManifestFromCLI.
Result<CLIManifest> ReadManifestFromCLI(const std::string& id) {
  // The id becomes part of a path here, so callers must have validated it first, as RunShow and
  // RunVerify do. Each step returns its own error, and both callers turn any of them into exit
  // code 5.
  ZV_ASSIGN_OR_RETURN(std::string root, backups::BackupsRoot());
  std::string folder = pathx::Join({root, id});
  ZV_ASSIGN_OR_RETURN(std::string text, fsutil::ReadFile(pathx::Join({folder, "manifest.json"})));
  ZV_ASSIGN_OR_RETURN(json::Value doc, json::Decode(text));
  ZV_ASSIGN_OR_RETURN(backups::BackupRecord rec, backups::RecordFromJSON(doc));
  // This checks the id written inside the manifest, which is separate from the id the caller asked
  // for. The two are not compared here.
  ZV_TRY_STATUS(backups::Validate(rec.ID));
  return CLIManifest{std::move(rec), folder};
}

// ---- list -----------------------------------------------------------------------------

class ListVM : public render::ViewModel {
 public:
  ListVM(std::vector<backups::BackupRecord> recs, CheckpointListing checkpoints)
      : recs_(std::move(recs)), checkpoints_(std::move(checkpoints)) {}

  Result<json::Value> ToJSON() const override {
    json::Array backups_json;
    for (const backups::BackupRecord& r : recs_) {
      backups_json.emplace_back(
          json::Object{{"id", r.ID},
                       {"created_at", timefmt::FormatRFC3339Nano(r.CreatedAt)},
                       {"label", r.Label},
                       {"files", r.Files.size()}});
    }
    json::Object data{{"backups", json::Value(std::move(backups_json))}};
    // The checkpoints key appears only when there are some, while backups is present even as an
    // empty array. Consumers have to treat a missing checkpoints key as none.
    if (!checkpoints_.entries.empty())
      data.Set("checkpoints", json::Value(json::Array(checkpoints_.entries)));
    return render::WrapJSON("backups.list", json::Value(std::move(data))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override {
    return out.Write(BackupsRenderer(PlainTheme()).RenderList(Rows()));
  }
  Error ToPretty(io::Writer& out, const term::Theme&) const override {
    return out.Write(BackupsRenderer(term::DefaultTheme()).RenderList(Rows()));
  }

 private:
  // Joins both kinds into one table, snapshots first and checkpoints after them, each in the order
  // it was received. Nothing is sorted here, so the order on screen depends on the two listings.
  std::vector<BackupRow> Rows() const {
    std::vector<BackupRow> rows;
    for (const backups::BackupRecord& r : recs_)
      rows.push_back(BackupRow{r.ID, r.CreatedAt, r.Label, SizeOf(r), false, true});
    rows.insert(rows.end(), checkpoints_.rows.begin(), checkpoints_.rows.end());
    return rows;
  }
  std::vector<backups::BackupRecord> recs_;
  CheckpointListing checkpoints_;
};

Error RunList(Command& cmd) {
  Output out = SetUp(cmd);
  auto recs = backups::List(cmd.Context());
  if (!recs.ok()) return out.Fail(1, Errorf("list: {}", recs.error()));
  // Checkpoints are gathered only once the snapshot listing has succeeded, and a failed listing
  // ends the command before anything is rendered.
  return out.r->Render(ListVM(std::move(recs).value(), ListCheckpointEntries()));
}

// ---- show -----------------------------------------------------------------------------

class ShowVM : public render::ViewModel {
 public:
  // Computes the fingerprint once, from the file digests in manifest order. It reads m_ and not
  // the parameter, which has already been moved from by the time the body runs.
  ShowVM(CLIManifest m, bool verified) : m_(std::move(m)), verified_(verified) {
    std::vector<std::string> digests;
    for (const backups::FileEntry& f : m_.rec.Files) digests.push_back(f.SHA256);
    hash_ = ManifestFingerprint(digests);
  }
  // Emits the manifest record alone. The verification result and the fingerprint appear only in
  // the text forms, so a script that needs integrity should use the verify command.
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("backups.show",
                            json::Value(json::Object{{"snapshot", backups::RecordToJSON(m_.rec)}}))
        .ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Text(PlainTheme())); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override {
    return out.Write(Text(term::DefaultTheme()));
  }

 private:
  std::string Text(term::Theme theme) const {
    return BackupsRenderer(std::move(theme))
        .RenderShow(m_.rec.ID, m_.folder, m_.rec.CreatedAt, m_.rec.Label,
                    static_cast<int>(m_.rec.Files.size()), SizeOf(m_.rec), verified_, hash_,
                    m_.rec.BundleRoots);
  }
  CLIManifest m_;
  bool verified_;
  std::string hash_;
};

Error RunShow(Command& cmd, const std::string& id) {
  Output out = SetUp(cmd);
  // Validation has to come first, because the id is later joined into a path. A malformed id is a
  // usage error with code 2, whereas a well-formed one whose manifest cannot be read gives code 5.
  if (Error e = backups::Validate(id)) return out.Fail(2, e);
  if (backups::IsCheckpoint(id)) return RunCheckpointShow(out, id);
  auto m = ReadManifestFromCLI(id);
  if (!m.ok()) return out.Fail(5, Errorf("show: {}", m.error()));
  backups::VerifyResult v = backups::Verify(cmd.Context(), id);
  // A failed verification does not fail show: it only turns the verified mark off, so a corrupt
  // snapshot with a readable manifest can still be inspected.
  bool verified = !v.err && v.status == backups::Status::OK;
  return out.r->Render(ShowVM(std::move(m).value(), verified));
}

// ---- verify ---------------------------------------------------------------------------

class VerifyVM : public render::ViewModel {
 public:
  // Carries the status as text, because JSON prints it directly and Text compares it with "ok" to
  // choose the outcome. A change to the status wording would therefore also change that
  // comparison.
  VerifyVM(std::string id, std::string status, int files, int64_t size,
           std::vector<std::string> mismatches)
      : id_(std::move(id)),
        status_(std::move(status)),
        files_(files),
        size_(size),
        mismatches_(std::move(mismatches)) {}
  // Mismatched paths are left out of the JSON, which holds just the id and the status; they are
  // passed to the text renderer only.
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("backups.verify",
                            json::Value(json::Object{{"id", id_}, {"status", status_}}))
        .ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Text(PlainTheme())); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override {
    return out.Write(Text(term::DefaultTheme()));
  }

 private:
  std::string Text(term::Theme theme) const {
    return BackupsRenderer(std::move(theme))
        .RenderVerifyResult(id_, files_, size_, status_ == "ok", mismatches_);
  }
  std::string id_, status_;
  int files_;
  int64_t size_;
  std::vector<std::string> mismatches_;
};

Error RunVerify(Command& cmd, const std::string& id) {
  Output out = SetUp(cmd);
  if (Error e = backups::Validate(id)) return out.Fail(2, e);
  if (backups::IsCheckpoint(id)) return RunCheckpointVerify(cmd, out, id);
  // The manifest is read before verification because the result needs its file count and total
  // size. An unreadable manifest ends here with code 5, before any hashing is started by this
  // handler.
  auto m = ReadManifestFromCLI(id);
  if (!m.ok()) return out.Fail(5, Errorf("verify: {}", m.error()));
  backups::VerifyResult v = backups::Verify(cmd.Context(), id);
  // Corruption is a finding and not a breakdown, so that error falls through to be rendered as a
  // result. Other errors stop here: an unknown or invalid id gives 5, anything else 1.
  if (v.err && !errors::Is(v.err, backups::ErrSnapshotCorrupt())) {
    int code = errors::Is(v.err, backups::ErrSnapshotNotFound()) ||
                       errors::Is(v.err, backups::ErrInvalidBackupID())
                   ? 5
                   : 1;
    return out.Fail(code, Errorf("verify: {}", v.err));
  }
  std::string status(backups::String(v.status));
  std::vector<std::string> mismatches;
  // At most one entry is added, since verification returns a single error. A status other than OK
  // without an error leaves the list empty, yet still fails the command below.
  if (v.err) mismatches.push_back(MismatchPath(v.err.Message()));
  // The result is rendered before the status decides the exit code, so a corrupt snapshot still
  // produces its document. If rendering itself fails, that error is returned instead of the
  // status.
  ZV_TRY_STATUS(out.r->Render(VerifyVM(id, status, static_cast<int>(m->rec.Files.size()),
                                       SizeOf(m->rec), std::move(mismatches))));
  if (v.status == backups::Status::OK) return {};
  // The verify result is the run's one document; the failure adds none.
  return backups::CommandError(1, Errorf("snapshot status: {}", status));
}

// ---- prune ------------------------------------------------------------------------------

Error RunPrune(Command& cmd) {
  Output out = SetUp(cmd);
  const cmdtree::FlagSet& fs = cmd.Flags();
  // A failed lookup falls back to the default here, so these names must stay in step with the ones
  // registered in AddChildren. For dry-run that matters most, because its default is a real
  // deletion.
  std::string older = fs.GetString("older-than").value_or("");
  int keep_last = fs.GetInt("keep-last").value_or(0);
  bool checkpoints = fs.GetBool("checkpoints").value_or(false);
  bool release = fs.GetBool("release-rollback-source").value_or(false);
  bool dry_run = fs.GetBool("dry-run").value_or(false);
  // The flag combinations are checked before anything is listed or deleted, and each conflict
  // gives code 2. The keep-last check stands ahead of the checkpoint branch because both kinds of
  // pruning use that number.
  if (release && !checkpoints)
    return out.Fail(2, Error::New("--release-rollback-source requires --checkpoints"));
  if (keep_last < 0) return out.Fail(2, Error::New("--keep-last must not be negative"));
  if (checkpoints) {
    if (!older.empty())
      return out.Fail(2,
                      Error::New("--older-than does not apply to --checkpoints; use --keep-last"));
    return RunCheckpointPrune(cmd, out, keep_last, release, dry_run);
  }
  // Without an older-than value the age stays zero and is passed on like that, together with a
  // keep-last that may also be zero. What that pair means is decided by backups::Prune.
  std::chrono::nanoseconds age(0);
  if (!older.empty()) {
    auto d = ParseDuration(older);
    if (!d.ok()) return out.Fail(2, Errorf("invalid --older-than: {}", d.error()));
    age = *d;
  }
  // The listing must be taken before pruning: the size, label and time of a removed snapshot are
  // needed for the plan, and its manifest may no longer exist afterwards.
  auto listed = backups::List(cmd.Context());
  if (!listed.ok()) return out.Fail(1, Errorf("prune: {}", listed.error()));
  backups::PruneResult r = backups::Prune(cmd.Context(), keep_last, age, {}, dry_run);
  // A busy lock gets its own code, 4, so a script can tell a case worth retrying from a real
  // failure, which gives 1.
  if (r.err)
    return out.Fail(errors::Is(r.err, backups::ErrLockBusy()) ? 4 : 1, Errorf("prune: {}", r.err));
  std::vector<BackupRow> kept, removed;
  for (const backups::BackupRecord& rec : *listed) {
    BackupRow row{rec.ID, rec.CreatedAt, rec.Label, SizeOf(rec), false, false};
    // Sorts the earlier listing by the ids the prune reported. With snapshots A, B and C listed
    // and B reported, B goes to removed while A and C go to kept, in listing order. Dry runs take
    // the same path, so the preview and the real run are laid out alike.
    bool gone = std::find(r.removed.begin(), r.removed.end(), rec.ID) != r.removed.end();
    (gone ? removed : kept).push_back(row);
  }
  return out.r->Render(PruneVM(r.removed, dry_run, std::move(kept), std::move(removed)));
}

// ---- create ------------------------------------------------------------------------------

std::string TempFolder() {
  return env::TempDir();
}

Error RunCreate(Command& cmd) {
  flags::UniversalFlags uf = flags::FromCmd(cmd).Normalize();
  bool include_content = cmd.Flags().GetBool("include-content").value_or(false);
  // The product home is read straight from the environment and handed to the provider as found; an
  // unset variable gets no special treatment in this function.
  std::string home = env::Get(env::kProductHomeVar);
  // A private folder of this run (mode 0700, unpredictable name), removed on
  // every way out: the export holds the operational database's contents.
  std::string tmpl = pathx::Join({TempFolder(), "zolvane-operational-backup-XXXXXX"});
  // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer that ends
  // in a zero byte. The string is copied into a vector for that, and the final name is read back
  // from it.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr)
    return fsutil::NewPathError("mkdirtemp", tmpl, fsutil::Errno(errno));
  const std::string staging = buf.data();
  // The destructor removes the folder on early error returns as well as on success. It holds a
  // reference, so staging must be declared before it and stay unchanged; locals are destroyed in
  // reverse order, which keeps the name alive during removal. The result is discarded because a
  // destructor has no way to return it.
  struct Remover {
    const std::string& dir;
    ~Remover() { (void)backups::RemoveAll(dir); }
  } remover{staging};

  backups::OperationalProvider provider;
  ZV_ASSIGN_OR_RETURN(
      backups::OperationalArtifact a,
      provider.Prepare(cmd.Context(), staging, {home, include_content, "operational-core"}));
  ZV_ASSIGN_OR_RETURN(backups::OperationalVerification v, provider.Verify(cmd.Context(), a));
  // Verify can run without an error and still find the artifact bad, so both outcomes are tested.
  // From here on v.OK is true, and so is the verified field in the JSON.
  if (!v.OK) return Error::New("operational snapshot failed verification");
  if (uf.JSON) {
    json::Array files;
    for (const backups::FileEntry& f : a.Files)
      files.emplace_back(json::Object{{"rel_path", f.RelPath},
                                      {"src_abs", f.SrcAbs},
                                      {"sha256", f.SHA256},
                                      {"mode", f.Mode},
                                      {"size", f.Size}});
    // The application id is written as a hexadecimal string with its prefix, so 255 would appear
    // as 0xff. Consumers must parse it as text and not expect a JSON number.
    json::Object data{{"applicationId", fmt::format("{:#x}", a.ApplicationID)},
                      {"checksum", a.Checksum},
                      {"class", a.Class},
                      {"files", json::Value(std::move(files))},
                      {"includeContent", a.IncludeContent},
                      {"provider", a.Provider},
                      {"schemaVersion", a.SchemaVersion},
                      {"verified", v.OK}};
    return render::WriteJSONEnvelope(cmd.OutOrStdout(), "backups.create",
                                     json::Value(std::move(data)));
  }
  // Like the JSON branch, this writes before the function returns, and so before the staging
  // folder is removed.
  return cmd.OutOrStdout().Write(
      fmt::format("operational snapshot ok schema={} checksum={}\n", a.SchemaVersion, a.Checksum));
}

// ---- the group -----------------------------------------------------------------------------

std::unique_ptr<Command> NewLeaf(std::string use, std::string short_text) {
  // Gives each subcommand built through it the universal flags, which SetUp and RunCreate read
  // back later. A subcommand made without this would have to register them itself.
  auto cmd = std::make_unique<Command>(std::move(use), std::move(short_text));
  flags::RegisterUniversal(*cmd);
  return cmd;
}

// Attaches the subcommands one by one, each in its own block so that names such as spec can be
// reused. Within a block the order matters: AddCommand takes ownership and leaves the local
// pointer null, so flags, handler and help have to be set before it.
void AddChildren(Command& group, const cmdtree::Metadata& meta) {
  {
    auto list = NewLeaf("list", "List all rollback snapshots (newest first)");
    list->Args = cmdtree::NoArgs();
    Silence(*list);
    list->Run = [](Command& c, const std::vector<std::string>&) { return RunList(c); };
    help::HelpSpec spec;
    spec.Details =
        "Enumerate every rollback snapshot under ~/.zolvane/backups/, ordered newest first, "
        "followed by compressed checkpoints (the rollback source is marked).";
    spec.Examples = {"zv backups list", "zv backups list --json"};
    spec.Effects =
        "Read-only. Reads snapshot manifests under ~/.zolvane/backups/ without hashing captured "
        "files; run `zv backups verify <id>` to check one snapshot's integrity.";
    help::ConfigureHelp(list.get(), spec);
    group.AddCommand(std::move(list));
  }
  {
    auto show = NewLeaf("show <id>", "Print the manifest of a single snapshot");
    show->Args = cmdtree::ExactArgs(1);
    Silence(*show);
    // The handler reads args[0] without a check of its own and relies on ExactArgs(1) above to
    // refuse any other count. Verify depends on the same rule.
    show->Run = [](Command& c, const std::vector<std::string>& args) {
      return RunShow(c, args[0]);
    };
    help::HelpSpec spec;
    spec.Details = "Print the per-file manifest and metadata for a single snapshot.";
    spec.Examples = {"zv backups show 20260426T123005Z-deadbeef",
                     "zv backups show 20260426T123005Z-deadbeef --json"};
    spec.Effects = "Read-only. Reads snapshot manifest.";
    spec.ExitCodes = std::vector<help::ExitCode>{{0, "success"},
                                                 {1, "command failure"},
                                                 {2, "invalid flags or arguments"},
                                                 {5, "snapshot not found"}};
    help::ConfigureHelp(show.get(), spec);
    group.AddCommand(std::move(show));
  }
  {
    auto create = NewLeaf("create", "Create a consistent operational.db snapshot via VACUUM INTO");
    create->Args = cmdtree::ArbitraryArgs();
    create->Flags().Bool("include-content", "", false,
                         "include rebuildable content shards (not default)");
    // RunCreate returns its errors directly and does not go through Output::Fail, and this
    // subcommand is accordingly not passed to Silence, unlike list, show, prune and verify.
    create->Run = [](Command& c, const std::vector<std::string>&) { return RunCreate(c); };
    help::HelpSpec spec;
    spec.Details =
        "Produces a database-aware snapshot of the durable operational core using SQLite VACUUM "
        "INTO.";
    spec.Examples = {"zv backups create", "zv backups create --json"};
    spec.Effects = "Writes a verified operational snapshot under staging directory.";
    help::ConfigureHelp(create.get(), spec);
    group.AddCommand(std::move(create));
  }
  group.AddCommand(NewRestoreCmd(meta));
  {
    auto prune =
        NewLeaf("prune", "Delete snapshots older than a threshold or beyond a retention count");
    prune->Args = cmdtree::NoArgs();
    Silence(*prune);
    // This reference points into the command object, not into the local pointer, so it must be
    // used before ownership passes to the group. The names and types given here are the ones
    // RunPrune looks up.
    cmdtree::FlagSet& fs = prune->Flags();
    fs.String("older-than", "", "",
              "Delete snapshots older than this duration (e.g. 30d, 168h, 90d)");
    fs.Int("keep-last", "", 0, "Retain the N newest snapshots");
    fs.Bool("checkpoints", "", false,
            "Prune compressed checkpoints instead of snapshots (the newest pre-upgrade "
            "checkpoint is kept)");
    fs.Bool("release-rollback-source", "", false,
            "With --checkpoints, release the newest pre-upgrade checkpoint so it can be pruned");
    fs.Bool("dry-run", "", false, "Print the deletion plan without removing anything");
    prune->Run = [](Command& c, const std::vector<std::string>&) { return RunPrune(c); };
    help::HelpSpec spec;
    spec.Details = "Delete snapshots that are not retained by the retention policy.";
    spec.Examples = {"zv backups prune --older-than 30d",
                     "zv backups prune --older-than 30d --dry-run",
                     "zv backups prune --checkpoints --release-rollback-source --keep-last 1"};
    spec.Effects = "Removes non-retained snapshot directories from ~/.zolvane/backups/.";
    // These codes mirror what RunPrune returns: 2 for flag conflicts, 4 for a busy lock and 1 for
    // other failures. A new code there should be added here too, since help is written by hand.
    spec.ExitCodes = std::vector<help::ExitCode>{{0, "success"},
                                                 {1, "command failure"},
                                                 {2, "invalid flags or arguments"},
                                                 {4, "lock held by another operation"}};
    help::ConfigureHelp(prune.get(), spec);
    group.AddCommand(std::move(prune));
  }
  {
    auto verify = NewLeaf("verify <id>", "Recompute manifest hashes and report ok | corrupt");
    verify->Args = cmdtree::ExactArgs(1);
    Silence(*verify);
    verify->Run = [](Command& c, const std::vector<std::string>& args) {
      return RunVerify(c, args[0]);
    };
    help::HelpSpec spec;
    spec.Details =
        "Recompute sha256 checksums of every file in a snapshot to verify integrity. For a "
        "checkpoint id, stream the compressed archive and check every entry digest, the embedded "
        "manifest, the key-bound seal and SQLite integrity; a missing checkpoint key is reported "
        "as a warning (secrets cannot be restored).";
    spec.Examples = {"zv backups verify 20260426T123005Z-deadbeef",
                     "zv backups verify 20260426T123005Z-deadbeef --json"};
    spec.Effects = "Read-only. Reads snapshot files and computes checksums.";
    spec.ExitCodes = std::vector<help::ExitCode>{{0, "snapshot verified ok"},
                                                 {1, "snapshot is corrupt or verification error"},
                                                 {2, "invalid flags or arguments"},
                                                 {5, "snapshot not found"}};
    help::ConfigureHelp(verify.get(), spec);
    group.AddCommand(std::move(verify));
  }
  group.AddCommand(NewCheckpointCmd(meta));
}

}  // namespace

std::unique_ptr<Command> NewBackupsCmd(const cmdtree::Metadata& meta) {
  auto cmd = std::make_unique<Command>("backups", "Manage rollback snapshots");
  // Setup of the children is left to this callback, which holds its own copy of meta because it
  // can run after the caller's reference has ended. The group has no handler set here; the work is
  // done by the subcommands.
  cmd->SetPrepare([meta](Command& self) {
    flags::RegisterUniversal(self);
    AddChildren(self, meta);
    help::HelpSpec spec;
    spec.Details =
        "Inspect and manage Zolvane rollback snapshots stored under ~/.zolvane/backups/.";
    spec.Examples = {"zv backups list", "zv backups show <id>", "zv backups restore <id>",
                     "zv backups checkpoint"};
    help::ConfigureHelp(&self, spec);
  });
  return cmd;
}

}  // namespace zv::backupscmd
