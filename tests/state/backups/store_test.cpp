/*
 * Checks how snapshots are named, described on disk, listed and locked. The manifest tests build
 * one sealed record or write raw JSON, then pass it through encoding, reading and seal checking,
 * which are separate steps: a manifest can be read without error and still fail its seal. The
 * listing and lock tests work on real files below a temporary home, so the order of their steps
 * matters. The remaining tests check path rules with fixed strings, or set environment variables
 * and look at the paths that result.
 */
#include "state/backups/store.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "state/backups/capture.h"
#include "state/backups/verify.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "support/backups_fixture.h"

namespace zv::backups {
namespace {

using namespace zv::backups::testing;

// An accepted id is eight date digits, T, six time digits, Z, a hyphen and eight lower-case hex
// digits, with nothing before or after. The last row matters because an id is also a folder name
// below the backups root: a leading "../" must not get through.
TEST(BackupsBackupID, ValidatesTheFixedForm) {
  struct Case {
    const char* id;
    bool ok;
  } cases[] = {
      {"20260426T123005Z-deadbeef", true},
      {"20260426T123005Z-DEADBEEF", false},  // upper-case hex
      {"20260426T123005-deadbeef", false},   // no zone letter
      {"20260426T123005Z-deadbee", false},   // seven random digits
      {"20260426T123005Z-deadbeeg", false},
      {"2026", false},
      {"", false},
      {"../20260426T123005Z-deadbeef", false},
  };
  for (const Case& c : cases) {
    Error e = Validate(c.id);
    EXPECT_EQ(!e, c.ok) << c.id;
    if (e) {
      // A rejected id has to carry both the sentinel, which callers test for, and the exact text
      // with the id in quotes. The empty id therefore shows as a pair of quotes with nothing
      // between them.
      EXPECT_TRUE(errors::Is(e, ErrInvalidBackupID()));
      EXPECT_EQ(e.Message(), std::string("backups: invalid backup id: \"") + c.id + "\"");
    }
  }
}

TEST(BackupsBackupID, NewIDsCarryTheTimeAndDiffer) {
  // The quarter second is there to be dropped: ids hold whole seconds, so 14:05:09.25 becomes
  // 140509. The fixed part is 17 characters long: 8 for the date, T, 6 for the time, Z and the
  // hyphen.
  Time t = *timefmt::ParseRFC3339("2026-01-31T14:05:09.25Z");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto id = NewBackupID(t);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id->substr(0, 17), "20260131T140509Z-");
    seen.insert(*id);
  }
  // The twenty ids share one time, so only their random tails can differ. Asking for at least 16
  // distinct ids instead of 20 leaves room for a chance repeat.
  EXPECT_GT(seen.size(), 15u);
}

// Returns a record whose seal matches its fields. A test that changes a sealed field afterwards
// must seal again, unless a broken seal is what it wants to see.
BackupRecord SampleRecord() {
  BackupRecord rec;
  rec.ID = "20260426T123005Z-deadbeef";
  rec.CreatedAt = *timefmt::ParseRFC3339("2026-04-26T12:30:05.5Z");
  rec.Label = "before <install> & more";
  rec.Files = {{"root/a.txt", "/h/a.txt", std::string(64, 'a'), 0644, 4}};
  // Tells an empty file list apart from an absent one: the manifest text has [] for the first and
  // null for the second.
  rec.FilesPresent = true;
  rec.ZolvaneHome = "/h/.zolvane";
  rec.ExcludeRel = {"projects"};
  // Sealing comes last because the digest is computed from the fields set above.
  SealManifestMetadata(rec);
  return rec;
}

