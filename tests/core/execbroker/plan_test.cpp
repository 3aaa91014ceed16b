/*
 * Checks how a request to run one entrypoint of a stored package becomes a grant plan with a key,
 * a summary and a script audit. Publish puts a tree into the skill store and returns its digest,
 * and Request names that tree by the digest and supplies a fixed interpreter. PlanGrant and
 * PreviewGrant then read the tree through a temporary copy under the home folder. The tests
 * therefore look at the disk as well as at the plan: the copy must be gone afterwards, and a
 * preview must also remove the folders it made.
 */
#include "core/execbroker/plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/execbroker/execbroker.h"
#include "platform/fsutil/resolve.h"
#include "support/skillstore_fixture.h"
#include "support/testenv.h"

namespace zv::execbroker {
namespace {

namespace fs = std::filesystem;

const std::string kManifest = R"({"schema":"zolvane.skill-exec/v1","entrypoints":[
  {"name":"render","path":"scripts/render.py","interpreter":{"name":"python3"}}]})";

class PlanGrantTest : public zv::testing::SkillStoreTest {
 protected:
  // The base class goes first because the store, the context and the home folder used below come
  // from it. The interpreter is a real file, as the plan is expected to hold its resolved path.
  void SetUp() override {
    SkillStoreTest::SetUp();
    zv::testing::WriteFile(bin_.Join("python3"), "#!/bin/false\n");
  }
  std::string Publish(const std::map<std::string, std::string>& files) {
    // The callback fills the staging folder it is handed; an empty Error means success. The digest
    // is taken from the staged tree, and the tree has to be activated before requests refer to it.
    auto t = store_->StageTree(ctx_, "", {"local"}, [&](const std::string& dir) -> zv::Error {
      for (const auto& [rel, content] : files) zv::testing::WriteFile(dir + "/" + rel, content);
      return {};
    });
    EXPECT_TRUE(t.ok()) << t.error().Message();
    const std::string digest = t->Digest();
    EXPECT_TRUE(store_->Activate(ctx_, {*t}, {}, {}).ok());
    return digest;
  }
  GrantRequest Request(const std::string& digest) {
    GrantRequest r;
    r.Identity = "@acme/report";
    r.TreeDigest = digest;
    r.Entrypoint = "render";
    const std::string py = bin_.Join("python3");
    // py is captured by value because the request outlives this method. The lookup ignores the
    // name it is asked for, so the result does not depend on what is installed on the machine.
    r.LookPath = [py](const std::string&) -> zv::Result<std::string> { return py; };
    return r;
  }
  // The script's path has to match the one in kManifest, since the requests name the entrypoint
  // and not the file.
  std::string Good() {
    return Publish({{"zolvane-exec.json", kManifest},
                    {"SKILL.md", "# report\n"},
                    {"scripts/render.py", "import os\nos.system('ls')\n"}});
  }
  zv::testing::TempDir bin_;
};

TEST_F(PlanGrantTest, PlansAGlobalKeyWithSummaryAndAudit) {
  const std::string digest = Good();
  auto plan = PlanGrant(ctx_, home_, Request(digest));
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  const GrantKey& k = plan->Key;
  EXPECT_EQ(k.Identity, "@acme/report");
  EXPECT_EQ(k.TreeDigest, digest);
  EXPECT_EQ(k.Entrypoint, (EntrypointRef{"render", "scripts/render.py"}));
  EXPECT_EQ(k.CapabilityDigest, *CapabilityDigest(plan->Entrypoint));
  EXPECT_EQ(k.Interpreter.Kind, "native");
  EXPECT_EQ(k.Interpreter.Path, *fsutil::Realpath(bin_.Join("python3")));
  // Request sets no project, which gives the global scope with an empty path and identity.
  EXPECT_EQ(k.Scope, (Scope{"global", "", ""}));
  EXPECT_FALSE(plan->IdentityVerified);
  EXPECT_EQ(plan->Summary.front(), "entrypoint render (scripts/render.py)");
  // The audit ran on the temporary copy, so absolute paths would point to a folder that no longer
  // exists. They are cleared, and only paths relative to the package remain.
  EXPECT_TRUE(plan->Audit.Roots.empty());
  ASSERT_FALSE(plan->Audit.Scripts.empty());
  for (const auto& s : plan->Audit.Scripts) {
    EXPECT_TRUE(s.AbsPath.empty());
    EXPECT_FALSE(s.RelPath.empty());
    EXPECT_EQ(s.RelPath.find(home_), std::string::npos);
  }
  // The copy is gone again.
  EXPECT_TRUE(fs::is_empty(home_ + "/tmp/exec-runs"));
}

