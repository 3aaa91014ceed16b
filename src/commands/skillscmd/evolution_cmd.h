// skills evolution: the recorded skill evolution candidates of the home,
// reviewed (list, show) before anything re-evaluates, applies or rolls
// one back.
//
// Every child takes a candidate the way a user types it (the whole ID, its
// digits, or a unique prefix of at least 8 of them) and reports failures
// through ImproveError, so a code means one exit status everywhere. The
// renderers of a candidate and of its evaluation are shared with
// skills improve, which prints the candidate it records in the same words.
// Plain and pretty output are the same text, made terminal-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "cli/cmdtree/command.h"
#include "commands/skillscmd/vendra_run.h"
#include "core/skillevolve/evaluate.h"
#include "core/skillevolve/store.h"

namespace zv::skillscmd {

std::unique_ptr<cmdtree::Command> NewEvolutionCmd();

// The home of an evolution command; a failure is reported through the run
// and handed back to be returned.
Result<std::string> EvolveHome(VendraRun& run);

// Runs, when set, after evaluate has read the record for its slot write
// and before the write takes the lock; tests change the record there.
std::function<void()>& EvaluateBeforeSlotWrite();

// The plain renderers; write failures are ignored.
void WriteCandidate(io::Writer& out, std::string_view status, const skillevolve::Candidate& c);

}  // namespace zv::skillscmd
