/*
 * Runs checkpoint creation, verification and SQLite snapshots against real files in a temporary
 * home, then reads back the receipt, the manifest and the folder on disk. CheckpointHome fills the
 * home and swaps in a fake disk measurement and executable hash, process-wide state that its
 * destructor puts back. The later tests take a finished archive apart as a tar stream, change a
 * member or the manifest, pack it again and drop the key, so that verification has to find the
 * change from structure and digests. Most expectations compare exact codes and messages, so a
 * reworded error fails here too.
 */
#include "state/backups/checkpoint_create.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "state/backups/checkpoint_manifest.h"
#include "state/backups/checkpoint_sqlite.h"
#include "state/backups/checkpoint_verify.h"
#include "support/backups_fixture.h"

namespace zv::backups {
namespace {

using namespace zv::backups::testing;

// Builds a small WAL database carrying the two header numbers that a snapshot reports as
// ApplicationID and SchemaVersion. The path must not hold a table t yet, as CREATE TABLE would
// fail. The ASSERT macros return from this helper alone, so the calling test runs on after a
// failure.
void MakeDB(const std::string& path, int app_id, int user_version) {
  ASSERT_FALSE(fsutil::MkdirAll(pathx::Dir(path), 0700));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql =
      "PRAGMA journal_mode=WAL; CREATE TABLE t(x TEXT); INSERT INTO t VALUES('row');"
      "PRAGMA application_id=" +
      std::to_string(app_id) + "; PRAGMA user_version=" + std::to_string(user_version) + ";";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  // Closing the last connection folds the WAL back into the main file, so the fixture is a single
  // self-contained database file.
  sqlite3_close(db);
}

// Gives "none" for an error that carries no checkpoint code, which lets the tables below expect a
// plain error and a coded one through the same string comparison.
std::string CodeOf(const Error& err) {
  const CheckpointError* ce = AsCheckpointError(err);
  return ce ? ce->Code : std::string("none");
}

// A product home, a Claude home and a project, all inside a temporary home,
// with ordinary files, secrets, a live database, excluded folders and a link.
class CheckpointHome {
 public:
  // The environment is settled before a file is written, so that variables of the machine running
  // the test cannot point a root outside the temporary home. CODEX_HOME names a folder that is not
  // created here, which is why rt-codex counts as absent until a test makes it.
  CheckpointHome() {
    for (const char* v : {"ZOLVANE_CURSOR_HOME", "ZOLVANE_OMP_HOME", "ZOLVANE_PI_HOME", "OMP_HOME",
                          "PI_CODING_AGENT_DIR", "DSH_HOME", "GROK_HOME"})
      env_.Unset(v);
    env_.Set("CODEX_HOME", home.Join(".codex"));
    // Reports 1 TiB free (1 << 40 bytes), so the space check passes whatever the real disk holds.
    // Tests that need a refusal swap in their own function afterwards.
    prev_free_ =
        SwapDiskFree([](const std::string&) -> Result<int64_t> { return int64_t{1} << 40; });
    // A fixed string of 64 characters, the length of a SHA-256 in hex, keeps the result
    // independent of the test binary.
    prev_hash_ = SwapExecutableHash([] { return std::string(64, '0'); });
    const std::string z = home.zolvane();
    WriteFile(z + "/config.yaml", "version: 1\n");
    WriteFile(z + "/auth/token.json", "SECRET-AUTH-TOKEN");
    WriteFile(z + "/.env", "API_KEY=SECRET-ENV-VALUE");
    WriteFile(z + "/cache/blob", "cached");
    WriteFile(z + "/logs/today.log", "log line");
    WriteFile(z + "/kits/node_modules/pkg/index.js", "module");
    // The content must stay longer than 10 bytes: the shrinking-file case cuts it to 10 after it
    // was opened, and a shorter file would not shrink.
    WriteFile(z + "/kits/a.txt", std::string(5000, 'k'));
    WriteFile(z + "/state.lock", "held");
    MakeDB(z + "/state/store.db", 42, 7);
    // A rollback journal with no database beside it. It is still reported as a SQLite sidecar and
    // not captured as an ordinary file.
    WriteFile(z + "/state/old.sqlite-journal", "journal");
    ::symlink("config.yaml", (z + "/config.link").c_str());
    WriteFile(home.claude() + "/settings.json", "{\"token\":\"SECRET-CLAUDE\"}");
    WriteFile(home.claude() + "/projects/p/chat.jsonl", "transcript");
    WriteFile(home.claude() + "/agents/a.md", "agent");
    // A database in a runtime's home, unlike store.db in the product home: lean scope skips it as
    // runtime-owned, full scope captures it.
    MakeDB(home.claude() + "/runtime.db", 1, 1);
    project = home.Join("work/proj");
    WriteFile(project + "/AGENTS.md", "agents");
    WriteFile(project + "/.claude/commands/c.md", "command");
    WriteFile(project + "/src/main.c", "not captured");
  }
  // Puts back the functions that were active before the constructor ran, which also drops fakes a
  // test installed later. The capture hook is cleared and not restored, so a hook set before this
  // object existed does not survive it.
  ~CheckpointHome() {
    SwapDiskFree(prev_free_);
    SwapExecutableHash(prev_hash_);
    SwapCaptureOpenHook({});
  }
  // Options for a lean checkpoint with one project. Yes stays unset, so an unmeasurable disk is
  // refused; Layout has to be "legacy" or "ssot", or creation fails before anything is stored.
  CheckpointOptions Options() const {
    CheckpointOptions o;
    o.Label = "t";
    o.Purpose = "manual";
    o.Projects = {project};
    o.StateVersion = "3.1.0";
    o.CLIVersion = "3.1.0";
    o.Layout = "ssot";
    return o;
  }
  std::string Dir(const std::string& id) const { return home.backups() + "/checkpoints/" + id; }

