/*
 * Tests project lookup, the projects API and the project config API over a temporary home and a
 * made-up Claude session folder. Projects come from two sources, the registry and the working
 * folders named in session files. Activity inside a registered project is counted there, and other
 * existing folders are listed as discovered. Calls go straight to the bound methods with JSON
 * arguments, without a Dispatcher. The fixture holds the clock and the activity roots that the
 * session scan depends on, so tests can age its cache without waiting. The last test checks the
 * JSON form of a detection on its own.
 */
#include "gui/api/projects.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/projects/ownership.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

// Takes the handler from the method table by name, so the argument checks of the binding are
// tested too, such as "argument 1 must be an object".
Result<json::Value> Call(const BoundObject& o, const std::string& method, json::Array args) {
  return o.Methods.at(method)(args);
}

// An empty string means the call succeeded.
std::string Err(const BoundObject& o, const std::string& method, json::Array args) {
  Result<json::Value> r = Call(o, method, args);
  return r.ok() ? "" : r.error().Message();
}

// Project roots stop at the test's home, as they stop at the user's.
struct ActivityHome {
  // The setting is shared by the whole process. The value replaced on construction is kept here
  // and put back by the destructor, so one test's home does not leak into the next.
  std::optional<std::string> old;
  explicit ActivityHome(const std::string& home) : old(projects::SwapActivityHomeForTest(home)) {}
  ~ActivityHome() { projects::SwapActivityHomeForTest(old); }
};

// Writes a session of one JSON line. The tests use slugs such as "a" that do not spell a path, so
// the folder is taken from cwd. cwd is pasted in without escaping and must hold no quotes or
// backslashes.
void ClaudeSession(const std::string& claude, const std::string& slug, const std::string& id,
                   const std::string& cwd) {
  WriteFile(claude + "/projects/" + slug + "/" + id + ".jsonl",
            "{\"type\":\"user\",\"cwd\":\"" + cwd + "\"}\n");
}

TEST(LookupProjectByName, OneSetOfErrors) {
  testing::ScopedHome home;
  const std::string h = home.zolvane_home();
  const ctx::Context bg = ctx::Context::Background();
  // Two folders named app make that name ambiguous, while solo stays unique.
  for (const char* dir : {"/x/app", "/y/app", "/z/solo"}) {
    fs::create_directories(home.home() + dir);
    ASSERT_FALSE(projectregistry::AddFrom(bg, h, home.home() + dir));
  }
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"", "projects: invalid project name"},
      {"..", "projects: invalid project name"},
      {"a/b", "projects: invalid project name"},
      {std::string(256, 'n'), "projects: invalid project name"},
      {"nowhere", "projects: project not found"},
      {"app", "projectregistry: ambiguous project name"},
      {"Solo", "projects: project not found"},  // names match exactly
      {"solo", ""},
  };
  for (const Case& c : cases) {
    Result<projectregistry::Entry> e = LookupProjectByName(bg, h, c.name);
    EXPECT_EQ(e.ok() ? "" : e.error().Message(), c.error) << c.name;
  }
  // A home where nothing was registered gives the ordinary not-found error, not one about a
  // missing registry.
  testing::ScopedHome empty;
  EXPECT_EQ(LookupProjectByName(bg, empty.zolvane_home(), "solo").error().Message(),
            "projects: project not found");
}

