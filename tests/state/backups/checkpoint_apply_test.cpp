/*
 * These tests drive ApplyCheckpoint over folders built by hand and then compare files, counters
 * and messages with what was set up. A Fixture collects JSON fragments for roots and entries and
 * writes matching content under its stage. Apply turns the fragments into a decoded manifest and
 * runs the restore, so roots and entries have to be added before that call. Live files are written
 * separately under the paths that Root returns, and the differences between the two sides decide
 * what gets written, kept or removed. Two cases near the end build a CheckpointRestoreResult
 * directly to check its text and JSON forms.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "state/backups/checkpoint_restore.h"
#include "support/backups_fixture.h"

namespace zv::backups {
namespace {

using namespace zv::backups::testing;

// A checkpoint manifest and its restore stage, built by hand: roots with
// their live folders, entries whose content goes into the stage.
class Fixture {
 public:
  // The Home is held by reference and must outlive the fixture. Stage and live paths derive from
  // it, so two fixtures on one Home share both folders and see each other's leftovers.
  explicit Fixture(const Home& home) : home_(home), stage_(home.path() + "/stage") {}

  // Records a root and returns its live path without creating the folder; a test that writes
  // nothing there gets a root that does not exist. The extra text is spliced in raw before "abs",
  // so it has to be whole JSON members ending in a comma, such as "runtime":"codex", with that
  // last comma included. Nothing is escaped, so keys and paths must not contain quotes or
  // backslashes.
  std::string Root(const std::string& key, const std::string& kind, const std::string& mode,
                   const std::string& extra = "") {
    std::string abs = home_.path() + "/live/" + key;
    roots_.push_back("{\"key\":\"" + key + "\",\"kind\":\"" + kind + "\"," + extra + "\"abs\":\"" +
                     abs + "\",\"restore_mode\":\"" + mode + "\"}");
    return abs;
  }
  // Hash and size are taken from the same content that goes into the stage, so entry and staged
  // file agree until a test alters the stage afterwards. The mode is printed in decimal because
  // JSON has no octal: 0644 becomes 420. Secret entries are staged like the others; whether they
  // are applied depends on the flag given to Apply.
  void File(const std::string& root, const std::string& rel, const std::string& content,
            int mode = 0644, const std::string& type = "file", bool secret = false) {
    entries_.push_back("{\"root\":\"" + root + "\",\"rel\":\"" + rel + "\",\"type\":\"" + type +
                       "\",\"sha256\":\"" + Sha256Hex(content) + "\",\"size\":" +
                       std::to_string(content.size()) + ",\"mode\":" + std::to_string(mode) +
                       (secret ? ",\"secret\":true" : "") + "}");
    WriteFile(stage_ + "/data/" + root + "/" + rel, content);
  }
  // A link has no staged file, since its target lives in the manifest entry itself. Mode 511 is
  // 0777 in decimal.
  void Link(const std::string& root, const std::string& rel, const std::string& target) {
    entries_.push_back("{\"root\":\"" + root + "\",\"rel\":\"" + rel +
                       "\",\"type\":\"symlink\",\"size\":0,\"mode\":511,\"target\":\"" + target +
                       "\"}");
  }
  void Skipped(const std::string& root, const std::string& rel) {
    skipped_.push_back("{\"root\":\"" + root + "\",\"rel\":\"" + rel +
                       "\",\"reason\":\"irregular-file\"}");
  }
  // Builds the document anew on each call from whatever has been added so far, keeping the order
  // of addition. The helper returns a value, so it cannot use a fatal ASSERT; a decoding failure
  // is recorded and an empty manifest returned, which means later mismatches in the same test may
  // only be consequences of that failure.
  CheckpointManifest Manifest(const std::string& id = "20260101T000000Z-0000000a") const {
    auto join = [](const std::vector<std::string>& v) {
      std::string s;
      // The comma goes in front of an element once the string is non-empty, so an empty list
      // yields [] and two elements yield one comma.
      for (const std::string& x : v) s += (s.empty() ? "" : ",") + x;
      return s;
    };
    std::string doc =
        "{\"format\":\"zolvane.checkpoint\",\"format_version\":1,\"id\":\"" + id +
        "\",\"created_at\":\"2026-01-01T00:00:00Z\",\"purpose\":\"manual\",\"scope\":\"lean\","
        "\"platform\":{\"goos\":\"linux\",\"goarch\":\"amd64\"},\"provenance\":{\"producer\":"
        "\"zv\",\"zolvane_home\":\"\"},\"roots\":[" +
        join(roots_) + "],\"entries\":[" + join(entries_) + "],\"skipped\":[" + join(skipped_) +
        "],\"restoration\":{\"goos\":\"linux\",\"goarch\":\"amd64\"},\"stats\":{\"source_bytes\":"
        "0,\"files\":0,\"symlinks\":0,\"databases\":0,\"secret_files\":0,\"duration_ms\":0},"
        "\"metadata_sha256\":\"" +
        std::string(64, '0') + "\"}";
    auto m = DecodeCheckpointManifest(doc);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().Message());
    return m.ok() ? *m : CheckpointManifest{};
  }
  const std::string& stage() const { return stage_; }

 private:
  const Home& home_;
  std::string stage_;
  std::vector<std::string> roots_, entries_, skipped_;
};

struct ApplyRun {
  Error err;
  CheckpointRestoreResult result;
};

// Runs one restore and hands back the error together with the result, which ApplyCheckpoint fills
// through a reference. Passing secrets as false makes it skip and count entries marked secret. A
// null coverage puts no limit on removals, while a set restricts them to the paths it holds.
ApplyRun Apply(const Fixture& f, CheckpointRestoreOptions opts, bool secrets = true,
          const std::set<std::string>* coverage = nullptr) {
  ApplyRun r;
  // RemovalLines chooses between "remove:" and "removed:" by this flag, so the result has to carry
  // the same value as the options.
  r.result.DryRun = opts.DryRun;
  r.err = ApplyCheckpoint(Bg(), f.Manifest(), opts.DryRun ? "" : f.stage(), secrets, coverage,
                          r.result, opts);
  return r;
}

// The returned reference points into the result's Roots, so the result has to stay alive while the
// row is used.
const CheckpointRestoreRoot& RowOf(const CheckpointRestoreResult& r, const std::string& key) {
  for (const CheckpointRestoreRoot& row : r.Roots)
    if (row.Key == key) return row;
  // A missing key must still yield a valid reference, which a plain local could not give. The
  // failure added next is not fatal, so the test carries on with this empty row.
  static CheckpointRestoreRoot none;
  ADD_FAILURE() << "no row " << key;
  return none;
}

// Returns an empty string when the error carries no CheckpointError, so a comparison with an
// expected code fails cleanly instead of dereferencing null.
std::string CodeOf(const Error& e) {
  const CheckpointError* ce = AsCheckpointError(e);
  return ce ? ce->Code : "";
}

TEST(CheckpointApply, SymlinkTargetsMustStayInsideTheRoot) {
  // Relative targets are resolved from the folder holding the link, not from the root: for a/link,
  // ../file lands on /r/file and is inside, while ../../file lands on /file and is not. Absolute
  // targets are allowed when they point at the root or below it. /r/../elsewhere begins with the
  // root's text but resolves to /elsewhere, so comparing prefixes without resolving the dots would
  // wrongly accept it. An empty target and a drive-letter path are refused as well.
  struct Case {
    const char* rel;
    const char* target;
    bool inside;
  } cases[] = {
      {"link", "../outside", false},
      {"link", "sub/../file", true},
      {"a/link", "../file", true},
      {"a/link", "../../file", false},
      {"link", "/r/inner/x", true},
      {"link", "/r", true},
      {"link", "/elsewhere/x", false},
      {"link", "/r/../elsewhere", false},
      {"link", "", false},
      {"link", "C:\\x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SymlinkStaysInside("/r", c.rel, c.target), c.inside) << c.rel << " -> " << c.target;
  // The explicit length keeps the embedded NUL. Built from the bare literal, the string would end
  // after "a" and the check would see an ordinary relative target.
  EXPECT_FALSE(SymlinkStaysInside("/r", "link", std::string("a\0b", 3)));
}

// Four roots show how the treatment of extras depends on the root. The exact root loses its
// extras, the overlay runtime home loses just the stale zolvane- plugin folder, the project loses
// just its skill state, and the file root is not searched for extras.
TEST(CheckpointApply, RestoresEntriesAndTreatsExtrasByRoot) {
  Home home;
  Fixture f(home);
  // Excluded and preserved work differently: files under backups are left out of the walk for
  // extras, while a recorded entry under auth is restored only if no live file is there.
  std::string h = f.Root("zolvane-home", "zolvane-home", "exact",
                         "\"excluded\":[\"backups\"],\"preserved\":[\"auth\"],");
  std::string rt = f.Root("rt-claude-code", "runtime-home", "overlay", "\"runtime\":\"claude-code\",");
  std::string pj = f.Root("project-0123456789ab", "project", "overlay");
  // For a root of kind file, the path is the folder that contains the file. That folder may hold
  // unrelated files of the user, as letter.txt stands for below.
  std::string fr = f.Root("rt-claude-code-config", "file", "overlay", "\"runtime\":\"claude-code\",");
  f.File("zolvane-home", "config.yaml", "new config\n", 0640);
  f.File("zolvane-home", "same.txt", "same\n");
  f.File("zolvane-home", "auth/token", "recorded token");
  f.File("zolvane-home", "auth/absent", "recorded absent");
  f.File("zolvane-home", "Mixed.TXT", "mixed");
  // The live copy of this marker wins even though its content differs and it lies outside the
  // preserved folder. The row counts it neither as written, unchanged nor preserved.
  f.File("zolvane-home", "state/ssot-upgrade.pending.json", "{\"recorded\":true}");
  f.File("zolvane-home", "db/store.db", "database bytes", 0600, "sqlite");
  f.File("zolvane-home", "secret.env", "sealed", 0600, "file", true);
  f.File("rt-claude-code", "settings.json", "{}");
  f.File("rt-claude-code", "plugins/cache/zolvane-kit/a.md", "kit a");
  f.File("project-0123456789ab", ".claude/settings.json", "{\"p\":1}");
  f.File("rt-claude-code-config", ".claude.json", "{\"c\":1}");

  WriteFile(h + "/config.yaml", "old config\n");
  WriteFile(h + "/same.txt", "same\n");
  WriteFile(h + "/auth/token", "live token");
  // On a file system that ignores case, both names mean one file, and removing the supposed extra
  // would delete the entry just restored.
  WriteFile(h + "/mixed.txt", "live mixed");  // differs only in letter case: not an extra
  WriteFile(h + "/state/ssot-upgrade.pending.json", "{\"live\":true}");
  WriteFile(h + "/db/store.db", "old db");
  // SQLite could apply a leftover write-ahead log to the database that replaces the old one, so
  // the side files have to go with it. They show up neither in Extras nor in Removed.
  WriteFile(h + "/db/store.db-wal", "stale wal");
  WriteFile(h + "/db/store.db-shm", "stale shm");
  WriteFile(h + "/secret.env", "live secret");
  WriteFile(h + "/extra/deep/new.txt", "extra");
  WriteFile(h + "/backups/kept", "excluded");
  // Together with backups above, this folder, the lock and the temporary file are all left out of
  // the row's Extras, which names just extra/deep/new.txt.
  WriteFile(h + "/node_modules/x.js", "never walked");
  WriteFile(h + "/run.lock", "runtime lock");
  WriteFile(h + "/left.zv-restore-tmp", "temp");
  WriteFile(rt + "/history.jsonl", "overlay extra");
  WriteFile(rt + "/plugins/cache/zolvane-old/b.md", "stale projection");
  WriteFile(rt + "/plugins/cache/other/c.md", "foreign plugin");
  WriteFile(pj + "/.zolvane/skill-state/s.json", "skill state");
  WriteFile(pj + "/.claude/notes.md", "project extra");
  WriteFile(pj + "/src/main.c", "outside the includes");
  WriteFile(fr + "/Documents/letter.txt", "the user's own file");

  CheckpointRestoreOptions opts;
  opts.RemoveExtras = true;
  ApplyRun run = Apply(f, opts, /*secrets=*/false);
  ASSERT_FALSE(run.err) << run.err.Message();
  const CheckpointRestoreResult& r = run.result;

  EXPECT_EQ(ReadFile(h + "/config.yaml"), "new config\n");
  EXPECT_EQ(ModeOf(h + "/config.yaml"), 0640u);
  EXPECT_EQ(ReadFile(h + "/auth/token"), "live token");  // preserved
  EXPECT_EQ(ReadFile(h + "/auth/absent"), "recorded absent");  // preserved but missing: restored
  EXPECT_EQ(ReadFile(h + "/state/ssot-upgrade.pending.json"), "{\"live\":true}");
  EXPECT_EQ(ReadFile(h + "/db/store.db"), "database bytes");
  EXPECT_FALSE(Exists(h + "/db/store.db-wal"));
  EXPECT_FALSE(Exists(h + "/db/store.db-shm"));
  EXPECT_EQ(ReadFile(h + "/secret.env"), "live secret");
  EXPECT_FALSE(Exists(h + "/extra"));  // removed, emptied folders pruned
  EXPECT_TRUE(Exists(h + "/backups/kept"));
  EXPECT_TRUE(Exists(h + "/node_modules/x.js"));
  EXPECT_TRUE(Exists(h + "/run.lock"));
  EXPECT_TRUE(Exists(h + "/mixed.txt"));
  EXPECT_TRUE(Exists(rt + "/history.jsonl"));
  EXPECT_FALSE(Exists(rt + "/plugins/cache/zolvane-old"));
  EXPECT_TRUE(Exists(rt + "/plugins/cache/other/c.md"));
  EXPECT_TRUE(Exists(rt + "/plugins/cache"));  // the climb stops at a folder still in use
  EXPECT_EQ(ReadFile(rt + "/plugins/cache/zolvane-kit/a.md"), "kit a");
  EXPECT_FALSE(Exists(pj + "/.zolvane/skill-state/s.json"));
  EXPECT_TRUE(Exists(pj + "/.claude/notes.md"));
  EXPECT_TRUE(Exists(pj + "/src/main.c"));

  const CheckpointRestoreRoot& hr = RowOf(r, "zolvane-home");
  EXPECT_EQ(hr.Written, 4);    // config, auth/absent, Mixed.TXT, db
  EXPECT_EQ(hr.Unchanged, 1);  // same.txt; the skipped secret counts nowhere
  EXPECT_EQ(hr.Preserved, std::vector<std::string>{"auth/token"});
  EXPECT_EQ(hr.Extras, std::vector<std::string>{"extra/deep/new.txt"});
  EXPECT_EQ(hr.Removals, std::vector<std::string>{"extra/deep/new.txt"});
  EXPECT_EQ(hr.Removed, 1);
  const CheckpointRestoreRoot& rr = RowOf(r, "rt-claude-code");
  EXPECT_EQ(rr.Extras, (std::vector<std::string>{"history.jsonl", "plugins/cache/other/c.md",
                                                 "plugins/cache/zolvane-old/b.md"}));
  EXPECT_EQ(rr.Removals, std::vector<std::string>{"plugins/cache/zolvane-old/b.md"});
  EXPECT_EQ(rr.ExtrasCount, 3);
  const CheckpointRestoreRoot& pr = RowOf(r, "project-0123456789ab");
  // src/main.c is absent from the list, so the project walk is confined to certain folders and the
  // user's source files are never candidates for removal.
  EXPECT_EQ(pr.Extras,
            (std::vector<std::string>{".claude/notes.md", ".zolvane/skill-state/s.json"}));
  EXPECT_EQ(pr.Removals, std::vector<std::string>{".zolvane/skill-state/s.json"});
  EXPECT_EQ(ReadFile(fr + "/.claude.json"), "{\"c\":1}");
  EXPECT_TRUE(Exists(fr + "/Documents/letter.txt"));
  EXPECT_EQ(RowOf(r, "rt-claude-code-config").ExtrasCount, 0);  // a file root is not walked
  // The sum over the roots: 4 in zolvane-home, 2 in rt-claude-code, 1 in the project and 1 in the
  // file root. Removed is likewise 1 + 1 + 1 + 0.
  EXPECT_EQ(r.Written, 8);
  EXPECT_EQ(r.Unchanged, 1);
  EXPECT_EQ(r.Removed, 3);
  EXPECT_EQ(r.Databases, 1);
  EXPECT_EQ(r.SecretsSkipped, 1);
  EXPECT_EQ(r.SkippedSecretPaths, std::vector<std::string>{h + "/secret.env"});
  // A real run leaves this list empty; the dry run in the next test fills it.
  EXPECT_TRUE(r.affected.empty());

  // A second run finds everything in place.
  ApplyRun again = Apply(f, opts, false);
  ASSERT_FALSE(again.err) << again.err.Message();
  EXPECT_EQ(again.result.Written, 0);
  EXPECT_EQ(again.result.Removed, 0);
  // The first run handled 8 written and 1 unchanged entries. All are in place now except that
  // auth/absent has moved to Preserved, which leaves 9 - 1 = 8. The Preserved list below follows
  // the order of the manifest entries, not the alphabet.
  EXPECT_EQ(again.result.Unchanged, 8);
  // auth/absent exists now, so the root preserves it from here on.
  EXPECT_EQ(RowOf(again.result, "zolvane-home").Preserved,
            (std::vector<std::string>{"auth/token", "auth/absent"}));
}

