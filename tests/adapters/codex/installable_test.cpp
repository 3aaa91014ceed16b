/*
 * Tests which paths the Codex adapter targets and what text it builds for config.toml from a set
 * of answers. Each test prepares a home and environment first, because paths are worked out from
 * CODEX_HOME, CODEX_SKILLS_DIR and the home variables when the adapter is asked. Notices go to a
 * Lines writer, so the tests can check what was dropped or changed as well as the result. The
 * BuildConfig tests go through Build, which folds the returned write or error into one Built
 * value; they compare that returned content, not a file written by the adapter.
 */
#include "adapters/codex/installable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/io/writer.h"
#include "base/json/json.h"
#include "install/harnessconfig/codex_toml.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

// Gathers notices in call order into one string. The adapter gets a pointer to it, so it has to be
// declared before the adapter and outlive it.
class Lines : public io::Writer {
 public:
  Status Write(std::string_view s) override {
    text += s;
    return {};
  }
  std::string text;
};

// Each case gives the environment to set and unset, the two expected paths and the one notice line
// that tells how the skills path was found.
TEST(CodexInstallable, KitContentTargetsFollowTheCodexHome) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  zv::testing::TempDir dir;
  // Cases that point ZOLVANE_CODEX_BIN at this file expect the "resolved" notice; the case that
  // names a missing file expects "not found", yet still gets a full path.
  const std::string bin = dir.Join("codex");
  zv::testing::WriteFile(bin, "#!/bin/sh\n");
  // A relative CODEX_HOME is expected under the working directory, so the wanted text is built at
  // run time: " rel/home " becomes the working directory plus "/ rel/home /skills", with the inner
  // blanks kept.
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
  // CODEX_SKILLS_DIR moves only the skills folder: " my/skills " loses its outer blanks and stays
  // relative, while AGENTS.md still goes under /c/home. With no home variable left, the paths keep
  // a literal ~ instead of failing.
  const std::vector<Case> cases = {
      {"the user's .codex", {{"ZOLVANE_CODEX_BIN", bin}}, {"CODEX_HOME", "CODEX_SKILLS_DIR"},
       home.home() + "/.codex/skills", home.home() + "/.codex/AGENTS.md",
       "[i] codex skill path resolved: " + home.home() + "/.codex/skills\n"},
      {"CODEX_HOME made absolute, blanks and all, as codex resolves it",
       {{"CODEX_HOME", " rel/home "}, {"ZOLVANE_CODEX_BIN", dir.Join("missing")}},
       {"CODEX_SKILLS_DIR"}, std::string(cwd) + "/ rel/home /skills",
       std::string(cwd) + "/ rel/home /AGENTS.md",
       "[i] codex binary not found; skill path defaulting to: " + std::string(cwd) +
           "/ rel/home /skills\n"},
      {"the skills folder override is taken as written",
       {{"CODEX_HOME", "/c/home"}, {"CODEX_SKILLS_DIR", " my/skills "}}, {}, "my/skills",
       "/c/home/AGENTS.md", "[i] codex skill path resolved (env override): my/skills\n"},
      {"no home at all", {{"ZOLVANE_CODEX_BIN", bin}}, {"CODEX_HOME", "CODEX_SKILLS_DIR", "HOME",
       "USERPROFILE"}, "~/.codex/skills", "~/.codex/AGENTS.md",
       "[i] codex skill path resolved: ~/.codex/skills\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh scope for each case, since one case's CODEX_HOME or CODEX_SKILLS_DIR would change
    // the paths of the next.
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
    // The whole output is compared, so working out the AGENTS.md path must not add a line of its
    // own.
    EXPECT_EQ(out.text, c.line);
  }
}


using zv::testing::ReadFile;
using zv::testing::WriteFile;

