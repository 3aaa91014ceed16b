/*
 * These tests check an on-disk cache of session summaries: when a stored answer may be given, what
 * survives a write and reload, and which files or entries are discarded on load. The fixture keeps
 * the transcript and the cache folder in separate temporary directories, and takes a fresh
 * identity of the transcript for each lookup. Data goes from a transcript through BuildSummary
 * into Store, reaches disk with WriteChanges, and comes back through Load and Lookup. The last
 * test drives the same cache through the listing functions.
 */
#include "insight/sessions/cache.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "insight/sessions/sessions_fixtures.h"
#include "support/testenv.h"

namespace zv::sessions {
namespace {

using namespace fixtures;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The two strings are built from the temporary directories during member initialisation, so home
// and dir must stay declared before them.
struct Cache : ::testing::Test {
  TempDir home, dir;
  std::string folder = home.Join("cache/analytics");
  std::string path = dir.Join("s.jsonl");

  fsutil::FileInfo info() { return fsutil::Stat(path).value(); }
  // Stats the file again on every call, so a lookup is always tested against the transcript as it
  // is now, not as it was when stored.
  std::optional<CacheIdentity> identity() {
    fsutil::FileInfo i = info();
    return CacheIdentityFor(path, &i);
  }
  // Dereferences the identity unchecked, so the transcript must already be written when this is
  // called.
  void storeSummary(SummaryCache& c) {
    fsutil::FileInfo i = info();
    BuiltSummary b = BuildSummary(path, "s", "p", i, BuildOptions{});
    c.Store(path, *identity(), b);
  }
};

TEST_F(Cache, AnswersOnlyForUnchangedContent) {
  WriteFile(path, lines({userLine("2026-01-01T00:00:00Z", "hello"), assistantLine("2026-01-01T00:00:05Z", "m", "r", 3, 4)}));
  // The time is pinned, down to 5 nanoseconds, so that later steps can rewrite the file and put
  // back exactly the same time.
  setMtime(path, 1700000000, 5);
  {
    auto c = SummaryCache::Load(folder);
    storeSummary(*c);
    auto full = c->Lookup(path, *identity(), false);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->S.Title, "hello");
    // WriteChanges returns an error that tests true when set, so ASSERT_FALSE here means the write
    // succeeded.
    ASSERT_FALSE(c->WriteChanges());
  }
  struct stat st;
  ASSERT_EQ(::stat((folder + "/session-summaries.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto doc = json::Decode(ReadFile(folder + "/session-summaries.json")).value();
  EXPECT_EQ(doc.Get("version")->number_text(), "4");
  const json::Value& entry = *doc.Get("entries")->Get(path);
  EXPECT_EQ(entry.Get("metadata")->GetString("ID"), "");
  // The time is kept in nanoseconds: 1700000000 seconds times 10^9, plus 5.
  EXPECT_EQ(entry.Get("mod")->number_text(), "1700000000000000005");

  // A reloaded entry has only metrics: a lookup that accepts metrics alone (true) gets the 3 + 4 =
  // 7 tokens and an empty title, while one that wants the full summary (false) gets nothing.
  auto loaded = SummaryCache::Load(folder);
  auto metrics = loaded->Lookup(path, *identity(), true);
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(metrics->S.Title, "");
  EXPECT_EQ(metrics->S.Usage.TotalTokens(), 7);
  EXPECT_EQ(metrics->S.ModifiedAt, "2023-11-14T22:13:20.000000005Z");
  EXPECT_FALSE(loaded->Lookup(path, *identity(), false).has_value());

  // Same size and time, other bytes: the digest differs.
  std::string body = ReadFile(path);
  // Turns "hello" into "jello", which keeps the size; the rewrite moves the file's time, so it is
  // set back below to leave the bytes as the only difference.
  body[body.find("hello")] = 'j';
  WriteFile(path, body);
  setMtime(path, 1700000000, 5);
  EXPECT_FALSE(loaded->Lookup(path, *identity(), true).has_value());
  // Touched only: the time differs.
  setMtime(path, 1700000001);
  EXPECT_FALSE(loaded->Lookup(path, *identity(), true).has_value());

  // A listing's information that no longer matches the file gives no identity.
  fsutil::FileInfo stale = info();
  stale.size += 1;
  EXPECT_FALSE(CacheIdentityFor(path, &stale).has_value());

  ASSERT_FALSE(loaded->Purge());
  EXPECT_FALSE(fsutil::Stat(folder + "/session-summaries.json").ok());
}

TEST_F(Cache, OtherVersionsOversizedFilesAndVanishedEntriesAreReplaced) {
  WriteFile(path, lines({userLine("t", "x")}));
  const std::string file = folder + "/session-summaries.json";
  for (const std::string& bad :
       {std::string(R"({"version":3,"entries":{")") + path + R"(":{"size":1,"mod":1,"digest":"ab","has_summary":true,"metadata":{}}}})",
        std::string("{\"version\":4,\"entries\":{}}") + std::string(kSummaryCacheMaxBytes, ' '),
        std::string("not json")}) {
    WriteFile(file, bad);
    auto c = SummaryCache::Load(folder);
    EXPECT_EQ(c->Size(), 0u);
    storeSummary(*c);
    ASSERT_FALSE(c->WriteChanges());
    auto doc = json::Decode(ReadFile(file));
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->Get("version")->number_text(), "4");
  }

  // Entries whose transcript is gone or whose digest is empty are dropped,
  // and the cache rewrites itself.
  WriteFile(file, std::string(R"({"version":4,"entries":{")") + path +
                      R"(":{"size":1,"mod":1,"digest":"ab","metadata":{}},"/gone.jsonl":{"size":1,"mod":2,"digest":"cd","metadata":{}},")" +
                      dir.Join("x") + R"(":{"size":1,"mod":3,"digest":"","metadata":{}}}})");
  // This file exists, so its entry can only be dropped for the empty digest.
  WriteFile(dir.Join("x"), "x");
  auto c = SummaryCache::Load(folder);
  // The entry for path stays although its size, time and digest are made up: loading does not
  // compare them with the file, which is left to Lookup.
  EXPECT_EQ(c->Size(), 1u);
  // Nothing was stored since the load, so the dropped entries alone must mark the cache as
  // changed.
  ASSERT_FALSE(c->WriteChanges());
  EXPECT_EQ(json::Decode(ReadFile(file))->Get("entries")->as_object().size(), 1u);
}

TEST_F(Cache, KeepsTheNewestTenThousand) {
  std::string doc = R"({"version":4,"entries":{)";
  for (int i = 0; i < 12000; ++i) {
    std::string p = dir.Join("f" + std::to_string(i));
    // Each entry needs a real file, or it would be dropped as vanished before the limit is tested.
    WriteFile(p, "");
    if (i) doc += ",";
    doc += "\"" + p + R"(":{"size":0,"mod":)" + std::to_string(i + 1) + R"(,"digest":"d","metadata":{}})";
  }
  WriteFile(folder + "/session-summaries.json", doc + "}}");
  auto c = SummaryCache::Load(folder);
  EXPECT_EQ(c->Size(), 10000u);
  ASSERT_FALSE(c->WriteChanges());  // dirty after the cut: rewritten
  json::Value doc2 = json::Decode(ReadFile(folder + "/session-summaries.json")).value();
  const json::Value* entries = doc2.Get("entries");
  EXPECT_EQ(entries->as_object().size(), 10000u);
  // File i has time i + 1, so cutting 12000 entries to 10000 removes times 1 to 2000: f1999 (time
  // 2000) is the last to go and f2000 (time 2001) the oldest kept.
  EXPECT_EQ(entries->Get(dir.Join("f1999")), nullptr);
  EXPECT_NE(entries->Get(dir.Join("f2000")), nullptr);
}

TEST_F(Cache, ListingsFillAndUseTheCache) {
  TempDir claude, disk;
  const std::string project = disk.Join("app");
  const std::string t = claude.Join("projects/" + DeriveSlug(project) + "/a.jsonl");
  WriteFile(t, lines({userLine("2026-01-01T00:00:00Z", "first")}));
  auto c = SummaryCache::Load(folder);
  testing::ScopedHome scoped;  // the default roots' Codex side stays empty
  auto l1 = ListSessionsCached(ctx::Context::Background(), claude.path(), project, "app", c.get(), {});
  ASSERT_TRUE(l1.ok());
  ASSERT_EQ(l1->size(), 1u);
  // The first listing started with an empty cache and stored what it built.
  EXPECT_EQ(c->Size(), 1u);
  auto l2 = ListSessionMetricsCached(ctx::Context::Background(), claude.path(), project, "app", c.get(), {});
  ASSERT_EQ(l2->size(), 1u);
  EXPECT_EQ((*l2)[0].Title, "");  // answered by the cache's metrics alone
  EXPECT_EQ((*l2)[0].ID, "a");
  EXPECT_EQ((*l2)[0].Source, "claude-code");
}

}  // namespace
}  // namespace zv::sessions