  // Declared before env_ and so built first, since the constructor takes paths from it, and
  // destroyed last, after the environment has been restored.
  Home home;
  std::string project;

 private:
  zv::testing::ScopedEnv env_;
  DiskFreeFn prev_free_;
  ExecutableHashFn prev_hash_;
};

// Flattens the entries to "root/rel" strings. Being a set, it makes comparisons independent of
// manifest order, but it would also hide an entry listed twice.
std::set<std::string> Names(const CheckpointManifest& m) {
  std::set<std::string> out;
  for (const CheckpointEntry& e : m.Entries) out.insert(e.Root + "/" + e.Rel);
  return out;
}

// Same shape as Names with the reason added after a space. A root skipped as a whole has "." as
// its relative path, as in "rt-codex/. root-absent".
std::set<std::string> Skips(const CheckpointManifest& m) {
  std::set<std::string> out;
  for (const CheckpointSkipped& k : m.Skipped) out.insert(k.Root + "/" + k.Rel + " " + k.Reason);
  return out;
}

// The main path from end to end: create, read the manifest back, check the files on disk, then
// verify. The sets are compared whole, so a file captured by mistake fails the test just as a
// missing one does.
TEST(CheckpointCreate, LeanCheckpointCapturesVerifiesAndSealsSecrets) {
  CheckpointHome h;
  auto receipt = CreateCheckpoint(Bg(), h.Options());
  ASSERT_TRUE(receipt.ok()) << receipt.error().Message();
  const std::string id = receipt->GetString("id");
  const std::string dir = h.Dir(id);
  EXPECT_EQ(receipt->GetString("dir"), dir);
  EXPECT_EQ(receipt->GetString("scope"), "lean");
  EXPECT_EQ(receipt->GetString("archive_path"), dir + "/archive.tar.zst");
  EXPECT_EQ(receipt->GetString("secrets_protection"), "owner-file");
  EXPECT_EQ(receipt->GetString("verify_command"), "zv backups verify " + id);

  auto m = ReadCheckpointManifest(id);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // The project is expected as the last root. Its key goes on after "project-" with a part the
  // test does not predict, so the key is taken from the manifest and reused in the expected names.
  const std::string project_key = m->Roots.back().Key;
  EXPECT_EQ(project_key.substr(0, 8), "project-");
  EXPECT_EQ(Names(*m), (std::set<std::string>{
                           "zolvane-home/config.yaml", "zolvane-home/auth/token.json",
                           "zolvane-home/.env", "zolvane-home/kits/a.txt",
                           "zolvane-home/state/store.db", "zolvane-home/config.link",
                           "rt-claude-code/settings.json", "rt-claude-code/agents/a.md",
                           project_key + "/AGENTS.md", project_key + "/.claude/commands/c.md"}));
  // Skips hold what was met and left out for a stated reason. The cache and logs folders,
  // state.lock and the Claude transcript are in neither set: they are passed over without a skip
  // record.
  EXPECT_EQ(Skips(*m),
            (std::set<std::string>{
                "zolvane-home/kits/node_modules regenerable-dependency-dir",
                "zolvane-home/state/old.sqlite-journal sqlite-sidecar-captured-in-snapshot",
                "rt-claude-code/runtime.db runtime-owned-database", "rt-codex/. root-absent",
                "rt-cursor/. root-absent", "rt-dsh/. root-absent", "rt-grok/. root-absent",
                "rt-omp/. root-absent", "rt-pi/. root-absent"}))
      << json::Compact(m->Raw.Get("skipped") ? *m->Raw.Get("skipped") : json::Value());
  for (const CheckpointEntry& e : m->Entries) {
    bool secret = e.Rel == "auth/token.json" || e.Rel == ".env" || e.Rel == "settings.json";
    EXPECT_EQ(e.Secret, secret) << e.Rel;
    if (e.Type == "sqlite") {
      EXPECT_EQ(e.ApplicationID, 42);
      EXPECT_EQ(e.SchemaVersion, 7);
    }
    if (e.Type == "symlink") {
      EXPECT_EQ(e.Target, "config.yaml");
    }
  }
  // The exclusion list is recorded as a rule, not as a finding: analytics and locks are listed
  // though the fixture has no such folders.
  EXPECT_EQ(
      m->Roots[0].Excluded,
      (std::vector<std::string>{"analytics", "backups", "cache", "cache/registry", "diagnostics",
                                "locks", "logs", "session-states", "state/session-heartbeats",
                                "state/ssot-upgrade.pending.json", "support"}));
  EXPECT_EQ(m->Stats.Files, 5);
  EXPECT_EQ(m->Stats.SecretFiles, 3);
  EXPECT_EQ(m->Stats.Symlinks, 1);
  EXPECT_EQ(m->Stats.Databases, 1);
  EXPECT_EQ(m->Platform.GOOS, "linux");
  EXPECT_EQ(m->Restoration.Layout, "ssot");
  EXPECT_EQ(m->Restoration.CLIVersion, "3.1.0");
  ASSERT_TRUE(m->Secrets.has_value());
  EXPECT_EQ(m->Secrets->Count, 3);
  EXPECT_EQ(m->MAC.size(), 64u);
  // The id's time, to the second, is never before created_at.
  std::string created = timefmt::FormatRFC3339Nano(m->CreatedAt).substr(0, 19);
  // Brings both times to one form that sorts as text: "2025-01-01T00:00:00" becomes
  // "20250101T000000", and with the added "Z" it has the 16 characters that start an id.
  std::erase(created, '-');
  std::erase(created, ':');
  EXPECT_LE(created + "Z", id.substr(0, 16));

  // The stage is gone, the files are private, and no secret shows in clear.
  EXPECT_EQ(ModeOf(dir + "/checkpoint.json"), 0600u);
  EXPECT_EQ(ModeOf(dir + "/archive.tar.zst"), 0600u);
  EXPECT_EQ(ModeOf(dir + "/secrets.bin"), 0600u);
  EXPECT_EQ(ModeOf(h.home.backups() + "/checkpoints"), 0700u);
  for (const auto& [name, _] : Tree(h.home.backups() + "/checkpoints"))
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  // The three secret fixtures share the marker "SECRET-" in their content, so one search covers
  // them.
  EXPECT_EQ(ReadFile(dir + "/secrets.bin").find("SECRET-"), std::string::npos);

  // Verification counts databases apart from other entries, so the expected byte total leaves them
  // out. For the same reason entries is 9 here although the manifest lists 10.
  int64_t bytes = 0;
  for (const CheckpointEntry& e : m->Entries)
    if (e.Type != "sqlite") bytes += e.Size;
  auto v = VerifyCheckpoint(Bg(), id);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(json::Compact(*v),
            "{\"id\":\"" + id + "\",\"ok\":true,\"entries\":9,\"bytes\":" + std::to_string(bytes) +
                ",\"databases\":1,\"secrets\":3,\"key_status\":\"ok\"}");
  // Verification's scratch folder and its probe are gone again.
  for (const auto& [name, _] : Tree(h.home.backups() + "/checkpoints"))
    EXPECT_EQ(name.find(".verify-"), std::string::npos) << name;
}

// Full scope lifts the lean exclusions, so the cache, the logs, the transcript and the runtime's
// database are now expected. An empty Purpose has to come back as "pre-upgrade".
TEST(CheckpointCreate, FullScopeCapturesWhatLeanLeavesOut) {
  CheckpointHome h;
  CheckpointOptions o = h.Options();
  o.Full = true;
  o.Purpose = "";
  auto receipt = CreateCheckpoint(Bg(), o);
  ASSERT_TRUE(receipt.ok()) << receipt.error().Message();
  auto m = ReadCheckpointManifest(receipt->GetString("id"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Scope, "full");
  EXPECT_EQ(m->Purpose, "pre-upgrade");
  std::set<std::string> names = Names(*m);
  for (const char* want : {"zolvane-home/cache/blob", "zolvane-home/logs/today.log",
                           "rt-claude-code/projects/p/chat.jsonl", "rt-claude-code/runtime.db"})
    EXPECT_TRUE(names.count(want)) << want;
  // Never captured in any scope: the always-exclusions and runtime locks.
  EXPECT_FALSE(names.count("zolvane-home/state.lock"));
  EXPECT_TRUE(VerifyCheckpoint(Bg(), m->ID).ok());
}

// A path about to be written must not fall into a lean exclusion unnoticed. By default the
// excluded folder is captured after all and reported; with StrictWriteSet the same input is
// refused.
TEST(CheckpointCreate, WriteSetWidensLeanExclusionsOrIsRefused) {
  CheckpointHome h;
  CheckpointOptions o = h.Options();
  // The first path lies under the lean exclusion "logs", so that whole folder is widened, not just
  // the file. The second lies under backups and must not widen anything, hence the single path in
  // the receipt.
  o.WriteSet = {h.home.zolvane() + "/logs/today.log", h.home.zolvane() + "/backups/x"};
  auto receipt = CreateCheckpoint(Bg(), o);
  ASSERT_TRUE(receipt.ok()) << receipt.error().Message();
  EXPECT_EQ(json::Compact(*receipt->Get("widened_paths")), "[\"" + h.home.zolvane() + "/logs\"]");
  auto m = ReadCheckpointManifest(receipt->GetString("id"));
  EXPECT_TRUE(Names(*m).count("zolvane-home/logs/today.log"));

  o.StrictWriteSet = true;
  auto refused = CreateCheckpoint(Bg(), o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(CodeOf(refused.error()), "checkpoint.excluded_write");
  EXPECT_EQ(refused.error().Message(), "backups: upcoming mutation writes " + h.home.zolvane() +
                                           "/logs/today.log, which a lean checkpoint excludes");
}

// Each case harms a fresh checkpoint and names the check that must catch it. They go from the file
// digests to the manifest's own seal, then the keyed MAC, and last the manifest copy inside the
// archive, which still works when the key is gone.
TEST(CheckpointCreate, TamperingIsFoundByVerification) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& id)> tamper;
    std::string code;  // empty: verification passes
    std::string message;
  };
  // Turns over one bit, so the length stays the same and the digest alone can tell. from_end
  // counts back from the end with 1 as the last byte, and must lie between 1 and the file size.
  auto flip = [](const std::string& path, size_t from_end) {
    std::string b = ReadFile(path);
    b[b.size() - from_end] ^= 0x20;
    WriteMode(path, b, 0600);
  };
  auto edit_manifest = [](const std::string& dir, bool reseal) {
    auto m = DecodeCheckpointManifest(ReadFile(dir + "/checkpoint.json"));
    ASSERT_TRUE(m.ok());
    m->Label = "changed";
    // Without resealing, the stored digest no longer fits the new label and the seal check fails.
    // Resealing needs no key, so the seal then fits and it takes the MAC to expose the edit.
    if (reseal) m->MetadataSHA256 = *MetadataDigest(*m);
    ASSERT_FALSE(WriteCheckpointManifestFile(dir, *m));
  };
  const std::string corrupt = "backups: snapshot corrupt: ";
  const std::vector<Case> cases = {
      {"archive byte",
       [&](const std::string& d, const std::string&) { flip(d + "/archive.tar.zst", 40); },
       "checkpoint.corrupt", corrupt + "archive digest mismatch"},
      {"secrets byte",
       [&](const std::string& d, const std::string&) { flip(d + "/secrets.bin", 3); },
       "checkpoint.corrupt", corrupt + "secrets blob digest mismatch"},
      {"secrets removed",
       [](const std::string& d, const std::string&) { ::unlink((d + "/secrets.bin").c_str()); },
       "checkpoint.corrupt", corrupt + "secrets blob digest mismatch"},
      {"label", [&](const std::string& d, const std::string&) { edit_manifest(d, false); },
       "checkpoint.tampered", corrupt + "checkpoint manifest seal mismatch"},
      {"label resealed", [&](const std::string& d, const std::string&) { edit_manifest(d, true); },
       "checkpoint.tampered", corrupt + "checkpoint authentication failed"},
      {"key removed", [](const std::string&, const std::string& id) { RemoveCheckpointKey(id); },
       "", ""},
      // Without the key the MAC cannot be checked, but the manifest sealed
      // into the archive still gives the change away.
      {"key removed, label resealed",
       [&](const std::string& d, const std::string& id) {
         RemoveCheckpointKey(id);
         edit_manifest(d, true);
       },
       "checkpoint.tampered", corrupt + "embedded manifest differs from sidecar"},
  };
  for (const Case& c : cases) {
    CheckpointHome h;
    auto receipt = CreateCheckpoint(Bg(), h.Options());
    ASSERT_TRUE(receipt.ok()) << receipt.error().Message();
    const std::string id = receipt->GetString("id");
    c.tamper(h.Dir(id), id);
    auto v = VerifyCheckpoint(Bg(), id);
    // Losing the key is not damage: verification passes, but it warns about the 3 secret files and
    // counts 0 of them as verified.
    if (c.code.empty()) {
      ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().Message();
      EXPECT_EQ(v->GetString("key_status"), "missing") << c.name;
      EXPECT_EQ(json::Compact(*v->Get("warnings")),
                "[\"3 secret file(s) cannot be verified or restored: checkpoint key missing\"]")
          << c.name;
      EXPECT_EQ(json::Compact(*v->Get("secrets")), "0") << c.name;
      continue;
    }
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(CodeOf(v.error()), c.code) << c.name;
    EXPECT_EQ(v.error().Message(), c.message) << c.name;
  }
}

// Each setup breaks one precondition after the options are built, and may change the home, the
// options or the swapped functions. The refusal must leave no checkpoint, stage or key behind.
TEST(CheckpointCreate, RefusalsLeaveNoStageBehind) {
  struct Case {
    const char* name;
    std::function<void(CheckpointHome&, CheckpointOptions&)> setup;
    std::string code;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"insufficient disk",
       [](CheckpointHome&, CheckpointOptions&) {
         // 10 << 20 is 10 MiB, below the 32 MiB that the message asks for.
         SwapDiskFree([](const std::string&) -> Result<int64_t> { return int64_t{10} << 20; });
       },
       "checkpoint.insufficient_disk",
       "backups: insufficient disk space for checkpoint: need about 32 MiB free under "},
      {"unmeasured disk",
       [](CheckpointHome&, CheckpointOptions&) {
         SwapDiskFree(
             [](const std::string&) -> Result<int64_t> { return Error::New("no statvfs"); });
       },
       "checkpoint.disk_unmeasured", "backups: cannot measure free space under "},
      {"root is a file",
       [](CheckpointHome& h, CheckpointOptions&) { WriteFile(h.home.Join(".codex"), "x"); },
       "checkpoint.unsafe_path", "backups: root rt-codex ("},
      {"file shrinks while captured",
       [](CheckpointHome&, CheckpointOptions&) {
         // The hook runs before a file is opened and again once it is open. Cutting a.txt from
         // 5000 to 10 bytes in the second call means that the capture comes up short on a file it
         // already holds, which is a failure and not a skip.
         SwapCaptureOpenHook([](const std::string& abs, bool opened) {
           if (opened && pathx::Base(abs) == "a.txt") ::truncate(abs.c_str(), 10);
         });
       },
       "checkpoint.capture_failed", "backups: capture "},
      {"key cannot be stored",
       [](CheckpointHome& h, CheckpointOptions&) {
         // With a plain file where the key folder belongs, the key has no place to go. The message
         // start is left empty, which matches whatever text comes back, so this case pins the code
         // alone.
         WriteFile(h.home.backups() + "/checkpoints/.keys", "not a folder");
       },
       "checkpoint.capture_failed", ""},
      {"unknown layout", [](CheckpointHome&, CheckpointOptions& o) { o.Layout = "Legacy"; }, "none",
       "backups: unknown state layout \"Legacy\" (want \"legacy\" or \"ssot\")"},
  };
  for (const Case& c : cases) {
    CheckpointHome h;
    CheckpointOptions o = h.Options();
    c.setup(h, o);
    auto r = CreateCheckpoint(Bg(), o);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(CodeOf(r.error()), c.code) << c.name << ": " << r.error().Message();
    // rfind with position 0 tries a match at the start only, which makes it a prefix test. The
    // tails hold temporary paths and cannot be written into the table.
    EXPECT_EQ(r.error().Message().rfind(c.message_start, 0), 0u)
        << c.name << ": " << r.error().Message();
    // Nothing committed, staged or keyed.
    for (const auto& [name, _] : Tree(h.home.backups() + "/checkpoints"))
      EXPECT_TRUE(name == ".keys" || name == ".keys/") << c.name << ": " << name;
  }
  {
    // The counterpart of the "unmeasured disk" case: with Yes set, the same failure to measure
    // becomes a warning that quotes its cause, and creation goes on.
    CheckpointHome h;
    SwapDiskFree([](const std::string&) -> Result<int64_t> { return Error::New("no statvfs"); });
    CheckpointOptions o = h.Options();
    o.Yes = true;
    auto r = CreateCheckpoint(Bg(), o);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_NE(json::Compact(*r->Get("warnings")).find("could not be measured (no statvfs)"),
              std::string::npos);
  }
}

