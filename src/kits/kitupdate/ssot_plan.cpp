// Planning the skill-store upgrade: the preflight of the host, the home's
// state documents and the store's journals, the scopes, their kits and the
// migrations' dry runs. It writes nothing and takes no lock.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "adapters/framework/behaviour.h"
#include "kits/kitupdate/ssotupgrade.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/recover.h"
#include "install/skillstore/store.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/projectregistry/projectregistry.h"
#include "platform/env/env.h"
#include "platform/versioncmp/versioncmp.h"
#include "state/backups/rollback_journal.h"
#include "state/backups/store.h"

namespace zv::kitupdate {

namespace {

// Blockers found while planning suggest the dry run as the retry, because it repeats the checks
// without applying anything.
constexpr const char* kDryRunRetry = "zv update --ssot --dry-run";
constexpr const char* kRollback = "zv rollback --to v2";
constexpr const char* kRunbook =
    "docs/operations/recovery-runbook.md#skill-store-journal-recovery-required";

// An empty list becomes an empty JSON array, so keys built with it keep their type.
json::Value Strings(const std::vector<std::string>& list) {
  json::Array a;
  for (const std::string& s : list) a.emplace_back(s);
  return json::Value(std::move(a));
}

// Yields an empty string when the working directory cannot be read; callers test for that or join
// onto it.
std::string Getwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// Follows links and needs the path to exist: a missing or unreadable path gives an empty string,
// which callers must not take for a real location.
std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// Compares two paths after making them absolute, resolving links and folding case. A path that
// does not resolve is compared by its cleaned text, so two missing paths still match when they are
// spelled alike. Because of the folding, /data/Home and /data/home count as the same.
bool SamePath(const std::string& a, const std::string& b) {
  auto norm = [](const std::string& p) {
    std::string abs = pathx::IsAbs(p) ? p : pathx::Join({Getwd(), p});
    std::string r = Resolved(abs);
    return strutil::ToLower(pathx::Clean(r.empty() ? abs : r));
  };
  return norm(a) == norm(b);
}

// Uses stat, not lstat, so a link to a directory passes; a failed stat counts as no directory.
bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gathers findings for one plan. The context, the options and the plan are held by reference and
// must outlive the planner, and r_ is the result inside that same plan, so a finding shows up
// there at once. PlanMigrations walks r_.Scopes, which the caller has to fill from Select and
// DiscoverKits before calling it.
class Planner {
 public:
  Planner(const ctx::Context& ctx, const SsotRunOptions& o, SsotPlan& p)
      : ctx_(ctx), o_(o), p_(p), r_(p.result) {}

  // Issues are written as positional lists: code, scope, message, impact, resolution, retry
  // command, rollback command. An empty string in one of the optional places drops that key from
  // the JSON, so the places must be kept even when unused. One blocker is enough to make the plan
  // not ready.
  void Block(SsotIssue i) { r_.Blockers.push_back(std::move(i)); }
  // Notices inform and leave Ready untouched.
  void Note(SsotIssue i) { r_.Notices.push_back(std::move(i)); }

  // Checks the text of the path alone and does not touch the disk. The label serves both as the
  // issue's scope and as the subject of its message.
  void CheckPath(const std::string& label, const std::string& path) {
    // The drive's own colon ("C:") is the only one a plain path holds.
    const std::string tail = path.size() >= 2 && path[1] == ':' ? path.substr(2) : path;
    // For C:\work the tail is \work and passes; for C:\work:x the tail still holds a colon and
    // blocks.
    if (tail.find(':') != std::string::npos)
      Block({"path.alternate_stream", label, label + " names an NTFS alternate data stream",
             "files written there would be hidden in a stream of another file",
             "use a plain directory path without ':' after the drive, then retry", kDryRunRetry,
             ""});
    // A path of 200 characters passes and one of 201 is noted. That leaves about 60 characters
    // below the classic Windows limit of 260 for the folders and files nested under it.
    if (path.size() > 200)
      Note({"path.too_long", label, fmt::format("{} is {} characters long", label, path.size()),
            "nested skill files may exceed the Windows path limit; the store refuses such a "
            "write with target.path_too_long",
            "enable Windows long paths, or use a shorter path", "", ""});
  }

