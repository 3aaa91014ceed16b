// Resolution, the current-plan pointer, the retention sweep and search.
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "state/planstore/plan_fixture.h"

namespace zv::planstore {
namespace {

namespace fs = std::filesystem;
using testfix::At;
using testfix::PlanFixture;

// Adds records with a chosen repository, branch and worktree, the values that resolution and
// search filters work on, without needing real repositories.
class Lookup : public PlanFixture {
 protected:
  // The issue number goes in through a separate update after the import. The Plan returned was
  // read before that, so it lacks the number; read the record again if a test needs it.
  Plan Add(Store& s, const std::string& id, const std::string& repo, const std::string& branch,
           const std::string& worktree, const std::string& state = "active",
           std::optional<int64_t> issue = std::nullopt) {
    Plan p;
    p.ProjectSlug = "app";
    p.RepoURL = repo;
    p.ProjectPath = project_;
    p.Branch = branch;
    p.Worktree = worktree;
    p.TaskTitle = "Plan " + id;
    p.State = state;
    auto r = s.ImportLegacyPlan(ctx_, id, {}, p);
    EXPECT_TRUE(r.ok());
    if (issue) {
      EXPECT_TRUE(s.UpdatePlan(ctx_, id, {.IssueNumber = issue}).ok());
    }
    return r->first;
  }
};

// A plan may match for several reasons but is listed once, under the strongest: issue, then
// branch, worktree and project. The clock advances between the first additions so that the
// newest-first order within a reason is definite.
TEST_F(Lookup, ResolveRanksIssueBranchWorktreeProjectEachPlanOnce) {
  Store s = OpenStore();
  Add(s, "app/project-only", "h/t/app", "", "");
  Advance(std::chrono::seconds(1));
  Add(s, "app/worktree", "h/t/app", "other", "/w/one");
  Advance(std::chrono::seconds(1));
  Add(s, "app/branch-old", "h/t/app", "feat", "");
  Advance(std::chrono::seconds(1));
  Add(s, "app/branch-new", "h/t/app", "feat", "");
  Advance(std::chrono::seconds(1));
  // Belongs to another repository and is still expected: an issue match isn't limited to the
  // repository asked about.
  Add(s, "other/issue", "h/t/else", "", "", "active", 42);
  Advance(std::chrono::seconds(1));
  // Fits all four reasons, so it would appear four times if the later groups didn't skip plans
  // already listed.
  Add(s, "app/everything", "h/t/app", "feat", "/w/one", "active", 42);
  Add(s, "app/closed", "h/t/app", "feat", "/w/one", "closed", 42);
  // Has the same branch and worktree but another repository, and is missing from the expected
  // list. Branch and worktree names count within the repository alone.
  Add(s, "else/unrelated", "h/t/else", "feat", "/w/one");
  GitContext git{"h/t/app", "feat", "/w/one", project_};
  auto r = s.Resolve(ctx_, 42, git);
  ASSERT_TRUE(r.ok());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : r->Candidates) got.emplace_back(c.Reason, c.Plan.ID);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"issue", "app/everything"},  {"issue", "other/issue"},   {"branch", "app/branch-new"},
      {"branch", "app/branch-old"}, {"worktree", "app/worktree"}, {"project", "app/project-only"}};
  EXPECT_EQ(got, want);
  ASSERT_TRUE(r->Best);
  // Best is the first candidate, here the newer of the two issue matches.
  EXPECT_EQ(r->Best->ID, "app/everything");

  // Issue 0 means that no issue is given. With no repository either, the project path is the one
  // thing left to match: eight plans share it, and the closed one drops out, leaving seven.
  auto detached = s.Resolve(ctx_, 0, GitContext{"", "", "", project_});
  ASSERT_TRUE(detached.ok());
  EXPECT_EQ(detached->Candidates.size(), 7u) << "project path scope outside a repository";
  for (const auto& c : detached->Candidates) EXPECT_EQ(c.Reason, "project");
  // With nothing to match on, the answer is an empty success. It must not fall back to listing
  // whatever is in the index.
  auto nothing = s.Resolve(ctx_, 0, GitContext{});
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->Best);
  EXPECT_TRUE(nothing->Candidates.empty());
}