TEST(CheckpointCreate, ADamagedDatabaseFailsTheHomeAndIsSkippedElsewhere) {
  // The length is passed explicitly because the SQLite magic ends in a NUL byte that a plain C
  // string would lose. The file thus looks like a database, but what follows the magic is no valid
  // header, so the snapshot fails.
  const std::string damaged = std::string("SQLite format 3\0", 16) + std::string(4000, '\x7f');
  {
    CheckpointHome h;
    CheckpointOptions o = h.Options();
    o.Full = true;  // runtime databases are captured, or skipped when they fail
    WriteFile(h.home.claude() + "/broken.db", damaged);
    auto r = CreateCheckpoint(Bg(), o);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto m = ReadCheckpointManifest(r->GetString("id"));
    EXPECT_TRUE(Skips(*m).count("rt-claude-code/broken.db sqlite-snapshot-failed"));
    EXPECT_TRUE(Names(*m).count("rt-claude-code/runtime.db"));
  }
  // The same damaged file in the product home, even in lean scope, stops the whole creation:
  // leaving out the product's own state would make the checkpoint useless, while a runtime's
  // database may be skipped.
  CheckpointHome h;
  WriteFile(h.home.zolvane() + "/state/broken.db", damaged);
  auto r = CreateCheckpoint(Bg(), h.Options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), "checkpoint.database") << r.error().Message();
  EXPECT_EQ(r.error().Message().rfind("backups: snapshot broken.db: ", 0), 0u)
      << r.error().Message();
  EXPECT_EQ(AsCheckpointError(r.error())->Remediation.size(), 2u);
  for (const auto& [name, _] : Tree(h.home.backups() + "/checkpoints"))
    EXPECT_TRUE(name == ".keys" || name == ".keys/") << name;
}

