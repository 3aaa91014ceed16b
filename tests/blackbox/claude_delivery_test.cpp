// Black-box tests of what Claude Code itself loads and runs after `zv kit
// install`, in each of the four delivery modes (project native, user
// native, user plugin, project plugin): the pinned claude program starts a
// session against a loopback stand-in of the Messages API, its init message
// lists what it loaded, the hooks of the kit log every run to a file, and
// the stand-in keeps the prompts it was sent. Runs only where
// ZV_TEST_CLAUDE_BIN names the program.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/json/json.h"
#include "install/installtxn/exact.h"
#include "support/claude_session.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ClaudeSession;
using zv::testing::ClaudeSessionOptions;
using zv::testing::MessagesStandin;
using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

void WriteExecutable(const std::string& path, const std::string& content) {
  WriteFile(path, content);
  ::chmod(path.c_str(), 0755);
}

// The hook manifest of the rich kit: hooks on five events, two matchers on
// one of them, node scripts with arguments, shell scripts with arguments in
// the command, both spellings of the plugin root, and a script of the kit's
// scripts/ export.
std::string RichHooks(const std::string& fast_flag) {
  return "{\"hooks\":{"
         "\"SessionStart\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"node\","
         "\"args\":[\"${CLAUDE_PLUGIN_ROOT}/hooks/log.cjs\",\"SessionStart\"]}]}],"
         "\"UserPromptSubmit\":[{\"hooks\":[{\"type\":\"command\","
         "\"command\":\"${CLAUDE_PLUGIN_ROOT}/scripts/tool.sh prompt\"}]}],"
         "\"PreToolUse\":[{\"matcher\":\"Bash\",\"hooks\":[{\"type\":\"command\","
         "\"command\":\"${CLAUDE_PLUGIN_ROOT}/hooks/check.sh " + fast_flag + "\"}]},"
         "{\"matcher\":\"Read\",\"hooks\":[{\"type\":\"command\",\"command\":\"node\","
         "\"args\":[\"${CLAUDE_PLUGIN_ROOT}/hooks/log.cjs\",\"PreToolUse-Read\"]}]}],"
         "\"PostToolUse\":[{\"matcher\":\"Bash\",\"hooks\":[{\"type\":\"command\","
         "\"command\":\"$CLAUDE_PLUGIN_ROOT/hooks/check.sh post\"}]}],"
         "\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"node\","
         "\"args\":[\"${CLAUDE_PLUGIN_ROOT}/hooks/log.cjs\",\"Stop\"]}]}]"
         "}}";
}

// A kit with a skill and its executable helper, two agents, a command whose
// body runs a kit script, a rule, an output style, a status line and hooks.
void WriteRichKit(const std::string& kits, const std::string& fast_flag = "--fast") {
  const std::string k = kits + "/rich";
  WriteFile(k + "/kit.yaml",
            "name: rich\nversion: \"1.0.0\"\ndescription: rich kit\nexports:\n"
            "  skills:\n    - {path: skills/probe/, name: probe}\n"
            "  agents:\n    - {path: agents/helper.md}\n"
            "  commands:\n    - {path: commands/ship.md}\n"
            "  rules:\n    - {path: rules/style.md}\n"
            "  output-styles:\n    - {path: output-styles/terse.md}\n"
            "  hooks:\n    - {path: hooks/hooks.json}\n    - {path: hooks/log.cjs}\n"
            "    - {path: hooks/check.sh}\n"
            "  scripts:\n    - {path: scripts/tool.sh}\n"
            "  statusline:\n    - {path: statusline/line.cjs}\n");
  WriteFile(k + "/skills/probe/SKILL.md",
            "---\nname: probe\ndescription: Probes the helper script\n---\n"
            "Run `${CLAUDE_PLUGIN_ROOT}/skills/probe/scripts/helper.sh`.\n");
  WriteExecutable(k + "/skills/probe/scripts/helper.sh", "#!/bin/sh\necho helper-ok\n");
  WriteFile(k + "/agents/helper.md",
            "---\nname: helper\ndescription: Helps with chores\n---\nHelp the user.\n");
  WriteFile(k + "/commands/ship.md",
            "---\ndescription: Ships it\n---\nShip: !`\"${CLAUDE_PLUGIN_ROOT}/scripts/tool.sh\" "
            "ship`\n");
  WriteFile(k + "/rules/style.md", "RULE-MARKER-7731: keep lines short.\n");
  WriteFile(k + "/output-styles/terse.md",
            "---\nname: terse\ndescription: Terse answers\n---\nSTYLE-MARKER-4410 answer "
            "briefly.\n");
  WriteFile(k + "/hooks/hooks.json", RichHooks(fast_flag));
  WriteFile(k + "/hooks/log.cjs",
            "require('fs').appendFileSync(process.env.ZV_HOOK_LOG, 'log ' + "
            "process.argv.slice(2).join(' ') + '\\n');\n");
  WriteExecutable(k + "/hooks/check.sh", "#!/bin/sh\necho \"check $*\" >> \"$ZV_HOOK_LOG\"\n");
  WriteExecutable(k + "/scripts/tool.sh", "#!/bin/sh\necho \"tool $*\" >> \"$ZV_HOOK_LOG\"\n");
  WriteFile(k + "/statusline/line.cjs", "console.log('rich-status');\n");
}

