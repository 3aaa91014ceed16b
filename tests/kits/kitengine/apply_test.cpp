#include "kits/kitengine/apply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "adapters/claude_code/emitter.h"
#include "adapters/claude_code/takeover.h"
#include "adapters/framework/homes.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/observer.h"
#include "adapters/hookrefs/manifest.h"
#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "kits/kitengine/run.h"
#include "install/installtxn/exact.h"
#include "kits/kitengine/errors.h"
#include "platform/fsutil/atomic.h"
#include "support/dirlist.h"
#include "support/faults.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// What a fake emission does when applied.
struct FakeBehaviour {
  bool fail_apply = false;     // fails after its writes
  bool fail_prepare = false;   // fails before writing anything
  bool through_observer = true;
  bool reports_agent = false;  // reports writing the agent "reviewer"
  bool rewrites_skill = false;  // writes its skill file a second time at once
};

// Writes a skill file and overwrites settings.json below its output folder,
// announcing both to the transaction the way the Claude Code adapter does.
class FakeEmission : public framework::PreparedEmission {
 public:
  FakeEmission(framework::EmitRequest req, FakeBehaviour b, std::string name)
      : req_(std::move(req)), b_(b), name_(std::move(name)) {}

  Result<framework::EmitReport> Apply(const ctx::Context& ctx,
                                      const framework::ApplyOptions& opts) override {
    (void)opts;
    framework::MutationObserver obs = framework::MutationObserverFrom(ctx);
    framework::EmitReport rep;
    // Claude Code writes into the Claude home for a user-wide install and
    // into the project's .claude otherwise; the fake stands in for it.
    std::string base = req_.OutDir;
    if (name_ != "fake-claude-code") base += "/" + name_;
    if (name_ == "fake-claude-code" && req_.Global) base = framework::ResolveClaudeHome("").value();
    std::vector<std::string> rels = {"skills/demo/SKILL.md", "settings.json"};
    if (b_.rewrites_skill) rels.insert(rels.begin() + 1, "skills/demo/SKILL.md");
    for (size_t i = 0; i < rels.size(); ++i) {
      const std::string& rel = rels[i];
      const std::string path = base + "/" + rel;
      const std::string data = name_ + (i == 1 && b_.rewrites_skill ? " rewrote " : " wrote ") + rel + "\n";
      if (b_.through_observer && obs.before) {
        if (Error e = obs.before(path)) return e;
      }
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
      if (b_.through_observer && obs.after) {
        if (Error e = obs.after(path, data, 0644)) return e;
      }
      rep.WrittenPaths.push_back(path);
      ++rep.FilesWritten;
    }
    // The lifecycle folder holds the emitter's own records.
    WriteFile(req_.LifecycleDir + "/" + name_ + "-ownership.json", "{}\n");
    rep.Warnings.push_back(name_ + " warning");
    if (b_.reports_agent) {
      agentmodel::AgentRecord rec;
      rec.Kit = "demo";
      rec.Agent = "reviewer";
      rec.Path = base + "/agents/reviewer.md";
      rec.Fields.Model = "opus";
      rec.Final.Model = "opus";
      rec.Materialized = true;
      rep.AgentModelRecords.push_back(rec);
    }
    if (b_.fail_apply) return Error::New(name_ + " apply broke");
    return rep;
  }

 private:
  framework::EmitRequest req_;
  FakeBehaviour b_;
  std::string name_;
};

class FakeEmitter : public framework::Emitter {
 public:
  FakeEmitter(std::string target, FakeBehaviour b) : target_(std::move(target)), b_(b) {}
  Result<framework::EmitReport> Emit(const ctx::Context&, const framework::EmitRequest&) override {
    return Error::New("fake: Emit is not used by the install run");
  }
  Result<std::unique_ptr<framework::PreparedEmission>> Prepare(
      const ctx::Context&, const framework::EmitRequest& req) override {
    requests.push_back(req);
    if (b_.fail_prepare) return Error::New("fake prepare broke");
    // The Claude Code adapter writes into its runtime folder; the fake
    // writes into a folder of its own inside it.
    return std::unique_ptr<framework::PreparedEmission>(
        std::make_unique<FakeEmission>(req, b_, "fake-" + target_));
  }
  std::string Target() const override { return target_; }

  std::vector<framework::EmitRequest> requests;

