/*
 * These tests cover the reading and the writing of a plan folder, which holds plan.md and files
 * named phase-NN-slug.md. The first half builds folders by hand and checks what Parse,
 * NextPhaseNumber and the name functions make of them, including numbers that do not fit an
 * int64_t. The writer half creates plans, adds phases, rewrites status lines and ticks boxes,
 * comparing whole texts and often reading the result back through the parser. Tests that need
 * files build them in temporary folders of their own. Creation times are passed in where the
 * folder name matters, since that name holds the minute and the slug.
 */
#include "state/planfile/planfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/timefmt/timefmt.h"
#include "platform/fsutil/errors.h"
#include "support/testenv.h"

namespace zv::planfile {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

uint32_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// front must end in its own line break, because the closing fence is put straight after it. An
// empty front means no block at all, not an empty block.
std::string Phase(const std::string& front, const std::string& body) {
  return front.empty() ? body : "---\n" + front + "---\n" + body;
}

struct PhaseWant {
  int64_t number;
  std::string slug, title, status;
  int total, done;
};

struct ParseCase {
  std::string name;
  std::map<std::string, std::string> files;  // a name ending in "/" is a folder
  std::vector<PhaseWant> phases;
  std::vector<std::string> ignored;
  std::string error;  // a part of the error text; empty: Parse succeeds
};

std::vector<ParseCase> ParseCases() {
  // The title P is checked for each case that parses, so a new case should use this text for
  // plan.md.
  const std::string plan = "---\ntitle: P\n---\n";
  // A title comes from front matter, then from the first level-one heading, then from the slug.
  // Quotes are cut from its ends and backslashes stay as written. In the unclosed block the title
  // still counts but the task line is swallowed, giving no tasks. Phases are ordered by number and
  // then file name, so phase-01-a.md.md precedes phase-1-2-x.md. A near miss such as phase-01.md
  // is listed as ignored, while the folder and notes.md are passed over in silence.
  return {
      {"NoPlanFile", {{"phase-01-a.md", "x\n"}}, {}, {}, "does not contain plan.md"},
      {"TasksDecideStatus",
       {{"plan.md", plan},
        {"phase-01-mixed.md",
         Phase("title: Mixed\n", "- [x] a\n- [X] b\n\t- [ ] c\n* [x] star\n1. [ ] numbered\n")},
        {"phase-02-all.md", Phase("status: todo\n", "# Heading\n- [x] a\n")},
        {"phase-03-none.md", Phase("status: completed\n", "no tasks\n")},
        {"phase-04-caps.md", Phase("status: Completed\n", "")},
        {"phase-05-wip.md", Phase("status: in_progress\n", "")},
        {"phase-06-two-spaces.md", "-  [ ] two spaces still a task\n"}},
       {{1, "mixed", "Mixed", "in-progress", 3, 2},
        {2, "all", "Heading", "done", 1, 1},
        {3, "none", "none", "done", 0, 0},
        {4, "caps", "caps", "todo", 0, 0},
        {5, "wip", "wip", "in-progress", 0, 0},
        {6, "two-spaces", "two-spaces", "todo", 1, 0}},
       {},
       ""},
      {"TitleSources",
       {{"plan.md", plan},
        {"phase-01-quoted.md", Phase("title: \"Say \\\"hi\\\"\"\n", "")},
        {"phase-02-single.md", Phase("title: 'Single'\n", "")},
        {"phase-03-empty-title.md", Phase("title:\n", "## Overview\n# Real  \n")},
        {"phase-04-unclosed.md", "---\ntitle: Kept\n- [ ] swallowed\n"},
        {"phase-05-crlf.md", "---\r\ntitle: CR\r\nstatus: done\r\n---\r\n"}},
       {{1, "quoted", "Say \\\"hi\\", "todo", 0, 0},
        {2, "single", "Single", "todo", 0, 0},
        {3, "empty-title", "Real", "todo", 0, 0},
        {4, "unclosed", "Kept", "todo", 0, 0},
        {5, "crlf", "CR", "done", 0, 0}},
       {},
       ""},
      {"NamesAndFolders",
       {{"plan.md", plan},
        {"phase-1-2-x.md", ""},
        {"phase-01-a.md.md", ""},
        {"phase-07-folder.md/", ""},
        {"phase-01-x.MD", ""},
        {"Phase-01-x.md", ""},
        {"phase-01.md", ""},
        {"phase-1a-x.md", ""},
        {"notes.md", ""}},
       {{1, "a.md", "a.md", "todo", 0, 0}, {1, "2-x", "2-x", "todo", 0, 0}},
       {"Phase-01-x.md", "phase-01-x.MD", "phase-01.md", "phase-1a-x.md"},
       ""},
      {"LongLineInBody",
       {{"plan.md", plan}, {"phase-01-a.md", "---\n---\n" + std::string(70000, 'a') + "\n"}},
       {},
       {},
       "planfile: parse phase-01-a.md: scan body: "},
  };
}

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, Fixture) {
  const ParseCase& c = GetParam();
  TempDir dir;
  for (const auto& [name, content] : c.files) {
    if (name.back() == '/')
      std::filesystem::create_directories(dir.Join(name));
    else
      WriteFile(dir.Join(name), content);
  }
  auto plan = Parse(dir.path());
  if (!c.error.empty()) {
    ASSERT_FALSE(plan.ok());
    EXPECT_NE(plan.error().Message().find(c.error), std::string::npos) << plan.error().Message();
    return;
  }
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(plan->Title, "P");
  ASSERT_EQ(plan->Phases.size(), c.phases.size());
  for (size_t i = 0; i < c.phases.size(); ++i) {
    const auto& got = plan->Phases[i];
    const auto& want = c.phases[i];
    EXPECT_EQ(got.Number, want.number) << i;
    EXPECT_EQ(got.Slug, want.slug) << i;
    EXPECT_EQ(got.Title, want.title) << i;
    EXPECT_EQ(got.Status, want.status) << i;
    EXPECT_EQ(got.TotalTasks, want.total) << i;
    EXPECT_EQ(got.DoneTasks, want.done) << i;
    EXPECT_EQ(got.FilePath, dir.path() + "/" + std::filesystem::path(got.FilePath).filename().string());
  }
  EXPECT_EQ(plan->IgnoredPhaseFiles, c.ignored);
}