TEST(CheckpointCreate, VanishedFilesAreSkippedAndAllVanishedIsEmpty) {
  CheckpointHome h;
  // Deletes the file just before it is opened, when it has already been found by the scan. That
  // gives a skip with a reason, unlike the truncation after opening, which fails the creation.
  SwapCaptureOpenHook([](const std::string& abs, bool opened) {
    if (!opened && pathx::Base(abs) == "a.txt") ::unlink(abs.c_str());
  });
  auto r = CreateCheckpoint(Bg(), h.Options());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto m = ReadCheckpointManifest(r->GetString("id"));
  EXPECT_TRUE(Skips(*m).count("zolvane-home/kits/a.txt vanished-during-capture"));
  EXPECT_FALSE(Names(*m).count("zolvane-home/kits/a.txt"));

  // Only files, and every one vanishes: verification finds no entries and
  // nothing is committed.
  Home bare;
  zv::testing::ScopedEnv env;
  for (const char* v : {"ZOLVANE_CURSOR_HOME", "ZOLVANE_OMP_HOME", "ZOLVANE_PI_HOME"}) env.Unset(v);
  WriteFile(bare.zolvane() + "/one.txt", "1");
  SwapCaptureOpenHook([](const std::string& abs, bool opened) {
    if (!opened) ::unlink(abs.c_str());
  });
  auto empty = CreateCheckpoint(Bg(), {});
  ASSERT_FALSE(empty.ok());
  // The scan had found one.txt, so creation started and failed at verification. The second attempt
  // below finds the folder already empty and is refused earlier, with a different message.
  EXPECT_EQ(CodeOf(empty.error()), "checkpoint.empty");
  const std::string msg = empty.error().Message();
  EXPECT_EQ(msg.rfind("backups: snapshot corrupt: checkpoint ", 0), 0u) << msg;
  EXPECT_TRUE(strutil::HasSuffix(msg, " holds no entries")) << msg;
  for (const auto& [name, _] : Tree(bare.backups() + "/checkpoints"))
    EXPECT_TRUE(name == ".keys" || name == ".keys/") << name;
  auto none = CreateCheckpoint(Bg(), {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "backups: the checkpoint would capture no files");
  SwapCaptureOpenHook({});
}

// The lock is held in this process until the test ends, so both creations run into it. The first
// must keep trying for about two seconds before it reports the lock as busy; just the lower bound
// is checked, as a loaded machine may take longer.
TEST(CheckpointCreate, BusyLockFailsAfterRetrying) {
  CheckpointHome h;
  ASSERT_FALSE(fsutil::MkdirAll(h.home.backups(), 0700));
  auto held = AcquireNamedLock(kCheckpointLockName);
  ASSERT_TRUE(held.ok());
  auto start = std::chrono::steady_clock::now();
  auto r = CreateCheckpoint(Bg(), h.Options());
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), "checkpoint.lock_busy");
  EXPECT_EQ(r.error().Message(), "backups: lock busy (another zv backups operation in progress)");
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  // A cancelled wait ends with the context's error.
  auto cancelled = ctx::WithCancel(Bg());
  // Cancelled before the call, so the wait must end with the context's error, which has no
  // checkpoint code, and not with lock_busy.
  cancelled.cancel();
  auto c = CreateCheckpoint(cancelled.ctx, h.Options());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(CodeOf(c.error()), "none");
}

