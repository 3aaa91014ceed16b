#include "state/plans/plans.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "platform/projectregistry/projectregistry.h"
#include "state/planfile/planfile.h"
#include "support/testenv.h"

namespace zv::plans {
namespace {

using testing::ScopedHome;
using testing::TempDir;
using testing::WriteFile;

std::string Default(const std::string&, const std::string&) { return "plans"; }

class Browser : public ::testing::Test {
 protected:
  std::string Plan(const std::string& rel) const { return dir_.path() + "/plans/p/" + rel; }
  TempDir dir_;
};

// The same body counted by both readers' rules.
TEST_F(Browser, TasksCountedByItsOwnRulesNotTheParsers) {
  const std::string body =
      "---\ntitle: Tasks\n---\n- [x] lower\n- [X] upper\n  - [ ] indented\n* [x] star\n"
      "-  [ ] two spaces\n";
  WriteFile(Plan("plan.md"), "---\ntitle: Plan\n---\n- [ ] in plan.md\n");
  WriteFile(Plan("phase-01-tasks.md"), body);
  auto detail = GetPlan("proj", dir_.path(), "p", "plans");
  ASSERT_TRUE(detail.ok());
  ASSERT_EQ(detail->Phases.size(), 1u);
  EXPECT_EQ(detail->Phases[0].TodosTotal, 4);  // star counts, two spaces do not
  EXPECT_EQ(detail->Phases[0].TodosDone, 3);
  EXPECT_EQ(detail->TodosTotal, 5);  // plan.md counts here

  auto parsed = planfile::Parse(dir_.path() + "/plans/p");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->Phases[0].TotalTasks, 4);  // two spaces count, star does not
  EXPECT_EQ(parsed->Phases[0].DoneTasks, 2);
  EXPECT_EQ(parsed->TotalTasks(), 4);  // plan.md does not

  EXPECT_EQ(CountTodos(std::string(5000, 'x') + "\n- [ ] after a long line\n"),
            (std::pair<int, int>{0, 0}));
}

TEST_F(Browser, DetailFromFrontMatterPhasesAndFiles) {
  WriteFile(Plan("plan.md"),
            "\n---\ntitle: \"Quoted \\\"T\\\"\"\nstatus: in-progress\neffort: 2d\nbranch: feat\n"
            "tags: [a, b]\ncreated: 2025-03-05\nextra: ignored\n---\n# Heading\n");
  WriteFile(Plan("phase-1-one.md"), "---\nstatus: cancelled\n---\n#  Spaced\n");
  WriteFile(Plan("phase-01-zero.md"), "- [x] a\n- [ ] b\n");
  WriteFile(Plan("phase-2-two.md"), std::string(kReadCap + 1, 'x'));
  WriteFile(Plan("Phase-03-caps.md"), "");
  WriteFile(Plan("reports/2024/r.md"), "r");
  WriteFile(Plan("research/paper.pdf"), "pdf");
  WriteFile(Plan("research.md"), "top");
  WriteFile(Plan("images/a.png"), "png");
  std::filesystem::create_symlink(Plan("plan.md"), Plan("linked.md"));

  auto d = GetPlan("proj", dir_.path(), "p", "");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Title, "Quoted \"T\"");
  EXPECT_EQ(d->Status, "in-progress");
  EXPECT_EQ(d->Effort, "2d");
  EXPECT_EQ(d->Branch, "feat");
  EXPECT_EQ(d->Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d->Created, "2025-03-05");
  ASSERT_EQ(d->Phases.size(), 3u);
  EXPECT_EQ(d->Phases[0].File, "phase-01-zero.md");  // ties in file-name order
  EXPECT_EQ(d->Phases[0].Status, "in-progress");
  EXPECT_EQ(d->Phases[0].Title, "");
  EXPECT_EQ(d->Phases[1].File, "phase-1-one.md");
  EXPECT_EQ(d->Phases[1].Status, "cancelled");
  EXPECT_EQ(d->Phases[1].Title, " Spaced");
  EXPECT_EQ(d->Phases[2].File, "phase-2-two.md");  // over the cap
  EXPECT_EQ(d->Phases[2].Status, "unknown");
  EXPECT_EQ(d->Phases[2].TodosTotal, 0);
  EXPECT_EQ(d->UntrackedPhaseFiles, (std::vector<std::string>{"Phase-03-caps.md"}));

  std::map<std::string, std::string> kinds;
  for (const FileEntry& f : d->Files) kinds[f.RelPath] = f.Kind;
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"Phase-03-caps.md", "other"},
                                                       {"images/a.png", "other"},
                                                       {"phase-01-zero.md", "phase"},
                                                       {"phase-1-one.md", "phase"},
                                                       {"phase-2-two.md", "phase"},
                                                       {"plan.md", "plan"},
                                                       {"reports/2024/r.md", "report"},
                                                       {"research.md", "other"},
                                                       {"research/paper.pdf", "research"}}));
  EXPECT_EQ(ClassifyFile("reports/plan.md"), "plan");
  EXPECT_EQ(ClassifyFile("x/phase-notes.md"), "phase");
}