// The case name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, ParseTable, ::testing::ValuesIn(ParseCases()),
                         [](const auto& info) { return info.param.name; });

// Progress is pooled over tasks, not averaged over phases: 1 of 3 and 1 of 1 make 2 of 4, which is
// 50, where the mean of 33 and 100 would be 66. The checked box in plan.md adds nothing to the
// counts.
TEST(PlanFile, ProgressPoolsTasksOverPhases) {
  TempDir dir;
  WriteFile(dir.Join("plan.md"), "no front matter\n- [x] not counted\n");
  WriteFile(dir.Join("phase-01-a.md"), "- [x] a\n- [ ] b\n- [ ] c\n");
  WriteFile(dir.Join("phase-02-b.md"), "- [x] a\n");
  auto plan = Parse(dir.path());
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(plan->Title, "");
  EXPECT_EQ(plan->Status, "");
  EXPECT_EQ(plan->Phases[0].ProgressPct(), 33);
  EXPECT_EQ(plan->TotalTasks(), 4);
  EXPECT_EQ(plan->DoneTasks(), 2);
  EXPECT_EQ(plan->ProgressPct(), 50);
  EXPECT_EQ(plan->PhasesTotal(), 2);
  EXPECT_EQ(plan->PhasesDone(), 1);
}

// 02 and 2 are the same number, so two files share it. The messages suggest 3 for the oversized
// file and 4 for the second duplicate; the numbers differ, so following both does not make a new
// clash.
TEST(PlanFile, WorkedExampleOfSharedAndOversizedNumbers) {
  TempDir dir;
  WriteFile(dir.Join("plan.md"), "---\ntitle: W\n---\n");
  for (const char* n : {"phase-01-a.md", "phase-02-b.md", "phase-2-c.md",
                        "phase-99999999999999999999-d.md"})
    WriteFile(dir.Join(n), "# t\n");
  auto plan = Parse(dir.path());
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(plan->OrdinalMessages(),
            (std::vector<std::string>{
                "phase-99999999999999999999-d.md: phase ordinal is too large; rename it to a "
                "small number, e.g. phase-03-d.md",
                "phase ordinal 2 is used by 2 files (phase-02-b.md, phase-2-c.md); each phase "
                "needs a unique number. Rename all but one, e.g. phase-2-c.md -> phase-04-c.md"}));
  auto dups = plan->DuplicateOrdinals();
  ASSERT_EQ(dups.size(), 1u);
  EXPECT_EQ(dups[0].Number, 2);
  EXPECT_EQ(dups[0].Files, (std::vector<std::string>{"phase-02-b.md", "phase-2-c.md"}));
  EXPECT_EQ(plan->Phases.back().Number, kOversizedPhase);

  // Through the wrapping of AddPhase the range error and its remediation
  // are still found, and nothing is written.
  auto added = AddPhase(dir.path(), "More");
  ASSERT_FALSE(added.ok());
  const auto* range = errors::As<PhaseNumberRangeError>(added.error());
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->File, "phase-99999999999999999999-d.md");
  EXPECT_EQ(added.error().Message(),
            "next phase number: phase-99999999999999999999-d.md has a phase number too large to "
            "store; renumber it to a small unused number after the last phase, then add the "
            "phase again");
  auto rem = errors::RemediationOf(added.error());
  ASSERT_TRUE(rem.has_value());
  EXPECT_EQ(rem->reason, "plan_phase_number_out_of_range");
  EXPECT_EQ(rem->steps,
            (std::vector<std::string>{"Rename phase-99999999999999999999-d.md to a small unused "
                                      "phase number after the last phase.",
                                      "zv plan validate " + dir.path()}));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("phase-100-more.md")));
}