  // Looks at the home directory itself: whether it can be read, whether it is reached through a
  // link, and whether it has a stable identity.
  void Host() {
    CheckPath("ZOLVANE_HOME", p_.home);
    struct stat st;
    // lstat looks at the home entry itself, so a link is seen as a link further down instead of as
    // its target.
    if (::lstat(p_.home.c_str(), &st) != 0) {
      // A home that does not exist yet is no fault: there is nothing to identify, so the link and
      // identity checks are left out.
      if (errno == ENOENT) return;
      Block({"ssot.home_identity", "",
             fmt::format("ZOLVANE_HOME cannot be read: {}", std::strerror(errno)),
             "the upgrade cannot prove which directory it would change",
             "fix the permissions of ZOLVANE_HOME, then retry", kDryRunRetry, ""});
      return;
    }
    // The resolved path also reveals a link higher up. With /home/a linked to /data/a, lstat on
    // /home/a/.zolvane reports a plain directory, yet the resolved path differs and the notice is
    // raised. Case is folded so that a different spelling alone does not count as a link.
    const std::string target = Resolved(p_.home);
    if (S_ISLNK(st.st_mode) ||
        (!target.empty() && strutil::ToLower(pathx::Clean(target)) !=
                                strutil::ToLower(pathx::Clean(p_.home))))
      Note({"ssot.home_link", "", "ZOLVANE_HOME is a link to " + target,
            "the store, receipts and committed mode are written in the link target",
            "nothing to do when the target is the home you expect; otherwise point ZOLVANE_HOME "
            "at the real directory",
            "", ""});
    if (auto id = skillstore::IdentityOf(p_.home); !id.ok())
      Block({"ssot.home_identity", "",
             "the file identity of ZOLVANE_HOME cannot be read: " + id.error().Message(),
             "the skill store needs a stable directory identity for its journal and recovery; "
             "nothing was written",
             "move ZOLVANE_HOME to a local file system (not a network share or a WSL drive "
             "mount), then retry",
             kDryRunRetry, ""});
  }

