// Every refusal of a store-backed transition leaves the disk byte-identical.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "install/skillstate/state.h"
#include "kits/skilltransition/transition_fixture.h"
#include "platform/lockhome/lockhome.h"

namespace zv::skilltransition {
namespace {

using zv::testing::ReadFile;
using zv::testing::WriteFile;

class RefusalTest : public TransitionTest {
 protected:
  // The kit lifecycle lock file exists from the first locked run on; make
  // it before a snapshot so that only a refusal's own writes would show.
  void SetUp() override {
    TransitionTest::SetUp();
    auto held = AcquireVendraLock(ctx::Context::Background(), home_);
    ASSERT_TRUE(held.ok()) << held.error().Message();
    held->release();
  }
  // Refuses with the code, exit 6 or the given exit, and changes nothing
  // below the scoped home (the project, the home, the runtimes' roots).
  void ExpectRefused(const std::function<Result<VendraPlanData>()>& run, const std::string& code,
                     int exit = 6) {
    const auto before = Snapshot(scoped_.home());
    auto got = run();
    ASSERT_FALSE(got.ok()) << "expected " << code;
    EXPECT_EQ(LifecycleCode(got.error()), code) << got.error().Message();
    EXPECT_EQ(ExitOf(got.error()), exit) << got.error().Message();
    EXPECT_EQ(Snapshot(scoped_.home()), before) << got.error().Message();
    last_ = got.error();
  }
  Error last_;
};

TEST_F(RefusalTest, AliasCollisionNamesTheOwner) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  provider_->Add(Release("@other/review", "1.0.0", "# Other\n"));
  ASSERT_TRUE(Install("@acme/review").ok());
  ExpectRefused([&] { return Install("@other/review"); }, "skill.alias_collision");
  const LifecycleError* rec = AsLifecycleError(last_);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Owners, std::vector<std::string>{"user"});
  EXPECT_NE(last_.Message().find("@acme/review"), std::string::npos) << last_.Message();
}

TEST_F(RefusalTest, SameContentUnderAnotherIdentityIsCoOwned) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  provider_->Add(Release("@other/review", "1.0.0"));
  ASSERT_TRUE(Install("@acme/review").ok());
  auto got = Install("@other/review");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Targets[0].Action, "co-own");
  auto t = Scope().ResolveTarget("claude-code");
  ASSERT_TRUE(t.ok());
  auto owners = skillstate::ProjectionOwners(*(*t)->receipt->Projection("review"));
  ASSERT_EQ(owners.size(), 2u);
  EXPECT_EQ(owners[0].Identity, "@acme/review");
  EXPECT_EQ(owners[1].Identity, "@other/review");

  // Dropping one of the two owners only changes the receipt.
  const auto files = Snapshot(ClaudeRoot());
  auto drop = Remove("@acme/review");
  ASSERT_TRUE(drop.ok()) << drop.error().Message();
  ASSERT_EQ(drop->Targets.size(), 1u);
  EXPECT_EQ(drop->Targets[0].Action, "release");
  EXPECT_EQ(Snapshot(ClaudeRoot()), files);
  auto after = Scope().ResolveTarget("claude-code");
  ASSERT_TRUE(after.ok());
  owners = skillstate::ProjectionOwners(*(*after)->receipt->Projection("review"));
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].Identity, "@other/review");
}

TEST_F(RefusalTest, FolderZolvaneDoesNotOwn) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  WriteFile(ClaudeRoot() + "/review/notes.txt", "mine\n");
  ExpectRefused([&] { return Install("@acme/review"); }, "ownership.unowned_path");
}

TEST_F(RefusalTest, DifferentlyCasedAlias) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  fs::create_directories(ClaudeRoot() + "/Review");
  ExpectRefused([&] { return Install("@acme/review"); }, "ownership.unowned_path");
  EXPECT_NE(last_.Message().find("same alias"), std::string::npos) << last_.Message();
}

TEST_F(RefusalTest, LegacyKitRecordNamesTheKit) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  WriteFile(ClaudeRoot() + "/review/SKILL.md", "kit copy\n");
  WriteFile(home_ + "/adapters/claude-code/torvik/.zolvane/native-skill-paths.json",
            "[\"" + ClaudeRoot() + "/review/SKILL.md\"]");
  ExpectRefused([&] { return Install("@acme/review"); }, "skill.alias_collision");
  const LifecycleError* rec = AsLifecycleError(last_);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Owners, std::vector<std::string>{"kit:torvik"});
}

TEST_F(RefusalTest, EditedProjectedFile) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  provider_->Add(Release("@acme/review", "2.0.0", "# Two\n"));
  ASSERT_TRUE(Install("@acme/review@1.0.0").ok());
  WriteFile(ClaudeRoot() + "/review/docs/guide.md", "edited\n");
  ExpectRefused([&] { return Install("@acme/review@2.0.0"); }, "ownership.modified");
  EXPECT_NE(last_.Message().find(ClaudeRoot() + "/review/docs/guide.md"), std::string::npos);
}

TEST_F(RefusalTest, ReplacementOntoAnUnrecordedFile) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  auto v2 = Release("@acme/review", "2.0.0");
  v2.files["docs/new.md"] = {"new\n", "100644"};
  provider_->Add(v2);
  ASSERT_TRUE(Install("@acme/review@1.0.0").ok());
  WriteFile(ClaudeRoot() + "/review/docs/new.md", "someone else's\n");
  ExpectRefused([&] { return Install("@acme/review@2.0.0"); }, "ownership.unowned_path");
}