 private:
  std::string target_;
  FakeBehaviour b_;
};

kitengine::EmitterLookup Lookup(std::map<std::string, std::shared_ptr<FakeEmitter>> emitters) {
  return [emitters](std::string_view id) -> std::shared_ptr<framework::Emitter> {
    auto it = emitters.find(std::string(id));
    return it == emitters.end() ? nullptr : it->second;
  };
}

// Every entry below root (folders too) with its type, mode and bytes, except
// the lifecycle lock's folder and file: the lock's own housekeeping.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel == ".zolvane/locks" || rel == ".zolvane/locks/kit-lifecycle.lock") continue;
    auto st = it->symlink_status();
    std::ostringstream v;
    v << static_cast<int>(st.type()) << " " << static_cast<int>(st.permissions()) << " ";
    if (fs::is_regular_file(st)) v << ReadFile(it->path().string());
    out[rel] = v.str();
  }
  return out;
}

bool LockFree(const std::string& zolvane_home) {
  const std::string path = zolvane_home + "/locks/kit-lifecycle.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) return false;
  bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return ok;
}

class KitInstallApply : public ::testing::Test {
 protected:
  void SetUp() override {
    kits_ = home_.home() + "/kits";
    project_ = home_.home() + "/project";
    WriteFile(kits_ + "/demo/kit.yaml", "name: demo\nversion: \"1.2.0\"\ndescription: test kit\n");
    // The user's own files, which an install must never lose.
    WriteFile(project_ + "/.claude/settings.json", "{\"user\": true}\n");
    WriteFile(project_ + "/notes.md", "mine\n");
    // A Claude home an earlier install already owns: no takeover snapshot.
    WriteFile(home_.home() + "/.claude/settings.json", "{\"global\": 1}\n");
    ASSERT_TRUE(claude_code::StampOwnershipMarker(home_.home() + "/.claude", "").ok());
    // The product home exists once zv has run at all; the lock lives there.
    fs::create_directories(home_.zolvane_home());
  }

  InstallRequest Params(bool global) const {
    InstallRequest p;
    p.kitName = "demo";
    p.kitsDir = kits_;
    p.targets = {"claude-code"};
    p.global = global;
    if (!global) p.baseDir = project_;
    p.currentVersion = "0.9.0";
    return p;
  }

  ScopedHome home_;
  std::string kits_;
  std::string project_;
};

TEST_F(KitInstallApply, ProjectInstallWritesFilesReceiptAndConfigAndReleasesTheLock) {
  auto claude = std::make_shared<FakeEmitter>("claude-code", FakeBehaviour{});
  InstallRequest p = Params(false);
  std::vector<std::string> stages;
  p.progress = [&](const std::string& s) { stages.push_back(s); };
  auto r = RunInstall(ctx::Context::Background(), p, Lookup({{"claude-code", claude}}));
  ASSERT_TRUE(r.ok()) << r.error().Message();

  const InstallResult& res = r.value().Result;
  const std::string dir = project_ + "/.zolvane/adapters/claude-code/demo";
  EXPECT_EQ(res.Kit, "demo");
  EXPECT_EQ(res.Target, "claude-code");
  EXPECT_TRUE(res.Targets.empty());
  EXPECT_EQ(res.Mode, "install");
  EXPECT_EQ(res.InstallMode, "native");
  EXPECT_EQ(res.Scope, "project");
  EXPECT_EQ(res.OutDir, dir);
  EXPECT_EQ(res.FilesWritten, 2);
  EXPECT_TRUE(res.ReceiptRecorded);
  EXPECT_EQ(res.Channel, "stable");
  EXPECT_EQ(res.ChannelSource, "default");
  EXPECT_EQ(res.ProjectConfig, project_ + "/.zolvane/config.yaml");
  EXPECT_TRUE(res.ProjectConfigCreated);
  EXPECT_EQ(r.value().Warnings, std::vector<std::string>{"fake-claude-code warning"});

  // The emitter got the route's folders.
  ASSERT_EQ(claude->requests.size(), 1u);
  EXPECT_EQ(claude->requests[0].OutDir, project_ + "/.claude");
  EXPECT_EQ(claude->requests[0].LifecycleDir, dir);
  EXPECT_EQ(claude->requests[0].Destination, runtimeinfo::Destination::kNativeProject);
  EXPECT_TRUE(claude->requests[0].Merge);

  EXPECT_EQ(ReadFile(project_ + "/.claude/settings.json"),
            "fake-claude-code wrote settings.json\n");
  auto m = framework::ReadInstallManifest(dir);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m.value().has_value());
  EXPECT_EQ(m.value()->Kit, "demo");
  EXPECT_EQ(m.value()->KitVersion, "1.2.0");
  ASSERT_TRUE(m.value()->Provenance.has_value());
  EXPECT_EQ(m.value()->Provenance->Origin, "local");
  EXPECT_EQ(m.value()->Provenance->Scope, "project");
  EXPECT_EQ(m.value()->Provenance->Runtime, "claude-code");
  EXPECT_EQ(m.value()->Provenance->EmittedByCLI, "0.9.0");
  ASSERT_TRUE(m.value()->LastEmit.has_value());
  EXPECT_EQ(m.value()->LastEmit->Result, "complete");
  EXPECT_TRUE(fs::exists(project_ + "/.zolvane/config.yaml"));
  EXPECT_TRUE(fs::exists(project_ + "/.zolvane/.gitignore"));

  EXPECT_EQ(stages.back(), "Finalizing installation");
  EXPECT_NE(std::find(stages.begin(), stages.end(), "Writing Claude Code files"), stages.end());
  EXPECT_TRUE(LockFree(home_.zolvane_home()));
  EXPECT_TRUE(zv::testing::ListNames(home_.zolvane_home() + "/state/emit-journals").empty());
}