struct Mode {
  const char* name;
  bool global;
  bool plugin;
};

const Mode kModes[] = {
    {"project native", false, false},
    {"user native", true, false},
    {"user plugin", true, true},
    {"project plugin", false, true},
};

class ClaudeDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    claude_ = zv::testing::PinnedClaudeProgram();
    if (claude_.empty()) GTEST_SKIP() << "ZV_TEST_CLAUDE_BIN is not set";
    proj_ = work_.Join("proj");
    kits_ = work_.Join("kits");
    fs::create_directories(proj_);
    Git({"init", "-q"});
    WriteRichKit(kits_);
    zv::testing::TrustClaudeProject(home_.home(), proj_);
  }

  RunOptions ZvOptions() const {
    RunOptions o;
    o.cwd = proj_;
    const char* path = std::getenv("PATH");
    o.env["PATH"] = fs::path(claude_).parent_path().string() + ":" + (path ? path : "/usr/bin:/bin");
    o.env["ZOLVANE_CLAUDE_BIN"] = claude_;
    o.env["DISABLE_TELEMETRY"] = "1";
    o.env["DISABLE_AUTOUPDATER"] = "1";
    o.env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    o.unset = {"ZOLVANE_CLAUDE_HOME"};
    o.timeout_seconds = 180;
    return o;
  }

  RunResult Install(const Mode& m, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"kit",   "install",    "rich", "--target", "claude-code",
                                  "--local", "--kits-dir", kits_, "--yes"};
    if (m.global) a.push_back("--global");
    if (m.plugin) a.push_back("--switch-to-plugin");
    a.insert(a.end(), extra.begin(), extra.end());
    return RunZv(home_.home(), a, ZvOptions());
  }

  RunResult Git(const std::vector<std::string>& args) {
    RunOptions o;
    o.cwd = proj_;
    o.program = "/usr/bin/git";
    return RunZv(home_.home(), args, o);
  }

  // A session in cwd; prompt_args replace the default prompt's settings.
  ClaudeSession Session(const std::string& cwd, const std::vector<std::string>& extra = {}) {
    std::remove(HookLog().c_str());
    ClaudeSessionOptions o;
    o.program = claude_;
    o.home = home_.home();
    o.cwd = cwd;
    o.api_url = api_.url();
    o.env["ZV_HOOK_LOG"] = HookLog();
    o.extra_args = extra;
    return zv::testing::RunClaudeSession(o);
  }

  std::string HookLog() const { return work_.Join("hooks.log"); }
  std::vector<std::string> HookRuns() const { return Lines(ReadFile(HookLog())); }

  std::string SettingsPath(const Mode& m) const {
    return m.global ? home_.home() + "/.claude/settings.json" : proj_ + "/.claude/settings.json";
  }

  // The names Claude Code gives the kit's items in a mode.
  static std::string Item(const Mode& m, const std::string& name) {
    return m.plugin ? "zv-rich:" + name : name;
  }

  ScopedHome home_;
  TempDir work_;
  MessagesStandin api_;
  std::string claude_, proj_, kits_;
};

