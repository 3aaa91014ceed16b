/*
 * Checks how a checkpoint decides what to capture: which folders become roots, what a lean
 * checkpoint leaves out of them, and which files count as secrets, runtime locks or SQLite
 * databases. Most root tests set up a ScopeHome, adjust its variables or files, and then resolve
 * the roots, because resolution reads the environment at the time of the call. The resolved list
 * is then passed on to the nesting and write-set functions, the latter of which edits it in place.
 * The path, lock-name and SQLite checks work on literal names or small files and need no roots.
 */
#include "state/backups/checkpoint_scope.h"

#include <gtest/gtest.h>

#include "base/pathx/pathx.h"
#include "state/backups/checkpoint_sqlite.h"
#include "support/backups_fixture.h"

namespace zv::backups {
namespace {

using namespace zv::backups::testing;

// Secret matching ignores case and looks at whole path parts. A folder such as auth or secrets
// makes what lies below it secret, while the bare name does not match, and a longer ending as in
// settings.json.txt does not match either.
TEST(CheckpointScope, SecretBearingPathsAndLockFiles) {
  struct Case {
    const char* rel;
    bool secret;
  };
  for (Case c :
       {Case{"Settings.JSON", true}, Case{"notes/.env.local", true}, Case{"a/Secrets/b.txt", true},
        Case{"keys/server.PEM", true}, Case{"auth/token", true}, Case{".sandbox-secrets/x", true},
        Case{"x/.claude.json.backup", true}, Case{"config.toml", true}, Case{"secrets", false},
        Case{"auth", false}, Case{"notes/env", false}, Case{"settings.json.txt", false},
        Case{"a/b/readme.md", false}})
    EXPECT_EQ(IsSecretRel(c.rel), c.secret) << c.rel;

  struct Lock {
    const char* name;
    bool runtime_lock;
  };
  // Dependency lock files such as Cargo.lock and uv.lock are content to back up, so they must not
  // be taken for runtime locks. The .lock ending is matched with case, as x.LOCK shows, and a file
  // named just lock does not count.
  for (Lock l : {Lock{"index.lock", true}, Lock{"Cargo.lock", false}, Lock{"YARN.LOCK", false},
                 Lock{"x.LOCK", false}, Lock{"uv.lock", false}, Lock{"lock", false},
                 Lock{".zv-home.lock", true}})
    EXPECT_EQ(IsRuntimeLockFile(l.name), l.runtime_lock) << l.name;

  // A pattern matches its own path and what lies below it, with the boundary at a slash: cache
  // covers cache/x but not cache2/x. Case matters, and an empty pattern must match nothing, or it
  // would exclude a whole root.
  EXPECT_TRUE(RelMatches("cache", "cache"));
  EXPECT_TRUE(RelMatches("cache/x", "cache"));
  EXPECT_FALSE(RelMatches("cache2/x", "cache"));
  EXPECT_FALSE(RelMatches("Cache/x", "cache"));
  EXPECT_FALSE(RelMatches("x", ""));
}

// Test home with the runtime location variables cleared, so settings of the machine running the
// tests cannot move a root. The constructor body runs after both members are built, so its
// unsetting comes after whatever building Home does. Members are destroyed in reverse order, env
// before home.
class ScopeHome {
 public:
  ScopeHome() {
    for (const char* v : {"CODEX_HOME", "ZOLVANE_CURSOR_HOME", "DSH_HOME", "GROK_HOME",
                          "ZOLVANE_OMP_HOME", "OMP_HOME", "PI_CODING_AGENT_DIR", "ZOLVANE_PI_HOME"})
      env.Unset(v);
  }
  // Returns a pointer into the given vector, or nullptr if no root has the key. It is valid only
  // while that vector lives and is not changed.
  const CheckpointRootSpec* Find(const std::vector<CheckpointRootSpec>& roots,
                                 const std::string& key) {
    for (const CheckpointRootSpec& r : roots)
      if (r.Root.Key == key) return &r;
    return nullptr;
  }
  Home home;
  zv::testing::ScopedEnv env;
};

TEST(CheckpointScope, RuntimeHomesComeFromTheirVariables) {
  ScopeHome s;
  s.env.Set("CODEX_HOME", "   ");
  s.env.Set("ZOLVANE_CURSOR_HOME", s.home.Join("alt"));
  s.env.Set("OMP_HOME", s.home.Join("omp-a"));
  // Set along with OMP_HOME to show two things: OMP_HOME wins for rt-omp, and rt-pi does not read
  // this variable despite its name.
  s.env.Set("PI_CODING_AGENT_DIR", s.home.Join("omp-b"));
  auto roots = LocalRuntimeHomes();
  ASSERT_TRUE(roots.ok()) << roots.error().Message();
  std::vector<std::string> keys;
  for (const CheckpointRootSpec& r : *roots) keys.push_back(r.Root.Key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"rt-claude-code", "rt-codex", "rt-cursor", "rt-dsh",
                                      "rt-grok", "rt-omp", "rt-pi", "rt-claude-code-config"}));
  // Codex takes its variable as written: blanks name a folder of the
  // working folder, which the checkpoint names absolutely.
  EXPECT_EQ(s.Find(*roots, "rt-codex")->Root.Abs, *pathx::Abs("   "));
  // The variable names the parent folder, so .cursor is appended; the other variables set here
  // name the runtime home directly.
  EXPECT_EQ(s.Find(*roots, "rt-cursor")->Root.Abs, s.home.Join("alt/.cursor"));
  EXPECT_EQ(s.Find(*roots, "rt-omp")->Root.Abs, s.home.Join("omp-a"));
  EXPECT_EQ(s.Find(*roots, "rt-pi")->Root.Abs, s.home.Join(".pi/agent"));
  // The Claude config file lies directly in the user home, so its root is that whole folder,
  // narrowed by include to one file. Losing the include would widen the root to everything the
  // user has.
  const CheckpointRootSpec* cfg = s.Find(*roots, "rt-claude-code-config");
  EXPECT_EQ(cfg->Root.Abs, s.home.path());
  EXPECT_EQ(cfg->include, std::vector<std::string>{".claude.json"});
  EXPECT_EQ(cfg->Root.Kind, "file");
  const CheckpointRootSpec* codex = s.Find(*roots, "rt-codex");
  EXPECT_TRUE(codex->leanExcludeSQLite);
  EXPECT_EQ(codex->leanExclude.size(), 15u);
  EXPECT_EQ(codex->Root.RestoreMode, "overlay");
}