// Plants the remains of dead runs and lets a normal creation sweep them. The stage of "crashed"
// goes together with its key, since no checkpoint of that id exists; "kept" has a committed
// folder, so its stage goes but its key must stay, or its secrets could not be opened again.
TEST(CheckpointCreate, StageSweepRemovesLeftovers) {
  CheckpointHome h;
  const std::string root = h.home.backups() + "/checkpoints";
  const std::string crashed = "20250101T000000Z-000000aa", kept = "20250101T000000Z-000000bb";
  WriteFile(root + "/.tmp-" + crashed + "/archive.tar.zst", "partial");
  WriteFile(root + "/.keys/" + crashed + ".key", "k");
  WriteFile(root + "/.tmp-" + kept + "/x", "partial");
  WriteFile(root + "/" + kept + "/checkpoint.json", "{}");
  WriteFile(root + "/.keys/" + kept + ".key", "k");
  WriteFile(root + "/.verify-old/probe.db", "p");
  WriteFile(root + "/.verify-new/probe.db", "p");
  WriteFile(root + "/.restore-" + crashed + "/journal.json", "{}");
  // Two hours back, for access and modification time. It is set after probe.db was written,
  // because creating a file inside would renew the folder's time. The fresh .verify-new must
  // survive, as it could belong to a verification still running, while the restore folder goes
  // although it is just as fresh.
  struct timespec old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ::utimensat(AT_FDCWD, (root + "/.verify-old").c_str(), old, 0);
  ASSERT_TRUE(CreateCheckpoint(Bg(), h.Options()).ok());
  EXPECT_FALSE(Exists(root + "/.tmp-" + crashed));
  EXPECT_FALSE(Exists(root + "/.keys/" + crashed + ".key"));
  EXPECT_FALSE(Exists(root + "/.tmp-" + kept));
  EXPECT_TRUE(Exists(root + "/.keys/" + kept + ".key"));
  EXPECT_FALSE(Exists(root + "/.verify-old"));
  EXPECT_TRUE(Exists(root + "/.verify-new"));
  EXPECT_FALSE(Exists(root + "/.restore-" + crashed));
}

