// Black-box tests of the `zv plan` commands that read plans files-first
// (list, show) and those that change records (update, close, archive and
// the phase group), with the index usable, unavailable and too new.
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

// Runs the zv binary on a small git project under a private home and compares exit codes, both
// output streams and the plan files left on disk. A test first writes plan folders with Plan, then
// puts the index in one of three conditions: filled by Reindex, stamped with a higher schema by
// NewerIndex, or made unopenable by BreakIndex. Zv then runs the command under test and Data
// unwraps its JSON answer. The plan files and the index under the private home are the shared
// state, so the order of the calls matters: a plan written after Reindex is not in the index yet.
class PlanRecords : public ::testing::Test {
 protected:
  // Folder and remote are both called app, and the indexed ids in these tests start with app/.
  void SetUp() override {
    // GTEST_SKIP in SetUp also skips the test body, so a machine without git reports a skip rather
    // than a failure.
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    // Error messages print the resolved path, so a home reached through a symlink has to be
    // resolved here or the texts built from project_ would not match.
    project_ = fs::canonical(home_.home()).string() + "/app";
    fs::create_directories(project_);
    Git("init -q -b main");
    // An empty commit gives the repository a HEAD without adding files, and the -c options supply
    // the identity a machine without git settings lacks.
    Git("-c user.name=t -c user.email=t@example.com commit -q --allow-empty -m one");
    Git("remote add origin https://host.example/team/app.git");
  }
  // Must stay void, because ASSERT_EQ returns from the function without a value.
  void Git(const std::string& args) {
    // An inherited GIT_DIR or GIT_WORK_TREE would override -C and point these commands at another
    // repository, so both are dropped first.
    std::string cmd = "env -u GIT_DIR -u GIT_WORK_TREE git -C '" + project_ + "' " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Without cwd the command runs inside project_; tests of a second project pass that project's
  // folder instead.
  RunResult Zv(const std::vector<std::string>& args, const std::string& cwd = "") {
    RunOptions o;
    o.cwd = cwd.empty() ? project_ : cwd;
    return RunZv(home_.home(), args, o);
  }
  // Expects the success envelope on stdout, with members kind and data. Text that does not parse
  // is recorded as a failure and an empty value comes back. The data is returned by value because
  // the decoded document ends with this call.
  zv::json::Value Data(const RunResult& r, const std::string& kind) {
    auto doc = zv::json::Decode(r.out);
    EXPECT_TRUE(doc.ok()) << r.out << r.err;
    if (!doc.ok()) return {};
    EXPECT_EQ(doc->Get("kind")->as_string(), kind);
    return *doc->Get("data");
  }
  // Writes a plan with one phase file and returns its folder. The status is in the front matter of
  // plan.md, while the phase gets its progress from the boxes: the default has one of three
  // ticked, so show prints in-progress and phase close has two left to tick.
  std::string Plan(const std::string& folder, const std::string& title, const std::string& status,
                   const std::string& phase = "- [ ] one\n- [x] two\n- [ ] three\n") {
    std::string dir = project_ + "/plans/" + folder;
    WriteFile(dir + "/plan.md", "---\ntitle: " + title + "\nstatus: " + status + "\n---\n# " + title + "\n");
    WriteFile(dir + "/phase-01-start.md", "---\ntitle: Start\n---\n" + phase);
    return dir;
  }
  void Reindex() { ASSERT_EQ(Zv({"plan", "reindex", "--apply"}).exit_code, 0); }
  // Puts a regular file where the index folder belongs, so no database can be opened or created
  // below it. Unlike removed permissions, this also holds when the tests run as root.
  void BreakIndex() {
    fs::create_directories(home_.zolvane_home());
    fs::remove_all(home_.zolvane_home() + "/plans");
    WriteFile(home_.zolvane_home() + "/plans", "not a folder");
  }
  // Keeps the index and its rows but raises the SQLite user_version to 9, which this build takes
  // for a newer schema. The database has to exist before the python3 step, since sqlite3.connect
  // would otherwise create an empty one, hence the reindex.
  void NewerIndex() {
    ASSERT_EQ(Zv({"plan", "reindex"}).exit_code, 0);
    std::string db = home_.zolvane_home() + "/plans/plans.db";
    ASSERT_EQ(std::system(("python3 -c \"import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                           "c.execute('PRAGMA user_version = 9'); c.commit()\" '" + db + "'")
                              .c_str()),
              0);
  }
  // Keeps the order of the listing, because several tests check that order as well as the ids.
  std::vector<std::string> Ids(const zv::json::Value& list) {
    std::vector<std::string> out;
    for (const auto& p : list.as_array()) out.push_back(p.Get("id")->as_string());
    return out;
  }
  // The listing's ids in JSON.
  std::vector<std::string> Listed(const std::vector<std::string>& extra = {}) {
    // The extra flags go last, so Listed({"--all"}) runs plan list --json --all.
    std::vector<std::string> args{"plan", "list", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = Zv(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Ids(Data(r, "plan.list"));
  }
  // Sets the times by hand so that the order of recency does not hang on how fast the files were
  // written. It does not descend into subfolders, which is enough for the flat folders Plan makes.
  void Touch(const std::string& dir, int minutes_ago) {
    auto t = fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago);
    for (const auto& e : fs::directory_iterator(dir)) fs::last_write_time(e.path(), t);
    fs::last_write_time(dir, t);
  }

  // GoogleTest builds a new fixture object for each test, so no index or plan carries over from
  // one test to the next.
  ScopedHome home_;
  std::string project_;
};

// No plans is a success, with nothing at all printed in text mode and an empty list in JSON.
TEST_F(PlanRecords, ListWithoutPlansInEveryMode) {
  RunResult plain = Zv({"plan", "list"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, "");
  RunResult j = Zv({"plan", "list", "--json"});
  EXPECT_TRUE(Data(j, "plan.list").as_array().empty());
  // Looks at the raw text, so that a null or a missing member cannot pass for the empty array.
  EXPECT_NE(j.out.find("\"data\": []"), std::string::npos) << j.out;
  // The command takes no positional argument; a stray word is refused instead of being ignored.
  RunResult arg = Zv({"plan", "list", "x"});
  EXPECT_NE(arg.exit_code, 0);
}

TEST_F(PlanRecords, ListOverlaysTheIndexAndFiltersOnTheOverlaidState) {
  // The ages fall as the date stamps rise, so newest first gives the same order by either measure.
  Touch(Plan("260101-0930-old", "Old", "pending"), 30);
  Touch(Plan("260102-1000-done", "Done", "completed"), 20);
  Touch(Plan("260103-1100-new", "New", "in-progress"), 10);
  // Unindexed: ids are folder names, state from the files.
  EXPECT_EQ(Listed(), (std::vector<std::string>{"260103-1100-new", "260101-0930-old"}));
  // A completed plan counts as closed and is hidden by default; the flag puts it back in its place
  // by date.
  EXPECT_EQ(Listed({"--include-closed"}),
            (std::vector<std::string>{"260103-1100-new", "260102-1000-done", "260101-0930-old"}));
  // From here on the ids change form: the folder 260101-0930-old is listed as app/260101-0930.
  Reindex();
  // Archiving is recorded in the index while plan.md still says pending, so the next listing can
  // hide this plan only if it filters after the overlay.
  ASSERT_EQ(Zv({"plan", "archive", "app/260101-0930"}).exit_code, 0);
  ASSERT_EQ(Zv({"plan", "update", "app/260103-1100", "--issue", "42"}).exit_code, 0);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"app/260103-1100"})) << "archived in the index, hidden";
  // The archived plan returns, but the completed one stays out: the two flags open separate
  // groups.
  EXPECT_EQ(Listed({"--include-archived"}), (std::vector<std::string>{"app/260103-1100", "app/260101-0930"}));
  RunResult j = Zv({"plan", "list", "--json", "--include-archived"});
  zv::json::Value list = Data(j, "plan.list");
  // The issue number is not in the plan files, so finding 42 here proves that the index row was
  // merged in.
  EXPECT_EQ(list.as_array()[0].Get("issue_number")->number_text(), "42");
  EXPECT_EQ(list.as_array()[1].Get("state")->as_string(), "archived");
  RunResult plain = Zv({"plan", "list"});
  // The text columns are id, status from the file, state from the index and title, separated by
  // tabs.
  EXPECT_EQ(plain.out, "app/260103-1100\tin-progress\tactive\tNew\n");
}

