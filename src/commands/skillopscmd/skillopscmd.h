// `zv skill`: the runtime environment of one skill of one kit (verify,
// install, remove, repair, upgrade), addressed as "<kit>/<skill>" and
// resolved against the local kits directory. Catalog work on skills is the
// `skills` group's.
#pragma once

#include <memory>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "core/skillenv/skillenv.h"

namespace zv::skillopscmd {

const Error& ErrBadReference();
const Error& ErrSkillNotFound();
const Error& ErrNoRuntimeBlock();

struct ParsedRef {
  std::string Kit;
  std::string Skill;
  skillenv::Skill Env;
};

// The two parts of a "<kit>/<skill>" reference; failures wrap
// ErrBadReference and exit 2.
Result<std::pair<std::string, std::string>> SplitRef(std::string_view ref);
// The reference with its skill.yaml read from the kits directory (the
// flag, else $ZOLVANE_KITS_DIR, else ./kits) and parsed. Failures carry
// their exit code.
Result<ParsedRef> ResolveRef(const ctx::Context& ctx, std::string_view ref,
                             const std::string& kits_dir_flag);

std::unique_ptr<cmdtree::Command> NewSkillCmd();

}  // namespace zv::skillopscmd
