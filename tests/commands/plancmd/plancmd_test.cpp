// The plan commands' shared helpers: the JSON plan summary, the phase-number
// check and the coded command error.
#include "commands/plancmd/plancmd.h"

#include <gtest/gtest.h>

#include "base/timefmt/timefmt.h"

namespace zv::plancmd {
namespace {

// Returns the member names in stored order, so comparing the result with a literal list pins the
// order of the JSON keys as well as which ones are present.
std::vector<std::string> Keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object().members()) out.push_back(m.first);
  return out;
}

TEST(PlanSummary, MembersDirAndTimes) {
  planstore::Plan p;
  p.ID = "app/260101-0930";
  p.ProjectSlug = "app";
  p.TaskTitle = "Auth";
  p.Backend = "local";
  p.Status = "pending";
  p.State = "active";
  // Provenance and CurrentPhase are filled in, yet the key list expected below has neither, so the
  // test also pins that the summary leaves them out.
  p.Provenance = "zolvane";
  p.CurrentPhase = 2;
  // The input has an offset and a fraction to show both conversions: 14:00:05.75+02:00 loses two
  // hours to become 12:00:05Z in UTC, and the .75 is dropped rather than rounded up to 06.
  p.UpdatedAt = *timefmt::ParseRFC3339("2026-07-22T14:00:05.75+02:00");
  json::Value bare = ToJSONPlanSummary(p);
  // With no plan folder, issue or linked PR set, their keys are missing altogether instead of
  // being empty or zero.
  EXPECT_EQ(Keys(bare), (std::vector<std::string>{"id", "project_slug", "task_title", "backend", "status",
                                                  "state", "updated_at"}));
  EXPECT_EQ(bare.Get("updated_at")->as_string(), "2026-07-22T12:00:05Z");

  struct Case {
    std::string plan_dir, worktree, project_path;
    // nullopt means that the "dir" key must be absent, not that it holds an empty string.
    std::optional<std::string> dir;
  };
  // A relative plan folder is joined to the worktree if there is one, else to the project path.
  // With neither there is nothing to resolve it against, so no "dir" is given, while an absolute
  // folder needs no base.
  const std::vector<Case> cases = {
      {"plans/x", "/w/tree", "/w/proj", "/w/tree/plans/x"},
      {"plans/x", "", "/w/proj", "/w/proj/plans/x"},
      {"plans/x", "", "", std::nullopt},
      {"/abs/plans/x", "", "", "/abs/plans/x"},
  };
  for (const Case& c : cases) {
    planstore::Plan q = p;
    q.PlanDir = c.plan_dir;
    q.Worktree = c.worktree;
    q.ProjectPath = c.project_path;
    q.IssueNumber = 12;
    q.LinkedPR = 34;
    json::Value v = ToJSONPlanSummary(q);
    EXPECT_EQ(v.Get("plan_dir")->as_string(), c.plan_dir);
    const json::Value* dir = v.Get("dir");
    EXPECT_EQ(dir != nullptr, c.dir.has_value()) << c.plan_dir << c.worktree << c.project_path;
    // The expectation above does not stop the test on a mismatch, so both sides are tested again
    // before either is dereferenced.
    if (dir != nullptr && c.dir) {
      EXPECT_EQ(dir->as_string(), *c.dir);
    }
    EXPECT_EQ(v.Get("issue_number")->number_text(), "12");
    EXPECT_EQ(v.Get("linked_pr")->number_text(), "34");
  }
}

TEST(PhaseNumber, PositiveDecimalsOnly) {
  EXPECT_EQ(*ParsePhaseNumber("1"), 1);
  // A leading zero is accepted, so the NN part of a phase file name can be passed as it stands.
  EXPECT_EQ(*ParsePhaseNumber("07"), 7);
  // Zero is refused because the number must be positive, and "+3" because a sign is not a digit,
  // even though many integer parsers would take it.
  for (const char* bad : {"0", "-1", "1.5", "one", "", "+3"}) {
    auto r = ParsePhaseNumber(bad);
    // Must be an ASSERT: the next check reads the error, which a successful result does not have.
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(),
              "invalid phase number \"" + std::string(bad) + "\": must be a positive integer");
  }
}