// Each runtime home's variables in the order they win, and the exact
// list a lean checkpoint leaves out of it.
TEST(CheckpointScope, EachRuntimeHomeAndWhatALeanCheckpointLeavesOut) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;  // relative to the user home
    std::string key;
    std::string home;  // relative to the user home
    std::vector<std::string> lean;
  };
  const std::vector<std::string> claude_lean = {
      "projects",     "sessions",    "session-env", "session-states",  "shell-snapshots",
      "file-history", "todos",       "telemetry",   "statsig",         "cache",
      "backups",      "downloads",   "usage-data",  "chrome-devtools", "debug",
      "logs",         "paste-cache", "ide",         "history.jsonl",   "stats-cache.json"};
  const std::vector<std::string> codex_lean = {
      "sessions", "archived_sessions", "log", "cache", ".tmp", "tmp", "sqlite", "history.jsonl",
      "session_index.jsonl", "dictation-history", "transcription-history.jsonl",
      "generated_images", "worktrees", "models_cache.json", "backups"};
  const std::vector<std::string> cursor_lean = {"chats",      "projects",    "logs",
                                                "extensions", "ai-tracking", "cache"};
  const std::vector<std::string> dsh_lean = {"sessions", "logs", "cache", "history"};
  const std::vector<std::string> agent_lean = {"sessions", "logs", "cache"};
  // Rows with two variables pin the precedence for rt-omp: ZOLVANE_OMP_HOME beats OMP_HOME, which
  // beats PI_CODING_AGENT_DIR. Rows without variables pin the default folder.
  const std::vector<Case> cases = {
      {{}, "rt-claude-code", ".claude", claude_lean},
      {{}, "rt-codex", ".codex", codex_lean},
      {{{"CODEX_HOME", "cx"}}, "rt-codex", "cx", codex_lean},
      {{}, "rt-cursor", ".cursor", cursor_lean},
      {{{"ZOLVANE_CURSOR_HOME", "cu"}}, "rt-cursor", "cu/.cursor", cursor_lean},
      {{}, "rt-dsh", ".dsh", dsh_lean},
      {{{"DSH_HOME", "d"}}, "rt-dsh", "d", dsh_lean},
      {{}, "rt-grok", ".grok", dsh_lean},
      {{{"GROK_HOME", "g"}}, "rt-grok", "g", dsh_lean},
      {{}, "rt-omp", ".omp/agent", agent_lean},
      {{{"PI_CODING_AGENT_DIR", "p"}}, "rt-omp", "p", agent_lean},
      {{{"OMP_HOME", "o"}, {"PI_CODING_AGENT_DIR", "p"}}, "rt-omp", "o", agent_lean},
      {{{"ZOLVANE_OMP_HOME", "z"}, {"OMP_HOME", "o"}}, "rt-omp", "z", agent_lean},
      {{}, "rt-pi", ".pi/agent", agent_lean},
      {{{"PI_CODING_AGENT_DIR", "p"}}, "rt-pi", ".pi/agent", agent_lean},
      {{{"ZOLVANE_PI_HOME", "zp"}}, "rt-pi", "zp", agent_lean},
  };
  for (const Case& c : cases) {
    // A new ScopeHome for each row clears the variables again, so a value set by one row cannot
    // decide the next.
    ScopeHome s;
    std::string trace = c.key;
    for (const auto& [name, value] : c.env) {
      s.env.Set(name, s.home.Join(value));
      trace += std::string(" ") + name;
    }
    SCOPED_TRACE(trace);
    auto roots = LocalRuntimeHomes();
    ASSERT_TRUE(roots.ok()) << roots.error().Message();
    const CheckpointRootSpec* r = s.Find(*roots, c.key);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Root.Abs, s.home.Join(c.home));
    EXPECT_EQ(r->Root.Kind, "runtime-home");
    // The runtime name is the key without its "rt-" prefix, so rt-codex gives codex.
    EXPECT_EQ(r->Root.Runtime, c.key.substr(3));
    EXPECT_EQ(r->leanExclude, c.lean);
    EXPECT_TRUE(r->leanExcludeSQLite);
  }
}

