/*
 * Checks how Codex paths are resolved and how the doctor checks for the binary, the config file,
 * the home folder and the MCP registration report what they find. The location test changes
 * environment variables, while most of the others hand explicit paths to a check and build the
 * matching state in a temporary folder. Checks run through one helper that starts with an empty
 * result, so nothing carries over from an earlier run except files and the check's own fields.
 * Several tests reuse such leftovers on purpose, which makes the order of their steps and table
 * rows matter.
 */
#include "adapters/codex/doctor_presence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "adapters/codex/doctor_locations.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;
namespace fs = std::filesystem;

// Takes the base type, so the different checks here share it. A failed Run is recorded but does
// not stop the test, and the caller still gets the result to compare.
doctor::CheckResult RunCheck(const doctor::Check& c) {
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  return r;
}

TEST(CodexDoctorLocations, Table) {
  ScopedHome home;
  ScopedEnv env;
  env.Unset("CODEX_SKILLS_DIR");
  const std::string user = home.home();
  struct Case {
    std::string codex_home_env;  // "<unset>" removes it
    std::string skills_env;
    std::string config, skills, codex_home;
  };
  const Case cases[] = {
      {"<unset>", "", user + "/.codex/config.toml", user + "/.codex/skills", user + "/.codex"},
      // One home for every location, the variable as codex reads it: only
      // an empty one is unset, blanks are part of the folder's name.
      {"", "", user + "/.codex/config.toml", user + "/.codex/skills", user + "/.codex"},
      {"   ", "", "   /config.toml", "   /skills", "   "},
      {" /c/h ", "", " /c/h /config.toml", " /c/h /skills", " /c/h "},
      {"/c/with blank", "", "/c/with blank/config.toml", "/c/with blank/skills", "/c/with blank"},
      {"/c/h", " /s/k ", "/c/h/config.toml", " /s/k ", "/c/h"},
  };
  for (const Case& c : cases) {
    // The marker text keeps a removed variable apart from one set to the empty string; the first
    // two rows show that both lead to the folder under the user's home.
    if (c.codex_home_env == "<unset>")
      env.Unset("CODEX_HOME");
    else
      env.Set("CODEX_HOME", c.codex_home_env);
    // An empty skills_env removes the variable, so no row tries one that is set but empty. In the
    // last row the override moves only the skills root, blanks included, and the other two paths
    // still follow CODEX_HOME.
    if (c.skills_env.empty())
      env.Unset("CODEX_SKILLS_DIR");
    else
      env.Set("CODEX_SKILLS_DIR", c.skills_env);
    EXPECT_EQ(*DoctorConfigPath(""), c.config) << c.codex_home_env;
    EXPECT_EQ(*DoctorSkillsRoot(""), c.skills) << c.codex_home_env;
    EXPECT_EQ(*DoctorCodexHome(""), c.codex_home) << c.codex_home_env;
  }
  // CODEX_HOME and CODEX_SKILLS_DIR still hold the last row's values here, so these two lines also
  // show that an explicit argument beats the environment.
  EXPECT_EQ(*DoctorConfigPath("/x/c.toml"), "/x/c.toml");
  EXPECT_EQ(*DoctorSkillsRoot("/x/s"), "/x/s");
  // The order is explicit home, then the folder holding the explicit config, then the environment.
  EXPECT_EQ(*DoctorHomeWithConfigFallback("/h", "/x/c.toml"), "/h");
  EXPECT_EQ(*DoctorHomeWithConfigFallback("", "/x/c.toml"), "/x");
  // The expected /c/h is the CODEX_HOME left by the last table row; a new last row with another
  // home would change this result.
  EXPECT_EQ(*DoctorHomeWithConfigFallback("", ""), "/c/h");
  // With the two home variables and CODEX_HOME gone there is nothing to build a path from, so the
  // lookups must return an error and not a relative path.
  env.Unset("HOME");
  env.Unset("USERPROFILE");
  env.Unset("CODEX_HOME");
  EXPECT_FALSE(DoctorConfigPath("").ok());
  EXPECT_FALSE(DoctorCodexHome("").ok());
}

