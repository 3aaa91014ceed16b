// What the pinned Pi itself loads and runs from a kit that `zv kit install`
// put into a project or the user's profile, after `zv kit refresh`, and
// after `zv kit uninstall`. Pi runs whole turns against a scripted model on
// the loopback interface (tests/adapters/pi/pi_loopback.mjs) that plays a
// model following the kit: it reads the skill Pi offers, runs the command
// the skill's text gives, and the helper script logs its run to a file.
// Pi's own requests show what reached the model. Runs only where ZV_TEST_PI
// names the program (or pi is on PATH) and node is installed.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/json/json.h"
#include "platform/procx/procx.h"
#include "support/agent_programs.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::TreeContents;
using zv::testing::WriteFile;

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// The files below root with their bytes; Pi's own state (its settings and
// session records) left out.
std::map<std::string, std::string> Files(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& [path, data] : TreeContents(root)) {
    if (data == "<dir>" || Contains(path, "/sessions/") || Contains(path, "/settings.json") ||
        Contains(path, "/auth.json"))
      continue;
    out[path] = data;
  }
  return out;
}

void WriteExecutable(const std::string& path, const std::string& content) {
  WriteFile(path, content);
  ::chmod(path.c_str(), 0755);
}

std::string Handler(const std::string& id) {
  return R"({"type": "command", "command": "node", "args": ["${CLAUDE_PLUGIN_ROOT}/hooks/)" + id +
         R"("]})";
}

// The kit: a skill whose text runs its helper script, a plain skill, an
// agent, a rule and a command, with the two failure-closed gates that let
// Pi's hook bridge (which hands the rules to the model) be activated.
// version goes into what the helper logs and into the rule.
void WriteKit(const std::string& kits, const std::string& version) {
  const std::string k = kits + "/demo";
  WriteFile(k + "/kit.yaml",
            "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
            "  skills:\n    - {path: skills/helper/, name: helper}\n"
            "    - {path: skills/hello/, name: hello}\n"
            "  agents:\n    - {path: agents/scout.md}\n"
            "  rules:\n    - {path: rules/style.md}\n"
            "  commands:\n    - {path: commands/greet.md}\n"
            "  hooks:\n    - {path: hooks/hooks.json}\n"
            "    - {path: hooks/sensitive-file-gate.cjs}\n    - {path: hooks/bulk-dir-gate.cjs}\n");
  WriteFile(k + "/skills/helper/SKILL.md",
            "---\nname: helper\ndescription: Runs the kit's helper\n---\n"
            "Run `${CLAUDE_PLUGIN_ROOT}/skills/helper/scripts/helper.sh ping`.\n");
  WriteExecutable(k + "/skills/helper/scripts/helper.sh",
                  "#!/bin/sh\necho \"helper-" + version + " $*\" >> \"$ZV_HELPER_LOG\"\n");
  WriteFile(k + "/skills/hello/SKILL.md",
            "---\nname: hello\ndescription: Greets the user\n---\nSay hello.\n");
  WriteFile(k + "/agents/scout.md",
            "---\nname: scout\ndescription: Scouts the code base\ntools: Read\n---\nScout.\n");
  WriteFile(k + "/rules/style.md", "RULE-MARKER-" + version + ": keep lines short.\n");
  WriteFile(k + "/commands/greet.md",
            "---\ndescription: Greets someone\n---\nGREET-MARKER-" + version + " $ARGUMENTS\n");
  const std::string pass =
      "process.stdin.resume(); process.stdin.on('end', () => process.exit(0));\n";
  WriteFile(k + "/hooks/sensitive-file-gate.cjs", pass);
  WriteFile(k + "/hooks/bulk-dir-gate.cjs", pass);
  WriteFile(k + "/hooks/hooks.json",
            R"({"hooks": {"PreToolUse": [{"matcher": "*", "hooks": [)" +
                Handler("sensitive-file-gate.cjs") + R"(]}, {"matcher": "Bash|Read", "hooks": [)" +
                Handler("bulk-dir-gate.cjs") + "]}]}}");
}

struct Scope {
  const char* name;
  bool global;
};

// What one Pi run showed.
struct PiRun {
  int exit = -1;
  std::string err;
  zv::json::Array requests;
  zv::json::Array events;