// Must show 1: every item of the kit is loaded, every hook fires on its own
// event only and succeeds, the status line runs, the rule reaches the
// prompt, the skill helper keeps its execute bit.
// The stand-in's answers: a tool call on the first turn, text once the tool
// has run, text when no Bash tool is offered.
TEST(MessagesStandinStream, ToolUseThenText) {
  const auto first = zv::json::Decode(
      "{\"model\":\"m\",\"tools\":[{\"name\":\"Bash\"}],\"messages\":[{\"role\":\"user\","
      "\"content\":\"hi\"}]}");
  const auto second = zv::json::Decode(
      "{\"tools\":[{\"name\":\"Bash\"}],\"messages\":[{\"role\":\"user\",\"content\":["
      "{\"type\":\"tool_result\",\"tool_use_id\":\"toolu_standin\"}]}]}");
  const auto no_tools = zv::json::Decode("{\"messages\":[]}");
  ASSERT_TRUE(first.ok() && second.ok() && no_tools.ok());
  const std::string a = zv::testing::MessagesEventStream(*first, "echo x");
  EXPECT_NE(a.find("\"type\":\"tool_use\""), std::string::npos) << a;
  EXPECT_NE(a.find("\"stop_reason\":\"tool_use\""), std::string::npos) << a;
  EXPECT_NE(a.find("echo x"), std::string::npos) << a;
  for (const auto* req : {&*second, &*no_tools}) {
    const std::string b = zv::testing::MessagesEventStream(*req, "echo x");
    EXPECT_EQ(b.find("tool_use\""), std::string::npos) << b;
    EXPECT_NE(b.find("\"stop_reason\":\"end_turn\""), std::string::npos) << b;
  }
  // Every event's data line is one JSON object, in the order the API sends them.
  std::vector<std::string> types;
  for (const std::string& line : Lines(a))
    if (line.rfind("event: ", 0) == 0) types.push_back(line.substr(7));
  EXPECT_EQ(types, (std::vector<std::string>{"message_start", "content_block_start",
                                             "content_block_delta", "content_block_stop",
                                             "message_delta", "message_stop"}));
}

// The method itself: a project with one hook of its own in its settings runs
// a whole session offline; the hook fires around the stand-in's tool call.
TEST_F(ClaudeDelivery, ASessionRunsOfflineAgainstTheStandin) {
  WriteFile(proj_ + "/.claude/settings.json",
            "{\"hooks\":{\"PreToolUse\":[{\"matcher\":\"Bash\",\"hooks\":[{\"type\":"
            "\"command\",\"command\":\"echo pre >> \\\"$ZV_HOOK_LOG\\\"\"}]}]}}\n");
  ClaudeSession s = Session(proj_);
  EXPECT_EQ(s.result_subtype, "success") << s.run.out;
  EXPECT_EQ(s.result_text, "done");
  EXPECT_TRUE(s.init.plugins.empty());
  EXPECT_FALSE(s.init.skills.empty());
  EXPECT_EQ(HookRuns(), std::vector<std::string>{"pre"});
  EXPECT_EQ(api_.MessageBodies().size(), 2u);
  EXPECT_TRUE(api_.PromptsMention("hi"));
}

class ClaudeDeliveryMode : public ClaudeDelivery, public ::testing::WithParamInterface<Mode> {};