TEST_F(PlanGrantTest, ProjectScopeFromARelativeValue) {
  zv::testing::TempDir project;
  const std::string before = fs::current_path();
  ASSERT_EQ(::chdir(project.path().c_str()), 0);
  auto scope = GrantScopeFor(".");
  // The old working directory is restored before the result is checked. A failed assertion leaves
  // the test at once, and later tests would otherwise run inside the temporary folder.
  ASSERT_EQ(::chdir(before.c_str()), 0);
  ASSERT_TRUE(scope.ok()) << scope.error().Message();
  EXPECT_EQ(scope->Kind, "project");
  // The relative "." has been turned into the absolute project path, so the scope keeps its
  // meaning after the directory changes.
  EXPECT_EQ(scope->Path, project.path());
  EXPECT_FALSE(scope->Identity.empty());
  auto missing = GrantScopeFor(project.Join("gone"));
  EXPECT_EQ(missing.error().Message(),
            "exec.request_denied: project \"" + project.Join("gone") + "\" has no root identity");
}

TEST_F(PlanGrantTest, DryRunLeavesNoTmpItCreated) {
  const std::string digest = Good();
  auto plan = PreviewGrant(ctx_, home_, Request(digest));
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_FALSE(fs::exists(home_ + "/tmp"));
  // A failing dry run cleans up too.
  GrantRequest bad = Request(digest);
  bad.Entrypoint = "nope";
  auto refused = PreviewGrant(ctx_, home_, bad);
  EXPECT_EQ(CodeOf(refused.error()), "exec.entrypoint_undeclared");
  EXPECT_EQ(ErrorOf(refused.error())->Detail, R"(the manifest declares no entrypoint "nope")");
  EXPECT_FALSE(fs::exists(home_ + "/tmp"));
  // Folders that were there before stay.
  fs::create_directories(home_ + "/tmp/exec-runs");
  ASSERT_TRUE(PreviewGrant(ctx_, home_, Request(digest)).ok());
  EXPECT_TRUE(fs::exists(home_ + "/tmp/exec-runs"));
}

TEST_F(PlanGrantTest, Refusals) {
  const std::string digest = Good();
  GrantRequest tagOnly = Request(digest);
  // A tag can later point to another image, so only a reference with a digest is accepted. The
  // interpreter path is valid here, which leaves the image as the reason for the refusal.
  tagOnly.ContainerImage = "python:3.12";
  tagOnly.ContainerInterpreter = "/usr/bin/python3";
  EXPECT_EQ(PlanGrant(ctx_, home_, tagOnly).error().Message(),
            "exec.request_denied: the container interpreter binding is invalid; give both an image pinned as "
            "name@sha256:<64 hex> and the absolute interpreter path inside it");
  GrantRequest pinned = tagOnly;
  pinned.ContainerImage = "python@sha256:" + std::string(64, 'e');
  auto container = PlanGrant(ctx_, home_, pinned);
  ASSERT_TRUE(container.ok()) << container.error().Message();
  // The path is the one inside the image, not the host path that LookPath would return.
  EXPECT_EQ(container->Key.Interpreter,
            (InterpreterBinding{"python3", "container", "/usr/bin/python3", "", pinned.ContainerImage}));
  const std::string bare = Publish({{"SKILL.md", "# no manifest\n"}});
  EXPECT_EQ(PlanGrant(ctx_, home_, Request(bare)).error().Message(),
            "exec.manifest_invalid: the tree has no regular zolvane-exec.json");
  GrantRequest badProject = Request(digest);
  badProject.Project = "/no/such/project";
  EXPECT_EQ(CodeOf(PlanGrant(ctx_, home_, badProject).error()), "exec.request_denied");
}

}  // namespace
}  // namespace zv::execbroker
