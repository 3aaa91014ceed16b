/*
 * Covers the text of emit log records, the summary line and the pruning of old logs. The text
 * tests compare whole strings, so member order and escaping are fixed too. The pruning test fills
 * a folder with logs of known age and size and checks which survive beside the current one.
 */
#include "adapters/codex/emitlog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/testenv.h"

namespace zv::codex {
namespace {

namespace fs = std::filesystem;

TEST(CodexEmitLog, RecordsLeaveOutEmptyMembers) {
  // The empty kept and dropped_atoms members disappear from the output, but an empty handlers list
  // is still written as [].
  CodexEmitLogRecord dropped{"2025-03-01T10:15:00.123Z", "dropped", "PreToolUse", "Read", "", {},
                             {}, "why <not>"};
  EXPECT_EQ(EncodeCodexEmitRecord(dropped),
            R"({"ts":"2025-03-01T10:15:00.123Z","kind":"dropped","event":"PreToolUse",)"
            R"("matcher":"Read","handlers":[],"reason":"why \u003cnot\u003e"})");
  CodexEmitLogRecord narrowed{"t", "narrowed", "PreToolUse", "Bash|Read", "Bash", {"Read"},
                              {"a.sh"}, "r"};
  EXPECT_EQ(EncodeCodexEmitRecord(narrowed),
            R"({"ts":"t","kind":"narrowed","event":"PreToolUse","matcher":"Bash|Read",)"
            R"("kept":"Bash","dropped_atoms":["Read"],"handlers":["a.sh"],"reason":"r"})");
  // A count of zero gives no line at all, even when a log path is known.
  EXPECT_EQ(CodexEmitMatcherSummaryLine(0, "/l", {}), "");
  EXPECT_EQ(CodexEmitMatcherSummaryLine(2, "/l/x.log", {}),
            "codex emitter: 2 hook matcher(s) narrowed/dropped (see /l/x.log)");
  EXPECT_EQ(CodexEmitMatcherSummaryLine(1, "", Error::New("no home")),
            "codex emitter: 1 hook matcher(s) narrowed/dropped (log unavailable: no home)");
}

TEST(CodexEmitLog, PruningKeepsTheNewestWithinTheBudget) {
  struct Case {
    int logs;
    size_t size;
    int kept;
  };
  // The first case is bound by count: 19 old logs plus the current one make 20. The second is
  // bound by size: 3072 KiB + 10 * 200 KiB = 5072 KiB fits, and an eleventh log, at 5272 KiB, does
  // not.
  for (const Case& c : {Case{25, 10 * 1024, 19}, Case{19, 200 * 1024, 10}}) {
    SCOPED_TRACE(c.logs);
    zv::testing::TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < c.logs; ++i) {
      const std::string p = dir.Join("codex-emit-" + std::to_string(100 + i) + ".log");
      zv::testing::WriteFile(p, std::string(c.size, 'x'));
      fs::last_write_time(p, now - std::chrono::minutes(c.logs - i));  // higher i is newer
    }
    // Lacks the codex-emit- prefix, so pruning must leave it alone.
    zv::testing::WriteFile(dir.Join("other.log"), "keep");
    const std::string current = dir.Join("codex-emit-current.log");
    zv::testing::WriteFile(current, std::string(3 * 1024 * 1024, 'y'));
    PruneCodexEmitLogs(dir.path(), current);
    // With 25 logs and 19 kept, indexes 0 to 5 must be gone and 6 to 24 remain.
    for (int i = 0; i < c.logs; ++i)
      EXPECT_EQ(fs::exists(dir.Join("codex-emit-" + std::to_string(100 + i) + ".log")),
                i >= c.logs - c.kept)
          << i;
    EXPECT_TRUE(fs::exists(dir.Join("other.log")));
    EXPECT_TRUE(fs::exists(current));
  }
}

}  // namespace
}  // namespace zv::codex