TEST(CheckpointApply, DryRunChangesNothingAndNamesWhatWouldChange) {
  Home home;
  Fixture f(home);
  std::string h = f.Root("zolvane-home", "zolvane-home", "exact");
  std::string missing = f.Root("rt-codex", "runtime-home", "overlay", "\"runtime\":\"codex\",");
  f.File("zolvane-home", "a.txt", "recorded a");
  f.File("zolvane-home", "new.txt", "recorded new");
  f.File("zolvane-home", "same.txt", "same");
  f.Link("zolvane-home", "link", "a.txt");
  f.File("rt-codex", "config.toml", "x");
  WriteFile(h + "/a.txt", "live a");
  WriteFile(h + "/same.txt", "same");
  WriteFile(h + "/gone.txt", "extra");
  // Taken after the live files are written and before the run, so that any write, removal or new
  // folder under live shows up as a difference.
  auto before = Tree(home.path() + "/live");

  CheckpointRestoreOptions opts;
  opts.DryRun = true;
  opts.RemoveExtras = true;
  ApplyRun run = Apply(f, opts);
  ASSERT_FALSE(run.err) << run.err.Message();
  EXPECT_EQ(Tree(home.path() + "/live"), before);
  EXPECT_FALSE(Exists(missing));
  const CheckpointRestoreResult& r = run.result;
  EXPECT_EQ(r.Written, 4);  // a, new, link, and the file of the missing root
  EXPECT_EQ(r.Unchanged, 1);
  EXPECT_EQ(r.Removed, 1);
  std::vector<std::string> affected;
  for (const RestoreTarget& t : r.affected) affected.push_back(t.root + ":" + t.rel + ":" + t.abs);
  // Only live files that would be overwritten or deleted are listed. new.txt, link and config.toml
  // count as written but have nothing live to lose, so they are missing here.
  EXPECT_EQ(affected, (std::vector<std::string>{"zolvane-home:a.txt:" + h + "/a.txt",
                                                "zolvane-home:gone.txt:" + h + "/gone.txt"}));
  EXPECT_EQ(r.RemovalLines(), std::vector<std::string>{"remove: " + h + "/gone.txt"});
}