TEST(CommandError, CarriesItsCodeAndCause) {
  Error cause = planstore::ErrPlanNotFound();
  // The cause is wrapped twice, by Errorf and then by ExitErr. The message shows only the Errorf
  // text, the code comes from ExitErr, and Is still has to find the original error beneath both
  // layers.
  Error e = ExitErr(2, Errorf("plan x: {}", cause));
  EXPECT_EQ(e.Message(), "plan x: planstore: plan not found");
  EXPECT_EQ(errors::ExitCode(e), 2);
  EXPECT_TRUE(errors::Is(e, planstore::ErrPlanNotFound()));
  // With an empty error there is no text to pass on, so the message is made from the code.
  EXPECT_EQ(ExitErr(3, Error()).Message(), "exit 3");
}

TEST(ProgressBar, RoundsTheFilledCellsDown) {
  struct Case {
    int done, total, width;
    std::string bar;
  };
  // Filled cells are done * width / total, rounded down: 3 of 7 at width 20 is 60 / 7 = 8.57, so 8
  // cells, and 1 of 3 at width 4 is 1.33, so 1. A total of zero must give an empty bar and not a
  // division by zero.
  const std::vector<Case> cases = {
      {3, 7, 20, "[########............]"},
      {0, 0, 20, "[....................]"},
      {5, 5, 20, "[####################]"},
      {1, 3, 4, "[#...]"},
      {0, 4, 4, "[....]"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgressBar(c.done, c.total, c.width), c.bar) << c.done << "/" << c.total;
}

TEST(PhaseTitle, CutsPastThirtyCodePoints) {
  EXPECT_EQ(PhaseDisplayTitle(std::string(30, 'x')), std::string(30, 'x'));
  // A title over the limit keeps 29 characters and gains a "~", so the result is again 30 wide.
  EXPECT_EQ(PhaseDisplayTitle(std::string(31, 'x')), std::string(29, 'x') + "~");
  std::string wide;
  for (int i = 0; i < 31; ++i) wide += "\xc3\xa9";  // e-acute, two bytes each
  std::string cut = PhaseDisplayTitle(wide);
  // 29 code points of two bytes each are 58 bytes. A cut at byte 29 would split a character in
  // half.
  EXPECT_EQ(cut, wide.substr(0, 58) + "~") << "cut on code points, not bytes";
  // Padding counts code points too: the two-byte letter takes one column and gets two spaces. Text
  // already wider than the column comes back uncut.
  EXPECT_EQ(PadRunes("\xc3\xa9", 3), "\xc3\xa9  ");
  EXPECT_EQ(PadRunes("abcd", 3), "abcd");
}

TEST(UntrackedPhaseFile, LetterSuffixGetsItsAdvice) {
  const std::string base =
      " is not tracked: phase files must be named phase-NN-<slug>.md (lowercase, a whole-number NN and a "
      "non-empty slug)";
  const std::string advice =
      "; letter suffixes such as 02a are not supported, so give this phase its own number and renumber the "
      "phases after it";
  struct Case {
    std::string name;
    bool letter;
  };
  // The advice is for digits followed directly by a letter of either case, as in 02a and 1B. A
  // missing slug, a capital P or a letter with no digits gets the base message alone.
  for (const Case& c : std::vector<Case>{{"phase-02a-api.md", true},
                                         {"phase-1B-x.md", true},
                                         {"phase-01.md", false},
                                         {"Phase-01-x.md", false},
                                         {"phase-a-x.md", false}})
    EXPECT_EQ(IgnoredPhaseFileError(c.name), c.name + base + (c.letter ? advice : "")) << c.name;
}

TEST(PlanFolder, FormsOfATargetArgument) {
  PlanTargetScope scope;
  scope.PlansDir = "docs/plans";
  scope.Identity.ProjectSlug = "app";
  struct Case {
    std::string arg;
    std::optional<std::string> folder;
  };
  // A folder may be given bare, below PlansDir or after the project slug, with either kind of
  // slash. Whatever is left must be one segment: "docs/plans/a/b" leaves two, "app/.." leaves a
  // dot name, and "plans/..." does not match the configured "docs/plans".
  const std::vector<Case> cases = {
      {"260722-1200-x", "260722-1200-x"},
      {"docs/plans/260722-1200-x", "260722-1200-x"},
      {"./docs/plans/260722-1200-x", "260722-1200-x"},
      {"docs\\plans\\260722-1200-x", "260722-1200-x"},
      {"app/260722-1200-x", "260722-1200-x"},
      {"plans/260722-1200-x", std::nullopt},
      {"docs/plans/a/b", std::nullopt},
      {"app/..", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PlanFolderName(c.arg, scope), c.folder) << c.arg;
  PlanTargetScope bare;
  bare.PlansDir = "plans";
  EXPECT_EQ(PlanFolderName("/x", bare), std::nullopt) << "an empty slug never makes \"/\" a prefix";
}

TEST(PlanFolder, FilesFirstArgumentRules) {
  struct Case {
    std::string arg;
    std::string folder;
    std::string error;
  };
  // An empty error marks an argument that must resolve. "proj/260722-1200" shows that the leading
  // segment need not be the plans folder, and "a/..b" that a segment merely starting with two dots
  // is refused as well.
  const std::vector<Case> cases = {
      {"260722-1200", "260722-1200", ""},
      {"plans/260722-1200-my-plan", "260722-1200-my-plan", ""},
      {"proj/260722-1200", "260722-1200", ""},
      {"", "", "empty plan id"},
      {"a/..b", "", "invalid plan id \"a/..b\": absolute paths and ..-segments are not allowed"},
      {"../x", "", "invalid plan id \"../x\": absolute paths and ..-segments are not allowed"},
      {"/abs/dir", "", "invalid plan id \"/abs/dir\": absolute paths and ..-segments are not allowed"},
      {"plans/", "", "invalid plan id \"plans/\": last segment must be a plan folder basename"},
  };
  for (const Case& c : cases) {
    // The root does not exist, so the accepted forms are resolved from the text of the argument
    // without finding a folder on disk.
    auto r = ResolveFilesFirstArg("/nonexistent-root", "plans", c.arg);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.arg << r.error().Message();
      EXPECT_EQ(*r, c.folder) << c.arg;
    } else {
      ASSERT_FALSE(r.ok()) << c.arg;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

// Takes total before done, the reverse of the done/total order in which the board prints them.
planfile::Phase KPhase(int64_t n, std::string title, std::string status, int total, int done) {
  planfile::Phase p;
  p.Number = n;
  p.Title = std::move(title);
  p.Status = std::move(status);
  p.TotalTasks = total;
  p.DoneTasks = done;
  return p;
}

TEST(Kanban, BoardKeysAndScreen) {
  planfile::Plan plan;
  plan.Title = "Ship";
  // The titles sit on both sides of the card limit. "[01] " takes 5 of the 24 columns and leaves
  // 19, so 19 letters fit whole and 20 are cut to 18 plus "~".
  plan.Phases = {KPhase(1, std::string(19, 'a'), "done", 2, 2), KPhase(2, std::string(20, 'b'), "todo", 2, 0),
                 KPhase(120, "Mid", "in-progress", 3, 1)};
  KanbanModel m(plan);
  EXPECT_FALSE(m.Update(tui::KeyMsg{"left", ""}));
  EXPECT_EQ(m.Cursor(), 0) << "no wrap on the left";
  // Four moves over three columns: the cursor goes 1, 2 and then stays at 2.
  for (const char* k : {"right", "l", "right", "l"}) m.Update(tui::KeyMsg{k, ""});
  EXPECT_EQ(m.Cursor(), 2) << "no wrap on the right";
  m.Update(tui::KeyMsg{"h", ""});
  // A resize and an unbound key must neither move the cursor nor cancel the board.
  m.Update(tui::WindowSizeMsg{80, 24});
  m.Update(tui::KeyMsg{"x", "x"});
  EXPECT_EQ(m.Cursor(), 1);
  EXPECT_FALSE(m.Cancelled());
  // Both helpers pad to 24 columns and come to 28 with the margins. The text must not exceed 24
  // bytes, because the subtraction is unsigned and would wrap.
  auto head = [](const char* mark, const std::string& t) {
    return std::string(mark) + " " + t + std::string(24 - t.size(), ' ') + "  ";
  };
  auto cell = [](const std::string& s) { return "  " + s + std::string(24 - s.size(), ' ') + "  "; };
  EXPECT_EQ(m.View(), "  Kanban: Ship\n"
                      "  Progress: 42% (3/7 tasks)\n\n" +
                      head(" ", "Todo") + head(">", "In Progress") + head(" ", "Done") + "\n" +
                          std::string("  ") + std::string(26, '-') + "    " + std::string(26, '-') + "    " +
                          std::string(26, '-') + "  \n" + cell("[02] " + std::string(18, 'b') + "~") +
                          cell("[120] Mid") + cell("[01] " + std::string(19, 'a')) + "\n" +
                          "\n  (q to quit, left/right to navigate columns)\n");
  for (const char* quit : {"q", "esc", "ctrl+c"}) {
    // Each key gets a new model, so a cancel left by one key cannot pass for the effect of the
    // next.
    KanbanModel q(plan);
    EXPECT_TRUE(q.Update(tui::KeyMsg{quit, ""}).IsQuit()) << quit;
    EXPECT_TRUE(q.Cancelled()) << quit;
  }

  // A plan without phases shows 0% instead of dividing by zero, and still prints one blank row of
  // cards.
  KanbanModel empty(planfile::Plan{});
  EXPECT_EQ(empty.View(), "  Kanban: \n  Progress: 0% (0/0 tasks)\n\n" +
                          head(">", "Todo") + head(" ", "In Progress") + head(" ", "Done") + "\n" +
                              std::string("  ") + std::string(26, '-') + "    " + std::string(26, '-') + "    " +
                              std::string(26, '-') + "  \n" + cell("") + cell("") + cell("") + "\n" +
                              "\n  (q to quit, left/right to navigate columns)\n");
}

TEST(Kanban, PlainAndJSONForms) {
  planfile::Plan plan;
  plan.Title = "Ship";
  EXPECT_EQ(KanbanPlain(plan), "Todo (0):\n  (empty)\nIn Progress (0):\n  (empty)\nDone (0):\n  (empty)\n");
  json::Value none = KanbanJSON(plan);
  EXPECT_EQ(Keys(none), (std::vector<std::string>{"title", "todo", "in_progress", "done"}));
  // A column without phases is null in the JSON, not an empty array, so a reader must allow for
  // both types.
  for (const char* k : {"todo", "in_progress", "done"}) EXPECT_TRUE(none.Get(k)->is_null()) << k;
  // Phase 3 is listed before phase 1 to show that a column keeps the plan's order and does not
  // sort by number.
  plan.Phases = {KPhase(3, "C", "done", 1, 1), KPhase(1, "A", "done", 2, 2)};
  EXPECT_EQ(KanbanPlain(plan),
            "Todo (0):\n  (empty)\nIn Progress (0):\n  (empty)\nDone (2):\n  [03] C  1/1 tasks\n  [01] A  2/2 tasks\n");
  json::Value done = KanbanJSON(plan);
  EXPECT_TRUE(done.Get("todo")->is_null());
  ASSERT_EQ(done.Get("done")->as_array().size(), 2u);
  EXPECT_EQ(Keys(done.Get("done")->as_array()[0]),
            (std::vector<std::string>{"number", "title", "status", "total_tasks", "done_tasks"}));
}

}  // namespace
}  // namespace zv::plancmd