TEST(BackupsManifest, WritesMembersInOrderWithHTMLSafeEscaping) {
  BackupRecord rec = SampleRecord();
  std::string text = json::Encode(RecordToJSON(rec), {.indent = "  ", .trailing_newline = true});
  // The whole text is compared, so member order, indentation and the final newline are all fixed.
  // Mode 0644 is written in decimal: 6*64 + 4*8 + 4 = 420. The half second of the creation time is
  // kept, and members the sample leaves unset, such as the absent files, do not appear.
  EXPECT_EQ(text,
            "{\n"
            "  \"version\": 2,\n"
            "  \"id\": \"20260426T123005Z-deadbeef\",\n"
            "  \"created_at\": \"2026-04-26T12:30:05.5Z\",\n"
            "  \"label\": \"before \\u003cinstall\\u003e \\u0026 more\",\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"rel_path\": \"root/a.txt\",\n"
            "      \"src_abs\": \"/h/a.txt\",\n"
            "      \"sha256\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "      \"mode\": 420,\n"
                "      \"size\": 4\n"
                "    }\n"
                "  ],\n"
                "  \"zolvane_home\": \"/h/.zolvane\",\n"
                "  \"exclude_rel\": [\n"
                "    \"projects\"\n"
                "  ],\n"
                "  \"metadata_sha256\": \"" +
                rec.MetadataSHA256 +
                "\"\n"
                "}\n");
  // The text under the seal is compact and has neither created_at nor label, nor the digest
  // itself, which could not contain its own hash. A change to member order or spacing here would
  // change the digest of the same record.
  EXPECT_EQ(ManifestMetadataText(rec),
            "{\"version\":2,\"id\":\"20260426T123005Z-deadbeef\",\"files\":[{\"rel_path\":"
            "\"root/a.txt\",\"src_abs\":\"/h/a.txt\",\"sha256\":\"" +
                std::string(64, 'a') +
                "\",\"mode\":420,\"size\":4}],\"zolvane_home\":\"/h/.zolvane\",\"exclude_rel\":["
                "\"projects\"]}");
  EXPECT_EQ(rec.MetadataSHA256, Sha256Hex(ManifestMetadataText(rec)));
}

TEST(BackupsManifest, SealCoversRestoreMetadataButNotTimeOrLabel) {
  // Each edit touches one field and leaves the stored digest alone, so the last column says
  // whether that field is under the seal. The upper-case row stands for the same hash value, yet
  // it breaks the seal because the seal covers the text as written.
  struct Case {
    const char* name;
    void (*edit)(BackupRecord&);
    bool breaks;
  } cases[] = {
      {"label", [](BackupRecord& r) { r.Label = "other"; }, false},
      {"created_at", [](BackupRecord& r) { r.CreatedAt += std::chrono::hours(5); }, false},
      {"sha256", [](BackupRecord& r) { r.Files[0].SHA256 = std::string(64, 'b'); }, true},
      {"src_abs", [](BackupRecord& r) { r.Files[0].SrcAbs = "/h/b.txt"; }, true},
      {"mode", [](BackupRecord& r) { r.Files[0].Mode = 0600; }, true},
      {"size", [](BackupRecord& r) { r.Files[0].Size = 5; }, true},
      {"protected", [](BackupRecord& r) { r.Protected = true; }, true},
      {"exclude_rel", [](BackupRecord& r) { r.ExcludeRel.clear(); }, true},
      {"upper-case digest", [](BackupRecord& r) { r.Files[0].SHA256 = std::string(64, 'A'); },
       true},
  };
  for (const Case& c : cases) {
    // A fresh record for each row keeps one edit from hiding the effect of the next.
    BackupRecord rec = SampleRecord();
    c.edit(rec);
    Error e = VerifyManifestMetadata(rec);
    EXPECT_EQ(static_cast<bool>(e), c.breaks) << c.name;
    if (e) {
      EXPECT_EQ(e.Message(), "backups: snapshot corrupt: manifest restore metadata hash mismatch");
    }
  }
}

