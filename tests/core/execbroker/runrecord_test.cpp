/*
 * Checks how run records are written as JSON files under the home's state/exec/runs folder. Each
 * test fills a RunRecord, hands it to WriteRunRecord, and inspects the returned path and error,
 * the file text or the folder listing. The file name joins the start time and the run id, and that
 * one name carries both the replacement of a started record by its final one and the pruning
 * order.
 */
#include "core/execbroker/runrecord.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/core.h>

#include "base/json/json.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::execbroker {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

const std::string kID = std::string(32, 'a');

// The default time is 1767322800 seconds and 7 nanoseconds after the epoch, which is
// 2026-01-02T03:00:00.000000007Z. Calls with the same id and time therefore lead to the same file
// name.
RunRecord Minimal(std::string id = kID, system_clock::time_point t = system_clock::time_point(nanoseconds(1767322800000000007))) {
  RunRecord r;
  r.RunID = std::move(id);
  r.StartedAt = t;
  r.Identity = "acme/tool";
  r.TreeDigest = "sha256:" + std::string(64, 'b');
  r.Origin = "cli";
  r.Entrypoint = {"go", ""};
  r.Interpreter = {"python3", "", ""};
  r.Outcome = "denied";
  return r;
}

std::string Runs(const std::string& home) { return home + "/state/exec/runs"; }

TEST(RunRecordTest, MinimalRecordListsEmptyListsAndOmitsEmptyOptionalKeys) {
  zv::testing::TempDir home;
  auto [path, err] = WriteRunRecord(home.path(), Minimal());
  ASSERT_FALSE(err) << err.Message();
  // The fraction always takes nine digits, so 7 nanoseconds becomes 000000007 and names sort as
  // text in time order.
  EXPECT_EQ(fs::path(path).filename(), "20260102T030000.000000007Z-" + kID + ".json");
  auto text = zv::testing::ReadFile(path);
  // Compared as whole text, which pins key order, indentation and the final newline. An empty
  // entrypoint path is still written, while the interpreter's empty fields and the unset exit code
  // are left out.
  EXPECT_EQ(text, R"({
  "schema": "zolvane.skill-exec-run/v1",
  "runId": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "startedAt": "2026-01-02T03:00:00.000000007Z",
  "identity": "acme/tool",
  "treeDigest": "sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
  "origin": "cli",
  "entrypoint": {
    "name": "go",
    "path": ""
  },
  "interpreter": {
    "name": "python3"
  },
  "argsSha256": [],
  "inputs": [],
  "outputs": [],
  "outcome": "denied",
  "timedOut": false,
  "canceled": false,
  "durationMs": 0,
  "outputTruncated": false
}
)");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Records are readable by their owner only, and the folder holding them is closed to others too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Runs(home.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(RunRecordTest, FullRecordKeepsDigestsNotValues) {
  zv::testing::TempDir home;
  RunRecord r = Minimal();
  // Two arguments give two digests in the same order, and the empty one is not dropped. The plain
  // text must not appear anywhere in the file.
  r.ArgsSHA256 = HashArgs({"secret-arg", ""});
  r.Inputs = {{"data", 3, std::string(64, 'c')}};
  r.Outputs = {{"out/a.txt", 4, std::string(64, 'd')}};
  r.Outcome = "completed";
  // Zero is a real exit code and must be written. The minimal record, which never sets it, has no
  // such key.
  r.ExitCode = 0;
  r.Refusals = {{"exec.x", "why"}};
  // The empty string, the zero and the empty last member are left out of the JSON, so only engine,
  // rootless and name remain.
  r.Container = sandbox::ContainerRun{"docker", "", true, "zv-run", 0, {}};
  r.Secrets = {"token"};
  r.Dependencies = DepsRecord{"python", "requirements.txt", std::string(64, 'e'), 2, "", "", true, std::nullopt};
  auto [path, err] = WriteRunRecord(home.path(), r);
  ASSERT_FALSE(err) << err.Message();
  const std::string text = zv::testing::ReadFile(path);
  EXPECT_EQ(text.find("secret-arg"), std::string::npos);
  auto doc = json::Decode(text);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(json::Compact(*doc->Get("argsSha256")),
            R"(["afedc8521a672badb69b44e976c0cc1ea68834779c88fbc955406162a7764690",)"
            R"("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"])");
  EXPECT_EQ(json::Compact(*doc->Get("inputs")), R"([{"name":"data","size":3,"sha256":")" + std::string(64, 'c') + R"("}])");
  EXPECT_EQ(json::Compact(*doc->Get("outputs")), R"([{"path":"out/a.txt","size":4,"sha256":")" + std::string(64, 'd') + R"("}])");
  EXPECT_EQ(json::Compact(*doc->Get("container")), R"({"engine":"docker","rootless":true,"name":"zv-run"})");
  EXPECT_EQ(json::Compact(*doc->Get("dependencies")),
            R"({"kind":"python","lockfile":"requirements.txt","lockfileSha256":")" + std::string(64, 'e') +
                R"(","packages":2,"cached":true})");
  EXPECT_EQ(doc->Get("exitCode")->number_text(), "0");
  EXPECT_EQ(json::Compact(*doc->Get("secrets")), R"(["token"])");
  // No left-over secrets were recorded, so the key is absent instead of being an empty list.
  EXPECT_EQ(doc->Get("secretsLeft"), nullptr);
}

