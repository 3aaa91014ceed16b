// zv doctor right after the README's example kit went into a runtime: every
// check is ok, skipped, or a finding that is true of a fresh home; a second
// run says the same and writes nothing; breakages planted afterwards are
// each found by the check that owns them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "base/json/json.h"
#include "support/agent_programs.h"
#include "support/testenv.h"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;

// What a fresh home truly lacks: no account, no finished setup, no signed
// in runtime. Anything else that is not ok or skipped is a fault.
const std::set<std::string> kTrueFindings = {"zolvane_auth_session", "onboard_incomplete",
                                             "claude_auth_status", "codex_auth_status"};

// Every file below the roots with its size and modification time.
std::map<std::string, std::string> Snapshot(const std::vector<std::string>& roots) {
  std::map<std::string, std::string> out;
  for (const std::string& root : roots) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file() && !it->is_symlink()) continue;
      auto st = fs::symlink_status(it->path());
      out[it->path().string()] =
          std::to_string(it->is_symlink() ? 0 : fs::file_size(it->path())) + "@" +
          std::to_string(fs::last_write_time(it->path()).time_since_epoch().count()) +
          (st.type() == fs::file_type::symlink ? "L" : "");
    }
  }
  return out;
}

struct Home {
  TempDir dir;
  std::string home = dir.Join("home");
  std::string project = dir.Join("project");
  RunOptions opts;

