#include "install/checks/account.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "secrets/auth/store.h"
#include "support/testenv.h"

namespace zv::checks {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

doctor::CheckResult RunOn(const std::string& path) {
  ZolvaneAuthSessionCheck c;
  c.SessionPath = path;
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  return r;
}

TEST(ZolvaneAuthSessionCheck, MissingInvalidAndSignedIn) {
  TempDir tmp;
  const std::string path = tmp.Join("auth/session.json");
  doctor::CheckResult r = RunOn(path);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "not logged in; remote kit install/update requires an Zolvane account session");
  EXPECT_EQ(r.FixCmd, "zv login");

  WriteFile(path, "{not json");
  r = RunOn(path);
  EXPECT_EQ(r.Status, "fail");
  EXPECT_EQ(r.Evidence.rfind("session file is invalid: ", 0), 0u) << r.Evidence;
  EXPECT_EQ(r.FixCmd, "zv logout && zv login");

  std::remove(path.c_str());
  auth::Store store;
  store.Path = path;
  auth::Session s;
  s.Token = "tok-secret-123";
  s.Email = "ada@example.com";
  s.AuthMethod = "email_otp";
  ASSERT_FALSE(store.Save(s));
  r = RunOn(path);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "logged in as ada@example.com via email_otp");
  EXPECT_EQ(r.Evidence.find("tok-secret"), std::string::npos);

  // Only the desktop window's session: read as a fallback.
  auth::Store app = store;
  app.slot = auth::Slot::kApp;
  ASSERT_FALSE(store.Clear());
  ASSERT_FALSE(app.Save(s));
  EXPECT_EQ(RunOn(path).Status, "ok");
}

}  // namespace
}  // namespace zv::checks
