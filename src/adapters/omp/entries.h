// A kit's export entries as the OMP emitter reads them: listed, looked up in
// the kit or the kit it extends, turned into OMP native skills, rules and
// agents, or copied as sidecars into the lifecycle root for the kinds OMP
// cannot use natively.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/framework/skills.h"
#include "adapters/omp/policy.h"
#include "adapters/omp/roots.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/kitloader/value.h"

namespace zv::omp {

struct ExportEntry {
  std::string name;  // optional
  std::string path;  // kit-relative, "/" separators; a trailing "/" names a folder
};

struct EntryList {
  std::vector<ExportEntry> entries;  // sorted by path
  bool isList = false;
};
EntryList EntryListOf(const kitloader::Value& value);

// The entry's name, else the last element of its path ("." for none).
std::string EntryName(std::string_view name, std::string_view path);

struct PlannedFile {
  std::string relPath;  // below the entry's folder; empty for a single file
  std::string source;   // the kit-relative path read
  std::string data;
};
// The entry's files, read from the kit or its parent, sorted by relPath.
Result<std::vector<PlannedFile>> PlanEntryFiles(const ctx::Context& ctx,
                                                const framework::EmitRequest& req,
                                                const ExportEntry& entry);

// The skill files as OMP gets them (SKILL.md front matter projected),
// disabled skills left out.
Result<std::vector<framework::PlannedSkillFile>> PlanNativeSkills(
    const ctx::Context& ctx, const framework::EmitRequest& req,
    const std::vector<ExportEntry>& entries);

// The SKILL.md with a portable name line, or new front matter.
Result<std::string> ProjectOMPSkillFrontmatter(std::string_view name, std::string_view data);
// A top-level "name:" line added after the opening fence when missing.
std::string EnsureOMPFrontmatterName(std::string_view data, std::string_view name);
// name with ".md" appended unless it ends in ".md" in any case.
std::string EnsureMarkdownName(std::string_view name);

// Writes the entries of "skills", "rules" or "agents" into the native root.
Error EmitNativeEntries(const ctx::Context& ctx, const Roots& roots, const std::string& kind,
                        const framework::EmitRequest& req, const std::vector<ExportEntry>& entries,
                        WritePolicy& policy);
// Copies the entries' files to sidecars/<kind>/ in the lifecycle root.
Error EmitSidecar(const ctx::Context& ctx, WritePolicy& policy, const std::string& kind,
                  const std::vector<ExportEntry>& entries, const framework::EmitRequest& req);

}  // namespace zv::omp