TEST(CheckpointScope, OtherVendorsPluginCachesAreLeanExclusions) {
  ScopeHome s;
  WriteFile(s.home.claude() + "/plugins/cache/Zolvane-Local/x", "ours");
  WriteFile(s.home.claude() + "/plugins/cache/acme/x", "theirs");
  WriteFile(s.home.claude() + "/plugins/cache/loose-file", "theirs");
  // A loose file in the cache folder is listed like a vendor folder, while Zolvane-Local is left
  // out of the list and so stays in a lean checkpoint. A missing Claude home gives an empty list,
  // not a failure.
  EXPECT_EQ(ClaudeThirdPartyPluginCaches(s.home.claude()),
            (std::vector<std::string>{"plugins/cache/acme", "plugins/cache/loose-file"}));
  EXPECT_TRUE(ClaudeThirdPartyPluginCaches(s.home.Join("nowhere")).empty());
  auto roots = LocalRuntimeHomes();
  const CheckpointRootSpec* claude = s.Find(*roots, "rt-claude-code");
  // The 20 fixed Claude exclusions come first and the two found caches are appended, so acme sits
  // at index 20. Adding a fixed entry shifts both numbers.
  ASSERT_EQ(claude->leanExclude.size(), 22u);
  EXPECT_EQ(claude->leanExclude[20], "plugins/cache/acme");
}

TEST(CheckpointScope, ProjectsAreDeduplicatedAndNestedRootsExcluded) {
  ScopeHome s;
  const std::string proj = s.home.Join("work/p");
  WriteFile(proj + "/AGENTS.md", "a");
  WriteFile(s.home.zolvane() + "/projects.json",
            "{\"version\":1,\"projects\":[{\"name\":\"p\",\"dir\":\"" + proj +
                "\",\"registered_at\":\"\",\"updated_at\":\"\"}]}");
  CheckpointOptions o;
  // The trailing slash must not create a second root, and a relative path is dropped without
  // failing the call. The folder is also registered in projects.json, which gives a third spelling
  // of the same project.
  o.Projects = {proj, proj + "/", "relative/dir", s.home.claude()};
  auto roots = ResolveCheckpointRoots(Bg(), o);
  ASSERT_TRUE(roots.ok()) << roots.error().Message();
  std::vector<std::string> projects;
  for (const CheckpointRootSpec& r : *roots)
    if (r.Root.Kind == "project") projects.push_back(r.Root.Abs);
  // The explicit and the registered spelling of one folder give one root; a
  // project equal to a runtime home keeps both (other key and includes).
  EXPECT_EQ(projects, (std::vector<std::string>{proj, s.home.claude()}));
  EXPECT_EQ((*roots)[0].Root.Key, "zolvane-home");
  EXPECT_EQ((*roots)[0].Root.Preserved, std::vector<std::string>{"auth"});
  // This refers into the list that is replaced further down, so its checks have to come before
  // that assignment. The key is "project-" plus 12 more characters, 20 in all.
  const CheckpointRootSpec& last = roots->back();
  EXPECT_EQ(last.Root.Key.size(), 20u);
  EXPECT_EQ(last.Root.Key.substr(0, 8), "project-");

  // A runtime home inside the product home is captured once, under its own root.
  s.env.Set("CODEX_HOME", s.home.zolvane() + "/runtimes/codex");
  roots = ResolveCheckpointRoots(Bg(), {.SkipRegisteredProjects = true});
  ASSERT_TRUE(roots.ok());
  // The result is relative to the outer root, the form in which exclusions are matched.
  EXPECT_EQ(NestedRootRels(*roots, (*roots)[0]), std::vector<std::string>{"runtimes/codex"});
}