  // Every text of the n-th request's messages, one after the other.
  std::string Request(size_t n) const {
    std::string out;
    if (n < requests.size())
      if (const zv::json::Value* m = requests[n].Get("messages")) Collect(*m, out);
    return out;
  }
  static void Collect(const zv::json::Value& v, std::string& out) {
    if (v.is_string()) {
      out += v.as_string();
      out += '\n';
    } else if (v.is_array()) {
      for (const zv::json::Value& x : v.as_array()) Collect(x, out);
    } else if (v.is_object()) {
      for (const auto& [k, x] : v.as_object()) Collect(x, out);
    }
  }
  std::string AgentToolDescription() const {
    if (requests.empty()) return "";
    if (const zv::json::Value* tools = requests[0].Get("tools"))
      for (const zv::json::Value& t : tools->as_array())
        if (const zv::json::Value* f = t.Get("function"); f && f->GetString("name") == "Agent")
          return f->GetString("description");
    return "";
  }
};

class PiSession : public ::testing::TestWithParam<Scope> {
 protected:
  void SetUp() override {
    pi_ = zv::testing::FindAgentProgram("ZV_TEST_PI", "pi");
    if (pi_.empty()) GTEST_SKIP() << "ZV_TEST_PI is not set and no pi is on PATH";
    auto node = zv::procx::LookPath("node");
    if (!node.ok()) GTEST_SKIP() << "node is not installed";
    node_ = *node;
    proj_ = work_.Join("proj");
    kits_ = work_.Join("kits");
    fs::create_directories(proj_);
  }

  std::string profile() const { return home_.home() + "/.pi/agent"; }

  RunResult Zv(std::vector<std::string> args) {
    if (GetParam().global) args.push_back("--global");
    RunOptions o;
    o.cwd = proj_;
    o.env["PI_CODING_AGENT_DIR"] = profile();
    o.timeout_seconds = 120;
    return RunZv(home_.home(), args, o);
  }

  // A turn of Pi with the given prompt and scripted replies.
  PiRun Drive(const std::string& prompt, zv::json::Array replies) {
    std::remove(HelperLog().c_str());
    const char* path = std::getenv("PATH");
    zv::json::Object plan{{"pi", pi_},
                          {"cwd", proj_},
                          {"home", home_.home()},
                          {"profile", profile()},
                          {"path", std::string(path ? path : "/usr/bin:/bin")},
                          {"prompt", prompt},
                          {"env", zv::json::Object{{"ZV_HELPER_LOG", HelperLog()}}},
                          {"replies", std::move(replies)}};
    const std::string plan_file = work_.Join("plan.json");
    WriteFile(plan_file, zv::json::Compact(zv::json::Value(std::move(plan))));
    zv::procx::RunSpec spec;
    spec.program = node_;
    spec.args = {zv::testing::SourceDir() + "/tests/adapters/pi/pi_loopback.mjs", plan_file};
    spec.cwd = proj_;
    spec.timeout = std::chrono::seconds(180);
    spec.output_cap = 32 * 1024 * 1024;
    PiRun run;
    auto out = zv::procx::Run(zv::ctx::Context::Background(), spec);
    EXPECT_TRUE(out.ok()) << out.error().Message();
    if (!out.ok()) return run;
    auto v = zv::json::Decode(out->out);
    EXPECT_TRUE(v.ok()) << out->out << out->err;
    if (!v.ok()) return run;
    int64_t code = -1;
    if (const zv::json::Value* x = v->Get("exit"); x != nullptr && x->GetInt64(&code))
      run.exit = static_cast<int>(code);
    run.err = v->GetString("stderr");
    if (const zv::json::Value* x = v->Get("requests")) run.requests = x->as_array();
    if (const zv::json::Value* x = v->Get("events")) run.events = x->as_array();
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_FALSE(Contains(run.err, "Failed to load extension")) << run.err;
    return run;
  }

  // The model reads the helper skill Pi offers, runs the command its text
  // gives, then answers.
  PiRun FollowTheHelperSkill() {
    zv::json::Array replies;
    replies.push_back(zv::json::Object{{"readSkill", "zv-helper"}});
    replies.push_back(zv::json::Object{{"runSkillCommand", "helper.sh"}});
    replies.push_back(zv::json::Object{{"text", "done"}});
    return Drive("use the helper", std::move(replies));
  }

