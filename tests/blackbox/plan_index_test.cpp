// Black-box tests of the `zv plan` commands over the plan index: reindex,
// migrate, resolve, use, cleanup and search, their renderings, exit codes
// and error envelopes.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// Each test gets a fresh fixture, so its own home and its own git repository inside that home. The
// tests drive zv through its command line and carry state from one call to the next in files only:
// the plans folder, the index under the home and the pointer in .git. That makes the order of
// calls within a test matter.
class PlanIndex : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running, so a machine without git reports skipped
  // tests rather than failures.
  void SetUp() override {
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    // The path is canonical because later checks compare project_ text with paths that zv prints;
    // a temp folder reached through a symlink could otherwise differ.
    project_ = fs::canonical(home_.home()).string() + "/app";
    fs::create_directories(project_);
    Git("init -q -b main");
    // The identity is passed on the command line, so the commit does not depend on the user's git
    // config. An empty commit is enough to give main a head.
    Git("-c user.name=t -c user.email=t@example.com commit -q --allow-empty -m one");
    Git("remote add origin https://host.example/team/app.git");
  }
  // GIT_DIR and GIT_WORK_TREE are dropped because, when set (as inside a git hook), they would
  // override -C and point git at another repository. A failed ASSERT leaves only this helper, not
  // its caller.
  void Git(const std::string& args) {
    std::string cmd = "env -u GIT_DIR -u GIT_WORK_TREE git -C '" + project_ + "' " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  RunResult Zv(const std::vector<std::string>& args, const std::string& cwd = "") {
    RunOptions o;
    o.cwd = cwd.empty() ? project_ : cwd;
    return RunZv(home_.home(), args, o);
  }
  // Writes a plan.md and one phase file, each with front matter, and returns the absolute plan
  // folder. The index does not know the plan until a test runs reindex or migrate with --apply.
  std::string Plan(const std::string& folder, const std::string& title, const std::string& status,
                   const std::string& body = "- [ ] task") {
    std::string dir = project_ + "/plans/" + folder;
    WriteFile(dir + "/plan.md", "---\ntitle: " + title + "\nstatus: " + status + "\n---\n# " + title + "\n");
    WriteFile(dir + "/phase-01-start.md", "---\ntitle: Start\nstatus: todo\n---\n" + body + "\n");
    return dir;
  }
  // Checks the envelope that the JSON commands share and returns only its data. The checks are
  // EXPECTs because ASSERT cannot be used in a function that returns a value; output that does not
  // parse yields a default value after the failure is recorded.
  zv::json::Value Data(const RunResult& r, const std::string& kind) {
    auto doc = zv::json::Decode(r.out);
    EXPECT_TRUE(doc.ok()) << r.out << r.err;
    if (!doc.ok()) return {};
    EXPECT_EQ(doc->Get("kind")->as_string(), kind);
    EXPECT_EQ(doc->Get("schema_version")->number_text(), "1");
    return *doc->Get("data");
  }
  // An outcome without a store_id maps to an empty string instead of being left out, so a skipped
  // folder still has a key and can be told from one that was not listed.
  std::map<std::string, std::string> StoreIDs(const zv::json::Value& data) {
    std::map<std::string, std::string> m;
    for (const auto& o : data.Get("outcomes")->as_array()) {
      const zv::json::Value* id = o.Get("store_id");
      m[o.Get("slug")->as_string()] = id ? id->as_string() : "";
    }
    return m;
  }

  ScopedHome home_;
  std::string project_;
};