TEST_F(KitInstallApply, GlobalInstallStampsTheFreshClaudeHomeAndRecordsTheReceipt) {
  fs::remove_all(home_.home() + "/.claude");
  auto claude = std::make_shared<FakeEmitter>("claude-code", FakeBehaviour{});
  auto r = RunInstall(ctx::Context::Background(), Params(true), Lookup({{"claude-code", claude}}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r.value().Result.Scope, "global");
  EXPECT_TRUE(r.value().Result.ReceiptRecorded);
  EXPECT_TRUE(r.value().Result.ProjectConfig.empty());
  EXPECT_TRUE(fs::exists(home_.home() + "/.claude/.zolvane-managed"))
      << ::testing::PrintToString(r.value().Warnings);
  EXPECT_EQ(ReadFile(home_.home() + "/.claude/settings.json"),
            "fake-claude-code wrote settings.json\n");
  const std::string dir = r.value().Result.OutDir;
  auto m = framework::ReadInstallManifest(dir);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m.value().has_value()) << dir;
  EXPECT_EQ(m.value()->Provenance->Scope, "global");
  EXPECT_TRUE(LockFree(home_.zolvane_home()));
}

// A caller that drives several installs learns from the report what this
// install left on disk, and the record of a download it verified itself
// reaches the install manifest.
TEST_F(KitInstallApply, TheReportCarriesThePostimagesAndAHandedOnProvenanceIsRecorded) {
  auto claude = std::make_shared<FakeEmitter>("claude-code", FakeBehaviour{});
  InstallRequest p = Params(false);
  p.verifiedRemoteSource = true;
  remote_registry::Provenance prov;
  prov.Origin = "remote";
  prov.RegistryVersion = "2.3.4";
  prov.Channel = "beta";
  prov.SourceCommit = "abc123";
  prov.ArtifactSHA256 = "f00d";
  p.sourceProvenance = prov;
  auto r = RunInstall(ctx::Context::Background(), p, Lookup({{"claude-code", claude}}));
  ASSERT_TRUE(r.ok()) << r.error().Message();

  std::map<std::string, std::string> images;
  for (const auto& img : r.value().transactionPostimages) {
    EXPECT_TRUE(img.existed) << img.path;
    images[img.path] = img.sha256;
  }
  EXPECT_EQ(images[project_ + "/.claude/settings.json"],
            installtxn::Sha256Hex("fake-claude-code wrote settings.json\n"));
  EXPECT_EQ(images[project_ + "/.claude/skills/demo/SKILL.md"],
            installtxn::Sha256Hex("fake-claude-code wrote skills/demo/SKILL.md\n"));

  auto m = framework::ReadInstallManifest(r.value().Result.OutDir);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m.value().has_value());
  ASSERT_TRUE(m.value()->Provenance.has_value());
  EXPECT_EQ(m.value()->Provenance->Origin, "remote");
  EXPECT_EQ(m.value()->Provenance->RegistryVersion, "2.3.4");
  EXPECT_EQ(m.value()->Provenance->Channel, "beta");
  EXPECT_EQ(m.value()->Provenance->SourceCommit, "abc123");
  EXPECT_EQ(m.value()->Provenance->ArtifactSHA256, "f00d");
}

