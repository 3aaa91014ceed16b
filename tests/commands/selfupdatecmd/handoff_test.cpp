/*
 * Runs the handoff command through real flag parsing while a test callback sits in the
 * process-wide completion slot. Bad flags must be refused before the callback is reached, good
 * values must arrive unaltered, and an error from the callback must come back with the command's
 * own prefix.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io/writer.h"
#include "cli/cmdtree/tree.h"
#include "commands/selfupdatecmd/selfupdatecmd.h"

namespace zv::selfupdatecmd {
namespace {

struct Seen {
  int calls = 0;
  std::string home, ready, id, digest;
  int64_t pid = 0;
};

// Puts the previous callback back even when a fatal assertion returns early. The test's callback
// captures a local by reference, so leaving it in the slot would hand later callers a dangling
// reference.
struct CompletionGuard {
  HandoffCompletion saved = HandoffCompletionSlot();
  ~CompletionGuard() { HandoffCompletionSlot() = saved; }
};

// A fresh command per run keeps parsed flags from carrying over. Standard output must stay empty
// on success and on failure.
Error RunHandoff(std::vector<std::string> args) {
  auto cmd = NewHandoffCmd(cmdtree::Metadata{});
  io::StringWriter out, err;
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  cmdtree::ExecResult r = cmdtree::Execute(ctx::Context::Background(), *cmd, std::move(args));
  EXPECT_EQ(out.str(), "");
  return r.err;
}

TEST(HandoffCommand, ValidatesItsFlagsInOrderAndPassesValuesUnchanged) {
  CompletionGuard guard;
  Seen seen;
  HandoffCompletionSlot() = [&](const ctx::Context&, const std::string& home, int64_t pid,
                            const std::string& ready, const std::string& id,
                            const std::string& digest) -> Error {
    ++seen.calls;
    // The braces follow the field order of Seen, where pid is last, not the callback's parameter
    // order. The count is passed back in because assigning the whole struct would otherwise reset
    // it.
    seen = {seen.calls, home, ready, id, digest, pid};
    return {};
  };
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<std::string> all = {"--zolvane-home", " /h ",      "--parent-pid",   "42",
                                        "--ready-path",   "/h/r.json", "--transaction-id", "tx",
                                        "--state-digest", "dd"};
  // The second case proves the order: -5 is invalid too, yet the absent home is reported first. A
  // value of blanks counts as missing.
  const std::vector<Case> cases = {
      {{}, "self-update-handoff: --zolvane-home is required"},
      {{"--parent-pid", "-5"}, "self-update-handoff: --zolvane-home is required"},
      {{"--zolvane-home", "   ", "--parent-pid", "42"},
       "self-update-handoff: --zolvane-home is required"},
      {{"--zolvane-home", "/h", "--parent-pid", "-5"},
       "self-update-handoff: --parent-pid must be positive"},
      {{"--zolvane-home", "/h", "--parent-pid", "42"}, "self-update-handoff: --ready-path is required"},
      {{"--zolvane-home", "/h", "--parent-pid", "42", "--ready-path", "r"},
       "self-update-handoff: --transaction-id is required"},
      {{"--zolvane-home", "/h", "--parent-pid", "42", "--ready-path", "r", "--transaction-id", "t",
        "--state-digest", " "},
       "self-update-handoff: --state-digest is required"},
  };
  for (const Case& c : cases) {
    Error e = RunHandoff(c.args);
    ASSERT_TRUE(e) << c.message;
    EXPECT_EQ(e.Message(), c.message);
    EXPECT_EQ(errors::ExitCodeFor(e), 2) << c.message;
  }
  EXPECT_EQ(seen.calls, 0);

  ASSERT_FALSE(RunHandoff(all));
  EXPECT_EQ(seen.calls, 1);
  // Blanks are trimmed only to test for emptiness; the value itself keeps its spaces.
  EXPECT_EQ(seen.home, " /h ");
  EXPECT_EQ(seen.pid, 42);
  EXPECT_EQ(seen.ready, "/h/r.json");
  EXPECT_EQ(seen.id, "tx");
  EXPECT_EQ(seen.digest, "dd");

  HandoffCompletionSlot() = [](const ctx::Context&, const std::string&, int64_t, const std::string&,
                           const std::string&, const std::string&) -> Error {
    return Error::New("binaryupdate: pending Windows state changed after launch");
  };
  Error failed = RunHandoff(all);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.Message(),
            "self-update-handoff: binaryupdate: pending Windows state changed after launch");
  // A failure of the work itself exits 1, unlike the 2 of a flag refusal.
  EXPECT_EQ(errors::ExitCodeFor(failed), 1);
}

}  // namespace
}  // namespace zv::selfupdatecmd
