// A store home, a real project folder and an in-process registry for the
// store-backed skills transitions.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kits/skilltransition/skilltransition.h"
#include "kits/skilltransition/driver.h"
#include "kits/skilltransition/fake_provider.h"
#include "kits/skilltransition/locked_sync.h"
#include "support/skillstore_fixture.h"
#include "support/testenv.h"

namespace zv::skilltransition {

namespace fs = std::filesystem;

// Every entry below dir: its type, permission bits and content (or link
// target), so that two snapshots are equal only for byte-identical trees.
inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  // A missing folder gives an empty map, the same as an existing empty folder, so comparing
  // snapshots can't tell these apart.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // st_mode holds the file type as well as the permissions, written in decimal: a regular file
    // with mode 0644 is octal 100644, so its entry starts with "33188:". Owners and times are left
    // out.
    std::string v = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) v += ":" + zv::testing::ReadFile(e.path().string());
    if (S_ISLNK(st.st_mode)) v += "->" + fs::read_symlink(e.path()).string();
    out[rel] = v;
  }
  return out;
}

// Strips the file type, so octal 100755 comes back as 0755. The result 0 means either that lstat
// failed or that no permission bit is set. A link is not followed.
inline uint32_t PermOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs install, remove and sync against one home, one project folder and one provider, which last
// for the whole test, so a test can chain transitions and inspect the disk between them.
class TransitionTest : public zv::testing::SkillStoreTest {
 protected:
  void SetUp() override {
    // The base must be set up first, because the project folder is placed under its home.
    SkillStoreTest::SetUp();
    project_ = scoped_.home() + "/proj";
    fs::create_directories(project_);
    provider_ = std::make_shared<zv::testing::FakeProvider>();
  }

  // Builds a release without giving it to provider_; the test has to do that. Only SKILL.md varies
  // with body, and the executable script is also listed as declared.
  zv::testing::FakeRelease Release(std::string identity, std::string version,
                                   std::string body = "# Review\n") {
    zv::testing::FakeRelease r;
    r.identity = std::move(identity);
    r.version = std::move(version);
    r.files["SKILL.md"] = {std::move(body), "100644"};
    r.files["scripts/run.sh"] = {"echo run\n", "100755"};
    r.files["docs/guide.md"] = {"guide\n", "100644"};
    r.declared = {"scripts/run.sh"};
    return r;
  }

  Result<VendraPlanData> Install(const std::string& ref, const std::string& scope = "project",
                                 std::vector<std::string> runtimes = {}, bool dry = false) {
    // A reference that doesn't parse returns its own error before any transition starts.
    auto parsed = ParseVendraRef(ref);
    if (!parsed.ok()) return parsed.error();
    VendraInstallRequest req{*parsed, scope, std::move(runtimes), dry, ""};
    return RunVendraInstall(ctx::Context::Background(), home_, project_, provider_, warner(), req);
  }

  Result<VendraPlanData> Remove(const std::string& identity, const std::string& scope = "project",
                                std::vector<std::string> runtimes = {}, bool dry = false) {
    // Removal takes the bare identity, with no reference parsing and no provider.
    return RunVendraRemove(ctx::Context::Background(), home_, project_, identity, warner(), scope,
                           runtimes, dry, "");
  }

  Result<VendraPlanData> Sync(const std::string& scope = "project",
                              std::vector<std::string> runtimes = {}, bool dry = false) {
    // Sync takes a function that yields the provider, not the provider itself. The copied shared
    // pointer keeps the provider alive as long as that function exists.
    auto p = provider_;
    return RunVendraSync(
        ctx::Context::Background(), home_, project_,
        [p]() -> Result<ProviderPtr> { return ProviderPtr(p); }, warner(), scope, runtimes, dry,
        "");
  }

  WarnFn warner() {
    // The callback holds this, so it must not outlive the fixture. Warnings pile up over all calls
    // in a test unless it clears them.
    return [this](const std::string& m) { warnings_.push_back(m); };
  }

  std::string ClaudeRoot() const { return project_ + "/.claude/skills"; }
  std::string CodexRoot() const { return project_ + "/.agents/skills"; }
  std::string LockFile() const { return project_ + "/.zolvane/skill-state/skill-lock.json"; }

  // The project scope as it is on disk now.
  VendraScope Scope(const std::string& scope = "project") {
    auto sc = LoadVendraScope(home_, project_, scope);
    // ASSERT can't be used in a function that returns a value, so a failed load marks the test as
    // failed and goes on with an empty scope.
    EXPECT_TRUE(sc.ok()) << sc.error().Message();
    return sc.ok() ? std::move(sc).value() : VendraScope{};
  }

  std::string project_;
  std::shared_ptr<zv::testing::FakeProvider> provider_;
  std::vector<std::string> warnings_;
};

// The result -1 means that the error was never classified, which keeps it apart from the exit
// codes the tests expect.
inline int ExitOf(const Error& err) {
  const VendraError* v = AsVendraError(err);
  return v ? v->code : -1;
}
inline std::string JSONCodeOf(const Error& err) {
  const VendraError* v = AsVendraError(err);
  return v ? v->jsonCode : "";
}

}  // namespace zv::skilltransition