// An adapter that writes a file again right after telling the transaction
// about its first write: the first write's registration is made before the
// second write lands (else it would find bytes it was not told of), and the
// transaction ends with the second write.
TEST_F(KitInstallApply, AFileWrittenTwiceIsRegisteredOnceForEachWrite) {
  FakeBehaviour b;
  b.rewrites_skill = true;
  auto claude = std::make_shared<FakeEmitter>("claude-code", b);
  // The registration runs beside the writer: a few projects give a late
  // one more than one chance to meet the second write.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    InstallRequest p = Params(false);
    p.baseDir = project_ + std::to_string(round);
    fs::create_directories(p.baseDir);
    auto r = RunInstall(ctx::Context::Background(), p, Lookup({{"claude-code", claude}}));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const std::string skill = p.baseDir + "/.claude/skills/demo/SKILL.md";
    std::map<std::string, std::string> images;
    for (const auto& img : r.value().transactionPostimages) images[img.path] = img.sha256;
    EXPECT_EQ(images[skill], installtxn::Sha256Hex("fake-claude-code rewrote skills/demo/SKILL.md\n"));
    EXPECT_EQ(ReadFile(skill), "fake-claude-code rewrote skills/demo/SKILL.md\n");
  }
}

// A run asked only for its skill projection plan is a look before an
// install: it prepares the targets, returns the plan and applies nothing.
TEST_F(KitInstallApply, APlanOnlyRunReturnsThePlanAndWritesNothing) {
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "project");
    auto claude = std::make_shared<FakeEmitter>("claude-code", FakeBehaviour{});
    InstallRequest p = Params(global);
    p.skillProjectionPlanOnly = true;
    const auto before = Tree(home_.home());
    auto r = RunInstall(ctx::Context::Background(), p, Lookup({{"claude-code", claude}}));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_TRUE(r->skillProjectionPlan.has_value());
    EXPECT_EQ(r->skillProjectionPlan->Kit, "demo");
    EXPECT_EQ(r->skillProjectionPlan->ProjectDir, global ? "" : project_);
    EXPECT_EQ(claude->requests.size(), 1u);
    EXPECT_EQ(Tree(home_.home()), before);
  }
}

// A failure at any stage after the first write leaves the project and the
// home exactly as they were, frees the lock and fails with exit code 1; it
// is not reported as a refusal before any write.
TEST_F(KitInstallApply, AFailureAtAnyStageRollsEverythingBack) {
  struct Case {
    std::string name;
    std::string fault;          // ZV_FAULT, or empty
    bool second_target_fails;   // a second target's Apply breaks after writing
    bool global;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"second target", "", true, false, "init: emit target \"codex\" failed: fake-codex apply broke"},
      {"after emit", "kitcmd.install.after-emit=fail", false, false, "injected"},
      {"before record", "kitcmd.install.before-record=fail", false, false, "injected"},
      {"manifest write, project", "kitcmd.install.record-manifest=fail", false, false,
       "init: record project-native install manifest: "},
      {"manifest write, global", "kitcmd.install.record-manifest=fail", false, true,
       "init: record install manifest in "},
      {"before commit", "kitcmd.install.before-commit=fail", false, false, "injected"},
      {"commit, project", "installtxn.commit.before=fail", false, false,
       "init: validate rollback boundary: "},
      {"commit, global", "installtxn.commit.before=fail", false, true,
       "init: validate rollback boundary: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Tree(home_.home());
    std::map<std::string, std::shared_ptr<FakeEmitter>> emitters = {
        {"claude-code", std::make_shared<FakeEmitter>("claude-code", FakeBehaviour{})}};
    InstallRequest p = Params(c.global);
    if (c.second_target_fails) {
      emitters["codex"] = std::make_shared<FakeEmitter>("codex", FakeBehaviour{true, false, true});
      p.targets = {"claude-code", "codex"};
    }
    std::vector<std::string> stages;
    p.progress = [&](const std::string& s) { stages.push_back(s); };
    Result<InstallOutcome> r = Error::New("not run");
    {
      std::unique_ptr<zv::testing::ScopedFault> fault;
      if (!c.fault.empty()) fault = std::make_unique<zv::testing::ScopedFault>(c.fault);
      r = RunInstall(ctx::Context::Background(), p, Lookup(emitters));
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos) << r.error().Message();
    EXPECT_EQ(ExitCodeFor(r.error()), 1);
    EXPECT_FALSE(errors::Is(r.error(), kitengine::ErrInstallNotAttempted()));
    EXPECT_EQ(stages.back(), "Rolling back failed install");
    EXPECT_EQ(Tree(home_.home()), before);
    EXPECT_TRUE(LockFree(home_.zolvane_home()));
  }
}

