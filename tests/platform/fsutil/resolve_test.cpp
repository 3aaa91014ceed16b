/*
 * Checks how a path whose last names are missing is resolved: the longest existing ancestor goes
 * through a resolver, and the missing names are put back behind the result. Both the resolver and
 * the rule for which errors the walk may pass can be supplied by the caller.
 */
#include "platform/fsutil/resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/testenv.h"

namespace zv::fsutil {
namespace {

// The links of the longest existing ancestor are resolved and the missing
// names kept; a failure the walk may not pass comes back as it is.
TEST(ResolveMissingTail, ResolvesThroughTheExistingAncestor) {
  zv::testing::TempDir dir;
  // The temporary path may itself contain links, so expected results are built on its resolved
  // form.
  auto real_root = Realpath(dir.path());
  ASSERT_TRUE(real_root.ok()) << real_root.error().Message();
  const std::string real = *real_root + "/real";
  ASSERT_EQ(::mkdir(real.c_str(), 0750), 0);
  ASSERT_EQ(::symlink(real.c_str(), dir.Join("link").c_str()), 0);

  auto whole = ResolveMissingTail(dir.Join("link"));
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_EQ(whole->path, real);
  EXPECT_EQ(whole->ancestor, dir.Join("link"));

  auto tail = ResolveMissingTail(dir.Join("link") + "/a/b");
  ASSERT_TRUE(tail.ok()) << tail.error().Message();
  EXPECT_EQ(tail->path, real + "/a/b");
  EXPECT_EQ(tail->ancestor, dir.Join("link"));
  EXPECT_EQ(tail->resolved, real);

  zv::testing::WriteFile(real + "/file", "x");
  auto through_file = ResolveMissingTail(real + "/file/x");
  ASSERT_FALSE(through_file.ok());
  EXPECT_EQ(ErrnoOf(through_file.error()), ENOTDIR);
  // file is no folder, so file/x fails with ENOTDIR. Accepting that error lets the walk step up to
  // file and keep x.
  auto walked = ResolveMissingTail(real + "/file/x", Realpath, [](const Error& e) {
    return IsNotExist(e) || ErrnoOf(e) == ENOTDIR;
  });
  ASSERT_TRUE(walked.ok());
  EXPECT_EQ(walked->path, real + "/file/x");

  // Every path fails here, even the root, so the walk runs out of ancestors.
  auto nothing = ResolveMissingTail(
      "/a/b", [](const std::string&) -> Result<std::string> { return Errno(ENOENT); });
  ASSERT_FALSE(nothing.ok());
  EXPECT_TRUE(errors::Is(nothing.error(), ErrNoExistingAncestor()));
}

}  // namespace
}  // namespace zv::fsutil