// Covers a link replacing a file, a link already in place, a link that leaves the root, and a file
// replacing a link.
TEST(CheckpointApply, LinksAreRecreatedOrRefused) {
  Home home;
  Fixture f(home);
  std::string h = f.Root("zolvane-home", "zolvane-home", "exact");
  f.Link("zolvane-home", "ok", "sub/../target");
  f.Link("zolvane-home", "same", "target");
  f.Link("zolvane-home", "escape", "../outside");
  f.File("zolvane-home", "was-link", "file content");
  WriteFile(h + "/target", "t");
  WriteFile(h + "/ok", "a file where the link goes");
  WriteFile(home.path() + "/outside", "outside");
  // The files above have to be written first, because symlink does not create the parent folder
  // and Root merely records the path.
  ASSERT_EQ(::symlink("target", (h + "/same").c_str()), 0);
  // Seen from live/zolvane-home, two steps up is the home folder, so this link reaches the file
  // outside the root. A restore that opened was-link for writing would follow it and overwrite
  // that file; the link itself has to be replaced.
  ASSERT_EQ(::symlink("../../outside", (h + "/was-link").c_str()), 0);
  f.File("zolvane-home", "target", "t");

  ApplyRun run = Apply(f, {});
  ASSERT_FALSE(run.err) << run.err.Message();
  auto tree = Tree(h);
  // The target is stored exactly as recorded, not in its resolved form, and need not pass through
  // an existing folder: there is no sub here.
  EXPECT_EQ(tree["ok"], "-> sub/../target");
  EXPECT_EQ(tree["same"], "-> target");
  EXPECT_FALSE(Exists(h + "/escape"));
  EXPECT_EQ(tree["was-link"], "file content");
  EXPECT_EQ(ReadFile(home.path() + "/outside"), "outside");  // the old link's target untouched
  // A refused link costs a warning and a count, but the run goes on and returns no error.
  EXPECT_EQ(run.result.SymlinksRefused, 1);
  EXPECT_EQ(run.result.Written, 2);
  EXPECT_EQ(run.result.Unchanged, 3);  // same, escape (refused), target
  ASSERT_EQ(run.result.Warnings.size(), 1u);
  EXPECT_EQ(run.result.Warnings[0], "refused symlink zolvane-home/escape -> ../outside: target "
                                    "leaves the root");
}

