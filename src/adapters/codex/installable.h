// Where Codex keeps a kit's plain content: its skills folder and AGENTS.md
// in the Codex home. The kit uninstall finds the kit's install manifest
// through the first of these targets.
#pragma once

#include <string>
#include <vector>

#include "base/io/writer.h"
#include "runtime/kitinstall/uninstall.h"

namespace zv::codex {

// CODEX_HOME (trimmed) made absolute, else <user home>/.codex; the relative
// "~/.codex" when neither can be resolved.
std::string ResolveCodexHomeOrDefault();

// ZOLVANE_CODEX_BIN when set (the file must exist), else codex on the
// search path; empty when not found.
std::string FindCodexBin();

// CODEX_SKILLS_DIR (trimmed) unchanged when set, else <home>/skills; prints
// one "[i]" line naming the folder on notices.
std::string ProbeSkillsDir(const std::string& codex_home, io::Writer& notices);

class CodexInstallable : public kitinstall::Installable {
 public:
  // The "[i]" line of the skills folder goes to notices; standard error
  // when null.
  explicit CodexInstallable(io::Writer* notices = nullptr) : notices_(notices) {}
  std::string ID() const override { return "codex"; }
  // "skill" at the skills folder, then "agents_md" at <home>/AGENTS.md.
  std::vector<kitinstall::ContentPath> KitContentTargets() const override;

 private:
  io::Writer* notices_;
};

}  // namespace zv::codex