TEST(CodexBinaryPresentCheck, LookupsAndDisabled) {
  ScopedHome home;
  ScopedEnv env;
  CodexBinaryPresentCheck c;
  // A new check starts disabled, and that is reported as a skip before any lookup matters.
  doctor::CheckResult r = RunCheck(c);
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence, "codex adapter not enabled in setup");

  c.CodexEnabled = true;
  // A variable that names a missing file gives the ordinary not-found warning with the install
  // command, not a failure of the check.
  env.Set("ZOLVANE_CODEX_BIN", home.home() + "/missing/codex");
  r = RunCheck(c);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "codex binary not found on PATH — install via: npm install -g @openai/codex");
  EXPECT_EQ(r.FixCmd, "npm install -g @openai/codex");

  WriteFile(home.home() + "/bin/codex", "");
  // Blanks around this variable are trimmed, as the evidence below shows, whereas CODEX_HOME keeps
  // its blanks.
  env.Set("ZOLVANE_CODEX_BIN", " " + home.home() + "/bin/codex ");
  r = RunCheck(c);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "codex found at " + home.home() + "/bin/codex");

  // An injected lookup is asked, and the variable is not.
  std::string asked;
  // ZOLVANE_CODEX_BIN still names an existing file at this point, so the warning can come only
  // from the injected lookup.
  c.LookPathFn = [&](const std::string& name) -> Result<std::string> {
    asked = name;
    return Error::New("nope");
  };
  EXPECT_EQ(RunCheck(c).Status, "warn");
  EXPECT_EQ(asked, "codex");
}

TEST(CodexConfigWritableCheck, States) {
  TempDir tmp;
  CodexConfigWritableCheck c;
  c.CodexEnabled = true;
  struct Case {
    std::string name;
    // Runs in the loop just before the check, so a row's files appear when its turn comes. The
    // expected evidence is built earlier, with the table, and so can use paths but not anything
    // setup creates.
    std::function<std::string()> setup;  // returns the config path
    std::string status, evidence_start;
  };
  const Case cases[] = {
      {"missing file in missing folder", [&] { return tmp.Join("a/b/config.toml"); }, "ok",
       "codex config not yet created (first-run state)"},
      {"missing file in writable folder",
       [&] {
         // The folder stays empty through the loop, which lets the last assertion detect a file
         // left by the write probe.
         fs::create_directories(tmp.Join("w"));
         return tmp.Join("w/config.toml");
       },
       "ok", "codex config not yet created (first-run state)"},
      {"parent is a file",
       [&] {
         // With a regular file as the parent, opening the path fails as "not a directory" and not
         // as "no such file", so it must not pass for the harmless first-run state.
         WriteFile(tmp.Join("f"), "");
         return tmp.Join("f/config.toml");
       },
       "warn", "codex_config_writable: cannot read " + tmp.Join("f/config.toml") + ": "},
      {"empty file",
       [&] {
         // An empty document is valid TOML, so no special case is expected for it.
         WriteFile(tmp.Join("e/config.toml"), "");
         return tmp.Join("e/config.toml");
       },
       "ok", "codex config writable and valid TOML: " + tmp.Join("e/config.toml")},
      {"bad toml",
       [&] {
         // A key without a value is a syntax error, though the file itself can be read and
         // written.
         WriteFile(tmp.Join("t/config.toml"), "model = \n");
         return tmp.Join("t/config.toml");
       },
       "warn", "codex_config_writable: " + tmp.Join("t/config.toml") + " is not valid TOML: "},
      {"folder named config.toml",
       [&] {
         fs::create_directories(tmp.Join("d/config.toml"));
         return tmp.Join("d/config.toml");
       },
       "warn", "codex_config_writable: cannot read " + tmp.Join("d/config.toml") + ": "},
  };
  for (const Case& k : cases) {
    c.ConfigPath = k.setup();
    doctor::CheckResult r = RunCheck(c);
    EXPECT_EQ(r.Status, k.status) << k.name << ": " << r.Evidence;
    // Only the start is compared, because the rows for failures end where the system's or the
    // parser's own message begins.
    EXPECT_EQ(r.Evidence.rfind(k.evidence_start, 0), 0u) << k.name << ": " << r.Evidence;
    EXPECT_EQ(r.FixCmd, "") << k.name;
  }
  // Nothing is left behind by the probe.
  EXPECT_TRUE(fs::is_empty(tmp.Join("w")));
}