  // The user's own content, seeded before the first install: a skill and an
  // extension in the profile, a skill and a prompt in the project.
  void SeedUserContent() {
    WriteFile(profile() + "/skills/mine/SKILL.md",
              "---\nname: mine\ndescription: The user's own skill\n---\nMine.\n");
    WriteFile(profile() + "/extensions/my-ext/index.ts", "export default function () {}\n");
    WriteFile(proj_ + "/.pi/skills/ours/SKILL.md",
              "---\nname: ours\ndescription: The project's own skill\n---\nOurs.\n");
    WriteFile(proj_ + "/.pi/prompts/ours.md", "---\ndescription: Ours\n---\nOURS-PROMPT\n");
  }

  // Every kit item reaches the model and the helper runs as the skill says.
  void ExpectTheKitLoads(const std::string& version) {
    PiRun run = FollowTheHelperSkill();
    ASSERT_GE(run.requests.size(), 3u) << run.err;
    const std::string first = run.Request(0);
    for (const char* skill : {"zv-helper", "zv-hello", "mine", "ours"})
      EXPECT_TRUE(Contains(first, std::string("<name>") + skill + "</name>")) << skill << first;
    EXPECT_TRUE(Contains(first, "RULE-MARKER-" + version)) << first;
    const std::string agent = run.AgentToolDescription();
    EXPECT_TRUE(Contains(agent, "scout: Scouts the code base")) << agent;
    // The skill's text names its helper where Pi finds it, and it runs.
    EXPECT_FALSE(Contains(run.Request(1), "CLAUDE_PLUGIN_ROOT")) << run.Request(1);
    EXPECT_EQ(ReadFile(HelperLog()), "helper-" + version + " ping\n") << run.Request(2);

    zv::json::Array none;
    PiRun greet = Drive("/zv-greet Ada", std::move(none));
    ASSERT_FALSE(greet.requests.empty()) << greet.err;
    EXPECT_TRUE(Contains(greet.Request(0), "GREET-MARKER-" + version + " Ada"))
        << greet.Request(0);
  }

  std::string HelperLog() const { return work_.Join("helper.log"); }

  ScopedHome home_;
  TempDir work_;
  std::string pi_, node_, proj_, kits_;
};

TEST_P(PiSession, InstallRefreshAndUninstallAsPiSeesThem) {
  SeedUserContent();
  const auto profile_before = Files(home_.home() + "/.pi");
  const auto project_before = Files(proj_ + "/.pi");

  WriteKit(kits_, "v1");
  RunResult r = Zv({"kit", "install", "demo", "--target", "pi", "--local", "--kits-dir", kits_,
                    "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The report says which names Pi lists the skills and the command under.
  EXPECT_TRUE(Contains(r.out + r.err, "helper as /skill:zv-helper")) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out + r.err, "greet as /zv-greet")) << r.out << r.err;
  {
    SCOPED_TRACE("after install");
    ExpectTheKitLoads("v1");
  }

  WriteKit(kits_, "v2");
  r = Zv({"kit", "refresh", "demo", "--target", "pi", "--local", "--kits-dir", kits_, "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  {
    SCOPED_TRACE("after refresh");
    ExpectTheKitLoads("v2");
  }

  r = Zv({"kit", "uninstall", "demo", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  {
    SCOPED_TRACE("after uninstall");
    zv::json::Array replies;
    replies.push_back(zv::json::Object{{"text", "done"}});
    PiRun run = Drive("hi", std::move(replies));
    ASSERT_FALSE(run.requests.empty()) << run.err;
    const std::string first = run.Request(0);
    for (const char* gone : {"zv-helper", "zv-hello", "RULE-MARKER"})
      EXPECT_FALSE(Contains(first, gone)) << gone << first;
    EXPECT_EQ(run.AgentToolDescription(), "") << "the Agent tool is still registered";
    EXPECT_TRUE(Contains(first, "<name>mine</name>")) << first;
    EXPECT_TRUE(Contains(first, "<name>ours</name>")) << first;
  }
  // Nothing of the kit is left, and the user's files are as they were.
  EXPECT_EQ(Files(proj_ + "/.pi"), project_before);
  EXPECT_EQ(Files(home_.home() + "/.pi"), profile_before);
}

const Scope kScopes[] = {{"project", false}, {"global", true}};

INSTANTIATE_TEST_SUITE_P(Scopes, PiSession, ::testing::ValuesIn(kScopes),
                         [](const ::testing::TestParamInfo<Scope>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