  Home() {
    fs::create_directories(home);
    fs::create_directories(project);
    opts.cwd = project;
    opts.timeout_seconds = 120;
    opts.unset = {"ZOLVANE_VENDRA", "ZOLVANE_SKILL_EXEC_BROKER"};
    opts.env["ZOLVANE_REGISTRY_KEY_ID"] = "test-key";
    opts.env["ZOLVANE_REGISTRY_PUBLIC_KEY"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    opts.env["ZOLVANE_CLAUDE_ENABLED"] = "1";
    opts.env["ZOLVANE_CODEX_ENABLED"] = "1";
    // The real programs where the machine has them: their sign-in probes
    // must not write the homes.
    std::string path = "/usr/bin:/bin";
    for (const auto& [var, name] : {std::pair{"ZV_TEST_CLAUDE_BIN", "claude"},
                                    std::pair{"ZV_TEST_CODEX", "codex"}}) {
      const std::string bin = FindAgentProgram(var, name);
      if (!bin.empty()) path = fs::path(bin).parent_path().string() + ":" + path;
    }
    if (!TestNode().empty()) path = fs::path(TestNode()).parent_path().string() + ":" + path;
    opts.env["PATH"] = path;
  }
  RunResult Zv(const std::vector<std::string>& args) const { return RunZv(home, args, opts); }
  // status by check name
  std::map<std::string, json::Value> Doctor() const {
    RunResult r = Zv({"doctor", "--offline", "--json"});
    std::map<std::string, json::Value> out;
    auto doc = json::Decode(r.out);
    EXPECT_TRUE(doc.ok()) << r.out << r.err;
    if (!doc.ok()) return out;
    for (const json::Value& c : doc->Get("data")->Get("checks")->as_array())
      out[c.GetString("name")] = c;
    return out;
  }
};

struct Install {
  const char* target;
  bool global;
  bool plugin = false;  // Claude Code's plugin mode
};

class DoctorOnAHealthyHome : public ::testing::TestWithParam<Install> {};

TEST_P(DoctorOnAHealthyHome, AllGreenButTheTrueFindingsAndARerunChangesNothing) {
  const Install in = GetParam();
  Home h;
  std::vector<std::string> args = {"kit", "install", "repo-guide", "--target", in.target,
                                   "--local", "--kits-dir", SourceDir() + "/examples/kits"};
  if (in.global) args.push_back("--global");
  if (in.plugin) {
    if (FindAgentProgram("ZV_TEST_CLAUDE_BIN", "claude").empty() || TestNode().empty())
      GTEST_SKIP() << "plugin mode needs the claude program";
    args.insert(args.end(), {"--switch-to-plugin", "--yes"});
  }
  RunResult installed = h.Zv(args);
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;

  const auto before = Snapshot({h.home, h.project});
  const auto first = h.Doctor();
  ASSERT_FALSE(first.empty());
  const auto between = Snapshot({h.home, h.project});
  // The first run writes nothing but the account store's lock; a sign-in
  // probe leaves none of the runtime's own files behind.
  for (const auto& [path, stamp] : between) {
    auto it = before.find(path);
    if (path == h.home + "/.zolvane/auth/session.lock") continue;
    EXPECT_TRUE(it != before.end() && it->second == stamp) << "the first run wrote " << path;
  }
  const auto second = h.Doctor();
  EXPECT_EQ(Snapshot({h.home, h.project}), between) << "the second run wrote the homes";
  for (const auto& [name, c] : first) {
    const std::string status = c.GetString("status");
    EXPECT_EQ(second.at(name).GetString("status"), status) << name;
    // Codex does not read a project's .codex/AGENTS.md: true of every
    // Codex project install, and the check says so.
    const bool codex_project_rules = name == "codex_runtime_limits" && !in.global;
    // A machine without the Codex program is told so.
    const bool no_codex = name == "codex_binary_present" &&
                          FindAgentProgram("ZV_TEST_CODEX", "codex").empty();
    if (status == "ok" || status == "skip" || kTrueFindings.count(name) || codex_project_rules ||
        no_codex)
      continue;
    ADD_FAILURE() << in.target << (in.global ? " --global" : "") << ": " << name << " is "
                  << status << ": " << c.GetString("evidence");
  }
}

INSTANTIATE_TEST_SUITE_P(Runtimes, DoctorOnAHealthyHome,
                         ::testing::Values(Install{"claude-code", false}, Install{"claude-code", true},
                                           Install{"claude-code", false, true},
                                           Install{"claude-code", true, true},
                                           Install{"codex", false}, Install{"codex", true},
                                           Install{"pi", false}, Install{"pi", true},
                                           Install{"opencode", false}, Install{"opencode", true}),
                         [](const ::testing::TestParamInfo<Install>& i) {
                           std::string n = std::string(i.param.target) + (i.param.global ? "_global" : "_project") +
                                           (i.param.plugin ? "_plugin" : "");
                           for (char& ch : n) if (ch == '-') ch = '_';
                           return n;
                         });

// Each planted breakage turns its check to a warning with the repair.
TEST(DoctorOnABrokenHome, PlantedBreakagesAreFound) {
  struct Case {
    const char* name;
    const char* target;
    bool global;
    const char* check;
    std::function<void(const Home&)> plant;
    std::string evidence_part;
  };
  const Case cases[] = {
      {"corrupt settings.json", "claude-code", false, "hook_registration",
       [](const Home& h) { WriteFile(h.project + "/.claude/settings.json", "{\"hooks\": {"); },
       "settings.json"},
      {"deleted Claude Code hook script", "claude-code", false, "hook_registration",
       [](const Home& h) { fs::remove(h.project + "/.claude/hooks/session-start.cjs"); },
       "entrypoint missing"},
      {"hooks = false in Codex's fenced [features]", "codex", true, "codex_hook_registration",
       [](const Home& h) {
         const std::string path = h.home + "/.codex/config.toml";
         std::string text = ReadFile(path);
         const size_t at = text.find("hooks = true");
         ASSERT_NE(at, std::string::npos) << text;
         text.replace(at, 12, "hooks = false");
         WriteFile(path, text);
       },
       "features.hooks is not true"},
      {"deleted Codex hook script", "codex", false, "codex_hook_registration",
       [](const Home& h) { fs::remove(h.project + "/.codex/hooks/session-start.cjs"); },
       "session-start.cjs is missing"},
  };
  for (const Case& k : cases) {
    Home h;
    std::vector<std::string> args = {"kit", "install", "repo-guide", "--target", k.target,
                                     "--local", "--kits-dir", SourceDir() + "/examples/kits"};
    if (k.global) args.push_back("--global");
    RunResult installed = h.Zv(args);
    ASSERT_EQ(installed.exit_code, 0) << k.name << installed.out << installed.err;
    EXPECT_EQ(h.Doctor()[k.check].GetString("status"), "ok") << k.name;
    k.plant(h);
    const json::Value found = h.Doctor()[k.check];
    EXPECT_EQ(found.GetString("status"), "warn") << k.name << ": " << found.GetString("evidence");
    EXPECT_NE(found.GetString("evidence").find(k.evidence_part), std::string::npos)
        << k.name << ": " << found.GetString("evidence");
  }
}

}  // namespace
}  // namespace zv::testing