  // Reads the documents that tell what earlier runs left behind: the committed mode, an unfinished
  // upgrade, open store journals and a rollback. Findings become issues, so one bad document does
  // not hide the next.
  void State() {
    // The directory check is skipped when the user's home is unknown, and no notice is raised when
    // ZOLVANE_HOME itself is that directory.
    if (const std::string user = env::UserHome(); !user.empty()) {
      const std::string dot = pathx::Join({user, ".zolvanes"});
      if (IsDir(dot) && !SamePath(dot, p_.home))
        Note({"home.zolvanes_present", "", "a ~/.zolvanes directory exists; it is not an Zolvane home",
              "nothing in it is read, migrated or merged; the canonical home stays " + p_.home,
              "if it holds data you need, move it yourself; set ZOLVANE_HOME only to point at a "
              "real Zolvane home",
              "", ""});
    }
    // Three outcomes: an unreadable document blocks, a missing one means no scope is committed and
    // stays silent, and a present one is copied into the result.
    auto doc = skillstore::ReadMode(p_.home);
    if (!doc.ok()) {
      Block({"mode.unreadable", "", "the committed store mode cannot be read: " + doc.error().Message(),
             "the upgrade cannot tell which scopes already use the store",
             "restore " + pathx::Join({p_.home, "state", "skill-store-mode.json"}) +
                 " from the latest checkpoint, or roll back",
             kDryRunRetry, kRollback});
    } else if (doc->has_value()) {
      // The scopes are kept twice: as typed values in committed, and as keys in CommittedMode,
      // which is the list ToJSON prints.
      r_.committed = (*doc)->Scopes;
      for (const skillstore::ModeScope& s : r_.committed) r_.CommittedMode.push_back(s.Key());
    }
    // A readable pending record takes precedence; PendingErr is looked at only when there is none.
    if (o_.Pending) {
      Note({"upgrade.resume", "",
            "an earlier SSOT upgrade did not finish; this run resumes it with checkpoint " +
                o_.Pending->CheckpointID,
            "scopes it already migrated are re-planned and stay unchanged; the rest are migrated "
            "now",
            "nothing to do; the store mode is committed once every scope is migrated and verified",
            "", ""});
      // A resumed run plans the recorded scopes, not the ones asked for now, so those left out are
      // named here with the command to run afterwards.
      if (!o_.Outside.empty())
        Note({"upgrade.resume_scopes", "",
              "this run resumes the scopes of the interrupted upgrade, not " +
                  strutil::Join(o_.Outside, ", "),
              "the scopes named here are not upgraded by this run",
              "once it finishes, run `zv update --ssot --yes` again from or for those scopes", "",
              ""});
    } else if (o_.PendingErr) {
      Block({"upgrade.pending_unreadable", "",
             "the record of an unfinished upgrade cannot be read: " + o_.PendingErr.Message(),
             "the upgrade cannot tell which checkpoint an earlier interrupted run took",
             "roll back to the pre-upgrade checkpoint, or remove " +
                 pathx::Join({p_.home, "state", "ssot-upgrade.pending.json"}) +
                 " after checking `zv backups list`",
             "", kRollback});
    }
    // Must come before the rollback part, which returns early and would otherwise leave the
    // journals unreported.
    Journals();
    auto journal = backups::ReadRollbackJournal();
    if (!journal.ok() || !journal->has_value()) return;
    // The retry command here is the rollback itself, since that has to finish before an upgrade
    // can be planned again.
    if ((*journal)->Status == "in_progress") {
      Block({"rollback.in_progress", "", "a rollback to v2 is still in progress",
             "upgrading now would race the restore of the pre-upgrade state",
             "finish the rollback first, then retry the upgrade", kRollback, ""});
      return;
    }
    // Any other status of an existing rollback journal counts as a hold. The flag and the
    // checkpoint id travel in the plan, outside the JSON result, for whoever applies it.
    p_.rollbackHeld = true;
    p_.rollbackCheckpoint = (*journal)->CheckpointID;
    Note({"rollback.hold", "",
          "this home was rolled back to v2 with checkpoint " + (*journal)->CheckpointID,
          "automatic updates stay off v3 while the hold lasts; applying this explicit upgrade "
          "releases the hold",
          "apply only if you want to return to v3", "", ""});
  }

  // Sorts interrupted store transactions into those that stop the upgrade and those a later apply
  // can recover by itself.
  void Journals() {
    // Without store state there are no journals to list, so a home that never used the store gets
    // no issue here.
    if (!skillstore::HasStoreState(p_.home)) return;
    auto list = skillstore::OpenJournals(p_.home);
    if (!list.ok()) {
      Block({"journal.unreadable", "", "skill store journals cannot be listed: " + list.error().Message(),
             "an interrupted store transaction could not be recovered safely",
             std::string("follow ") + kRunbook, kDryRunRetry, ""});
      return;
    }
    for (const skillstore::JournalStatus& j : *list) {
      // A journal that carries an error blocks just like one flagged for recovery; the remaining
      // ones are reported as notices.
      if (j.RecoveryRequired || j.Err)
        Block({"journal.recovery_required", "",
               fmt::format("skill store journal {} needs manual recovery", j.TxID),
               "the paths it lists cannot be changed until it is resolved; nothing was written",
               std::string("follow ") + kRunbook + ", then retry", kDryRunRetry, ""});
      else
        Note({"journal.pending", "",
              fmt::format("skill store journal {} ({}, {}) was left by an interrupted command",
                          j.TxID, j.Operation, j.State),
              "the installed skills may be uncommitted until it is recovered",
              "applying recovers it first, as every mutating command does; no choice is needed",
              "", ""});
    }
  }

