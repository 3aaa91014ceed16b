/*
 * Exercises per-project content search from path and query parsing, through single shard files, up
 * to a Manager running under the fixture's home. On disk a project is a .db shard plus a
 * .lifecycle marker, both named after its id. The manager tests enable a project first, add
 * documents through the shard's path, and read results back with Search or GetStatus. Deletion
 * takes two calls in order: PlanDelete hands out a plan id, and ApplyDelete spends it unless the
 * shard has changed or the project differs.
 */
#include "state/contentstore/contentstore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "state/contentstore/internal.h"
#include "state/operationalstore/store.h"
#include "support/content_fixture.h"
#include "support/testenv.h"

namespace zv::contentstore {
namespace {

using zv::testing::AddDocument;
using zv::testing::ScopedHome;

ctx::Context Bg() { return ctx::Context::Background(); }

// Puts n in the last twelve digits as lower-case hex and keeps the version digit 7 fixed, so the
// id passes ShardFor. ID(10) ends in 00000000000a, not 10.
std::string ID(int n) { return fmt::format("01890000-0000-7000-8000-{:012x}", n); }

// Uses lstat, so a link reports its own mode and not its target's. A path that cannot be read
// gives 0, which no expected mode here equals, so a missing file fails the comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A dangling link still counts as existing, because lstat does not follow it.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Members are destroyed in reverse order, so the manager goes before the home it works in. Keep
// home declared above m.
struct ContentStore : ::testing::Test {
  ScopedHome home;
  std::unique_ptr<Manager> m;
  // A fatal failure here makes GoogleTest skip the test body, so tests may use m without checking
  // it. With 0 as the second argument, the pool test below sees a bound of eight open shards.
  void SetUp() override {
    auto made = Manager::New(home.zolvane_home(), 0);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    m = std::move(made).value();
  }
  std::string content() const { return home.zolvane_home() + "/operational/content"; }
  std::string shard(const std::string& id) const { return content() + "/" + id + ".db"; }
  // The ASSERT lines leave this helper but not the calling test, which carries on after a failure
  // and may then report follow-on errors.
  void Enable(const std::string& id) {
    auto [st, err] = m->Enable(Bg(), id);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(st.health, Health::kReady);
  }
};

TEST(ContentPaths, ProjectIDsMustBeCanonicalLowerCaseUUIDv7) {
  auto paths = ResolvePaths("/srv/home");
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(paths->contentRoot, "/srv/home/operational/content");
  auto ok = ShardFor(*paths, ID(1));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->dbPath, "/srv/home/operational/content/" + ID(1) + ".db");
  EXPECT_EQ(ok->markerPath, "/srv/home/operational/content/" + ID(1) + ".lifecycle");
  // The rejected ids are, in order, one with an upper-case hex digit, one with version digit 4, an
  // empty one, a path that climbs out of the root, and a good id with a path tail. The id becomes
  // a file name, so the last two must not get through.
  for (std::string bad : {std::string("01890000-0000-7000-8000-00000000000A"),
                          std::string("01890000-0000-4000-8000-000000000001"), std::string(""),
                          std::string("../../etc/passwd"), ID(1) + "/x"}) {
    auto r = ShardFor(*paths, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidProjectID())) << bad;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.error().Message().rfind("contentstore: invalid project id: ", 0), 0u)
        << r.error().Message();
  }
}

