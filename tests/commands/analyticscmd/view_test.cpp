/*
 * Pins the plain text of analytics previews, results and status lines, byte for byte. The text is
 * built from plan, status and scan structs filled in by hand, so no index or source directory is
 * needed.
 */
#include "commands/analyticscmd/analyticscmd.h"

#include <gtest/gtest.h>

namespace zv::analyticscmd {
namespace {

using analyticsindex::ScanRoot;

// The count appears for present roots, with "file" for exactly one, and "(bounded)" marks a scan
// that hit its limit. A reason replaces the state: "unknown" with "unsafe-source" prints the
// latter.
TEST(AnalyticsView, ScanRootDetails) {
  const std::pair<ScanRoot, const char*> cases[] = {
      {{"claude-projects", "present", 1, false, ""}, "present  1 file"},
      {{"claude-projects", "present", 10000, true, ""}, "present  10000 files (bounded)"},
      {{"codex-sessions", "absent", 0, false, ""}, "absent"},
      {{"codex-sessions", "unknown", 0, false, "unsafe-source"}, "unsafe-source"},
  };
  for (const auto& [root, want] : cases) EXPECT_EQ(ScanRootDetail(root), want);
}

TEST(AnalyticsView, PreviewAndAppliedLines) {
  analyticsindex::Plan plan;
  plan.Operation = "enable";
  plan.Status.ServingMode = "live";
  plan.Status.Health = "uninitialized";
  analyticsindex::ScanResult scan;
  scan.Scannable = true;
  scan.Roots = {{"claude-projects", "present", 2, false, ""}, {"codex-sessions", "absent", 0, false, ""}};
  EXPECT_EQ(PlanText(plan, false, {}, &scan),
            "Analytics enable preview: live (uninitialized)\n"
            "  claude-projects  present  2 files\n"
            "  codex-sessions   absent\n");
  // The roots are still filled in, yet a scan reason replaces their lines.
  scan.Reason = "invalid-config";
  EXPECT_EQ(PlanText(plan, false, {}, &scan),
            "Analytics enable preview: live (uninitialized)\n"
            "  sources could not be previewed: invalid-config\n");
  // An applied plan prints the status passed in, not plan.Status, which still says live.
  analyticsindex::Status done;
  done.ServingMode = "index";
  done.Health = "ready";
  EXPECT_EQ(PlanText(plan, true, done, nullptr), "Analytics enable applied: index (ready)\n");
  EXPECT_EQ(StatusText(done), "Analytics: index (ready)\n");
}

}  // namespace
}  // namespace zv::analyticscmd
