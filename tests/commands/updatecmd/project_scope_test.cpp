// `zv update [project-dir]` at project scope through the command: the
// preview that changes nothing and exits 3, the apply, the refusals, the
// runtime passes and their rows, and the failure report of a failed pass.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include "base/io/writer.h"
#include "commands/updatecmd/project.h"
#include "project_fixture.h"

namespace zv::updatecmd {
namespace {

using zv::testing::ReadFile;
using zv::testing::WriteFile;

struct Ran {
  Error err;
  std::string out, err_text;
  int code() const { return CodeOf(err); }
};

class ProjectScope : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    ProjectHooksSlot().buildIncoming = [this](const ctx::Context&, const kitupdate::IncomingOptions& o) {
      asked_kits_ = o.kits;
      return Result<kitupdate::IncomingTree>(incoming_);
    };
    ProjectHooksSlot().confirm = [this](const ctx::Context&, io::Writer&,
                                    const std::vector<TuiFilePlan>& plans,
                                    const std::vector<std::string>& labels) {
      asked_plans_ = plans;
      asked_labels_ = labels;
      return Result<bool>(answer_);
    };
    HooksSlot().refreshInstalledKit = [this](const ctx::Context&,
                                         const kitengine::RefreshInstalledKitParams& p)
        -> Result<kitengine::InstallOutcome> {
      refreshed_.push_back(p.KitName + "@" + p.Targets.at(0));
      if (p.KitName == fail_kit_) return Error::New("write failed: token=abc123456789 at /srv/x");
      kitengine::InstallOutcome vm;
      vm.Result.ReceiptRecorded = true;
      return vm;
    };
  }
  Ran Run(std::vector<std::string> args) {
    auto cmd = NewCmdWith("1.2.0");
    io::StringWriter out, err;
    cmd->SetOut(&out);
    cmd->SetErr(&err);
    args.insert(args.begin(), dir());
    args.push_back("--local");
    cmd->SetArgs(std::move(args));
    Ran r;
    r.err = cmd->ExecuteC().err;
    r.out = out.str();
    r.err_text = err.str();
    return r;
  }
  std::vector<std::string> Reports() {
    std::vector<std::string> out;
    DIR* d = ::opendir((home_.zolvane_home() + "/support").c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name).rfind("update-report-", 0) == 0) out.push_back(e->d_name);
    ::closedir(d);
    return out;
  }

  kitupdate::IncomingTree incoming_;
  std::string asked_kits_;
  std::vector<TuiFilePlan> asked_plans_;
  std::vector<std::string> asked_labels_;
  bool answer_ = true;
  std::vector<std::string> refreshed_;
  std::string fail_kit_;
};

TEST_F(ProjectScope, WithoutYesAndNoTerminalNothingChangesAndItExitsThree) {
  Tracked("kits/a/f.md", "old\n");
  Tracked("kits/a/stale.md", "stale\n");
  incoming_ = {{"kits/a/f.md", "new\n"}};
  const std::string before = ManifestBytes();
  Ran r = Run({});
  EXPECT_EQ(r.code(), 3) << r.err.Message();
  EXPECT_EQ(r.err.Message(), "update: operation not confirmed; re-run with --yes or confirm interactively");
  EXPECT_NE(r.err_text.find("[i] preview only; re-run with --yes to apply"), std::string::npos);
  EXPECT_EQ(ReadFile(abs("kits/a/f.md")), "old\n");
  EXPECT_TRUE(Exists("kits/a/stale.md"));
  EXPECT_EQ(ManifestBytes(), before);
  EXPECT_EQ(asked_kits_, "a");
  // --dry-run previews with exit 0 and no notice; --json keeps exit 3.
  r = Run({"--dry-run"});
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.err_text.find("preview only"), std::string::npos);
  r = Run({"--json"});
  EXPECT_EQ(r.code(), 3);
  EXPECT_NE(r.out.find("\"dry_run\": true"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(abs("kits/a/f.md")), "old\n");

  r = Run({"--yes"});
  ASSERT_FALSE(r.err) << r.err.Message() << r.err_text;
  EXPECT_EQ(ReadFile(abs("kits/a/f.md")), "new\n");
  EXPECT_FALSE(Exists("kits/a/stale.md"));
}

TEST_F(ProjectScope, TheTerminalQuestion) {
  Tracked("kits/a/f.md", "old\n");
  incoming_ = {{"kits/a/f.md", "new\n"}};
  HooksSlot().stdoutIsTTY = [] { return true; };
  answer_ = false;
  Ran r = Run({});
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_EQ(ReadFile(abs("kits/a/f.md")), "old\n");
  ASSERT_EQ(asked_plans_.size(), 1u);
  EXPECT_EQ(asked_plans_[0].cls, "clean");
  answer_ = true;
  r = Run({});
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(ReadFile(abs("kits/a/f.md")), "new\n");
}