TEST_P(ClaudeDeliveryMode, LoadsAndRunsTheWholeKit) {
  {
    const Mode& m = GetParam();
    RunResult r = Install(m);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    const std::string style = Item(m, "terse");
    ClaudeSession s = Session(proj_, {"--settings", "{\"outputStyle\":\"" + style + "\"}"});
    ASSERT_TRUE(s.has_init);
    EXPECT_EQ(s.result_subtype, "success") << s.run.out;
    EXPECT_TRUE(Has(s.init.skills, Item(m, "probe"))) << s.run.out;
    EXPECT_TRUE(Has(s.init.agents, Item(m, "helper"))) << s.run.out;
    EXPECT_TRUE(Has(s.init.slash_commands, Item(m, "ship"))) << s.run.out;
    EXPECT_EQ(s.init.plugins, m.plugin ? std::vector<std::string>{"zv-rich"}
                                       : std::vector<std::string>{});
    EXPECT_TRUE(api_.PromptsMention("STYLE-MARKER-4410")) << "output style not loaded";
    EXPECT_EQ(HookRuns(), (std::vector<std::string>{"log SessionStart", "tool prompt",
                                                    "check --fast", "check post", "log Stop"}));
    for (const auto& h : s.hooks) EXPECT_EQ(h.exit_code, 0) << h.name << ": " << h.stderr_text;
    EXPECT_FALSE(Has(s.notifications, "stop-hook-error")) << s.run.out;

    // Plugin delivery cannot hand rules to Claude Code; the report says so.
    if (m.plugin) {
      EXPECT_NE(r.out.find("rules/style.md"), std::string::npos) << r.out;
    } else {
      EXPECT_TRUE(api_.PromptsMention("RULE-MARKER-7731")) << "rule not in the prompt";
    }

    RunResult line = zv::testing::RunRegisteredStatusLine(SettingsPath(m), home_.home(), proj_,
                                                          proj_);
    EXPECT_EQ(line.exit_code, 0) << line.err;
    EXPECT_EQ(line.out, "rich-status\n") << ReadFile(SettingsPath(m));
  }
}

// Every file and folder below root by its path relative to root, except
// what Claude Code itself keeps there (its state, caches and backups) and
// zv's own records of the project.
std::map<std::string, std::string> UserTree(const std::string& root) {
  std::map<std::string, std::string> out;
  const std::vector<std::string> runtime_state = {
      ".claude.json", ".claude/.claude.json", ".claude/backups", ".claude/projects",
      ".claude/statsig", ".claude/todos", ".claude/shell-snapshots", ".claude/session-env",
      ".claude/plugins/cache", ".claude/plugins/installed_plugins.json", ".claude/debug",
      ".claude/file-history", ".claude/telemetry", ".claude/plugins/store", ".claude/rm-guard",
      ".claude/sessions", ".claude/plugins/known_marketplaces.json", ".zolvane", ".git",
      ".cache", ".config", ".local",
      // The mark that this system manages the Claude home, kept on purpose.
      ".claude/.zolvane-managed"};
  for (const auto& [path, data] : zv::testing::TreeContents(root)) {
    const std::string rel = path.substr(root.size() + 1);
    bool skip = false;
    for (const std::string& s : runtime_state)
      skip = skip || rel == s || rel.rfind(s + "/", 0) == 0;
    // Folders the runtime reads nothing from are not compared.
    if (!skip && data != "<dir>") out[rel] = data;
  }
  return out;
}