TEST_F(RefusalTest, UntrustedProjectLock) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  ASSERT_TRUE(Install("@acme/review").ok());
  std::string lock = ReadFile(LockFile());
  lock.insert(lock.find('{') + 1, "\n  \"note\": \"hand edit\",");
  WriteFile(LockFile(), lock);
  ExpectRefused([&] { return Install("@acme/review"); }, "ownership.unowned_path");
  EXPECT_NE(last_.Message().find("skill-roots.json"), std::string::npos) << last_.Message();
}

TEST_F(RefusalTest, GlobalLockIsNotHashChecked) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  ASSERT_TRUE(Install("@acme/review", "global").ok());
  const std::string path = home_ + "/state/skill-lock.json";
  std::string lock = ReadFile(path);
  lock.insert(lock.find('{') + 1, "\n  \"note\": \"hand edit\",");
  WriteFile(path, lock);
  auto got = Install("@acme/review", "global");
  ASSERT_TRUE(got.ok()) << got.error().Message();
}

TEST_F(RefusalTest, ProjectSkillsRootLinkingOutside) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  const std::string outside = scoped_.home() + "/outside";
  fs::create_directories(outside);
  fs::create_directories(project_ + "/.claude");
  ASSERT_EQ(::symlink(outside.c_str(), ClaudeRoot().c_str()), 0);
  ExpectRefused([&] { return Install("@acme/review"); }, "ownership.unowned_path");
  EXPECT_NE(last_.Message().find("outside the project"), std::string::npos) << last_.Message();
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(RefusalTest, ReceiptNamingAnotherTarget) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  ASSERT_TRUE(Install("@acme/review", "global").ok());
  const std::string dir = home_ + "/state/skill-projections";
  std::string name;
  for (const auto& e : fs::directory_iterator(dir)) name = e.path().string();
  ASSERT_FALSE(name.empty());
  std::string receipt = ReadFile(name);
  const size_t at = receipt.find("\"rootIdentity\": \"");
  ASSERT_NE(at, std::string::npos);
  receipt.replace(at + 17, 5, "xxxxx");
  WriteFile(name, receipt);
  ExpectRefused([&] { return Install("@acme/review", "global"); }, "ownership.unowned_path");
  EXPECT_NE(last_.Message().find("names another target"), std::string::npos) << last_.Message();
}

TEST_F(RefusalTest, LockEditedBetweenPlanAndWrite) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  provider_->Add(Release("@acme/other", "1.0.0", "# Other\n"));
  ASSERT_TRUE(Install("@acme/other").ok());
  auto parsed = ParseVendraRef("@acme/review");
  ASSERT_TRUE(parsed.ok());
  auto rel = ResolveForInstall(ctx::Context::Background(), *provider_, *parsed);
  ASSERT_TRUE(rel.ok()) << rel.error().Message();
  ReleasePtr r = *rel;
  VendraDriver d;
  d.home = home_;
  d.projectDir = project_;
  d.operation = "install";
  d.scope = "project";
  d.prepare = [r](VendraScope& sc, bool applying, VendraApply& a) -> Error {
    a.releases = {r};
    ZV_ASSIGN_OR_RETURN(TargetPtr t, sc.ResolveTarget("claude-code"));
    if (applying) ZV_TRY_STATUS(sc.EnsureRoot(*t));
    ZV_ASSIGN_OR_RETURN(planPtr plan, PlanInstall(sc, t, *r));
    a.plans.push_back(plan);
    a.lockDirty = RecordInstall(sc, *r);
    return {};
  };
  auto p = provider_;
  d.open = [p]() -> Result<ProviderPtr> { return ProviderPtr(p); };
  const std::string lock = LockFile();
  // Another writer that ignores the kit lifecycle lock rewrites the lock.
  d.stage = [lock](const ctx::Context&, const skillstore::Store&, VendraApply&) -> Error {
    std::string data = ReadFile(lock);
    WriteFile(lock, data + " ");
    return {};
  };
  auto got = d.Run(ctx::Context::Background());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(LifecycleCode(got.error()), "lock.generation_conflict") << got.error().Message();
  EXPECT_EQ(ExitOf(got.error()), 6);
  EXPECT_FALSE(fs::exists(ClaudeRoot() + "/review")) << "nothing was written";
}

TEST_F(RefusalTest, HeldLockWaitsThenFailsNamingTheLock) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  const std::string path = lockhome::KitLifecycleLockPath(home_);
  auto held = lockhome::AcquirePath(ctx::Context::Background(), path, std::chrono::seconds(1));
  ASSERT_TRUE(held.ok()) << held.error().Message();
  const auto prev = SetVendraLockWaitForTest(std::chrono::milliseconds(60));
  ExpectRefused([&] { return Install("@acme/review"); }, "", 4);
  SetVendraLockWaitForTest(prev);
  EXPECT_EQ(JSONCodeOf(last_), "lock_held");
  EXPECT_NE(last_.Message().find("(lock: " + path + ")"), std::string::npos) << last_.Message();
}

}  // namespace
}  // namespace zv::skilltransition
