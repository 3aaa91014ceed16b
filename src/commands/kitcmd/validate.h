// `zv kit validate [kits-dir]`: loads every kit.yaml of a kits folder, checks
// each kit's hook manifest, hook exports and that no two skill exports share
// a skill folder (the install's own refusal), runs the folder-wide lints and
// reports every finding. The exit code tells a script whether the kits are
// clean: 0 clean (or nothing to validate), 1 findings or an internal failure.
//
// kit validate (commands/kitcmd/validate.cpp) loads every kit.yaml of a kits
// folder with the kit loader, checks each kit's hook manifest and the scripts
// it wires (hookexports.cpp, following static relative requires through the
// kit source, never running them), then runs the folder-wide lints (lints.h:
// front matter, bare python3, runtime tool names, skill references) and the
// single-source-of-truth check of installtxn. Every finding is an
// installtxn::Violation. The lints match line by line with RE2 (compiled once)
// and read only regular files, so a pipe in a kits folder cannot block them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "cli/cmdtree/command.h"
#include "cli/help/helpspec.h"
#include "cli/render/renderer.h"
#include "core/kitsource/kitsource.h"
#include "kits/kitengine/kitengine.h"

namespace zv::kitcmd {

struct ValidateVM : render::ViewModel {
  std::vector<kitengine::Violation> Violations;
  std::string KitsDir;
  int KitCount = 0;
  bool HadPanic = false;

  bool Valid() const { return Violations.empty() && !HadPanic; }
  // The text report; the same in plain and pretty form.
  Error WriteReport(io::Writer& out) const;
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
};

struct ValidationResult {
  std::vector<kitengine::Violation> violations;
  std::string kits_dir;
  int kit_count = 0;
  bool had_panic = false;
  int exit_code = 0;
};

ValidationResult CollectValidation(const ctx::Context& ctx, const std::string& kits_dir);

struct KitValidation {
  std::vector<kitengine::Violation> violations;
  bool had_panic = false;
};
KitValidation ValidateKit(const ctx::Context& ctx, const kitsource::Source& source,
                          const std::string& kit, const std::string& rel_yaml);

std::unique_ptr<cmdtree::Command> NewValidateCmd(help::HelpSpec spec);

}  // namespace zv::kitcmd
