#include "adapters/framework/observers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/omp/guards.h"
#include "adapters/writefamily/lifecycle.h"
#include "base/errors/error.h"

namespace zv::framework {
namespace {

// Observers put on for one runtime hear that runtime's writers only, with
// the path cleaned; the write family's members and OMP, which put theirs
// on through their own packages, never hear each other.
TEST(WriteObservers, EachRuntimeHearsItsOwnWritersOnly) {
  std::vector<std::string> heard;
  auto note = [&heard](std::string who) {
    return [&heard, who](const std::string& path) -> Error {
      heard.push_back(who + " " + path);
      return {};
    };
  };
  ctx::Context ctx = WithWriteObservers(ctx::Context::Background(), "grok", note("grok"), {});
  ctx = writefamily::WithMutationObserver(ctx, writefamily::Member{"dsh"}, note("dsh"), {},
                                          note("dsh-removed"));
  ctx = omp::WithMutationObserver(ctx, note("omp"), {});
  ctx = WithMissingStaleObserver(ctx, "omp",
                                 [&heard](const std::string& p) { heard.push_back("gone " + p); });

  EXPECT_FALSE(ObserveBeforeWrite(ctx, "grok", "/p/./a"));
  EXPECT_FALSE(writefamily::BeforeMutation(ctx, writefamily::Member{"dsh"}, "/p//b"));
  EXPECT_FALSE(writefamily::AfterRemoval(ctx, writefamily::Member{"dsh"}, "/p/b"));
  EXPECT_FALSE(omp::BeforeMutation(ctx, "/p/c/"));
  omp::NoteMissingStale(ctx, "/p/d");
  // No observer, or none for that step: nothing is heard and all is well.
  EXPECT_FALSE(ObserveBeforeWrite(ctx, "opencode", "/p/e"));
  EXPECT_FALSE(ObserveAfterWrite(ctx, "grok", "/p/f", "data", 0600));
  EXPECT_FALSE(writefamily::AfterMutation(ctx, writefamily::Member{"dsh"}, "/p/g", "", 0600));
  writefamily::NoteMissingStale(ctx, writefamily::Member{"grok"}, "/p/h");

  EXPECT_EQ(heard, (std::vector<std::string>{"grok /p/a", "dsh /p/b", "dsh-removed /p/b",
                                             "omp /p/c", "gone /p/d"}));
}

// An observer's error comes back unchanged.
TEST(WriteObservers, AnObserversErrorComesBack) {
  const Error refused = Error::New("refused");
  ctx::Context ctx = WithWriteObservers(
      ctx::Context::Background(), "omp", [&](const std::string&) { return refused; },
      [&](const std::string&, const std::string&, uint32_t) { return refused; });
  Error before = ObserveBeforeWrite(ctx, "omp", "/p/a");
  ASSERT_TRUE(before);
  EXPECT_EQ(before.Message(), "refused");
  Error after = omp::AfterMutation(ctx, "/p/a", "x", 0600);
  ASSERT_TRUE(after);
  EXPECT_EQ(after.Message(), "refused");
}

}  // namespace
}  // namespace zv::framework
