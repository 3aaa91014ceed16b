// The plan browser: plan directories read for display, straight from disk.
//
// For the desktop window and the dashboard it lists the plans of registered
// projects with a summary of each, gives the detail of one plan (front
// matter, phases with task counts and statuses, every file classified by
// kind) and returns one Markdown or text file of a plan. Every path is
// treated as hostile: each folder and file is opened below an anchored root
// without following links, plan names and relative paths are checked, and
// no file larger than 1 MiB is read. Its rules for front matter (YAML,
// leniently), titles, tasks and statuses are its own, looser than the
// planfile parser's, and it never fails over what it finds inside a plan:
// an unreadable file shows as start values or "unknown".
//
// ResolveSafePath is the link-safe path below a folder that the plan index
// uses; a name that does not exist yet is checked through its longest
// existing prefix, so a linked folder on the way cannot lead out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::plans {

const Error& ErrPlanDirNotFound();  // "plans: plan not found"
const Error& ErrPathEscapesPlan();  // "plans: path escapes plan directory"
const Error& ErrFileTooLarge();     // "plans: file exceeds 1 MiB read limit"

inline constexpr int64_t kReadCap = 1024 * 1024;

struct Summary {
  std::string ProjectID;
  std::string Slug;
  std::string Title;
  std::string Status;
  std::string Priority;
  std::string CreatedAt;
  int PhaseCount = 0;
  int TodosTotal = 0;
  int TodosDone = 0;
};

struct PhaseSummary {
  std::string File;
  std::string Title;
  std::string Status;
  int TodosTotal = 0;
  int TodosDone = 0;
};

struct FileEntry {
  std::string RelPath;
  int64_t Size = 0;
  std::string Kind;  // plan, phase, report, research, other
};

struct PlanDetail {
  std::string ProjectID;
  std::string Slug;
  std::string Title;
  std::string Description;
  std::string Status;
  std::string Priority;
  std::string Effort;
  std::string Branch;
  std::vector<std::string> Tags;
  std::string Created;
  std::vector<PhaseSummary> Phases;
  int TodosTotal = 0;
  int TodosDone = 0;
  std::vector<FileEntry> Files;
  std::vector<std::string> UntrackedPhaseFiles;
};

struct PlanFileContent {
  std::string ProjectID;
  std::string Slug;
  std::string RelPath;
  std::string Content;
  int64_t Size = 0;
};

// The plans folder name of a project folder, for a home.
using PlansDirFunc =
    std::function<std::string(const std::string& home, const std::string& project_dir)>;

// The plans of one registered project, or of all when project_name is
// empty. Never fails.
std::vector<Summary> ListPlans(const ctx::Context& ctx, const std::string& home,
                               const std::string& project_name, const PlansDirFunc& plans_dir_of);
Result<PlanDetail> GetPlan(const std::string& project_id, const std::string& project_dir,
                           const std::string& slug, const std::string& plans_dir);
Result<PlanFileContent> ReadFile(const std::string& project_id, const std::string& project_dir,
                                 const std::string& slug, const std::string& rel_path,
                                 const std::string& plans_dir);
Error ValidatePlanSlug(const std::string& slug);
// "reports", "journals" and "templates" (exact case): folders a plans
// directory keeps beside its plans, which are plans only when they hold a
// plan.md.
bool IsReservedFolder(std::string_view name);
Error ValidateReadExtension(const std::string& rel_path);
Result<std::string> ResolveSafePath(const std::string& base, const std::string& rel);

// The browser's own reading rules, public for the callers that show the
// same counts.
struct Frontmatter {
  std::string Title, Description, Status, Priority, Effort, Branch, Created;
  std::vector<std::string> Tags;
  bool HasTags = false;
};
Frontmatter ParseFrontmatter(const std::string& text);
std::string FirstH1(const std::string& text);
std::pair<int, int> CountTodos(const std::string& text);  // total, done
std::string DerivePhaseStatus(const std::string& status, int total, int done);
std::string ClassifyFile(const std::string& rel_path);

}  // namespace zv::plans