// The three blocks share one Home, so live files from an earlier block are still there in the
// next. They do not interfere, because each manifest lists just its own entry and RemoveExtras is
// off.
TEST(CheckpointApply, RefusesDirectoriesAndDamagedStages) {
  Home home;
  {
    Fixture f(home);
    std::string h = f.Root("zolvane-home", "zolvane-home", "exact");
    f.File("zolvane-home", "sub/file", "x");
    // Creating a folder below sub/file turns the restore target itself into a directory, which the
    // run must refuse rather than replace.
    ASSERT_FALSE(fsutil::MkdirAll(h + "/sub/file/inner", 0700));
    ApplyRun run = Apply(f, {});
    EXPECT_EQ(CodeOf(run.err), "checkpoint.unsafe_path");
    EXPECT_EQ(run.err.Message(), "backups: restore target sub/file is a directory");
  }
  {
    Fixture f(home);
    std::string h = f.Root("zolvane-home", "zolvane-home", "exact");
    f.File("zolvane-home", "a.txt", "recorded");
    // Overwrites the staged copy after File has recorded its hash and size, so neither matches any
    // more.
    WriteFile(f.stage() + "/data/zolvane-home/a.txt", "changed in the stage");
    WriteFile(h + "/a.txt", "live");
    ApplyRun run = Apply(f, {});
    EXPECT_EQ(CodeOf(run.err), "checkpoint.corrupt");
    EXPECT_EQ(run.err.Message(),
              "backups: snapshot corrupt: staged zolvane-home/a.txt changed before apply");
    // The mismatch has to be noticed before the live file is replaced, and the temporary file
    // beside it must not stay behind after the failure.
    EXPECT_EQ(ReadFile(h + "/a.txt"), "live");
    EXPECT_FALSE(Exists(h + "/a.txt.zv-restore-tmp"));
  }
  {
    Fixture f(home);
    f.Root("zolvane-home", "zolvane-home", "exact");
    f.File("zolvane-home", "b.txt", "recorded");
    ::unlink((f.stage() + "/data/zolvane-home/b.txt").c_str());
    ApplyRun run = Apply(f, {});
    const CheckpointError* ce = AsCheckpointError(run.err);
    // Fatal on purpose, since the lines below dereference the pointer.
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Code, "checkpoint.corrupt");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the message varies and is not compared.
    EXPECT_EQ(run.err.Message().rfind("backups: snapshot corrupt: restore stage missing "
                                      "zolvane-home/b.txt: ",
                                      0),
              0u)
        << run.err.Message();
    EXPECT_EQ(ce->Remediation,
              std::vector<std::string>{"Re-run the restore; the stage is rebuilt from the "
                                       "checkpoint."});
  }
}