// Gives the tests a Git repository at code/app, an empty Claude home and a Projects object without
// a folder dialog. app_ is not registered until a test calls Register or AddProject, so tests
// choose whether activity has a registered project to join.
class ProjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves links in the temporary path, because replies are compared with these strings
    // character by character.
    root_ = fs::canonical(home_.home()).string();
    code_ = root_ + "/code";
    app_ = code_ + "/app";
    // The .git folder is what makes app_ a repository root, so work in app_/src can be traced back
    // to it.
    fs::create_directories(app_ + "/.git");
    fs::create_directories(app_ + "/src");
    claude_ = root_ + "/claude";
    projects_ = std::make_shared<Projects>(home_.zolvane_home(), ctx::Context::Background(),
                                           nullptr);
    projects::ActivityRoots roots;
    // Points the scan at the made-up sessions.
    roots.ClaudeHome = claude_;
    projects_->SetActivityRoots(roots);
    // The lambda reads now_ on every call, so a test moves time by adding to now_. It holds this,
    // so projects_ must not outlive the fixture.
    projects_->SetClock([this] { return now_; });
    api_ = NewProjectsAPI(projects_);
  }
  // ASSERT leaves just this helper on failure; the calling test goes on.
  void Register(const std::string& dir) {
    ASSERT_FALSE(projectregistry::AddFrom(ctx::Context::Background(), home_.zolvane_home(), dir));
  }
  // Members are destroyed in reverse order: the API and Projects go first, then the clock value
  // and the home override, and the temporary home last. Keep home_ at the top.
  testing::ScopedHome home_;
  std::string root_, code_, app_, claude_;
  // Names a folder that is neither root_ nor above it, so the home boundary does not fall within
  // the test's own tree.
  ActivityHome seam_{"/nonexistent-home"};
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  std::shared_ptr<Projects> projects_;
  std::shared_ptr<BoundObject> api_;
};

TEST_F(ProjectsTest, ActivityMergesIntoRegisteredProjectsAndRevealsTheRest) {
  Register(app_);
  const std::string loose = code_ + "/loose";
  const std::string lib = code_ + "/lib";
  fs::create_directories(loose);
  fs::create_directories(lib + "/.git");
  fs::create_directories(lib + "/inner/.git");
  ClaudeSession(claude_, "a", "s1", app_ + "/src");  // inside the registered repository
  ClaudeSession(claude_, "a", "s2", app_);
  ClaudeSession(claude_, "b", "s3", loose);
  ClaudeSession(claude_, "c", "s4", code_ + "/gone");  // no such folder: skipped
  ClaudeSession(claude_, "d", "s5", code_);            // holds the registered app: hidden
  ClaudeSession(claude_, "e", "s6", lib);              // a repository stays
  ClaudeSession(claude_, "f", "s7", lib + "/inner");   // so does one inside it

  // app_ gets two sessions: s2 ran in it and s1 in its src folder, which is counted for the
  // repository.
  Result<json::Value> listed = Call(*api_, "ListProjects", {});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->as_array().size(), 1u) << json::Compact(*listed);
  const json::Value& reg = listed->as_array()[0];
  EXPECT_EQ(reg.GetString("dir"), app_);
  EXPECT_FALSE(reg.Get("discovered")->as_bool());
  EXPECT_EQ(json::Compact(*reg.Get("sessionCount")), "2");
  EXPECT_EQ(reg.Get("activityRuntimes")->At(0)->GetString("runtime"), "claude-code");
  // Nothing has been tracked in app_, so being registered does not by itself give it a manifest.
  EXPECT_EQ(reg.GetString("manifestStatus"), "missing");
  EXPECT_NE(reg.GetString("registeredAt"), "");

  Result<json::Value> found = Call(*api_, "ListDiscoveredProjects", {});
  ASSERT_TRUE(found.ok());
  std::vector<std::string> dirs;
  for (const json::Value& d : found->as_array()) {
    dirs.push_back(d.GetString("dir"));
    EXPECT_TRUE(d.Get("discovered")->as_bool());
    EXPECT_EQ(d.GetString("manifestStatus"), "missing");
    // An empty registeredAt goes with discovered being true; the registered project above has a
    // time.
    EXPECT_EQ(d.GetString("registeredAt"), "");
    EXPECT_EQ(json::Compact(*d.Get("sessionCount")), "1");
  }
  // The order of discovered projects is left open, so the folders are sorted before comparing.
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{lib, lib + "/inner", loose}));
}