TEST_F(PlanRecords, ListFallsBackToTheFiles) {
  Plan("260101-0930-auth", "Auth", "pending");
  Reindex();
  // Gives the index something the files lack, so that a listing without overlay differs from one
  // with it.
  ASSERT_EQ(Zv({"plan", "update", "app/260101-0930", "--issue", "5"}).exit_code, 0);
  NewerIndex();
  RunResult newer = Zv({"plan", "list"});
  EXPECT_EQ(newer.exit_code, 0) << newer.err;
  // The folder name in the first column is the sign that no row was used; an overlaid plan would
  // show app/260101-0930.
  EXPECT_EQ(newer.out, "260101-0930-auth\tpending\tactive\tAuth\n") << "no overlay from a newer index";
  EXPECT_EQ(newer.err,
            "[!] Plan files are shown without index-only fields because this zv build is outdated.\n"
            "    plan index is a newer schema than this zv build; listing this project's plans from configured "
            "plan files\n"
            "    -> Upgrade zv with `zv update`.\n");
  // The files of this project cannot answer for other projects, so --all narrows to the current
  // one and says so on stderr.
  RunResult all = Zv({"plan", "list", "--all"});
  EXPECT_EQ(all.exit_code, 0);
  EXPECT_NE(all.err.find("listing this project's plans (cross-project --all needs the index)"), std::string::npos);

  // Also removes the database that NewerIndex stamped, so the checks below see a missing index and
  // no longer a newer one.
  BreakIndex();
  RunResult gone = Zv({"plan", "list"});
  EXPECT_EQ(gone.exit_code, 0) << gone.err;
  EXPECT_EQ(gone.out, "260101-0930-auth\tpending\tactive\tAuth\n");
  EXPECT_EQ(gone.err, "") << "an unavailable index falls back silently";
  // Here the fallback is announced, unlike in the plain listing, because the answer covers less
  // than --all asked for.
  RunResult all_gone = Zv({"plan", "list", "--all"});
  EXPECT_EQ(all_gone.out, "260101-0930-auth\tpending\tactive\tAuth\n");
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // stderr begins with this text.
  EXPECT_EQ(all_gone.err.rfind("[!] Plan files are shown without index-only fields because the plan index is "
                               "unavailable.\n    plan index unavailable; listing this project's plans "
                               "(cross-project --all needs the index) from configured plan files\n",
                               0),
            0u)
      << all_gone.err;
}