// Bad JSON marks the test as failed but does not stop it; the caller goes on with a default value.
json::Value Parse(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// An empty error means the build succeeded. After a failure path and bytes stay empty, while
// notices holds whatever was printed up to then.
struct Built {
  std::string path;
  std::string bytes;
  std::string notices;
  std::string error;
};

// Uses EXPECT and early returns because gtest's ASSERT macros only work in functions that return
// void. The emptiness check keeps the index below in range when the size expectation has already
// failed.
Built Build(const std::map<std::string, json::Value>& answers) {
  Lines out;
  CodexInstallable inst(&out);
  auto writes = inst.BuildConfig(answers);
  Built b;
  b.notices = out.text;
  if (!writes.ok()) {
    b.error = writes.error().Message();
    return b;
  }
  EXPECT_EQ(writes->size(), 1u);
  if (writes->empty()) return b;
  EXPECT_EQ((*writes)[0].Mode, 0600u);
  // Without append mode the content is the complete new file, which is why the tests can compare
  // it with a full text.
  EXPECT_FALSE((*writes)[0].AppendMode);
  b.path = (*writes)[0].Path;
  b.bytes = (*writes)[0].Content;
  return b;
}

// CODEX_HOME is set to another folder on purpose: this path is a fixed label and must not follow
// it, unlike the path BuildConfig returns.
TEST(CodexInstallable, InstallTargetIsTheFixedDisplayPath) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  env.Set("CODEX_HOME", "/elsewhere");
  CodexInstallable inst;
  std::vector<framework::TargetPath> t = inst.InstallTargets();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], (framework::TargetPath{"codex", "config", "~/.codex/config.toml"}));
}

// Compares whole files, so a lost comment, a moved line or a changed blank line fails a case. The
// hooks switch is expected in every result, even with no answers.
TEST(CodexBuildConfig, KeepsTheUsersLinesAndChangesOnlyTheManagedOnes) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  env.Unset("CODEX_HOME");
  const std::string path = home.home() + "/.codex/config.toml";
  struct Case {
    const char* label;
    std::string before;
    std::map<std::string, json::Value> answers;
    std::string after;
  };
  // An empty provider string counts as no answer. A new [features] table gets a blank line before
  // it when it follows the user's text, but not in the ollama case, where the file starts out
  // empty. In the last case no provider is answered, so the file's own model_provider, "mine",
  // decides which table receives env_key.
  const std::vector<Case> cases = {
      {"no file, no answers: only the hooks switch", "", {}, "[features]\nhooks = true\n"},
      {"a new model on a commented file",
       "# my settings\nmodel = \"o3\" # old\n\n[tui]\n# theme\ntheme = \"dark\"\n",
       {{"codex_default_model", json::Value("gpt-5")}},
       "# my settings\nmodel = \"gpt-5\" # old\n\n[tui]\n# theme\ntheme = \"dark\"\n\n"
       "[features]\nhooks = true\n"},
      {"an existing features table gains hooks in place",
       "[features]\n# keep\nweb_search = true\n\n[tui]\nx = 1\n", {},
       "[features]\n# keep\nweb_search = true\nhooks = true\n\n[tui]\nx = 1\n"},
      {"a number for the model is ignored", "model = \"o3\"\n",
       {{"codex_default_model", json::Value(5.0)}, {"codex_provider", json::Value("")}},
       "model = \"o3\"\n\n[features]\nhooks = true\n"},
      {"a built-in provider goes onto model_provider", "",
       {{"codex_provider", json::Value("ollama")}},
       "model_provider = \"ollama\"\n[features]\nhooks = true\n"},
      {"the key variable lands on the user's own provider table",
       "model_provider = \"mine\"\n\n[model_providers.mine]\nname = \"Mine\"\n",
       {{"codex_api_key_env_var", json::Value("MINE_KEY")}},
       "model_provider = \"mine\"\n\n[model_providers.mine]\nname = \"Mine\"\n"
       "env_key = \"MINE_KEY\"\n\n[features]\nhooks = true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the previous case's file, so that an empty before text means no file at all.
    std::filesystem::remove_all(home.home() + "/.codex");
    if (!c.before.empty()) WriteFile(path, c.before);
    Built b = Build(c.answers);
    ASSERT_EQ(b.error, "");
    EXPECT_EQ(b.path, path);
    EXPECT_EQ(b.bytes, c.after);
    // These files can all be edited line by line, so no notice may speak of falling back to
    // canonical text.
    EXPECT_EQ(b.notices.find("canonical"), std::string::npos) << b.notices;
  }
}