TEST(CheckpointApply, ExtrasTheSafetyCheckpointLacksAreKept) {
  Home home;
  Fixture f(home);
  std::string h = f.Root("zolvane-home", "zolvane-home", "exact");
  f.File("zolvane-home", "a.txt", "a");
  WriteFile(h + "/a.txt", "a");
  WriteFile(h + "/covered.txt", "old extra");
  WriteFile(h + "/newer.txt", "created after the safety checkpoint");
  // The key is made from a differently cased name yet has to cover covered.txt, so coverage
  // ignores letter case. newer.txt is not in the set: deleting it would lose a file that the
  // safety checkpoint could not give back, so it goes to KeptUncovered.
  std::set<std::string> coverage = {SafetyPathKey(h + "/COVERED.txt")};
  CheckpointRestoreOptions opts;
  opts.RemoveExtras = true;
  ApplyRun run = Apply(f, opts, true, &coverage);
  ASSERT_FALSE(run.err) << run.err.Message();
  EXPECT_FALSE(Exists(h + "/covered.txt"));
  EXPECT_TRUE(Exists(h + "/newer.txt"));
  const CheckpointRestoreRoot& row = RowOf(run.result, "zolvane-home");
  EXPECT_EQ(row.KeptUncovered, std::vector<std::string>{"newer.txt"});
  EXPECT_EQ(row.Removals, std::vector<std::string>{"covered.txt"});

  // Without RemoveExtras nothing goes, and extras are still listed.
  ApplyRun listed = Apply(f, {}, true, &coverage);
  ASSERT_FALSE(listed.err);
  EXPECT_TRUE(Exists(h + "/newer.txt"));
  // covered.txt was deleted by the first run, which leaves newer.txt as the sole extra.
  EXPECT_EQ(RowOf(listed.result, "zolvane-home").Extras, std::vector<std::string>{"newer.txt"});
  EXPECT_EQ(listed.result.Removed, 0);
}

