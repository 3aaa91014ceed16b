// The exit codes, JSON error codes and public summaries of restore and
// checkpoint failures, and the y/N confirmation.
#include "state/backups/outcome.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "base/io/writer.h"
#include "state/backups/checkpoint.h"
#include "state/backups/store.h"

namespace zv::backups {
namespace {

TEST(BackupsOutcome, ConfirmReadsOneLine) {
  // Surrounding spaces and letter case are ignored, but the whole word must match, so "yep" is a
  // no. The last case has no newline: input that ends before the line is complete counts as a no,
  // even after a y.
  struct Case {
    const char* input;
    bool yes;
  } cases[] = {{"y\n", true},       {"Y\n", true},    {"YES\n", true},
               {"  yes  \n", true}, {"yep\n", false}, {"n\n", false},
               {"\n", false},       {"", false},      {"y", false}};
  for (const Case& c : cases) {
    // A pipe stands in for the terminal. Its write end is closed before Confirm runs, so the empty
    // and unterminated cases reach end of input instead of blocking.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.input, std::strlen(c.input)),
              static_cast<ssize_t>(std::strlen(c.input)));
    ::close(fds[1]);
    io::StringWriter err;
    EXPECT_EQ(Confirm(err, fds[0], "Sure? "), c.yes) << c.input;
    EXPECT_EQ(err.str(), "Sure? ");
    ::close(fds[0]);
  }
  // Input after the answer line stays unread.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Six bytes go in and Confirm may take only "y" and the newline, leaving the four of "rest".
  // Reading ahead into a buffer would swallow input meant for a later reader.
  ASSERT_EQ(::write(fds[1], "y\nrest", 6), 6);
  ::close(fds[1]);
  io::StringWriter err;
  EXPECT_TRUE(Confirm(err, fds[0], ""));
  char buf[8] = {};
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "rest");
  ::close(fds[0]);
}

TEST(BackupsOutcome, ErrorsCarryCodesAndSummaries) {
  // The exit code is the number given here, while the JSON code is found from the lock sentinel
  // inside the formatted error. The wrapper adds nothing to the message.
  Error busy = CommandError(4, Errorf("prune: {}", ErrLockBusy()));
  EXPECT_EQ(errors::ExitCodeFor(busy), 4);
  EXPECT_EQ(errors::JSONErrorCode(busy), "lock_held");
  EXPECT_EQ(busy.Message(), "prune: backups: lock busy (another zv backups operation in progress)");
  // Without a cause there is no text to show, so the message is made from the exit code.
  EXPECT_EQ(CommandError(3, Error()).Message(), "exit 3");

  Error cp = NewCheckpointError("checkpoint.not_found", Error::New("no such checkpoint"),
                                         {"Run `zv backups list` to see available checkpoints."});
  // The checkpoint error is wrapped twice, by Errorf and by CommandError, and its code and hints
  // must still be found: the summary below prints the code in parentheses and the hint on its own
  // line.
  Error wrapped = CommandError(CheckpointExitCode(cp), Errorf("show: {}", cp));
  EXPECT_EQ(errors::ExitCodeFor(wrapped), 5);
  EXPECT_EQ(errors::JSONErrorCode(wrapped), "not_found");
  EXPECT_EQ(errors::PublicSummary(wrapped),
            "show: no such checkpoint (checkpoint.not_found)\n  - Run `zv backups list` to see "
            "available checkpoints.");
  // Both busy codes exit with 4 and the others here with 1. A code without a mapping gives an
  // empty JSON code, not a default one.
  struct Code {
    const char* code;
    int exit;
    const char* json;
  } codes[] = {{"checkpoint.lock_busy", 4, "lock_held"},
               {"checkpoint.zolvane_busy", 4, "lock_held"},
               {"checkpoint.tampered", 1, "security_violation"},
               {"checkpoint.capture_failed", 1, "internal_error"},
               {"checkpoint.safety_incomplete", 1, "conflict"},
               {"checkpoint.other", 1, ""}};
  for (const Code& c : codes) {
    // With an empty cause, the message falls back to the code itself.
    Error e = NewCheckpointError(c.code, Error());
    EXPECT_EQ(CheckpointExitCode(e), c.exit) << c.code;
    EXPECT_EQ(CheckpointJSONErrorCode(e), c.json) << c.code;
    EXPECT_EQ(e.Message(), c.code);
  }
  // No error exits with 0, a validation failure or an unknown snapshot with 5, and an unclassified
  // error with 1.
  EXPECT_EQ(RestoreExitCode(Error()), 0);
  EXPECT_EQ(RestoreExitCode(Validate("x")), 5);
  EXPECT_EQ(RestoreExitCode(ErrSnapshotNotFound()), 5);
  EXPECT_EQ(RestoreExitCode(Error::New("other")), 1);
}

}  // namespace
}  // namespace zv::backups