// The sweep compares the last update with now minus the given age and touches closed plans alone.
// Active ones are left however old they are, and archived ones are just counted.
TEST_F(Lookup, CleanupArchivesOnlyOldClosedPlansAfterASnapshot) {
  Store s = OpenStore();
  *now_ = At("2026-01-01T00:00:00Z");
  Add(s, "app/old-closed", "", "", "", "closed");
  Add(s, "app/old-active", "", "", "", "active");
  Add(s, "app/old-archived", "", "", "", "archived");
  // Exactly on the cutoff's second, but later within it: not older.
  *now_ = At("2026-01-31T00:00:00.5Z");
  // The clock is then set 720 hours, or 30 days, after midnight on 31 January, so the cutoff is
  // that midnight and this plan is half a second newer. As text, "00:00:00.5Z" sorts before
  // "00:00:00Z", so a string comparison would wrongly archive it.
  Add(s, "app/recent-closed", "", "", "", "closed");
  *now_ = At("2026-01-31T00:00:00Z") + std::chrono::hours(720);
  // The last argument is false for a dry run, which reports what would be archived but writes
  // neither the state nor a snapshot.
  auto dry = s.Cleanup(ctx_, std::chrono::hours(720), false);
  ASSERT_TRUE(dry.ok()) << dry.error().Message();
  ASSERT_EQ(dry->Archived.size(), 1u);
  EXPECT_EQ(dry->Archived[0].ID, "app/old-closed");
  EXPECT_EQ(dry->AlreadyArchived, 1);
  EXPECT_FALSE(dry->Applied);
  EXPECT_EQ(s.GetPlan(ctx_, "app/old-closed")->State, "closed") << "a dry run writes nothing";
  EXPECT_FALSE(fs::exists(s.Paths().Snapshots));

  auto applied = s.Cleanup(ctx_, std::chrono::hours(720), true);
  ASSERT_TRUE(applied.ok());
  // The applied result shows the plans as they are after the change, with the new state and time,
  // so a caller needn't read them again.
  EXPECT_EQ(applied->Archived[0].State, "archived");
  EXPECT_EQ(applied->Archived[0].UpdatedAt, *now_);
  EXPECT_EQ(s.GetPlan(ctx_, "app/old-closed")->State, "archived");
  EXPECT_EQ(s.GetPlan(ctx_, "app/old-active")->State, "active");
  EXPECT_EQ(s.GetPlan(ctx_, "app/recent-closed")->State, "closed");
  int snaps = 0;
  for (const auto& e : fs::directory_iterator(s.Paths().Snapshots))
    snaps += e.path().filename().string().rfind("plans-cleanup-", 0) == 0;
  EXPECT_EQ(snaps, 1);

  // The first run left nothing to archive. Applied still says true, because it tells which mode
  // ran and not whether something changed.
  auto none = s.Cleanup(ctx_, std::chrono::hours(720), true);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Applied);
  EXPECT_TRUE(none->Archived.empty());
  // A negative age would put the cutoff in the future and sweep up plans closed just now, so it is
  // refused, even for a dry run.
  auto neg = s.Cleanup(ctx_, std::chrono::hours(-1), false);
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().Message(), "planstore: planstore: invalid value: cleanup age must not be negative");
}

