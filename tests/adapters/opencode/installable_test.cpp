/*
 * Checks where the OpenCode adapter puts kit content and how it finds the program it drives. The
 * environment picks a configuration root, and the skills, agents, commands, plugins and AGENTS.md
 * paths are all built beneath it, so most tests set variables first and then compare whole paths.
 * The program tests pass in their own lookup and environment reader, so binary resolution runs
 * without an installed program. Tests that touch the real environment do so under scoped home and
 * environment helpers.
 */
#include "adapters/opencode/installable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapters/opencode/program.h"
#include "base/errors/error.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::opencode {
namespace {

// Flattens each row to one string, so a single comparison checks adapter, kind, path and also the
// order of the rows.
std::vector<std::string> Rows(const std::vector<kitinstall::ContentPath>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Adapter + " " + r.Kind + " " + r.Path);
  return out;
}

TEST(OpenCodeInstallable, KitContentTargetsFollowTheConfigurationRoot) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  const std::string h = home.home();
  std::filesystem::create_directories(h + "/work");
  // The working folder belongs to the whole process and the scoped helpers are not given it, so it
  // is saved here and put back by the last line of the test.
  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir((h + "/work").c_str()), 0);
  // An empty ocHome or xdg stands for an unset variable. The override beats XDG and is used as the
  // root itself, while XDG gets "/opencode" added. The override is also trimmed, cleaned and made
  // absolute: " mine " becomes h + "/work/mine", and "/oc/" loses its slash.
  struct Case {
    std::string name, ocHome, xdg, wantRoot;
  } cases[] = {
      {"both unset", "", "", h + "/.config/opencode"},
      {"absolute XDG", "", h + "/xdg", h + "/xdg/opencode"},
      {"relative XDG is ignored", "", "rel/xdg", h + "/.config/opencode"},
      {"override wins", h + "/oc/", h + "/xdg", h + "/oc"},
      {"relative override against the working folder", " mine ", h + "/xdg", h + "/work/mine"},
  };
  Installable inst;
  EXPECT_EQ(inst.ID(), "opencode");
  for (const Case& c : cases) {
    if (c.ocHome.empty()) {
      env.Unset("ZOLVANE_OPENCODE_HOME");
    } else {
      env.Set("ZOLVANE_OPENCODE_HOME", c.ocHome);
    }
    if (c.xdg.empty()) {
      env.Unset("XDG_CONFIG_HOME");
    } else {
      env.Set("XDG_CONFIG_HOME", c.xdg);
    }
    EXPECT_EQ(Rows(inst.KitContentTargets()),
              (std::vector<std::string>{"opencode skill " + c.wantRoot + "/skills",
                                        "opencode agents_md " + c.wantRoot + "/AGENTS.md"}))
        << c.name;
  }
  // With no variable left to find a home by, the target list still answers, using a literal "~"
  // for display. ResolveGlobalRoot returns an error instead, so code that needs a real path cannot
  // end up with a folder named "~".
  env.Unset("ZOLVANE_OPENCODE_HOME");
  env.Unset("XDG_CONFIG_HOME");
  env.Unset("HOME");
  env.Unset("USERPROFILE");
  EXPECT_EQ(Rows(inst.KitContentTargets()),
            (std::vector<std::string>{"opencode skill ~/.config/opencode/skills",
                                      "opencode agents_md ~/.config/opencode/AGENTS.md"}));
  auto err = ResolveGlobalRoot();
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.error().Message().rfind("opencode: resolve user home: ", 0) == 0)
      << err.error().Message();
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

// The project path is cleaned before the suffix is joined. An empty project gives a relative path,
// not one that starts at "/".
TEST(OpenCodeInstallable, ProjectSkillsRoot) {
  EXPECT_EQ(ProjectSkillsRoot("/p/./q/"), "/p/q/.opencode/skills");
  EXPECT_EQ(ProjectSkillsRoot(""), ".opencode/skills");
}