// Accepted words come out individually in double quotes, so FTS5 reads them as plain strings and
// not as operators. Runs of blanks collapse: "  alpha \t beta  " becomes two quoted words with one
// space between them.
TEST(ContentQuery, OnlyWordsReachFTS) {
  struct Case {
    std::string text;
    std::string fts;     // expected query, or empty when refused
    std::string reason;  // the refusal
  };
  // The length limit sits between 512 and 513 bytes. Characters with a meaning in FTS syntax, such
  // as the colon, star and parentheses, get a different reason from other unaccepted characters
  // and from the invalid UTF-8 byte.
  const Case cases[] = {
      {"  alpha \t beta  ", "\"alpha\" \"beta\"", ""},
      {"snake_case kebab-case 42 Ünïcödé", "\"snake_case\" \"kebab-case\" \"42\" \"Ünïcödé\"", ""},
      {std::string(512, 'a'), "\"" + std::string(512, 'a') + "\"", ""},
      {"   ", "", "empty"},
      {std::string(513, 'a'), "", "too long"},
      {"a.b", "", "unsupported character"},
      {"50%", "", "unsupported character"},
      {"a+b", "", "unsupported character"},
      {"x\xff", "", "unsupported character"},
      {"title:secret", "", "unsupported syntax"},
      {"pre*", "", "unsupported syntax"},
      {"(a)", "", "unsupported syntax"},
      {"say \"hi\"", "", "unsupported syntax"},
      {"^start", "", "unsupported syntax"},
  };
  for (const Case& c : cases) {
    auto q = ParseQuery(c.text);
    if (c.reason.empty()) {
      ASSERT_TRUE(q.ok()) << c.text << ": " << q.error().Message();
      EXPECT_EQ(q->fts, c.fts);
    } else {
      ASSERT_FALSE(q.ok()) << c.text;
      EXPECT_TRUE(errors::Is(q.error(), ErrQueryRejected()));
      EXPECT_EQ(q.error().Message(), "contentstore: query rejected: " + c.reason) << c.text;
    }
  }
  std::string words;
  // Builds exactly 32 tokens with a trailing space. Appending one more "w" makes 33, the first
  // count to be refused.
  for (int i = 0; i < 32; ++i) words += "w ";
  EXPECT_TRUE(ParseQuery(words).ok());
  EXPECT_EQ(ParseQuery(words + "w").error().Message(),
            "contentstore: query rejected: too many tokens");
}

TEST(ContentShard, DatabaseErrorsClassifyByTheirWords) {
  // The upper-case entry shows that matching ignores case. A disk I/O error counts as corrupt and
  // not as busy.
  const std::pair<const char*, Health> cases[] = {
      {"unable to open: Permission denied", Health::kPermission},
      {"ACCESS IS DENIED", Health::kPermission},
      {"database disk image is malformed", Health::kCorrupt},
      {"file is not a database", Health::kCorrupt},
      {"database is locked", Health::kBusy},
      {"disk I/O error", Health::kCorrupt},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(detail::ClassifyDBError(Error::New(text)), want) << text;
}

// A shard in each shape the compatibility check must refuse, made with a
// raw connection, and the health and message it gets.
TEST(ContentShard, CompatibilityRefusesWhatIsNotThisProjectsShard) {
  zv::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string setup;  // SQL over a fresh shard of ID(1), or a plain file
    bool initialise;
    Health want;
    std::string message;
  };
  // The rows marked true start from a proper shard and spoil one thing, so the check gets past the
  // application id and reaches the version or the project binding. In the foreign row, 1330923345
  // is 0x4f544751, the form the message prints.
  const Case cases[] = {
      {"plain", "CREATE TABLE t(x)", false, Health::kIncompatible,
       "contentstore: missing application_id"},
      {"foreign", "PRAGMA application_id = 1330923345", false, Health::kForeignDatabase,
       "contentstore: foreign application_id 0x4f544751"},
      {"newer", "PRAGMA user_version = 2", true, Health::kIncompatible,
       "contentstore: newer schema 2"},
      {"older", "PRAGMA user_version = 0", true, Health::kIncompatible,
       "contentstore: older schema 0"},
      {"other", "UPDATE shard_metadata SET value = '" + ID(2) + "' WHERE key = 'project_id'", true,
       Health::kCorrupt, "contentstore: project binding mismatch"},
      {"unbound", "DELETE FROM shard_metadata WHERE key = 'project_id'", true, Health::kCorrupt,
       "no rows"},
      {"sound", "SELECT 1", true, Health::kReady, ""},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Join(std::string(c.name) + ".db");
    {
      // The inner scope closes this raw connection before OpenDatabase opens the same file, so the
      // check sees what was committed to disk.
      auto db = sqlitedb::DB::Open(path, {.create = true});
      ASSERT_TRUE(db.ok());
      if (c.initialise) {
        ASSERT_FALSE(detail::InitializeShard(*db, ID(1)));
      }
      ASSERT_FALSE(db->Exec(c.setup)) << c.name;
    }
    auto db = detail::OpenDatabase(path, true);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    auto [health, err] = detail::FastCompatibility(*db, ID(1));
    EXPECT_EQ(HealthText(health), HealthText(c.want)) << c.name;
    // A sound shard yields no error, which is turned into an empty string to fit the table.
    EXPECT_EQ(err ? err.Message() : "", c.message) << c.name;
  }
}