// Words are wrapped in double quotes, which makes SQLite's full-text search read them as plain
// strings: stars, column prefixes, OR and NEAR lose their meaning. A quote inside a word is
// doubled. Pieces without a letter or digit are dropped, and if none is left there is no query at
// all. A tab separates words, a vertical tab is simply removed, and an invalid byte becomes the
// replacement character.
TEST(SanitizeQuery, EveryQueryIsInert) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"auth*", "\"auth\""},
      {"title:auth", "\"title:auth\""},
      {"a OR b", "\"a\" \"OR\" \"b\""},
      {"say \"hi\"", "\"say\" \"\"\"hi\"\"\""},
      {"*** -- !!", std::nullopt},
      {"", std::nullopt},
      {"one\vtwo", "\"onetwo\""},
      {"one\ttwo", "\"one\" \"two\""},
      {"NEAR(a b)", "\"NEAR(a\" \"b)\""},
      {std::string("bad\xff") + "byte", "\"bad\xEF\xBF\xBD" "byte\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeFTSQuery(in), want) << in;
  std::string words;
  // The lone dashes are dropped before the limit of 16 words applies. If they counted, the cut
  // would fall after w8 and w16 would be missing.
  for (int i = 1; i <= 20; ++i) words += "w" + std::to_string(i) + " - ";
  auto cut = SanitizeFTSQuery(words);
  ASSERT_TRUE(cut);
  EXPECT_NE(cut->find("\"w16\""), std::string::npos);
  EXPECT_EQ(cut->find("\"w17\""), std::string::npos);
  // 300 bytes of two-byte letters: cut at 256 bytes on a character boundary.
  std::string long_word;
  for (int i = 0; i < 150; ++i) long_word += "\xC3\xA9";
  auto bounded = SanitizeFTSQuery(long_word);
  ASSERT_TRUE(bounded);
  // The word holds 150 letters of two bytes each. The limit of 256 bytes keeps 128 of them, and
  // the two added quotes make 258.
  EXPECT_EQ(bounded->size(), 256u + 2);
}

TEST_F(Lookup, SearchRanksTitleOverContentAndFilters) {
  Store s = OpenStore();
  std::string a = WritePlan("260101-0930-a", "Alpha work", "in-progress", {{"01-x", "nothing here"}});
  // This puts the word in a phase title, while the next plan has it just in a body, so the order
  // of the two hits shows how the columns are weighted.
  testing::WriteFile(a + "/phase-02-q.md", "---\ntitle: Quasar phase\nstatus: todo\n---\nbody\n");
  std::string b = WritePlan("260101-0931-b", "Other work", "pending", {{"01-y", "mentions quasar once"}});
  std::string c = WritePlan("260101-0932-c", "Nebula plan", "pending", {{"01-z", "nebula body"}});
  Plan pa = s.SyncPlanDir(ctx_, a, Ident()).value();
  Plan pb = s.SyncPlanDir(ctx_, b, Ident("app", "host/team/app", "feat")).value();
  Plan pc = s.SyncPlanDir(ctx_, c, Ident()).value();
  auto hits = s.Search(ctx_, {.Query = "quasar*"});
  ASSERT_TRUE(hits.ok()) << hits.error().Message();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].Plan.ID, pa.ID) << "a phase title outranks a body mention";
  EXPECT_EQ((*hits)[0].PhaseN, 2);
  // The body of this phase is just "body", so the content match shows that the indexed content
  // holds more than the body text.
  EXPECT_EQ((*hits)[0].MatchedFields, (std::vector<std::string>{"title", "content"}));
  EXPECT_EQ((*hits)[1].Plan.ID, pb.ID);
  EXPECT_EQ((*hits)[1].PhaseN, 1);
  EXPECT_EQ((*hits)[1].MatchedFields, (std::vector<std::string>{"content"}));
  // Brackets mark the matched word in the snippet.
  EXPECT_NE((*hits)[1].Snippet.find("[quasar]"), std::string::npos) << (*hits)[1].Snippet;
  EXPECT_GT((*hits)[0].Score, (*hits)[1].Score);

  auto both = s.Search(ctx_, {.Query = "nebula"});
  ASSERT_EQ(both->size(), 2u) << "a plan row and its phase row are separate hits";
  // The order of the two nebula hits isn't fixed here, so their phase numbers are compared as a
  // set. A hit on the plan's own row has no phase number.
  std::set<std::optional<int64_t>> phases{(*both)[0].PhaseN, (*both)[1].PhaseN};
  EXPECT_EQ(phases, (std::set<std::optional<int64_t>>{std::nullopt, 1}));
  EXPECT_EQ((*both)[0].Plan.ID, pc.ID);

  EXPECT_EQ(s.Search(ctx_, {.Query = "quasar", .Branch = "feat"})->size(), 1u);
  EXPECT_EQ(s.Search(ctx_, {.Query = "quasar", .Status = "in-progress"})->size(), 1u);
  EXPECT_EQ(s.Search(ctx_, {.Query = "quasar", .Limit = 1})->size(), 1u);
  EXPECT_TRUE(s.Search(ctx_, {.Query = "*** -- !!"})->empty());
  EXPECT_TRUE(s.Search(ctx_, {.Query = "content:nebula"})->empty()) << "no column filter";
  // OR is searched for as a word like the others, and all the words have to be found, so the query
  // matches nothing.
  EXPECT_TRUE(s.Search(ctx_, {.Query = "quasar OR nebula"})->empty()) << "no operator";
  // The two flags are independent. Closing one plan hides it until IncludeClosed is set, and
  // archiving the other hides it even then, until IncludeArchived is set as well.
  ASSERT_TRUE(s.ClosePlan(ctx_, pa.ID).ok());
  EXPECT_EQ(s.Search(ctx_, {.Query = "quasar"})->size(), 1u);
  EXPECT_EQ(s.Search(ctx_, {.Query = "quasar", .IncludeClosed = true})->size(), 2u);
  ASSERT_TRUE(s.ArchivePlan(ctx_, pb.ID).ok());
  EXPECT_EQ(s.Search(ctx_, {.Query = "quasar", .IncludeClosed = true})->size(), 1u);
  EXPECT_EQ(s.Search(ctx_, {.Query = "quasar", .IncludeClosed = true, .IncludeArchived = true})->size(), 2u);
  ASSERT_TRUE(s.UpdatePlan(ctx_, pa.ID, {.IssueNumber = 9}).ok());
  EXPECT_EQ(s.Search(ctx_, {.Query = "quasar", .IssueNumber = 9, .IncludeClosed = true})->size(), 1u);
}