TEST(BackupsManifest, VersionRules) {
  Home home;
  std::string dir = home.Join("snap");
  ASSERT_FALSE(fsutil::MkdirAll(dir, 0750));
  // Replaces the same manifest file every time, so each read below sees only the document written
  // just before it.
  auto write = [&](const std::string& doc) { WriteFile(dir + "/manifest.json", doc); };
  const std::string id = "\"id\":\"20260426T123005Z-deadbeef\"";

  // Version 1 has no metadata digest, and the check accepts that.
  write("{\"version\":1," + id + ",\"files\":null,\"zolvane_home\":\"\"}");
  auto v1 = ReadManifest(dir);
  ASSERT_TRUE(v1.ok());
  EXPECT_FALSE(VerifyManifestMetadata(*v1));

  // The same body marked as version 2 still reads without error, but the seal check then demands a
  // digest. Reading alone therefore does not show that a version 2 manifest is intact.
  write("{\"version\":2," + id + ",\"files\":null,\"zolvane_home\":\"\"}");
  auto v2 = ReadManifest(dir);
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(VerifyManifestMetadata(*v2).Message(),
            "backups: snapshot corrupt: manifest restore metadata hash missing");

  // A version above 2 is refused while reading, so the seal check is not reached.
  write("{\"version\":3," + id + "}");
  EXPECT_EQ(ReadManifest(dir).error().Message(), "backups: unsupported manifest version 3");

  // The absent_files member belongs to version 2. Accepting it under version 1 would let restore
  // metadata in without the digest that version 2 requires.
  write("{\"version\":1," + id + ",\"absent_files\":[\"/x\"]}");
  Error e = ReadManifest(dir).error();
  EXPECT_TRUE(errors::Is(e, ErrSnapshotCorrupt()));
  EXPECT_EQ(e.Message(), "backups: snapshot corrupt: v1 manifest contains v2 restore metadata");

  write("{\"version\":2,\"id\":\"bad\"}");
  EXPECT_TRUE(errors::Is(ReadManifest(dir).error(), ErrInvalidBackupID()));

  // A version given as a string is a decoding failure, not an unsupported version. Only the start
  // of the message is compared, since the rest is the decoder's own detail.
  write("{\"version\":\"2\"}");
  EXPECT_TRUE(ReadManifest(dir).error().Message().rfind("backups: decode manifest: ", 0) == 0);
}

TEST(BackupsManifest, RoundTripsThroughTheFile) {
  Home home;
  std::string dir = home.Join("snap");
  ASSERT_FALSE(fsutil::MkdirAll(dir, 0750));
  BackupRecord rec = SampleRecord();
  rec.AbsentFiles = {"/h/gone"};
  rec.BundleRoots = {"/h"};
  rec.Protected = true;
  // The sample was sealed before these fields were set. Protected is under the seal, so without
  // sealing again the last check of this test would fail.
  SealManifestMetadata(rec);
  ASSERT_FALSE(WriteManifest(dir, rec));
  // The manifest names absolute paths from the user's home, so only the owner may read or write
  // it.
  EXPECT_EQ(ModeOf(dir + "/manifest.json"), 0600u);
  auto back = ReadManifest(dir);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, rec);
  EXPECT_FALSE(VerifyManifestMetadata(*back));
}

TEST(BackupsManifest, EmptyFileListsStayAsRead) {
  BackupRecord rec = SampleRecord();
  rec.Files.clear();
  // With no files, this flag alone decides between null and []. The two give different sealed
  // text, so a reader that merged them would make an intact manifest fail its seal.
  rec.FilesPresent = false;
  EXPECT_NE(ManifestMetadataText(rec).find("\"files\":null"), std::string::npos);
  rec.FilesPresent = true;
  EXPECT_NE(ManifestMetadataText(rec).find("\"files\":[]"), std::string::npos);
}

