/*
 * Checks DirIsOccupied against a missing path, an empty directory, directories with one entry and
 * a regular file.
 */
#include "runtime/fsutil/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/fsutil/errors.h"
#include "support/testenv.h"

namespace zv::fsutil {
namespace {

TEST(DirIsOccupied, MissingAndEmptyAreFreeAnyEntryOccupiesOthersFail) {
  zv::testing::TempDir dir;
  EXPECT_FALSE(DirIsOccupied(dir.Join("missing")).value());
  ::mkdir(dir.Join("empty").c_str(), 0750);
  EXPECT_FALSE(DirIsOccupied(dir.Join("empty")).value());
  zv::testing::WriteFile(dir.Join("hidden/.x"), "");
  EXPECT_TRUE(DirIsOccupied(dir.Join("hidden")).value());
  ::mkdir(dir.Join("dangling").c_str(), 0750);
  // The target does not exist, so the link must count by being listed, not by what it resolves to.
  ASSERT_EQ(::symlink("nowhere", dir.Join("dangling/l").c_str()), 0);
  EXPECT_TRUE(DirIsOccupied(dir.Join("dangling")).value());
  zv::testing::WriteFile(dir.Join("file"), "");
  auto file = DirIsOccupied(dir.Join("file"));
  ASSERT_FALSE(file.ok());
  // A missing path is reported as free, so a regular file must not fail as not-exist.
  EXPECT_FALSE(IsNotExist(file.error()));
}

}  // namespace
}  // namespace zv::fsutil