TEST_F(ProjectScope, Refusals) {
  zv::testing::TempDir bare;
  auto cmd = NewCmdWith("1.2.0");
  io::StringWriter out, err;
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  cmd->SetArgs({bare.path(), "--local"});
  Error e = cmd->ExecuteC().err;
  EXPECT_EQ(CodeOf(e), 1);
  EXPECT_NE(e.Message().find("update: cannot infer kits from this project: ownership: manifest not found"),
            std::string::npos)
      << e.Message();
  // A manifest without kit files.
  Ran r = Run({});
  EXPECT_EQ(r.code(), 2);
  EXPECT_NE(r.err.Message().find("no project kits found"), std::string::npos);
  r = Run({"--kits", " , "});
  EXPECT_EQ(r.code(), 2);
  EXPECT_EQ(r.err.Message(), "update: --kits must include at least one kit id");
  r = Run({"--remote"});
  EXPECT_EQ(r.code(), 2);
  // Named kits: the tree is refreshed whenever a manifest stands, even one
  // that cannot be read, and its absence is named by the refresh.
  incoming_ = {{"kits/a/f.md", "f\n"}};
  WriteFile(dir() + "/.zolvane/ownership.json", "{not json");
  r = Run({"--kits", "a", "--yes"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_NE(r.err.Message().find("update: open manifest: ownership: corrupt manifest"),
            std::string::npos)
      << r.err.Message();
  ASSERT_EQ(::unlink((dir() + "/.zolvane/ownership.json").c_str()), 0);
  r = Run({"--kits", "a", "--yes"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.err.Message(), "update: open manifest: ownership: manifest not found");
  EXPECT_FALSE(Exists("kits/a/f.md"));
}

TEST_F(ProjectScope, RuntimePassesRowsAndTheFailureReport) {
  Tracked("kits/a/f.md", "f\n");
  Tracked("kits/b/g.md", "g\n");
  incoming_ = {{"kits/a/f.md", "f\n"}, {"kits/b/g.md", "g\n"}};
  ProjectHooksSlot().runtime.detectRuntimeInstalls = [](const std::string&, const std::string&) {
    return Result<std::vector<std::string>>(std::vector<std::string>{"claude-code", "codex"});
  };
  ProjectHooksSlot().runtime.pluginOnly = [](const std::string&, const std::string& kit) { return kit == "b"; };

  // The preview lists the passes and the plan rows, writes nothing.
  Ran r = Run({"--dry-run", "--json"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(refreshed_.empty());
  EXPECT_NE(r.out.find("\"status\": \"preview\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"status\": \"plugin_only\""), std::string::npos);

  // One failed pass does not stop the others; the run exits 1 and writes
  // the report, masked.
  fail_kit_ = "a";
  r = Run({"--yes"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(refreshed_, (std::vector<std::string>{"a@claude-code", "a@codex", "b@codex"}));
  EXPECT_EQ(r.err.Message(), "update: finished with 2 runtime failure(s), 1 updated; see rows above");
  const std::vector<std::string> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  const std::string path = home_.zolvane_home() + "/support/" + reports[0];
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string md = ReadFile(path);
  EXPECT_NE(md.find("### a [claude-code]"), std::string::npos) << md;
  EXPECT_EQ(md.find("abc123456789"), std::string::npos) << md;
  EXPECT_EQ(md.find("/srv/x"), std::string::npos) << md;
  EXPECT_NE(r.err_text.find("[i] To report this:"), std::string::npos);

  // --target codex plans codex passes only.
  refreshed_.clear();
  fail_kit_.clear();
  r = Run({"--yes", "--target", "codex"});
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(refreshed_, (std::vector<std::string>{"a@codex", "b@codex"}));
}

TEST_F(ProjectScope, ABackgroundRunReportsPassesAndRefreshesNone) {
  Tracked("kits/a/f.md", "f\n");
  incoming_ = {{"kits/a/f.md", "f\n"}};
  ProjectHooksSlot().runtime.detectRuntimeInstalls = [](const std::string&, const std::string&) {
    return Result<std::vector<std::string>>(std::vector<std::string>{"claude-code"});
  };
  ::setenv("ZV_AUTO_UPDATE_CHILD", " 1 ", 1);
  Ran r = Run({"--yes"});
  ::unsetenv("ZV_AUTO_UPDATE_CHILD");
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(refreshed_.empty());
  EXPECT_NE(r.err_text.find("[i] background update does not refresh project runtime installs (a [claude-code])"),
            std::string::npos)
      << r.err_text;
}

TEST_F(ProjectScope, SkipReasonsAndTheCommittedMarker) {
  EXPECT_EQ(UnifiedProjectSkipReason(dir(), projects::ErrManifestNotFound()),
            "current directory is not a Zolvane project; skipped");
  WriteFile(abs(".claude/hooks/.zolvane-runtime.json"), "{}");
  EXPECT_NE(UnifiedProjectSkipReason(dir(), projects::ErrManifestNotFound()).find("committed Zolvane kit output"),
            std::string::npos);
  EXPECT_EQ(UnifiedProjectSkipReason(dir(), Error::New("other")),
            "current directory is not a Zolvane project; skipped");
  ASSERT_EQ(::unlink(abs(".claude/hooks/.zolvane-runtime.json").c_str()), 0);
  ASSERT_EQ(::mkdir(abs(".claude/hooks/.zolvane-runtime.json").c_str(), 0755), 0);
  EXPECT_FALSE(ProjectHooksSlot().runtime.pluginOnly(dir(), "a"));
  EXPECT_FALSE(ProjectHasCommittedRuntimeMarker(dir()));
}

}  // namespace
}  // namespace zv::updatecmd
