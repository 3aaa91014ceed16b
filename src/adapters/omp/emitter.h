// The OMP emitter: projects one kit into OMP's native folders (skills,
// rules, agents), its AGENTS.md section, and sidecar copies of the export
// kinds OMP cannot use, every file through the write policy. Prepare checks
// and freezes the request and writes nothing; Apply performs it.
//
// Two forms (see ResolveRoots): a project emission into <OutDir>/.omp with
// the section in <OutDir>/AGENTS.md, and a global one into the OMP profile
// folder, which gets no AGENTS.md section. The profile folder may be Pi's
// too (PI_CODING_AGENT_DIR): a global emission into a folder that holds Pi
// records is refused without Force, so two adapters never share one folder
// unasked.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapters/framework/emit.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::omp {

class Emitter : public framework::Emitter,
                public framework::GlobalMutationPathsEmitter,
                public framework::ProjectMutationPathsEmitter {
 public:
  Result<std::unique_ptr<framework::PreparedEmission>> Prepare(
      const ctx::Context& ctx, const framework::EmitRequest& req) override;
  std::string Target() const override;

  // P/skills, P/rules, P/agents and P/AGENTS.md of the profile folder P.
  Result<std::vector<std::string>> GlobalMutationPaths() const override;
  // The profile folder, then its parent.
  Result<std::vector<std::string>> GlobalMutationAnchors() const override;

  // <project>/.omp and <project>/AGENTS.md, the project absolute and clean;
  // none for a blank project folder.
  Result<std::vector<std::string>> ProjectMutationPaths(
      const std::string& project_dir) const override;
  // The project folder, absolute and clean.
  Result<std::vector<std::string>> ProjectMutationAnchors(
      const std::string& project_dir) const override;
};

class PreparedOMPEmission : public framework::PreparedEmission,
                            public framework::PreparedOutputRoots,
                            public framework::PreparedSkillProjections {
 public:
  explicit PreparedOMPEmission(framework::EmitRequest req) : req_(std::move(req)) {}
  Result<framework::EmitReport> Apply(const ctx::Context& ctx,
                                      const framework::ApplyOptions& opts) override;
  // The native and lifecycle roots, absolute, clean and sorted.
  Result<std::vector<std::string>> OutputRoots() const override;
  // A project's AGENTS.md, when the kit's rules go there.
  std::vector<std::string> SharedOutputFiles() const override;
  // The skills as the emission will write them; writes nothing.
  Result<std::vector<framework::SkillProjection>> SkillProjections(
      const ctx::Context& ctx) const override;

 private:
  framework::EmitRequest req_;
};

// The two native ownership index files in <lifecycle>/.zolvane.
inline constexpr const char* kNativePathsFile = "native-skill-paths.json";
inline constexpr const char* kNativeHashesFile = "native-skill-hashes.json";

}  // namespace zv::omp