TEST(OpenCodeProgram, MajorVersionOfVersionOutput) {
  // A major version needs digits followed directly by a dot: "12" and "1x.2" give nothing. A
  // letter may stand before the digits, as in "x1.2", but "a.1.2" gives nothing. Major 0 also
  // counts as no version, so "0.15.3" yields nullopt.
  struct Case {
    std::string out;
    std::optional<int> want;
  } cases[] = {
      {"opencode 1.4.2\n", 1}, {"v2.0", 2},   {"opencode v3.1.0", 3}, {"12", std::nullopt},
      {"0.15.3", std::nullopt}, {"build 1.2.3.4", 1}, {"x1.2", 1}, {"1x.2", std::nullopt}, {"a.1.2", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMajorVersion(c.out), c.want) << c.out;
}

TEST(OpenCodeProgram, MajorVersionOverride) {
  zv::testing::ScopedEnv env;
  // The override is trimmed and may carry a leading "v", so " v1 " gives 1.
  env.Set("ZOLVANE_OPENCODE_MAJOR", " v1 ");
  EXPECT_EQ(DetectMajorVersion(), 1);
  env.Set("ZOLVANE_OPENCODE_MAJOR", "7");
  EXPECT_EQ(DetectMajorVersion(), 7);
}

TEST(OpenCodeProgram, BinaryResolution) {
  std::map<std::string, std::string> vars;
  // The reader captures the map by reference, so later changes to vars take effect on the next
  // ResolveBinary call without building a new reader.
  EnvReader env = [&](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  std::vector<std::string> looked;
  ProgramLookup lookup = [&](const std::string& name) -> Result<std::string> {
    looked.push_back(name);
    // The "/bin/" prefix makes the lookup's answer differ from the name it was given. That is how
    // the "/opt/oc" check below can tell that the resolved path is returned and not the configured
    // value.
    if (name == "opencode" || name == "/opt/oc") return "/bin/" + name;
    return Error::New("executable file not found in $PATH");
  };
  auto found = ResolveBinary(lookup, env);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "/bin/opencode");

  // The first two values are refused for their form: a ".." part, or a relative path with a slash.
  // " other " passes that step after trimming, as the quoted name in its message shows, and fails
  // only in the lookup.
  struct Case {
    std::string value, want;
  } cases[] = {
      {"../oc", "opencode: backend missing: ZOLVANE_OPENCODE_BIN rejected: traversal sequence "
                "not allowed"},
      {"bin/oc", "opencode: backend missing: ZOLVANE_OPENCODE_BIN rejected: must be an absolute "
                 "path or a bare command name"},
      {" other ", "opencode: backend missing: ZOLVANE_OPENCODE_BIN executable \"other\" not "
                  "found: executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    vars["ZOLVANE_OPENCODE_BIN"] = c.value;
    auto got = ResolveBinary(lookup, env);
    ASSERT_FALSE(got.ok()) << c.value;
    EXPECT_EQ(got.error().Message(), c.want);
    // The messages differ but the error kind is the same, so callers can test for a missing
    // backend without reading text.
    EXPECT_TRUE(errors::Is(got.error(), ErrBackendMissing()));
  }
  vars["ZOLVANE_OPENCODE_BIN"] = "/opt/oc";
  EXPECT_EQ(*ResolveBinary(lookup, env), "/bin//opt/oc");
  // Without the override the default name is looked up again, and the message then says that the
  // variable is unset.
  vars.clear();
  ProgramLookup none = [](const std::string&) -> Result<std::string> {
    return Error::New("not found");
  };
  auto missing = ResolveBinary(none, env);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "opencode: backend missing: backend binary \"opencode\" not found on PATH and "
            "ZOLVANE_OPENCODE_BIN is unset: not found");
}

}  // namespace
}  // namespace zv::opencode

namespace zv::opencode {
namespace {

TEST(OpenCodeInstallable, TargetsCapabilitiesAndContentMapping) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  env.Set("ZOLVANE_OPENCODE_HOME", home.home() + "/oc");
  const std::string r = home.home() + "/oc";
  Installable inst;
  std::vector<std::string> targets;
  for (const auto& t : inst.InstallTargets()) targets.push_back(t.Kind + " " + t.Path);
  EXPECT_EQ(targets, (std::vector<std::string>{"skills_dir " + r + "/skills",
                                               "agents_dir " + r + "/agents",
                                               "commands_dir " + r + "/commands",
                                               "agents_md " + r + "/AGENTS.md"}));
  framework::Capabilities caps = inst.Capabilities();
  EXPECT_TRUE(caps.Streaming && caps.Tools && caps.Vision);
  EXPECT_EQ(caps.MCPConfigPath, r + "/opencode.json");
  auto shell = caps.ResolveCapability(framework::CapabilityKey{"run_shell"});
  EXPECT_TRUE(shell.Supported);
  EXPECT_EQ(shell.Row.NativeName, "shell");
  EXPECT_FALSE(caps.ResolveCapability(framework::CapabilityKey{"manage_plan"}).Supported);

  framework::KitContent content;
  content.KitName = "cook";
  // Only "good" can name a folder directly below the skills root. ".." and "a/b" would land
  // elsewhere, so they are dropped and produce no write.
  content.Skills = {{"good", "", "G", ""}, {"..", "", "X", ""}, {"a/b", "", "Y", ""}};
  content.AgentsMDContent = "Rules";
  // When two rows match the adapter and kind, the later one decides: "/s" replaces "/first". The
  // row of another adapter is passed over.
  const std::vector<framework::ContentPath> rows = {{"opencode", "skill", "/first"},
                                                    {"codex", "skill", "/codex"},
                                                    {"opencode", "skill", "/s"},
                                                    {"opencode", "agents_md", "/a/AGENTS.md"}};
  auto writes = inst.MapKitContent(content, rows);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], (framework::Write{"/s/good/SKILL.md", "G", 0600, false}));
  EXPECT_EQ(writes[1].Path, "/a/AGENTS.md");
  // AGENTS.md may hold other text, so the kit's block is appended between markers that carry the
  // kit name, while the skill file is written whole.
  EXPECT_TRUE(writes[1].AppendMode);
  EXPECT_EQ(writes[1].Content,
            "\n<!-- ZOLVANE-OPENCODE:START:cook -->\nRules\n<!-- ZOLVANE-OPENCODE:END:cook -->\n");
  // Content made only of whitespace counts as none, so no empty marker block is written and just
  // the skill remains.
  content.AgentsMDContent = " \n\t";
  EXPECT_EQ(inst.MapKitContent(content, rows).size(), 1u);
}

TEST(OpenCodeInstallable, PluginsFolder) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  const std::string r = home.home() + "/oc";
  env.Set("ZOLVANE_OPENCODE_HOME", r);
  EXPECT_EQ(*GlobalPluginsDir(), r + "/plugins");  // not there yet
  std::filesystem::create_directories(r + "/plugins");
  EXPECT_EQ(*GlobalPluginsDir(), r + "/plugins");
  // The folder has to go first so that a regular file can take its name. A missing folder still
  // yields its path, but a file in its place yields an empty one.
  std::filesystem::remove_all(r + "/plugins");
  zv::testing::WriteFile(r + "/plugins", "a file");
  EXPECT_EQ(*GlobalPluginsDir(), "");
}

}  // namespace
}  // namespace zv::opencode