TEST(BackupsListing, SkipsWhatIsNotASnapshotAndSortsNewestFirst) {
  Home home;
  auto a = SnapshotDir(Bg(), home.path() + "/.claude", {.Label = "a", .AllowEmpty = true});
  ASSERT_TRUE(a.ok()) << a.error().Message();
  // Both ids may carry the same second and end in random digits, so their names cannot tell which
  // is newer. The pause sets the creation times apart, and those keep fractions of a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto b = SnapshotDir(Bg(), home.path() + "/.claude", {.Label = "b", .AllowEmpty = true});
  ASSERT_TRUE(b.ok());
  // Junk a listing must pass over.
  ASSERT_FALSE(fsutil::MkdirAll(home.backups() + "/.tmp-abc123", 0750));
  ASSERT_FALSE(fsutil::MkdirAll(home.backups() + "/checkpoints", 0750));
  // The final g is not a hex digit, so the name is no id. The next folder has a valid name but no
  // manifest.
  ASSERT_FALSE(fsutil::MkdirAll(home.backups() + "/20260426T123005Z-deadbeeg", 0750));
  ASSERT_FALSE(fsutil::MkdirAll(home.backups() + "/20260426T123005Z-00000000", 0750));
  // These two have valid names and a manifest that cannot be used: one is not JSON, the other has
  // an unsupported version.
  WriteFile(home.backups() + "/20260426T123005Z-00000001/manifest.json", "{not json");
  WriteFile(home.backups() + "/20260426T123005Z-00000002/manifest.json",
            "{\"version\":3,\"id\":\"20260426T123005Z-00000002\"}");
  // One bad folder must not make the whole listing fail: the call succeeds and returns just the
  // two real snapshots.
  auto listed = List(Bg());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, *b);
  EXPECT_EQ((*listed)[1].ID, *a);
  EXPECT_EQ(*LatestID(Bg()), *b);
}

TEST(BackupsListing, MissingRootIsEmpty) {
  Home home;
  // No snapshot has been taken yet. For a listing that is an ordinary empty result, whereas asking
  // for the latest id is an error, because there is no id to return.
  auto listed = List(Bg());
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(errors::Is(LatestID(Bg()).error(), ErrSnapshotNotFound()));
}

TEST(BackupsListing, SnapshotDirErrors) {
  Home home;
  // The form of the id is checked before the disk, so a malformed id is reported as invalid and
  // not as missing.
  EXPECT_TRUE(errors::Is(FindSnapshotDir("2026").error(), ErrInvalidBackupID()));
  Error missing = FindSnapshotDir("20260426T123005Z-deadbeef").error();
  EXPECT_TRUE(errors::Is(missing, ErrSnapshotNotFound()));
  EXPECT_EQ(missing.Message(), "backups: snapshot not found: 20260426T123005Z-deadbeef");
  // A plain file now stands where the snapshot folder belongs. The name exists, so the answer
  // changes from not found to corrupt.
  WriteFile(home.backups() + "/20260426T123005Z-deadbeef", "file");
  Error not_dir = FindSnapshotDir("20260426T123005Z-deadbeef").error();
  EXPECT_TRUE(errors::Is(not_dir, ErrSnapshotCorrupt()));
  EXPECT_EQ(not_dir.Message(), "backups: snapshot corrupt: 20260426T123005Z-deadbeef (not a dir)");
}

TEST(BackupsHomes, FollowTheEnvironment) {
  Home home;
  zv::testing::ScopedEnv env;
  env.Set("ZOLVANE_CLAUDE_HOME", "/x/a/.claude");
  // The config file lies beside the home folder, not in it: its path is the folder's path with
  // ".json" added.
  EXPECT_EQ(*ClaudeRuntimeConfigPath(), "/x/a/.claude.json");
  EXPECT_EQ(*ClaudePluginsRoot(), "/x/a/.claude/plugins");
  // This variable gives the plugins folder itself, so nothing is appended to it, and it wins over
  // the home set above.
  env.Set("ZOLVANE_PLUGIN_DIR", "/p");
  EXPECT_EQ(*ClaudePluginsRoot(), "/p");
  env.Unset("ZOLVANE_CLAUDE_HOME");
  env.Unset("ZOLVANE_PLUGIN_DIR");
  EXPECT_EQ(*ClaudeRuntimeConfigPath(), home.path() + "/.claude.json");
  EXPECT_EQ(*ClaudePluginsRoot(), home.path() + "/.claude/plugins");
  env.Unset("ZOLVANE_HOME");
  EXPECT_EQ(*BackupsRoot(), home.path() + "/.zolvane/backups");
  // A relative value is used as given, without being made absolute.
  env.Set("ZOLVANE_HOME", "rel/home");
  EXPECT_EQ(*BackupsRoot(), "rel/home/backups");
  EXPECT_EQ(*CodexHomeRoot(), home.path() + "/.codex");
}