TEST(ContentShard, InitialisingTwiceKeepsOneRowPerKey) {
  zv::testing::TempDir dir;
  auto db = sqlitedb::DB::Open(dir.Join("s.db"), {.create = true});
  ASSERT_TRUE(db.ok());
  ASSERT_FALSE(detail::InitializeShard(*db, ID(1)));
  // The second run must succeed on a shard that already has its rows. Plain inserts would fail on
  // a unique key or leave eight rows instead of four.
  ASSERT_FALSE(detail::InitializeShard(*db, ID(1)));
  EXPECT_EQ(*db->QueryInt("SELECT COUNT(*) FROM shard_metadata"), 4);
  EXPECT_EQ(*db->QueryText("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(*db->QueryInt("PRAGMA application_id"), detail::kApplicationID);
}

TEST_F(ContentStore, LifecycleFromAbsentThroughDisabledToDeleted) {
  const std::string p = ID(1);
  // Asking about a project that was never enabled is not an error; it reports absent for both
  // lifecycle and health. Disable and PlanDelete do refuse it.
  auto [never, err0] = m->GetStatus(Bg(), p);
  EXPECT_FALSE(err0);
  EXPECT_EQ(never.lifecycle, Lifecycle::kAbsent);
  EXPECT_EQ(never.health, Health::kAbsent);
  EXPECT_EQ(never.Disclosure, Disclosure());
  EXPECT_EQ(m->Disable(Bg(), p).Message(), "contentstore: project content search is not opted in");
  EXPECT_TRUE(errors::Is(m->PlanDelete(Bg(), p).error(), ErrNotOptedIn()));

  Enable(p);
  for (const std::string& dir : {home.zolvane_home() + "/operational", content()})
    EXPECT_EQ(ModeOf(dir), 0700u) << dir;
  EXPECT_EQ(ModeOf(shard(p)), 0600u);
  EXPECT_EQ(ModeOf(content() + "/" + p + ".lifecycle"), 0600u);
  EXPECT_EQ(zv::testing::ReadFile(content() + "/" + p + ".lifecycle"), "enabled\n");
  // Enabling an enabled project is harmless and reports ready again.
  auto [again, err1] = m->Enable(Bg(), p);
  EXPECT_FALSE(err1);
  EXPECT_EQ(again.health, Health::kReady);

  AddDocument(shard(p), "d1", "Title", "some body text");
  // Disabling keeps the shard and its documents, so the counts below survive. The 19 logical bytes
  // are 5 for "Title" plus 14 for "some body text".
  ASSERT_FALSE(m->Disable(Bg(), p));
  auto [off, err2] = m->GetStatus(Bg(), p);
  EXPECT_FALSE(err2);
  EXPECT_EQ(off.lifecycle, Lifecycle::kDisabled);
  EXPECT_EQ(off.health, Health::kDisabled);
  EXPECT_EQ(off.DocumentCount, 1);
  EXPECT_EQ(off.LogicalBytes, 19);
  EXPECT_EQ(zv::testing::ReadFile(content() + "/" + p + ".lifecycle"), "disabled\n");

  // A disabled project can still be planned for deletion; only one that never opted in is refused.
  auto plan = m->PlanDelete(Bg(), p);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(plan->PlanID.size(), 32u);
  EXPECT_EQ(plan->Generation, 1);
  EXPECT_EQ(plan->DocumentCount, 1);
  // A plan names its project: another project's id cannot apply it.
  Enable(ID(2));
  // This refused attempt must not use up the plan, because the next ApplyDelete spends the same id
  // on the right project.
  EXPECT_TRUE(errors::Is(m->ApplyDelete(Bg(), ID(2), plan->PlanID), ErrStalePlan()));
  EXPECT_TRUE(Exists(shard(p)));
  ASSERT_FALSE(m->ApplyDelete(Bg(), p, plan->PlanID));
  // SQLite's side files are checked too, since a log or journal left behind could still hold
  // document text.
  for (const char* ext : {".db", ".db-wal", ".db-shm", ".db-journal", ".lifecycle"})
    EXPECT_FALSE(Exists(content() + "/" + p + ext)) << ext;
  // A plan works once. Repeating it is reported as stale, and the neighbouring project's shard is
  // untouched.
  EXPECT_TRUE(errors::Is(m->ApplyDelete(Bg(), p, plan->PlanID), ErrStalePlan()));
  EXPECT_TRUE(Exists(shard(ID(2))));
}

TEST_F(ContentStore, MarkerWordsOtherThanTheTwoReadAbsent) {
  const std::string p = ID(3);
  Enable(p);
  // The words are compared with case, and an empty marker is no error. The shard file still exists
  // here, so the marker alone decides the lifecycle.
  for (const char* word : {"Enabled\n", "on\n", ""}) {
    zv::testing::WriteFile(content() + "/" + p + ".lifecycle", word);
    auto [st, err] = m->GetStatus(Bg(), p);
    EXPECT_FALSE(err);
    EXPECT_EQ(st.lifecycle, Lifecycle::kAbsent) << word;
  }
  // Blanks, tabs and line ends around the word are ignored.
  zv::testing::WriteFile(content() + "/" + p + ".lifecycle", " \tdisabled\r\n");
  EXPECT_EQ(m->GetStatus(Bg(), p).first.lifecycle, Lifecycle::kDisabled);
}

TEST_F(ContentStore, LinkedOrSharedPathsAreRefused) {
  // The content root as a link to a folder elsewhere.
  zv::testing::TempDir elsewhere;
  // The parent folders are made by hand with mode 0700, so the link is the one thing Enable can
  // object to.
  ASSERT_EQ(::mkdir((home.zolvane_home()).c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home.zolvane_home() + "/operational").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), content().c_str()), 0);
  auto [st, err] = m->Enable(Bg(), ID(1));
  EXPECT_EQ(st.health, Health::kPermission);
  EXPECT_TRUE(errors::Is(err, ErrUnsafeStoragePath())) << err.Message();
  // Enable must refuse before it creates anything, or the shard would land in the link's target.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  ASSERT_EQ(::unlink(content().c_str()), 0);

  // A shard file others can read is reported, not used.
  Enable(ID(1));
  // Mode 0644 adds read access for group and others to the 0600 that Enable set.
  ASSERT_EQ(::chmod(shard(ID(1)).c_str(), 0644), 0);
  auto [st2, err2] = m->GetStatus(Bg(), ID(1));
  EXPECT_EQ(st2.health, Health::kPermission);
  EXPECT_TRUE(errors::Is(err2, ErrUnsafeStoragePath()));
}