TEST_F(Browser, CommentLineBecomesTheTitleAndBadYAMLGivesNothing) {
  WriteFile(Plan("plan.md"), "---\n# a comment\nstatus: [\n---\n");
  auto d = GetPlan("proj", dir_.path(), "p", "plans");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Title, "a comment");
  EXPECT_EQ(d->Status, "unknown");
}

TEST_F(Browser, ReadFileRefusesLinksSpecialFilesAndLargeFiles) {
  WriteFile(Plan("plan.md"), "x");
  WriteFile(Plan("exact.md"), std::string(kReadCap, 'a'));
  WriteFile(Plan("over.md"), std::string(kReadCap + 1, 'a'));
  WriteFile(Plan("sub/note.txt"), "nested");
  TempDir outside;
  WriteFile(outside.Join("secret.md"), "secret");
  std::filesystem::create_symlink(outside.Join("secret.md"), Plan("link.md"));
  std::filesystem::create_symlink(outside.path(), Plan("linkdir"));
  ASSERT_EQ(::mkfifo(Plan("fifo.md").c_str(), 0600), 0);
  std::filesystem::create_directories(Plan("folder.md"));

  auto exact = ReadFile("proj", dir_.path(), "p", "exact.md", "plans");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->Size, kReadCap);
  EXPECT_EQ(exact->Content.size(), static_cast<size_t>(kReadCap));
  auto nested = ReadFile("proj", dir_.path(), "p", "sub/note.txt", "plans");
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(nested->Content, "nested");

  struct Case {
    std::string rel;
    const Error* want;
  };
  const std::vector<Case> cases = {
      {"over.md", &ErrFileTooLarge()},        {"link.md", &ErrPathEscapesPlan()},
      {"linkdir/secret.md", &ErrPathEscapesPlan()}, {"fifo.md", &ErrPathEscapesPlan()},
      {"folder.md", &ErrPathEscapesPlan()},   {"../p/plan.md", &ErrPathEscapesPlan()},
      {"sub\\..\\plan.md", &ErrPathEscapesPlan()}, {"/etc/passwd", &ErrPathEscapesPlan()},
      {"missing.md", &ErrPlanDirNotFound()},
  };
  for (const Case& c : cases) {
    auto r = ReadFile("proj", dir_.path(), "p", c.rel, "plans");
    ASSERT_FALSE(r.ok()) << c.rel;
    EXPECT_TRUE(errors::Is(r.error(), *c.want)) << c.rel << ": " << r.error().Message();
  }
  auto over = ReadFile("proj", dir_.path(), "p", "over.md", "plans");
  EXPECT_EQ(over.error().Message(), "plans: file exceeds 1 MiB read limit");

  for (const char* slug : {"..", "bad slug", ""}) {
    auto r = ReadFile("proj", dir_.path(), slug, "plan.md", "plans");
    ASSERT_FALSE(r.ok()) << slug;
    EXPECT_TRUE(errors::Is(r.error(), ErrPlanDirNotFound())) << slug;
  }
  // A linked plan folder and a linked plans folder are not found.
  std::filesystem::create_symlink(Plan(""), dir_.path() + "/plans/alias");
  EXPECT_TRUE(errors::Is(GetPlan("proj", dir_.path(), "alias", "plans").error(), ErrPlanDirNotFound()));
}

