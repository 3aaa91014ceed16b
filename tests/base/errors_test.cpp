#include "base/errors/error.h"
#include "base/errors/result.h"

#include <gtest/gtest.h>

namespace zv::errors {
namespace {

struct PathFailure {
  std::string op, path;
};

TEST(Error, EmptyIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_EQ(ExitCodeFor(e), 1);
}

TEST(Error, ErrorfWrapsErrorArguments) {
  Error base = Error::Sentinel("file is locked");
  Error wrapped = Errorf("kitloader: load {}: {}", "demo", base);
  EXPECT_EQ(wrapped.Message(), "kitloader: load demo: file is locked");
  EXPECT_TRUE(Is(wrapped, base));
  Error twice = Wrap(wrapped, "install");
  EXPECT_EQ(twice.Message(), "install: kitloader: load demo: file is locked");
  EXPECT_TRUE(Is(twice, base));
  // Printing only the message does not wrap.
  Error opaque = Errorf("x: {}", base.Message());
  EXPECT_FALSE(Is(opaque, base));
}

TEST(Error, SentinelIdentitySurvivesBuilders) {
  Error base = Error::Sentinel("locked");
  Error coded = base.WithExitCode(4).WithJSONCode("lock_held");
  EXPECT_TRUE(Is(coded, base));
  EXPECT_FALSE(base.Own().exit_code.has_value()) << "builders must not change shared sentinels";
  EXPECT_FALSE(Is(Error::New("locked"), base));
}

// A sentinel built from a temporary (the temporary's node is freed at once)
// is never mistaken for an error made later at the freed place: the frame's
// "help requested" sentinel, made after such a one, turned every refusal of
// the agent model commands into a help page.
TEST(Error, ASentinelBuiltFromATemporaryKeepsItsOwnIdentity) {
  const Error built = Error::Sentinel("refused").WithExitCode(2).WithJSONCode("validation_failed");
  const Error wrapped = Errorf("agents: {}", built);
  for (int i = 0; i < 64; ++i) {
    const Error later = Error::Sentinel("later " + std::to_string(i));
    EXPECT_FALSE(errors::Is(wrapped, later)) << i;
    EXPECT_FALSE(errors::Is(later, built)) << i;
  }
  EXPECT_TRUE(errors::Is(wrapped, built));
  EXPECT_TRUE(errors::Is(built.WithExitCode(3), built));
}

TEST(Error, WrappingSentinelIsItselfAndItsCauses) {
  struct Cause {
    int code;
  };
  Error cause = Error::Typed("file does not exist", Cause{2});
  Error other = Error::SentinelWrapping("store: no store.db: file does not exist", {cause});
  Error same_text = Error::SentinelWrapping("store: no store.db: file does not exist", {cause});
  Error wrapped = Errorf("open: {}", other);
  EXPECT_TRUE(Is(wrapped, other));
  EXPECT_FALSE(Is(wrapped, same_text));  // identity, not text
  ASSERT_NE(As<Cause>(wrapped), nullptr);
  EXPECT_EQ(As<Cause>(wrapped)->code, 2);
  EXPECT_EQ(wrapped.Message(), "open: store: no store.db: file does not exist");
}

TEST(Error, FirstOfferingErrorAnswersEvenWhenEmpty) {
  Error inner = Error::New("inner").WithJSONCode("conflict");
  Error outer = Errorf("outer: {}", inner).WithJSONCode("");
  EXPECT_EQ(JSONErrorCode(outer), "") << "lookup must stop at the first error offering the ability";
  Error plain = Errorf("outer: {}", inner);
  EXPECT_EQ(JSONErrorCode(plain), "conflict");
}

TEST(Error, LookupIsDepthFirstAcrossSeveralCauses) {
  Error a = Error::New("a").WithExitCode(5);
  Error b = Error::New("b").WithExitCode(6);
  Error deep = Errorf("wrap: {}", a);
  Error joined = Error::Wrapping("a\nb", {deep, b});
  EXPECT_EQ(ExitCodeFor(joined), 5);
}

TEST(Error, TypedPayloadFoundByAs) {
  Error cause = Error::New("permission denied");
  Error e = Error::Typed("open /x: permission denied", PathFailure{"open", "/x"}, {cause});
  Error outer = Wrap(e, "fsutil");
  const PathFailure* pf = As<PathFailure>(outer);
  ASSERT_NE(pf, nullptr);
  EXPECT_EQ(pf->path, "/x");
  EXPECT_EQ(As<int>(outer), nullptr);
}

TEST(Error, AppendedNoticeIsTrimmed) {
  Error e = Error::New("failed\n  see notes  ").WithAppendedNotice("  see notes  ");
  EXPECT_EQ(AppendedNotice(Wrap(e, "x")), "see notes");
  EXPECT_EQ(AppendedNotice(Error()), "");
}

Result<int> Half(int v) {
  if (v % 2) return Error::New("odd").WithExitCode(2);
  return v / 2;
}

Result<int> Quarter(int v) {
  ZV_ASSIGN_OR_RETURN(int h, Half(v));
  return Half(h);
}

TEST(Result, PropagatesErrors) {
  EXPECT_EQ(Quarter(8).value(), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "odd");
  EXPECT_EQ(ExitCodeFor(r.error()), 2);
}

}  // namespace
}  // namespace zv::errors

namespace zv {
namespace {

// Reading the value of a failed result stops the process, in a release build
// as much as in a debug one, instead of handing out an empty value.
TEST(ResultDeathTest, ValueOfAnErrorAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto failed = []() -> Result<std::string> { return Error::New("no such kit"); };
  EXPECT_DEATH((void)failed().value(), "the value of a failed result was read: no such kit");
  Result<int> r = Error::New("locked");
  EXPECT_DEATH((void)*r, "failed result was read: locked");
  const Result<int>& cr = r;
  EXPECT_DEATH((void)cr.value(), "locked");
}

// An empty Error handed to a Result (a Status that turned out fine, returned
// as if it failed) must stop at once, whatever the build, instead of making a
// Result that says ok() and holds nothing.
TEST(ResultDeathTest, BuildingFromAnEmptyErrorAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto passes_on_success = []() -> Result<std::string> {
    Status fine;
    return fine;
  };
  EXPECT_DEATH((void)passes_on_success(), "a result was built from an empty error");
}

}  // namespace
}  // namespace zv