TEST(CodexConfigWritableCheck, ReadOnlyConfig) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes every file";
  TempDir tmp;
  // The content is valid TOML, so the mode bits are the one thing left to cause the warning.
  WriteFile(tmp.Join("config.toml"), "model = \"x\"\n");
  ASSERT_EQ(::chmod(tmp.Join("config.toml").c_str(), 0444), 0);
  CodexConfigWritableCheck c;
  c.CodexEnabled = true;
  c.ConfigPath = tmp.Join("config.toml");
  doctor::CheckResult r = RunCheck(c);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence.rfind("codex_config_writable: " + tmp.Join("config.toml") + " is not writable: ", 0), 0u);
}

TEST(CodexInstallProvenanceCheck, HomeContent) {
  TempDir tmp;
  CodexInstallProvenanceCheck c;
  c.CodexEnabled = true;
  c.CodexHome = tmp.Join("home");
  EXPECT_EQ(RunCheck(c).Evidence, "Codex home is absent or empty; whole-home provenance is not applicable");
  // A tmp folder and a .DS_Store file do not count as content: the home still reads as empty with
  // both present.
  fs::create_directories(tmp.Join("home/tmp"));
  WriteFile(tmp.Join("home/.DS_Store"), "");
  EXPECT_EQ(RunCheck(c).Evidence, "Codex home is absent or empty; whole-home provenance is not applicable");
  // The name differs from the ignored tmp only in case and does count, so the comparison is
  // case-sensitive. This step needs a file system that keeps the two names apart.
  WriteFile(tmp.Join("home/Tmp"), "");
  doctor::CheckResult r = RunCheck(c);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "Codex home " + tmp.Join("home") +
                            " is a shared user-owned root; whole-home provenance is not required");
  // The target is the same home that has just passed, so the warning shows that the link itself is
  // inspected and not followed.
  fs::create_directory_symlink(tmp.Join("home"), tmp.Join("link"));
  c.CodexHome = tmp.Join("link");
  r = RunCheck(c);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "codex_install_provenance: cannot inspect codex home " + tmp.Join("link") +
                            ": path is not a directory");
}

