/*
 * Checks how source errors get their codes and messages, and how a code is found again in a chain
 * of wrapped errors. Wrap either keeps the code it is given or replaces it with source.untrusted,
 * and CodeOf reads the result back. Errors from the skilltree package take part too, because their
 * codes can pass through a source error unchanged.
 */
#include "core/skillsource/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install/skilltree/errors.h"
#include "install/skilltree/tree.h"

namespace zv::skillsource {
namespace {

TEST(SourceErrorTest, WrapKeepsKnownAndPassedThroughCodes) {
  struct Case {
    std::string code;
    std::string wantCode;
    std::string wantMsg;
  };
  // A tree. or identity. code passes through if something follows the dot, so "tree.read_failed"
  // is kept and "tree." is not. The store. prefix gives no such right: store.digest_mismatch is
  // kept but store.corrupt is replaced. Case matters, and a replaced code is quoted in the message
  // so that it is not lost.
  std::vector<Case> cases = {
      {"source.offline", "source.offline", "source.offline: host x.test after 3 tries"},
      {"source.revoked", "source.revoked", "source.revoked: host x.test after 3 tries"},
      {"source.unauthorized", "source.unauthorized",
       "source.unauthorized: host x.test after 3 tries"},
      {"source.not_found", "source.not_found", "source.not_found: host x.test after 3 tries"},
      {"source.no_stable_release", "source.no_stable_release",
       "source.no_stable_release: host x.test after 3 tries"},
      {"source.untrusted", "source.untrusted", "source.untrusted: host x.test after 3 tries"},
      {"source.unsupported", "source.unsupported", "source.unsupported: host x.test after 3 tries"},
      {"store.digest_mismatch", "store.digest_mismatch",
       "store.digest_mismatch: host x.test after 3 tries"},
      {"tree.read_failed", "tree.read_failed", "tree.read_failed: host x.test after 3 tries"},
      {"identity.x", "identity.x", "identity.x: host x.test after 3 tries"},
      {"tree.", "source.untrusted",
       "source.untrusted: unclassified code \"tree.\": host x.test after 3 tries"},
      {"identity.", "source.untrusted",
       "source.untrusted: unclassified code \"identity.\": host x.test after 3 tries"},
      {"Source.Offline", "source.untrusted",
       "source.untrusted: unclassified code \"Source.Offline\": host x.test after 3 tries"},
      {"x.y", "source.untrusted",
       "source.untrusted: unclassified code \"x.y\": host x.test after 3 tries"},
      {"", "source.untrusted",
       "source.untrusted: unclassified code \"\": host x.test after 3 tries"},
      {"store.corrupt", "source.untrusted",
       "source.untrusted: unclassified code \"store.corrupt\": host x.test after 3 tries"},
  };
  zv::Error cause = zv::Error::Sentinel("dial tcp: refused");
  for (const auto& c : cases) {
    // The format and its arguments become the detail, here "host x.test after 3 tries". The text
    // of the cause is not part of the message.
    zv::Error e = Wrap(c.code, cause, "host {} after {} tries", "x.test", 3);
    EXPECT_EQ(CodeOf(e), c.wantCode) << c.code;
    EXPECT_EQ(e.Message(), c.wantMsg) << c.code;
    EXPECT_TRUE(errors::Is(e, cause)) << c.code;  // the cause stays reachable
  }
}

// With an empty detail the message has no trailing colon or blank.
TEST(SourceErrorTest, ErrorfWithoutDetailIsTheCodeAlone) {
  zv::Error e = Errorf("source.offline", "");
  EXPECT_EQ(e.Message(), "source.offline");
  EXPECT_EQ(e.Causes().size(), 0u);
  ASSERT_NE(errors::As<Error>(e), nullptr);
  EXPECT_EQ(errors::As<Error>(e)->Detail, "");
}

TEST(SourceErrorTest, CodeOfPrefersASourceErrorAnywhereInTheChain) {
  zv::Error source = Errorf("source.revoked", "key {} revoked", "k1");
  zv::Error tree = skilltree::MakeErrorWithCause("tree.unsafe_path", "a", "bad", source);
  zv::Error top = zv::Errorf("skills: install: {}", tree);
  // The tree error is nearer the top of the chain, yet the source error beneath it decides the
  // code.
  EXPECT_EQ(CodeOf(top), "source.revoked");
  EXPECT_EQ(
      CodeOf(zv::Errorf("x: {}", skilltree::MakeError("tree.empty", "", "tree contains no files"))),
      "tree.empty");
  // An error without a code, and an empty Error, both give an empty string.
  EXPECT_EQ(CodeOf(zv::Error::New("plain")), "");
  EXPECT_EQ(CodeOf(zv::Error()), "");
  // A build failure wrapped by a source keeps its own tree code when passed through.
  auto built = skilltree::Build({});
  // Building from no files fails with tree.empty, which gives a real tree error to pass through.
  ASSERT_FALSE(built.ok());
  zv::Error passed =
      Wrap(skilltree::CodeOf(built.error()), built.error(), "{}", built.error().Message());
  EXPECT_EQ(CodeOf(passed), "tree.empty");
  // The code appears twice: Wrap puts it before the detail, and the detail is the message of the
  // build error, which already starts with it.
  EXPECT_EQ(passed.Message(), "tree.empty: tree.empty: tree contains no files");
}

}  // namespace
}  // namespace zv::skillsource