  // Builds the scope of one project directory and decides whether it takes part. A directory that
  // does not is still returned, with status "skipped" and a reason, so that the report can show
  // why; the later steps test that status.
  SsotScope ProjectScope(const std::string& dir) {
    SsotScope s;
    s.Scope = "project";
    s.ProjectDir = pathx::Clean(dir);
    const std::string meta = pathx::Join({s.ProjectDir, ".zolvane"});
    if (!IsDir(s.ProjectDir)) {
      s.Status = "skipped";
      s.Reason = "project.stale_root: the project directory is missing";
    } else if (IsDir(meta) && SamePath(meta, p_.home)) {
      // Applies when the project directory is the parent of ZOLVANE_HOME, for example a user's
      // home folder. Its .zolvane would be planned a second time as a project although the global
      // scope already has it.
      s.Status = "skipped";
      s.Reason = "project.is_zolvane_home: this directory's .zolvane is ZOLVANE_HOME, which the "
                 "global scope covers";
    } else if (!IsDir(meta)) {
      s.Status = "skipped";
      s.Reason = "project.no_install: no Zolvane project install";
    }
    return s;
  }

  // Lists the scopes to plan. With use_pending and a pending record, they are the recorded ones in
  // recorded order, and the scope options are ignored. Otherwise the global scope comes first,
  // then the project directory unless Global is set, then the registered projects if AllProjects
  // is set.
  Result<std::vector<SsotScope>> Select(bool use_pending) {
    std::vector<SsotScope> out;
    if (use_pending && o_.Pending) {
      for (const skillstore::ModeScope& m : o_.Pending->Scopes) {
        if (m.Scope == "global") {
          SsotScope g;
          g.Scope = "global";
          out.push_back(g);
        } else {
          // The project is checked afresh, so one deleted since the interruption comes back as
          // skipped.
          out.push_back(ProjectScope(m.Root));
        }
      }
      return out;
    }
    SsotScope g;
    g.Scope = "global";
    out.push_back(g);
    if (!o_.Global && !o_.ProjectDir.empty()) out.push_back(ProjectScope(o_.ProjectDir));
    if (o_.AllProjects) {
      auto entries = projectregistry::ListFrom(ctx_, p_.home);
      // A home that never registered a project has no registry file.
      if (!entries.ok() && fsutil::IsNotExist(entries.error()))
        entries = std::vector<projectregistry::Entry>{};
      if (!entries.ok())
        return Errorf("update --ssot --all-projects: read the project registry: {}",
                      entries.error());
      for (const projectregistry::Entry& e : *entries) {
        // A relative entry would depend on the directory the command runs in, so it is noted and
        // passed over.
        if (!pathx::IsAbs(e.Dir)) {
          Note({"project.stale_root", "project " + e.Dir, "a registered project path is not absolute",
                "it is skipped", "re-register it with `zv projects add <dir>`", "", ""});
          continue;
        }
        SsotScope s = ProjectScope(e.Dir);
        // The current project is often registered too. Comparing with the scopes gathered so far
        // keeps it from being planned twice, and also drops repeated registry entries.
        bool dup = false;
        for (const SsotScope& have : out)
          dup = dup || skillstore::Same(have.ToModeScope(), s.ToModeScope());
        if (!dup) out.push_back(std::move(s));
      }
    }
    return out;
  }

