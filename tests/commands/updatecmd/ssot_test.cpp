// `zv update --ssot` end to end over a private home: the dry run, the
// refusals, an upgrade of a legacy Claude Code kit install, a resume after
// an interruption, and the way back through `zv rollback --to v2`.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "commands/rollbackcmd/rollbackcmd.h"
#include "commands/updatecmd/ssot.h"
#include "commands/updatecmd/updatecmd.h"
#include "hooks_fixture.h"
#include "install/skillstore/mode.h"
#include "state/backups/checkpoint.h"
#include "state/backups/rollback_journal.h"
#include "state/config/config.h"
#include "support/dirlist.h"
#include "support/faults.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::updatecmd {
namespace {

using zv::testing::ReadFile;
using zv::testing::WriteFile;

// One finished run of the command. Stdout and stderr are kept apart because a --json run puts its
// result document on the first and its error document on the second, and the helpers below decode
// each on its own.
struct Ran {
  Error err;
  std::string out, err_text;
  // An error without an exit code of its own counts as 1, so a 1 here can mean just "some error";
  // the tests that expect 2, 3 or 6 pin a specific code.
  int code() const { return err ? errors::ExitCode(err).value_or(1) : 0; }
  // Returns a copy, because the decoded document dies with this call. Output that is not JSON, or
  // has no "data", gives a default Value; the tests therefore assert the exit code before they
  // follow pointers from Get() into the result.
  json::Value data() const {
    auto v = json::Decode(out);
    return v.ok() && v->Get("data") ? *v->Get("data") : json::Value();
  }
  // Unlike data(), this hands back the whole document: error_code sits at its top level.
  json::Value error() const {
    auto v = json::Decode(err_text);
    return v.ok() ? *v : json::Value();
  }
};

const std::string kSkill = "---\nname: alpha\n---\nthe v2 skill\n";

// Points the Codex and Claude folders into a private home and works from inside it. Tests talk to
// the command only through Run(), so whatever one run leaves for the next travels through files
// under that home.
class SSOTUpgrade : public ::testing::Test {
 protected:
  // The three unset variables could otherwise leak in from the shell that runs the tests and
  // change what the command finds or whether it asks for --yes.
  SSOTUpgrade() {
    env_.Set("CODEX_HOME", home_.home() + "/.codex");
    env_.Set("ZOLVANE_CLAUDE_HOME", home_.home() + "/.claude");
    env_.Unset("ZOLVANE_PLUGIN_DIR");
    env_.Unset("ZOLVANE_SKILL_STORE");
    env_.Unset("ZV_YES");
    // The current folder holds no project install.
    if (::getcwd(cwd_, sizeof cwd_) == nullptr) cwd_[0] = 0;
    if (::chdir(home_.home().c_str()) != 0) ADD_FAILURE();
  }
  // An empty cwd_ means the constructor could not read the starting folder, so there is nothing to
  // return to. This body runs before the members are destroyed, so the process has left the
  // private home by the time home_ goes.
  ~SSOTUpgrade() override {
    if (cwd_[0] != 0 && ::chdir(cwd_) != 0) ADD_FAILURE();
  }
  std::string z() const { return home_.zolvane_home(); }
  std::string skill() const { return home_.home() + "/.claude/skills/alpha/SKILL.md"; }

  // A v2 kit install of kit1 into Claude Code, with its skill "alpha".
  void LegacyInstall() {
    WriteFile(z() + "/config.yaml", "updates:\n  channel: stable\n");
    // The emitted_by_cli value matters beyond this file: 2.18.0 comes back as from_version in the
    // upgrade result and as the version in the registry URL that the rollback pins. The path
    // skills/alpha/SKILL.md is relative to the Claude folder, where skill() finds it.
    WriteFile(z() + "/adapters/claude-code/kit1/.zolvane/install-manifest.json",
              R"({"version":1,"kit":"kit1","kit_version":"1.0.0",)"
              R"("files":[{"rel_path":"skills/alpha/SKILL.md","sha256":"x"}],)"
              R"("provenance":{"emitted_by_cli":"2.18.0","delivery_mode":"native"}})");
    WriteFile(skill(), kSkill);
  }