// A kit of many skill folders, installed by the Claude Code adapter itself,
// whose files are written beside it: a write that fails halfway rolls the
// whole install back, the folders made for the skills included.
TEST_F(KitInstallApply, AFailedWriteInALargeKitRollsEverythingBack) {
  std::string yaml = "name: demo\nversion: \"1.2.0\"\ndescription: test kit\nexports:\n  skills:\n";
  for (int i = 0; i < 24; ++i) {
    const std::string name = "s" + std::to_string(100 + i);
    yaml += "    - {path: skills/" + name + "/, name: " + name + "}\n";
    WriteFile(kits_ + "/demo/skills/" + name + "/SKILL.md", "---\nname: " + name + "\n---\nBody.\n");
    WriteFile(kits_ + "/demo/skills/" + name + "/refs/more.md", "more " + name + "\n");
  }
  WriteFile(kits_ + "/demo/kit.yaml", yaml);
  const auto before = Tree(home_.home());
  auto claude = std::make_shared<claude_code::Emitter>();
  kitengine::EmitterLookup lookup =
      [claude](std::string_view id) -> std::shared_ptr<framework::Emitter> {
    return id == "claude-code" ? claude : nullptr;
  };
  // Halfway through the skills, and after all of them (the install's own
  // record, once the flush of the skills has started).
  for (const std::string& failing :
       {project_ + "/.claude/skills/s110/refs/more.md",
        project_ + "/.zolvane/adapters/claude-code/demo/.zolvane/native-hook-expectations.json"}) {
    SCOPED_TRACE(failing);
    fsutil::SetInjectedAtomicWriteFault(failing, Error::New("disk full"));
    auto r = RunInstall(ctx::Context::Background(), Params(false), lookup);
    fsutil::SetInjectedAtomicWriteFault(failing, Error());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("disk full"), std::string::npos) << r.error().Message();
    EXPECT_EQ(Tree(home_.home()), before);
    EXPECT_TRUE(LockFree(home_.zolvane_home()));
  }

  // The same kit installs whole once nothing fails.
  auto ok = RunInstall(ctx::Context::Background(), Params(false), lookup);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  for (int i = 0; i < 24; ++i) {
    const std::string name = "s" + std::to_string(100 + i);
    EXPECT_EQ(ReadFile(project_ + "/.claude/skills/" + name + "/refs/more.md"), "more " + name + "\n");
  }
}