// The next number is one above the largest in use, and gaps stay open: 1 and 5 give 6. Folders
// count here although Parse passes over them, so phase-09-dir.md makes the next one 10. Names that
// are not tracked, such as phase-99.md, do not count.
TEST(PlanFile, NextPhaseNumberCases) {
  struct Case {
    std::string name;
    std::vector<std::string> entries;  // "/" at the end: a folder
    int64_t want;
    std::string reason;
  };
  // The last two sit on either side of the int64_t limit: 9223372036854775807 can be stored but
  // has no successor, and one more cannot be stored, hence two different reasons.
  const std::vector<Case> cases = {
      {"Empty", {}, 1, ""},
      {"OnlyZero", {"phase-0-z.md"}, 1, ""},
      {"GapNotFilled", {"phase-01-a.md", "phase-05-b.md"}, 6, ""},
      {"FolderCounts", {"phase-01-a.md", "phase-09-dir.md/"}, 10, ""},
      {"IgnoredDoNot", {"phase-01-a.md", "phase-99.md"}, 2, ""},
      {"Largest", {"phase-9223372036854775807-x.md"}, 0,
       "uses the largest possible phase number, so no next number fits"},
      {"TooLarge", {"phase-9223372036854775808-x.md"}, 0, "has a phase number too large to store"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& e : c.entries) {
      if (e.back() == '/')
        std::filesystem::create_directories(dir.Join(e));
      else
        WriteFile(dir.Join(e), "");
    }
    auto n = NextPhaseNumber(dir.path());
    if (c.reason.empty()) {
      ASSERT_TRUE(n.ok()) << c.name << ": " << n.error().Message();
      EXPECT_EQ(*n, c.want) << c.name;
    } else {
      ASSERT_FALSE(n.ok()) << c.name;
      const auto* range = errors::As<PhaseNumberRangeError>(n.error());
      ASSERT_NE(range, nullptr) << c.name;
      EXPECT_EQ(range->reason, c.reason) << c.name;
      EXPECT_EQ(range->Dir, dir.path()) << c.name;
    }
  }
}