// With KitsOnly, both writing and removal are limited to the zolvane- folders under plugins/cache.
// The exact root therefore keeps its differing a.txt and its extra file although RemoveExtras is
// on.
TEST(CheckpointApply, KitsOnlyTouchesOnlyProjections) {
  Home home;
  Fixture f(home);
  std::string h = f.Root("zolvane-home", "zolvane-home", "exact");
  std::string rt = f.Root("rt-claude-code", "runtime-home", "overlay",
                          "\"runtime\":\"claude-code\",");
  f.File("zolvane-home", "a.txt", "recorded");
  f.File("rt-claude-code", "settings.json", "recorded");
  // The capital letter checks that the folder prefix is matched without regard to case.
  f.File("rt-claude-code", "plugins/cache/Zolvane-kit/x.md", "kit");
  WriteFile(h + "/a.txt", "live");
  WriteFile(h + "/extra.txt", "extra");
  WriteFile(rt + "/plugins/cache/zolvane-stale/y.md", "stale");
  CheckpointRestoreOptions opts;
  opts.KitsOnly = true;
  opts.RemoveExtras = true;
  ApplyRun run = Apply(f, opts);
  ASSERT_FALSE(run.err) << run.err.Message();
  EXPECT_EQ(ReadFile(h + "/a.txt"), "live");
  EXPECT_TRUE(Exists(h + "/extra.txt"));
  EXPECT_FALSE(Exists(rt + "/settings.json"));
  EXPECT_EQ(ReadFile(rt + "/plugins/cache/Zolvane-kit/x.md"), "kit");
  EXPECT_FALSE(Exists(rt + "/plugins/cache/zolvane-stale"));
  // A root with nothing to do still gets its row, with zero counts.
  ASSERT_EQ(run.result.Roots.size(), 2u);
  EXPECT_EQ(RowOf(run.result, "zolvane-home").Written, 0);
  EXPECT_EQ(RowOf(run.result, "zolvane-home").ExtrasCount, 0);
  EXPECT_EQ(RowOf(run.result, "rt-claude-code").Written, 1);
  EXPECT_EQ(RowOf(run.result, "rt-claude-code").Removed, 1);
}