// A forced install over an earlier one: a skill file with the kit's bytes
// under another mode, or with other bytes, is rewritten, and a failure
// after those writes puts every one of them back as it was, mode included;
// run again, it leaves a file that holds the kit's bytes already in place.
TEST_F(KitInstallApply, AFailedForcedInstallPutsBackTheSkillFilesItRewrote) {
  std::string yaml = "name: demo\nversion: \"1.2.0\"\ndescription: test kit\nexports:\n  skills:\n";
  for (int i = 0; i < 40; ++i) {
    const std::string name = "s" + std::to_string(100 + i);
    yaml += "    - {path: skills/" + name + "/, name: " + name + "}\n";
    WriteFile(kits_ + "/demo/skills/" + name + "/SKILL.md", "---\nname: " + name + "\n---\nBody.\n");
  }
  WriteFile(kits_ + "/demo/kit.yaml", yaml);
  auto claude = std::make_shared<claude_code::Emitter>();
  kitengine::EmitterLookup lookup =
      [claude](std::string_view id) -> std::shared_ptr<framework::Emitter> {
    return id == "claude-code" ? claude : nullptr;
  };
  ASSERT_TRUE(RunInstall(ctx::Context::Background(), Params(false), lookup).ok());
  const std::string skills = project_ + "/.claude/skills/";
  auto Mode = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  const unsigned kit_mode = Mode(skills + "s101/SKILL.md");
  ASSERT_EQ(::chmod((skills + "s105/SKILL.md").c_str(), 0600), 0);
  WriteFile(skills + "s110/SKILL.md", "---\nname: s110\n---\nMine.\n");
  const auto before = Tree(home_.home());

  InstallRequest forced = Params(false);
  forced.force = true;
  forced.noBackup = true;
  const std::string failing =
      project_ + "/.zolvane/adapters/claude-code/demo/.zolvane/native-hook-expectations.json";
  fsutil::SetInjectedAtomicWriteFault(failing, Error::New("disk full"));
  auto r = RunInstall(ctx::Context::Background(), forced, lookup);
  fsutil::SetInjectedAtomicWriteFault(failing, Error());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("disk full"), std::string::npos) << r.error().Message();
  EXPECT_EQ(Tree(home_.home()), before);
  EXPECT_TRUE(LockFree(home_.zolvane_home()));
  struct stat kept {};
  ASSERT_EQ(::lstat((skills + "s101/SKILL.md").c_str(), &kept), 0);

  auto ok = RunInstall(ctx::Context::Background(), forced, lookup);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(Mode(skills + "s105/SKILL.md"), kit_mode);
  EXPECT_EQ(ReadFile(skills + "s110/SKILL.md"), "---\nname: s110\n---\nBody.\n");
  struct stat now {};
  ASSERT_EQ(::lstat((skills + "s101/SKILL.md").c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, kept.st_ino);
}

