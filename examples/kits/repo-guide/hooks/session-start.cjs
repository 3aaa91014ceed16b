// Reminds a new session of the two commands every change to zv runs.
// Claude Code adds what a SessionStart hook prints to the session's context.
process.stdout.write(
  "zv: build with scripts/build.sh, test with scripts/test.sh; " +
    "tests use temporary homes (tests/support/testenv.h).\n"
);