TEST(BackupsPathRules, LiveSQLiteFiles) {
  struct Case {
    const char* path;
    bool live;
  } cases[] = {
      {"/a/b/notes.db-wal", true},     {"/a/notes.db-shm", true},    {"/a/x.db-journal", true},
      {"/a/Plans/index.db", true},     {"/a/OPERATIONAL.DB", true},  {"/a/analytics.db", true},
      {"/a/content/shard.db", true},   {"/a/other/notes.db", false}, {"/a/notes.db", false},
      {"/a/operational/x.txt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLiveSQLitePath(c.path), c.live) << c.path;
}

TEST(BackupsPathRules, ControlFilesAndSegments) {
  EXPECT_TRUE(SnapshotControlFile("/h", ".zolvane/.zv-home.lock"));
  EXPECT_TRUE(SnapshotControlFile("/h", ".Zolvane/.ZV-HOME.LOCK"));
  // The part between the prefix and .tmp is limited: three digits pass, eleven digits or none do
  // not. The file must also lie directly in a .zolvane folder, as the x folder below shows.
  EXPECT_TRUE(SnapshotControlFile("/h", "p/.zolvane/.script-audit.123.tmp"));
  EXPECT_FALSE(SnapshotControlFile("/h", "p/.zolvane/.script-audit.12345678901.tmp"));
  EXPECT_FALSE(SnapshotControlFile("/h", "p/.zolvane/.script-audit..tmp"));
  EXPECT_FALSE(SnapshotControlFile("/h", "p/x/.script-audit.1.tmp"));
  EXPECT_EQ(FilepathSegments("a/b/c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(FilepathSegments("."), (std::vector<std::string>{"."}));
  EXPECT_EQ(FilepathSegments("../x"), (std::vector<std::string>{"..", "x"}));
  // Windows paths are folded to lower case so that two spellings of one file give the same key. On
  // Linux case is kept, and only the trailing slash goes.
  EXPECT_EQ(CanonicalManifestPathKeyForOS("C:\\H\\Projects", "windows"), "c:\\h\\projects");
  EXPECT_EQ(CanonicalManifestPathKeyForOS("/H/Projects/", "linux"), "/H/Projects");
}

TEST(BackupsLocks, BusyLockFailsAfterRetriesAndCancellationEndsTheWait) {
  Home home;
  auto held = AcquireNamedLock(kRegistryLockName);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  // The lock also keeps out a second taker in the same process, not just other processes.
  auto again = AcquireNamedLock(kRegistryLockName);
  EXPECT_TRUE(errors::Is(again.error(), ErrLockBusy()));

  auto start = std::chrono::steady_clock::now();
  // Running out of time gives the same busy error as a single attempt, so the elapsed time is what
  // shows that it really waited.
  auto waited = AcquireRegistryLockWithRetry(Bg(), std::chrono::milliseconds(200));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(errors::Is(waited.error(), ErrLockBusy()));
  EXPECT_GE(took, std::chrono::milliseconds(200));

  auto cancelled = ctx::WithCancel(Bg());
  // Cancelled before the call, while the lock is still held, so the wait has to end with the
  // cancellation error and not with busy.
  cancelled.cancel();
  auto c = AcquireRegistryLockWithRetry(cancelled.ctx, std::chrono::seconds(5));
  EXPECT_TRUE(errors::Is(c.error(), errors::ErrCanceled()));

  // Everything above needs the lock held; from here on a new attempt must succeed.
  ASSERT_FALSE(held->Unlock());
  EXPECT_TRUE(AcquireNamedLock(kRegistryLockName).ok());
  // Releasing the lock leaves its file in place, private to the owner.
  EXPECT_EQ(ModeOf(home.backups() + "/.lock"), 0600u);
}

}  // namespace
}  // namespace zv::backups
