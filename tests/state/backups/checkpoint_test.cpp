/*
 * Feeds hand-written manifests to the checkpoint functions, so reading, listing, choosing a
 * rollback source, releasing and error reporting can be checked without capturing a checkpoint.
 * Manifest builds the JSON text and Put stores it in the folder of an id; the tests then call the
 * library by id and compare values, codes and messages. Each test creates its Home first, because
 * the library is given no path and has to find the files through that setup.
 */
#include "state/backups/checkpoint.h"
#include "state/backups/checkpoint_restore.h"

#include <gtest/gtest.h>

#include "support/backups_fixture.h"

namespace zv::backups {
namespace {

using namespace zv::backups::testing;

// Arguments are pasted in unescaped. restoration must be a complete JSON object, and extra goes
// inside the entries array right after the first entry, so it has to begin with a comma.
std::string Manifest(const std::string& id, const std::string& purpose, const std::string& created,
                     const std::string& restoration, const std::string& extra = "") {
  // The mode is decimal because JSON has no octal: 420 is 0644. No archive.tar.zst is written to
  // match the archive block, so a successful read shows that reading a manifest does not need the
  // archive.
  return "{\"format\":\"zolvane.checkpoint\",\"format_version\":1,\"id\":\"" + id +
         "\",\"created_at\":\"" + created + "\",\"label\":\"l\",\"purpose\":\"" + purpose +
         "\",\"scope\":\"lean\",\"platform\":{\"goos\":\"linux\",\"goarch\":\"amd64\"},"
         "\"provenance\":{\"producer\":\"zv\",\"cli_version\":\"3.1.0\",\"zolvane_home\":\"/h\"},"
         "\"roots\":[{\"key\":\"zolvane-home\",\"kind\":\"zolvane-home\",\"abs\":\"/h\","
         "\"restore_mode\":\"exact\"}],\"entries\":[{\"root\":\"zolvane-home\",\"rel\":\"a.txt\","
         "\"type\":\"file\",\"sha256\":\"" +
         std::string(64, 'a') + "\",\"size\":1,\"mode\":420}" + extra +
         "],\"restoration\":" + restoration +
         ",\"archive\":{\"file\":\"archive.tar.zst\",\"compression\":\"zstd\",\"sha256\":\"x\","
         "\"size\":2048},\"stats\":{\"source_bytes\":1536,\"files\":1,\"symlinks\":0,"
         "\"databases\":0,\"secret_files\":0,\"duration_ms\":3},\"metadata_sha256\":\"m\"}";
}

// The folder name comes from id alone and is not compared with the id inside doc, which lets a
// test store a manifest in the wrong folder.
void Put(const Home& home, const std::string& id, const std::string& doc) {
  WriteFile(home.backups() + "/checkpoints/" + id + "/checkpoint.json", doc);
}

TEST(BackupsCheckpoints, ReadListAndRollbackSource) {
  Home home;
  const std::string a = "20260101T000000Z-0000000a", b = "20260102T000000Z-0000000b",
                    c = "20260103T000000Z-0000000c";
  // Only the restoration object separates the two pre-upgrade checkpoints: a names a v2 CLI, while
  // b, although newer, names the ssot layout and so must be passed over as a legacy rollback
  // source.
  Put(home, a, Manifest(a, "pre-upgrade", "2026-01-01T00:00:00Z", "{\"cli_version\":\"v2.9.1\"}"));
  Put(home, b, Manifest(b, "pre-upgrade", "2026-01-02T00:00:00Z", "{\"layout\":\"ssot\"}"));
  Put(home, c, Manifest(c, "manual", "2026-01-03T00:00:00Z", "{}"));
  // This folder has the latest creation date of all, so it would come first if staging folders
  // were listed. The bare folder made next has a well-formed name but no manifest. Neither may
  // appear in the list of three.
  Put(home, ".tmp-" + a, Manifest(a, "manual", "2026-01-04T00:00:00Z", "{}"));
  ASSERT_FALSE(fsutil::MkdirAll(home.backups() + "/checkpoints/20260105T000000Z-0000000e", 0700));

  EXPECT_TRUE(IsCheckpoint(a));
  EXPECT_FALSE(IsCheckpoint("20260105T000000Z-0000000e"));
  EXPECT_FALSE(IsCheckpoint("bad"));
  auto m = ReadCheckpointManifest(a);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Purpose, "pre-upgrade");
  EXPECT_EQ(m->Entries.size(), 1u);
  EXPECT_EQ(m->Stats.SourceBytes, 1536);
  ASSERT_TRUE(m->Archive.has_value());
  EXPECT_EQ(m->Archive->Size, 2048);
  EXPECT_EQ(m->Provenance.CLIVersion, "3.1.0");
  ASSERT_EQ(m->Roots.size(), 1u);
  EXPECT_EQ(m->Roots[0].RestoreMode, "exact");