TEST_F(PlanIndex, ReindexDryRunThenApplyTwiceGivesTheSameIds) {
  Plan("260101-0930-auth", "Auth", "in-progress");
  Plan("260102-1000-db", "Database", "pending");
  fs::create_directories(project_ + "/plans/templates");
  // The link target holds a plan.md of its own, so the skip expected for escape is not down to a
  // missing plan file.
  fs::create_directories(home_.home() + "/outside/escape");
  WriteFile(home_.home() + "/outside/escape/plan.md", "---\ntitle: Escape\n---\n");
  fs::create_directory_symlink(home_.home() + "/outside/escape", project_ + "/plans/escape");

  RunResult dry = Zv({"plan", "reindex"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  // One line per folder in name order, tab-separated, with an empty last column. The templates
  // folder is absent here and appears only in the verbose and JSON output.
  EXPECT_EQ(dry.out,
            "260101-0930-auth\trecognized\t\n260102-1000-db\trecognized\t\nescape\tskipped\t\n");
  RunResult verbose = Zv({"plan", "reindex", "--verbose"});
  EXPECT_NE(verbose.out.find("templates\tskipped"), std::string::npos) << "reserved folders show with --verbose";
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/plans/plans-recovery"));

  RunResult first = Zv({"plan", "reindex", "--apply", "--json"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  zv::json::Value data = Data(first, "plan.reindex");
  EXPECT_TRUE(data.Get("applied")->as_bool());
  EXPECT_EQ(data.Get("plans_dir")->as_string(), project_ + "/plans");
  auto ids = StoreIDs(data);
  // The id keeps the date and time of the folder name and drops the rest: 260101-0930-auth becomes
  // app/260101-0930. Migrate, tested below, keeps the full folder name.
  EXPECT_EQ(ids["260101-0930-auth"], "app/260101-0930");
  EXPECT_EQ(ids["260102-1000-db"], "app/260102-1000");
  EXPECT_EQ(ids["escape"], "");
  // count does not insert a key as operator[] does, so this proves that templates really was in
  // the output.
  EXPECT_EQ(ids.count("templates"), 1u) << "JSON lists every outcome";
  RunResult second = Zv({"plan", "reindex", "--apply", "--json"});
  // Comparing whole maps covers the set of folders as well as their ids, so a second apply may
  // neither renumber, add nor drop anything.
  EXPECT_EQ(StoreIDs(Data(second, "plan.reindex")), ids);

  RunResult arg = Zv({"plan", "reindex", "extra"});
  EXPECT_EQ(arg.exit_code, 1);
  EXPECT_NE(arg.err.find("unknown command \"extra\" for \"zv plan reindex\""), std::string::npos) << arg.err;
}

TEST_F(PlanIndex, MigrateWritesTombstonesAndASecondRunIsAlreadyMigrated) {
  std::string dir = Plan("260101-0930-auth", "Auth", "completed");
  RunResult missing = Zv({"plan", "migrate"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("plan migrate: --from-project-files is required to select the migration source"),
            std::string::npos);
  RunResult dry = Zv({"plan", "migrate", "--from-project-files"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, "260101-0930-auth\trecognized\t\n");
  EXPECT_FALSE(fs::exists(dir + "/.zolvane-migrated"));

  RunResult apply = Zv({"plan", "migrate", "--from-project-files", "--apply", "--json"});
  ASSERT_EQ(apply.exit_code, 0) << apply.err;
  EXPECT_EQ(StoreIDs(Data(apply, "plan.migrate"))["260101-0930-auth"], "app/260101-0930-auth");
  ASSERT_TRUE(fs::exists(dir + "/.zolvane-migrated"));
  struct stat st{};
  ::stat((dir + "/.zolvane-migrated").c_str(), &st);
  // The mask removes the file type bits and leaves the permissions, which must be owner read and
  // write only. st starts zeroed, so a failed stat would not pass.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first apply changes what the same command reports: the folder goes from recognized to
  // already-migrated.
  RunResult again = Zv({"plan", "migrate", "--from-project-files", "--apply"});
  EXPECT_EQ(again.out, "260101-0930-auth\talready-migrated\t\n");
}

TEST_F(PlanIndex, ResolveUseAndThePointer) {
  std::string dir = Plan("260101-0930-auth", "Auth", "in-progress");
  ASSERT_EQ(Zv({"plan", "reindex", "--apply"}).exit_code, 0);
  // The home is the parent of the repository, so no project context applies there. Finding nothing
  // is a normal result with exit code 0, not an error.
  RunResult none = Zv({"plan", "resolve"}, home_.home());
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "no matching plan found for the current context\n");
  RunResult none_json = Zv({"plan", "resolve", "--json"}, home_.home());
  zv::json::Value empty = Data(none_json, "plan.resolve");
  // The keys are present with a JSON null; a missing key would make Get return a null pointer
  // instead.
  EXPECT_TRUE(empty.Get("best")->is_null());
  EXPECT_TRUE(empty.Get("candidates")->is_null());

  RunResult r = Zv({"plan", "resolve", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  zv::json::Value data = Data(r, "plan.resolve");
  EXPECT_EQ(data.Get("best")->Get("id")->as_string(), "app/260101-0930");
  EXPECT_EQ(data.Get("best")->Get("dir")->as_string(), dir);
  EXPECT_EQ(data.Get("best")->Get("plan_dir")->as_string(), "plans/260101-0930-auth");
  EXPECT_EQ(data.Get("best")->Get("repo_url")->as_string(), "host.example/team/app");
  EXPECT_EQ(data.Get("candidates")->as_array()[0].Get("reason")->as_string(), "branch");

  // Run from a subfolder to show that plan_dir is relative to the worktree root, not to the
  // current folder.
  RunResult by_id = Zv({"plan", "use", "app/260101-0930", "--json"}, project_ + "/plans");
  ASSERT_EQ(by_id.exit_code, 0) << by_id.err;
  zv::json::Value used = Data(by_id, "plan.use");
  EXPECT_EQ(used.Get("plan_dir")->as_string(), "plans/260101-0930-auth");
  EXPECT_EQ(used.Get("plan_id")->as_string(), "app/260101-0930");
  const std::string pointer = project_ + "/.git/zolvane-current-plan";
  EXPECT_EQ(ReadFile(pointer), "plans/260101-0930-auth\n");
  struct stat st{};
  ::stat(pointer.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A path is accepted as well as an id, and the worktree root itself becomes a dot. This
  // overwrites the pointer, which the refusal check below relies on.
  RunResult top = Zv({"plan", "use", "."});
  EXPECT_EQ(top.out, ".\n");
  RunResult outside = Zv({"plan", "use", home_.home()});
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_NE(outside.err.find("is outside the worktree"), std::string::npos) << outside.err;
  EXPECT_EQ(ReadFile(pointer), ".\n") << "a refused pin keeps the pointer";
  RunResult unknown = Zv({"plan", "use", "app/none"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("plan use: planstore: plan not found"), std::string::npos) << unknown.err;
}

TEST_F(PlanIndex, CleanupChecksItsAgeAndADryRunWritesNothing) {
  // The empty entry stands for leaving the flag out. The others are a day unit, a number without a
  // unit and a negative age; the equals sign keeps the leading minus attached to the flag.
  for (const std::string& bad : {std::string(), std::string("30d"), std::string("30"), std::string("-1h")}) {
    std::vector<std::string> args{"plan", "cleanup"};
    if (!bad.empty()) args.push_back("--older-than=" + bad);
    RunResult r = Zv(args);
    EXPECT_EQ(r.exit_code, 2) << bad << r.err;
  }
  // This has to come before the first reindex, which creates the index in that folder.
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/plans")) << "refused before the index opens";
  Plan("260101-0930-auth", "Auth", "completed");
  ASSERT_EQ(Zv({"plan", "reindex", "--apply"}).exit_code, 0);
  // 2160 hours are 90 days, so a plan indexed a moment ago is too young to be archived.
  RunResult young = Zv({"plan", "cleanup", "--older-than", "2160h", "--json"});
  ASSERT_EQ(young.exit_code, 0) << young.err;
  zv::json::Value d = Data(young, "plan.cleanup");
  EXPECT_EQ(d.Get("older_than")->as_string(), "2160h0m0s");
  EXPECT_FALSE(d.Get("applied")->as_bool());
  EXPECT_TRUE(d.Get("archived")->as_array().empty());
  std::vector<std::string> keys;
  // Collecting the members in sequence pins the order of the keys in the output, not just their
  // presence.
  for (const auto& m : d.as_object().members()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"applied", "older_than", "cutoff", "already_archived", "archived"}));

  // With an age of zero the new plan already qualifies, so the dry run lists it.
  RunResult dry = Zv({"plan", "cleanup", "--older-than", "0s"});
  EXPECT_EQ(dry.out, "app/260101-0930\tAuth\n");
  // The reindex with --apply above did not create the recovery folder either, so its appearance
  // below comes from the cleanup that applies.
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/plans/plans-recovery"));
  RunResult apply = Zv({"plan", "cleanup", "--older-than", "0s", "--apply", "--json"});
  ASSERT_EQ(apply.exit_code, 0) << apply.err;
  zv::json::Value a = Data(apply, "plan.cleanup");
  EXPECT_EQ(a.Get("archived")->as_array()[0].Get("state")->as_string(), "archived");
  EXPECT_TRUE(fs::exists(home_.zolvane_home() + "/plans/plans-recovery"));
}

TEST_F(PlanIndex, SearchCleansQueriesAndReportsRefusals) {
  Plan("260101-0930-auth", "Token rotation", "in-progress", "- [ ] rotate signing keys");
  ASSERT_EQ(Zv({"plan", "reindex", "--apply"}).exit_code, 0);
  RunResult hit = Zv({"plan", "search", "token*", "--json"});
  ASSERT_EQ(hit.exit_code, 0) << hit.err;
  zv::json::Value rows = Data(hit, "plan.search");
  ASSERT_EQ(rows.as_array().size(), 1u);
  EXPECT_EQ(rows.as_array()[0].Get("plan_id")->as_string(), "app/260101-0930");
  EXPECT_EQ(rows.as_array()[0].Get("phase_n"), nullptr) << "a plan hit has no phase";
  // Stemmed: rotation and rotate are one term, in the title and the phase.
  EXPECT_EQ(Data(Zv({"plan", "search", "rotation", "--json"}), "plan.search").as_array().size(), 2u);
  // The word occurs only in the phase body, so the hit carries phase number 1, from
  // phase-01-start.md. rfind with position 0 returns 0 only when the line starts with the given
  // text.
  RunResult plain = Zv({"plan", "search", "signing"});
  EXPECT_EQ(plain.out.rfind("app/260101-0930\t1\t", 0), 0u) << plain.out;
  // A query made only of punctuation leaves nothing to search for and gives an empty result. Three
  // dashes are likewise taken as a query and print nothing.
  RunResult inert = Zv({"plan", "search", "***", "--json"});
  EXPECT_TRUE(Data(inert, "plan.search").as_array().empty());
  EXPECT_EQ(Zv({"plan", "search", "---"}).out, "");

  RunResult no_query = Zv({"plan", "search", "--issue", "42"});
  EXPECT_EQ(no_query.exit_code, 2);
  EXPECT_NE(no_query.err.find("issue 42 use `zv plan resolve --issue 42`"), std::string::npos) << no_query.err;
  // With --json a refusal leaves stdout empty and puts its envelope on stderr, so a reader of
  // stdout never meets an error document.
  RunResult bad_status = Zv({"plan", "search", "x", "--status", "done", "--json"});
  EXPECT_EQ(bad_status.exit_code, 2);
  EXPECT_EQ(bad_status.out, "");
  auto env = zv::json::Decode(bad_status.err);
  ASSERT_TRUE(env.ok()) << bad_status.err;
  EXPECT_EQ(env->Get("error_code")->as_string(), "validation_failed");
  EXPECT_EQ(env->Get("exit_code")->number_text(), "2");
}

TEST_F(PlanIndex, NewerIndexFailsWithTheUpgradeHint) {
  // Even without --apply this run creates plans.db, which the next step needs in order to change
  // its version.
  ASSERT_EQ(Zv({"plan", "reindex"}).exit_code, 0);
  std::string db = home_.zolvane_home() + "/plans/plans.db";
  // Sets the schema version to 4, one above the supported 3. Python's sqlite3 module is the
  // fallback when the sqlite3 shell is missing or fails.
  ASSERT_EQ(std::system(("sqlite3 '" + db + "' 'PRAGMA user_version = 4' 2>/dev/null || "
                         "python3 -c \"import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                         "c.execute('PRAGMA user_version = 4'); c.commit()\" '" + db + "'").c_str()),
            0);
  RunResult r = Zv({"plan", "search", "x", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  auto env = zv::json::Decode(r.err);
  ASSERT_TRUE(env.ok()) << r.err;
  const std::string text = env->Get("error")->as_string();
  // Only the start of the message is pinned, up to the hint; the check below looks for the line
  // naming the three database files.
  EXPECT_EQ(text.rfind("plan search: planstore: planstore: on-disk schema is newer than supported: "
                       "on-disk version 4, supported 3\nhint: this zv is older than the plan index",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\n      as a set (plans.db, plans.db-wal, plans.db-shm)"), std::string::npos);
  EXPECT_EQ(env->Get("error_code")->as_string(), "index_unusable");
  EXPECT_EQ(env->Get("exit_code")->number_text(), "1");
}

TEST_F(PlanIndex, GroupAloneShowsHelp) {
  RunResult r = Zv({"plan"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const char* sub : {"resolve", "use", "search", "cleanup", "migrate", "reindex"})
    EXPECT_NE(r.out.find(sub), std::string::npos) << sub;
}

}  // namespace