TEST(PlanFile, PhaseFileNamesAndParsePhaseFile) {
  EXPECT_EQ(PhaseFileOrdinal("phase-02-y.md"), (std::pair<int64_t, bool>{2, true}));
  EXPECT_EQ(PhaseFileOrdinal("phase-99999999999999999999-d.md"),
            (std::pair<int64_t, bool>{kOversizedPhase, true}));
  EXPECT_EQ(PhaseFileOrdinal("notes.md"), (std::pair<int64_t, bool>{0, false}));
  // These look like phase files but miss the pattern: a capital P, no slug, no number, an empty
  // slug, a capital extension, or neither number nor slug.
  for (const char* name : {"Phase-01-x.md", "phase-01.md", "phase-x.md", "phase-01-.md",
                           "phase-01-x.MD", "phase-.md"})
    EXPECT_TRUE(IsUntrackedPhaseFile(name)) << name;
  EXPECT_FALSE(IsUntrackedPhaseFile("phase-01-x.md"));
  EXPECT_FALSE(IsUntrackedPhaseFile("notes.md"));

  TempDir dir;
  WriteFile(dir.Join("notes.md"), "");
  // The file exists, so the refusal comes from its name. The next file has a good name and fails
  // on reading, with the not-found kind kept for the caller.
  auto bad = ParsePhaseFile(dir.Join("notes.md"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "planfile: \"notes.md\" is not a phase-NN-<slug>.md file");
  auto missing = ParsePhaseFile(dir.Join("phase-01-gone.md"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(fsutil::IsNotExist(missing.error()));
}

// ---- Writer ------------------------------------------------------------------

Clock::time_point At(const char* rfc3339) {
  auto t = timefmt::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok());
  return *t;
}

// Serves both as the expected output of CreatePlan and as input for the phase tests, so it must
// match the template to the byte. It has four task lines, two requirements and two to-do entries;
// the numbered steps are not tasks.
const char* kFreshPhase =
    "---\ntitle: \"Phase 1: Start\"\nstatus: todo\n---\n\n# Phase 1: Start\n\n## Overview\n\n"
    "_Describe what this phase accomplishes._\n\n## Requirements\n\n- [ ] Requirement A\n"
    "- [ ] Requirement B\n\n## Implementation Steps\n\n1. Step 1\n2. Step 2\n\n## Todo\n\n"
    "- [ ] Task A\n- [ ] Task B\n\n## Success Criteria\n\n_Define done._\n";

// The umask is set so that the modes checked below do not depend on the caller's; 022 takes no bit
// away from 0750 or 0640.
TEST(PlanWriter, CreatePlanWritesTheTemplatesByteForByte) {
  ::umask(022);
  TempDir dir;
  auto made = CreatePlan(dir.Join("base/deeper"), "My \"Plan\"!", At("2025-03-05T23:07:00+00:00"));
  ASSERT_TRUE(made.ok()) << made.error().Message();
  // The missing parents are made too, and the folder name is the date, the time to the minute and
  // the slug: 2025-03-05 at 23:07 gives 250305-2307.
  EXPECT_EQ(*made, dir.Join("base/deeper/250305-2307-my-plan"));
  EXPECT_EQ(ReadFile(*made + "/plan.md"),
            "---\ntitle: \"My \\\"Plan\\\"!\"\ndescription: \"\"\nstatus: pending\npriority: P1\n"
            "effort: \"\"\ntags: []\ncreated: 2025-03-05\n---\n\n# My \"Plan\"!\n\n## Overview\n\n"
            "_Add a brief description of this plan._\n\n## Goals\n\n| # | Goal | Priority |\n"
            "|---|------|----------|\n| 1 | _TBD_ | P1 |\n\n## Phases\n\n| # | Phase | Status |\n"
            "|---|-------|--------|\n| 1 | [Phase 1: Start](./phase-01-start.md) | Pending |\n\n"
            "## Success Criteria\n\n- [ ] _TBD_\n\n<!-- slug: my-plan -->");
  EXPECT_EQ(ReadFile(*made + "/phase-01-start.md"), kFreshPhase);
  EXPECT_EQ(ModeOf(*made), 0750u);
  EXPECT_EQ(ModeOf(*made + "/plan.md"), 0640u);

  auto plan = Parse(*made);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(plan->Title, "My \\\"Plan\\\"!");
  EXPECT_EQ(plan->Status, "pending");
  ASSERT_EQ(plan->Phases.size(), 1u);
  EXPECT_EQ(plan->Phases[0].Title, "Phase 1: Start");
  EXPECT_EQ(plan->Phases[0].TotalTasks, 4);
  EXPECT_EQ(plan->Phases[0].Status, "todo");

  // The same slug in the same minute: the second creation finds the folder
  // taken and leaves the first plan as it was, with no staging behind.
  auto again = CreatePlan(dir.Join("base/deeper"), "my plan", At("2025-03-05T23:07:30Z"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message().rfind("planfile create: mkdir \"250305-2307-my-plan\": ", 0), 0u)
      << again.error().Message();
  EXPECT_NE(ReadFile(*made + "/plan.md").find("My \"Plan\"!"), std::string::npos);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Join("base/deeper")),
                          std::filesystem::directory_iterator()),
            1);
}

