// Black-box tests of `zv kit uninstall` over Pi installs made by
// `zv kit install --target pi`: into a project's .pi and into the active
// Pi profile. The confirmed run takes exactly the kit's unchanged files;
// the user's files, edited files and what a sibling kit records stay; and a
// refusal leaves every file outside the product home as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "platform/digest/sha256.h"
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

void WriteKit(const std::string& kits, const std::string& name, const std::string& skill) {
  const std::string k = kits + "/" + name;
  WriteFile(k + "/kit.yaml", "name: " + name +
                                 "\nversion: \"1.0.0\"\ndescription: a kit\nexports:\n"
                                 "  skills:\n    - {path: skills/" + skill + "/, name: " + skill +
                                 "}\n  rules:\n    - {path: rules/style.md}\n"
                                 "  agents:\n    - {path: agents/reviewer.md}\n");
  WriteFile(k + "/skills/" + skill + "/SKILL.md",
            "---\nname: " + skill + "\ndescription: Greets the user\n---\nSay hello.\n");
  WriteFile(k + "/rules/style.md", "Be terse (" + name + ").\n");
  WriteFile(k + "/agents/reviewer.md",
            "---\nname: reviewer\ndescription: Reviews changes\ntools: Read\n---\nReview.\n");
}

struct PiHome {
  ScopedHome home;
  TempDir work;
  std::string kits, proj, pi;  // pi: the .pi folder or the profile
  RunOptions opts;
  bool global = false;

  explicit PiHome(bool g) : global(g) {
    kits = work.Join("kits");
    proj = work.Join("proj");
    fs::create_directories(proj);
    WriteKit(kits, "demo", "hello");
    WriteKit(kits, "other", "greet");
    opts.cwd = proj;
    opts.unset = {"ZV_YES", "ZV_NO_INTERACTIVE"};
    if (global) {
      pi = work.Join("profile");
      opts.env["PI_CODING_AGENT_DIR"] = pi;
    } else {
      pi = proj + "/.pi";
    }
  }
  RunResult Zv(std::vector<std::string> args) { return RunZv(home.home(), args, opts); }
  // A second kit joins a profile that already holds content only forced.
  void Install(const std::string& kit, bool force = false) {
    std::vector<std::string> a = {"kit", "install", kit, "--target", "pi", "--local",
                                  "--kits-dir", kits, "--yes"};
    if (global) a.push_back("--global");
    if (force) a.push_back("--force");
    RunResult r = Zv(a);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  }
  RunResult Uninstall(const std::string& kit, bool yes) {
    std::vector<std::string> a = {"kit", "uninstall", kit, "--verbose"};
    if (global) a.push_back("--global");
    if (yes) a.push_back("--yes");
    return Zv(a);
  }
  std::string Ext(const std::string& kit) const { return pi + "/extensions/zolvane-hooks-" + kit; }
  // Everything outside the product home, which keeps the run's snapshots.
  std::map<std::string, std::string> Outside() const {
    auto out = TreeContents(work.path());
    for (const auto& [p, d] : TreeContents(home.home()))
      if (p.rfind(home.zolvane_home(), 0) != 0) out[p] = d;
    return out;
  }
};

std::string Hash(const std::string& s) {
  zv::digest::Sha256 h;
  h.Update(s);
  return h.HexDigest();
}

// Over a real emission: the kit's unchanged files (skill, rule, agent, the
// hook extension with its records) go; an edited file, a file the user
// added and everything the sibling kit records, the shared agent runner
// included, stay byte for byte; the runner goes with the last kit.
TEST(ZvKitUninstallPi, RemovesExactlyTheKitsUnchangedFiles) {
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "global profile" : "project .pi");
    PiHome s(global);
    s.Install("demo");
    s.Install("other", global);
    WriteFile(s.pi + "/rules/mine.md", "my own rule\n");
    const std::string edited = s.pi + "/agents/zv-demo-reviewer.md";
    WriteFile(edited, ReadFile(edited) + "my note\n");
    const auto before = s.Outside();

    RunResult dry = s.Uninstall("demo", false);
    ASSERT_EQ(dry.exit_code, 3) << dry.err << dry.out;
    EXPECT_EQ(s.Outside(), before);

    RunResult r = s.Uninstall("demo", true);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    const std::set<std::string> gone = {s.pi + "/skills/zv-hello/SKILL.md",
                                        s.pi + "/rules/zv-demo-style.md"};
    const auto after = s.Outside();
    for (const auto& [path, data] : before) {
      const bool kits_own = gone.count(path) != 0 || path.rfind(s.Ext("demo") + "/", 0) == 0 ||
                            path == s.Ext("demo") || path == s.pi + "/skills/zv-hello";
      if (kits_own) {
        EXPECT_EQ(after.count(path), 0u) << path << " should be gone";
      } else {
        auto it = after.find(path);
        ASSERT_NE(it, after.end()) << path << " should stay";
        EXPECT_EQ(it->second, data) << path;
      }
    }
    for (const auto& [path, data] : after) EXPECT_EQ(before.count(path), 1u) << path << " is new";
    EXPECT_TRUE(fs::exists(s.pi + "/extensions/zolvane-agent/index.ts"));
    EXPECT_TRUE(fs::exists(s.pi + "/skills/zv-greet/SKILL.md"));

    // The agent model records go with the files they describe: demo's
    // edited agent stays, and so does its record, until nothing is left.
    const std::string models = s.home.zolvane_home() + "/state/agent-models/pi/" +
                               (global ? std::string("global.json") : std::string());
    auto model_records = [&]() {
      std::string all;
      for (const auto& [p, d] : TreeContents(s.home.zolvane_home() + "/state/agent-models/pi"))
        if (global ? p == models : p.find("/project-") != std::string::npos) all += d;
      return all;
    };
    EXPECT_TRUE(Contains(model_records(), "\"kit\": \"other\"")) << model_records();
    RunResult last = s.Uninstall("other", true);
    ASSERT_EQ(last.exit_code, 0) << last.err << last.out;
    EXPECT_FALSE(Contains(model_records(), "\"kit\": \"other\"")) << model_records();
    EXPECT_FALSE(fs::exists(s.pi + "/extensions/zolvane-agent/index.ts"));
    EXPECT_FALSE(fs::exists(s.Ext("other")));
    EXPECT_EQ(ReadFile(s.pi + "/rules/mine.md"), "my own rule\n");
    EXPECT_TRUE(fs::exists(edited));
  }
}