  // Builds a new command for each call, so no flag value carries over from an earlier run. The CLI
  // version is fixed at 3.1.0, which makes the 2.18.0 install the older major.
  Ran Run(std::vector<std::string> args) {
    auto cmd = NewCmdWith("3.1.0");
    io::StringWriter out, err;
    cmd->SetOut(&out);
    cmd->SetErr(&err);
    cmd->SetArgs(std::move(args));
    Ran r;
    r.err = cmd->ExecuteC().err;
    r.out = out.str();
    r.err_text = err.str();
    return r;
  }

  // Declared first because the constructor derives the environment values from it; it is also
  // destroyed last, after env_ and hooks_.
  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  ScopedHooks hooks_;
  char cwd_[4096];
};

TEST_F(SSOTUpgrade, DryRunOfAFreshHomeWritesNothing) {
  Ran r = Run({"--ssot", "--dry-run", "--json"});
  ASSERT_EQ(r.code(), 0) << r.err.Message() << r.err_text;
  auto doc = json::Decode(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;  // exactly one document
  EXPECT_EQ(doc->GetString("kind"), "update.ssot");
  json::Value d = r.data();
  EXPECT_EQ(d.GetString("mode"), "dry_run");
  EXPECT_EQ(d.GetString("network"), "none");
  // The zero time stands in for a start time, so the output of a dry run does not depend on the
  // clock.
  EXPECT_EQ(d.GetString("started_at"), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(d.Get("ready")->as_bool());
  // The current folder is listed as a second scope even though it has nothing to upgrade; it
  // carries a reason instead of being dropped.
  ASSERT_EQ(d.Get("scopes")->as_array().size(), 2u);
  EXPECT_TRUE(strutil::HasPrefix(d.Get("scopes")->as_array()[1].GetString("reason"),
                                 "project.no_install: "));
  // Checks the home folder itself, so even creating an empty directory during a dry run would fail
  // here.
  EXPECT_FALSE(zv::testing::PathExists(z()));
}

TEST_F(SSOTUpgrade, RefusalsNameTheFirstFlagAndARollbackInProgressBlocks) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--ssot", "--force"}, "update --ssot: --force does not apply"},
      {{"--ssot", "--force", "--channel", "beta"}, "update --ssot: --channel does not apply"},
      {{"--ssot", "--global", "./proj"},
       "update --ssot --global: does not accept a project directory argument (\"./proj\")"},
  };
  // In the second case --force comes first on the command line, yet the message names --channel.
  // "First" therefore means the command's own order of checks, not the order in which the user
  // typed the flags. The messages are compared as prefixes, so text may follow them.
  for (const Case& c : cases) {
    Ran r = Run(c.args);
    EXPECT_EQ(r.code(), 2) << c.message;
    EXPECT_TRUE(strutil::HasPrefix(r.err.Message(), c.message)) << r.err.Message();
  }
  // The status decides what a rollback journal does: "in_progress" blocks the upgrade outright,
  // while a "done" journal, used in a later test, holds the home at v2.
  WriteFile(z() + "/backups/rollback/journal.json",
            "{\"version\":1,\"checkpoint_id\":\"c1\",\"status\":\"in_progress\"}\n");
  Ran blocked = Run({"--ssot", "--yes", "--json"});
  // A blocked run still fills both streams: stdout has the result with its mode, stderr the error
  // document. With --yes given, the absent state folder below shows that the block comes before
  // the first write there.
  EXPECT_EQ(blocked.code(), 6);
  EXPECT_EQ(blocked.data().GetString("mode"), "blocked");
  EXPECT_EQ(blocked.error().GetString("error_code"), "conflict") << blocked.err_text;
  EXPECT_FALSE(zv::testing::PathExists(z() + "/state"));
}

TEST_F(SSOTUpgrade, UpgradeAdoptsTheSkillsAndCommitsTheMode) {
  LegacyInstall();
  // Leaving out --yes is not the same as --dry-run: the plan is shown, but the exit code is 3
  // rather than 0, so a script can tell that nothing was applied.
  Ran preview = Run({"--ssot"});
  EXPECT_EQ(preview.code(), 3);
  EXPECT_NE(preview.err_text.find("[i] preview only; re-run with --yes to apply"),
            std::string::npos);
  EXPECT_FALSE(zv::testing::PathExists(z() + "/state"));

  Ran r = Run({"--ssot", "--yes", "--json"});
  ASSERT_EQ(r.code(), 0) << r.err.Message() << r.err_text;
  json::Value d = r.data();
  EXPECT_EQ(d.GetString("mode"), "applied");
  EXPECT_EQ(d.GetString("from_version"), "2.18.0");
  // The number is compared as its written text, "1", for the one skill of the legacy install.
  EXPECT_EQ(d.Get("summary")->Get("changed")->number_text(), "1");
  // The same id has to turn up in the checkpoint store and in the mode file further down; that
  // link ties the committed mode to the state saved before it.
  const std::string id = d.Get("checkpoint")->GetString("id");
  auto m = backups::ReadCheckpointManifest(id);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Purpose, "pre-upgrade");
  EXPECT_TRUE(m->Protected);
  EXPECT_EQ(ReadFile(skill()), kSkill);  // never rewritten
  const std::string receipt = d.GetString("receipt_path");
  EXPECT_NE(receipt.find("/state/upgrades/ssot-"), std::string::npos);
  // The receipt is read back from disk, since the result on stdout alone would not show that the
  // commit was recorded there.
  auto on_disk = json::Decode(ReadFile(receipt));
  ASSERT_TRUE(on_disk.ok());
  EXPECT_TRUE(on_disk->Get("scopes")->as_array()[0].Get("committed")->as_bool());
  auto mode = skillstore::ReadMode(z());
  ASSERT_TRUE(mode.ok() && mode->has_value());
  // The global scope has no project directory, hence the empty second argument.
  EXPECT_TRUE((*mode)->Covers("global", ""));
  EXPECT_EQ((*mode)->Scopes[0].CheckpointID, id);
  // This file is what makes a later run resume, so it must be gone once the mode is committed.
  EXPECT_FALSE(zv::testing::PathExists(z() + "/state/ssot-upgrade.pending.json"));