// What a create killed half-way left under the plan's name (an older build
// made the folder first and then wrote its files in place) is recognised
// and replaced; a folder holding anything else keeps the name taken.
TEST(PlanWriter, AHalfMadePlanFolderIsReplacedAndNothingElseIs) {
  const auto now = At("2026-01-02T03:04:05Z");
  const std::string plan = PlanMDTemplate("Feat", "feat", now);
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    bool replaced;
  };
  // A leftover is replaced when plan.md is missing, empty, a beginning of the template or the
  // whole of it, and nothing is beside it but a write's temporary. Foreign text in plan.md, an
  // extra file or a finished phase file keeps the name taken.
  const std::vector<Case> cases = {
      {"empty plan.md", {{"plan.md", ""}}, true},
      {"plan.md cut short", {{"plan.md", plan.substr(0, 40)}}, true},
      {"whole plan.md, no phase", {{"plan.md", plan}}, true},
      {"empty folder", {}, true},
      {"with a killed write's temporary", {{"plan.md", ""}, {".zv-tmp.plan.md.tmp-12", "x"}}, true},
      {"plan.md written by hand", {{"plan.md", "# my notes\n"}}, false},
      {"another file", {{"plan.md", ""}, {"notes.txt", ""}}, false},
      {"a whole plan", {{"plan.md", plan}, {"phase-01-start.md", kFreshPhase}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string dir = root.Join("plans/260102-0304-feat");
    std::filesystem::create_directories(dir);
    for (const auto& [name, data] : c.files) WriteFile(dir + "/" + name, data);
    // A refused case goes through both create functions, as the folder is unchanged after the
    // first refusal; a replaced case uses only CreatePlan.
    for (bool under : {false, true}) {
      auto made = under ? CreatePlanUnderRoot(root.path(), "plans", "Feat", now)
                        : CreatePlan(root.Join("plans"), "Feat", now);
      if (!c.replaced) {
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().Message().rfind("planfile create: mkdir \"260102-0304-feat\": ", 0), 0u)
            << made.error().Message();
        for (const auto& [name, data] : c.files) EXPECT_EQ(ReadFile(dir + "/" + name), data) << name;
        continue;
      }
      if (under) break;  // the first create made it whole: the name is taken now
      ASSERT_TRUE(made.ok()) << made.error().Message();
      EXPECT_EQ(ReadFile(dir + "/plan.md"), plan);
      EXPECT_EQ(ReadFile(dir + "/phase-01-start.md"), kFreshPhase);
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.Join("plans")),
                            std::filesystem::directory_iterator()),
              1);
  }
}

// A staging folder of a create that was killed is removed by the next
// create; one of a live process is not.
TEST(PlanWriter, StagingsOfGoneProcessesAreSwept) {
  TempDir root;
  // A child that has exited and been waited for leaves a process id that is no longer running.
  // Without the wait it would linger as a zombie and the id would still be in use.
  pid_t gone = ::fork();
  // _exit skips the exit handlers and the buffered output copied from the test process.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = root.Join("plans/.zv-tmp.plan." + std::to_string(gone) + ".1f");
  // Process 1 runs as long as the system does, so its staging must be kept.
  const std::string live = root.Join("plans/.zv-tmp.plan.1.2e");
  WriteFile(dead + "/plan.md", "");
  WriteFile(live + "/plan.md", "");
  auto made = CreatePlan(root.Join("plans"), "Feat", At("2026-01-02T03:04:05Z"));
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(live + "/plan.md"));
}