TEST(CodexMCPRegistrationCheck, EveryRowWithItsDetails) {
  TempDir tmp;
  // Puts a regular file where the "not inspectable" row needs a folder, so stat fails with an
  // error other than a missing file.
  WriteFile(tmp.Join("file"), "");
  struct Case {
    std::string name;
    bool enabled;
    std::string config;  // relative to tmp; "" none
    std::string body;    // written when not "<none>"
    // Left empty in most rows, so that the check uses its own reading of the config.
    std::function<Result<bool>(const std::string&)> fn;
    std::string status, state, evidence_start, fix;
    bool registered;
    bool global_kit = false;  // a --global Codex kit is recorded in the product home
  };
  const Case cases[] = {
      {"disabled", false, "", "<none>", {}, "skip", "adapter_disabled", "codex adapter not enabled in setup", "", false},
      {"missing", true, "m/config.toml", "<none>", {}, "skip", "config_missing",
       "codex config not yet created (run `zv kit init --target codex`)", "", false},
      {"invalid", true, "i/config.toml", "[mcp_servers\n", {}, "warn", "config_invalid",
       "codex_mcp_registration: config is malformed or unreadable: ", "", false},
      {"registered", true, "r/config.toml", "[mcp_servers.zv-agent-runtime]\ncommand = \"zv\"\n", {}, "ok",
       "registered", "Zolvane MCP runtime registered in ", "", true},
      {"no table, a global kit", true, "n/config.toml", "model = \"x\"\n", {}, "warn", "missing_server",
       "Zolvane MCP runtime not registered in ", "zv codex-agent-runtime register", false, true},
      // Project installs give Codex their agents natively: nothing to warn about.
      {"no table, no global kit", true, "p/config.toml", "model = \"x\"\n", {}, "ok", "not_needed",
       "Zolvane MCP runtime not registered in ", "", false},
      {"not inspectable", true, "file/config.toml", "<none>", {}, "warn", "config_unreadable",
       "codex_mcp_registration: stat " + tmp.Join("file/config.toml") + ": ", "", false},
      {"injected failure", true, "r/config.toml", "<none>",
       [](const std::string&) -> Result<bool> { return Error::New("boom"); }, "warn", "config_invalid",
       "codex_mcp_registration: config is malformed or unreadable: boom", "", false},
  };
  for (const Case& k : cases) {
    CodexMCPRegistrationCheck c;
    c.CodexEnabled = k.enabled;
    // The disabled row has no path, and its codex_config_path detail is expected to stay empty
    // instead of being filled with a default.
    c.ConfigPath = k.config.empty() ? "" : tmp.Join(k.config);
    c.IsRegisteredFn = k.fn;
    // A separate product home for each row keeps the kit recorded for one from turning another's
    // "not_needed" into "missing_server".
    c.ZolvaneHome = tmp.Join("zv-" + k.name);
    if (k.global_kit)
      WriteFile(c.ZolvaneHome + "/adapters/codex/demo/.zolvane/install-manifest.json",
                R"({"version":1,"kit":"demo"})");
    // The "injected failure" row writes nothing and finds the config of the "registered" row still
    // in place; its error must win over that valid registration.
    if (k.body != "<none>") WriteFile(tmp.Join(k.config), k.body);
    doctor::CheckResult r = RunCheck(c);
    EXPECT_EQ(r.Status, k.status) << k.name << ": " << r.Evidence;
    EXPECT_EQ(r.Evidence.rfind(k.evidence_start, 0), 0u) << k.name << ": " << r.Evidence;
    EXPECT_EQ(r.FixCmd, k.fix) << k.name;
    // The same four details are present in every state, the skipped ones included, so a reader of
    // the report need not test for missing keys.
    ASSERT_EQ(r.Details.size(), 4u) << k.name;
    EXPECT_EQ(r.Details.at("codex_config_state").as_string(), k.state) << k.name;
    EXPECT_EQ(r.Details.at("codex_mcp_server").as_string(), "zv-agent-runtime");
    EXPECT_EQ(r.Details.at("codex_mcp_registered").as_bool(), k.registered) << k.name;
    EXPECT_EQ(r.Details.at("codex_config_path").as_string(), c.ConfigPath) << k.name;
    if (k.global_kit) {
      EXPECT_NE(r.Evidence.find("the global kit(s) demo until"), std::string::npos);
    }
  }

  // No config path at all: no Codex home and no user home.
  ScopedHome home;
  ScopedEnv env;
  env.Unset("HOME");
  env.Unset("USERPROFILE");
  env.Unset("CODEX_HOME");
  // ConfigPath stays unset, which sends the check to the environment that was just emptied.
  CodexMCPRegistrationCheck c;
  c.CodexEnabled = true;
  doctor::CheckResult r = RunCheck(c);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence.rfind("codex_mcp_registration: cannot resolve config path: ", 0), 0u);
  EXPECT_EQ(r.Details.at("codex_config_state").as_string(), "config_path_error");
  EXPECT_EQ(r.Details.at("codex_config_path").as_string(), "");
}

}  // namespace
}  // namespace zv::codex