// Must show, per mode: the skill's helper runs as the skill's text tells
// the model (the stand-in asks Claude Code's Skill tool for the skill and
// runs the command in backquotes it gets back), after the install and
// after a refresh of a changed kit; after the uninstall Claude Code lists
// nothing of the kit, and the user's own files, seeded first, and the
// project are as they were.
TEST_P(ClaudeDeliveryMode, TheHelperRunsAfterARefreshAndTheUninstallLeavesNothing) {
  const Mode& m = GetParam();
  WriteFile(home_.home() + "/.claude/settings.json", "{\"env\": {\"USER_SETTING\": \"1\"}}\n");
  WriteFile(home_.home() + "/.claude/skills/mine/SKILL.md",
            "---\nname: mine\ndescription: The user's own skill\n---\nMine.\n");
  WriteFile(home_.home() + "/.claude/CLAUDE.md", "The user's notes.\n");
  const auto home_before = UserTree(home_.home());
  const auto project_before = UserTree(proj_);

  auto expect_helper_runs = [&](const std::string& step) {
    SCOPED_TRACE(step);
    MessagesStandin api;
    api.FollowSkill(Item(m, "probe"), "helper.sh");
    ClaudeSessionOptions o;
    o.program = claude_;
    o.home = home_.home();
    o.cwd = proj_;
    o.api_url = api.url();
    o.env["ZV_HOOK_LOG"] = HookLog();
    // The user lets the session run its shell commands, as a user who
    // asked for the skill would.
    o.extra_args = {"--allowedTools", "Bash"};
    ClaudeSession s = zv::testing::RunClaudeSession(o);
    EXPECT_EQ(s.result_subtype, "success") << s.run.out;
    EXPECT_TRUE(Has(s.init.skills, Item(m, "probe"))) << s.run.out;
    EXPECT_TRUE(Has(s.init.skills, "mine")) << s.run.out;
    EXPECT_TRUE(api.PromptsMention("helper-ok")) << "the helper did not run\n" << s.run.out;
    for (const std::string& body : api.MessageBodies())
      EXPECT_EQ(body.find("No such file"), std::string::npos) << body;
  };

  RunResult r = Install(m);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_helper_runs("after install");

  WriteRichKit(kits_, "--full");
  std::vector<std::string> refresh = {"kit",   "refresh",    "rich", "--target", "claude-code",
                                      "--local", "--kits-dir", kits_, "--yes"};
  if (m.global) refresh.push_back("--global");
  r = RunZv(home_.home(), refresh, ZvOptions());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_helper_runs("after refresh");

  std::vector<std::string> uninstall = {"kit", "uninstall", "rich", "--yes"};
  if (m.global) uninstall.push_back("--global");
  if (m.plugin) uninstall.push_back("--plugin-mode");
  r = RunZv(home_.home(), uninstall, ZvOptions());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Every file of the kit goes; none is kept as if the user had edited it.
  EXPECT_NE((r.out + r.err).find(" 0 preserve"), std::string::npos) << r.out << r.err;

  ClaudeSession s = Session(proj_);
  EXPECT_EQ(s.result_subtype, "success") << s.run.out;
  for (const char* item : {"probe", "helper", "ship"})
    for (const std::vector<std::string>* list :
         {&s.init.skills, &s.init.agents, &s.init.slash_commands})
      EXPECT_FALSE(Has(*list, Item(m, item))) << item << s.run.out;
  EXPECT_TRUE(Has(s.init.skills, "mine")) << s.run.out;
  EXPECT_TRUE(s.init.plugins.empty()) << s.run.out;
  // The user's settings hold what they held; a native install rewrote them
  // in its own layout, which the uninstall keeps.
  auto home_after = UserTree(home_.home());
  const std::string settings = ".claude/settings.json";
  ASSERT_EQ(home_after.count(settings), 1u);
  EXPECT_EQ(zv::json::Compact(*zv::json::Decode(home_after[settings])),
            zv::json::Compact(*zv::json::Decode(home_before.at(settings))));
  home_after.erase(settings);
  auto expected = home_before;
  expected.erase(settings);
  EXPECT_EQ(home_after, expected);
  EXPECT_EQ(UserTree(proj_), project_before);
  // Claude Code no longer knows the user marketplace the kit's plugin came
  // from.
  const std::string known = home_.home() + "/.claude/plugins/known_marketplaces.json";
  if (fs::exists(known)) {
    EXPECT_EQ(ReadFile(known).find("zolvane-local"), std::string::npos);
  }
}

// Each path git reports as new in the project, sorted.
std::vector<std::string> GitNewFiles(const std::vector<std::string>& status) {
  std::vector<std::string> out;
  for (const std::string& line : status)
    if (line.size() > 3) out.push_back(line.substr(3));
  std::sort(out.begin(), out.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(Modes, ClaudeDeliveryMode, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), ' ', '_');
                           return n;
                         });