  // A second run finds it committed and writes nothing new.
  Ran again = Run({"--ssot", "--yes", "--json"});
  ASSERT_EQ(again.code(), 0) << again.err.Message();
  EXPECT_EQ(again.data().GetString("mode"), "unchanged");
  // One name means the repeated run added no second receipt.
  EXPECT_EQ(zv::testing::ListNames(z() + "/state/upgrades").size(), 1u);
}

TEST_F(SSOTUpgrade, AnInterruptedUpgradeIsFinishedWithItsCheckpoint) {
  LegacyInstall();
  // A project with an install of its own, so the upgrade has two scopes.
  const std::string proj = home_.home() + "/proj";
  // The project keeps its own .zolvane folder, separate from the home's. Its kit is a Codex one,
  // whose skill lies under .agents/skills rather than under a .codex folder.
  WriteFile(proj + "/.zolvane/adapters/codex/kit2/.zolvane/install-manifest.json",
            R"({"kit":"kit2","files":[{"rel_path":"skills/beta/SKILL.md"}]})");
  WriteFile(proj + "/.agents/skills/beta/SKILL.md", "beta\n");
  std::string first_id;
  {
    // The fault fires once a scope has been migrated, which cuts the run between global and the
    // project. The enclosing block ends it before the finishing run, which would otherwise be
    // exposed to it too.
    zv::testing::ScopedFault fault("updatecmd.ssot.scope_migrated=fail:1");
    Ran cut = Run({"--ssot", "--yes", "--json", proj});
    EXPECT_EQ(cut.code(), 1) << cut.err.Message();
    auto pending = skillstore::ReadPendingUpgrade(z());
    ASSERT_TRUE(pending.ok() && pending->has_value());
    // Progress is kept per scope: both scopes are planned, but just global is marked as moved. The
    // next run uses this list to tell what is left.
    EXPECT_EQ((*pending)->Migrated, std::vector<std::string>{"global"});
    ASSERT_EQ((*pending)->Scopes.size(), 2u);
    // Kept for comparison with the finishing run. A new checkpoint taken at that point would
    // record a home whose global scope has already moved, and so would no longer describe the
    // state before the upgrade.
    first_id = (*pending)->CheckpointID;
    EXPECT_FALSE(first_id.empty());
  }
  // The finishing run needs no scope flags, and reuses the checkpoint.
  Ran done = Run({"--ssot", "--yes", "--json"});
  ASSERT_EQ(done.code(), 0) << done.err.Message() << done.err_text;
  json::Value d = done.data();
  EXPECT_TRUE(d.Get("resumed")->as_bool());
  EXPECT_EQ(d.GetString("mode"), "applied");
  EXPECT_EQ(d.Get("checkpoint")->GetString("id"), first_id);
  EXPECT_TRUE(d.Get("checkpoint")->Get("reused")->as_bool());
  // Global was moved by the interrupted run, so it is now "unchanged"; just the project scope is
  // migrated here. The project is found although this run was not given its path.
  EXPECT_EQ(d.Get("scopes")->as_array()[0].GetString("status"), "unchanged");
  EXPECT_EQ(d.Get("scopes")->as_array()[1].GetString("status"), "migrated");
  EXPECT_FALSE(zv::testing::PathExists(z() + "/state/ssot-upgrade.pending.json"));
  auto mode = skillstore::ReadMode(z());
  ASSERT_TRUE(mode.ok() && mode->has_value());
  EXPECT_EQ((*mode)->Scopes.size(), 2u);
}