TEST(RunRecordTest, MalformedRunIDsAreNeverWritten) {
  zv::testing::TempDir home;
  // One character short, the right length but with a capital letter, and one too long. The id
  // becomes part of a file name, so it is checked before anything is created.
  for (const std::string& id : {std::string(31, 'a'), std::string(31, 'a') + "A", std::string(33, 'a')}) {
    auto [path, err] = WriteRunRecord(home.path(), Minimal(id));
    EXPECT_EQ(err.Message(), fmt::format("execbroker: run id \"{}\" is invalid", id));
    EXPECT_TRUE(path.empty());
  }
  // Not even the records folder is made for a bad id.
  EXPECT_FALSE(zv::testing::PathExists(Runs(home.path())));
}

TEST(RunRecordTest, StartedThenFinalLeavesOneFile) {
  zv::testing::TempDir home;
  RunRecord r = Minimal();
  r.Outcome = "started";
  auto first = WriteRunRecord(home.path(), r);
  ASSERT_FALSE(first.second);
  r.Outcome = "completed";
  // Same id and start time, so the second write replaces the first file instead of adding one.
  auto second = WriteRunRecord(home.path(), r);
  ASSERT_FALSE(second.second);
  EXPECT_EQ(first.first, second.first);
  EXPECT_EQ(zv::testing::ListNames(Runs(home.path())).size(), 1u);
  EXPECT_NE(zv::testing::ReadFile(second.first).find(R"("outcome": "completed")"), std::string::npos);
}

TEST(RunRecordTest, PruningKeepsTheNewest200AndOnlyCountsRecordFiles) {
  zv::testing::TempDir home;
  const std::string dir = Runs(home.path());
  fs::create_directories(dir);
  // Zero padding makes text order match number order. The year 2025 puts these before the 2026
  // records written below, so the new ones count as newest.
  auto name = [](int i) { return fmt::format("20250101T000000.{:09d}Z-{}.json", i, std::string(32, 'f')); };
  // Numbers 1 to 199 are used; 0 is kept for the directory made next.
  for (int i = 0; i < 199; ++i) zv::testing::WriteFile(dir + "/" + name(i + 1), "{}");
  // Neither counted nor removed, though they sort first.
  fs::create_directory(dir + "/" + name(0));
  // The name is well formed but the entry is a link, and it points nowhere, so it does not count
  // as a record file.
  ASSERT_EQ(::symlink("/nonexistent", (dir + "/20240101T000000.000000000Z-" + std::string(32, 'f') + ".json").c_str()), 0);
  // An ordinary file this time, but its id part is not 32 characters long.
  zv::testing::WriteFile(dir + "/20240101T000000.000000000Z-short.json", "{}");
  zv::testing::WriteFile(dir + "/notes.txt", "x");

  // 199 plus this one: exactly 200, nothing removed.
  auto [p1, e1] = WriteRunRecord(home.path(), Minimal(std::string(32, '1')));
  ASSERT_FALSE(e1) << e1.Message();
  // 200 records plus the four entries that do not count: the directory, the link, the short name
  // and the notes.
  EXPECT_EQ(zv::testing::ListNames(dir).size(), 204u);
  // The 201st removes the smallest name among the records.
  auto [p2, e2] = WriteRunRecord(home.path(), Minimal(std::string(32, '2')));
  ASSERT_FALSE(e2) << e2.Message();
  // With 201 records one must go, and number 1 is the smallest name among them. The total returns
  // to 204.
  EXPECT_FALSE(zv::testing::PathExists(dir + "/" + name(1)));
  EXPECT_TRUE(zv::testing::PathExists(dir + "/" + name(2)));
  EXPECT_TRUE(zv::testing::PathExists(dir + "/" + name(0)));
  EXPECT_TRUE(zv::testing::PathExists(dir + "/notes.txt"));
  EXPECT_TRUE(zv::testing::PathExists(p1));
  EXPECT_EQ(zv::testing::ListNames(dir).size(), 204u);
}

TEST(RunRecordTest, ALinkedRecordsDirectoryIsRefused) {
  zv::testing::TempDir home;
  zv::testing::TempDir elsewhere;
  fs::create_directories(home.path() + "/state");
  // The link sits one level above the runs folder, so checking only the last path component would
  // miss it.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (home.path() + "/state/exec").c_str()), 0);
  auto [path, err] = WriteRunRecord(home.path(), Minimal());
  ASSERT_TRUE(err);
  EXPECT_TRUE(path.empty());
  EXPECT_TRUE(err.Message().starts_with("execbroker: open state/exec/runs: ")) << err.Message();
  // Nothing was created through the link, not even an empty runs folder.
  EXPECT_TRUE(zv::testing::ListNames(elsewhere.path()).empty());
}

}  // namespace
}  // namespace zv::execbroker