// Must show 2: a user plugin and a project plugin side by side. Sessions in
// the project and outside it, in turn, each load what belongs there, and
// Claude Code's record of the user's marketplace still names the user's
// plugins folder at the end.
TEST_F(ClaudeDelivery, AUserPluginAndAProjectPluginEachLoadWhereTheyBelong) {
  const std::string elsewhere = work_.Join("elsewhere");
  fs::create_directories(elsewhere);
  zv::testing::TrustClaudeProject(home_.home(), elsewhere);
  // The project's own kit: the rich kit under another name.
  WriteRichKit(kits_);
  fs::rename(kits_ + "/rich", kits_ + "/team");
  WriteFile(kits_ + "/team/kit.yaml",
            "name: team\nversion: \"1.0.0\"\ndescription: team kit\nexports:\n"
            "  skills:\n    - {path: skills/probe/, name: probe}\n");
  WriteRichKit(kits_);
  RunResult r = Install({"user plugin", true, true});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  RunOptions o = ZvOptions();
  r = RunZv(home_.home(),
            {"kit", "install", "team", "--target", "claude-code", "--local", "--kits-dir", kits_,
             "--yes", "--switch-to-plugin"},
            o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const std::vector<std::string> both = {"zv-rich", "zv-team"};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ClaudeSession in = Session(proj_);
    std::vector<std::string> plugins = in.init.plugins;
    std::sort(plugins.begin(), plugins.end());
    EXPECT_EQ(plugins, both) << in.run.out;
    EXPECT_TRUE(Has(in.init.skills, "zv-team:probe")) << in.run.out;
    EXPECT_TRUE(Has(in.init.skills, "zv-rich:probe")) << in.run.out;
    ClaudeSession out = Session(elsewhere);
    EXPECT_EQ(out.init.plugins, std::vector<std::string>{"zv-rich"}) << out.run.out;
    EXPECT_TRUE(Has(out.init.skills, "zv-rich:probe")) << out.run.out;
  }
  auto known = zv::json::Decode(ReadFile(home_.home() + "/.claude/plugins/known_marketplaces.json"));
  ASSERT_TRUE(known.ok());
  const zv::json::Value* user = known->Get("zolvane-local");
  ASSERT_NE(user, nullptr) << zv::json::Compact(*known);
  EXPECT_EQ(user->Get("source")->GetString("path"), home_.home() + "/.claude/plugins");
}