TEST_F(ContentStore, ARebuiltShardIsEmptyAndAnOldPlanForItIsStale) {
  const std::string p = ID(4);
  Enable(p);
  AddDocument(shard(p), "d1", "", "words here");
  auto plan = m->PlanDelete(Bg(), p);
  ASSERT_TRUE(plan.ok());
  // A shard whose generation moved on is another shard.
  {
    // The plan was made at generation 1. Writing 2 behind the manager's back makes the recorded
    // generation differ, so ApplyDelete refuses and leaves the file in place.
    auto db = sqlitedb::DB::Open(shard(p), {});
    ASSERT_FALSE(db->Exec("UPDATE shard_metadata SET value = '2' WHERE key = 'build_generation'"));
  }
  EXPECT_TRUE(errors::Is(m->ApplyDelete(Bg(), p, plan->PlanID), ErrStalePlan()));
  EXPECT_TRUE(Exists(shard(p)));
  // Rebuild drops the document added above but leaves the project enabled.
  auto [st, err] = m->Rebuild(Bg(), p);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(st.lifecycle, Lifecycle::kEnabled);
  EXPECT_EQ(st.DocumentCount, 0);
}

// Deleting a shard leaves the deleted text in no file under the home: not
// in a write-ahead log, not in free pages of another file.
TEST_F(ContentStore, DeletedTextIsInNoRemainingFile) {
  const std::string p = ID(5), other = ID(6);
  Enable(p);
  Enable(other);
  AddDocument(shard(p), "d1", "t", "zebracorn confidential body");
  AddDocument(shard(other), "d2", "t", "an unrelated note");
  // Proves the word was stored and findable before deletion; otherwise its absence afterwards
  // would show nothing.
  ASSERT_EQ(m->Search(Bg(), {p}, "zebracorn", 5, "")->Hits.size(), 1u);
  auto plan = m->PlanDelete(Bg(), p);
  ASSERT_TRUE(plan.ok());
  ASSERT_FALSE(m->ApplyDelete(Bg(), p, plan->PlanID));
  // Walks the whole home and not just the content folder, reading files as raw bytes so that
  // database pages and logs are covered. The other project's shard is still there to be read.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.home())) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str().find("zebracorn"), std::string::npos) << e.path();
  }
}

