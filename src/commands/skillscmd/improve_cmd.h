// skills improve: the first step of improving a skill from the user's own
// agent sessions, as an evidence preview, a drafting brief or a gated,
// offline-evaluated candidate overlay (recorded unless --dry-run).
//
// The pieces below are the command's own rules, exposed for its tests and
// for the evolution commands that print a brief: the flag combinations
// refused before anything is read, the Claude home the transcripts come
// from, and the masking of held-out evidence, whose words the evaluation
// keeps for itself so the person drafting cannot write to the test.
#pragma once

#include <memory>
#include <string>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "core/skillevolve/evidence.h"

namespace zv::skillscmd {

std::unique_ptr<cmdtree::Command> NewImproveCmd();

// The flag rules in their order; the coded refusal or nothing.
Error CheckImproveFlags(bool brief, bool dryRun, const std::string& candidate, const std::string& kitsDir);
// ZOLVANE_CLAUDE_HOME, else CLAUDE_CONFIG_DIR, else ~/.claude.
Result<std::string> ImproveClaudeHome();
// Held-out items keep their kind and session only.
void MaskHeldOut(skillevolve::Report& r);
// The plain form of a brief.
void WriteBrief(io::Writer& out, const json::Value& brief);

}  // namespace zv::skillscmd