TEST_F(SSOTUpgrade, AnyUpdateWithYesFinishesAnInterruptedUpgradeUnlessHeld) {
  LegacyInstall();
  {
    zv::testing::ScopedFault fault("updatecmd.ssot.scope_migrated=fail:1");
    // With --global there is a single scope, and the fault hits after it has moved. The pending
    // file is still there afterwards, so moving the last scope does not by itself finish the
    // upgrade.
    EXPECT_EQ(Run({"--ssot", "--yes", "--global"}).code(), 1);
  }
  // Without --yes an ordinary update only warns; the check below shows that the unfinished upgrade
  // is left as it was.
  Ran hint = Run({"--global"});
  EXPECT_NE(hint.err_text.find("[!] an earlier SSOT upgrade did not finish"), std::string::npos)
      << hint.err_text;
  ASSERT_TRUE(zv::testing::PathExists(z() + "/state/ssot-upgrade.pending.json"));

  // While the home is held at v2, nothing is finished.
  WriteFile(z() + "/backups/rollback/journal.json",
            "{\"version\":1,\"checkpoint_id\":\"c1\",\"status\":\"done\"}\n");
  Ran held = Run({"--yes", "--global"});
  EXPECT_NE(held.err_text.find("an unfinished SSOT upgrade is waiting"), std::string::npos)
      << held.err_text;
  EXPECT_TRUE(zv::testing::PathExists(z() + "/state/ssot-upgrade.pending.json"));
  // Removing the journal lifts the hold, so the next run differs from the held one in nothing
  // else.
  ASSERT_EQ(::unlink((z() + "/backups/rollback/journal.json").c_str()), 0);

  // This is a plain update without --ssot. Only its finishing of the SSOT upgrade is checked,
  // through the message and the files; its exit code is left open.
  Ran done = Run({"--yes", "--global"});
  EXPECT_NE(done.err_text.find("[i] finished the interrupted SSOT upgrade (receipt "),
            std::string::npos)
      << done.err_text;
  EXPECT_FALSE(zv::testing::PathExists(z() + "/state/ssot-upgrade.pending.json"));
  auto mode = skillstore::ReadMode(z());
  ASSERT_TRUE(mode.ok() && mode->has_value());
  EXPECT_TRUE((*mode)->Covers("global", ""));
  Ran after = Run({"--global"});
  EXPECT_NE(after.err_text.find("[i] using the skill store committed by `zv update --ssot`"),
            std::string::npos)
      << after.err_text;
}

TEST_F(SSOTUpgrade, RollbackHoldsAndTheNextUpgradeReleasesHoldAndPin) {
  LegacyInstall();
  // The rollback below needs a committed upgrade, and the checkpoint it saved, to go back to.
  ASSERT_EQ(Run({"--ssot", "--yes", "--global"}).code(), 0);
  rollbackcmd::Deps deps;
  auto rb = rollbackcmd::NewCmdWithDeps("3.1.0", deps);
  io::StringWriter out, err;
  rb->SetOut(&out);
  rb->SetErr(&err);
  rb->SetArgs({"--to", "v2", "--yes"});
  ASSERT_FALSE(rb->ExecuteC().err) << err.str();
  // Rolling back leaves three traces: the home counts as rolled back, the mode file is gone, and
  // the registry URL in config.yaml is pinned to the binary of 2.18.0, the version the kit was
  // emitted by.
  EXPECT_TRUE(skillstore::ExplainMode().HomeRolledBack);
  EXPECT_FALSE(zv::testing::PathExists(z() + "/state/skill-store-mode.json"));
  auto cfg = config::LoadConfig(z() + "/config.yaml");
  ASSERT_TRUE(cfg.ok());
  EXPECT_NE(cfg->Updates.RegistryURL.find("/binaries/2.18.0/binary-update.json"),
            std::string::npos);

  Ran r = Run({"--ssot", "--yes", "--global", "--json"});
  ASSERT_EQ(r.code(), 0) << r.err.Message() << r.err_text;
  // Running the upgrade again must undo both the hold and the pin. The config written by
  // LegacyInstall has no registry URL, so the empty string below is the starting state again.
  EXPECT_FALSE(backups::RollbackHold().first);
  cfg = config::LoadConfig(z() + "/config.yaml");
  EXPECT_EQ(cfg->Updates.RegistryURL, "");
  EXPECT_FALSE(skillstore::ExplainMode().HomeRolledBack);
}