  // Fills s.Kits from the folders adapters/<runtime>/<kit> below the home or the project's
  // .zolvane. Without an adapters folder the scope keeps an empty kit list, and a runtime folder
  // that cannot be listed is passed over.
  void DiscoverKits(SsotScope& s) {
    const std::string adapters = s.Scope == "global"
                                     ? pathx::Join({p_.home, "adapters"})
                                     : pathx::Join({s.ProjectDir, ".zolvane", "adapters"});
    auto runtimes = fsutil::ListDirFolders(adapters);
    if (!runtimes.ok()) return;
    std::vector<std::string> names = *runtimes;
    // Sorting the runtimes, and the kits below, keeps the order of records and notices the same
    // from run to run.
    std::sort(names.begin(), names.end());
    // A set, so a runtime with several kits gets one notice per scope instead of one per kit.
    std::set<std::string> unsupported;
    const auto& store = skillstore::StoreRuntimes();
    for (const std::string& runtime : names) {
      auto kits = fsutil::ListDirFolders(pathx::Join({adapters, runtime}));
      if (!kits.ok()) continue;
      std::vector<std::string> kit_names = *kits;
      std::sort(kit_names.begin(), kit_names.end());
      for (const std::string& folder : kit_names) {
        SsotKitRecord k;
        k.Runtime = runtime;
        k.Kit = folder;
        k.StoreSupported = std::find(store.begin(), store.end(), runtime) != store.end();
        // A record that cannot be read still leaves a kit entry under its folder name, since the
        // failure only raises a notice.
        if (Error e = ReadKitManifest(
                pathx::Join({adapters, runtime, folder, ".zolvane", "install-manifest.json"}), k))
          Note({"receipt.unreadable", s.Label(),
                fmt::format("the {} install record of {} cannot be read: {}", runtime, folder,
                            e.Message()),
                "the migration leaves the skills it would list as they are",
                fmt::format("refresh the kit with `zv kit refresh {}`, then re-run the upgrade",
                            folder),
                "", ""});
        // Plugin skills are not the store's to move, so the kit is marked unsupported even on a
        // runtime the store serves.
        if (k.DeliveryMode == "plugin") {
          k.StoreSupported = false;
          Note({"delivery.plugin", s.Label(),
                fmt::format("{} is delivered as a {} plugin", folder, runtime),
                "plugin skills ship inside the plugin and stay as they are",
                "nothing to do; reinstall the kit with native delivery if you want its skills in "
                "the store",
                "", ""});
        }
        // Looks the runtime up again instead of testing k.StoreSupported: a plugin kit has that
        // flag cleared, and its runtime would wrongly be reported as unsupported.
        if (std::find(store.begin(), store.end(), runtime) == store.end())
          unsupported.insert(runtime);
        s.Kits.push_back(std::move(k));
      }
    }
    for (const std::string& runtime : unsupported)
      Note({"runtime.ssot_unsupported", s.Label(),
            "the skill store does not project " + runtime + " skills yet",
            runtime + " kit installs stay legacy installs and keep working; they are reported as "
                      "skipped, not migrated",
            "nothing to do now; a later Zolvane release migrates them when the store supports " +
                runtime,
            "", ""});
  }

  // Copies the install record into k. Read, decode and shape errors return before k is touched, so
  // the caller's runtime and folder name survive. A missing file is no error and leaves version
  // and delivery mode empty.
  static Error ReadKitManifest(const std::string& path, SsotKitRecord& k) {
    auto data = fsutil::ReadFile(path);
    if (!data.ok()) return fsutil::IsNotExist(data.error()) ? Error() : data.error();
    ZV_ASSIGN_OR_RETURN(json::Value doc, json::Decode(*data));
    if (!doc.is_object()) return Error::New("the install record is not a JSON object");
    // The name inside the record replaces the folder name, but an empty or absent one does not.
    if (std::string kit = doc.GetString("kit"); !kit.empty()) k.Kit = kit;
    k.Version = doc.GetString("kit_version");
    std::string prov_cli, emit_cli;
    if (const json::Value* p = doc.Get("provenance"); p != nullptr && p->is_object()) {
      k.DeliveryMode = p->GetString("delivery_mode");
      prov_cli = p->GetString("emitted_by_cli");
    }
    if (const json::Value* e = doc.Get("last_emit"); e != nullptr && e->is_object())
      emit_cli = e->GetString("emitted_by_cli");
    // The last emit is the one shown. Both versions go into emittedBy, so a kit installed by 2.9.0
    // and emitted again by 3.0.1 still offers 2.9.0 to SsotFromVersion.
    k.EmittedByCLI = !emit_cli.empty() ? emit_cli : prov_cli;
    if (!prov_cli.empty()) k.emittedBy.push_back(prov_cli);
    if (!emit_cli.empty()) k.emittedBy.push_back(emit_cli);
    return {};
  }

  // Runs each scope's migration as a dry run and stores the report on the scope. A failure becomes
  // a blocker and the loop goes on, so one plan shows the trouble of all scopes.
  void PlanMigrations() {
    for (SsotScope& s : r_.Scopes) {
      if (s.Status == "skipped") continue;
      auto rep = skillstore::MigrateLegacySkills(ctx_, SsotMigrateOptions(p_.home, s, true));
      if (!rep.ok()) {
        Block(SsotMigrationIssue(rep.error(), s));
        continue;
      }
      // Has to read the report before the next line moves it away.
      if (rep->Changes.empty()) s.Status = "unchanged";
      s.Migration = std::move(*rep);
    }
  }