// The root keeps the path of the link as Abs and records the real folder in LinkTarget, and its
// files are listed under the usual root key. The link can be made here because the fixture leaves
// .codex uncreated.
TEST(CheckpointCreate, RootThroughALinkIsCapturedAndWarned) {
  CheckpointHome h;
  WriteFile(h.home.Join("real-codex/config.toml"), "model = 'x'");
  WriteFile(h.home.Join("real-codex/AGENTS.md"), "codex agents");
  ASSERT_EQ(::symlink(h.home.Join("real-codex").c_str(), h.home.Join(".codex").c_str()), 0);
  auto r = CreateCheckpoint(Bg(), h.Options());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto m = ReadCheckpointManifest(r->GetString("id"));
  const CheckpointRoot* codex = nullptr;
  for (const CheckpointRoot& root : m->Roots)
    if (root.Key == "rt-codex") codex = &root;
  ASSERT_NE(codex, nullptr);
  EXPECT_EQ(codex->Abs, h.home.Join(".codex"));
  EXPECT_EQ(codex->LinkTarget, h.home.Join("real-codex"));
  EXPECT_TRUE(Names(*m).count("rt-codex/AGENTS.md"));
  EXPECT_TRUE(Names(*m).count("rt-codex/config.toml"));
  EXPECT_EQ(json::Compact(*r->Get("warnings")), "[\"root " + h.home.Join(".codex") +
                                                    " is a link to " + h.home.Join("real-codex") +
                                                    "; captured through the link\"]");
}

// The name is split at its first slash: "p/a/b" gives root "p" and rel "a/b". A name without a
// slash, with an empty root or with a ".." part is refused, since it could lead a restore outside
// its root.
TEST(CheckpointCreate, TarEntryNames) {
  struct Case {
    const char* name;
    std::string root, rel, code;
  };
  for (const Case& c :
       {Case{"zolvane-home/config.yaml", "zolvane-home", "config.yaml", ""},
        Case{"p/a/b", "p", "a/b", ""}, Case{"config.yaml", "", "", "checkpoint.unsafe_path"},
        Case{"/x", "", "", "checkpoint.unsafe_path"},
        Case{"a/../b", "", "", "checkpoint.unsafe_path"}}) {
    auto r = TarEntryName(c.name);
    if (c.code.empty()) {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(r->root, c.root);
      EXPECT_EQ(r->rel, c.rel);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(CodeOf(r.error()), c.code) << c.name;
    }
  }
  EXPECT_EQ(TarEntryName("config.yaml").error().Message(),
            "backups: snapshot corrupt: archive entry without root: \"config.yaml\"");
}

}  // namespace
}  // namespace zv::backups

