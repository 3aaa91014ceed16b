#include "core/effectiveness/service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/kitsource/kitsource.h"
#include "support/testenv.h"

namespace zv::effectiveness {
namespace {

// Consent cannot be given in this build, so a skill run must see exactly
// the "collection off" answers it relies on: a refused fingerprint that
// says why, an execution without ids, and a finish that writes nothing.
TEST(EffectivenessService, WithoutConsentNothingIsMeasuredOrRecorded) {
  testing::ScopedHome home;
  testing::WriteFile(home.home() + "/kits/acme/skills/a/SKILL.md", "x\n");
  auto source = kitsource::NewLocalFS(home.home() + "/kits");
  ASSERT_TRUE(source.ok());
  Service svc{home.zolvane_home()};
  ctx::Context ctx = ctx::Context::Background();

  auto consent = svc.Consent(ctx);
  ASSERT_TRUE(consent.ok());
  EXPECT_FALSE(*consent);

  Fingerprint f = svc.FingerprintSkillMeasured(ctx, **source, kitsource::KitID{"acme"}, "skills/a");
  EXPECT_EQ(f.Err.Message(), "local measurement is disabled");
  EXPECT_EQ(f.Value, "");
  EXPECT_FALSE(f.Measurement);

  auto managed = svc.StartManagedWithFingerprint(ctx, {"acme-a", "", "", ""}, "codex", std::nullopt);
  ASSERT_TRUE(managed.ok()) << managed.error().Message();
  EXPECT_EQ(managed->ID, "");
  EXPECT_FALSE(svc.FinishManaged(*managed, "completed"));
  // Nothing was created in the home: no operational store was opened.
  EXPECT_FALSE(std::filesystem::exists(home.zolvane_home() + "/operational"));
}

}  // namespace
}  // namespace zv::effectiveness
