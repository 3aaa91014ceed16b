// The personal kit registry client behind an opener, and the publish
// request's idempotency key.
#include "kits/personalkitengine/kit_registry.h"

#include <gtest/gtest.h>

#include "kits/skilltransition/transition_fixture.h"

namespace zv::personalkitengine {
namespace {

using skilltransition::ExitOf;

// Offers the personal kit calls and a host, yet is not the registry client itself, so the test can
// show that having the interface is not enough.
class apiOnlyProvider : public zv::testing::FakeProvider, public PersonalKitAPI {
 public:
  std::string Host() const override { return "kits.vendra.test"; }
};

TEST(KitRegistryTest, ASourceThatIsNotTheRegistryClientIsRefusedWithTheCallersWords) {
  auto api = std::make_shared<apiOnlyProvider>();
  // The opener succeeds here, so the refusal can only come from the check on what it returned. It
  // exits 2 and carries the caller's sentence.
  auto got = OpenKitClient([&]() -> Result<std::shared_ptr<skillsource::Provider>> {
    return std::shared_ptr<skillsource::Provider>(api);
  },
                           "no owner calls here");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(ExitOf(got.error()), 2);
  EXPECT_NE(got.error().Message().find("no owner calls here"), std::string::npos) << got.error().Message();

  // When the opener itself fails, its own error has to reach the caller.
  auto failed = OpenKitClient(
      []() -> Result<std::shared_ptr<skillsource::Provider>> { return Error::New("cannot open"); }, "unused");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().Message().find("cannot open"), std::string::npos) << failed.error().Message();
}

TEST(KitRegistryTest, TheIdempotencyKeyNamesOneRequest) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  const std::string key = KitPublishIdempotencyKey("@me/mine", digest, 2);
  // The key is a fixed prefix of 7 characters and 32 lowercase hex digits, 39 in all.
  ASSERT_EQ(key.rfind("zv-pub.", 0), 0u) << key;
  ASSERT_EQ(key.size(), 7u + 32u) << key;
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 7), std::string::npos) << key;
  EXPECT_EQ(KitPublishIdempotencyKey("@me/mine", digest, 2), key) << "a retry reuses its key";
  struct Case {
    std::string kit, digest;
    int64_t generation;
  };
  // Each entry departs from the first request in one respect. The fourth moves the digest into the
  // kit name, so the fields joined without a separator would read the same as in the first
  // request.
  const Case others[] = {
      {"@me/other", digest, 2},
      {"@me/mine", "sha256:" + std::string(64, 'b'), 2},
      {"@me/mine", digest, 3},
      {"@me/mine" + digest, "", 2},  // the separators keep the fields apart
      {"", digest, 2},
  };
  for (const Case& c : others)
    EXPECT_NE(KitPublishIdempotencyKey(c.kit, c.digest, c.generation), key) << c.kit << " " << c.generation;
}

}  // namespace
}  // namespace zv::personalkitengine