TEST(CheckpointScope, WriteSetWidensOnlyLeanExclusions) {
  ScopeHome s;
  auto roots = ResolveCheckpointRoots(Bg(), {.SkipRegisteredProjects = true});
  ASSERT_TRUE(roots.ok());
  const std::string z = s.home.zolvane();
  // Both log files fall under the one exclusion logs, so it is reported once. The backups path,
  // the root itself and the relative path widen nothing and, with strict off, raise no error.
  auto widened = ApplyWriteSet(
      *roots, {z + "/logs/today.log", z + "/logs/other.log", z + "/backups/x", z, "rel/x"}, false);
  ASSERT_TRUE(widened.ok());
  EXPECT_EQ(widened->size(), 1u);
  EXPECT_EQ((*widened)["zolvane-home"], std::vector<std::string>{"logs"});
  // Widening also edits the roots passed in: logs is gone from the lean exclusions, so the files
  // about to be written get captured.
  const auto& lean = (*roots)[0].leanExclude;
  EXPECT_EQ(std::find(lean.begin(), lean.end(), "logs"), lean.end());

  // Resolved anew because the call above has already changed the first list. In strict mode a
  // write under the excluded cache folder fails instead of widening the root.
  auto fresh = ResolveCheckpointRoots(Bg(), {.SkipRegisteredProjects = true});
  auto strict = ApplyWriteSet(*fresh, {z + "/cache/x"}, true);
  ASSERT_FALSE(strict.ok());
  const CheckpointError* ce = AsCheckpointError(strict.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Code, "checkpoint.excluded_write");
  EXPECT_EQ(ce->Remediation,
            std::vector<std::string>{
                "Re-run with --backup-sessions so the checkpoint includes session history."});
}

TEST(CheckpointSQLite, DetectionAndConnectionString) {
  Home home;
  struct Sidecar {
    const char* name;
    bool sidecar;
  };
  // The part before -wal, -shm or -journal must itself end like a database name, so state.db-wal
  // counts and notes-wal does not. Case is ignored.
  for (Sidecar c : {Sidecar{"state.db-wal", true}, Sidecar{"STATE.SQLITE-SHM", true},
                    Sidecar{"x.db3-journal", true}, Sidecar{"notes-wal", false},
                    Sidecar{"x.db.bak", false}, Sidecar{"x.db", false}})
    EXPECT_EQ(IsSQLiteSidecar(c.name), c.sidecar) << c.name;

  // The explicit length keeps the zero byte that ends the 16-byte SQLite header; without it the
  // string would stop after 15 bytes.
  const std::string header("SQLite format 3\0", 16);
  WriteFile(home.Join("notes.txt"), header + "rest");
  WriteFile(home.Join("DATA.DB"), header + "rest");
  WriteFile(home.Join("short.db"), "SQLite");
  WriteFile(home.Join("other.db"), std::string(32, 'x'));
  // Both the file name and the header must fit. notes.txt has the header but not the extension,
  // other.db the reverse, and short.db is too small to hold the header. A missing file gives
  // false.
  EXPECT_FALSE(LooksLikeSQLite(home.Join("notes.txt")));
  EXPECT_TRUE(LooksLikeSQLite(home.Join("DATA.DB")));
  EXPECT_FALSE(LooksLikeSQLite(home.Join("short.db")));
  EXPECT_FALSE(LooksLikeSQLite(home.Join("other.db")));
  EXPECT_FALSE(LooksLikeSQLite(home.Join("missing.db")));

  // The flag adds mode=ro. The path keeps its slashes while the space becomes %20, and the timeout
  // of 5000 milliseconds has its parentheses escaped as %28 and %29.
  EXPECT_EQ(SqliteReadURI("/a b/x.db", true),
            "file:/a%20b/x.db?_pragma=busy_timeout%285000%29&mode=ro");
  // Backslashes become slashes, and a slash is put before the drive letter so that C: is read as
  // part of the path.
  EXPECT_EQ(SqliteReadURI("C:\\Users\\x.db", false),
            "file:/C:/Users/x.db?_pragma=busy_timeout%285000%29");
}

}  // namespace
}  // namespace zv::backups