TEST_F(ProjectsTest, AWorktreeOfARegisteredRepositoryMergesIntoIt) {
  Register(app_);
  // A linked worktree outside the repository: its .git file points into the
  // repository's worktrees folder.
  const std::string wt = code_ + "/app-feature";
  // Both ends of the worktree are needed: this folder inside the repository and the .git file that
  // names it. Together they tie app-feature to app although the two are siblings.
  fs::create_directories(app_ + "/.git/worktrees/app-feature");
  WriteFile(wt + "/.git", "gitdir: " + app_ + "/.git/worktrees/app-feature\n");
  // And one an agent keeps inside the repository.
  const std::string agent_wt = app_ + "/.claude/worktrees/fix";
  // This one gets no .git file of its own, so it is joined to app by lying inside it.
  fs::create_directories(agent_wt);
  ClaudeSession(claude_, "a", "s1", wt);
  ClaudeSession(claude_, "b", "s2", agent_wt);
  ClaudeSession(claude_, "c", "s3", wt + "/src");

  Result<json::Value> listed = Call(*api_, "ListProjects", {});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->as_array().size(), 1u);
  // Three sessions: the linked worktree, the src folder inside it and the agent's worktree. The
  // src folder need not exist under the worktree for its session to count.
  EXPECT_EQ(json::Compact(*listed->as_array()[0].Get("sessionCount")), "3")
      << json::Compact(*listed);
  // A worktree that was merged must not show up a second time as a discovered project.
  EXPECT_EQ(json::Compact(*Call(*api_, "ListDiscoveredProjects", {})), "[]");
}

TEST_F(ProjectsTest, TheSessionScanIsReusedForThirtySeconds) {
  const std::string one = code_ + "/one", two = code_ + "/two";
  fs::create_directories(one);
  fs::create_directories(two);
  ClaudeSession(claude_, "a", "s1", one);
  // This first call scans the session files and starts the thirty seconds.
  EXPECT_EQ(Call(*api_, "ListDiscoveredProjects", {})->as_array().size(), 1u);
  ClaudeSession(claude_, "b", "s2", two);
  // The second session is already on disk, but at 29 seconds the old scan still answers with one
  // project.
  now_ += std::chrono::seconds(29);
  EXPECT_EQ(Call(*api_, "ListDiscoveredProjects", {})->as_array().size(), 1u);
  // Now 31 seconds after the scan, so the files are read again. The call at 29 seconds did not
  // extend the period, or the scan would be only 2 seconds old here.
  now_ += std::chrono::seconds(2);
  EXPECT_EQ(Call(*api_, "ListDiscoveredProjects", {})->as_array().size(), 2u);
  // New roots drop the cache at once.
  ClaudeSession(claude_, "c", "s3", code_ + "/one");
  // The clock is not moved, so an empty list shows that the earlier result was dropped; a kept
  // scan would still give two projects.
  projects_->SetActivityRoots(std::nullopt);
  EXPECT_EQ(json::Compact(*Call(*api_, "ListDiscoveredProjects", {})), "[]");
}