TEST_F(PlanRecords, ListAllNeedsTheIndexAndSeesOtherProjects) {
  Plan("260101-0930-auth", "Auth", "pending");
  Reindex();
  // A second project beside app, without a git repository; its ids take their prefix from the
  // folder name.
  const std::string other = fs::canonical(home_.home()).string() + "/other";
  WriteFile(other + "/plans/260105-0800-x/plan.md", "---\ntitle: X\n---\n");
  WriteFile(other + "/plans/260105-0800-x/phase-01-a.md", "---\ntitle: A\n---\n- [ ] a\n");
  ASSERT_EQ(Zv({"plan", "reindex", "--apply"}, other).exit_code, 0);
  // Both projects share one index, yet the default listing stays with the project of the working
  // directory.
  EXPECT_EQ(Listed(), (std::vector<std::string>{"app/260101-0930"}));
  std::vector<std::string> all = Listed({"--all"});
  // The order across projects is not under test, so both sides are compared sorted.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"app/260101-0930", "other/260105-0800"}));
}

TEST_F(PlanRecords, ShowFromFilesWithTheIndexOverlaid) {
  const std::string dir = Plan("260101-0930-auth", "Auth", "pending");
  Reindex();
  // Raises the phase's rev to 1 in the index alone; the loop below reads it back as proof that
  // phases are overlaid too.
  ASSERT_EQ(Zv({"plan", "phase", "update", "app/260101-0930", "1", "--notes", "n"}).exit_code, 0);
  // Makes this the current plan, which the first argument list in the loop relies on by giving no
  // id.
  ASSERT_EQ(Zv({"plan", "use", dir}).exit_code, 0);
  // Current plan, folder name, indexed id and relative path must all lead to the same plan and the
  // same answer.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"plan", "show", "--json"}, {"plan", "show", "260101-0930-auth", "--json"},
        {"plan", "show", "app/260101-0930", "--json"}, {"plan", "show", "plans/260101-0930-auth", "--json"}}) {
    RunResult r = Zv(args);
    ASSERT_EQ(r.exit_code, 0) << args.size() << r.err;
    EXPECT_EQ(r.err, "");
    zv::json::Value d = Data(r, "plan.show");
    EXPECT_EQ(d.Get("plan")->Get("id")->as_string(), "app/260101-0930");
    // The bodies must equal the files byte for byte, front matter included.
    EXPECT_EQ(d.Get("plan_body")->as_string(), ReadFile(dir + "/plan.md"));
    const zv::json::Value& ph = d.Get("phases")->as_array()[0];
    EXPECT_EQ(ph.Get("plan_id")->as_string(), "260101-0930-auth") << "phases keep the folder name";
    EXPECT_EQ(ph.Get("rev")->number_text(), "1");
    EXPECT_EQ(ph.Get("body")->as_string(), ReadFile(dir + "/phase-01-start.md"));
  }
  RunResult plain = Zv({"plan", "show", "260101-0930-auth"});
  // The text form is a header line, the whole plan.md, then a line and the whole file for the
  // phase. The short title is padded to a column, and in-progress follows from one ticked box of
  // three.
  EXPECT_EQ(plain.out, "app/260101-0930  Auth  status=pending  state=active\n\n" + ReadFile(dir + "/plan.md") +
                           "\n\n[01] Start                           in-progress\n" + ReadFile(dir + "/phase-01-start.md") +
                           "\n");
}