// Must show 3: native, then plugin, then native again, then a forced
// update that changes a hook's arguments. After each step every hook runs
// (none against a missing script, none twice), and git sees only the files
// zv places in the project, never Claude Code's own state.
TEST_F(ClaudeDelivery, SwitchingModesAndAForcedUpdateLeaveNoDeadRegistration) {
  const Mode native{"project native", false, false};
  const Mode plugin{"project plugin", false, true};
  const std::vector<std::string> runs = {"log SessionStart", "tool prompt", "check --fast",
                                         "check post", "log Stop"};
  auto check_session = [&](const std::vector<std::string>& want) {
    ClaudeSession s = Session(proj_);
    EXPECT_EQ(s.result_subtype, "success") << s.run.out;
    EXPECT_EQ(HookRuns(), want);
    for (const auto& h : s.hooks) EXPECT_EQ(h.exit_code, 0) << h.name << ": " << h.stderr_text;
    EXPECT_FALSE(Has(s.notifications, "stop-hook-error")) << s.run.out;
  };
  auto git_files = [&] {
    RunResult st = Git({"status", "--porcelain", "-uall"});
    EXPECT_EQ(st.exit_code, 0) << st.err;
    return GitNewFiles(Lines(st.out));
  };
  auto only_under = [](const std::vector<std::string>& files,
                       const std::vector<std::string>& prefixes) {
    std::vector<std::string> stray;
    for (const auto& f : files) {
      bool ok = false;
      for (const auto& p : prefixes) ok = ok || f.rfind(p, 0) == 0;
      if (!ok) stray.push_back(f);
    }
    return stray;
  };
  const std::vector<std::string> native_places = {".claude/agents/", ".claude/commands/",
      ".claude/hooks/", ".claude/output-styles/", ".claude/rules/", ".claude/scripts/",
      ".claude/skills/", ".claude/settings.json", ".claude/zv-rich-statusline.cjs", ".zolvane/"};
  const std::vector<std::string> plugin_places = {".claude-plugin/marketplace.json",
                                                  ".claude/settings.json", ".zolvane/", "zv-rich/"};

  ASSERT_EQ(Install(native).exit_code, 0);
  check_session(runs);
  EXPECT_EQ(only_under(git_files(), native_places), std::vector<std::string>{});

  RunResult r = Install(plugin);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  check_session(runs);
  EXPECT_EQ(only_under(git_files(), plugin_places), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(proj_ + "/.claude/settings.json").find("/.claude/hooks/"), std::string::npos)
      << ReadFile(proj_ + "/.claude/settings.json");

  r = Install(native);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  check_session(runs);
  EXPECT_EQ(only_under(git_files(), native_places), std::vector<std::string>{});

  WriteRichKit(kits_, "--full");
  r = Install(native, {"--force"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  check_session({"log SessionStart", "tool prompt", "check --full", "check post", "log Stop"});
  EXPECT_EQ(ReadFile(proj_ + "/.claude/settings.json").find("--fast"), std::string::npos)
      << ReadFile(proj_ + "/.claude/settings.json");
  EXPECT_EQ(only_under(git_files(), native_places), std::vector<std::string>{});
}

// A project plugin in a folder whose path holds blanks and shell characters.
// Claude Code runs a plugin's hooks through a shell with the plugin's folder
// in ${CLAUDE_PLUGIN_ROOT}; with the variable quoted every hook of the kit
// runs there. The package as an earlier version wrote it, each command as
// the kit spelt it, runs only the hooks that need no shell; a refresh brings
// it to the quoted form, keeping nothing as the user's, and the uninstall
// then leaves the project as it was.
TEST_F(ClaudeDelivery, ProjectPluginHooksRunFromAPathWithBlanksAndShellCharacters) {
  proj_ = work_.Join("my proj $HOME;it's & more");
  fs::create_directories(proj_);
  Git({"init", "-q"});
  zv::testing::TrustClaudeProject(home_.home(), proj_);
  const Mode& m = kModes[3];
  ASSERT_TRUE(m.plugin && !m.global);
  const auto project_before = UserTree(proj_);
  const std::vector<std::string> all = {"log SessionStart", "tool prompt", "check --fast",
                                        "check post", "log Stop"};
  auto expect_all_hooks_run = [&](const std::string& step) {
    SCOPED_TRACE(step);
    ClaudeSession s = Session(proj_);
    EXPECT_EQ(s.result_subtype, "success") << s.run.out;
    EXPECT_EQ(HookRuns(), all) << s.run.out;
    for (const auto& h : s.hooks) EXPECT_EQ(h.exit_code, 0) << h.name << ": " << h.stderr_text;
  };

  RunResult r = Install(m);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string plugin = proj_ + "/zv-rich";
  const std::string quoted = "\\\"${CLAUDE_PLUGIN_ROOT}\\\"/hooks/check.sh --fast";
  EXPECT_NE(ReadFile(plugin + "/hooks/hooks.json").find(quoted), std::string::npos)
      << ReadFile(plugin + "/hooks/hooks.json");
  expect_all_hooks_run("after install");

  // The package an earlier version wrote: the kit's manifest as it is, its
  // receipt proving those bytes the install's own.
  const std::string earlier = RichHooks("--fast");
  WriteFile(plugin + "/hooks/hooks.json", earlier);
  ::chmod((plugin + "/hooks/hooks.json").c_str(), 0600);
  const std::string receipt_path = plugin + "/.zolvane/install-manifest.json";
  auto receipt = zv::json::Decode(ReadFile(receipt_path));
  ASSERT_TRUE(receipt.ok() && receipt->is_object());
  bool found = false;
  for (zv::json::Value& f : receipt->as_object().Find("files")->as_array()) {
    if (f.GetString("rel_path") != "hooks/hooks.json") continue;
    f.as_object().Set("sha256", zv::installtxn::Sha256Hex(earlier));
    found = true;
  }
  ASSERT_TRUE(found) << ReadFile(receipt_path);
  zv::json::EncodeOptions o;
  o.indent = "  ";
  o.trailing_newline = true;
  WriteFile(receipt_path, zv::json::Encode(*receipt, o));
  {
    ClaudeSession s = Session(proj_);
    const auto runs = HookRuns();
    EXPECT_TRUE(Has(runs, "log SessionStart")) << s.run.out;
    for (const char* broken : {"tool prompt", "check --fast", "check post"})
      EXPECT_FALSE(Has(runs, broken)) << broken;
  }

  std::vector<std::string> refresh = {"kit",     "refresh",    "rich", "--target", "claude-code",
                                      "--local", "--kits-dir", kits_,  "--yes"};
  r = RunZv(home_.home(), refresh, ZvOptions());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("preserving"), std::string::npos) << r.out << r.err;
  EXPECT_NE(ReadFile(plugin + "/hooks/hooks.json").find(quoted), std::string::npos)
      << ReadFile(plugin + "/hooks/hooks.json");
  expect_all_hooks_run("after refresh");

  r = RunZv(home_.home(), {"kit", "uninstall", "rich", "--yes", "--plugin-mode"}, ZvOptions());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find(" 0 preserve"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(UserTree(proj_), project_before);
  EXPECT_FALSE(fs::exists(plugin));
}

}  // namespace
