/*
 * Checks how a typed Vendra reference is split into identity, version and digest, and which reason
 * is given when it can't be. Accepted forms are compared field by field, refused ones by their
 * full message.
 */
#include "kits/skilltransition/registry_ref.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zv::skilltransition {
namespace {

TEST(ParseVendraRefTest, Accepted) {
  struct Case {
    std::string in, identity, version, digest;
  };
  // A part starting with "sha256:" becomes the digest and another part the version, so the two may
  // come in either order. The hex is not checked here: a bare "sha256:" is accepted.
  const std::vector<Case> cases = {
      {"@acme/review", "@acme/review", "", ""},
      {"  @acme/review \t", "@acme/review", "", ""},
      {"@acme/review@1.2.0", "@acme/review", "1.2.0", ""},
      {"@acme/review@1.2.0@sha256:ab", "@acme/review", "1.2.0", "sha256:ab"},
      {"@acme/review@sha256:ab@1.2.0", "@acme/review", "1.2.0", "sha256:ab"},
      {"@acme/review@sha256:", "@acme/review", "", "sha256:"},
  };
  for (const Case& c : cases) {
    auto r = ParseVendraRef(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->Identity, c.identity) << c.in;
    EXPECT_EQ(r->Version, c.version) << c.in;
    EXPECT_EQ(r->Digest, c.digest) << c.in;
    // Parsing alone leaves the lock and kit fields unset.
    EXPECT_FALSE(r->Locked);
    EXPECT_FALSE(r->KitBase);
    EXPECT_EQ(r->LockHost, "");
  }
}

TEST(ParseVendraRefTest, RefusedWithTheArgumentAsTyped) {
  const std::string generic = "a reference looks like @publisher/slug[@version][@sha256:<hex>]";
  // Two parts of the same kind get a reason of their own; three parts, as in "@1@sha256:a@x", get
  // the general one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"acme/review", generic},
      {"@", generic},
      {"@@1.0.0", generic},
      {"@acme/review@", generic},
      {"@acme/review@1@sha256:a@x", generic},
      {"@acme/review@@1.0.0", generic},
      {"@acme/review@1.0.0@2.0.0", "it names two versions"},
      {"@acme/review@sha256:a@sha256:b", "it names two digests"},
      {"", generic},
  };
  for (const auto& [in, why] : cases) {
    // The added space would be trimmed from a valid reference, but the message must quote it.
    auto r = ParseVendraRef(" " + in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Message(), "invalid reference \" " + in + "\": " + why);
  }
}

}  // namespace
}  // namespace zv::skilltransition
