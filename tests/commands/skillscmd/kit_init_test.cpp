// kit init's guard against a kit folder that appears between its first look
// and its commit.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/skillscmd/kit_cmds.h"
#include "kits/personalkitengine/kit_files.h"
#include "kits/skilltransition/transition_fixture.h"

namespace zv::skillscmd {
namespace {

using skilltransition::ExitOf;

class KitInitGuardTest : public skilltransition::TransitionTest {};

TEST_F(KitInitGuardTest, AKitFolderThatAppearsBeforeTheCommitIsRefused) {
  // A kit directory that appears between init's first look and its commit
  // is refused by the guard the commit runs under the lock.
  const std::string root = home_ + "/kits/personal";
  skillstore::Change fresh_kit;
  fresh_kit.Path = "personal-kit.yaml";
  fresh_kit.Content = "x\n";
  fresh_kit.ExpectAbsent = true;
  ASSERT_FALSE(RefuseTakenKitName(root, "late"));
  std::filesystem::create_directories(root + "/late");
  auto raced = personalkitengine::CommitKitFiles(ctx::Context::Background(), "late", root + "/late",
                                                 {fresh_kit}, nullptr,
                                                 [&] { return RefuseTakenKitName(root, "late"); });
  ASSERT_FALSE(raced.ok());
  EXPECT_EQ(ExitOf(raced.error()), 6);
  EXPECT_FALSE(std::filesystem::exists(root + "/late/personal-kit.yaml"));
}

}  // namespace
}  // namespace zv::skillscmd
