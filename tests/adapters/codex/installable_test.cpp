#include "adapters/codex/installable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/io/writer.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

class Lines : public io::Writer {
 public:
  Status Write(std::string_view s) override {
    text += s;
    return {};
  }
  std::string text;
};

TEST(CodexInstallable, KitContentTargetsFollowTheCodexHome) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  zv::testing::TempDir dir;
  const std::string bin = dir.Join("codex");
  zv::testing::WriteFile(bin, "#!/bin/sh\n");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    const char* label;
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
    std::string skills;
    std::string agents;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"the user's .codex", {{"ZOLVANE_CODEX_BIN", bin}}, {"CODEX_HOME", "CODEX_SKILLS_DIR"},
       home.home() + "/.codex/skills", home.home() + "/.codex/AGENTS.md",
       "[i] codex skill path resolved: " + home.home() + "/.codex/skills\n"},
      {"CODEX_HOME made absolute",
       {{"CODEX_HOME", " rel/home "}, {"ZOLVANE_CODEX_BIN", dir.Join("missing")}},
       {"CODEX_SKILLS_DIR"}, std::string(cwd) + "/rel/home/skills",
       std::string(cwd) + "/rel/home/AGENTS.md",
       "[i] codex binary not found; skill path defaulting to: " + std::string(cwd) +
           "/rel/home/skills\n"},
      {"the skills folder override is taken as written",
       {{"CODEX_HOME", "/c/home"}, {"CODEX_SKILLS_DIR", " my/skills "}}, {}, "my/skills",
       "/c/home/AGENTS.md", "[i] codex skill path resolved (env override): my/skills\n"},
      {"no home at all", {{"ZOLVANE_CODEX_BIN", bin}}, {"CODEX_HOME", "CODEX_SKILLS_DIR", "HOME",
       "USERPROFILE"}, "~/.codex/skills", "~/.codex/AGENTS.md",
       "[i] codex skill path resolved: ~/.codex/skills\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    zv::testing::ScopedEnv local;
    for (const auto& [k, v] : c.set) local.Set(k, v);
    for (const std::string& k : c.unset) local.Unset(k);
    Lines out;
    CodexInstallable inst(&out);
    EXPECT_EQ(inst.ID(), "codex");
    std::vector<kitinstall::ContentPath> got = inst.KitContentTargets();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Adapter, "codex");
    EXPECT_EQ(got[0].Kind, "skill");
    EXPECT_EQ(got[0].Path, c.skills);
    EXPECT_EQ(got[1].Kind, "agents_md");
    EXPECT_EQ(got[1].Path, c.agents);
    EXPECT_EQ(out.text, c.line);
  }
}

}  // namespace
}  // namespace zv::codex
