// A legacy transition of Claude Code settings and a Codex skill, killed at
// every fault point it passes (every write, rename and removal of its leaf
// swap, archive, quarantine, journal and replacement install), then followed
// by what a user does next: the same migration again, `zv migrate rollback`,
// or a kit install of the replacement (which settles a pending transition
// first). Whatever point the kill lands on, one follow-up settles the home:
// every byte of the user's own settings is there, nothing stays pending,
// and no preserved, staging or recovery leaf is left beside their files.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json.h"
#include "platform/fsutil/atomic.h"
#include "state/legacytransition/transition.h"
#include "state/migrate/legacyarchive.h"
#include "state/migrate/legacyexecute.h"
#include "state/migrate/legacyfiles.h"
#include "state/migrate/legacyneutralize.h"
#include "state/migrate/legacyrecover.h"
#include "state/migrate/paths.h"
#include "support/child.h"
#include "support/killpoint.h"
#include "support/testenv.h"

namespace zv::migrate {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

bool Legacy(const json::Value& v) { return json::Compact(v).find("quillmere") != std::string::npos; }

// The adapters' file journal in small: contents now, written back (or
// removed) on rollback.
class StandInJournal : public LegacyFileJournal {
 public:
  explicit StandInJournal(const std::vector<std::string>& paths) {
    for (const auto& p : paths)
      saved_.emplace_back(p, fs::exists(p) ? std::optional<std::string>(ReadFile(p)) : std::nullopt);
  }
  Error Rollback() override {
    for (const auto& [p, bytes] : saved_) {
      if (!bytes) {
        std::error_code ec;
        fs::remove(p, ec);
      } else if (Error e = fsutil::WriteFileAtomic(p, *bytes, 0644)) {
        return e;
      }
    }
    saved_.clear();
    return {};
  }
  void Commit() override { saved_.clear(); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Claude Code's cleaner in small: every hook entry and a status line that
// name the legacy product go; the user's own entries stay.
LegacyDiscoveryServices StandInCleaners() {
  LegacyDiscoveryServices s = LegacyServices();
  s.cleanClaudeSettings = [](std::string_view text) -> Result<LegacySettingsCleanup> {
    auto doc = json::Decode(text);
    if (!doc.ok() || !doc->is_object()) return Error::New("settings is not an object");
    LegacySettingsCleanup out;
    if (const json::Value* h = doc->Get("hooks")) {
      json::Object kept;
      for (const auto& [event, list] : h->as_object()) {
        json::Array entries;
        for (const json::Value& e : list.as_array())
          if (!Legacy(e)) entries.push_back(e);
        if (entries.size() != list.as_array().size()) out.changed.push_back("hooks");
        kept.Set(event, json::Value(std::move(entries)));
      }
      out.hooks = json::Value(std::move(kept));
    }
    if (const json::Value* sl = doc->Get("statusLine")) {
      if (Legacy(*sl))
        out.changed.push_back("statusLine");
      else
        out.statusLine = *sl;
    }
    return out;
  };
  s.journalFiles = [](const std::string&, const std::vector<std::string>& paths)
      -> Result<std::unique_ptr<LegacyFileJournal>> {
    return std::unique_ptr<LegacyFileJournal>(new StandInJournal(paths));
  };
  return s;
}

// The replacement install: its own hook and status line go into Claude Code
// settings (read, changed, written whole), and its skill into the Codex
// skills root. It passes no fault point: the install's own crash safety
// has sweeps of its own, and its journal settles it under the lock.
class StandInInstaller : public LegacyZolvaneInstaller {
 public:
  StandInInstaller(std::string settings, std::string skills)
      : settings_(std::move(settings)), skills_(std::move(skills)) {}
  Result<LegacyInstallResult> InstallZolvane(const ctx::Context&,
                                             const LegacyInstallRequest& r) override {
    if (r.Runtime == "codex") {
      const std::string dir = skills_ + "/zv-plan";
      WriteFile(dir + "/SKILL.md", "replacement\n");
      return LegacyInstallResult{r.Kit, r.Runtime, r.Scope, dir, 1, {}, {}};
    }
    if (Error e = AddReplacement(settings_)) return e;
    return LegacyInstallResult{r.Kit, r.Runtime, r.Scope, settings_, 1, {}, {}};
  }
  Error PreflightZolvane(const ctx::Context&, const LegacyInstallRequest&) override { return {}; }

  static Error AddReplacement(const std::string& settings) {
    json::Value doc(json::Object{});
    if (fs::exists(settings)) {
      auto d = json::Decode(ReadFile(settings));
      if (!d.ok()) return d.error();
      doc = *d;
    }
    json::Object& o = doc.as_object();
    json::Value hooks = o.Find("hooks") ? *o.Find("hooks") : json::Value(json::Object{});
    hooks.as_object().Set("SessionStart", json::Value(json::Array{json::Value("zv-torvik")}));
    o.Set("hooks", hooks);
    o.Set("statusLine", json::Value(json::Object{{"command", json::Value("node zv-torvik-statusline.cjs")}}));
    WriteFile(settings, json::Indented(doc));
    return {};
  }

 private:
  std::string settings_, skills_;
};

enum class Next { kRerun, kRollback, kKitInstall };

class LegacyKillSweep : public ::testing::TestWithParam<const char*> {
 public:
  void SetUp() override {
    old_ = SetLegacyServices(StandInCleaners());
    base_ = fs::canonical(tmp_.path()).string();
    home_ = base_ + "/zhome";
    // User scope: the runtimes' homes; project scope: the project's folders.
    const std::string scope = GetParam();
    const std::string at = scope == std::string("global") ? base_ + "/user" : base_ + "/proj";
    claude_ = at + "/.claude";
    settings_ = claude_ + "/settings.json";
    skills_ = at + "/.agents/skills";
    dir_ = skills_ + "/qm-plan";
    WriteFile(settings_, kUserSettings);
    WriteFile(dir_ + "/SKILL.md", "---\nname: qm:plan\n---\nlegacy\n");
    WriteFile(dir_ + "/notes.md", "the user's notes\n");
    fs::create_directories(home_);
    BuildPlan("20270103T000000Z");
  }
  // The plan discovery would make of the folders as they stand now.
  void BuildPlan(const std::string& stamp) {
    const std::string scope = GetParam();
    const std::string at = fs::path(claude_).parent_path().string();
    plan_ = LegacyPlan{};
    plan_.ArchiveRoot = home_ + "/archives/legacy-kit-migration/" + stamp;

    LegacyOperation s = Base("claude-code", scope, claude_, settings_);
    s.ArtifactKind = "settings";
    s.MutationState = "modified";
    s.ArchivePath = plan_.ArchiveRoot + "/claude-code/" + scope + "/torvik/a-settings.json";
    s.PreimageSHA256 = HashLegacyArtifactDigest(settings_).value().SHA256;
    LegacyOperation sa = s, sn = s;
    sa.Op = "archive";
    sn.Op = "neutralize";

    LegacyOperation k = Base("codex", scope, skills_, dir_);
    k.ArtifactKind = "native-skill";
    k.MutationState = "modified";
    k.MutationAuthorization = "owner_policy";
    k.ArchivePath = plan_.ArchiveRoot + "/codex/" + scope + "/torvik/b-qm-plan";
    k.PreimageSHA256 = HashLegacyArtifactDigest(dir_).value().SHA256;
    LegacyOperation ka = k, kq = k;
    ka.Op = "archive";
    kq.Op = "quarantine";
    kq.QuarantinePath = at + "/.agents/.zolvane-quarantine/" + stamp + "/b-qm-plan";

    LegacyOperation ic = Base("claude-code", scope, claude_, "");
    ic.Op = "install-zv-kit";
    ic.TargetKit = "torvik";
    LegacyOperation ix = Base("codex", scope, skills_, "");
    ix.Op = "install-zv-kit";
    ix.TargetKit = "torvik";
    plan_.Operations = {sa, sn, ka, kq, ic, ix};
    plan_.Summary = SummarizeLegacyOperations(plan_.Operations);
    plan_.PlanID = ComputeLegacyPlanID(plan_.Operations).value();
    skill_pre_ = k.PreimageSHA256;
  }
  void TearDown() override { SetLegacyServices(old_); }

  LegacyOperation Base(const std::string& runtime, const std::string& scope, const std::string& root,
                       const std::string& path) {
    LegacyOperation op;
    op.FindingID = runtime + ":" + scope + ":torvik";
    op.Runtime = runtime;
    op.Scope = scope;
    op.Root = root;
    op.TrustedRoot = root;
    op.Family = "torvik";
    op.ArtifactPath = path;
    if (!path.empty())
      op.FilesystemIdentity = CaptureLegacyFilesystemIdentity(runtime, scope, root, path, root);
    return op;
  }
  void Reset() {
    for (const auto& e : fs::directory_iterator(base_)) fs::remove_all(e.path());
    TearDown();
    SetUp();
  }
  Error Run() {
    StandInInstaller installer(settings_, skills_);
    return ExecuteLegacyKitTransition(
        ctx::Context::Background(), home_, &installer, [](const LegacyProgress&) { return true; },
        plan_, {});
  }
  bool Pending() const {
    auto p = FindPendingLegacyTransition(home_);
    return !p.ok() || p->Found;
  }
  // Private leaves anywhere below the user's folders.
  std::vector<std::string> Leaves() const {
    std::vector<std::string> out;
    for (const std::string& root : {claude_, skills_})
      for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
           ++it) {
        const std::string name = it->path().filename().string();
        if (name.rfind(".zolvane-", 0) == 0 || name.rfind(".settings-clean-", 0) == 0 ||
            name.find(".zv-tmp") != std::string::npos)
          out.push_back(it->path().string());
      }
    return out;
  }
  // Every piece of the user's own settings, whatever else the file holds.
  void ExpectUserBytes(const std::string& when) const {
    SCOPED_TRACE(when);
    ASSERT_TRUE(fs::exists(settings_)) << "the user's settings are gone";
    auto doc = json::Decode(ReadFile(settings_));
    ASSERT_TRUE(doc.ok()) << ReadFile(settings_);
    EXPECT_EQ(doc->GetString("model"), "opus");
    EXPECT_EQ(json::Compact(*doc->Get("permissions")), "{\"allow\":[\"Bash(make:*)\"]}");
    EXPECT_EQ(doc->Get("mine")->number_text(), "1.50");
    EXPECT_NE(json::Compact(*doc->Get("hooks")).find("my-own-stop.sh"), std::string::npos);
  }
  std::string Status() const {
    auto doc = json::Decode(ReadFile(settings_));
    const json::Value* sl = doc.ok() ? doc->Get("statusLine") : nullptr;
    return sl ? sl->GetString("command") : "";
  }

  void Sweep(Next next) {
    size_t kills = 0;
    for (size_t n = 1;; ++n) {
      SCOPED_TRACE("kill point " + std::to_string(n));
      Reset();
      std::string note = base_ + "/point";
      auto status = zv::testing::RunInChild([&] {
        zv::testing::KillAtFaultPoint(n, {note, nullptr});
        return Run() ? 1 : 0;
      });
      if (!status.signaled) {
        EXPECT_EQ(status.exit_code, 0);
        break;
      }
      ++kills;
      SCOPED_TRACE("at " + ReadFile(note));
      switch (next) {
        case Next::kRerun: {
          LegacyRollbackOutcome out = RollbackLatestLegacyTransitionLocked(home_);
          ASSERT_FALSE(out.Err) << out.Err.Message();
          // Put back: the migration is planned again and runs from the start.
          if (fs::exists(dir_)) {
            BuildPlan("20270103T000001Z");
            Error again = Run();
            ASSERT_FALSE(again) << again.Message();
          }
          ExpectUserBytes("after the rerun");
          EXPECT_EQ(Status(), "node zv-torvik-statusline.cjs");
          EXPECT_FALSE(fs::exists(dir_));
          EXPECT_TRUE(fs::exists(skills_ + "/zv-plan/SKILL.md"));
          break;
        }
        case Next::kRollback: {
          LegacyRollbackOutcome out = RollbackLatestLegacyTransitionLocked(home_);
          ASSERT_FALSE(out.Err) << out.Err.Message();
          ExpectUserBytes("after the rollback");
          if (fs::exists(dir_)) {
            // Not finished: everything from before is back.
            EXPECT_EQ(HashLegacyArtifactDigest(dir_).value().SHA256, skill_pre_);
            EXPECT_NE(Status().find("quillmere"), std::string::npos) << ReadFile(settings_);
          } else {
            EXPECT_TRUE(fs::exists(skills_ + "/zv-plan/SKILL.md"));
          }
          break;
        }
        case Next::kKitInstall: {
          auto notes = legacytransition::SettlePendingLegacyTransitionLocked(home_);
          ASSERT_TRUE(notes.ok()) << notes.error().Message();
          ASSERT_FALSE(StandInInstaller::AddReplacement(settings_));
          ExpectUserBytes("after the kit install");
          EXPECT_EQ(Status(), "node zv-torvik-statusline.cjs");
          break;
        }
      }
      EXPECT_FALSE(Pending());
      EXPECT_EQ(Leaves(), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(plan_.Operations[3].QuarantinePath));
      if (HasFailure()) return;
    }
    EXPECT_GT(kills, 20u);
    RecordProperty("killPoints", static_cast<int>(kills));
  }

  static constexpr const char* kUserSettings =
      "{\n  \"model\": \"opus\",\n  \"permissions\": {\"allow\": [\"Bash(make:*)\"]},\n"
      "  \"mine\": 1.50,\n"
      "  \"hooks\": {\"Stop\": [{\"command\": \"~/bin/my-own-stop.sh\"},\n"
      "                      {\"command\": \"node ~/.claude/quillmere/hooks/stop.cjs\"}]},\n"
      "  \"statusLine\": {\"command\": \"node ~/.claude/quillmere/statusline.cjs\"}\n}\n";

  zv::testing::ScopedHome env_;  // nothing reaches the real home
  LegacyDiscoveryServices old_;
  TempDir tmp_;
  std::string base_, home_, claude_, settings_, skills_, dir_, skill_pre_;
  LegacyPlan plan_;
};

TEST_P(LegacyKillSweep, EachKillIsSettledByTheNextRun) { Sweep(Next::kRerun); }
TEST_P(LegacyKillSweep, EachKillIsUndoneByOneRollback) { Sweep(Next::kRollback); }
TEST_P(LegacyKillSweep, EachKillIsSettledBeforeAKitInstallWrites) { Sweep(Next::kKitInstall); }

INSTANTIATE_TEST_SUITE_P(Scopes, LegacyKillSweep, ::testing::Values("global", "project"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zv::migrate
