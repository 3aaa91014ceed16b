/*
 * Runs checkpoint restores against real files, symlinks and SQLite databases in a fixture home.
 * Most tests follow one path: RestoreHome writes the recorded state, Create captures it, the test
 * changes the live files or the environment, and RestoreCheckpoint runs with Real or Dry options.
 * The outcome is read from the files, the returned error code and the counters in the result.
 * Several tests depend on the stage folder ".restore-" plus the id, which a stopped run leaves
 * behind and a later run resumes from. Others hold a lock or lease, remove the key, or move a root
 * to see which check refuses first.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "state/backups/checkpoint_create.h"
#include "state/backups/checkpoint_key.h"
#include "state/backups/checkpoint_restore.h"
#include "state/backups/util.h"
#include "state/operationalstore/store.h"
#include "support/backups_fixture.h"
#include "support/scoped_env.h"

namespace zv::backups {
namespace {

using namespace zv::backups::testing;

// A home with a product home, a Claude Code home and a Codex home, each
// holding a few files, and a checkpoint of it.
class RestoreHome {
 public:
  // Points CODEX_HOME into the fixture and unsets the other home variables, so settings of the
  // machine running the tests cannot bring further roots into the checkpoint.
  RestoreHome() {
    env_.Set("CODEX_HOME", home_.path() + "/.codex");
    for (const char* v : {"ZOLVANE_CURSOR_HOME", "DSH_HOME", "GROK_HOME", "ZOLVANE_OMP_HOME",
                          "OMP_HOME", "PI_CODING_AGENT_DIR", "ZOLVANE_PI_HOME"})
      env_.Unset(v);
    WriteFile(z() + "/config.yaml", "recorded config\n");
    WriteFile(z() + "/kits/a/kit.yaml", "name: a\n");
    WriteFile(home_.claude() + "/CLAUDE.md", "recorded claude\n");
    WriteFile(home_.path() + "/.codex/AGENTS.md", "recorded codex\n");
    // The link target is relative and is recorded as text. ADD_FAILURE is used because a fatal
    // ASSERT cannot be used in a constructor.
    if (::symlink("kits/a/kit.yaml", (z() + "/current-kit").c_str()) != 0) ADD_FAILURE();
  }
  std::string z() const { return home_.zolvane(); }
  const Home& home() const { return home_; }
  std::string Checkpoints() const { return home_.backups() + "/checkpoints"; }

  // Returns an empty id if the capture fails, after recording the failure. The call does not stop
  // the test, so a caller that needs the id must check it.
  std::string Create(const std::string& purpose = "manual") {
    CheckpointOptions opts;
    opts.Purpose = purpose;
    opts.Yes = true;
    auto receipt = CreateCheckpoint(Bg(), opts);
    EXPECT_TRUE(receipt.ok()) << (receipt.ok() ? "" : receipt.error().Message());
    return receipt.ok() ? receipt->GetString("id") : "";
  }

  // Gives tests write access to the environment, so that they can move CODEX_HOME after the
  // capture.
  zv::testing::ScopedEnv& env() { return env_; }

 private:
  // Declared before env_, so it is destroyed after it: the home still exists while the environment
  // that points into it is taken down.
  Home home_;
  zv::testing::ScopedEnv env_;
};

// An error of another type, or no checkpoint error at all, gives an empty string, which matches
// none of the codes expected here.
std::string CodeOf(const Error& e) {
  const CheckpointError* ce = AsCheckpointError(e);
  return ce ? ce->Code : "";
}

// Asks for extras to be removed as well, but this takes effect only under roots restored in exact
// mode; overlay roots keep theirs.
CheckpointRestoreOptions Real() {
  CheckpointRestoreOptions o;
  o.RemoveExtras = true;
  return o;
}

// The same choices as Real, so that a dry run predicts what the real run would do, removals
// included.
CheckpointRestoreOptions Dry() {
  CheckpointRestoreOptions o;
  o.DryRun = true;
  o.RemoveExtras = true;
  return o;
}

TEST(CheckpointRestore, PutsACreatedCheckpointBack) {
  RestoreHome h;
  std::string id = h.Create();
  ASSERT_FALSE(id.empty());
  // The changes cover the main cases: an edited file, a deleted file, a deleted symlink, and new
  // files under an exact root and under an overlay root.
  WriteFile(h.z() + "/config.yaml", "changed since the capture\n");
  ::unlink((h.z() + "/kits/a/kit.yaml").c_str());
  ::unlink((h.z() + "/current-kit").c_str());
  WriteFile(h.z() + "/kits/b/kit.yaml", "created after the capture\n");
  WriteFile(h.home().claude() + "/extra.md", "overlay extra\n");

  CheckpointRestoreResult r;
  Error e = RestoreCheckpoint(Bg(), id, Real(), &r);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(ReadFile(h.z() + "/config.yaml"), "recorded config\n");
  EXPECT_EQ(ReadFile(h.z() + "/kits/a/kit.yaml"), "name: a\n");
  EXPECT_EQ(Tree(h.z())["current-kit"], "-> kits/a/kit.yaml");
  EXPECT_FALSE(Exists(h.z() + "/kits/b"));  // exact root: the extra and its folder go
  EXPECT_TRUE(Exists(h.home().claude() + "/extra.md"));  // overlay root: kept
  // The three are config.yaml, kits/a/kit.yaml and the symlink current-kit. Files that still match
  // the capture are not counted.
  EXPECT_EQ(r.Written, 3);
  // Just the file kits/b/kit.yaml counts. Its folder, left empty, goes too but adds nothing to the
  // number.
  EXPECT_EQ(r.Removed, 1);
  EXPECT_FALSE(r.Resumed);
  // A successful run clears its stage, while the checkpoint itself stays and can be restored
  // again.
  EXPECT_FALSE(Exists(h.Checkpoints() + "/.restore-" + id));
  EXPECT_TRUE(IsCheckpoint(id));
}

// Returns -1 if the database cannot be opened or queried, so a failure cannot pass for an empty
// table.
int RowsOf(const std::string& path) {
  sqlite3* db = nullptr;
  int rows = -1;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK)
    sqlite3_exec(
        db, "SELECT count(*) FROM t;",
        [](void* out, int, char** v, char**) {
          *static_cast<int*>(out) = std::atoi(v[0]);
          // Zero tells SQLite to go on; another value would abort the query.
          return 0;
        },
        &rows, nullptr);
  // Runs after a failed open too, because SQLite usually hands out a handle that still has to be
  // closed.
  sqlite3_close(db);
  return rows;
}

// Opens and closes its own connection on each call, so no SQLite lock of the test is left when the
// restore replaces the file.
void Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(CheckpointRestore, PutsADatabaseBackWithoutItsStaleSidecars) {
  RestoreHome h;
  std::string db = h.z() + "/operational/store.db";
  ASSERT_FALSE(fsutil::MkdirAll(h.z() + "/operational", 0700));
  Exec(db, "CREATE TABLE t(x TEXT); INSERT INTO t VALUES('recorded');");
  std::string id = h.Create();
  Exec(db, "INSERT INTO t VALUES('later'); INSERT INTO t VALUES('later too');");
  WriteFile(db + "-journal", "a stale journal of the live file");
  // One recorded row plus the two added later. The restore has to bring the count back to 1.
  ASSERT_EQ(RowsOf(db), 3);
  CheckpointRestoreResult r;
  Error e = RestoreCheckpoint(Bg(), id, Real(), &r);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(r.Databases, 1);
  EXPECT_FALSE(Exists(db + "-journal"));
  EXPECT_EQ(RowsOf(db), 1);
}

TEST(CheckpointRestore, HoldsTheOperationalStoreLeaseWhileItReplacesTheStore) {
  RestoreHome h;
  std::string db = h.z() + "/operational/store.db";
  ASSERT_FALSE(fsutil::MkdirAll(h.z() + "/operational", 0700));
  Exec(db, "CREATE TABLE t(x TEXT); INSERT INTO t VALUES('recorded');");
  std::string id = h.Create();
  Exec(db, "INSERT INTO t VALUES('later');");
  // A reader of the store keeps the restore's exclusive lease out.
  auto reader = operationalstore::HoldLease(Bg(), h.z(), std::chrono::seconds(1), true);
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  // Calling the held lease gives it back. This has to happen before the next one is taken, since
  // the first was asked for with true and the second with false.
  ASSERT_FALSE((*reader)());
  auto shared = operationalstore::HoldLease(Bg(), h.z(), std::chrono::seconds(1), false);
  ASSERT_TRUE(shared.ok()) << shared.error().Message();
  CheckpointRestoreResult r;
  Error e = RestoreCheckpoint(Bg(), id, Real(), &r);
  // The lease taken with false is still held here, so the restore must fail with the store's busy
  // error.
  ASSERT_TRUE(e);
  EXPECT_TRUE(errors::Is(e, operationalstore::ErrStoreBusy())) << e.Message();
  // Both rows are still there: the refusal came before the database was replaced.
  EXPECT_EQ(RowsOf(db), 2);
  // Once the lease is given back, the same call succeeds, so the lease was the only obstacle.
  ASSERT_FALSE((*shared)());
  ASSERT_FALSE(RestoreCheckpoint(Bg(), id, Real(), &r));
  EXPECT_EQ(RowsOf(db), 1);
}

TEST(CheckpointRestore, DryRunChangesNothing) {
  RestoreHome h;
  std::string id = h.Create();
  WriteFile(h.z() + "/config.yaml", "changed since the capture\n");
  WriteFile(h.z() + "/extra.txt", "extra\n");
  // Takes in the whole fixture home, backups folder included, so a stage left by the dry run would
  // show up as a difference too.
  auto before = Tree(h.home().path());
  CheckpointRestoreResult r;
  Error e = RestoreCheckpoint(Bg(), id, Dry(), &r);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(Tree(h.home().path()), before);
  EXPECT_TRUE(r.DryRun);
  // The counters report what a real run would do: config.yaml would be written and extra.txt
  // removed.
  EXPECT_EQ(r.Written, 1);
  EXPECT_EQ(r.Removed, 1);
  std::vector<std::string> affected;
  for (const RestoreTarget& t : r.affected) affected.push_back(t.root + "/" + t.rel);
  // Sorted here so that the comparison does not depend on the order in which the restore lists its
  // targets.
  std::sort(affected.begin(), affected.end());
  EXPECT_EQ(affected,
            (std::vector<std::string>{"zolvane-home/config.yaml", "zolvane-home/extra.txt"}));
}

TEST(CheckpointRestore, SafetyCheckpointHoldsWhatTheRestoreChanges) {
  RestoreHome h;
  std::string id = h.Create();
  WriteFile(h.z() + "/config.yaml", "the user's newer config\n");
  CheckpointOptions safety;
  safety.Label = "before recover " + id;
  safety.Purpose = "pre-rollback";
  safety.Yes = true;
  // Captures the current state before the restore, given the id to be restored so that the capture
  // can be checked against what that restore would change.
  auto receipt = CaptureRestoreSafetyCheckpoint(Bg(), id, {}, safety);
  ASSERT_TRUE(receipt.ok()) << receipt.error().Message();
  std::string safety_id = receipt->GetString("id");
  CheckpointRestoreOptions opts = Real();
  opts.SafetyCheckpoint = safety_id;
  // This file is newer than the safety checkpoint, so nothing holds a copy of it. As an extra
  // under an exact root it would normally be removed.
  WriteFile(h.z() + "/after-safety.txt", "created after the safety checkpoint\n");
  CheckpointRestoreResult r;
  ASSERT_FALSE(RestoreCheckpoint(Bg(), id, opts, &r));
  EXPECT_EQ(ReadFile(h.z() + "/config.yaml"), "recorded config\n");
  // With SafetyCheckpoint set, an extra that the safety checkpoint does not hold is kept and named
  // in a warning, because removing it could not be undone.
  EXPECT_TRUE(Exists(h.z() + "/after-safety.txt"));
  ASSERT_FALSE(r.Warnings.empty());
  EXPECT_NE(r.Warnings.back().find("created after the safety checkpoint " + safety_id), std::string::npos)
      << r.Warnings.back();

  // The safety checkpoint undoes the restore.
  CheckpointRestoreResult undo;
  // The safety checkpoint is restored like any other, here without naming a further safety
  // checkpoint.
  ASSERT_FALSE(RestoreCheckpoint(Bg(), safety_id, Real(), &undo));
  EXPECT_EQ(ReadFile(h.z() + "/config.yaml"), "the user's newer config\n");
}

TEST(CheckpointRestore, ASafetyCheckpointThatMissesAPathIsRefusedAndDropped) {
  RestoreHome h;
  std::string id = h.Create();
  // An extra the restore would remove but no checkpoint can hold.
  ASSERT_EQ(::mkfifo((h.z() + "/pipe").c_str(), 0600), 0);
  WriteFile(h.z() + "/config.yaml", "changed\n");
  // Listed before the attempt, so that the later comparison shows whether the refused capture left
  // a checkpoint or a key behind.
  auto before = Names(h.Checkpoints());
  auto keys = Names(h.Checkpoints() + "/.keys");
  CheckpointOptions safety;
  safety.Purpose = "pre-rollback";
  safety.Yes = true;
  auto receipt = CaptureRestoreSafetyCheckpoint(Bg(), id, {}, safety);
  ASSERT_FALSE(receipt.ok());
  EXPECT_EQ(CodeOf(receipt.error()), "checkpoint.safety_incomplete");
  // Names the pipe but not config.yaml: that file changed as well, but the safety checkpoint could
  // hold it.
  EXPECT_EQ(receipt.error().Message(), "backups: the safety checkpoint does not cover 1 path(s) "
                                       "the restore of " +
                                           id + " would change: zolvane-home/pipe");
  // The incomplete capture is dropped along with its key, so it cannot be mistaken later for a
  // usable safety checkpoint.
  EXPECT_EQ(Names(h.Checkpoints()), before);
  EXPECT_EQ(Names(h.Checkpoints() + "/.keys"), keys);
  EXPECT_EQ(ReadFile(h.z() + "/config.yaml"), "changed\n");
  EXPECT_TRUE(Exists(h.z() + "/pipe"));
}

TEST(CheckpointRestore, TheSafetyCheckpointsRetentionKeepsTheCheckpointBeingRestored) {
  RestoreHome h;
  std::string old_id = h.Create();
  WriteFile(h.z() + "/config.yaml", "second\n");
  std::string newer = h.Create();
  // An earlier checkpoint with the same purpose as the one to come, so that retention has several
  // candidates when the next capture is made.
  std::string earlier_safety = h.Create("pre-rollback");
  ASSERT_TRUE(IsCheckpoint(old_id) && IsCheckpoint(newer) && IsCheckpoint(earlier_safety));
  CheckpointOptions safety;
  safety.Purpose = "pre-rollback";
  safety.Yes = true;
  // Creating a checkpoint can prune older ones. Passing old_id protects it, although it is the
  // oldest here; without that the restore below could lose its own source.
  auto receipt = CaptureRestoreSafetyCheckpoint(Bg(), old_id, {}, safety);
  ASSERT_TRUE(receipt.ok()) << receipt.error().Message();
  EXPECT_TRUE(IsCheckpoint(old_id));
  CheckpointRestoreOptions opts = Real();
  opts.SafetyCheckpoint = receipt->GetString("id");
  CheckpointRestoreResult r;
  Error e = RestoreCheckpoint(Bg(), old_id, opts, &r);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(ReadFile(h.z() + "/config.yaml"), "recorded config\n");
}

TEST(CheckpointRestore, ARootThatResolvesElsewhereIsRefusedUnlessAllowed) {
  RestoreHome h;
  std::string id = h.Create();
  std::string recorded = h.home().path() + "/.codex";
  WriteFile(recorded + "/AGENTS.md", "changed\n");
  // The root was recorded as ".codex", but the environment now resolves it to another folder. The
  // restore refuses by default, since either place could be the one meant.
  h.env().Set("CODEX_HOME", h.home().path() + "/elsewhere");
  CheckpointRestoreResult r;
  Error e = RestoreCheckpoint(Bg(), id, Real(), &r);
  EXPECT_EQ(CodeOf(e), "checkpoint.stale_root");
  EXPECT_EQ(e.Message(), "backups: checkpoint root rt-codex (" + recorded + ") now resolves to " +
                             h.home().path() + "/elsewhere");
  EXPECT_EQ(ReadFile(recorded + "/AGENTS.md"), "changed\n");

  CheckpointRestoreOptions opts = Real();
  // Roots are allowed by key, not by path. The files then go to the recorded folder and not to the
  // one that CODEX_HOME names now, as the last two checks show.
  opts.AllowRoots = {"rt-codex"};
  ASSERT_FALSE(RestoreCheckpoint(Bg(), id, opts, &r));
  EXPECT_EQ(ReadFile(recorded + "/AGENTS.md"), "recorded codex\n");
  EXPECT_FALSE(Exists(h.home().path() + "/elsewhere/AGENTS.md"));
}

TEST(CheckpointRestore, AMissingKeyNeedsConfirmationAndMatchingRoots) {
  RestoreHome h;
  std::string id = h.Create();
  auto key = CheckpointKeyPath(id);
  ASSERT_TRUE(key.ok());
  // Deletes just the key. The manifest and archive stay intact, so what is lost is the means to
  // check the manifest's MAC.
  ASSERT_EQ(::unlink(key->c_str()), 0);
  WriteFile(h.z() + "/config.yaml", "changed\n");

  CheckpointRestoreResult dry;
  // A dry run goes ahead without confirmation because it writes nothing, but it has to warn about
  // the missing key.
  ASSERT_FALSE(RestoreCheckpoint(Bg(), id, Dry(), &dry));
  ASSERT_FALSE(dry.Warnings.empty());
  EXPECT_EQ(dry.Warnings[0],
            "the checkpoint key is missing: its manifest cannot be authenticated, so only roots "
            "matching this environment are restored");

  // The same request as a real run is refused until Confirmed is set, and config.yaml is left as
  // it was.
  CheckpointRestoreResult r;
  Error e = RestoreCheckpoint(Bg(), id, Real(), &r);
  EXPECT_EQ(CodeOf(e), "checkpoint.unauthenticated");
  EXPECT_EQ(e.Message(), "backups: checkpoint " + id + " cannot be authenticated: its key is missing");
  EXPECT_EQ(ReadFile(h.z() + "/config.yaml"), "changed\n");

  // Confirmed: restored, but a root that moved cannot be allowed in.
  CheckpointRestoreOptions opts = Real();
  opts.Confirmed = true;
  h.env().Set("CODEX_HOME", h.home().path() + "/elsewhere");
  opts.AllowRoots = {"rt-codex"};
  e = RestoreCheckpoint(Bg(), id, opts, &r);
  // AllowRoots has no effect without the key. The recorded path comes from a manifest that cannot
  // be authenticated, so confirmation alone must not send files to a place the environment does
  // not name.
  EXPECT_EQ(CodeOf(e), "checkpoint.unauthenticated");
  // With the root back where it was recorded, the same options succeed, so the moved root was what
  // the run above was refused for.
  h.env().Set("CODEX_HOME", h.home().path() + "/.codex");
  ASSERT_FALSE(RestoreCheckpoint(Bg(), id, opts, &r));
  EXPECT_EQ(ReadFile(h.z() + "/config.yaml"), "recorded config\n");
}

TEST(CheckpointRestore, SealedSecretsNeedTheKeyOrSkipSecrets) {
  RestoreHome h;
  // A .env file is treated as a secret and sealed at capture, so its content cannot be read back
  // without the key.
  WriteFile(h.z() + "/kits/a/.env", "recorded secret");
  std::string id = h.Create();
  WriteFile(h.z() + "/kits/a/.env", "live secret");
  WriteFile(h.z() + "/config.yaml", "changed\n");
  auto key = CheckpointKeyPath(id);
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(::unlink(key->c_str()), 0);

  CheckpointRestoreResult r;
  // Even a dry run fails here, unlike the case without sealed files, where it only warns.
  EXPECT_EQ(CodeOf(RestoreCheckpoint(Bg(), id, Dry(), &r)), "checkpoint.key_missing");
  CheckpointRestoreOptions opts = Real();
  // Skipping secrets removes the need to unseal. Confirmed is needed as well, because the manifest
  // still cannot be authenticated without the key.
  opts.SkipSecrets = true;
  opts.Confirmed = true;
  Error e = RestoreCheckpoint(Bg(), id, opts, &r);
  ASSERT_FALSE(e) << e.Message();
  // The skipped secret keeps its live content and is not deleted, while the ordinary file is
  // restored in the same run.
  EXPECT_EQ(ReadFile(h.z() + "/kits/a/.env"), "live secret");
  EXPECT_EQ(ReadFile(h.z() + "/config.yaml"), "recorded config\n");
  EXPECT_EQ(r.SecretsSkipped, 1);
  EXPECT_EQ(r.Warnings.back(),
            "1 sealed file(s) were not restored and keep their current contents (checkpoint key "
            "missing or --skip-secrets): " +
                h.z() + "/kits/a/.env");
}

TEST(CheckpointRestore, AManifestWithoutMACNeedsNoKey) {
  RestoreHome h;
  std::string id = h.Create();
  std::string manifest = h.Checkpoints() + "/" + id + "/checkpoint.json";
  json::Value doc = *json::Decode(ReadFile(manifest));
  json::Object stripped;
  // Copies the members in their order and leaves out "mac", then writes the document with the
  // indentation and final line feed that a manifest file has.
  for (const auto& [k, v] : doc.as_object())
    if (k != "mac") stripped.Set(k, v);
  json::EncodeOptions enc;
  enc.indent = "  ";
  enc.trailing_newline = true;
  WriteFile(manifest, json::Encode(json::Value(std::move(stripped)), enc));
  ASSERT_EQ(::unlink(CheckpointKeyPath(id)->c_str()), 0);
  std::string recorded = h.home().path() + "/.codex";
  WriteFile(recorded + "/AGENTS.md", "changed\n");
  h.env().Set("CODEX_HOME", h.home().path() + "/elsewhere");
  CheckpointRestoreOptions opts = Real();
  opts.AllowRoots = {"rt-codex"};  // honoured: the manifest counts as trusted
  CheckpointRestoreResult r;
  Error e = RestoreCheckpoint(Bg(), id, opts, &r);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(ReadFile(recorded + "/AGENTS.md"), "recorded codex\n");
  // No warning about the key appears, unlike in the run where the manifest still carries its MAC.
  EXPECT_TRUE(r.Warnings.empty());
}

TEST(CheckpointRestore, AProjectNoLongerRegisteredNeedsATrustedManifest) {
  RestoreHome h;
  std::string project = h.home().path() + "/work/app";
  WriteFile(project + "/.claude/settings.local.json.bak", "recorded project\n");
  WriteFile(project + "/AGENTS.md", "recorded agents\n");
  CheckpointOptions opts;
  opts.Purpose = "manual";
  // The project is passed to this capture alone and is not registered anywhere, so the restore
  // later meets a project root that the current configuration does not know.
  opts.Projects = {project};
  opts.Yes = true;
  auto receipt = CreateCheckpoint(Bg(), opts);
  ASSERT_TRUE(receipt.ok()) << receipt.error().Message();
  std::string id = receipt->GetString("id");
  WriteFile(project + "/AGENTS.md", "changed\n");

  CheckpointRestoreResult r;
  // With the key present the manifest can be authenticated, and its recorded path is accepted
  // although the project is not configured.
  ASSERT_FALSE(RestoreCheckpoint(Bg(), id, Real(), &r));
  EXPECT_EQ(ReadFile(project + "/AGENTS.md"), "recorded agents\n");

  WriteFile(project + "/AGENTS.md", "changed\n");
  ASSERT_EQ(::unlink(CheckpointKeyPath(id)->c_str()), 0);
  CheckpointRestoreOptions confirmed = Real();
  // Confirmation is not enough for this root: with no key and no configured project, nothing
  // vouches for the recorded path.
  confirmed.Confirmed = true;
  Error e = RestoreCheckpoint(Bg(), id, confirmed, &r);
  EXPECT_EQ(CodeOf(e), "checkpoint.unauthenticated");
  // Matches from the project's path onwards and leaves the start of the message open.
  EXPECT_NE(e.Message().find("(" + project + ") is no longer configured, and the manifest "
                             "cannot be authenticated (key missing)"),
            std::string::npos)
      << e.Message();
  EXPECT_EQ(ReadFile(project + "/AGENTS.md"), "changed\n");
}

TEST(CheckpointRestore, SkippedSecretsAreNamedUpToACap) {
  RestoreHome h;
  // Starting at 1000 keeps the numbers at four digits, so sorting the names as text gives the same
  // order as counting: 1000.key to 1229.key.
  for (int i = 0; i < 230; ++i) WriteFile(h.z() + "/keys/" + std::to_string(1000 + i) + ".key", "k");
  std::string id = h.Create();
  // A dry run, hence the wording "would not be restored" in the expected warning.
  CheckpointRestoreOptions opts = Dry();
  opts.SkipSecrets = true;
  CheckpointRestoreResult r;
  Error e = RestoreCheckpoint(Bg(), id, opts, &r);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(r.SecretsSkipped, 230);
  ASSERT_FALSE(r.Warnings.empty());
  const std::string& w = r.Warnings.back();
  EXPECT_EQ(w.rfind("230 sealed file(s) would not be restored and would keep their current "
                    "contents (checkpoint key missing or --skip-secrets): " +
                        h.z() + "/keys/1000.key, ",
                    0),
            0u)
      << w;
  // The counter reports all 230, but the text names at most 200: 1000.key to 1199.key, with the
  // remaining 30 given as a number.
  EXPECT_TRUE(strutil::HasSuffix(w, "/keys/1199.key and 30 more")) << w;
}

TEST(CheckpointRestore, ARealRunWaitsForTheSnapshotRegistryADryRunDoesNot) {
  RestoreHome h;
  std::string id = h.Create();
  WriteFile(h.z() + "/config.yaml", "changed\n");
  // Held until the end of the test, so the registry is busy for both runs below.
  auto held = AcquireNamedLock(kRegistryLockName);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  CheckpointRestoreResult dry;
  // The dry run finishes while the lock is held and still gives a full count, so it does not need
  // the registry.
  ASSERT_FALSE(RestoreCheckpoint(Bg(), id, Dry(), &dry));
  EXPECT_EQ(dry.Written, 1);
  CheckpointRestoreResult r;
  Error e = RestoreCheckpoint(Bg(), id, Real(), &r);
  const CheckpointError* ce = AsCheckpointError(e);
  ASSERT_NE(ce, nullptr) << e.Message();
  // The real run gives up with an error that can be retried, and no stage folder is left behind.
  EXPECT_EQ(ce->Code, "checkpoint.lock_busy");
  EXPECT_EQ(e.Message().rfind("backups: snapshot registry busy: ", 0), 0u) << e.Message();
  EXPECT_EQ(ce->Remediation, std::vector<std::string>{"Another backup, restore or prune is "
                                                      "running; wait for it to finish and retry."});
  EXPECT_EQ(ReadFile(h.z() + "/config.yaml"), "changed\n");
  EXPECT_FALSE(Exists(h.Checkpoints() + "/.restore-" + id));
}

TEST(CheckpointRestore, AnotherHomeOrSystemIsRefusedBeforeAnyLock) {
  RestoreHome h;
  std::string id = h.Create();
  std::string manifest = h.Checkpoints() + "/" + id + "/checkpoint.json";
  std::string original = ReadFile(manifest);
  // Another holder has the checkpoint lock throughout, yet the expected error is about the system
  // or the home and not about a busy lock.
  auto held = AcquireNamedLock(kCheckpointLockName);
  ASSERT_TRUE(held.ok());
  struct Case {
    std::string from, to, message;
  } cases[] = {
      {"\"goos\": \"linux\"", "\"goos\": \"plan9\"",
       "backups: checkpoint " + id + " was captured on plan9, not linux"},
      {"\"zolvane_home\": \"" + h.z() + "\"", "\"zolvane_home\": \"/other/home\"",
       "backups: checkpoint " + id + " belongs to Zolvane home /other/home, current home is " +
           h.z()},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy of the original text, so the changed system of the first case
    // does not hide the changed home of the second.
    std::string doc = original;
    size_t at = doc.find(c.from);
    // The search text depends on the exact spacing of the manifest file. If that changes, the test
    // stops here, before replace is called with an invalid position.
    ASSERT_NE(at, std::string::npos) << c.from;
    doc.replace(at, c.from.size(), c.to);
    WriteFile(manifest, doc);
    CheckpointRestoreResult r;
    Error e = RestoreCheckpoint(Bg(), id, Dry(), &r);
    EXPECT_EQ(CodeOf(e), "checkpoint.root_not_allowed");
    EXPECT_EQ(e.Message(), c.message);
  }
}

TEST(CheckpointRestore, AStoppedRestoreResumesFromItsStage) {
  RestoreHome h;
  WriteFile(h.z() + "/zz/late.txt", "recorded late\n");
  std::string id = h.Create();
  WriteFile(h.z() + "/config.yaml", "changed\n");
  ::unlink((h.z() + "/zz/late.txt").c_str());
  // A folder with something in it now stands where a file has to go. The restore refuses to
  // replace it, which stops the run partway.
  ASSERT_FALSE(fsutil::MkdirAll(h.z() + "/zz/late.txt/in-the-way", 0700));

  CheckpointRestoreResult first;
  Error e = RestoreCheckpoint(Bg(), id, Real(), &first);
  EXPECT_EQ(CodeOf(e), "checkpoint.unsafe_path");
  // The run is not undone when it stops: config.yaml was already put back, and a later run has to
  // cope with that.
  EXPECT_EQ(ReadFile(h.z() + "/config.yaml"), "recorded config\n");  // written before the stop
  std::string stage = h.Checkpoints() + "/.restore-" + id;
  // The phase "staged" records that extraction finished, which is what allows the next run to use
  // the stage instead of extracting again.
  EXPECT_EQ(ReadFile(stage + "/journal.json"),
            "{\n  \"id\": \"" + id + "\",\n  \"phase\": \"staged\"\n}\n");
  EXPECT_EQ(ModeOf(stage), 0700u);

  // Clears the obstacle so that the second run can finish what the first one started.
  ASSERT_FALSE(RemoveAll(h.z() + "/zz/late.txt"));
  // A resumed run measures no free space: a probe that fails would refuse.
  DiskFreeFn probe = SwapDiskFree(
      [](const std::string&) -> Result<int64_t> { return Error::New("no free-space probe"); });
  CheckpointRestoreResult second;
  e = RestoreCheckpoint(Bg(), id, Real(), &second);
  // The real probe is put back before the assertions, so a failing ASSERT cannot leave the broken
  // one in place for later tests.
  SwapDiskFree(probe);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_TRUE(second.Resumed);
  EXPECT_EQ(ReadFile(h.z() + "/zz/late.txt"), "recorded late\n");
  EXPECT_EQ(ReadFile(h.z() + "/config.yaml"), "recorded config\n");
  // Only late.txt: config.yaml, written before the stop, counts as unchanged.
  EXPECT_EQ(second.Written, 1);
  EXPECT_GE(second.Unchanged, 1);
  EXPECT_FALSE(Exists(stage));

  // A staged copy that went missing fails the run and the stage with it, so
  // the next run extracts again.
  WriteFile(h.z() + "/config.yaml", "changed\n");
  // Sets up the same obstacle again, so that the next run stops and leaves a fresh stage to work
  // on.
  ASSERT_EQ(::unlink((h.z() + "/zz/late.txt").c_str()), 0);
  ASSERT_FALSE(fsutil::MkdirAll(h.z() + "/zz/late.txt/in-the-way", 0700));
  ASSERT_TRUE(RestoreCheckpoint(Bg(), id, Real(), &first));
  ASSERT_FALSE(RemoveAll(h.z() + "/zz/late.txt"));
  // Removes the staged copy and not the live file. The journal still says "staged", so the next
  // run trusts the stage and finds the gap only when it needs the file.
  ASSERT_EQ(::unlink((stage + "/data/zolvane-home/zz/late.txt").c_str()), 0);
  CheckpointRestoreResult missing;
  e = RestoreCheckpoint(Bg(), id, Real(), &missing);
  EXPECT_EQ(CodeOf(e), "checkpoint.corrupt");
  // The run did resume, even though it failed. Dropping the stage afterwards matters, because
  // every further run would otherwise hit the same gap.
  EXPECT_TRUE(missing.Resumed);
  EXPECT_FALSE(Exists(stage));
  CheckpointRestoreResult rebuilt;
  ASSERT_FALSE(RestoreCheckpoint(Bg(), id, Real(), &rebuilt));
  // With the stage gone this run starts from the archive, so it succeeds without counting as
  // resumed.
  EXPECT_FALSE(rebuilt.Resumed);
  EXPECT_EQ(ReadFile(h.z() + "/zz/late.txt"), "recorded late\n");

  // A stage that stopped while extracting is thrown away and rebuilt.
  ASSERT_FALSE(fsutil::MkdirAll(stage + "/data/zolvane-home", 0700));
  WriteFile(stage + "/journal.json", "{\"id\":\"" + id + "\",\"phase\":\"extracting\"}");
  // This text must never reach the home. It would if a stage in phase "extracting" were used like
  // a finished one.
  WriteFile(stage + "/data/zolvane-home/config.yaml", "half-extracted");
  WriteFile(h.z() + "/config.yaml", "changed again\n");
  CheckpointRestoreResult third;
  ASSERT_FALSE(RestoreCheckpoint(Bg(), id, Real(), &third));
  EXPECT_FALSE(third.Resumed);
  EXPECT_EQ(ReadFile(h.z() + "/config.yaml"), "recorded config\n");
}

TEST(CheckpointRestore, KitsOnlyLeavesTheStageForTheFullRun) {
  RestoreHome h;
  WriteFile(h.home().claude() + "/plugins/cache/zolvane-core/skill.md", "recorded kit\n");
  std::string id = h.Create();
  WriteFile(h.home().claude() + "/plugins/cache/zolvane-core/skill.md", "changed kit\n");
  WriteFile(h.z() + "/config.yaml", "changed\n");
  CheckpointRestoreOptions kits = Real();
  // Limits the run to kit files: the one in the plugin cache is put back, while config.yaml keeps
  // its change.
  kits.KitsOnly = true;
  CheckpointRestoreResult r;
  ASSERT_FALSE(RestoreCheckpoint(Bg(), id, kits, &r));
  EXPECT_EQ(ReadFile(h.home().claude() + "/plugins/cache/zolvane-core/skill.md"), "recorded kit\n");
  EXPECT_EQ(ReadFile(h.z() + "/config.yaml"), "changed\n");
  // A kits-only run succeeds but keeps its stage, unlike a full run, because the rest of the
  // checkpoint has not been restored yet.
  EXPECT_TRUE(Exists(h.Checkpoints() + "/.restore-" + id + "/journal.json"));
  CheckpointRestoreResult full;
  ASSERT_FALSE(RestoreCheckpoint(Bg(), id, Real(), &full));
  // The full run picks up that stage instead of extracting again, then restores the files left out
  // before.
  EXPECT_TRUE(full.Resumed);
  EXPECT_EQ(ReadFile(h.z() + "/config.yaml"), "recorded config\n");
}

TEST(CheckpointRestore, UncoveredTargetsAreSortedRootPaths) {
  Home home;
  std::string doc =
      "{\"format\":\"zolvane.checkpoint\",\"format_version\":1,\"id\":\"20260101T000000Z-0000000a\","
      "\"created_at\":\"2026-01-01T00:00:00Z\",\"purpose\":\"pre-rollback\",\"scope\":\"lean\","
      "\"platform\":{\"goos\":\"linux\",\"goarch\":\"amd64\"},\"provenance\":{\"producer\":\"zv\","
      "\"zolvane_home\":\"\"},\"roots\":[{\"key\":\"zolvane-home\",\"kind\":\"zolvane-home\","
      "\"abs\":\"/H\",\"restore_mode\":\"exact\"}],\"entries\":[{\"root\":\"zolvane-home\","
      "\"rel\":\"a/b.txt\",\"type\":\"file\",\"sha256\":\"" +
      std::string(64, 'a') +
      "\",\"size\":1,\"mode\":420}],\"restoration\":{\"goos\":\"linux\",\"goarch\":\"amd64\"},"
      "\"stats\":{\"source_bytes\":0,\"files\":0,\"symlinks\":0,\"databases\":0,\"secret_files\":0,"
      "\"duration_ms\":0},\"metadata_sha256\":\"" +
      std::string(64, '0') + "\"}";
  auto m = DecodeCheckpointManifest(doc);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // The manifest's one entry is "a/b.txt" under "/H". Its path and "/h/A/B.TXT" both fold to
  // "/h/a/b.txt", so that target counts as covered. The other two have no entry.
  std::vector<RestoreTarget> targets = {
      {"zolvane-home", "z.txt", "/H/z.txt"},
      {"zolvane-home", "a/b.txt", "/h/A/B.TXT"},  // covered: keys fold case
      {"rt-codex", "c.toml", "/c/c.toml"},
  };
  // Results are written as root key, slash and relative path, and come back sorted: rt-codex is
  // first although z.txt was listed before it.
  EXPECT_EQ(UncoveredTargets(*m, targets),
            (std::vector<std::string>{"rt-codex/c.toml", "zolvane-home/z.txt"}));
}

}  // namespace
}  // namespace zv::backups