TEST_F(PlanRecords, ShowOfAnUnindexedFolderWarnsAndShowsTheFiles) {
  Plan("260101-0930-auth", "Auth", "pending");
  // Forty letters overrun the title column, and the check at the end expects two blanks after the
  // title instead of a cut.
  WriteFile(project_ + "/plans/260101-0930-auth/phase-02-" + std::string(40, 'l') + ".md",
            "---\ntitle: " + std::string(40, 'L') + "\n---\n");
  RunResult r = Zv({"plan", "show", "260101-0930-auth"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Failing to sync the folder into the index is a warning; the files are still shown and the exit
  // code stays 0.
  EXPECT_EQ(r.err,
            "[!] The plan index needs attention.\n"
            "    plan 260101-0930-auth changed on disk but could not be re-synced: planstore: plan not found\n"
            "    -> Run `zv plan reindex` to rebuild the plan index.\n");
  EXPECT_NE(r.out.find("\n[02] " + std::string(40, 'L') + "  todo\n"), std::string::npos) << "long titles stay whole";
}

TEST_F(PlanRecords, ShowRefusalsAndFallbacks) {
  Plan("260101-0930-auth", "Auth", "pending");
  // The arguments come without --json, which the loop adds; the error must match in full.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The first three are refused for their form before any lookup: a segment that starts with two
  // dots, an absolute path and an empty last segment. The last two are well formed, but no plan
  // answers to them.
  const std::vector<Case> cases = {
      {{"plan", "show", "a/..b"}, "plan show: invalid plan id \"a/..b\": absolute paths and ..-segments are not allowed"},
      {{"plan", "show", "/abs/dir"}, "plan show: invalid plan id \"/abs/dir\": absolute paths and ..-segments are not allowed"},
      {{"plan", "show", "plans/"}, "plan show: invalid plan id \"plans/\": last segment must be a plan folder basename"},
      {{"plan", "show", "nope"}, "plan show: planstore: plan not found"},
      {{"plan", "show"}, "plan show: no plan matches the current context; pass an id or run `zv plan use`"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.emplace_back("--json");
    RunResult r = Zv(args);
    EXPECT_EQ(r.exit_code, 1) << c.error;
    // In JSON mode a failure is reported as an envelope on stderr, so it is decoded from there and
    // not from stdout.
    auto env = zv::json::Decode(r.err);
    ASSERT_TRUE(env.ok()) << r.err;
    EXPECT_EQ(env->Get("error")->as_string(), c.error);
  }
  RunResult two = Zv({"plan", "show", "a", "b"});
  EXPECT_NE(two.err.find("accepts at most 1 arg(s), received 2"), std::string::npos);

  // With no index a folder name still works without a warning, and the message for an unknown name
  // changes to explain that ids cannot be looked up.
  BreakIndex();
  RunResult files = Zv({"plan", "show", "260101-0930-auth"});
  EXPECT_EQ(files.exit_code, 0) << files.err;
  EXPECT_EQ(files.err, "");
  EXPECT_EQ(files.out.rfind("260101-0930-auth  Auth  status=pending  state=active\n", 0), 0u);
  RunResult none = Zv({"plan", "show", "nope"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("plan show: no plan matches (index unavailable); pass a plan directory name under "
                          "./plans/, or run `zv plan use <id>` once the index is writable"),
            std::string::npos)
      << none.err;
}

TEST_F(PlanRecords, ShowWithANewerIndexUsesTheFilesAndSaysSo) {
  Plan("260101-0930-auth", "Auth", "pending");
  Reindex();
  NewerIndex();
  RunResult r = Zv({"plan", "show", "260101-0930-auth"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("260101-0930-auth  Auth  status=pending  state=active\n", 0), 0u) << "no overlay";
  EXPECT_EQ(r.err,
            "[!] Plan files are shown without index-only fields because this zv build is outdated.\n"
            "    plan index is a newer schema than this zv build; listing this plan from configured plan files\n"
            "    -> Upgrade zv with `zv update`.\n");
  // Closing has to write to the index, so there is no fallback to files as there is for list and
  // show.
  RunResult other = Zv({"plan", "close", "app/260101-0930", "--json"});
  EXPECT_EQ(other.exit_code, 1) << "the other commands fail on an unusable index";
  auto env = zv::json::Decode(other.err);
  ASSERT_TRUE(env.ok()) << other.err;
  EXPECT_EQ(env->Get("error_code")->as_string(), "index_unusable");
}

TEST_F(PlanRecords, ShowStampFormNamesTheOneFolder) {
  Plan("260722-1200-a", "A", "pending");
  // The project is app, not x, and nothing is indexed: the stamp after the slash is matched
  // against the folder names under plans/.
  RunResult one = Zv({"plan", "show", "x/260722-1200", "--json"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(Data(one, "plan.show").Get("plan")->Get("task_title")->as_string(), "A");
  // A second folder with the same stamp makes the id ambiguous, and the command lists both names
  // rather than choosing one.
  Plan("260722-1200-b", "B", "pending");
  RunResult two = Zv({"plan", "show", "x/260722-1200"});
  EXPECT_EQ(two.exit_code, 1);
  EXPECT_NE(two.err.find("plan id \"x/260722-1200\" matches 2 plan directories under plans/: 260722-1200-a, "
                         "260722-1200-b (retype with an unambiguous suffix)"),
            std::string::npos)
      << two.err;
}

TEST_F(PlanRecords, UpdateRefusesBeforeOpeningAnything) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // In the first case --branch alone would be fine, but one file-owned flag refuses the whole
  // update. In the second the status is checked against the known values.
  const std::vector<Case> cases = {
      {{"--title", "x", "--branch", "y"},
       "plan update: --title is owned by the plan.md heading; edit the file, then run `zv plan reindex`"},
      {{"--status", "done"}, "plan update: planstore: planstore: invalid value: unknown plan status \"done\""},
  };
  for (const Case& c : cases) {
    // No such plan exists here, so an error about the flags rather than a missing plan shows that
    // they are checked first.
    std::vector<std::string> args{"plan", "update", "app/260101-0930"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.emplace_back("--json");
    RunResult r = Zv(args);
    EXPECT_EQ(r.exit_code, 2) << c.error;
    auto env = zv::json::Decode(r.err);
    ASSERT_TRUE(env.ok()) << r.err;
    EXPECT_EQ(env->Get("error")->as_string(), c.error);
    EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/plans")) << "the index was never opened";
  }
}

TEST_F(PlanRecords, UpdateIndexesAFolderOnTheSpotAndWritesTheStatusToTheFile) {
  const std::string dir = Plan("260722-1200-my-plan", "Mine", "pending");
  // The folder is not in the index yet; update adds it, tells the user the id it got, and then
  // applies the change.
  RunResult first = Zv({"plan", "update", "260722-1200-my-plan", "--issue", "7"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err,
            "[!] Indexed plans/260722-1200-my-plan as plan app/260722-1200 before updating it.\n"
            "    -> Later commands accept either the folder name or that id.\n");
  EXPECT_EQ(first.out, "app/260722-1200 updated\n");
  // With no field to change, update returns the record as it stands, which shows that issue 7 was
  // stored.
  RunResult quiet = Zv({"plan", "update", "260722-1200-my-plan", "--json"});
  EXPECT_EQ(quiet.err, "") << "indexed already: no notice";
  EXPECT_EQ(Data(quiet, "plan.update").Get("issue_number")->number_text(), "7");

  // An empty value and a zero differ: the empty branch removes the member, while the pull request
  // number 0 is stored as 0.
  RunResult st = Zv({"plan", "update", "app/260722-1200", "--status", "completed", "--branch", "", "--linked-pr",
                     "0", "--json"});
  ASSERT_EQ(st.exit_code, 0) << st.err;
  zv::json::Value d = Data(st, "plan.update");
  EXPECT_EQ(d.Get("status")->as_string(), "completed");
  EXPECT_EQ(d.Get("state")->as_string(), "active") << "the lifecycle state is the index's own";
  EXPECT_EQ(d.Get("branch"), nullptr) << "an explicit empty branch clears it";
  EXPECT_EQ(d.Get("linked_pr")->number_text(), "0");
  // The line breaks around the text make sure a whole front matter line was replaced.
  EXPECT_NE(ReadFile(dir + "/plan.md").find("\nstatus: completed\n"), std::string::npos) << ReadFile(dir + "/plan.md");
  // The rebuild reads the status from plan.md, so a value kept in the index alone would return to
  // pending here.
  RunResult reindex = Zv({"plan", "reindex", "--apply"});
  ASSERT_EQ(reindex.exit_code, 0);
  RunResult after = Zv({"plan", "show", "app/260722-1200", "--json"});
  EXPECT_EQ(Data(after, "plan.show").Get("plan")->Get("status")->as_string(), "completed")
      << "the status survives a rebuild";
}

TEST_F(PlanRecords, CloseIndexesButArchiveDoesNot) {
  Plan("260722-1200-my-plan", "Mine", "pending");
  RunResult archive = Zv({"plan", "archive", "260722-1200-my-plan"});
  EXPECT_EQ(archive.exit_code, 1);
  EXPECT_NE(archive.err.find("plan archive: planstore: plan not found (run 'zv plan reindex --apply' to index "
                             "on-disk plans)"),
            std::string::npos)
      << archive.err;
  // The refusal comes before any change, so no recovery snapshot was made either.
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/plans/plans-recovery"));
  RunResult slug = Zv({"plan", "archive", "app/260722-1200-my-plan"});
  EXPECT_EQ(slug.exit_code, 1) << "the project-slug form is not an id";

  // Unlike archive, close accepts the project name with the full folder name and indexes the plan
  // itself.
  RunResult close = Zv({"plan", "close", "app/260722-1200-my-plan", "--json"});
  ASSERT_EQ(close.exit_code, 0) << close.err;
  EXPECT_EQ(Data(close, "plan.close").Get("state")->as_string(), "closed");
  EXPECT_TRUE(fs::exists(home_.zolvane_home() + "/plans/plans-recovery")) << "a snapshot came first";
  // Now that the plan is indexed, archive accepts paths as well as the id, and archiving an
  // archived plan again succeeds.
  for (const char* target : {"plans/260722-1200-my-plan", "./plans/260722-1200-my-plan", "app/260722-1200"}) {
    RunResult a = Zv({"plan", "archive", target});
    EXPECT_EQ(a.exit_code, 0) << target << a.err;
    EXPECT_EQ(a.out, "app/260722-1200 archived\n");
  }
  RunResult reclose = Zv({"plan", "close", "app/260722-1200"});
  EXPECT_EQ(reclose.out, "app/260722-1200 closed\n") << "an archived plan closes again";
  RunResult missing = Zv({"plan", "close", "nothing-here"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("plan close: planstore: plan not found"), std::string::npos);
}

TEST_F(PlanRecords, PhaseUpdateWritesOnlyIndexBookkeeping) {
  const std::string dir = Plan("260101-0930-auth", "Auth", "pending");
  Reindex();
  const std::string before = ReadFile(dir + "/phase-01-start.md");
  RunResult first = Zv({"plan", "phase", "update", "app/260101-0930", "3", "--notes", "x", "--json"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "") << "JSON mode: the no-file warning is a diagnostic";
  zv::json::Value d = Data(first, "plan.phase-update");
  EXPECT_EQ(d.Get("rev")->number_text(), "0");
  EXPECT_EQ(d.Get("status")->as_string(), "todo");
  EXPECT_EQ(d.Get("title")->as_string(), "");
  RunResult second = Zv({"plan", "phase", "update", "app/260101-0930", "3", "--evidence", "e"});
  // The line is built as number, title, two blanks, status. With an empty title, the blank after
  // the number and those two leave three in a row.
  EXPECT_EQ(second.out, "[03]   todo  rev=1\n");
  EXPECT_NE(second.err.find("[!] The phase record has no phase file.\n"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("the next sync of the plan removes this phase record"), std::string::npos);

  // Both flags belong to the phase file, and one message names them together.
  RunResult owned = Zv({"plan", "phase", "update", "app/260101-0930", "1", "--status", "done", "--content", "y"});
  EXPECT_EQ(owned.exit_code, 2);
  EXPECT_NE(owned.err.find("plan phase update: --status, --content: file-owned"), std::string::npos) << owned.err;
  // Phase numbers start at 1, so 0 is a usage error with exit code 2, not a phase that cannot be
  // found.
  RunResult zero = Zv({"plan", "phase", "update", "app/260101-0930", "0"});
  EXPECT_EQ(zero.exit_code, 2);
  EXPECT_NE(zero.err.find("invalid phase number \"0\": must be a positive integer"), std::string::npos);
  RunResult folder = Zv({"plan", "phase", "update", "260101-0930-auth", "1", "--notes", "x"});
  EXPECT_EQ(folder.exit_code, 1) << "a folder name is not resolved";
  RunResult one = Zv({"plan", "phase", "update", "app/260101-0930", "1", "--notes", "n"});
  EXPECT_EQ(one.err, "") << "phase 1 has its file";
  EXPECT_EQ(ReadFile(dir + "/phase-01-start.md"), before) << "phase files are never written";
}

TEST_F(PlanRecords, PhaseCloseTicksBoxesOrSetsTheStatus) {
  const std::string dir = Plan("260101-0930-auth", "Auth", "pending");
  // Without boxes there is nothing to tick, so closing this phase has to rewrite its status field.
  WriteFile(dir + "/phase-02-plain.md", "---\ntitle: Plain\nstatus: todo\n---\nno boxes\n");
  Reindex();
  RunResult r = Zv({"plan", "phase", "close", "app/260101-0930", "1", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The note goes to stderr even in JSON mode, which leaves stdout a single document.
  EXPECT_EQ(r.err, "note: checked 2 remaining task box(es) in phase-01-start.md\n");
  EXPECT_EQ(Data(r, "plan.phase-close").Get("status")->as_string(), "done");
  EXPECT_EQ(ReadFile(dir + "/phase-01-start.md").find("- [ ]"), std::string::npos);
  RunResult again = Zv({"plan", "phase", "close", "app/260101-0930", "1"});
  EXPECT_EQ(again.err, "") << "nothing left to tick";
  // The rev is still 0 after two closes: closing works on the phase file and does not count as a
  // bookkeeping change.
  EXPECT_EQ(again.out, "[01] Start  done  rev=0\n");
  RunResult quiet = Zv({"plan", "phase", "close", "app/260101-0930", "2", "--quiet"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_NE(ReadFile(dir + "/phase-02-plain.md").find("status: done"), std::string::npos);

  // phase-02 and phase-2 are both number 2, so there are now two candidates and close must change
  // neither.
  WriteFile(dir + "/phase-2-dup.md", "---\ntitle: Dup\n---\n- [ ] d\n");
  const std::string dup = ReadFile(dir + "/phase-2-dup.md");
  RunResult amb = Zv({"plan", "phase", "close", "app/260101-0930", "2"});
  EXPECT_EQ(amb.exit_code, 1);
  EXPECT_NE(amb.err.find("phase 2 is ambiguous in \"" + dir + "\": phase-02-plain.md and phase-2-dup.md"),
            std::string::npos)
      << amb.err;
  EXPECT_EQ(ReadFile(dir + "/phase-2-dup.md"), dup);
  RunResult none = Zv({"plan", "phase", "close", "app/260101-0930", "9"});
  EXPECT_NE(none.err.find("no phase 9 file (phase-09-*.md) in \"" + dir + "\""), std::string::npos) << none.err;
}

}  // namespace