  auto list = ListCheckpoints();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  // The order is newest first: c at 0, b at 1, a at 2.
  EXPECT_EQ((*list)[0].ID, c);
  EXPECT_EQ((*list)[2].ID, a);
  // The newest pre-upgrade checkpoint of a legacy (v2) state.
  EXPECT_EQ(RollbackSourceIndex(*list, true), 2);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here and in
  // the other tests.
  ASSERT_FALSE(ReleaseCheckpoint(a));
  EXPECT_TRUE(IsCheckpointReleased(a));
  EXPECT_EQ(ReadFile(home.backups() + "/checkpoints/" + a + "/released"), "released\n");
  // The list was read before the release and is passed in unchanged, yet the answer drops from 2
  // to -1, so the released state is looked up at call time and not taken from the list.
  EXPECT_EQ(RollbackSourceIndex(*list, true), -1);
  // With false, a released checkpoint still qualifies, so a is found again at index 2.
  EXPECT_EQ(RollbackSourceIndex(*list, false), 2);
}

TEST(BackupsCheckpoints, RefusesDamagedManifests) {
  Home home;
  const std::string id = "20260101T000000Z-0000000a";
  // Overwrites the manifest of the same id each time and joins code and message in one string, so
  // one comparison pins both. An error of another type yields "none" instead of dereferencing
  // null.
  auto code_of = [&](const std::string& doc) {
    Put(home, id, doc);
    auto m = ReadCheckpointManifest(id);
    EXPECT_FALSE(m.ok());
    const CheckpointError* ce = m.ok() ? nullptr : AsCheckpointError(m.error());
    return ce ? ce->Code + " " + m.error().Message() : std::string("none");
  };
  // Only the first 18 characters, the length of "checkpoint.corrupt", are compared, which leaves
  // the wording of the parse error free to change.
  EXPECT_EQ(code_of("{broken").substr(0, 18), "checkpoint.corrupt");
  EXPECT_EQ(code_of(Manifest("20260101T000000Z-0000000b", "manual", "2026-01-01T00:00:00Z", "{}")),
            "checkpoint.tampered backups: snapshot corrupt: manifest id 20260101T000000Z-0000000b "
            "does not match directory " +
                id);
  std::string v2 = Manifest(id, "manual", "2026-01-01T00:00:00Z", "{}");
  // The replaced text is exactly 18 characters long, quotes, colon and digit included, so the rest
  // of the document stays intact.
  v2.replace(v2.find("\"format_version\":1"), 18, "\"format_version\":2");
  EXPECT_EQ(code_of(v2),
            "checkpoint.corrupt backups: snapshot corrupt: unsupported checkpoint "
            "format version 2");
  // The first entry is valid and only the second climbs out of its root, so one bad path is enough
  // to refuse the whole manifest.
  std::string climbing = Manifest(id, "manual", "2026-01-01T00:00:00Z", "{}",
                                  ",{\"root\":\"zolvane-home\",\"rel\":\"../x\",\"type\":\"file\","
                                  "\"sha256\":\"" +
                                      std::string(64, 'b') + "\"}");
  EXPECT_EQ(
      code_of(climbing),
      "checkpoint.unsafe_path backups: snapshot corrupt: traversal in checkpoint path \"../x\"");
  ::unlink((home.backups() + "/checkpoints/" + id + "/checkpoint.json").c_str());
  auto missing = ReadCheckpointManifest(id);
  const CheckpointError* ce = AsCheckpointError(missing.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Code, "checkpoint.not_found");
  EXPECT_EQ(missing.error().Message(), "backups: snapshot not found: checkpoint " + id);
  // The error carries a checkpoint code and still matches the general not-found sentinel, so
  // callers that test only for the sentinel keep working.
  EXPECT_TRUE(errors::Is(missing.error(), ErrSnapshotNotFound()));
}

TEST(BackupsCheckpoints, StateLayout) {
  Home home;
  EXPECT_EQ(*DetectStateLayout(), "legacy");
  // The file holds an empty object, so its presence is enough to switch the answer from legacy to
  // ssot.
  WriteFile(home.zolvane() + "/state/ssot-upgrade.pending.json", "{}");
  EXPECT_EQ(*DetectStateLayout(), "ssot");
}

TEST(BackupsCheckpoints, PruneWithoutCheckpointsAndUnknownLayout) {
  Home home;
  std::vector<BackupID> pruned;
  ASSERT_FALSE(PruneCheckpoints(Bg(), 1, false, {}, false, &pruned));
  EXPECT_TRUE(pruned.empty());
  EXPECT_EQ(CreateCheckpoint(Bg(), {.Layout = "v3"}).error().Message(),
            "backups: unknown state layout \"v3\" (want \"legacy\" or \"ssot\")");
}

}  // namespace
}  // namespace zv::backups