TEST(PlanWriter, Slugs) {
  // Letters are lowered, spaces and underscores turn into hyphens, and hyphen runs shrink to one
  // and are trimmed at the ends. Other characters are dropped, not replaced, so 1.2 becomes 12 and
  // the accented letter of Café vanishes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Add Search Page", "add-search-page"},
      {" --Hello__World-- ", "hello-world"},
      {"release 1.2", "release-12"},
      {"a - . - b", "a-b"},
      {"Café", "caf"},
      {"!!!", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(Slugify(name), want) << name;
}

TEST(PlanWriter, RefusedNamesWriteNothing) {
  struct Case {
    std::string name;
    std::string message;
  };
  // A line break in a name would start a new front-matter line, such as a second status, so
  // control characters are refused. The message shows them escaped and so stays on one line.
  const std::vector<Case> cases = {
      {"!!!", "planfile create: name \"!!!\" produces empty slug"},
      {"Evil\nstatus: done", "planfile create: name \"Evil\\nstatus: done\" holds a control character"},
      {"Tab\tname", "planfile create: name \"Tab\\tname\" holds a control character"},
  };
  for (const Case& c : cases) {
    TempDir root;
    auto made = CreatePlan(root.Join("plans"), c.name);
    ASSERT_FALSE(made.ok()) << c.name;
    EXPECT_EQ(made.error().Message(), c.message);
    EXPECT_FALSE(std::filesystem::exists(root.Join("plans")) &&
                 !std::filesystem::is_empty(root.Join("plans")));
    auto under = CreatePlanUnderRoot(root.path(), "docs/plans", c.name);
    ASSERT_FALSE(under.ok()) << c.name;
    EXPECT_EQ(under.error().Message(), c.message);
    // A control character is refused before the plans folder is made; an
    // empty slug only after it.
    EXPECT_EQ(std::filesystem::exists(root.Join("docs/plans")), c.name == "!!!") << c.name;
    if (c.name == "!!!") {
      EXPECT_TRUE(std::filesystem::is_empty(root.Join("docs/plans")));
    }
  }

  TempDir plan;
  WriteFile(plan.Join("phase-01-start.md"), kFreshPhase);
  auto added = AddPhase(plan.path(), "Deploy\nstatus: done");
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().Message(),
            "planfile add-phase: name \"Deploy\\nstatus: done\" holds a control character");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(plan.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// The plans folder under the root must not be reached through a link: the create fails as a path
// traversal and the link's target stays empty.
TEST(PlanWriter, CreateUnderRootRefusesLinksAndExistingFolders) {
  TempDir root, outside;
  std::filesystem::create_directories(root.Join("docs"));
  std::filesystem::create_symlink(outside.path(), root.Join("docs/plans"));
  auto linked = CreatePlanUnderRoot(root.path(), "docs/plans", "X");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Message().rfind("planfile create: open configured plans directory: ", 0), 0u);
  EXPECT_TRUE(errors::Is(linked.error(), fsutil::ErrPathTraversal()));
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));

  const auto now = At("2026-01-02T03:04:05Z");
  auto made = CreatePlanUnderRoot(root.path(), "plans", "Ship It", now);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(*made, root.Join("plans/260102-0304-ship-it"));
  EXPECT_EQ(ReadFile(*made + "/phase-01-start.md"), kFreshPhase);
  auto twice = CreatePlanUnderRoot(root.path(), "plans", "ship it", now);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().Message().rfind("planfile create: mkdir \"260102-0304-ship-it\": ", 0), 0u);
}

// Numbering goes on from the largest, 3, although 2 is free, and is padded to two digits:
// phase-04. The title keeps the name as typed, while the file name uses its slug.
TEST(PlanWriter, AddPhaseNumbersAfterTheLast) {
  TempDir plan;
  WriteFile(plan.Join("phase-01-start.md"), kFreshPhase);
  WriteFile(plan.Join("phase-3-later.md"), "");
  auto added = AddPhase(plan.path(), "Deploy: Prod!");
  ASSERT_TRUE(added.ok()) << added.error().Message();
  EXPECT_EQ(*added, plan.Join("phase-04-deploy-prod.md"));
  std::string text = ReadFile(*added);
  EXPECT_EQ(text.substr(0, text.find("\n## Overview")),
            "---\ntitle: \"Phase 4: Deploy: Prod!\"\nstatus: todo\n---\n\n# Phase 4: Deploy: Prod!\n");
  // CreatePlan refuses a name with an empty slug, but AddPhase falls back to the slug phase. The
  // number is 5 because the file just added counts.
  auto punct = AddPhase(plan.path(), "???");
  ASSERT_TRUE(punct.ok());
  EXPECT_EQ(*punct, plan.Join("phase-05-phase.md"));
  auto phase = ParsePhaseFile(*punct);
  ASSERT_TRUE(phase.ok());
  EXPECT_EQ(phase->Title, "Phase 5: ???");
}