TEST_F(ProjectsTest, AddRemoveAndGet) {
  EXPECT_EQ(json::Compact(*Call(*api_, "ListProjects", {})), "[]");
  WriteFile(code_ + "/file", "x");
  // error is matched as a prefix, since the text after "stat path: " depends on the system.
  struct Case {
    json::Value req;
    std::string error;
  } cases[] = {
      {json::Object{{"path", app_}, {"alias", "nick"}}, "projects: alias is not supported yet"},
      {json::Object{{"path", code_ + "/file"}}, "projects: path is not a directory"},
      {json::Object{{"path", code_ + "/none"}}, "projects: stat path: "},
      {json::Value("x"), "AddProject: argument 1 must be an object"},
  };
  for (const Case& c : cases) {
    std::string err = Err(*api_, "AddProject", {c.req});
    EXPECT_TRUE(err.starts_with(c.error) && !err.empty()) << err;
  }
  EXPECT_EQ(json::Compact(*Call(*api_, "ListProjects", {})), "[]") << "nothing was registered";

  Result<json::Value> added = Call(*api_, "AddProject", {json::Object{{"path", app_}}});
  ASSERT_TRUE(added.ok()) << added.error().Message();
  EXPECT_EQ(added->GetString("name"), "app");
  // The reply to an add has null here, where a listed project with sessions has an array.
  EXPECT_TRUE(added->Get("activityRuntimes")->is_null());
  // The trailing slash is dropped before comparing, and adding a known folder again succeeds
  // without a second entry.
  ASSERT_TRUE(Call(*api_, "AddProject", {json::Object{{"path", app_ + "/"}}}).ok());
  EXPECT_EQ(Call(*api_, "ListProjects", {})->as_array().size(), 1u);

  Result<json::Value> got = Call(*api_, "GetProject", {"app"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->GetString("dir"), app_);
  EXPECT_TRUE(got->Get("exists")->as_bool());
  EXPECT_EQ(json::Compact(*got->Get("manifestFiles")), "[]");

  auto config = NewProjectConfigAPI(home_.zolvane_home());
  // Without a manifest the config is still a full object: an empty file list, empty raw text and
  // schema version 1.
  Result<json::Value> cfg = Call(*config, "GetProjectConfig", {"app"});
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(json::Compact(*cfg), "{\"name\":\"app\",\"dir\":\"" + app_ +
                                     "\",\"manifestFiles\":[],\"rawJson\":\"\",\"schemaVersion\":1}");

  // A malformed name is reported as invalid, not as unknown, the same split that
  // LookupProjectByName makes.
  for (const char* bad : {"..", "", "a/b"}) {
    EXPECT_EQ(Err(*api_, "RemoveProject", {bad}), "projects: invalid project name") << bad;
  }
  EXPECT_EQ(Err(*api_, "RemoveProject", {"other"}), "projects: project not found");
  ASSERT_EQ(Err(*api_, "RemoveProject", {"app"}), "");
  EXPECT_EQ(json::Compact(*Call(*api_, "ListProjects", {})), "[]");
  EXPECT_TRUE(fs::exists(app_ + "/.git")) << "only the registry entry goes";
  EXPECT_EQ(Err(*api_, "GetProject", {"app"}), "projects: project not found");
}

TEST_F(ProjectsTest, TheFolderDialogIsOptionalAndItsAnswerChecked) {
  // The fixture has no dialog, so the answer is an empty string and not an error, and the start
  // folder is not returned as if it had been chosen.
  EXPECT_EQ(json::Compact(*Call(*api_, "SelectProjectFolder", {app_})), "\"\"");
  std::string started;
  // The callback stands for the dialog. It notes the start folder and chooses its src folder, so
  // the test sees both what was passed in and what came back.
  auto with = std::make_shared<Projects>(home_.zolvane_home(), ctx::Context::Background(),
                                         [&](const ctx::Context&, const std::string& start) {
                                           started = start;
                                           return Result<std::string>(start + "/src");
                                         });
  auto api = NewProjectsAPI(with);
  EXPECT_EQ(json::Compact(*Call(*api, "SelectProjectFolder", {app_})), "\"" + app_ + "/src\"");
  EXPECT_EQ(started, app_);
  // The dialog gives the same answer as before, but the folder is gone, so the error comes from
  // checking the answer.
  fs::remove_all(app_ + "/src");
  EXPECT_EQ(Err(*api, "SelectProjectFolder", {app_}),
            "projects: chosen path is not a folder: " + app_ + "/src");
}

TEST_F(ProjectsTest, TheManifestShowsAsListAndRawJSON) {
  Register(app_);
  const ctx::Context bg = ctx::Context::Background();
  // Opens the tracker for app_ before a file is tracked, which is the state the first config call
  // reads.
  auto tracker = projects::New(bg, app_, "app", "zv");
  ASSERT_TRUE(tracker.ok()) << tracker.error().Message();
  auto config = NewProjectConfigAPI(home_.zolvane_home());
  Result<json::Value> none = Call(*config, "GetProjectConfig", {"app"});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(json::Compact(*none->Get("manifestFiles")), "[]");
  EXPECT_EQ(none->GetString("rawJson"), "") << "a manifest of no files gives no raw text";

  WriteFile(app_ + "/src/tool.sh", "echo hi\n");
  // The path is relative to the project root, and the manifest returns it unchanged as relPath.
  ASSERT_FALSE((*tracker)->Track(bg, "src/tool.sh", 0644));
  Result<json::Value> cfg = Call(*config, "GetProjectConfig", {"app"});
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const json::Value* file = cfg->Get("manifestFiles")->At(0);
  ASSERT_NE(file, nullptr) << json::Compact(*cfg);
  EXPECT_EQ(file->GetString("relPath"), "src/tool.sh");
  // A SHA-256 digest is 32 bytes, so its hexadecimal form has 64 characters.
  EXPECT_EQ(file->GetString("sha256").size(), 64u);
  const std::string raw = cfg->GetString("rawJson");
  // Fixes the layout of the raw text: two-space indentation, projectName before dir, and no
  // newline at the end.
  EXPECT_TRUE(raw.starts_with("{\n  \"projectName\": \"app\",\n  \"dir\": ")) << raw;
  EXPECT_FALSE(raw.ends_with("\n"));
  auto decoded = json::Decode(raw);
  ASSERT_TRUE(decoded.ok());
  // The raw text and the list must describe the same files. Decoding first makes this a comparison
  // of values, free of layout.
  EXPECT_EQ(*decoded->Get("files"), *cfg->Get("manifestFiles"));

  Result<json::Value> got = Call(*api_, "GetProject", {"app"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got->Get("manifestFiles"), *cfg->Get("manifestFiles"));
  Result<json::Value> listed = Call(*api_, "ListProjects", {});
  // One tracked file turns the status from missing to ok and the count to 1.
  EXPECT_EQ(listed->At(0)->GetString("manifestStatus"), "ok");
  EXPECT_EQ(json::Compact(*listed->At(0)->Get("trackedFiles")), "1");
}

// The window and the dashboard are sent the same detection, member for
// member; only the case of the members' names differs, and an empty path
// is left out.
TEST(ProjectDetection, InBothKeyCases) {
  projects::Detection d;
  d.KitIDs = {"demo"};
  // The second surface sets only its runtime. Its two empty paths must vanish from the JSON in
  // both key cases, leaving {"runtime":"codex"}.
  d.Surfaces = {{.Runtime = "claude-code", .SettingsPath = ".claude/settings.json",
                 .InstallPath = ".claude/skills"},
                {.Runtime = "codex"}};
  d.Installs = {{.KitID = "demo", .Runtime = "codex", .Path = ".codex/skills/demo"}};
  struct Case {
    strutil::KeyCase keys;
    std::string surfaces, installs;
  };
  const Case cases[] = {
      {strutil::KeyCase::kCamel,
       R"([{"runtime":"claude-code","settingsPath":".claude/settings.json",)"
       R"("installPath":".claude/skills"},{"runtime":"codex"}])",
       R"([{"kitId":"demo","runtime":"codex","path":".codex/skills/demo"}])"},
      {strutil::KeyCase::kSnake,
       R"([{"runtime":"claude-code","settings_path":".claude/settings.json",)"
       R"("install_path":".claude/skills"},{"runtime":"codex"}])",
       R"([{"kit_id":"demo","runtime":"codex","path":".codex/skills/demo"}])"},
  };
  // Only member names follow the key case: kitId becomes kit_id, while values such as claude-code
  // stay as they are.
  for (const Case& c : cases) {
    EXPECT_EQ(json::Compact(DetectionSurfaces(d, c.keys)), c.surfaces);
    EXPECT_EQ(json::Compact(DetectionInstalls(d, c.keys)), c.installs);
  }
  // A plain list of ids has no member names, so this function takes no key case.
  EXPECT_EQ(json::Compact(DetectionKits(d)), R"(["demo"])");
}

}  // namespace
}  // namespace zv::api