  const ctx::Context& ctx_;  // NOLINT(readability-identifier-naming)
  const SsotRunOptions& o_;  // NOLINT(readability-identifier-naming)
  SsotPlan& p_;  // NOLINT(readability-identifier-naming)
  SsotResult& r_;  // NOLINT(readability-identifier-naming)
};

// Starts from zero, so calling it again does not count twice. Scopes without a report, such as
// skipped ones or those whose dry run failed, add nothing.
void Summarise(SsotResult& r) {
  r.Summary = {};
  for (const SsotScope& s : r.Scopes) {
    if (!s.Migration) continue;
    r.Summary.Changed += static_cast<int64_t>(s.Migration->Changes.size());
    r.Summary.Unchanged += static_cast<int64_t>(s.Migration->Unchanged.size());
    r.Summary.Skipped += static_cast<int64_t>(s.Migration->Skipped.size());
  }
}

}  // namespace

// Gives the form in which skillstore::Same compares scopes; for the global scope the root stays
// empty.
skillstore::ModeScope SsotScope::ToModeScope() const {
  skillstore::ModeScope m;
  m.Scope = Scope;
  m.Root = ProjectDir;
  return m;
}

// Code, message, impact and resolution are always written; scope and the two commands appear only
// when set.
json::Value SsotIssue::ToJSON() const {
  json::Object o{{"code", Code}};
  if (!Scope.empty()) o.Set("scope", Scope);
  o.Set("message", Message);
  o.Set("impact", Impact);
  o.Set("resolution", Resolution);
  if (!RetryCommand.empty()) o.Set("retry_command", RetryCommand);
  if (!RollbackCommand.empty()) o.Set("rollback_command", RollbackCommand);
  return json::Value(std::move(o));
}

// Optional values are left out when empty, while lists such as scopes, kits, blockers and notices
// are written even when empty, so a reader can rely on them being there.
json::Value SsotResult::ToJSON() const {
  auto issues = [](const std::vector<SsotIssue>& list) {
    json::Array a;
    for (const SsotIssue& i : list) a.push_back(i.ToJSON());
    return json::Value(std::move(a));
  };
  json::Object o{{"schema", Schema}, {"mode", Mode}, {"resumed", Resumed}, {"ready", Ready},
                 {"zolvane_home", ZolvaneHome}};
  if (!FromVersion.empty()) o.Set("from_version", FromVersion);
  if (!TargetVersion.empty()) o.Set("target_version", TargetVersion);
  o.Set("committed_mode", Strings(CommittedMode));
  json::Array scopes;
  for (const SsotScope& s : Scopes) {
    json::Object so{{"scope", s.Scope}};
    if (!s.ProjectDir.empty()) so.Set("project_dir", s.ProjectDir);
    so.Set("status", s.Status);
    if (!s.Reason.empty()) so.Set("reason", s.Reason);
    so.Set("committed", s.Committed);
    json::Array kits;
    for (const SsotKitRecord& k : s.Kits) {
      json::Object ko{{"runtime", k.Runtime}, {"kit", k.Kit}};
      if (!k.Version.empty()) ko.Set("version", k.Version);
      if (!k.DeliveryMode.empty()) ko.Set("delivery_mode", k.DeliveryMode);
      if (!k.EmittedByCLI.empty()) ko.Set("emitted_by_cli", k.EmittedByCLI);
      ko.Set("store_supported", k.StoreSupported);
      kits.emplace_back(std::move(ko));
    }
    so.Set("kits", json::Value(std::move(kits)));
    // Present only for a scope that has a migration report.
    if (s.Migration) so.Set("migration", s.Migration->ToJSON());
    scopes.emplace_back(std::move(so));
  }
  o.Set("scopes", json::Value(std::move(scopes)));
  o.Set("blockers", issues(Blockers));
  o.Set("notices", issues(Notices));
  if (Checkpoint) {
    json::Object c{{"id", Checkpoint->ID}};
    if (!Checkpoint->Scope.empty()) c.Set("scope", Checkpoint->Scope);
    if (!Checkpoint->ArchiveSHA256.empty()) c.Set("archive_sha256", Checkpoint->ArchiveSHA256);
    c.Set("reused", Checkpoint->Reused);
    c.Set("verify_command", Checkpoint->VerifyCommand);
    c.Set("rollback_command", Checkpoint->RollbackCommand);
    o.Set("checkpoint", std::move(c));
  }
  if (NoPriorState) o.Set("no_prior_state", true);
  o.Set("summary", json::Value(json::Object{{"changed", Summary.Changed},
                                            {"unchanged", Summary.Unchanged},
                                            {"skipped", Summary.Skipped}}));
  if (!ReceiptPath.empty()) o.Set("receipt_path", ReceiptPath);
  o.Set("network", Network);
  // A start time never set equals the clock's epoch and would print as a date in 1970; the year
  // 0001 marks it as unset. Planning leaves it unset.
  o.Set("started_at", StartedAt == std::chrono::system_clock::time_point{}
                          ? std::string("0001-01-01T00:00:00Z")
                          : timefmt::FormatRFC3339Nano(StartedAt));
  o.Set("next_steps", Strings(NextSteps));
  return json::Value(std::move(o));
}

// The global scope has no project folder, so the working directory stands in, or "/" when that
// cannot be read.
std::string SsotScopeProjectDir(const SsotScope& scope) {
  if (scope.Scope == "project") return scope.ProjectDir;
  const std::string wd = Getwd();
  return wd.empty() ? std::string("/") : pathx::Clean(wd);
}

// The returned function keeps its own copies of both arguments and so may outlive the call that
// made it. Runtimes whose adapter defines no store skills root give an error, not an empty path.
std::function<Result<std::string>(const std::string&)> AdapterSkillsRoot(bool global,
                                                                        std::string project) {
  return [global, project = std::move(project)](const std::string& runtime) -> Result<std::string> {
    auto root = framework::BehaviourOf(runtime).store_skills_root;
    if (root == nullptr) return Errorf("{} has no native skills root", runtime);
    return root(global, project);
  };
}

// Scope name, project folder and skills roots all derive from the one scope, so a dry run and a
// real run built here differ only in the DryRun flag.
skillstore::MigrateOptions SsotMigrateOptions(const std::string& home, const SsotScope& scope,
                                              bool dry_run) {
  skillstore::MigrateOptions m;
  m.Home = home;
  m.ProjectDir = SsotScopeProjectDir(scope);
  m.Scope = scope.Scope;
  m.DryRun = dry_run;
  m.Root = AdapterSkillsRoot(scope.Scope == "global", m.ProjectDir);
  return m;
}

// Turns a migration error into an issue for its scope. The store's own error code is kept where
// there is one, and it selects the advice; an error without a code becomes "migration.failed" with
// the general advice.
SsotIssue SsotMigrationIssue(const Error& err, const SsotScope& scope) {
  std::string code = skillstore::CodeOf(err);
  if (code.empty()) code = "migration.failed";
  std::string resolution =
      "fix the cause the message names, then retry; scopes that already migrated stay migrated";
  if (code == "lock.unsupported")
    resolution = "move ZOLVANE_HOME to a local file system that supports file locks, then retry";
  else if (code == "target.link_refused")
    resolution = "replace the link inside the skills root with a real directory, then retry";
  else if (code == "target.path_too_long")
    resolution = "enable Windows long paths or use a shorter ZOLVANE_HOME or project path, then "
                 "retry";
  else if (code == "journal.recovery_required")
    resolution = std::string("follow ") + kRunbook + ", then retry";
  return {code, scope.Label(), err.Message(),
          "this scope was not migrated; its legacy installs keep working and no store mode was "
          "committed",
          resolution, "zv update --ssot --yes", kRollback};
}

// Takes what lies between the leading letter and the first separator of the canonical form: for
// v2.4.1 the dot is at index 2, so one character is taken and the result is "v2". An invalid
// version gives an empty string.
std::string SsotMajor(const std::string& version) {
  const std::string v = versioncmp::Canonical(version);
  if (!versioncmp::IsValid(v)) return "";
  return "v" + v.substr(1, v.find_first_of(".-+") - 1);
}

// Picks the version the home is upgraded from: the highest v2 version found on any kit, and only
// without one the highest of all. With 3.0.1 and 2.9.0 present the answer is 2.9.0. It is empty
// when no kit names a valid version.
std::string SsotFromVersion(const std::vector<SsotScope>& scopes) {
  std::string best_v2, best_any;
  // An empty best loses to any candidate, so the first valid one is always taken.
  auto better = [](const std::string& a, const std::string& b) {
    return b.empty() || versioncmp::Compare(a, b) > 0;
  };
  for (const SsotScope& s : scopes) {
    for (const SsotKitRecord& k : s.Kits) {
      std::vector<std::string> cands = {k.EmittedByCLI};
      cands.insert(cands.end(), k.emittedBy.begin(), k.emittedBy.end());
      for (std::string c : cands) {
        c = std::string(strutil::TrimSpace(c));
        // The prefix is dropped so that v2.9.0 and 2.9.0 compare and print alike.
        if (!c.empty() && c[0] == 'v') c.erase(0, 1);
        if (c.empty() || !versioncmp::IsValid(c)) continue;
        if (SsotMajor(c) == "v2" && better(c, best_v2)) best_v2 = c;
        if (better(c, best_any)) best_any = c;
      }
    }
  }
  return !best_v2.empty() ? best_v2 : best_any;
}

// Runs the planner's steps in order. An error is returned only when the home cannot be resolved or
// Select fails; what the other steps find comes back as issues in a plan.
Result<SsotPlan> PlanSSOTUpgrade(const ctx::Context& ctx, const SsotRunOptions& opts) {
  auto home = skillstore::ModeHome();
  if (!home.ok()) return Errorf("update --ssot: resolve ZOLVANE_HOME: {}", home.error());
  SsotPlan p;
  p.home = *home;
  p.result.ZolvaneHome = *home;
  p.result.TargetVersion = opts.CLIVersion;
  p.result.Resumed = opts.Pending.has_value();
  Planner pl(ctx, opts, p);
  pl.Host();
  pl.State();
  ZV_ASSIGN_OR_RETURN(std::vector<SsotScope> scopes, pl.Select(true));
  for (SsotScope& s : scopes) {
    if (s.Status == "skipped") continue;
    pl.DiscoverKits(s);
    // The global scope needs no check here, since Host has already tested the home path.
    if (s.Scope == "project") pl.CheckPath(s.Label(), s.ProjectDir);
  }
  // The scopes must be in the result before the next steps, which read them from there.
  p.result.Scopes = std::move(scopes);
  p.result.FromVersion = SsotFromVersion(p.result.Scopes);
  // Dry runs are left out once something blocks, so such a plan has no migration reports and its
  // summary stays zero.
  if (p.result.Blockers.empty()) pl.PlanMigrations();
  // Evaluated after the dry runs, because they can add blockers of their own.
  p.result.Ready = p.result.Blockers.empty();
  Summarise(p.result);
  return p;
}

// Returns the labels of the scopes the current options ask for that the pending record does not
// cover; skipped ones are left out. Without a pending record, all the remaining ones are returned.
Result<std::vector<std::string>> SsotScopesOutsidePending(const ctx::Context& ctx,
                                                          const std::string& home,
                                                          const SsotRunOptions& opts) {
  // Select may raise notices; they land in this throwaway plan and are dropped with it. It needs
  // nothing from the plan but the home.
  SsotPlan scratch;
  scratch.home = home;
  Planner pl(ctx, opts, scratch);
  ZV_ASSIGN_OR_RETURN(std::vector<SsotScope> fresh, pl.Select(false));
  std::vector<std::string> out;
  for (const SsotScope& s : fresh) {
    if (s.Status == "skipped") continue;
    bool covered = false;
    if (opts.Pending)
      for (const skillstore::ModeScope& m : opts.Pending->Scopes)
        covered = covered || skillstore::Same(m, s.ToModeScope());
    if (!covered) out.push_back(s.Label());
  }
  return out;
}

}  // namespace zv::kitupdate