// Joins code and scope so that one comparison covers both, in order. Project scopes are spelled
// "project <dir>", which gives entries such as "project.stale_root@project rel/dir".
std::vector<std::string> Codes(const std::vector<kitupdate::SsotIssue>& list) {
  std::vector<std::string> out;
  for (const kitupdate::SsotIssue& i : list) out.push_back(i.Code + "@" + i.Scope);
  return out;
}

TEST_F(SSOTUpgrade, PlanFindingsOfKitsProjectsAndTheRegistry) {
  // Global kits: a plugin delivery, an unreadable record, two kits of a
  // runtime the store does not project.
  WriteFile(z() + "/adapters/claude-code/plug/.zolvane/install-manifest.json",
            R"({"kit":"plug","provenance":{"delivery_mode":"plugin"}})");
  WriteFile(z() + "/adapters/codex/broken/.zolvane/install-manifest.json", "{nope");
  WriteFile(z() + "/adapters/cursor/a/.zolvane/install-manifest.json", "{}");
  WriteFile(z() + "/adapters/cursor/b/.zolvane/install-manifest.json", "{}");
  // Registered projects: one with an install, one whose .zolvane is the
  // home itself (by another spelling), one relative path.
  const std::string proj = home_.home() + "/proj";
  // The file only serves to create the adapters folder. That is enough for the project to count as
  // having an install, and with no kit inside there is nothing to move, hence "unchanged" below.
  WriteFile(proj + "/.zolvane/adapters/.keep", "");
  WriteFile(z() + "/projects.json",
            "{\"version\":1,\"projects\":[{\"name\":\"p\",\"dir\":\"" + proj +
                "\"},{\"name\":\"h\",\"dir\":\"" + home_.home() +
                "/./\"},{\"name\":\"r\",\"dir\":\"rel/dir\"}]}\n");
  kitupdate::SsotRunOptions o;
  o.ProjectDir = proj;  // the current project, registered too: one scope
  o.AllProjects = true;
  o.CLIVersion = "3.1.0";
  auto plan = kitupdate::PlanSSOTUpgrade(ctx::Context::Background(), o);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  const kitupdate::SsotResult& r = plan->result;
  EXPECT_TRUE(r.Ready);
  // Global, proj and the home-as-project make three scopes. The relative path gets a notice
  // instead of a scope, and proj appears once although it is both current and registered.
  ASSERT_EQ(r.Scopes.size(), 3u);
  EXPECT_EQ(r.Scopes[1].ProjectDir, proj);
  EXPECT_EQ(r.Scopes[1].Status, "unchanged");
  EXPECT_TRUE(strutil::HasPrefix(r.Scopes[2].Reason, "project.is_zolvane_home:"))
      << r.Scopes[2].Reason;
  // The two cursor kits share a single runtime.ssot_unsupported notice, while the plugin and the
  // unreadable record each get their own. None of the four stops the plan from being ready.
  EXPECT_EQ(Codes(r.Notices),
            (std::vector<std::string>{"project.stale_root@project rel/dir", "delivery.plugin@global",
                                      "receipt.unreadable@global",
                                      "runtime.ssot_unsupported@global"}));
  ASSERT_EQ(r.Scopes[0].Kits.size(), 4u);
  EXPECT_FALSE(r.Scopes[0].Kits[0].StoreSupported);  // the plugin, although claude-code
  EXPECT_EQ(r.Scopes[0].Kits[1].Kit, "broken");      // still listed

  // Path checks on a project: a stream name blocks, length only informs.
  struct Case {
    std::string dir;
    // The limit is on the whole directory path. With a home path of 30 characters the second case
    // adds a slash and 169 letters, exactly 200, and passes; one letter more brings the notice.
    // The subtraction is unsigned, so the home path must stay shorter than 200 characters.
    std::vector<std::string> blockers, notices;
  } cases[] = {
      {home_.home() + "/a:b", {"path.alternate_stream"}, {}},
      {home_.home() + "/" + std::string(200 - home_.home().size() - 1, 'x'), {}, {}},
      {home_.home() + "/" + std::string(201 - home_.home().size() - 1, 'x'), {}, {"path.too_long"}},
  };
  for (const Case& c : cases) {
    WriteFile(c.dir + "/.zolvane/adapters/.keep", "");
    kitupdate::SsotRunOptions po;
    po.ProjectDir = c.dir;
    auto p = kitupdate::PlanSSOTUpgrade(ctx::Context::Background(), po);
    ASSERT_TRUE(p.ok());
    std::vector<std::string> b, n;
    for (const kitupdate::SsotIssue& i : p->result.Blockers) b.push_back(i.Code);
    // The global kits written above are still in the home and still raise notices, so only those
    // of this project's scope are collected. Blockers are not filtered: a global one would fail
    // the test.
    for (const kitupdate::SsotIssue& i : p->result.Notices)
      if (i.Scope == "project " + c.dir) n.push_back(i.Code);
    EXPECT_EQ(b, c.blockers) << c.dir.size();
    EXPECT_EQ(n, c.notices) << c.dir.size();
    // A blocked plan runs no migration dry run.
    if (!c.blockers.empty()) {
      EXPECT_FALSE(p->result.Scopes[0].Migration.has_value());
    }
  }
}

