// skills self-improve: the opt-in recorder of skill problems, its consent
// switch, the session hooks' commands and the user's review.
//
// The session-end hooks of the agent runtimes call `record` with their hook
// payload; the session-start hooks call `nudge`, which names at most three
// skills that crossed the screening threshold and were not named before.
// A hook must never hold up a session for a feature that is off, so every
// off state (no consent, another runtime, an improvement run) is a success
// with a skip word and no line. `status` and `history` read; `enable` and
// `disable` write only the user's config.yaml. The review group joins the
// screened skills with the improvement candidates recorded for them and
// keeps the user's decisions, which also silence the nudge; approving a
// candidate of the user's own personal kit applies it exactly as
// `skills evolution apply` does, any other is recorded as a proposal only.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "core/selfimprove/event.h"

namespace zv::skillscmd {

std::unique_ptr<cmdtree::Command> NewSelfImproveCmd();
std::unique_ptr<cmdtree::Command> NewSelfImproveReviewCmd();

// The typed error of the group: "<code>: <detail>" with its exit code.
Error SelfImproveError(std::string_view code, std::string_view detail);
Result<std::string> SelfImproveHome();
// A store failure as store_busy or store_failed, without its cause's text.
Error SelfImproveStoreError(const Error& err);
// Where the recorder looks for the invoked skills' SKILL.md files.
std::vector<std::string> SkillRootsFor(const std::string& runtime, const std::string& cwd);

// The hook commands' standard input and the group's clock; tests swap them.
std::function<std::istream&()>& SelfImproveStdin();
std::function<selfimprove::Clock::time_point()>& SelfImproveClock();

// "<skill>" as the review commands compare it: trimmed, lower-cased, ":"
// read as "-", the part after the last "/".
std::string NormSkill(std::string_view name);

}  // namespace zv::skillscmd
