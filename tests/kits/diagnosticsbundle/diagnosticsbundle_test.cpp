/*
 * Runs the doctor inside the test process, under a temporary home and project folder, and checks
 * that its JSON report is captured whole. It then runs the export and compares that bundle with
 * the first report.
 */
#include "kits/diagnosticsbundle/diagnosticsbundle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "base/json/json.h"
#include "support/testenv.h"

namespace zv::diagnosticsbundle {
namespace {

namespace fs = std::filesystem;

// A temporary home, and a project folder as the working folder.
class InProcessDoctor : public ::testing::Test {
 protected:
  // The old working folder is saved first, since chdir affects the whole process and later tests
  // would inherit it.
  void SetUp() override {
    ASSERT_NE(::getcwd(cwd_, sizeof cwd_), nullptr);
    const std::string project = fs::canonical(project_dir_.path()).string() + "/app";
    fs::create_directories(project);
    ASSERT_EQ(::chdir(project.c_str()), 0);
  }
  // This runs before the members are destroyed, so the process has left the project folder by the
  // time its TempDir goes away.
  void TearDown() override { ASSERT_EQ(::chdir(cwd_), 0); }

  zv::testing::ScopedHome home_;
  zv::testing::TempDir project_dir_;
  char cwd_[PATH_MAX] = {};
};

TEST_F(InProcessDoctor, IsCapturedWhole) {
  // The doctor's own output never reaches the terminal: it is the bundle.
  auto doctor = DefaultDoctorJSONRunner(ctx::Context::Background(), "9.9.9", true);
  ASSERT_TRUE(doctor.ok()) << doctor.error().Message();
  auto doc = json::Decode(*doctor);
  ASSERT_TRUE(doc.ok()) << doctor->substr(0, 200);
  EXPECT_EQ(doc->Get("kind")->as_string(), "doctor.report");
  const json::Array& checks = doc->Get("data")->Get("checks")->as_array();
  EXPECT_GT(checks.size(), 40u);
  // Stays false when no check is named network, so a missing check fails the test too.
  bool network_skipped = false;
  for (const json::Value& c : checks)
    if (c.Get("name")->as_string() == "network") network_skipped = c.Get("status")->as_string() == "skip";
  EXPECT_TRUE(network_skipped);

  auto report = RunExport(ctx::Context::Background(), "9.9.9", true);
  ASSERT_TRUE(report.ok()) << report.error().Message();
  EXPECT_EQ(report->Command, "zv doctor --json --offline");
  EXPECT_EQ(DoctorCheckCount(report->Doctor), static_cast<int>(checks.size()));
  // The home path must not appear anywhere in the exported JSON.
  EXPECT_EQ(json::Encode(report->ToJSON()).find(home_.home()), std::string::npos);
}

}  // namespace
}  // namespace zv::diagnosticsbundle
