/*
 * Checks two path rules for emitting: how reported paths are cleaned into one sorted list, and
 * when a forced ownership rebuild may adopt an existing file.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>

#include "adapters/framework/emit.h"

namespace zv::framework {
namespace {

// Relative paths resolve against the working folder, so the expected value has to be read at run
// time.
std::string Cwd() {
  char buf[PATH_MAX];
  EXPECT_NE(::getcwd(buf, sizeof buf), nullptr);
  return buf;
}

TEST(CleanReportPaths, BlankDroppedRelativeMadeAbsoluteDuplicatesMergedSorted) {
  EXPECT_TRUE(CleanReportPaths({"", "  ", "\t"}).empty());
  EXPECT_TRUE(CleanReportPaths({}).empty());
  // "/b/./x" cleans to "/b/x" and merges with the second entry; "/a//y/../z" becomes "/a/z" and
  // sorts first.
  EXPECT_EQ(CleanReportPaths({"/b/./x", "/b/x", "/a//y/../z", " "}),
            (std::vector<std::string>{"/a/z", "/b/x"}));
  EXPECT_EQ(CleanReportPaths({"rel/./f"}), (std::vector<std::string>{Cwd() + "/rel/f"}));
}

TEST(OwnershipRebuildAdopts, OnlyForcedNonDestructiveRebuildsOfNamedPaths) {
  EmitRequest req;
  req.OwnershipRebuild = true;
  req.Force = true;
  EXPECT_TRUE(OwnershipRebuildAdopts(req, "/any/file"));  // no list: every path

  req.OwnershipRebuildPaths = std::set<std::string>{"/proj/.codex/config.toml"};
  EXPECT_TRUE(OwnershipRebuildAdopts(req, "/proj/.codex/./config.toml"));
  EXPECT_FALSE(OwnershipRebuildAdopts(req, "/proj/.codex/other.toml"));
  // Not in the list itself, but accepted through the listed config.toml beside its hooks folder.
  // The folder name must match whole, so "xhooks" is refused.
  EXPECT_TRUE(OwnershipRebuildAdopts(req, "/proj/.codex/hooks/.zolvane-runtime.json"));
  EXPECT_FALSE(OwnershipRebuildAdopts(req, "/proj/.codex/xhooks/.zolvane-runtime.json"));

  // Each copy changes one flag of the accepted request, so that flag alone explains the refusal.
  EmitRequest destructive = req;
  destructive.DestructiveForceAuthorized = true;
  EXPECT_FALSE(OwnershipRebuildAdopts(destructive, "/proj/.codex/config.toml"));
  EXPECT_FALSE(OwnershipRebuildAdopts(destructive, "/proj/.codex/hooks/.zolvane-runtime.json"));

  EmitRequest unforced = req;
  unforced.Force = false;
  EXPECT_FALSE(OwnershipRebuildAdopts(unforced, "/proj/.codex/config.toml"));
  EmitRequest no_rebuild = req;
  no_rebuild.OwnershipRebuild = false;
  EXPECT_FALSE(OwnershipRebuildAdopts(no_rebuild, "/proj/.codex/config.toml"));
}

}  // namespace
}  // namespace zv::framework