// Prepare writes nothing, so a target that cannot be prepared fails the run
// before the transaction exists and leaves no trace.
TEST_F(KitInstallApply, APrepareFailureWritesNothing) {
  const auto before = Tree(home_.home());
  auto claude = std::make_shared<FakeEmitter>("claude-code", FakeBehaviour{});
  auto codex = std::make_shared<FakeEmitter>("codex", FakeBehaviour{false, true, true});
  InstallRequest p = Params(false);
  p.targets = {"claude-code", "codex"};
  auto r = RunInstall(ctx::Context::Background(), p,
                      Lookup({{"claude-code", claude}, {"codex", codex}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "init: prepare target \"codex\" failed: fake prepare broke");
  EXPECT_EQ(Tree(home_.home()), before);
  EXPECT_TRUE(LockFree(home_.zolvane_home()));
}

// A scaffold that cannot be written is only a warning; the install itself
// commits.
TEST_F(KitInstallApply, AFailedProjectConfigScaffoldIsAWarning) {
  auto claude = std::make_shared<FakeEmitter>("claude-code", FakeBehaviour{});
  zv::testing::ScopedFault fault("kitcmd.install.scaffold=fail");
  auto r = RunInstall(ctx::Context::Background(), Params(false), Lookup({{"claude-code", claude}}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const auto& w = r.value().Warnings;
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].rfind("project config not scaffolded: ", 0), 0u) << w[1];
  EXPECT_TRUE(r.value().Result.ProjectConfig.empty());
  EXPECT_FALSE(fs::exists(project_ + "/.zolvane/config.yaml"));
  EXPECT_TRUE(r.value().Result.ReceiptRecorded);
}

// The replaceable points see the stages in order, and a pre-commit refusal
// undoes the install like any other failure.
TEST_F(KitInstallApply, CheckpointsInOrderAndAPreCommitRefusalRollsBack) {
  const auto before = Tree(home_.home());
  std::vector<std::string> points;
  InstallCheckpointHook old_checkpoint = SetInstallCheckpointHook([&](std::string_view point) {
    points.emplace_back(point);
    return Error();
  });
  InstallPreCommitHook old_precommit =
      SetInstallPreCommitHook([] { return Error::New("caller refused the commit"); });
  auto claude = std::make_shared<FakeEmitter>("claude-code", FakeBehaviour{});
  auto r = RunInstall(ctx::Context::Background(), Params(false), Lookup({{"claude-code", claude}}));
  SetInstallCheckpointHook(std::move(old_checkpoint));
  SetInstallPreCommitHook(std::move(old_precommit));

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "caller refused the commit");
  EXPECT_EQ(points, (std::vector<std::string>{"after-emit", "before-record"}));
  EXPECT_EQ(Tree(home_.home()), before);
  EXPECT_TRUE(LockFree(home_.zolvane_home()));
}

// A forced install over an earlier one saves what it replaces first and
// names that snapshot; over nothing, or with --no-backup, there is none.
TEST_F(KitInstallApply, ForcedInstallSnapshotsOnlyOccupiedTargetsUnlessNoBackup) {
  auto claude = std::make_shared<FakeEmitter>("claude-code", FakeBehaviour{});
  InstallRequest first = Params(false);
  first.force = true;
  auto fresh = RunInstall(ctx::Context::Background(), first, Lookup({{"claude-code", claude}}));
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  EXPECT_TRUE(fresh.value().Result.ForceSnapshot.empty());

  InstallRequest again = Params(false);
  again.force = true;
  auto forced = RunInstall(ctx::Context::Background(), again, Lookup({{"claude-code", claude}}));
  ASSERT_TRUE(forced.ok()) << forced.error().Message();
  const std::string id = forced.value().Result.ForceSnapshot;
  EXPECT_FALSE(id.empty());
  EXPECT_TRUE(fs::is_directory(home_.zolvane_home() + "/backups/" + id)) << id;

  // A forced install that fails after its snapshot names the snapshot.
  {
    zv::testing::ScopedFault fault("kitcmd.install.before-commit=fail");
    auto failed = RunInstall(ctx::Context::Background(), again, Lookup({{"claude-code", claude}}));
    ASSERT_FALSE(failed.ok());
    const InstallSnapshotRecovery* rec = errors::As<InstallSnapshotRecovery>(failed.error());
    ASSERT_NE(rec, nullptr) << failed.error().Message();
    EXPECT_FALSE(rec->ForceSnapshot.empty());
    EXPECT_EQ(ExitCodeFor(failed.error()), 1);
  }

  const auto before = Tree(home_.home());
  InstallRequest no_backup = Params(false);
  no_backup.force = true;
  no_backup.noBackup = true;
  auto bare = RunInstall(ctx::Context::Background(), no_backup, Lookup({{"claude-code", claude}}));
  ASSERT_TRUE(bare.ok()) << bare.error().Message();
  EXPECT_TRUE(bare.value().Result.ForceSnapshot.empty());
  // The same kit again over itself: no new snapshot, no byte changed.
  EXPECT_EQ(Tree(home_.home()), before);
}

// The run hands the agent_models configuration to the emitter and records
// the agents it reported once the install committed: right away, or when a
// caller that asked to defer runs the commit; a rolled-back install records
// nothing.
TEST_F(KitInstallApply, EmittedAgentsAreRecordedOnlyOnceTheInstallCommitted) {
  struct Case {
    const char* name;
    bool defer;
    bool fail;
  };
  const Case cases[] = {{"committed", false, false},
                        {"deferred", true, false},
                        {"rolled back", false, true}};
  const std::string state_dir = home_.zolvane_home() + "/state/agent-models/claude-code";
  WriteFile(home_.zolvane_home() + "/config.yaml",
            "agent_models:\n  claude-code:\n    deep: claude-opus-4\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state_dir);
    FakeBehaviour b;
    b.reports_agent = true;
    b.fail_apply = c.fail;
    auto claude = std::make_shared<FakeEmitter>("claude-code", b);
    InstallRequest p = Params(true);
    p.force = true;
    p.noBackup = true;
    p.deferAgentModelCommit = c.defer;
    auto r = RunInstall(ctx::Context::Background(), p, Lookup({{"claude-code", claude}}));

    ASSERT_EQ(claude->requests.size(), 1u);
    ASSERT_TRUE(claude->requests[0].ModelTierOverrides.has_value());
    EXPECT_EQ(claude->requests[0].ModelTierOverrides->at("deep"), "claude-opus-4");
    if (c.fail) {
      EXPECT_FALSE(r.ok());
      EXPECT_TRUE(zv::testing::ListNames(state_dir).empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(static_cast<bool>(r.value().commitAgentModels), c.defer);
    if (c.defer) {
      EXPECT_TRUE(zv::testing::ListNames(state_dir).empty());
      EXPECT_TRUE(r.value().commitAgentModels().empty());
    }
    const std::vector<std::string> states = zv::testing::ListNames(state_dir);
    ASSERT_EQ(states.size(), 1u);
    const std::string state = ReadFile(state_dir + "/" + states[0]);
    EXPECT_NE(state.find("\"reviewer\""), std::string::npos) << state;
    EXPECT_NE(state.find(home_.home() + "/.claude/agents/reviewer.md"), std::string::npos)
        << state;
  }
}

TEST(KitInstallHooks, SummaryOfTheEffectiveManifest) {
  EXPECT_EQ(SummarizeEffectiveHooks(nullptr), (std::pair<std::vector<std::string>, int>{{}, 0}));
  auto doc = hookrefs::Parse(
      "{\"hooks\":{"
      "\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"node ${CLAUDE_PLUGIN_ROOT}/hooks/stop.cjs\"}]}],"
      "\"SessionStart\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"node\","
      "\"args\":[\"${CLAUDE_PLUGIN_ROOT}/hooks/start.cjs\"]},{\"type\":\"command\",\"command\":\"echo hi\"}]}]}}");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  auto [events, scripts] = SummarizeEffectiveHooks(doc.value());
  EXPECT_EQ(events, (std::vector<std::string>{"SessionStart", "Stop"}));
  EXPECT_EQ(scripts, 2);
}

TEST(KitInstallProgress, WritingTargetTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"claude-code", "Writing Claude Code files"}, {"codex", "Writing Codex files"},
      {"omp", "Writing Oh My Pi files"},            {"opencode", "Writing OpenCode files"},
      {"pi", "Writing pi files"}};
  for (const auto& [target, text] : cases) EXPECT_EQ(InstallProgressWritingTarget(target), text);
}

// Pi reads the global Codex skills root too: a global Codex install keeps
// Pi's exclusions of the duplicates in step, and a failed install takes the
// settings rewrite back with everything else.
TEST_F(KitInstallApply, GlobalCodexInstallReconcilesPiExclusionsInItsTransaction) {
  const std::string agents = home_.home() + "/.agents/skills";
  const std::string profile = home_.home() + "/.pi/agent";
  WriteFile(agents + "/zv-hello/SKILL.md", "codex copy\n");
  WriteFile(profile + "/skills/zv-hello/SKILL.md", "pi copy\n");
  const std::string settings = profile + "/settings.json";
  const std::string user = "{\n  \"theme\": \"dark\"\n}\n";
  WriteFile(settings, user);
  InstallRequest p = Params(true);
  p.targets = {"codex"};
  {
    zv::testing::ScopedFault fault("kitcmd.install.before-commit=fail");
    auto codex = std::make_shared<FakeEmitter>("codex", FakeBehaviour{});
    auto failed = RunInstall(ctx::Context::Background(), p, Lookup({{"codex", codex}}));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(ReadFile(settings), user);
  }
  auto codex = std::make_shared<FakeEmitter>("codex", FakeBehaviour{});
  auto r = RunInstall(ctx::Context::Background(), p, Lookup({{"codex", codex}}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const std::string notice = "pi: excluded 1 duplicate Zolvane skill(s) under " + agents + " in " +
                             settings +
                             "; Pi keeps its own copies and no longer reports them as skill "
                             "conflicts";
  const auto& notices = r.value().Notices;
  EXPECT_NE(std::find(notices.begin(), notices.end(), notice), notices.end())
      << ::testing::PrintToString(notices);
  const std::string now = ReadFile(settings);
  EXPECT_NE(now.find("\"theme\": \"dark\""), std::string::npos) << now;
  EXPECT_NE(now.find("\"!" + agents + "/zv-hello"), std::string::npos) << now;

  // With the Codex copy gone, the next install takes its exclusion out.
  fs::remove_all(agents + "/zv-hello");
  p.force = true;
  auto again = RunInstall(ctx::Context::Background(), p, Lookup({{"codex", codex}}));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  const std::string removed =
      "pi: removed 1 Zolvane skill exclusion(s) that no longer apply from " + settings;
  EXPECT_NE(std::find(again.value().Notices.begin(), again.value().Notices.end(), removed),
            again.value().Notices.end())
      << ::testing::PrintToString(again.value().Notices);
  EXPECT_EQ(ReadFile(settings).find("zv-hello"), std::string::npos);
}

}  // namespace
}  // namespace zv::kitengine