// Both answers are dropped for separate reasons, and the build still succeeds: the user's model
// line stays, the hooks switch is added, and each dropped answer is named in a notice.
TEST(CodexBuildConfig, LeavesOutWhatCodexWouldRefuseAndSaysSo) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  env.Unset("CODEX_HOME");
  const std::string path = home.home() + "/.codex/config.toml";
  WriteFile(path, "model = \"o3\"\n");
  Built b = Build({{"codex_provider", json::Value("acme")},
                   {"codex_api_key_env_var", json::Value("ACME_KEY")}});
  ASSERT_EQ(b.error, "");
  // An unknown provider stops Codex at start, and the built-in provider it
  // falls back to cannot be given another key variable.
  EXPECT_EQ(b.bytes, "model = \"o3\"\n\n[features]\nhooks = true\n");
  EXPECT_NE(b.notices.find("provider \"acme\" is neither built into Codex"), std::string::npos)
      << b.notices;
  EXPECT_NE(b.notices.find("built-in provider \"openai\""), std::string::npos) << b.notices;
  EXPECT_NE(b.notices.find("ACME_KEY"), std::string::npos) << b.notices;
}

// Here features is the number 3, so hooks cannot be added beneath it. The result is decoded rather
// than compared as text, because the layout is not kept in this case; only the values are.
TEST(CodexBuildConfig, ReplacesAFeaturesValueThatIsNoTableWithAWarning) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  env.Unset("CODEX_HOME");
  const std::string path = home.home() + "/.codex/config.toml";
  WriteFile(path, "# note\nfeatures = 3\nmodel = \"o3\"\n");
  Built b = Build({});
  ASSERT_EQ(b.error, "");
  auto doc = harnessconfig::DecodeCodexTOML(b.bytes);
  ASSERT_TRUE(doc.ok()) << b.bytes;
  const harnessconfig::TOMLValue* hooks = harnessconfig::LookupTOML(*doc, {"features", "hooks"});
  ASSERT_NE(hooks, nullptr) << b.bytes;
  EXPECT_EQ(*hooks, harnessconfig::TOMLValue(true));
  // One key means the old value is gone and nothing but hooks took its place.
  EXPECT_EQ(doc->at("features").AsTable()->size(), 1u);
  EXPECT_EQ(doc->at("model"), harnessconfig::TOMLValue("o3"));
  EXPECT_NE(b.notices.find("[!] Codex config at " + path + " cannot be edited in place"),
            std::string::npos)
      << b.notices;
}