// The first status line in the block is replaced from its value to the end of the line, so the
// quotes and the comment after old go too, and a second status line stays. Indentation and CRLF
// are kept. If there is no status line, one is put in before the closing fence. Blank lines may
// come before the block, but a heading may not, and the block must be closed.
TEST(PlanWriter, StatusRewriteKeepsEveryOtherByte) {
  struct Case {
    std::string name, in, status, out, error;
  };
  const std::vector<Case> cases = {
      {"Replace", "---\ntitle: a\nstatus: \"old\" # c\nstatus: second\n---\nbody", "done",
       "---\ntitle: a\nstatus: done\nstatus: second\n---\nbody", ""},
      {"Indented", "---\nmeta:\n  status: x\n---\n", "wip", "---\nmeta:\n  status: wip\n---\n", ""},
      {"Insert", "---\ntitle: a\n---\n\nbody\n", "done", "---\ntitle: a\nstatus: done\n---\n\nbody\n", ""},
      {"CRLF", "---\r\nstatus: todo\r\ntitle: t\r\n---\r\nx", "done",
       "---\r\nstatus: done\r\ntitle: t\r\n---\r\nx", ""},
      {"BlankLinesFirst", "\n  \n  ---  \nstatus: a\n ---\n", "b", "\n  \n  ---  \nstatus: b\n ---\n", ""},
      {"HeadingFirst", "# T\n---\nstatus: a\n---\n", "b", "", "no front-matter block to update"},
      {"Unclosed", "---\nstatus: a\n", "b", "", "unterminated front-matter block"},
  };
  for (const Case& c : cases) {
    auto got = RewriteFrontMatterStatus(c.in, c.status);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.out) << c.name;
    }
  }

  TempDir dir;
  const std::string path = dir.Join("plan.md");
  WriteFile(path, "---\r\nstatus: pending\r\n---\r\nno final break");
  // 0604 differs from the 0640 that CreatePlan gives plan.md, so the later check shows that the
  // mode is carried over and not reset.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  // An Error is true when something failed, so ASSERT_FALSE here means success.
  ASSERT_FALSE(SetFrontMatterStatus(path, "completed"));
  EXPECT_EQ(ReadFile(path), "---\r\nstatus: completed\r\n---\r\nno final break");
  EXPECT_EQ(ModeOf(path), 0604u);

  WriteFile(path, "# no block\n");
  Error err = SetFrontMatterStatus(path, "done");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "planfile writer: \"" + path + "\": no front-matter block to update");
  EXPECT_EQ(ReadFile(path), "# no block\n");
  Error missing = SetFrontMatterStatus(dir.Join("gone.md"), "done");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message().rfind("planfile writer: read \"" + dir.Join("gone.md") + "\": ", 0), 0u);
}

TEST(PlanWriter, CheckAndUncheckEveryTaskLine) {
  TempDir dir;
  const std::string path = dir.Join("phase-01-start.md");
  WriteFile(path, kFreshPhase);
  ASSERT_FALSE(CheckPhase(path));
  auto phase = ParsePhaseFile(path);
  ASSERT_TRUE(phase.ok());
  // All four tasks are checked, so the phase reads as done whatever its front matter says.
  EXPECT_EQ(phase->Status, "done");
  EXPECT_EQ(phase->DoneTasks, 4);
  ASSERT_FALSE(UncheckPhase(path));
  // The round trip is exact because the template starts with its boxes empty; boxes checked
  // beforehand would come back empty.
  EXPECT_EQ(ReadFile(path), kFreshPhase);

  // Code fences are not recognised, so the task line inside one is changed too. Star items are
  // left alone, a capital X is written as x, and line endings and a last line without a break stay
  // as they are.
  EXPECT_EQ(RewriteCheckboxes("* [ ] star\n```\n- [ ] fenced\n```\n\t- [X] caps\r\n- [x]", true),
            "* [ ] star\n```\n- [x] fenced\n```\n\t- [x] caps\r\n- [x]");
  EXPECT_EQ(RewriteCheckboxes("- [X] a\n-  [x] b", false), "- [ ] a\n-  [ ] b");
}

}  // namespace
}  // namespace zv::planfile