namespace zv::backups {
namespace {

// Decodes in steps of at most 64 KiB of output. The output buffer starts at position 0 in each
// round, so ob.pos is the number of bytes just produced.
std::string Unzstd(const std::string& in) {
  std::string out;
  ZSTD_DCtx* d = ZSTD_createDCtx();
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  std::string buf(1 << 16, '\0');
  while (ib.pos < ib.size) {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    size_t rc = ZSTD_decompressStream(d, &ob, &ib);
    EXPECT_FALSE(ZSTD_isError(rc));
    // After an error the input may no longer advance, and the loop would not end.
    if (ZSTD_isError(rc)) break;
    out.append(buf.data(), ob.pos);
  }
  ZSTD_freeDCtx(d);
  return out;
}

// Compresses in one call into a buffer of the worst-case size, then cuts the string to the length
// actually written.
std::string Zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

// Offsets of the tar members of an uncompressed archive, each with the PAX
// header in front of it, up to the end marker.
std::vector<size_t> Members(const std::string& tar) {
  // With n members the result has n + 1 offsets: back() is the end marker and the one before it
  // starts the last member, the embedded manifest. Callers cut between neighbouring offsets to
  // take a member out whole.
  std::vector<size_t> out;
  size_t pos = 0;
  bool extended = false;
  // A header takes one 512-byte block and starts with the member's name, so a zero byte there
  // means the zero blocks that end the archive.
  while (pos + 512 <= tar.size() && tar[pos] != '\0') {
    if (!extended) out.push_back(pos);
    // Byte 156 is the type flag, where 'x' marks a PAX header. The member that follows belongs to
    // it and gets no offset of its own.
    extended = tar[pos + 156] == 'x';
    // The size is stored as octal text at offset 124. Content is padded to full blocks: for 5000
    // bytes, (5000 + 511) / 512 is 10 blocks or 5120 bytes, so the next header is 5632 bytes
    // further on.
    size_t size = std::stoul(tar.substr(pos + 124, 11), nullptr, 8);
    pos += 512 + (size + 511) / 512 * 512;
  }
  out.push_back(pos);  // the end marker
  return out;
}

// A checkpoint without secrets whose archive is rebuilt by `edit` and whose
// manifest records the rebuilt archive; the key is removed, so only the
// structure of the archive can give a change away.
class Collect : public ByteSink {
 public:
  // Keeps what a TarWriter emits in memory and never reports an error, so a failure seen by the
  // caller comes from the writer.
  Error Write(std::string_view d) override {
    out.append(d);
    return {};
  }
  std::string out;
};

using ManifestEdit = std::function<void(CheckpointManifest&)>;

// Creates a checkpoint, changes the manifest if asked, passes the plain tar through edit, stores
// the result and returns what verification says. edit works on the tar after the manifest member
// was replaced.
Result<json::Value> VerifyRebuilt(std::function<std::string(const std::string&)> edit,
                                  const ManifestEdit& edit_manifest = {}) {
  CheckpointHome h;
  // Takes away the three files that would be sealed as secrets. Otherwise the missing key would
  // add its own warning to the result.
  for (const char* secret : {"/auth/token.json", "/.env"})
    ::unlink((h.home.zolvane() + secret).c_str());
  ::unlink((h.home.claude() + "/settings.json").c_str());
  auto receipt = CreateCheckpoint(Bg(), h.Options());
  EXPECT_TRUE(receipt.ok()) << receipt.error().Message();
  if (!receipt.ok()) return receipt.error();
  const std::string id = receipt->GetString("id"), dir = h.Dir(id);
  std::string tar = Unzstd(ReadFile(dir + "/archive.tar.zst"));
  auto m = DecodeCheckpointManifest(ReadFile(dir + "/checkpoint.json"));
  EXPECT_TRUE(m.ok());
  EXPECT_FALSE(m->Secrets.has_value());
  if (edit_manifest) {
    // Both copies of the manifest change, and both are sealed again.
    edit_manifest(*m);
    m->MetadataSHA256 = *MetadataDigest(*m);
    // The embedded copy cannot name the digest of the archive that contains it, so Archive is
    // dropped, as are the MAC and the duration. Verification compares this copy with the sidecar,
    // and other differences would be reported as tampering.
    CheckpointManifest embedded = *m;
    embedded.Archive.reset();
    embedded.MAC.clear();
    embedded.Stats.DurationMS = 0;
    std::string bytes = *EncodeCheckpointManifest(embedded);
    auto members = Members(tar);
    Collect last;
    TarWriter tw(&last);
    EXPECT_FALSE(tw.WriteFileHeader(kEmbeddedManifestName, static_cast<int64_t>(bytes.size()), 0600,
                                    m->CreatedAt));
    EXPECT_FALSE(tw.Write(bytes));
    EXPECT_FALSE(tw.Close());
    // Keeps the members before the old manifest and adds the new one. Close has already written an
    // end marker into last.out, so none is taken from the old archive.
    tar = tar.substr(0, members[members.size() - 2]) + last.out;
  }
  std::string rebuilt = Zstd(edit(tar));
  WriteMode(dir + "/archive.tar.zst", rebuilt, 0600);
  // Without the new digest and size, verification would stop at "archive digest mismatch" and not
  // reach the check under test.
  m->Archive->SHA256 = Sha256Hex(rebuilt);
  m->Archive->Size = static_cast<int64_t>(rebuilt.size());
  EXPECT_FALSE(WriteCheckpointManifestFile(dir, *m));
  // The MAC still belongs to the manifest as it was created. With the key present, a changed
  // manifest would fail authentication first and hide the finding the tests look for.
  RemoveCheckpointKey(id);
  return VerifyCheckpoint(Bg(), id);
}

// Here the manifest stays true and the archive is changed around it. The embedded manifest has to
// be the last member, and the members before it must match the manifest's entries with none added,
// repeated or missing.
TEST(CheckpointVerify, RebuiltArchivesWithoutTheKey) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> edit;
    std::string code;
    std::string message;
  };
  const std::string corrupt = "backups: snapshot corrupt: ";
  const std::vector<Case> cases = {
      {"unchanged", [](const std::string& t) { return t; }, "", ""},
      {"member after the manifest",
       [](const std::string& t) {
         // Puts a copy of the first member between the manifest and the end marker, so the archive
         // stays well formed and just the order is wrong.
         auto m = Members(t);
         return t.substr(0, m.back()) + t.substr(m[0], m[1] - m[0]) + t.substr(m.back());
       },
       "checkpoint.tampered", corrupt + "entries after embedded manifest"},
      {"member twice",
       [](const std::string& t) {
         auto m = Members(t);
         return t.substr(0, m[1]) + t.substr(m[0], m[1] - m[0]) + t.substr(m[1]);
       },
       "checkpoint.tampered", corrupt + "unexpected archive entry "},
      {"member left out",
       [](const std::string& t) {
         auto m = Members(t);
         return t.substr(m[1]);
       },
       "checkpoint.corrupt", corrupt + "archive missing entry "},
      {"cut before the manifest",
       [](const std::string& t) {
         auto m = Members(t);
         // The 1024 zero bytes are the two empty blocks that end a tar. The archive therefore
         // closes properly, and the absent manifest is the sole sign that something was cut.
         return t.substr(0, m[m.size() - 2]) + std::string(1024, '\0');
       },
       "checkpoint.corrupt", corrupt + "archive is truncated (no embedded manifest)"},
      {"content byte changed",
       [](const std::string& t) {
         std::string c = t;
         // Turns the "v" into a "w", so the member keeps its size and the content digest has to
         // notice.
         c[c.find("version: 1")] ^= 0x01;  // config.yaml's content
         return c;
       },
       "checkpoint.corrupt", corrupt + "digest mismatch "},
  };
  for (const Case& c : cases) {
    auto v = VerifyRebuilt(c.edit);
    if (c.code.empty()) {
      ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().Message();
      EXPECT_EQ(v->GetString("key_status"), "missing") << c.name;
      continue;
    }
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(CodeOf(v.error()), c.code) << c.name << ": " << v.error().Message();
    EXPECT_EQ(v.error().Message().rfind(c.message, 0), 0u) << c.name << ": " << v.error().Message();
  }
}

