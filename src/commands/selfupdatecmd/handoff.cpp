// `zv self-update-handoff`: the shell of the staged hand-off's helper. It
// checks that the five flags the launch passes are there and hands them,
// unchanged, to the completion; it prints nothing of its own.
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/help/configure.h"
#include "commands/selfupdatecmd/selfupdatecmd.h"
#include "state/binaryupdate/handoff.h"

namespace zv::selfupdatecmd {

namespace {

using cmdtree::Command;

// The defaults double as the mark of a missing value: Validate rejects an empty string and a pid
// of 0, so a flag that was never given and one given without content end in the same error.
struct HandoffFlags {
  std::string home;
  int64_t parent_pid = 0;
  std::string ready_path;
  std::string transaction_id;
  std::string state_digest;
};

// Whitespace alone counts as missing, so "  " is blank while " tx1 " is not. The trimmed copy
// serves only this test; the value handed on keeps its spaces.
bool Blank(const std::string& s) { return strutil::TrimSpace(s).empty(); }

// Formerly `usage`.
Error NewUsageError(std::string_view text) {
  // Exit code 2 marks a bad call, kept apart from the 1 that Run gives when the completion itself
  // fails.
  return CommandError(2, Error::New(fmt::format("self-update-handoff: {}", text)));
}

// The first missing flag, in the order the launch writes them.
Error Validate(const HandoffFlags& f) {
  if (Blank(f.home)) return NewUsageError("--zolvane-home is required");
  // The comparison covers both a flag left at its default of 0 and a negative number; 1 is the
  // lowest pid that passes.
  if (f.parent_pid <= 0) return NewUsageError("--parent-pid must be positive");
  if (Blank(f.ready_path)) return NewUsageError("--ready-path is required");
  if (Blank(f.transaction_id)) return NewUsageError("--transaction-id is required");
  if (Blank(f.state_digest)) return NewUsageError("--state-digest is required");
  return {};
}

help::HelpSpec Spec() {
  help::HelpSpec s;
  s.Details =
      "Internal helper entrypoint used on Windows to complete a staged binary update after parent "
      "process exit.";
  s.Examples = {"zv self-update-handoff --parent-pid 1234",
                "zv self-update-handoff --transaction-id tx1"};
  s.Effects = "Replaces the current executable with the staged binary update.";
  return s;
}

}  // namespace

// Returns a reference to a function-local static, so assigning through it replaces the completion
// for later runs in this process. The default is built on the first call.
HandoffCompletion& HandoffCompletionSlot() {
  static HandoffCompletion complete =
      [](const ctx::Context& ctx, const std::string& home, int64_t parent_pid,
         const std::string& ready_path, const std::string& transaction_id,
         const std::string& state_digest) -> Error {
    auto done = binaryupdate::CompleteWindowsHandoff(ctx, home, parent_pid, ready_path,
                                                     transaction_id, state_digest);
    // Only success or failure passes through here; the value of a successful result is dropped
    // because the slot's signature returns a plain Error.
    return done.ok() ? Error() : done.error();
  };
  return complete;
}

std::unique_ptr<Command> NewHandoffCmd(const cmdtree::Metadata&) {
  auto cmd = std::make_unique<Command>("self-update-handoff", "Complete a staged Windows CLI update");
  cmd->Hidden = true;
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  cmdtree::FlagSet& fs = cmd->Flags();
  fs.String("zolvane-home", "", "", "Zolvane home containing verified pending update state");
  fs.Int64("parent-pid", "", 0, "Updater parent process ID to wait for");
  fs.String("ready-path", "", "", "Internal parent-helper readiness marker path");
  fs.String("transaction-id", "", "", "Internal pending update transaction identifier");
  fs.String("state-digest", "", "", "Internal pending update state digest");
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> Error {
    const cmdtree::FlagSet& f = c.Flags();
    HandoffFlags h;
    // A lookup that yields nothing falls back to the same empty or zero default as an omitted
    // flag, so Validate reports it by name and no separate lookup error is needed.
    h.home = f.GetString("zolvane-home").value_or("");
    h.parent_pid = f.GetInt64("parent-pid").value_or(0);
    h.ready_path = f.GetString("ready-path").value_or("");
    h.transaction_id = f.GetString("transaction-id").value_or("");
    h.state_digest = f.GetString("state-digest").value_or("");
    // This must come before the slot is called, as the completion receives the fields exactly as
    // they are.
    ZV_TRY_STATUS(Validate(h));
    // The slot is read at run time, not when the command is built, so a replacement set after
    // NewHandoffCmd still takes effect.
    if (Error e = HandoffCompletionSlot()(c.Context(), h.home, h.parent_pid, h.ready_path,
                                      h.transaction_id, h.state_digest))
      return CommandError(1, Errorf("self-update-handoff: {}", e));
    return {};
  };
  help::ConfigureHelp(cmd.get(), Spec());
  return cmd;
}

}  // namespace zv::selfupdatecmd