// Follows one set of kit hooks through the translation, checking both the TOML that comes out and
// a notice for the parts that were left behind.
TEST(CodexBuildConfig, ProjectsKitHooksInEventOrder) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  env.Unset("CODEX_HOME");
  const std::string path = home.home() + "/.codex/config.toml";
  WriteFile(path, "# mine\nmodel = \"o3\"\n");
  // Answers name Stop before PreToolUse; config.toml gets them in byte
  // order of the Codex event names whatever the order given.
  json::Value hooks = Parse(R"({
    "Stop": [{"hooks": [{"type": "command", "command": "/opt/h/stop.sh", "timeout": 30}]}],
    "PreToolUse": [{"matcher": "Bash|Read",
                    "hooks": [{"type": "command", "command": "/opt/h/guard.sh", "timeout": 0,
                               "permissionDecision": "deny", "decision": "block"}]}],
    "Notification": [{"hooks": [{"type": "command", "command": "/opt/h/n.sh"}]}]
  })");
  Built b = Build({{"codex_hooks", hooks}});
  ASSERT_EQ(b.error, "");
  // The matcher "Bash|Read" shrinks to "Bash", a timeout of 0 is left out while 30 is kept, and
  // neither decision key is carried over. Within each hook the keys are in byte order too:
  // command, timeout, type.
  EXPECT_EQ(b.bytes,
            "# mine\nmodel = \"o3\"\n\n[features]\nhooks = true\n\n"
            "[[hooks.PreToolUse]]\nmatcher = \"Bash\"\n[[hooks.PreToolUse.hooks]]\n"
            "command = \"/opt/h/guard.sh\"\ntype = \"command\"\n\n"
            "[[hooks.Stop]]\n[[hooks.Stop.hooks]]\ncommand = \"/opt/h/stop.sh\"\n"
            "timeout = 30\ntype = \"command\"\n")
      << b.bytes;
  EXPECT_NE(b.notices.find("skipping hook event \"Notification\" (reason: no Codex equivalent)"),
            std::string::npos)
      << b.notices;
  EXPECT_NE(b.notices.find("narrowed hook matcher"), std::string::npos) << b.notices;
  EXPECT_NE(b.notices.find("dropped permissionDecision deny (event=PreToolUse)"),
            std::string::npos)
      << b.notices;
  // The plain decision key is dropped without a notice; only permissionDecision is reported.
  EXPECT_EQ(b.notices.find("block"), std::string::npos) << b.notices;
}

// Notification has no counterpart and a group matching only Read loses its whole matcher, so no
// hook is left. An empty translation must not be taken as a wish to clear the user's own Stop
// hook.
TEST(CodexBuildConfig, HooksWithoutACodexEquivalentLeaveTheHooksTableAlone) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  env.Unset("CODEX_HOME");
  const std::string path = home.home() + "/.codex/config.toml";
  WriteFile(path, "[features]\nhooks = true\n\n[[hooks.Stop]]\n\n[[hooks.Stop.hooks]]\n"
                  "type = \"command\"\ncommand = \"mine\"\n");
  Built b = Build({{"codex_hooks",
                    Parse(R"({"Notification": [{"hooks": [{"type": "command", "command": "x"}]}],
                              "PreToolUse": [{"matcher": "Read", "hooks": [
                                  {"type": "command", "command": "/opt/r.sh"}]}]})")}});
  ASSERT_EQ(b.error, "");
  // The file already has hooks = true, so not even the switch changes a byte.
  EXPECT_EQ(b.bytes, ReadFile(path));
  EXPECT_NE(b.notices.find("dropped hook group"), std::string::npos) << b.notices;
  EXPECT_NE(b.notices.find("no Codex-compatible hooks after translation; [hooks] section not "
                           "written"),
            std::string::npos)
      << b.notices;
}

// Three stages share one environment: a relative home, a file that does not parse, and no home at
// all. Unlike KitContentTargets, BuildConfig leaves a relative CODEX_HOME relative, blanks
// included.
TEST(CodexBuildConfig, PathAndLoadFailures) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  zv::testing::TempDir dir;
  env.Set("CODEX_HOME", " rel/codex ");
  Built rel = Build({});
  EXPECT_EQ(rel.error, "");
  EXPECT_EQ(rel.path, " rel/codex /config.toml");

  env.Set("CODEX_HOME", dir.path());
  WriteFile(dir.Join("config.toml"), "model = \n");
  Built bad = Build({});
  EXPECT_EQ(bad.bytes, "");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test; the
  // decoder's own wording after it is left open.
  EXPECT_EQ(bad.error.rfind("codex install: load existing config: parse " + dir.Join("config.toml") +
                                ": ",
                            0),
            0u)
      << bad.error;

  env.Unset("CODEX_HOME");
  env.Unset("HOME");
  env.Unset("USERPROFILE");
  // KitContentTargets falls back to ~ here, but a config that is to be written needs a real
  // folder, so this is an error.
  Built nohome = Build({});
  EXPECT_EQ(nohome.error.rfind("codex install: resolve config path: resolve home dir: ", 0), 0u)
      << nohome.error;
}

}  // namespace
}  // namespace zv::codex