// The reverse of the test above: the archived files stay as they were, and both copies of the
// manifest make the same false claim under a fitting seal. Only comparing the claim with the
// stored content can show it.
TEST(CheckpointVerify, EntriesThatDifferFromTheManifest) {
  // Returns a reference into the manifest, so an edit changes the entry itself. The last return
  // satisfies the signature once the failure is recorded, and needs a manifest with at least one
  // entry.
  auto entry = [](CheckpointManifest& m, const std::string& type) -> CheckpointEntry& {
    for (CheckpointEntry& e : m.Entries)
      if (e.Type == type) return e;
    ADD_FAILURE() << "no " << type;
    return m.Entries[0];
  };
  struct Case {
    const char* name;
    ManifestEdit edit;
    std::string code;
    std::string message;
  };
  const std::string corrupt = "backups: snapshot corrupt: ";
  const std::vector<Case> cases = {
      {"resealed unchanged", [](CheckpointManifest&) {}, "", ""},
      {"database identity", [&](CheckpointManifest& m) { entry(m, "sqlite").ApplicationID = 43; },
       "checkpoint.tampered", corrupt + "database identity changed: zolvane-home/state/store.db"},
      {"link target", [&](CheckpointManifest& m) { entry(m, "symlink").Target = "elsewhere"; },
       "checkpoint.tampered", corrupt + "symlink entry mismatch \"zolvane-home/config.link\""},
      {"file size", [&](CheckpointManifest& m) { entry(m, "file").Size += 1; },
       "checkpoint.tampered", corrupt + "file entry mismatch "},
      {"file digest",
       [&](CheckpointManifest& m) { entry(m, "file").SHA256 = std::string(64, '0'); },
       "checkpoint.corrupt", corrupt + "digest mismatch "},
      {"no entries", [](CheckpointManifest& m) { m.Entries.clear(); }, "checkpoint.empty",
       corrupt + "checkpoint "},
  };
  for (const Case& c : cases) {
    // The archive edit does nothing here; the changed manifest comes in through the second
    // argument.
    auto v = VerifyRebuilt([](const std::string& t) { return t; }, c.edit);
    if (c.code.empty()) {
      ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().Message();
      EXPECT_EQ(json::Compact(*v->Get("databases")), "1");
      continue;
    }
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(CodeOf(v.error()), c.code) << c.name << ": " << v.error().Message();
    EXPECT_EQ(v.error().Message().rfind(c.message, 0), 0u) << c.name << ": " << v.error().Message();
  }
}

// Covers the snapshot helper on its own: a good copy, a damaged database and a target that cannot
// be written.
TEST(CheckpointSQLite, SnapshotsAreCheckedCopies) {
  Home home;
  const std::string src = home.Join("data/live.db");
  MakeDB(src, 5, 9);
  // The quote in the name checks that the target path does not break the snapshot where it meets
  // SQL text.
  const std::string dst = home.Join("data/it's.db");
  auto info = SnapshotSQLite(Bg(), src, dst);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->ApplicationID, 5);
  EXPECT_EQ(info->SchemaVersion, 9);
  EXPECT_TRUE(LooksLikeSQLite(dst));

  // A damaged copy fails its quick check under its own name.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(src.c_str(), &db), SQLITE_OK);
  // Leaving WAL mode puts the new rows into the main file, which is about to be read and damaged
  // as bytes. The 2000 rows of 500 digits and their index make it far larger than the 40 pages
  // asserted below.
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=DELETE; CREATE TABLE big(x TEXT); WITH RECURSIVE "
                         "n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) INSERT INTO "
                         "big SELECT printf('%0500d', i) FROM n; CREATE INDEX bx ON big(x);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  std::string bytes = ReadFile(src);
  ASSERT_GT(bytes.size(), 40u * 4096);
  // Overwrites 2900 bytes inside the page at index 20, counted in pages of 4096 bytes. The file
  // header is untouched, so the database still opens and it takes the quick check to find the
  // damage.
  for (size_t i = 20 * 4096 + 100; i < 20 * 4096 + 3000; ++i) bytes[i] = '\x5a';
  const std::string damaged = home.Join("data/3.db");
  WriteMode(damaged, bytes, 0600);
  auto bad = InspectSQLite(Bg(), damaged);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "backups: sqlite quick_check failed for 3.db");

  // A snapshot that cannot be written leaves no partial file.
  auto failed = SnapshotSQLite(Bg(), home.Join("data/live.db"), home.Join("nowhere/x.db"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message().rfind("backups: snapshot live.db: ", 0), 0u)
      << failed.error().Message();
}

}  // namespace
}  // namespace zv::backups
