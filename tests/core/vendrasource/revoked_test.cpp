/*
 * Exercises the stored list of revoked key ids through real files in temporary directories.
 * PersistRevoked merges ids into revoked-keys.json and LoadRevoked reads them back, so several
 * tests write through one and check through the other. A Status converts to true when it holds an
 * error, which is why successful writes sit inside ASSERT_FALSE. Failures are compared by whole
 * message, so rewording one in the library means changing it here as well.
 */
#include "core/vendrasource/revoked.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/testenv.h"

namespace zv::vendrasource {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::string>;

const std::string kMalformed = "vendrasource: revocations file is malformed";

TEST(RevokedKeysTest, MissingFileOrDirectoryHoldsNoRevocations) {
  testing::TempDir tmp;
  // A cache directory that does not exist and one that exists without the file must both give an
  // empty list, not an error, since a first run has nothing stored yet.
  for (const std::string& cache : {tmp.Join("no/such/cache"), tmp.path()}) {
    Result<Ids> ids = LoadRevoked(cache);
    ASSERT_TRUE(ids.ok()) << ids.error().Message();
    EXPECT_TRUE(ids->empty());
  }
}

TEST(RevokedKeysTest, PersistsMergedIdsAndNeverRemovesOne) {
  testing::TempDir tmp;
  const std::string cache = tmp.Join("home/cache/vendra");
  const ctx::Context ctx = ctx::Context::Background();
  // Four ids go in and two come out: "Bad Id" is dropped without an error, the repeated
  // vendra-reg-2 is kept once, and the rest are sorted. The parent directories do not exist
  // beforehand, so the call has to create them.
  ASSERT_FALSE(PersistRevoked(ctx, cache, {"vendra-reg-2", "Bad Id", "vendra-reg-1", "vendra-reg-2"}));
  EXPECT_EQ(testing::ReadFile(cache + "/revoked-keys.json"),
            "{\"schema\":\"zolvane.vendra-revoked-keys/v1\",\"revoked\":[\"vendra-reg-1\",\"vendra-reg-2\"]}\n");
  struct stat st {};
  ASSERT_EQ(::stat((cache + "/revoked-keys.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_FALSE(PersistRevoked(ctx, cache, {"vendra-reg-0"}));
  // An empty list must leave the file's ids alone. Treating it as the new full content would lose
  // the three ids stored so far.
  ASSERT_FALSE(PersistRevoked(ctx, cache, {}));
  Result<Ids> ids = LoadRevoked(cache);
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  EXPECT_EQ(*ids, (Ids{"vendra-reg-0", "vendra-reg-1", "vendra-reg-2"}));
}

TEST(RevokedKeysTest, MalformedFileIsReportedThenReplacedByTheNewIds) {
  // Each document breaks one rule: another schema version, a trailing comma, a string in place of
  // the array, no schema member, an array at the top level, and no content at all.
  const std::vector<std::string> docs = {
      "{\"schema\":\"zolvane.vendra-revoked-keys/v2\",\"revoked\":[\"k1\"]}\n",
      "{\"schema\":\"zolvane.vendra-revoked-keys/v1\",\"revoked\":[\"k1\",]}\n",
      "{\"schema\":\"zolvane.vendra-revoked-keys/v1\",\"revoked\":\"k1\"}\n",
      "{\"revoked\":[\"k1\"]}\n",
      "[]",
      "",
  };
  for (const std::string& doc : docs) {
    testing::TempDir tmp;
    const std::string cache = tmp.path();
    testing::WriteFile(cache + "/revoked-keys.json", doc);
    Result<Ids> ids = LoadRevoked(cache);
    ASSERT_FALSE(ids.ok()) << doc;
    EXPECT_EQ(ids.error().Message(), kMalformed) << doc;
    // Writing succeeds over a malformed file, and its old content is not salvaged: k1 appears in
    // four of the documents, yet only k2 is read back.
    ASSERT_FALSE(PersistRevoked(ctx::Context::Background(), cache, {"k2"}));
    ids = LoadRevoked(cache);
    ASSERT_TRUE(ids.ok()) << doc;
    EXPECT_EQ(*ids, Ids{"k2"}) << doc;
  }
}

TEST(RevokedKeysTest, RefusesAnOversizedFile) {
  testing::TempDir tmp;
  std::string doc = "{\"schema\":\"zolvane.vendra-revoked-keys/v1\",\"revoked\":[]}";
  // Trailing spaces are valid JSON padding, so size is the only thing that differs between the two
  // files: 1048576 bytes still load and 1048577 do not.
  testing::WriteFile(tmp.Join("revoked-keys.json"), doc + std::string(1048576 - doc.size(), ' '));
  EXPECT_TRUE(LoadRevoked(tmp.path()).ok());
  testing::WriteFile(tmp.Join("revoked-keys.json"), doc + std::string(1048577 - doc.size(), ' '));
  Result<Ids> ids = LoadRevoked(tmp.path());
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error().Message(), "vendrasource: revocations file exceeds 1048576 bytes");
}

TEST(RevokedKeysTest, NeverReadsOrWritesALinkedFile) {
  testing::TempDir tmp;
  const std::string cache = tmp.Join("cache");
  const std::string outside = tmp.Join("outside.json");
  const std::string doc = "{\"schema\":\"zolvane.vendra-revoked-keys/v1\",\"revoked\":[\"k1\"]}\n";
  testing::WriteFile(outside, doc);
  fs::create_directories(cache);
  fs::create_symlink(outside, cache + "/revoked-keys.json");
  const std::string refused = "vendrasource: " + cache + "/revoked-keys.json is a link or junction, refused";
  Result<Ids> ids = LoadRevoked(cache);
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error().Message(), refused);
  // Writing reports the same refusal as reading, behind its own prefix. The two checks after it
  // show that neither the link's target nor the link itself was replaced.
  Status err = PersistRevoked(ctx::Context::Background(), cache, {"k2"});
  EXPECT_EQ(err.Message(), "vendrasource: write revocations: " + refused);
  EXPECT_EQ(testing::ReadFile(outside), doc);
  EXPECT_TRUE(fs::is_symlink(cache + "/revoked-keys.json"));
}

TEST(RevokedKeysTest, RefusesALinkedLockFile) {
  testing::TempDir tmp;
  const std::string cache = tmp.Join("cache");
  fs::create_directories(cache);
  // The link's target does not exist. Opening the lock through the link with creation enabled
  // would make elsewhere.lock, which the last check would then find.
  fs::create_symlink(tmp.Join("elsewhere.lock"), cache + "/revoked-keys.json.lock");
  Status err = PersistRevoked(ctx::Context::Background(), cache, {"k1"});
  EXPECT_EQ(err.Message(), "vendrasource: " + cache + "/revoked-keys.json.lock is a link or junction, refused");
  EXPECT_FALSE(fs::exists(cache + "/revoked-keys.json"));
  EXPECT_FALSE(fs::exists(tmp.Join("elsewhere.lock")));
}

TEST(RevokedKeysTest, ConcurrentWritersKeepEachOthersIds) {
  testing::TempDir tmp;
  const std::string cache = tmp.Join("cache");
  std::vector<std::thread> writers;
  Ids want;
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 5; ++i) want.push_back("k" + std::to_string(w) + "-" + std::to_string(i));
    // The writer number is captured by value because the loop changes it while earlier threads
    // still run. The directory is shared by reference and outlives them, as they are joined below.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(PersistRevoked(ctx::Context::Background(), cache, {"k" + std::to_string(w) + "-" + std::to_string(i)}));
    });
  }
  for (std::thread& t : writers) t.join();
  Result<Ids> ids = LoadRevoked(cache);
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  std::sort(want.begin(), want.end());
  // All 20 ids must survive. If two writers read the same old list and each wrote its own merge,
  // the later write would drop the other's id.
  EXPECT_EQ(*ids, want);
}

}  // namespace
}  // namespace zv::vendrasource
