#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/execbroker/deps.h"
#include "core/execbroker/execbroker.h"
#include "core/execbroker/snapshot.h"
#include "platform/digest/sha256.h"
#include "support/skillstore_fixture.h"
#include "support/testenv.h"

namespace zv::execbroker {
namespace {

const std::string kH = "--hash=sha256:" + std::string(64, 'a');

class PlanDependenciesTest : public zv::testing::SkillStoreTest {
 protected:
  std::unique_ptr<Snapshot> SnapshotOf(const std::map<std::string, std::string>& files) {
    auto t = store_->StageTree(ctx_, "", {"local"}, [&](const std::string& dir) -> zv::Error {
      for (const auto& [rel, content] : files) zv::testing::WriteFile(dir + "/" + rel, content);
      return {};
    });
    EXPECT_TRUE(t.ok()) << t.error().Message();
    const std::string digest = t->Digest();
    EXPECT_TRUE(store_->Activate(ctx_, {*t}, {}, {}).ok());
    auto s = NewSnapshot(ctx_, home_, digest);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  static Entrypoint WithDeps(std::string kind, std::string lockfile) {
    Entrypoint ep;
    ep.Dependencies = {std::move(kind), std::move(lockfile), true, false};
    return ep;
  }
};

TEST_F(PlanDependenciesTest, PythonPlanFromTheSnapshot) {
  const std::string reqs = "# pinned\nfoo==1.0 " + kH + "\n";
  auto snap = SnapshotOf({{"main.py", "x"}, {"requirements.txt", reqs}});
  ASSERT_NE(snap, nullptr);
  auto none = planDependencies(*snap, WithDeps("none", ""));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto plan = planDependencies(*snap, WithDeps("python", "requirements.txt"));
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  ASSERT_TRUE(plan->has_value());
  const DepsPlan& p = **plan;
  EXPECT_EQ(p.Kind, "python");
  EXPECT_EQ(p.LockSHA256, digest::Sha256Hex(reqs));
  EXPECT_EQ(p.Packages, 1);
  EXPECT_EQ(p.reqs, "foo==1.0 " + kH + "\n");
  EXPECT_FALSE(p.pkg.has_value());
  EXPECT_EQ(ErrorOf(planDependencies(*snap, WithDeps("ruby", "x")).error())->Detail,
            R"(dependency kind "ruby" has no registry)");
  EXPECT_EQ(ErrorOf(planDependencies(*snap, WithDeps("python", "gone.txt")).error())->Detail,
            "the tree has no regular file gone.txt");
}

TEST_F(PlanDependenciesTest, SizeLimitIsInclusive) {
  std::string exact = "foo==1 " + kH + "\n";
  exact.resize(1048576, '\n');
  auto snap = SnapshotOf({{"exact.txt", exact}, {"over.txt", exact + "\n"}});
  ASSERT_NE(snap, nullptr);
  EXPECT_TRUE(readSnapshotFile(*snap, "exact.txt", 1048576).ok());
  auto over = planDependencies(*snap, WithDeps("python", "over.txt"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "exec.dependencies_invalid: over.txt is larger than 1048576 bytes");
}

}  // namespace
}  // namespace zv::execbroker