TEST(SSOTPlanPieces, PlainLinesOfABlockedAndAReadyPlan) {
  kitupdate::SsotResult r;
  r.ZolvaneHome = "/h";
  kitupdate::SsotScope g;
  g.Scope = "global";
  r.Scopes.push_back(g);
  // The strings after the message are printed as the impact, fix and retry lines. The scope is
  // empty here, and the printed heading has just the code and the message.
  r.Blockers.push_back({"rollback.in_progress", "", "a rollback to v2 is still in progress", "imp",
                        "fix", "zv rollback --to v2", ""});
  r.Mode = "blocked";
  // The whole text is compared, so any change of wording, order or indent shows up. The scope's
  // status was left at its default and is printed as "planned".
  EXPECT_EQ(RenderSSOT(r),
            "[X] SSOT upgrade blocked; nothing was written\n"
            "  Zolvane home: /h\n"
            "  skills: 0 to move into the store, 0 already recorded, 0 stay legacy installs\n"
            "  - global: planned\n"
            "[X] rollback.in_progress: a rollback to v2 is still in progress\n"
            "      impact: imp\n"
            "      fix: fix\n"
            "      retry: zv rollback --to v2\n");
  // The same result is turned into a ready plan, and now only the first and last lines are
  // checked.
  r.Blockers.clear();
  r.Ready = true;
  r.Mode = "dry_run";
  const std::string text = RenderSSOT(r);
  EXPECT_TRUE(strutil::HasPrefix(text, "[i] SSOT upgrade plan (dry run, nothing written)\n"));
  EXPECT_TRUE(strutil::HasSuffix(text, "[i] apply with: zv update --ssot --yes\n")) << text;
}

TEST(SSOTPlanPieces, FromVersionAndMajor) {
  // Makes one scope with a kit record per version, in the order given.
  auto scope = [](std::vector<std::string> versions) {
    kitupdate::SsotScope s;
    for (const std::string& v : versions) {
      kitupdate::SsotKitRecord k;
      k.EmittedByCLI = v;
      s.Kits.push_back(k);
    }
    return std::vector<kitupdate::SsotScope>{s};
  };
  // 2.18.0 wins over the newer 3.1.0 and loses its leading "v"; between two 3.x versions the
  // higher one is taken. Empty and unparsable versions are passed over, and if nothing else is
  // left the answer is empty.
  EXPECT_EQ(kitupdate::SsotFromVersion(scope({"v2.18.0", "3.1.0"})), "2.18.0");
  EXPECT_EQ(kitupdate::SsotFromVersion(scope({"3.1.0", "3.2.0"})), "3.2.0");
  EXPECT_EQ(kitupdate::SsotFromVersion(scope({"", "garbage"})), "");
  EXPECT_EQ(kitupdate::SsotMajor("2.19.0"), "v2");
  EXPECT_EQ(kitupdate::SsotMajor("nope"), "");
}

}  // namespace
}  // namespace zv::updatecmd
