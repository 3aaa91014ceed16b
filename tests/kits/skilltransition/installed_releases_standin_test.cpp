// The pinned-release judgement through the registry client against its
// loopback stand-in.
#include <gtest/gtest.h>

#include "core/vendrasource/release_fixture.h"
#include "kits/skilltransition/installed_releases.h"

namespace zv::skilltransition {
namespace {

using vendrasource::fixture::EntriesOf;
using vendrasource::fixture::kFiles;
using vendrasource::fixture::Tar;

class ReleaseStateStandinTest : public vendrasource::fixture::ReleaseTest {
 protected:
  void SetUp() override {
    Publish(kFiles, Tar(EntriesOf(kFiles)));
    for (const auto& f : kFiles) ServeFile(f.path, {200, "text/plain", f.content});
  }
};

TEST_F(ReleaseStateStandinTest, APinFromAnotherHostIsRevokedAndTheSameHostIsOk) {
  std::unique_ptr<vendrasource::Client> c = NewClient();
  const ctx::Context bg = ctx::Context::Background();
  auto [ok, none] = ReleaseState(bg, *c, "@acme/tool", digest_, "1.2.3", host());
  EXPECT_EQ(ok, "ok") << none;
  const size_t before = requests().size();
  auto [revoked, detail] =
      ReleaseState(bg, *c, "@acme/tool", digest_, "1.2.3", "registry.other.test");
  EXPECT_EQ(revoked, "revoked");
  EXPECT_NE(detail.find("nothing was sent; the installed copy keeps working"), std::string::npos)
      << detail;
  EXPECT_EQ(requests().size(), before);
}

}  // namespace
}  // namespace zv::skilltransition
