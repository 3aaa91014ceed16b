// How many times a runtime's writers ran: an install plans once and runs
// each runtime's writers once, and this is how that is seen from outside.
// The writers of Claude Code, Codex and Pi note each run here; the count is
// kept for the process, and when ZOLVANE_EMIT_TRACE names a file, one line
// "emit <runtime>" is appended to it per run (scripts/house-figures.py
// reads it after an install).
#pragma once

#include <string_view>

namespace zv::framework {

// The environment variable naming the trace file.
inline constexpr std::string_view kEmitTraceVariable = "ZOLVANE_EMIT_TRACE";

// Notes one run of the runtime's writers.
void NoteEmitterRun(std::string_view runtime);
// The runs noted in this process for the runtime.
int EmitterRuns(std::string_view runtime);

}  // namespace zv::framework