// 230 items exceed the limit of 200 listed paths, so lists and counters can be told apart. In a
// dry run Removed counts what would go.
TEST(CheckpointApply, ListsAreCappedWhileCountsAreWhole) {
  Home home;
  Fixture f(home);
  std::string h = f.Root("zolvane-home", "zolvane-home", "exact");
  for (int i = 0; i < 230; ++i) {
    std::string n = std::to_string(1000 + i);
    f.File("zolvane-home", "secrets/" + n + ".env", "s", 0600, "file", true);
    WriteFile(h + "/extras/" + n, "x");
  }
  CheckpointRestoreOptions opts;
  opts.DryRun = true;
  opts.RemoveExtras = true;
  ApplyRun run = Apply(f, opts, /*secrets=*/false);
  ASSERT_FALSE(run.err) << run.err.Message();
  EXPECT_EQ(run.result.SecretsSkipped, 230);
  EXPECT_EQ(run.result.SkippedSecretPaths.size(), 200u);
  const CheckpointRestoreRoot& row = RowOf(run.result, "zolvane-home");
  EXPECT_EQ(row.ExtrasCount, 230);
  EXPECT_EQ(row.Extras.size(), 200u);
  EXPECT_EQ(row.Removed, 230);
  EXPECT_EQ(row.Removals.size(), 200u);
  // The list of affected files is not capped: cutting it at 200 would hide 30 of the files the run
  // would delete. The skipped secrets are not part of it.
  EXPECT_EQ(run.result.affected.size(), 230u);
  EXPECT_EQ(run.result.RemovalLines().back(), "remove: 30 more file(s) in " + h);
}