TEST_F(ContentStore, PagingOverTwoProjectsReturnsEveryHitOnce) {
  const std::string a = ID(7), b = ID(8);
  Enable(a);
  Enable(b);
  // A multiset keeps duplicates, so a hit returned on two pages makes the comparison fail just as
  // a lost one does.
  std::multiset<std::string> want;
  for (int i = 0; i < 7; ++i) {
    AddDocument(shard(a), fmt::format("a{}", i), "", "needle in project a");
    want.insert(a + "/" + fmt::format("a{}", i));
  }
  for (int i = 0; i < 5; ++i) {
    AddDocument(shard(b), fmt::format("b{}", i), "", "needle in project b");
    want.insert(b + "/" + fmt::format("b{}", i));
  }
  std::multiset<std::string> got;
  std::string cursor;
  int pages = 0;
  do {
    auto page = m->Search(Bg(), {a, b}, "needle", 3, cursor);
    ASSERT_TRUE(page.ok()) << page.error().Message();
    EXPECT_FALSE(page->Partial);
    for (const SearchHit& h : page->Hits) got.insert(h.ProjectID + "/" + h.DocumentID);
    cursor = page->NextCursor;
    // Stops the loop if the cursor never becomes empty.
    ASSERT_LT(++pages, 10);
  } while (!cursor.empty());
  EXPECT_EQ(got, want);
  // 12 hits in pages of 3: the fourth page is full and offers a fifth,
  // which is empty and offers none.
  EXPECT_EQ(pages, 5);
}

TEST_F(ContentStore, SearchBoundsAndPartialPages) {
  const std::string a = ID(9), off = ID(10);
  Enable(a);
  Enable(off);
  for (int i = 0; i < 60; ++i) AddDocument(shard(a), fmt::format("d{}", i), "", "common word");
  AddDocument(shard(off), "x", "", "common word");
  ASSERT_FALSE(m->Disable(Bg(), off));
  // Sixty documents match, yet a limit of 0 and one of 500 both give 50.
  for (int limit : {0, 500}) EXPECT_EQ(m->Search(Bg(), {a}, "common", limit, "")->Hits.size(), 50u);
  // The cursor is a count of hits to skip: 60 less 20 leaves 40, short of the 50 asked for, so no
  // further page is offered.
  auto skipped = m->Search(Bg(), {a}, "common", 50, "20");
  EXPECT_EQ(skipped->Hits.size(), 40u);
  EXPECT_TRUE(skipped->NextCursor.empty());
  for (const char* bad : {"-1", "x", " 5"})
    EXPECT_EQ(m->Search(Bg(), {a}, "common", 5, bad).error().Message(),
              "contentstore: query rejected: bad cursor")
        << bad;
  EXPECT_EQ(m->Search(Bg(), {}, "common", 5, "").error().Message(),
            "contentstore: query rejected: no projects");

  // A disabled or missing shard makes the page partial, not a failure.
  auto mixed = m->Search(Bg(), {off, ID(11), a}, "common", 10, "");
  ASSERT_TRUE(mixed.ok());
  EXPECT_TRUE(mixed->Partial);
  EXPECT_EQ(mixed->Hits.size(), 10u);
  for (const SearchHit& h : mixed->Hits) EXPECT_EQ(h.ProjectID, a);
  EXPECT_EQ(mixed->Hits.front().Snippet, "common word");

  // Only the first eight projects are searched.
  std::vector<std::string> nine(8, ID(12));
  nine.push_back(a);
  auto many = m->Search(Bg(), nine, "common", 5, "");
  EXPECT_TRUE(many->Partial);
  EXPECT_TRUE(many->Hits.empty());
  // An empty hit list is written as JSON null and not as an empty array.
  EXPECT_EQ(many->ToJSON().as_object().Find("hits")->is_null(), true);

  // A page filled by the first project does not look at the rest.
  auto filled = m->Search(Bg(), {a, off}, "common", 5, "");
  EXPECT_FALSE(filled->Partial);
}

TEST_F(ContentStore, ThePoolKeepsAtMostItsBoundAndAClosedManagerRefuses) {
  // Nine shards are enabled and searched, one more than the pool holds, so one has to be closed to
  // stay at eight.
  for (int i = 0; i < 9; ++i) {
    Enable(ID(20 + i));
    ASSERT_TRUE(m->Search(Bg(), {ID(20 + i)}, "anything", 5, "").ok());
  }
  EXPECT_EQ(m->OpenShards(), 8u);
  ASSERT_FALSE(m->Close());
  EXPECT_TRUE(errors::Is(m->GetStatus(Bg(), ID(20)).second, ErrManagerClosed()));
  // After Close, GetStatus returns an error, but Search still succeeds and reports the project it
  // could not read through Partial.
  auto after = m->Search(Bg(), {ID(20)}, "anything", 5, "");
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->Partial);
}

}  // namespace
}  // namespace zv::contentstore