// Pi reads the Codex skills root too, and an install excludes there the
// skills it also holds itself; once the kit is gone from both, a user-level
// uninstall takes those exclusions back out of the profile's settings.json
// and leaves the user's own entries.
TEST(ZvKitUninstallPi, AUserLevelUninstallDropsTheSkillExclusionsItAdded) {
  PiHome s(true);
  WriteFile(s.kits + "/zk/kit.yaml",
            "name: zk\nversion: \"1.0.0\"\ndescription: z\nexports:\n  skills:\n"
            "    - {path: skills/zv-hi/, name: zv-hi}\n");
  WriteFile(s.kits + "/zk/skills/zv-hi/SKILL.md", "---\nname: zv-hi\ndescription: hi\n---\nHi.\n");
  WriteFile(s.pi + "/settings.json", "{\n  \"skills\": [\"!/elsewhere/mine\"]\n}\n");
  for (const char* target : {"codex", "pi"}) {
    RunResult r = s.Zv({"kit", "install", "zk", "--target", target, "--local", "--kits-dir", s.kits,
                        "--yes", "--global"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  }
  const std::string excluded = "!" + s.home.home() + "/.agents/skills/zv-hi";
  ASSERT_TRUE(Contains(ReadFile(s.pi + "/settings.json"), excluded)) << ReadFile(s.pi + "/settings.json");

  RunResult r = s.Uninstall("zk", true);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string settings = ReadFile(s.pi + "/settings.json");
  EXPECT_FALSE(Contains(settings, excluded)) << settings;
  EXPECT_TRUE(Contains(settings, "!/elsewhere/mine")) << settings;
}

// Refusals: each stops the run with its message and leaves every file
// outside the product home as it was.
TEST(ZvKitUninstallPi, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    bool global;
    std::function<void(PiHome&)> arrange;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"leftover quarantine name", false,
       [](PiHome& s) { WriteFile(s.pi + "/skills/zv-hello/.zv-tmp.SKILL.md.pi-uninstall", "x"); },
       "kit uninstall: interrupted Pi removal residue at "},
      {"SKILL.md naming another skill", false,
       [](PiHome& s) {
         // The record vouches for the content, yet the file claims to be
         // another skill: it is not removed under this folder's name.
         const std::string skill = s.pi + "/skills/zv-hello/SKILL.md";
         const std::string old_hash = Hash(ReadFile(skill));
         const std::string text = "---\nname: zv-greet\ndescription: x\n---\nOther.\n";
         WriteFile(skill, text);
         const std::string index = s.Ext("demo") + "/.zolvane/native-skill-hashes.json";
         std::string data = ReadFile(index);
         data.replace(data.find(old_hash), old_hash.size(), Hash(text));
         WriteFile(index, data);
       },
       "kit uninstall: skill identity mismatch at delete "},
      {"a recorded path in a second Pi profile", true,
       [](PiHome& s) {
         // ~/.pi/agent is a second profile once PI_CODING_AGENT_DIR names
         // another folder: the records may not reach into it.
         const std::string foreign = s.home.home() + "/.pi/agent/skills/zv-hello/SKILL.md";
         WriteFile(foreign, "theirs\n");
         const std::string paths = s.Ext("demo") + "/.zolvane/native-skill-paths.json";
         std::string p = ReadFile(paths);
         p.replace(p.find('[') + 1, 0, "\n  \"" + foreign + "\",");
         WriteFile(paths, p);
         const std::string hashes = s.Ext("demo") + "/.zolvane/native-skill-hashes.json";
         std::string h = ReadFile(hashes);
         h.replace(h.find('{') + 1, 0, "\n  \"" + foreign + "\": \"" + Hash("theirs\n") + "\",");
         WriteFile(hashes, h);
       },
       "refusing to mutate global Pi profile path "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PiHome s(c.global);
    s.Install("demo");
    c.arrange(s);
    const auto before = s.Outside();
    RunResult r = s.Uninstall("demo", true);
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_EQ(s.Outside(), before);
  }
}

}  // namespace
