/*
 * Checks how a skill's declared dependencies become an install plan read from an activated
 * snapshot of its tree. Each test stages a small tree in a real store, opens it by digest and asks
 * PlanDependencies for a plan. A plan carries digests of the source files as they are stored, next
 * to the cleaned or generated documents made from them. The faults covered are an unknown kind, a
 * missing or oversized file and a wrongly named lockfile.
 */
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

// Has the length of a SHA-256 in hex, 64 digits, so requirement lines built with it are well
// formed.
const std::string kH = "--hash=sha256:" + std::string(64, 'a');

class PlanDependenciesTest : public zv::testing::SkillStoreTest {
 protected:
  // The steps depend on each other: the tree is staged to learn its digest, activated under it,
  // and then opened by it. The checks use EXPECT because a fatal ASSERT cannot be used in a
  // function that returns a value; callers must therefore test for null themselves.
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
  // The kind "none" is a success with an empty optional, so callers must look at both layers
  // before they use a plan.
  auto none = PlanDependencies(*snap, WithDeps("none", ""));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto plan = PlanDependencies(*snap, WithDeps("python", "requirements.txt"));
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  ASSERT_TRUE(plan->has_value());
  const DepsPlan& p = **plan;
  EXPECT_EQ(p.Kind, "python");
  // The digest covers the file with its comment line, while reqs below has that line dropped. The
  // two therefore cannot be checked against each other by hashing reqs.
  EXPECT_EQ(p.LockSHA256, digest::Sha256Hex(reqs));
  EXPECT_EQ(p.Packages, 1);
  EXPECT_EQ(p.reqs, "foo==1.0 " + kH + "\n");
  EXPECT_FALSE(p.pkg.has_value());
  // The file "x" does not exist either, yet the refusal is about the kind: the kind is checked
  // before the lockfile is read.
  EXPECT_EQ(ErrorOf(PlanDependencies(*snap, WithDeps("ruby", "x")).error())->Detail,
            R"(dependency kind "ruby" has no registry)");
  EXPECT_EQ(ErrorOf(PlanDependencies(*snap, WithDeps("python", "gone.txt")).error())->Detail,
            "the tree has no regular file gone.txt");
}

TEST_F(PlanDependenciesTest, SizeLimitIsInclusive) {
  std::string exact = "foo==1 " + kH + "\n";
  // Pads with blank lines up to exactly 1048576 bytes (1024 * 1024), so the contents stay valid
  // and size is the one thing under test. The second file is a single byte longer.
  exact.resize(1048576, '\n');
  auto snap = SnapshotOf({{"exact.txt", exact}, {"over.txt", exact + "\n"}});
  ASSERT_NE(snap, nullptr);
  EXPECT_TRUE(ReadSnapshotFile(*snap, "exact.txt", 1048576).ok());
  auto over = PlanDependencies(*snap, WithDeps("python", "over.txt"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "exec.dependencies_invalid: over.txt is larger than 1048576 bytes");
}

TEST_F(PlanDependenciesTest, NodePlanTakesPackageJSONBesideTheLock) {
  // A SHA-512 is 64 bytes, which base64 writes as 86 characters and two padding signs.
  const std::string sri = "sha512-" + std::string(86, 'A') + "==";
  const std::string lock = R"({"lockfileVersion": 3, "packages": {"": {"dependencies": {"a": "^1.0.0"}}, )"
                           R"("node_modules/a": {"version": "1.4.2", "resolved": "https://registry.npmjs.org/a/-/a-1.4.2.tgz", "integrity": ")" +
                           sri + "\"}}}";
  const std::string pkg = R"({"dependencies": {"a": "^1.0.0"}})";
  // The root package.json is a decoy whose digest would differ if the planner looked there instead
  // of beside the lock. The yarn.lock holds a lock that is valid under another name, so its
  // refusal rests on the file name alone.
  auto snap = SnapshotOf({{"main.js", "x"},
                          {"sub/package-lock.json", lock},
                          {"sub/package.json", pkg},
                          {"package.json", "{}"},
                          {"yarn.lock", lock}});
  ASSERT_NE(snap, nullptr);
  auto plan = PlanDependencies(*snap, WithDeps("node", "sub/package-lock.json"));
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  ASSERT_TRUE(plan->has_value());
  const DepsPlan& p = **plan;
  EXPECT_EQ(p.LockSHA256, digest::Sha256Hex(lock));
  EXPECT_EQ(p.PackageSHA256, digest::Sha256Hex(pkg));
  EXPECT_EQ(p.Packages, 1);
  EXPECT_FALSE(p.reqs.has_value());
  // The range ^1.0.0 is replaced by 1.4.2, the version in the lock, so the generated document
  // leaves nothing to resolve.
  EXPECT_EQ(p.pkg, R"({"dependencies":{"a":"1.4.2"},"name":"zolvane-skill-deps","version":"0.0.0"})");
  ASSERT_TRUE(p.lock.has_value());
  // The digest covers the generated documents, so it is the same on every run.
  auto again = PlanDependencies(*snap, WithDeps("node", "sub/package-lock.json"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->InstallSHA256(), p.InstallSHA256());
  EXPECT_EQ((*again)->lock, p.lock);

  auto yarn = PlanDependencies(*snap, WithDeps("node", "yarn.lock"));
  ASSERT_FALSE(yarn.ok());
  EXPECT_EQ(ErrorOf(yarn.error())->Detail,
            "a node lockfile must be named package-lock.json or npm-shrinkwrap.json; \"yarn.lock\" is not");
  // This name is an accepted one, so planning gets past the name check and fails on the absent
  // package.json.
  auto noPkg = SnapshotOf({{"main.js", "x"}, {"npm-shrinkwrap.json", lock}});
  ASSERT_NE(noPkg, nullptr);
  auto missing = PlanDependencies(*noPkg, WithDeps("node", "npm-shrinkwrap.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(ErrorOf(missing.error())->Detail, "the tree has no regular file package.json");
}

}  // namespace
}  // namespace zv::execbroker
