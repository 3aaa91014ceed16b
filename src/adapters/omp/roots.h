// Where the OMP adapter puts things: the user's OMP profile folder, the
// folders of one emission (native root, anchor directory, lifecycle root)
// and the name rule for kit entries that become one path component.
#pragma once

#include <string>
#include <string_view>

#include "adapters/framework/emit.h"
#include "base/errors/result.h"

namespace zv::omp {

inline constexpr std::string_view kTarget = "omp";
inline constexpr std::string_view kOwnershipFile = "omp-ownership.json";

// The OMP profile folder: ZOLVANE_OMP_HOME, else OMP_HOME, else
// PI_CODING_AGENT_DIR (each trimmed; blank counts as unset), else
// <user home>/.omp/agent; made absolute and clean. It need not exist.
// Errors: "omp: resolve user home: %w", "omp: resolve OMP home root: %w".
Result<std::string> ResolveGlobalRoot();
// The profile folder joined with "skills".
Result<std::string> GlobalSkillsRoot();
// <project>/.omp/skills, cleaned but not made absolute.
std::string ProjectSkillsRoot(const std::string& project_dir);

// The three folders of one emission, absolute and clean.
struct Roots {
  std::string native;     // receives skills/, rules/, agents/
  std::string anchor;     // every link check starts here; holds AGENTS.md
  std::string lifecycle;  // the adapter's own records, outside native
};

// Whether the request is a global emission (Global without SkipActivation).
bool IsGlobalEmission(const framework::EmitRequest& req);

// The roots of one emission. A project emission (a global request with
// SkipActivation included) writes OutDir/.omp with OutDir as the anchor; a
// global one writes the profile folder, anchored at its parent. The
// lifecycle root is LifecycleDir, else <anchor>/.zolvane/adapters/omp/<kit>.
// The native root must be reachable from the anchor without links, and the
// lifecycle root must be apart from it.
Result<Roots> ResolveRoots(const framework::EmitRequest& req);

// Whether a kit entry's name may become one path component: trimmed, not
// empty, ".", ".." or absolute, and only of [A-Za-z0-9._-].
bool SafeLeafName(std::string_view name);

}  // namespace zv::omp
