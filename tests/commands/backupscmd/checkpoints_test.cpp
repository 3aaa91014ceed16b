// The checkpoint branch of the backups commands over a checkpoint left by
// the checkpoint engine.
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "support/backups_fixture.h"
#include "support/testenv.h"

namespace zv::backupscmd {
namespace {

using namespace zv::backups::testing;
using zv::testing::RunResult;
using zv::testing::RunZv;

// Serves as folder name, as manifest id and as command argument. Its time part agrees with
// created_at in the manifest below.
const char* kID = "20260131T140509Z-0c0c0c0c";

// Writes a checkpoint that consists of its manifest alone, with no archive beside it, so list and
// show have to work from the metadata. The numbers are chosen for the text output: 1536 archive
// bytes print as 1.5 KB and 1048576 source bytes as 1.0 MiB.
void PutCheckpoint(const Home& home) {
  WriteFile(
      home.backups() + "/checkpoints/" + kID + "/checkpoint.json",
      std::string("{\"format\":\"zolvane.checkpoint\",\"format_version\":1,\"id\":\"") + kID +
          "\",\"created_at\":\"2026-01-31T14:05:09Z\",\"label\":\"before-experiment\","
          "\"purpose\":\"pre-upgrade\",\"scope\":\"lean\",\"platform\":{\"goos\":\"linux\","
          "\"goarch\":\"amd64\"},\"provenance\":{\"producer\":\"zv\",\"cli_version\":\"2.9.1\","
          "\"zolvane_home\":\"/h\"},\"roots\":[{\"key\":\"zolvane-home\",\"kind\":"
          "\"zolvane-home\",\"abs\":\"/h/.zolvane\",\"restore_mode\":\"exact\"}],\"entries\":"
          "[],\"restoration\":{\"cli_version\":\"2.9.1\",\"goos\":\"linux\",\"goarch\":"
          "\"amd64\"},\"archive\":{\"file\":\"archive.tar.zst\",\"compression\":\"zstd\","
          "\"sha256\":\"x\",\"size\":1536},\"stats\":{\"source_bytes\":1048576,\"files\":0,"
          "\"symlinks\":0,\"databases\":0,\"secret_files\":0,\"duration_ms\":1},"
          "\"metadata_sha256\":\"m\"}");
}

TEST(BackupsCheckpointCommands, ListAndShowACheckpoint) {
  Home home;
  PutCheckpoint(home);
  RunResult list = RunZv(home.path(), {"backups", "list", "--json"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  json::Value d = *json::Decode(list.out);
  // Checkpoints are reported in their own array and must not appear among the snapshots.
  EXPECT_TRUE(d.Get("data")->Get("backups")->as_array().empty());
  const json::Value* cp = d.Get("data")->Get("checkpoints")->At(0);
  // At gives a pointer, so the test has to stop here if the array is empty; the lines below
  // dereference it.
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->GetString("id"), kID);
  EXPECT_EQ(cp->GetString("purpose"), "pre-upgrade");
  EXPECT_EQ(cp->Get("archive_bytes")->number_text(), "1536");
  EXPECT_TRUE(cp->Get("rollback_source")->as_bool());

  RunResult text = RunZv(home.path(), {"backups", "list"});
  // The kind column is twelve characters wide, so "checkpoint:" leaves room for just the first
  // letter of the purpose. The size is that of the archive, 1536 / 1024 = 1.5 KB, not that of the
  // source data.
  EXPECT_NE(text.out.find(std::string(kID) +
                          "  2026-01-31 14:05:09  checkpoint:p   1.5 KB  - not checked"),
            std::string::npos)
      << text.out;

  RunResult show = RunZv(home.path(), {"backups", "show", kID});
  EXPECT_EQ(show.exit_code, 0) << show.err;
  // The whole text is compared, so a change to a label, a column width or the order of lines fails
  // here. The size next to the entry count is source_bytes, 1048576 / (1024 * 1024) = 1.0 MiB,
  // while the list shows the archive size.
  EXPECT_EQ(show.out,
            std::string("Checkpoint ") + kID +
                "\n  created:  2026-01-31 14:05:09 UTC\n  purpose:  pre-upgrade (lean)\n"
                "  label:    before-experiment\n  from CLI: 2.9.1\n  entries:  0 (1.0 MiB)\n"
                "  roots:\n    zolvane-home             exact    /h/.zolvane\n");
  RunResult show_json = RunZv(home.path(), {"backups", "show", kID, "--json"});
  json::Value s = *json::Decode(show_json.out);
  EXPECT_EQ(s.GetString("kind"), "backups.checkpoint_show");
  EXPECT_EQ(s.Get("data")->Get("checkpoint")->GetString("id"), kID);
  EXPECT_FALSE(s.Get("data")->Get("released")->as_bool());

  // This manifest's seal does not hold, so verification refuses it.
  RunResult verify = RunZv(home.path(), {"backups", "verify", kID, "--json"});
  EXPECT_EQ(verify.exit_code, 1);
  // Only the prefix is compared, which ties the failure to the verify step without fixing the
  // wording of the cause.
  EXPECT_TRUE(strutil::HasPrefix(json::Decode(verify.err)->GetString("error"), "verify: "));
  // Confirmation with --yes does not get past the refusal. The error starts with "restore: "
  // although the command typed was recover.
  RunResult restore = RunZv(home.path(), {"recover", kID, "--yes", "--json"});
  EXPECT_EQ(restore.exit_code, 1);
  EXPECT_TRUE(strutil::HasPrefix(json::Decode(restore.err)->GetString("error"), "restore: "));
}

// Follows one real checkpoint from creation through a passing verification to a damaged archive.
// The two files written first explain the counts: config.yaml is the one plain file and
// settings.json, which holds a token, is the one secret. Verification adds them up to 2 entries.
TEST(BackupsCheckpointCommands, CheckpointThenVerify) {
  Home home;
  WriteFile(home.zolvane() + "/config.yaml", "version: 1\n");
  WriteFile(home.claude() + "/settings.json", "{\"token\":\"SECRET\"}");
  RunResult made = RunZv(home.path(), {"backups", "checkpoint", "--label", "l", "--json"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  json::Value d = *json::Decode(made.out);
  EXPECT_EQ(d.GetString("kind"), "backups.checkpoint");
  const json::Value& r = *d.Get("data");
  // Kept because the verify runs further down need this first checkpoint, not the second one made
  // in between.
  const std::string id = r.GetString("id");
  EXPECT_EQ(r.GetString("purpose"), "manual");
  EXPECT_EQ(r.GetString("verify_command"), "zv backups verify " + id);
  EXPECT_EQ(r.Get("files")->number_text(), "1");
  EXPECT_EQ(r.Get("secret_files")->number_text(), "1");

  // The same home is captured again with text output; --pre-upgrade changes the purpose from
  // manual to pre-upgrade, and the counts stay the same.
  RunResult text = RunZv(home.path(), {"backups", "checkpoint", "--pre-upgrade"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(strutil::HasPrefix(text.out, "[OK] checkpoint ")) << text.out;
  EXPECT_NE(text.out.find(" (pre-upgrade, lean)\n     1 files, 0 symlinks, 0 databases, 1 "
                          "sealed secrets\n"),
            std::string::npos)
      << text.out;

  RunResult verify = RunZv(home.path(), {"backups", "verify", id});
  EXPECT_EQ(verify.exit_code, 0) << verify.err;
  EXPECT_EQ(verify.out,
            "[OK] checkpoint " + id + " verified: 2 entries, 0 databases, 1 secrets (key ok)\n");

  std::string archive = home.backups() + "/checkpoints/" + id + "/archive.tar.zst";
  std::string bytes = ReadFile(archive);
  // Flips one bit in the middle of the archive. The length stays as recorded, so a size comparison
  // could not notice the change and the digest has to.
  bytes[bytes.size() / 2] ^= 0x01;
  WriteMode(archive, bytes, 0600);
  // Runs on the id that verified a moment ago, so the flipped bit is the only difference between
  // the two results.
  RunResult bad = RunZv(home.path(), {"backups", "verify", id, "--json"});
  EXPECT_EQ(bad.exit_code, 1);
  json::Value e = *json::Decode(bad.err);
  EXPECT_EQ(e.GetString("error"), "verify: backups: snapshot corrupt: archive digest mismatch");
  EXPECT_EQ(e.GetString("error_code"), "security_violation") << bad.err;
}

}  // namespace
}  // namespace zv::backupscmd

namespace zv::backupscmd {
namespace {

// Takes a checkpoint, restores it, undoes the restore and then prunes. The steps build on each
// other: the undo needs the id reported by the restore, and the prune expectations count on the
// checkpoints that both restores left behind.
TEST(BackupsCheckpointCommands, RestoreAndPruneACreatedCheckpoint) {
  Home home;
  WriteFile(home.zolvane() + "/config.yaml", "recorded\n");
  RunResult made = RunZv(home.path(), {"backups", "checkpoint", "--json"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::string id = json::Decode(made.out)->Get("data")->GetString("id");
  // Both kinds of difference are set up after the capture: a changed file that must be written
  // back, and a new file that an exact restore must remove.
  WriteFile(home.zolvane() + "/config.yaml", "changed\n");
  WriteFile(home.zolvane() + "/extra.txt", "extra\n");

  RunResult plan = RunZv(home.path(), {"backups", "restore", id, "--dry-run"});
  ASSERT_EQ(plan.exit_code, 0) << plan.err;
  EXPECT_NE(plan.out.find("Checkpoint " + id + ": would restore 1 file(s), "), std::string::npos)
      << plan.out;
  EXPECT_NE(plan.out.find("  remove: " + home.zolvane() + "/extra.txt\n"), std::string::npos)
      << plan.out;
  // The dry run described both effects but must not have carried out either.
  EXPECT_EQ(ReadFile(home.zolvane() + "/config.yaml"), "changed\n");

  // With no one to ask and no --yes, recover exits with 3 and leaves the edited file alone.
  RunResult unasked = RunZv(home.path(), {"recover", id, "--no-interactive"});
  EXPECT_EQ(unasked.exit_code, 3) << unasked.err;
  EXPECT_EQ(ReadFile(home.zolvane() + "/config.yaml"), "changed\n");

  RunResult done = RunZv(home.path(), {"recover", id, "--yes", "--json"});
  ASSERT_EQ(done.exit_code, 0) << done.err;
  json::Value d = *json::Decode(done.out);
  EXPECT_EQ(d.GetString("kind"), "backups.checkpoint_restore");
  // The restore first captures the state it is about to replace and reports that checkpoint's id.
  // It holds "changed" and extra.txt.
  std::string safety = d.Get("data")->GetString("pre_restore_checkpoint");
  EXPECT_EQ(d.Get("data")->Get("removed")->number_text(), "1");
  EXPECT_EQ(ReadFile(home.zolvane() + "/config.yaml"), "recorded\n");
  EXPECT_FALSE(Exists(home.zolvane() + "/extra.txt"));

  // The pre-restore checkpoint undoes it.
  RunResult undo = RunZv(home.path(), {"recover", safety, "--yes"});
  ASSERT_EQ(undo.exit_code, 0) << undo.err;
  EXPECT_NE(undo.out.find("[OK] restored checkpoint " + safety + "; undo with `zv recover "),
            std::string::npos)
      << undo.out;
  // The edited content and the removed file both have to come back, which shows that the safety
  // checkpoint was taken before the restore touched anything.
  EXPECT_EQ(ReadFile(home.zolvane() + "/config.yaml"), "changed\n");
  EXPECT_EQ(ReadFile(home.zolvane() + "/extra.txt"), "extra\n");

  // Three checkpoints exist by now: the original, the one taken before the restore and the one
  // taken before the undo. The dry run comes first so that its list can be compared with what the
  // real prune then deletes; had it removed anything, the second list would differ.
  RunResult dry = RunZv(home.path(),
                        {"backups", "prune", "--checkpoints", "--keep-last", "1", "--dry-run",
                         "--json"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  RunResult pruned =
      RunZv(home.path(), {"backups", "prune", "--checkpoints", "--keep-last", "1", "--json"});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  // The newest pre-rollback checkpoint (the undo's) stays guarded, the
  // first pre-restore checkpoint is the one kept by --keep-last 1.
  auto deleted = [](const RunResult& r) {
    // Collects the ids in the order reported, so the comparisons below check the order and the
    // number as well as the names.
    std::vector<std::string> ids;
    json::Value doc = *json::Decode(r.out);
    for (const json::Value& v : doc.Get("data")->Get("deleted")->as_array())
      ids.push_back(v.as_string());
    return ids;
  };
  EXPECT_EQ(deleted(dry), std::vector<std::string>{id});
  EXPECT_EQ(deleted(pruned), std::vector<std::string>{id});
  // The reported deletion must also be true on disk, and the kept checkpoint must still have its
  // folder.
  EXPECT_FALSE(Exists(home.backups() + "/checkpoints/" + id));
  EXPECT_TRUE(Exists(home.backups() + "/checkpoints/" + safety));
}

}  // namespace
}  // namespace zv::backupscmd
