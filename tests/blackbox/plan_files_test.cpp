// Black-box tests of the `zv plan` commands over plan files: create,
// add-phase, check and uncheck with their index sync, and the read-only
// parse, validate and status, byte for byte.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Gives each test a home with a git repository in it, and runs zv there. Tests make plans either
// with Create, which goes through the command and so through the index, or with HandPlan, which
// only writes files. Data opens the JSON envelopes, and Resolved shows which record the index
// gives back.
class PlanFiles : public ::testing::Test {
 protected:
  // The repository needs a commit, a branch with a known name and a remote before a test starts. A
  // skip or a fatal failure in here keeps gtest from running the test body.
  void SetUp() override {
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    // The tests compare printed paths with strings built from base_, so symlinks are resolved
    // first; a temporary directory reached through a link could otherwise be spelled in two ways.
    base_ = fs::canonical(home_.home()).string();
    project_ = base_ + "/app";
    fs::create_directories(project_);
    Git("init -q -b main");
    // The identity comes with the command, so the commit works on a machine without a git
    // configuration, and --allow-empty spares the test a file to commit.
    Git("-c user.name=t -c user.email=t@example.com commit -q --allow-empty -m one");
    Git("remote add origin https://host.example/team/app.git");
  }
  // args goes to the shell as it is and is split into words there, while project_ stands in single
  // quotes and so must not contain one. GIT_DIR and GIT_WORK_TREE are removed because, when
  // inherited, they would point git at another repository despite -C. The ASSERT leaves only this
  // helper, so SetUp still runs its remaining commands after a failure.
  void Git(const std::string& args) {
    std::string cmd = "env -u GIT_DIR -u GIT_WORK_TREE git -C '" + project_ + "' " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // An empty cwd means the top of the repository. The directory matters to the commands: it
  // decides where a new plan goes and what a relative path or a missing argument refers to.
  RunResult Zv(const std::vector<std::string>& args, const std::string& cwd = "") {
    RunOptions o;
    o.cwd = cwd.empty() ? project_ : cwd;
    return RunZv(home_.home(), args, o);
  }
  // Checks that stdout is one JSON document of the expected kind and returns a copy of its data
  // member. It uses EXPECT because gtest's ASSERT macros need a function returning void; output
  // that does not parse is recorded as a failure and gives an empty value.
  zv::json::Value Data(const RunResult& r, const std::string& kind) {
    auto doc = zv::json::Decode(r.out);
    EXPECT_TRUE(doc.ok()) << r.out << r.err;
    if (!doc.ok()) return {};
    EXPECT_EQ(doc->Get("kind")->as_string(), kind);
    return *doc->Get("data");
  }
  // Creates a plan through the command and gives its directory.
  std::string Create(const std::string& name, const std::string& cwd = "") {
    // JSON output lets the directory be read from a field, with no need to cut it out of the
    // success line.
    RunResult r = Zv({"plan", "create", name, "--json"}, cwd);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Data(r, "plan.create").Get("dir")->as_string();
  }
  // Gives the best match of `zv plan resolve` for the top of the repository. Tests read it before
  // and after an edit to see whether the record changed.
  zv::json::Value Resolved() {
    RunResult r = Zv({"plan", "resolve", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return *Data(r, "plan.resolve").Get("best");
  }
  // Writes a plan folder straight to disk, so the index has no record of it until a reindex. The
  // phase starts with two open tasks, which gives a check something to change and a later uncheck
  // something to undo.
  std::string HandPlan(const std::string& folder, const std::string& title) {
    std::string dir = project_ + "/plans/" + folder;
    WriteFile(dir + "/plan.md", "---\ntitle: " + title + "\nstatus: pending\n---\n# " + title + "\n");
    WriteFile(dir + "/phase-01-start.md", "---\ntitle: Start\n---\n- [ ] one\n- [ ] two\n");
    return dir;
  }
  // A regular file where the index folder belongs makes the index
  // unavailable, whoever runs the test.
  void BreakIndex() {
    // The parent is created first because no command may have run yet. remove_all accepts a
    // missing path and also drops an index that an earlier Create left behind, records included,
    // so call this after any step that needs a working index.
    fs::create_directories(home_.zolvane_home());
    fs::remove_all(home_.zolvane_home() + "/plans");
    WriteFile(home_.zolvane_home() + "/plans", "not a folder");
  }

  ScopedHome home_;
  std::string base_;
  std::string project_;
};

// Follows one new plan through the places that must agree on it: the folder, the success line, the
// resolved record and the pointer file inside .git.
TEST_F(PlanFiles, CreateInAWorktreeRecordsAndPinsThePlan) {
  RunResult r = Zv({"plan", "create", "My Feature"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(project_ + "/plans")) dirs.push_back(e.path());
  ASSERT_EQ(dirs.size(), 1u);
  const std::string dir = dirs[0].string();
  const std::string folder = dirs[0].filename().string();
  // The stamp depends on the clock, so only its length is fixed: 11 characters for YYMMDD-HHMM and
  // 11 for "-my-feature", 22 in all. The ASSERT also keeps the substr calls below within the name.
  ASSERT_EQ(folder.size(), std::string("YYMMDD-HHMM-my-feature").size());
  EXPECT_EQ(folder.substr(11), "-my-feature");
  EXPECT_TRUE(fs::exists(dir + "/plan.md"));
  EXPECT_TRUE(fs::exists(dir + "/phase-01-start.md"));
  // The store id joins the project name and the stamp without the slug, so a folder
  // 260101-0930-my-feature would have the id app/260101-0930.
  EXPECT_EQ(r.out, "[OK] plan \"My Feature\" created at " + dir + " (store id: app/" + folder.substr(0, 11) + ")\n");
  zv::json::Value best = Resolved();
  EXPECT_EQ(best.Get("id")->as_string(), "app/" + folder.substr(0, 11));
  EXPECT_EQ(best.Get("task_title")->as_string(), "My Feature");
  const std::string pointer = ReadFile(project_ + "/.git/zolvane-current-plan");
  EXPECT_NE(pointer.find("plans/" + folder), std::string::npos) << pointer;

  RunResult sub = Zv({"plan", "create", "sub", "--json"}, project_ + "/plans");
  ASSERT_EQ(sub.exit_code, 0) << sub.err;
  zv::json::Value d = Data(sub, "plan.create");
  EXPECT_EQ(d.Get("dir")->as_string().rfind(project_ + "/plans/", 0), 0u) << "the root is the top level";
  // Get gives a null pointer for a key that is not there: without a problem the warning is left
  // out, not written as an empty string.
  EXPECT_EQ(d.Get("warning"), nullptr);
}

// A failed pointer is a warning and not an error. The plan folder is still made, the exit code
// stays 0, and the store id takes its first part from the name of the working directory.
TEST_F(PlanFiles, CreateOutsideGitTellsThePointerFailedAndSucceeds) {
  // This folder lies beside the repository, not inside it, so looking upwards from it does not
  // lead to app's .git.
  const std::string loose = base_ + "/loose";
  fs::create_directories(loose);
  RunResult r = Zv({"plan", "create", "x"}, loose);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err,
            "[!] The current-plan pointer could not be updated.\n"
            "    could not set the current-plan pointer: not inside a git repository\n");
  EXPECT_NE(r.out.find("(store id: loose/"), std::string::npos) << r.out;
  // A default-constructed directory_iterator is the end, so the distance is the number of entries:
  // the one plan just made.
  EXPECT_EQ(std::distance(fs::directory_iterator(loose + "/plans"), fs::directory_iterator()), 1);
  RunResult quiet = Zv({"plan", "create", "y", "--json"}, loose);
  EXPECT_EQ(quiet.err, "") << "no diagnostic in JSON mode";
}

// One index failure is looked at in three output modes: JSON carries the whole message in a
// warning field, plain text shows its first line, and --verbose adds the hint.
TEST_F(PlanFiles, CreateWithTheIndexUnavailableWarnsAndSucceeds) {
  BreakIndex();
  RunResult j = Zv({"plan", "create", "x", "--json"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  EXPECT_EQ(j.err, "");
  zv::json::Value d = Data(j, "plan.create");
  // The plan was not recorded, so the store id is present but empty.
  EXPECT_EQ(d.Get("store_id")->as_string(), "");
  const std::string warning = d.Get("warning")->as_string();
  // rfind with position 0 tests for a prefix here and throughout the file. The text after the
  // prefix is left open because it holds the underlying cause.
  EXPECT_EQ(warning.rfind("plan directory created at " + d.Get("dir")->as_string() +
                              " but the plan store index could not be updated: planstore: index unavailable",
                          0),
            0u)
      << warning;
  EXPECT_NE(warning.find("\nhint: the plan index lives under $ZOLVANE_HOME"), std::string::npos) << warning;
  EXPECT_TRUE(fs::exists(d.Get("dir")->as_string() + "/plan.md"));

  RunResult plain = Zv({"plan", "create", "y"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  // The leading newline in the pattern proves that the warning starts a line of its own after the
  // success line.
  const size_t warn = plain.out.find("\n[WARN] Plan created, but its index needs attention: plan directory created at ");
  ASSERT_NE(warn, std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("hint:"), std::string::npos) << "only the first line without --verbose";
  EXPECT_EQ(plain.out.back(), '\n');
  // Two newlines mean exactly two lines, the success line and the warning, so a further line of
  // the message would be noticed.
  EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 2);

  // With --verbose the introduction "Plan created, but its index needs attention" is gone: the
  // message follows [WARN] directly and keeps its hint line.
  RunResult verbose = Zv({"plan", "create", "z", "--verbose"});
  ASSERT_EQ(verbose.exit_code, 0) << verbose.err;
  EXPECT_NE(verbose.out.find("\n[WARN] plan directory created at "), std::string::npos) << verbose.out;
  EXPECT_NE(verbose.out.find("\nhint: the plan index lives under"), std::string::npos) << verbose.out;
}

// "!!!" has no letter or digit to build a slug from. The refusal must come before the first write,
// so the folder, the pointer and the database are each looked for afterwards.
TEST_F(PlanFiles, CreateRefusesAnEmptySlugAndWritesNothing) {
  RunResult r = Zv({"plan", "create", "!!!", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // In JSON mode a failure puts its envelope on stderr and leaves stdout empty, the reverse of a
  // success.
  auto env = zv::json::Decode(r.err);
  ASSERT_TRUE(env.ok()) << r.err;
  EXPECT_EQ(env->Get("error")->as_string().rfind("plan create: ", 0), 0u);
  // An empty plans folder is tolerated. The exists test must come first, since is_empty throws for
  // a missing path.
  EXPECT_FALSE(fs::exists(project_ + "/plans") && !fs::is_empty(project_ + "/plans"));
  EXPECT_FALSE(fs::exists(project_ + "/.git/zolvane-current-plan"));
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/plans/plans.db"));
}

// A relative --basedir is joined to the working directory, not to the top of the repository: from
// app/sub, "work" becomes app/sub/work.
TEST_F(PlanFiles, CreateUnderABaseDirRelativeToTheWorkingDirectory) {
  fs::create_directories(project_ + "/sub");
  RunResult r = Zv({"plan", "create", "deploy", "--basedir", "work", "--json"}, project_ + "/sub");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string dir = Data(r, "plan.create").Get("dir")->as_string();
  EXPECT_EQ(dir.rfind(project_ + "/sub/work/", 0), 0u) << dir;
}

// The plan comes from Create, so the index has a record for its folder, and each edit should
// update file and record without a word on stderr.
TEST_F(PlanFiles, EditsSyncTheOwningRecord) {
  const std::string dir = Create("auth");
  RunResult add = Zv({"plan", "add-phase", dir, "Deploy", "--json"});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  EXPECT_EQ(add.err, "");
  zv::json::Value d = Data(add, "plan.add_phase");
  // Create already wrote phase-01-start.md, so the next phase gets number 02, and its title
  // becomes the slug "deploy".
  EXPECT_EQ(d.Get("file")->as_string(), dir + "/phase-02-deploy.md");
  EXPECT_EQ(d.Get("phase_name")->as_string(), "Deploy");
  EXPECT_EQ(d.Get("plan_dir")->as_string(), dir);
  std::vector<std::string> keys;
  for (const auto& m : d.as_object().members()) keys.push_back(m.first);
  // Comparing the whole key list fixes the order too, and shows that a clean sync adds no further
  // key.
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "phase_name", "plan_dir"}));

  // The search result, unlike the file checked above, shows what the index knows, so finding phase
  // 2 there proves the sync.
  RunResult search = Zv({"plan", "search", "Deploy", "--json"});
  ASSERT_EQ(search.exit_code, 0) << search.err;
  EXPECT_NE(search.out.find("\"phase_n\": 2"), std::string::npos) << "the new phase was synced: " << search.out;

  const std::string phase = dir + "/phase-01-start.md";
  RunResult check = Zv({"plan", "check", phase});
  ASSERT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(check.err, "");
  EXPECT_EQ(check.out, "[OK] all tasks in " + phase + " marked done\n");
  const std::string checked = ReadFile(phase);
  EXPECT_EQ(checked.find("- [ ]"), std::string::npos) << checked;
  RunResult again = Zv({"plan", "check", phase});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(ReadFile(phase), checked) << "a second check changes nothing";

  // Parse derives the status from the files, so a phase whose tasks are all ticked is reported as
  // done.
  RunResult show = Zv({"plan", "parse", dir, "--json"});
  EXPECT_EQ(Data(show, "plan.parse").Get("phases")->as_array()[0].Get("status")->as_string(), "done");

  RunResult un = Zv({"plan", "uncheck", phase, "--json"});
  ASSERT_EQ(un.exit_code, 0) << un.err;
  zv::json::Value ud = Data(un, "plan.uncheck");
  EXPECT_EQ(ud.Get("action")->as_string(), "unchecked");
  EXPECT_EQ(ud.Get("phase")->as_string(), phase);
  EXPECT_EQ(ReadFile(phase).find("- [x]"), std::string::npos);
}

// The phase file is the source and the index only follows it: a sync that fails must neither undo
// the edit nor turn the exit code into an error.
TEST_F(PlanFiles, EditsKeepTheFileChangeWhenTheIndexSyncFails) {
  const std::string dir = Create("auth");
  // This has to come after Create, which needs the index, and it takes the plan's record away as
  // well.
  BreakIndex();
  const std::string phase = dir + "/phase-01-start.md";
  struct Case {
    std::vector<std::string> args;
    std::string file;
  };
  // The order matters. The uncheck case needs the boxes that the check case ticked; with nothing
  // to undo, the comparison with the earlier content would fail.
  const std::vector<Case> cases = {
      {{"plan", "check", phase}, phase},
      {{"plan", "uncheck", phase}, phase},
      {{"plan", "add-phase", dir, "Deploy"}, dir + "/phase-02-deploy.md"},
  };
  for (const Case& c : cases) {
    // A phase file that add-phase has yet to create counts as empty text, so its mere creation
    // with content is seen as a change.
    const std::string before = fs::exists(c.file) ? ReadFile(c.file) : "";
    RunResult r = Zv(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args[1] << r.err;
    ASSERT_TRUE(fs::exists(c.file)) << c.args[1];
    EXPECT_NE(ReadFile(c.file), before) << c.args[1] << " kept its change";
    // The second line names the phase file without its folder, then gives the cause; whatever
    // follows the cause is left open.
    EXPECT_EQ(r.err.rfind("[!] The phase file changed, but the plan store was not synchronized.\n"
                          "    plan store sync skipped for " +
                              fs::path(c.file).filename().string() + ": planstore: index unavailable",
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("    -> Fix the cause shown above, then run `zv plan reindex` to synchronize the "
                         "plan store.\n"),
              std::string::npos)
        << r.err;
    // This check also leaves the boxes ticked for the uncheck case that follows the first round.
    RunResult j = Zv({"plan", "check", phase, "--json"});
    EXPECT_EQ(j.err, "") << "no diagnostic in JSON mode";
  }
}

// The stray folder has no record, yet the plan "auth" is the one that resolves in this repository.
// If an edit fell back to that match, the stray plan's title and phases would overwrite the record
// of auth.
TEST_F(PlanFiles, EditsOfAnUnownedFolderNeverRewriteAnotherPlan) {
  Create("auth");
  const zv::json::Value before = Resolved();
  const std::string owner_dir = before.Get("plan_dir")->as_string();
  const std::string stray = HandPlan("260101-0930-stray", "Stray");
  const std::string phase = stray + "/phase-01-start.md";
  const std::vector<std::vector<std::string>> edits = {
      {"plan", "check", phase}, {"plan", "uncheck", phase}, {"plan", "add-phase", stray, "More"}};
  for (const auto& args : edits) {
    RunResult r = Zv(args);
    EXPECT_EQ(r.exit_code, 0) << args[1] << r.err;
    EXPECT_EQ(r.err.rfind("[!] The phase file changed, but the plan store was not synchronized.\n", 0), 0u)
        << args[1] << r.err;
    // The record is read again after each edit, so a failure points at the command that caused it.
    zv::json::Value after = Resolved();
    EXPECT_EQ(after.Get("id")->as_string(), before.Get("id")->as_string());
    EXPECT_EQ(after.Get("task_title")->as_string(), "auth") << args[1];
    EXPECT_EQ(after.Get("plan_dir")->as_string(), owner_dir) << args[1];
  }
  // The uncheck ran after the check, so a file without ticked boxes shows that the edit itself was
  // done although its sync was skipped.
  EXPECT_EQ(ReadFile(phase).find("- [x]"), std::string::npos) << "the uncheck went through";
  EXPECT_TRUE(fs::exists(stray + "/phase-02-more.md"));
  // The new phase exists as a file with number 2; the index must not list it under any plan.
  RunResult phases = Zv({"plan", "search", "More", "--json"});
  EXPECT_EQ(phases.out.find("\"phase_n\": 2"), std::string::npos) << "nothing synced: " << phases.out;
}

// Two plans created on the same branch match equally well, so neither may be picked for the stray
// folder. The file is still edited, and the message gives the count, the level of the tie and the
// command that settles it.
TEST_F(PlanFiles, TiedPlansLeaveAnUnownedFolderUnsynced) {
  Create("first");
  Create("second");
  const std::string stray = HandPlan("260101-0930-stray", "Stray");
  RunResult r = Zv({"plan", "check", stray + "/phase-01-start.md"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("    plan store sync skipped for phase-01-start.md: plancmd: ambiguous plan match: 2 plans "
                       "tied at \"branch\" precedence for " +
                           stray + "; run `zv plan use` on the exact directory to disambiguate\n"),
            std::string::npos)
      << r.err;
}

// Silence is right in two cases: the file is not named like a phase, or the index holds nothing
// that could match. An edit that cannot be made at all is an error and exits with 1.
TEST_F(PlanFiles, EditsOutsideThePlanRulesStaySilent) {
  const std::string notes = project_ + "/notes.md";
  // The capital X is there on purpose: a check also rewrites "[X]" as "[x]", so both lines end up
  // alike.
  WriteFile(notes, "- [ ] a\n- [X] b\n");
  RunResult r = Zv({"plan", "check", notes});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(notes), "- [x] a\n- [x] b\n");
  // A database file would appear if the index had been opened, so its absence shows that the sync
  // was never tried.
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/plans/plans.db")) << "a non-phase file never opens the index";

  // No plan was created through the command in this test, which is what sets it apart from the
  // stray folders above that do cause a warning.
  const std::string stray = HandPlan("260101-0930-stray", "Stray");
  RunResult none = Zv({"plan", "check", stray + "/phase-01-start.md"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.err, "") << "no record and no matching plan: nothing to say";

  struct Fail {
    std::vector<std::string> args;
    std::string prefix;
  };
  const std::vector<Fail> fails = {
      {{"plan", "check", project_ + "/missing.md"}, "plan check: "},
      {{"plan", "uncheck", project_ + "/missing.md"}, "plan uncheck: "},
      {{"plan", "add-phase", project_ + "/plans/none", "x"}, "plan add-phase: "},
  };
  // The prefix in each envelope names the subcommand that failed. --json is added here so that the
  // error can be decoded and not just searched.
  for (const Fail& f : fails) {
    std::vector<std::string> args = f.args;
    args.emplace_back("--json");
    RunResult e = Zv(args);
    EXPECT_EQ(e.exit_code, 1) << f.prefix;
    auto env = zv::json::Decode(e.err);
    ASSERT_TRUE(env.ok()) << e.err;
    EXPECT_EQ(env->Get("error")->as_string().rfind(f.prefix, 0), 0u) << e.err;
  }
}

// ---- Reading ----------------------------------------------------------------

class PlanRead : public PlanFiles {
 protected:
  // These folders lie directly below the repository and not under plans/, so the read commands
  // have to work from the path alone. A test may also pass the bare name, since Zv runs in
  // project_.
  std::string Dir(const std::string& name) { return project_ + "/" + name; }
};

// The three phases cover the edges of the layout: a title of exactly 30 characters, one of 31, and
// one with letters that take more than one byte. They also show a bar that is partly full, one
// that is empty and one that is full.
TEST_F(PlanRead, ParsePrintsTheBarsAndCutTitles) {
  const std::string dir = Dir("p");
  WriteFile(dir + "/plan.md",
            "---\ntitle: Payments\ndescription: Move billing\nstatus: in-progress\npriority: P2\n---\n");
  WriteFile(dir + "/phase-03-a.md",
            "---\ntitle: " + std::string(30, 'a') + "\n---\n- [x] 1\n- [x] 2\n- [x] 3\n- [ ] 4\n- [ ] 5\n- [ ] 6\n- [ ] 7\n");
  WriteFile(dir + "/phase-04-b.md", "---\ntitle: " + std::string(31, 'b') + "\nstatus: todo\n---\nnone\n");
  // The title is cut by code points: 29 are kept, up to "poi", and "~" is the thirtieth. Counting
  // bytes would cut it earlier and could split a letter.
  WriteFile(dir + "/phase-120-c.md", "---\ntitle: Ünïcödé titles count code points ok\n---\n- [x] 1\n");
  RunResult r = Zv({"plan", "parse", dir});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The bar has 20 cells and is rounded down: 3 of 7 tasks make 8.57 cells, so 8 are filled. The
  // totals add up the phases, 3+0+1 done of 7+0+1, which gives 4/8 and 50%. Phase numbers are
  // padded to two digits, and longer ones are printed whole.
  EXPECT_EQ(r.out,
            "Plan: Payments\n"
            "Description: Move billing\n"
            "Status: in-progress  Priority: P2\n"
            "Progress: 4/8 tasks (50%)\n"
            "Phases: 1/3 done\n"
            "\n"
            "  [03] " + std::string(30, 'a') + "  [########............]  3/7  (in-progress)\n"
            "  [04] " + std::string(29, 'b') + "~  [....................]  0/0  (todo)\n"
            "  [120] Ünïcödé titles count code poi~  [####################]  1/1  (done)\n");

  RunResult j = Zv({"plan", "parse", dir, "--json"});
  zv::json::Value d = Data(j, "plan.parse");
  std::vector<std::string> keys;
  for (const auto& m : d.as_object().members()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "dir", "title", "description", "status", "priority",
                                            "total_tasks", "done_tasks", "progress_pct", "phases_total",
                                            "phases_done", "phases"}));
  const zv::json::Value& first = d.Get("phases")->as_array()[0];
  keys.clear();
  for (const auto& m : first.as_object().members()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"number", "slug", "title", "status", "total_tasks", "done_tasks",
                                            "progress_pct", "file_path"}));
  // 3 of 7 is 42.86 percent, and the fraction is dropped, not rounded.
  EXPECT_EQ(first.Get("progress_pct")->number_text(), "42");
  EXPECT_EQ(first.Get("file_path")->as_string(), dir + "/phase-03-a.md");
  EXPECT_EQ(d.Get("name")->as_string(), "p");
  EXPECT_EQ(d.Get("dir")->as_string(), dir);

  RunResult missing = Zv({"plan", "parse", Dir("missing")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("plan parse: "), std::string::npos) << missing.err;
}

// Without phases the list is written as null and not as [], and the percentage is 0 even though
// there are no tasks to divide by.
TEST_F(PlanRead, ParseOfAPlanWithoutPhasesWritesNull) {
  WriteFile(Dir("bare") + "/plan.md", "---\ntitle: Bare\n---\n");
  RunResult r = Zv({"plan", "parse", Dir("bare"), "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"phases\": null"), std::string::npos) << r.out;
  zv::json::Value d = Data(r, "plan.parse");
  EXPECT_EQ(d.Get("phases_total")->number_text(), "0");
  EXPECT_EQ(d.Get("progress_pct")->number_text(), "0");
  RunResult plain = Zv({"plan", "parse", Dir("bare")});
  // A missing description drops its whole line, but a missing status or priority keeps its label,
  // which explains the run of spaces.
  EXPECT_EQ(plain.out, "Plan: Bare\nStatus:   Priority: \nProgress: 0/0 tasks (0%)\nPhases: 0/0 done\n\n");
}

TEST_F(PlanRead, ValidateReportsEveryRuleInOrder) {
  struct Case {
    // The name is the folder, the argument and the word printed in the result, so it has to be
    // unique among the cases.
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> errors;
  };
  const std::string phase = "---\ntitle: A\n---\n- [ ] t\n";
  // Shared by the two cases with a letter in the phase number, each of which adds the file name
  // before it and the advice about letters after it.
  const std::string untracked =
      " is not tracked: phase files must be named phase-NN-<slug>.md (lowercase, a whole-number NN and a "
      "non-empty slug)";
  // A file with a rejected name does not count as a phase, so the last case reports both that
  // there are no phases and that phase-3a-x.md is not tracked. In "shared", 02 and 2 are the same
  // number, and the suggested name takes the next one, 03.
  const std::vector<Case> cases = {
      {"good", {{"plan.md", "---\ntitle: T\n---\n"}, {"phase-01-a.md", phase}}, {}},
      {"bare", {{"plan.md", "---\nstatus: x\n---\n"}},
       {"plan.md is missing a title in front matter", "plan directory contains no phase-NN-*.md files"}},
      {"letter",
       {{"plan.md", "---\ntitle: T\n---\n"}, {"phase-01-a.md", phase}, {"phase-1b-b.md", phase}},
       {"phase-1b-b.md" + untracked +
        "; letter suffixes such as 02a are not supported, so give this phase its own number and renumber the "
        "phases after it"}},
      {"shared",
       {{"plan.md", "---\ntitle: T\n---\n"}, {"phase-02-x.md", phase}, {"phase-2-y.md", phase}},
       {"phase ordinal 2 is used by 2 files (phase-02-x.md, phase-2-y.md); each phase needs a unique number. "
        "Rename all but one, e.g. phase-2-y.md -> phase-03-y.md"}},
      {"untitled-and-letter",
       {{"plan.md", "---\nstatus: x\n---\n"}, {"phase-3a-x.md", phase}},
       {"plan.md is missing a title in front matter", "plan directory contains no phase-NN-*.md files",
        "phase-3a-x.md" + untracked +
            "; letter suffixes such as 02a are not supported, so give this phase its own number and renumber "
            "the phases after it"}},
  };
  for (const Case& c : cases) {
    for (const auto& [file, body] : c.files) WriteFile(Dir(c.name) + "/" + file, body);
    RunResult r = Zv({"plan", "validate", c.name});
    if (c.errors.empty()) {
      EXPECT_EQ(r.exit_code, 0) << c.name << r.err;
      // The name is written out because "good" is the one case without errors.
      EXPECT_EQ(r.out, "[OK] good is a valid plan directory\n");
      RunResult j = Zv({"plan", "validate", c.name, "--json"});
      EXPECT_NE(j.out.find("\"errors\": null"), std::string::npos) << j.out;
      continue;
    }
    // Exit code 3 means that the plan was examined and found invalid; the other read commands use
    // 1 when they cannot do their work.
    EXPECT_EQ(r.exit_code, 3) << c.name << r.err;
    // The whole output is compared, so an error that is extra, missing or out of order fails the
    // case.
    std::string want = "[X] " + c.name + " failed validation:\n";
    for (const std::string& e : c.errors) want += "    - " + e + "\n";
    EXPECT_EQ(r.out, want) << c.name;
  }
}

// In JSON mode an invalid plan is still a successful answer: one envelope on stdout with valid set
// to false, and only the exit code tells scripts about it. Plain mode adds a line on stderr.
TEST_F(PlanRead, ValidateFailuresAreOneSuccessEnvelopeAndExitThree) {
  RunResult r = Zv({"plan", "validate", "missing", "--json"});
  EXPECT_EQ(r.exit_code, 3) << "a missing folder is a validation result, not a failure";
  EXPECT_EQ(r.err, "") << "no error envelope after the result";
  zv::json::Value d = Data(r, "plan.validate");
  EXPECT_FALSE(d.Get("valid")->as_bool());
  // The directory is given back as it was typed, not as an absolute path.
  EXPECT_EQ(d.Get("dir")->as_string(), "missing");
  ASSERT_EQ(d.Get("errors")->as_array().size(), 1u);
  EXPECT_NE(d.Get("errors")->as_array()[0].as_string().find("plan.md"), std::string::npos);
  RunResult plain = Zv({"plan", "validate", "missing"});
  EXPECT_EQ(plain.exit_code, 3);
  EXPECT_EQ(plain.out.rfind("[X] missing failed validation:\n    - planfile: ", 0), 0u) << plain.out;
  EXPECT_NE(plain.err.find("plan validation failed"), std::string::npos) << plain.err;
}

// With a path the command reads that folder, and without one the working directory. Both must
// print the same line.
TEST_F(PlanRead, StatusOfAPathOrTheWorkingDirectory) {
  const std::string dir = Dir("s");
  WriteFile(dir + "/plan.md", "---\ntitle: Ship\nstatus: pending\n---\n");
  WriteFile(dir + "/phase-01-a.md", "---\ntitle: A\n---\n- [x] 1\n- [x] 2\n");
  WriteFile(dir + "/phase-02-b.md", "---\ntitle: B\n---\n- [ ] 1\n");
  // Two of three tasks are 66.7 percent, cut to 66. One of two phases is done, because phase A has
  // no open task left.
  const std::string line = "Ship  1/2 phases done  66% complete  (2/3 tasks)\n";
  EXPECT_EQ(Zv({"plan", "status", dir}).out, line);
  RunResult here = Zv({"plan", "status"}, dir);
  EXPECT_EQ(here.exit_code, 0) << here.err;
  EXPECT_EQ(here.out, line);
  RunResult j = Zv({"plan", "status", dir, "--json"});
  zv::json::Value d = Data(j, "plan.status");
  std::vector<std::string> keys;
  for (const auto& m : d.as_object().members()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "title", "status", "phases_total", "phases_done",
                                            "total_tasks", "done_tasks", "progress_pct"}));
  // project_ has no plan.md of its own, though its subfolder s has one, so the command has to fail
  // and not pick up the child.
  RunResult nested = Zv({"plan", "status"}, project_);
  EXPECT_EQ(nested.exit_code, 1) << "no parent or child is searched";
  EXPECT_NE(nested.err.find("plan status: "), std::string::npos) << nested.err;
  RunResult two = Zv({"plan", "status", "a", "b"});
  EXPECT_EQ(two.exit_code, 1);
  EXPECT_NE(two.err.find("accepts at most 1 arg(s), received 2"), std::string::npos) << two.err;
}

}  // namespace

namespace {

class PlanBoard : public PlanFiles {
 protected:
  std::string Board() {
    const std::string dir = project_ + "/board";
    WriteFile(dir + "/plan.md", "---\ntitle: Ship\n---\n");
    WriteFile(dir + "/phase-01-a.md", "---\ntitle: Alpha\n---\n- [x] 1\n");
    WriteFile(dir + "/phase-02-b.md", "---\ntitle: Beta\n---\n- [ ] 1\n- [x] 2\n");
    return dir;
  }
};

const char* const kPlainBoard =
    "Todo (0):\n  (empty)\nIn Progress (1):\n  [02] Beta  1/2 tasks\nDone (1):\n  [01] Alpha  1/1 tasks\n";

// Without a terminal the board is printed once as text, and no key is waited for.
TEST_F(PlanBoard, WithoutATerminalThePlainBoard) {
  const std::string dir = Board();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Neither flag silences the board by itself: --quiet still prints it, and only together with
  // --no-interactive does the output become empty.
  const std::vector<Case> cases = {
      {{"plan", "kanban", dir}, kPlainBoard},
      {{"plan", "kanban", dir, "--no-interactive"}, kPlainBoard},
      {{"plan", "kanban", dir, "--quiet"}, kPlainBoard},
      {{"plan", "kanban", dir, "--quiet", "--no-interactive"}, ""},
  };
  for (const Case& c : cases) {
    RunResult r = Zv(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args.back() << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
  }
  RunResult here = Zv({"plan", "kanban"}, dir);
  EXPECT_EQ(here.out, kPlainBoard);
  RunResult j = Zv({"plan", "kanban", dir, "--json"});
  zv::json::Value d = Data(j, "plan.kanban");
  // An empty column is null in JSON, like the phases of a plan without any.
  EXPECT_TRUE(d.Get("todo")->is_null());
  EXPECT_EQ(d.Get("in_progress")->as_array()[0].Get("title")->as_string(), "Beta");
  RunResult missing = Zv({"plan", "kanban", project_ + "/nope"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("plan kanban: "), std::string::npos);
  RunResult two = Zv({"plan", "kanban", "a", "b"});
  EXPECT_NE(two.err.find("accepts at most 1 arg(s), received 2"), std::string::npos);
}

TEST_F(PlanBoard, OnATerminalEveryQuitKeySucceeds) {
  const std::string dir = Board();
  // ctrl+c is left to the model's own test: typed before the board puts
  // the terminal in raw mode, the line discipline makes it a signal.
  for (const char* keys : {"lq", "\x1b"}) {
    RunOptions o;
    o.cwd = project_;
    o.pty = true;
    o.stdin_data = keys;
    // A board that ignores the key would run on, so the limit is short.
    o.timeout_seconds = 10;
    RunResult r = RunZv(home_.home(), {"plan", "kanban", dir}, o);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("Kanban: Ship"), std::string::npos) << r.out;
    // The plain form prints this heading, so its absence shows that the interactive board was
    // drawn.
    EXPECT_EQ(r.out.find("Todo (0):"), std::string::npos) << "the board, not the plain form";
  }
}

}  // namespace

// ---- Hostile plan files --------------------------------------------------------

class PlanHostile : public PlanFiles {};

// A title with a window-title sequence and a colour: every command that
// shows it writes the escape bytes escaped, never raw; --json keeps the
// title as the file has it.
TEST_F(PlanHostile, EscapeBytesInATitleNeverReachTheTerminal) {
  // A hex escape in C++ takes as many hex digits as follow it. Each one here is followed by a
  // character that is not a hex digit; keep it so when changing the text.
  const std::string title = "evil\x1b]0;PWNED\x07\x1b[31mRED";
  // The doubled backslashes make this the visible text \x1b and \x07, four ordinary characters for
  // each control byte.
  const std::string shown = "evil\\x1b]0;PWNED\\x07\\x1b[31mRED";
  const std::string dir = HandPlan("260101-1200-evil", title);
  // The second phase carries an escape sequence of its own, because the board shows phase titles
  // and not the plan's title.
  WriteFile(dir + "/phase-02-more.md", "---\ntitle: phase\x1b[2Jwipe\n---\n- [x] one\n");
  // The plan was written by hand, so it must be put into the index before `plan list` and `plan
  // show` can find it.
  ASSERT_EQ(Zv({"plan", "reindex", "--apply"}).exit_code, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"plan", "status", dir}, {"plan", "parse", dir}, {"plan", "kanban", dir}, {"plan", "list"},
      {"plan", "show", "260101-1200-evil"},
  };
  for (const auto& args : commands) {
    RunResult r = Zv(args);
    EXPECT_EQ(r.exit_code, 0) << args[1] << ": " << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << args[1] << ": " << r.out;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos) << args[1] << ": " << r.out;
    // The plain board shows the phases only.
    EXPECT_NE(r.out.find(args[1] == "kanban" ? "phase\\x1b[2Jwipe" : shown), std::string::npos)
        << args[1] << ": " << r.out;
  }
  // Parse prints the plan's title and the phase titles; the loop looked only for the first, so the
  // second is checked here.
  RunResult parse = Zv({"plan", "parse", dir});
  EXPECT_NE(parse.out.find("phase\\x1b[2Jwipe"), std::string::npos) << parse.out;
  RunResult j = Zv({"plan", "status", dir, "--json"});
  // The comparison is made after decoding. JSON requires control characters in a string to be
  // escaped, so the title can come back byte for byte without raw escape bytes in the output.
  EXPECT_EQ(Data(j, "plan.status").Get("title")->as_string(), title);
}

// A FIFO planted as plan.md (as a clone can carry one) is refused at once
// by every reader: nothing waits for a writer that never comes.
TEST_F(PlanHostile, AFifoPlanFileIsRefusedNotWaitedOn) {
  const std::string dir = HandPlan("260101-1200-pipe", "Pipe");
  // mkfifo fails when the path already exists, so the regular file has to go first.
  fs::remove(dir + "/plan.md");
  ASSERT_EQ(::mkfifo((dir + "/plan.md").c_str(), 0600), 0);
  // The second plan has a proper plan.md and a FIFO as a phase, so the phase reader is tested
  // apart from the plan reader.
  const std::string other = HandPlan("260101-1300-ok", "Fine");
  ASSERT_EQ(::mkfifo((other + "/phase-02-pipe.md").c_str(), 0600), 0);
  RunOptions o;
  o.cwd = project_;
  // Opening a FIFO for reading normally blocks until a writer opens it. The limit ends such a
  // wait, so a reader that blocks shows up as a failed case.
  o.timeout_seconds = 20;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"plan", "parse", dir}, {"plan", "status", dir}, {"plan", "parse", other},
        {"plan", "kanban", other}}) {
    RunResult r = RunZv(home_.home(), args, o);
    EXPECT_EQ(r.exit_code, 1) << args[1] << " " << args[2] << ": " << r.out << r.err;
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << args[1] << ": " << r.err;
  }
  // Validate treats the FIFO as a finding about the plan, so it names the file on stdout and exits
  // with 3, not 1.
  RunResult validate = RunZv(home_.home(), {"plan", "validate", other}, o);
  EXPECT_EQ(validate.exit_code, 3) << validate.err;
  EXPECT_NE(validate.out.find("phase-02-pipe.md: not a regular file"), std::string::npos) << validate.out;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"plan", "reindex"}, {"plan", "reindex", "--apply"}}) {
    RunResult r = RunZv(home_.home(), args, o);
    // Reindex may succeed or report an error here. Only codes from 128 up are refused, the range
    // in which shells report death by a signal.
    EXPECT_LT(r.exit_code, 128) << args.back() << ": " << r.err;
  }
}