TEST_F(Browser, ChecksOfNamesAndPaths) {
  EXPECT_FALSE(ValidatePlanSlug(".."));
  EXPECT_FALSE(ValidatePlanSlug("260102-0304-ship.it_x"));
  EXPECT_EQ(ValidatePlanSlug("").Message(), "plans: slug is empty");
  EXPECT_EQ(ValidatePlanSlug("a/b").Message(),
            "plans: slug \"a/b\" contains invalid characters (must match ^[a-zA-Z0-9_.-]+$)");
  // A create's staging folder, live or left by a kill, is never a plan.
  EXPECT_EQ(ValidatePlanSlug(".zv-tmp.plan.4242.1f").Message(),
            "plans: slug \".zv-tmp.plan.4242.1f\" is a temporary name");

  for (const char* ok : {"notes.TXT", ".md", "dir/x.md"}) EXPECT_FALSE(ValidateReadExtension(ok)) << ok;
  for (const char* bad : {"README", "v1.2/README", "x.markdown"}) {
    Error err = ValidateReadExtension(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(errors::Is(err, ErrPathEscapesPlan()));
    EXPECT_EQ(err.Message(), "plans: path escapes plan directory: only .md and .txt files may be read");
  }

  TempDir base, outside;
  WriteFile(base.Join("real/file.md"), "x");
  std::filesystem::create_symlink(outside.path(), base.Join("out"));
  std::filesystem::create_symlink(outside.Join("f.md"), base.Join("leak.md"));
  WriteFile(outside.Join("f.md"), "o");

  auto fresh = ResolveSafePath(base.path(), "real/new.md");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, base.Join("real/new.md"));
  auto existing = ResolveSafePath(base.path(), "real/file.md");
  ASSERT_TRUE(existing.ok());
  EXPECT_EQ(*existing, std::filesystem::canonical(base.Join("real/file.md")).string());
  for (const char* bad : {"out/new.md", "out/deeper/new.md", "leak.md", "../x", "/abs", ""}) {
    auto r = ResolveSafePath(base.path(), bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(errors::Is(r.error(), ErrPathEscapesPlan())) << bad;
  }
}

TEST(BrowserList, RegisteredProjectsAndTheirPlanFolders) {
  ScopedHome home;
  const std::string project = home.home() + "/proj";
  std::filesystem::create_directories(project);
  ASSERT_FALSE(projectregistry::AddFrom(ctx::Context::Background(), home.zolvane_home(), project));
  auto entries = projectregistry::ListFrom(ctx::Context::Background(), home.zolvane_home());
  ASSERT_TRUE(entries.ok() && entries->size() == 1u);
  const std::string name = (*entries)[0].Name;
  const std::string dir = (*entries)[0].Dir;
  WriteFile(dir + "/plans/a/plan.md", "---\ntitle: A\ncreated: 2025-01-01\npriority: P2\n---\n- [x] t\n");
  WriteFile(dir + "/plans/a/phase-01-x.md", "- [ ] y\n");
  WriteFile(dir + "/plans/a/phase-02-big.md", std::string(2 * kReadCap, 'x'));
  // Journals, reports and templates are kept beside the plans: not plans
  // unless they hold a plan.md; the names are exact, and any other folder
  // without a plan.md is still listed.
  WriteFile(dir + "/plans/journals/2025-01-02-day.md", "# Day\n");
  std::filesystem::create_directories(dir + "/plans/templates");
  WriteFile(dir + "/plans/reports/plan.md", "# Reports plan\n");
  std::filesystem::create_directories(dir + "/plans/Journals");
  std::filesystem::create_directories(dir + "/plans/notes");
  WriteFile(dir + "/plans/big/plan.md", std::string(2 * kReadCap, 'x'));
  std::filesystem::create_directories(dir + "/plans/has space");
  std::filesystem::create_symlink(dir + "/plans/a", dir + "/plans/alias");

  auto rows = ListPlans(ctx::Context::Background(), home.zolvane_home(), name, Default);
  std::map<std::string, Summary> by_slug;
  for (const Summary& s : rows) by_slug[s.Slug] = s;
  ASSERT_EQ(by_slug.size(), 5u);
  EXPECT_EQ(by_slug.count("journals"), 0u);
  EXPECT_EQ(by_slug.count("templates"), 0u);
  EXPECT_EQ(by_slug["reports"].Title, "Reports plan");
  EXPECT_EQ(by_slug.count("Journals"), 1u);
  EXPECT_EQ(by_slug.count("alias"), 0u);
  EXPECT_EQ(by_slug.count("has space"), 0u);
  const Summary& a = by_slug["a"];
  EXPECT_EQ(a.ProjectID, name);
  EXPECT_EQ(a.Title, "A");
  EXPECT_EQ(a.Priority, "P2");
  EXPECT_EQ(a.CreatedAt, "2025-01-01");
  EXPECT_EQ(a.PhaseCount, 2);
  EXPECT_EQ(a.TodosTotal, 2);
  EXPECT_EQ(a.TodosDone, 1);
  const Summary& big = by_slug["big"];
  EXPECT_EQ(big.Title, "big");
  EXPECT_EQ(big.Status, "unknown");
  EXPECT_FALSE(big.CreatedAt.empty());
  const Summary& notes = by_slug["notes"];
  EXPECT_EQ(notes.Status, "unknown");
  EXPECT_EQ(notes.CreatedAt, "");
  // Timestamps sort before a bare date of an earlier day, empty ones last.
  EXPECT_EQ(rows.back().CreatedAt, "");

  // Nor does the detail read the journals folder as a plan.
  EXPECT_TRUE(errors::Is(GetPlan(name, dir, "journals", "plans").error(), ErrPlanDirNotFound()));
  EXPECT_TRUE(GetPlan(name, dir, "reports", "plans").ok());

  EXPECT_TRUE(ListPlans(ctx::Context::Background(), home.zolvane_home(), "nobody", Default).empty());
  EXPECT_EQ(ListPlans(ctx::Context::Background(), home.zolvane_home(), "", Default).size(), 5u);
}

}  // namespace
}  // namespace zv::plans