// The pointer file lives in the .git folder, so these tests need a real repository made by git.
class Pointer : public PlanFixture {
 protected:
  // Skipping during set-up keeps the test body from running, so a machine without git reports a
  // skip and not a failure.
  void SetUp() override {
    PlanFixture::SetUp();
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    // The two git variables are unset because they would point git at another repository when the
    // tests run from inside a git hook. The quotes let the path contain spaces.
    std::string cmd = "env -u GIT_DIR -u GIT_WORK_TREE git -C '" + project_ + "' init -q -b main";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
};

TEST_F(Pointer, WrittenPrivateAndHostileOnesReadAsNone) {
  ASSERT_FALSE(WriteCurrentPlanPointer(project_, "plans/260101-0930-auth"));
  const std::string file = project_ + "/.git/zolvane-current-plan";
  EXPECT_EQ(testing::ReadFile(file), "plans/260101-0930-auth\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Exactly owner read and write, whatever the umask of the process running the tests.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadCurrentPlanPointer(project_ + "/"), "plans/260101-0930-auth");
  // Line ends after the path are trimmed, one or several, with or without a carriage return. What
  // remains must be one non-blank relative path that doesn't climb out through "..". Backslash
  // roots and drive letters are refused too, although this platform would take them for ordinary
  // names.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"plans/x\r\n", "plans/x"},
      {"plans/x\n\n\n", "plans/x"},
      {".\n", "."},
      {"a\nb\n", std::nullopt},
      {"  \n", std::nullopt},
      {"../escape\n", std::nullopt},
      {"a/../../escape\n", std::nullopt},
      {"/etc/passwd\n", std::nullopt},
      {"\\server\\share\n", std::nullopt},
      {"C:plans\n", std::nullopt},
      {"c:\\plans\n", std::nullopt},
  };
  for (const auto& [content, want] : cases) {
    testing::WriteFile(file, content);
    EXPECT_EQ(ReadCurrentPlanPointer(project_), want) << content;
  }
  // Outside a repository there is no place for the pointer. Reading treats that as no current
  // plan, while writing returns an error, since the caller's choice would otherwise be lost
  // silently.
  EXPECT_FALSE(ReadCurrentPlanPointer(root_)) << "outside a repository";
  EXPECT_FALSE(WriteCurrentPlanPointer(root_, "x").Message().empty());
}

}  // namespace
}  // namespace zv::planstore
