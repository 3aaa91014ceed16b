// Plan directories: the folder of Markdown files people and coding agents
// edit by hand to plan work, read into a parsed plan and written back.
//
// A plan directory holds plan.md and phase files named phase-NN-<slug>.md.
// Front matter is read line by line (split at the first colon, outer quotes
// dropped), not as YAML, so a value reads the same however it is quoted. A
// phase's tasks are its hyphen checkboxes; its status follows from them, or
// from its front matter when it has none. Phase numbers saturate at the
// largest 64-bit value, which marks a phase as oversized.
//
// The writer creates plan directories and phases from fixed templates and
// makes two in-place edits: the "status" line of a front-matter block and
// every checkbox of a file. Rewrites keep every other byte (line ends, a
// missing final line feed, permission bits) and replace the file in one
// step. Names holding a control character are refused before anything is
// written, so a name can never add lines to a template's front matter.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/result.h"

namespace zv::planfile {

// A phase's status: one of the three values below.
using PhaseStatus = std::string;
inline constexpr std::string_view kTodo = "todo";
inline constexpr std::string_view kInProgress = "in-progress";
inline constexpr std::string_view kDone = "done";

// The number a phase whose digits do not fit reads as.
inline constexpr int64_t kOversizedPhase = INT64_MAX;

struct Phase {
  int64_t Number = 0;
  std::string Slug;
  std::string Title;
  PhaseStatus Status;
  std::string FilePath;  // absolute
  int TotalTasks = 0;
  int DoneTasks = 0;
  std::string Text;  // the file's whole text as parsed
  std::chrono::system_clock::time_point Mtime{};  // of the file read

  int ProgressPct() const;
};

struct OrdinalCollision {
  int64_t Number = 0;
  std::vector<std::string> Files;  // file names, byte order
};

struct Plan {
  std::string Name;  // last element of Dir
  std::string Dir;   // absolute, links not resolved
  std::string Title;
  std::string Description;
  std::string Status;  // raw
  std::string Priority;
  std::vector<Phase> Phases;  // by Number
  std::vector<std::string> IgnoredPhaseFiles;
  std::chrono::system_clock::time_point PlanMDMtime{};  // of the plan.md read

  int TotalTasks() const;
  int DoneTasks() const;
  int ProgressPct() const;
  int PhasesTotal() const;
  int PhasesDone() const;
  std::vector<OrdinalCollision> DuplicateOrdinals() const;
  // One advice text per oversized phase, then one per shared number, each
  // suggesting unused numbers.
  std::vector<std::string> OrdinalMessages() const;

 private:
  std::vector<const Phase*> oversized() const;
};

// Why no next phase number can be stored; carried by the error of
// NextPhaseNumber (errors::As finds it through any wrapping), which also
// offers its remediation.
struct PhaseNumberRangeError {
  std::string Dir;
  std::string File;
  std::string reason;

  std::string Error() const;
  errors::Remediation RemediationInfo() const;
};

Result<Plan> Parse(const std::string& dir);
Result<Phase> ParsePhaseFile(const std::string& path);
// The phase number of a file name and whether the name is a phase file.
std::pair<int64_t, bool> PhaseFileOrdinal(std::string_view name);
// Looks like a phase file (lower-cased: "phase-" ... ".md") but is not one.
bool IsUntrackedPhaseFile(std::string_view name);
Result<int64_t> NextPhaseNumber(const std::string& dir);

// ---- Writing ----------------------------------------------------------------

using Clock = std::chrono::system_clock;

// Creates <baseDir>/<YYMMDD-HHMM>-<slug> (baseDir and parents made) with
// plan.md and phase-01-start.md; gives its absolute path.
Result<std::string> CreatePlan(const std::string& base_dir, const std::string& name,
                               Clock::time_point now = Clock::now());
// The same below the project folder root, in the relative plans folder rel,
// every component opened without following links; the folder must be new.
Result<std::string> CreatePlanUnderRoot(const std::string& root, const std::string& rel,
                                        const std::string& name,
                                        Clock::time_point now = Clock::now());
// Adds the next phase file; gives its absolute path.
Result<std::string> AddPhase(const std::string& dir, const std::string& name);
// Sets the "status" of the file's front-matter block.
Error SetFrontMatterStatus(const std::string& path, const std::string& status);
// Checks or unchecks every task checkbox line of the file.
Error CheckPhase(const std::string& path);
Error UncheckPhase(const std::string& path);

// The slug of a name: lower-case ASCII letters and digits joined by single
// hyphens, or empty.
std::string Slugify(std::string_view name);
std::string PlanMDTemplate(const std::string& name, const std::string& slug,
                           Clock::time_point now);
std::string PhaseTemplate(int64_t n, const std::string& name);
// The text with its front-matter status line set (or added).
Result<std::string> RewriteFrontMatterStatus(const std::string& text, const std::string& status);
std::string RewriteCheckboxes(const std::string& text, bool checked);

}  // namespace zv::planfile