// The closing line is computed from the counter and the list: 250 removed minus 200 listed leaves
// 50, giving 200 + 1 = 201 lines. The wording is chosen at each call, so changing DryRun
// afterwards changes the text.
TEST(CheckpointApply, RemovalLinesCapTheListedPaths) {
  CheckpointRestoreResult r;
  r.DryRun = true;
  CheckpointRestoreRoot row;
  row.Abs = "/home/u/.zolvane";
  row.Removed = 250;
  for (int i = 0; i < 200; ++i) row.Removals.push_back("f" + std::to_string(i));
  r.Roots.push_back(row);
  std::vector<std::string> lines = r.RemovalLines();
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines[0], "remove: /home/u/.zolvane/f0");
  EXPECT_EQ(lines[200], "remove: 50 more file(s) in /home/u/.zolvane");
  r.DryRun = false;
  EXPECT_EQ(r.RemovalLines()[0], "removed: /home/u/.zolvane/f0");
}

TEST(CheckpointApply, ResultJSONLeavesOutEmptyLists) {
  CheckpointRestoreResult r;
  r.ID = "20260101T000000Z-0000000a";
  // The values are matched to fields by position, so a field inserted in the middle of the struct
  // would shift those after it.
  r.Roots.push_back(CheckpointRestoreRoot{"zolvane-home", "/h", "exact", 1, 2, 0, {}, {}, {}, 0, {}});
  // The comparison is on the exact text, so key order matters. Empty lists are dropped while zero
  // counters stay. The totals remain 0 although the row has 1 written and 2 unchanged, because
  // ToJSON prints the stored totals and does not add up the rows.
  EXPECT_EQ(json::Encode(r.ToJSON()),
            "{\"id\":\"20260101T000000Z-0000000a\",\"dry_run\":false,\"roots\":[{\"key\":"
            "\"zolvane-home\",\"abs\":\"/h\",\"restore_mode\":\"exact\",\"written\":1,"
            "\"unchanged\":2,\"removed\":0,\"extras_count\":0}],\"written\":0,\"unchanged\":0,"
            "\"removed\":0,\"databases\":0,\"secrets_skipped\":0,\"symlinks_refused\":0}");
}

}  // namespace
}  // namespace zv::backups
